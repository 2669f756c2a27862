// The Paxos log file: record codec, reading with tail repair, appends, syncs
// and whole-file rewrites by rename. A PaxosLogFile is used by one thread at a
// time (its instance's owner); nothing here takes a lock.
//
// Appends go into space reserved ahead of them: the file is extended with
// zero bytes a step at a time, so that most syncs write the records' blocks
// only, with no change of the file's size or block map to commit. A reader
// takes the zero tail for the unused rest of that space.
#include "syslib/paxos/paxos_log.h"
#include "syslib/slog/slog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "syslib/crc32c/crc32c.h"
#include "syslib/paxos/paxos.h"

struct PaxosLogFile {
  int fd;
  uint32_t clusterId;
  std::string path;
  std::vector<uint8_t> buffer;  // reused for encoding appends
  uint64_t end;                 // bytes of header and records
  uint64_t reserved;            // file size: end, then zero bytes for later appends
};

namespace {

constexpr uint16_t kDecidedFlags = PAXOS_ENTRY_DECIDED;
// The file grows by steps of zero bytes ahead of the appends: half the log,
// at least 64 KiB and at most 1 MiB (one log per database: a small log keeps
// little space it does not use), in whole 4 KiB blocks.
constexpr uint64_t kReserveMin = 64 * 1024;
constexpr uint64_t kReserveMax = 1024 * 1024;
constexpr uint64_t kBlock = 4096;

void putLe(std::vector<uint8_t> *out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t getLe(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

size_t payloadBytes(const PaxosLogRecord &rec) {
  switch (rec.type) {
    case PAXOS_REC_ENTRY:
      return 16 + (rec.value ? rec.value->size() : 0);
    case PAXOS_REC_CONFIG:
      return 16;
    default:
      return 8;
  }
}

// Checks one record at p (left bytes available) and decodes it into rec when
// asked. Returns its whole size, or 0 when it is not a good record.
size_t checkRecord(const uint8_t *p, size_t left, PaxosLogRecord *rec) {
  if (left < PAXOS_LOG_RECORD_HEAD_BYTES) return 0;
  uint32_t crc = static_cast<uint32_t>(getLe(p, 4));
  uint64_t length = getLe(p + 4, 4);
  if (length > PAXOS_MAX_VALUE_BYTES + 16 || length > left - PAXOS_LOG_RECORD_HEAD_BYTES) return 0;
  uint16_t type = static_cast<uint16_t>(getLe(p + 8, 2));
  uint16_t flags = static_cast<uint16_t>(getLe(p + 10, 2));
  const uint8_t *body = p + PAXOS_LOG_RECORD_HEAD_BYTES;
  switch (type) {
    case PAXOS_REC_PROMISE:
    case PAXOS_REC_COMMIT:
    case PAXOS_REC_TRIM:
      if (length != 8 || flags != 0) return 0;
      break;
    case PAXOS_REC_ENTRY:
      if (length < 16 || (flags & ~kDecidedFlags) != 0 || getLe(body, 8) == 0) return 0;
      break;
    case PAXOS_REC_CONFIG:
      if (length != 16 || flags != 0 || body[12] == 0 || body[13] != 0 || body[14] != 0 || body[15] != 0) {
        return 0;
      }
      break;
    default:
      return 0;
  }
  if (crc32c(p + 4, static_cast<size_t>(length) + 8) != crc) return 0;
  if (rec != nullptr) {
    *rec = PaxosLogRecord{};
    rec->type = type;
    rec->flags = flags;
    switch (type) {
      case PAXOS_REC_PROMISE:
        rec->ballot = getLe(body, 8);
        break;
      case PAXOS_REC_COMMIT:
      case PAXOS_REC_TRIM:
        rec->version = getLe(body, 8);
        break;
      case PAXOS_REC_ENTRY:
        rec->version = getLe(body, 8);
        rec->ballot = getLe(body + 8, 8);
        rec->value = paxosMakeBytes(body + 16, static_cast<size_t>(length) - 16);
        break;
      case PAXOS_REC_CONFIG:
        rec->cs.idBallot = getLe(body, 8);
        rec->cs.idSeq = static_cast<uint32_t>(getLe(body + 8, 4));
        rec->cs.members = body[12];
        break;
      default:
        break;
    }
  }
  return PAXOS_LOG_RECORD_HEAD_BYTES + static_cast<size_t>(length);
}

bool headerGood(const uint8_t *p, uint32_t clusterId) {
  return getLe(p, 4) == PAXOS_LOG_MAGIC && getLe(p + 4, 2) == PAXOS_LOG_FORMAT &&
         getLe(p + 6, 2) == PAXOS_LOG_HEADER_BYTES && getLe(p + 8, 4) == clusterId &&
         getLe(p + 12, 4) == crc32c(p, 12);
}

int32_t writeAll(int fd, const uint8_t *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PAXOS_ERR_LOG_IO;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return PAXOS_OK;
}

int32_t pwriteAll(int fd, const uint8_t *data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PAXOS_ERR_LOG_IO;
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return PAXOS_OK;
}

// Extends the file with zero bytes up to size.
int32_t reserveUpTo(PaxosLogFile *file, uint64_t size) {
  static const uint8_t kZeros[64 * 1024] = {};
  while (file->reserved < size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(kZeros), size - file->reserved));
    if (pwriteAll(file->fd, kZeros, n, file->reserved) != PAXOS_OK) return PAXOS_ERR_LOG_IO;
    file->reserved += n;
  }
  return PAXOS_OK;
}

bool allZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

int32_t readAll(int fd, std::vector<uint8_t> *out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return PAXOS_ERR_LOG_IO;
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PAXOS_ERR_LOG_IO;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return PAXOS_OK;
}

// Makes a rename or a new file in path's directory durable.
int32_t syncDirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PAXOS_ERR_LOG_IO;
  int rc = fsync(fd);
  close(fd);
  return rc == 0 ? PAXOS_OK : PAXOS_ERR_LOG_IO;
}

// Writes a complete log (header and records) to path, synced, via a new file.
int32_t writeWholeLog(const std::string &path, uint32_t clusterId, const PaxosLogRecord *records,
                      size_t count, uint64_t *size) {
  std::vector<uint8_t> image;
  paxosLogEncodeHeader(clusterId, &image);
  for (size_t i = 0; i < count; i++) paxosLogEncodeRecord(records[i], &image);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PAXOS_ERR_LOG_IO;
  int32_t ret = writeAll(fd, image.data(), image.size());
  if (ret == PAXOS_OK && fdatasync(fd) != 0) ret = PAXOS_ERR_LOG_IO;
  close(fd);
  *size = image.size();
  return ret;
}

int32_t replaceWith(PaxosLogFile *file, const std::string &newPath, const PaxosLogRecord *records,
                    size_t count) {
  std::string tmp = newPath + ".tmp";
  uint64_t size = 0;
  int32_t ret = writeWholeLog(tmp, file->clusterId, records, count, &size);
  if (ret == PAXOS_OK && rename(tmp.c_str(), newPath.c_str()) != 0) ret = PAXOS_ERR_LOG_IO;
  if (ret == PAXOS_OK) ret = syncDirOf(newPath);
  if (ret != PAXOS_OK) {
    SLOG("paxos", LOG_WARNING, "PAXOS_LOG: rewrite of log %s failed, errno(%d).", newPath.c_str(), errno);
    unlink(tmp.c_str());
    return ret;
  }
  int fd = open(newPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SLOG("paxos", LOG_ERR, "PAXOS_LOG: reopen of log %s failed, errno(%d).", newPath.c_str(), errno);
    return PAXOS_ERR_LOG_IO;
  }
  close(file->fd);
  file->fd = fd;
  file->path = newPath;
  file->end = size;
  file->reserved = size;
  return PAXOS_OK;
}

}  // namespace

void paxosLogEncodeHeader(uint32_t clusterId, std::vector<uint8_t> *out) {
  size_t start = out->size();
  putLe(out, PAXOS_LOG_MAGIC, 4);
  putLe(out, PAXOS_LOG_FORMAT, 2);
  putLe(out, PAXOS_LOG_HEADER_BYTES, 2);
  putLe(out, clusterId, 4);
  putLe(out, crc32c(out->data() + start, 12), 4);
}

void paxosLogEncodeRecord(const PaxosLogRecord &rec, std::vector<uint8_t> *out) {
  size_t start = out->size();
  size_t length = payloadBytes(rec);
  // Grow geometrically: the log rewrite and batched appends encode many
  // records into one buffer, and an exact reserve per record would copy the
  // whole buffer each time.
  size_t need = start + PAXOS_LOG_RECORD_HEAD_BYTES + length;
  if (need > out->capacity()) out->reserve(std::max(need, 2 * out->capacity()));
  putLe(out, 0, 4);  // crc, filled in below
  putLe(out, length, 4);
  putLe(out, rec.type, 2);
  putLe(out, rec.flags, 2);
  switch (rec.type) {
    case PAXOS_REC_PROMISE:
      putLe(out, rec.ballot, 8);
      break;
    case PAXOS_REC_ENTRY:
      putLe(out, rec.version, 8);
      putLe(out, rec.ballot, 8);
      if (rec.value && !rec.value->empty()) out->insert(out->end(), rec.value->begin(), rec.value->end());
      break;
    case PAXOS_REC_CONFIG:
      putLe(out, rec.cs.idBallot, 8);
      putLe(out, rec.cs.idSeq, 4);
      putLe(out, rec.cs.members, 1);
      putLe(out, 0, 3);
      break;
    default:
      putLe(out, rec.version, 8);
      break;
  }
  uint32_t crc = crc32c(out->data() + start + 4, length + 8);
  for (size_t i = 0; i < 4; i++) (*out)[start + i] = static_cast<uint8_t>(crc >> (8 * i));
}

PaxosLogScan paxosLogDecode(const uint8_t *data, size_t length, uint32_t clusterId,
                            std::vector<PaxosLogRecord> *records, size_t *validBytes) {
  records->clear();
  *validBytes = 0;
  if (length == 0) return PAXOS_LOG_CLEAN;
  if (length < PAXOS_LOG_HEADER_BYTES || !headerGood(data, clusterId)) {
    // A header cut short by a crash while the log was being made holds nothing
    // yet; anything longer is not a log of this instance.
    return length <= PAXOS_LOG_HEADER_BYTES && (length < 4 || getLe(data, 4) == PAXOS_LOG_MAGIC)
               ? PAXOS_LOG_TORN
               : PAXOS_LOG_BAD_HEADER;
  }
  size_t offset = PAXOS_LOG_HEADER_BYTES;
  while (offset < length) {
    PaxosLogRecord rec;
    size_t size = checkRecord(data + offset, length - offset, &rec);
    if (size == 0) break;
    records->push_back(std::move(rec));
    offset += size;
  }
  *validBytes = offset;
  if (offset == length) return PAXOS_LOG_CLEAN;
  // Zero bytes hold no record: the space reserved for appends, or a tail
  // whose appends never reached the disk.
  if (allZero(data + offset, length - offset)) return PAXOS_LOG_TORN;
  // A crash can only damage what was never synced, and everything appended
  // after that was never synced either; a good record after a damaged one
  // therefore means damage to synced data, which must not be cut away.
  for (size_t probe = offset + 1; probe + PAXOS_LOG_RECORD_HEAD_BYTES <= length; probe++) {
    if (checkRecord(data + probe, length - probe, nullptr) != 0) return PAXOS_LOG_CORRUPT;
  }
  return PAXOS_LOG_TORN;
}

int32_t paxosLogOpen(const char *path, uint32_t clusterId, PaxosLogFile **file,
                     std::vector<PaxosLogRecord> *records) {
  *file = nullptr;
  records->clear();
  if (path == nullptr || path[0] == '\0') return PAXOS_ERR_INVALID;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SLOG("paxos", LOG_WARNING, "PAXOS_LOG: open log %s failed, errno(%d).", path, errno);
    return PAXOS_ERR_LOG_IO;
  }
  std::vector<uint8_t> image;
  size_t valid = 0;
  int32_t ret = readAll(fd, &image);
  PaxosLogScan scan = PAXOS_LOG_CLEAN;
  if (ret == PAXOS_OK) {
    scan = paxosLogDecode(image.data(), image.size(), clusterId, records, &valid);
    if (scan == PAXOS_LOG_CORRUPT || scan == PAXOS_LOG_BAD_HEADER) {
      SLOG("paxos", LOG_ERR, "PAXOS_LOG: log %s is damaged at byte %zu of %zu, scan(%d).", path, valid,
           image.size(), static_cast<int>(scan));
      ret = PAXOS_ERR_LOG_CORRUPT;
    }
  }
  // A tail of zero bytes is space reserved for appends: it stays.
  bool reserve = scan == PAXOS_LOG_TORN && valid != 0 && allZero(image.data() + valid, image.size() - valid);
  uint64_t size = ret == PAXOS_OK && reserve ? image.size() : valid;
  if (ret == PAXOS_OK && scan == PAXOS_LOG_TORN && !reserve) {
    SLOG("paxos", LOG_WARNING, "PAXOS_LOG: log %s has a torn tail, cut from %zu to %zu bytes.", path,
         image.size(), valid);
    if (ftruncate(fd, static_cast<off_t>(valid)) != 0 || fdatasync(fd) != 0) ret = PAXOS_ERR_LOG_IO;
  }
  // What was read back counts as durable from now on, even what the previous
  // process appended without syncing.
  if (ret == PAXOS_OK && valid != 0 && fdatasync(fd) != 0) ret = PAXOS_ERR_LOG_IO;
  if (ret == PAXOS_OK && valid == 0) {
    std::vector<uint8_t> header;
    paxosLogEncodeHeader(clusterId, &header);
    ret = pwriteAll(fd, header.data(), header.size(), 0);
    if (ret == PAXOS_OK && fdatasync(fd) != 0) ret = PAXOS_ERR_LOG_IO;
    if (ret == PAXOS_OK) ret = syncDirOf(path);
    valid = header.size();
    size = valid;
  }
  if (ret != PAXOS_OK) {
    close(fd);
    records->clear();
    return ret;
  }
  *file = new PaxosLogFile{fd, clusterId, path, {}, valid, size};
  return PAXOS_OK;
}

int32_t paxosLogAppend(PaxosLogFile *file, const PaxosLogRecord *records, size_t count) {
  file->buffer.clear();
  for (size_t i = 0; i < count; i++) paxosLogEncodeRecord(records[i], &file->buffer);
  uint64_t end = file->end + file->buffer.size();
  int32_t ret = PAXOS_OK;
  if (end > file->reserved) {
    uint64_t step = std::clamp<uint64_t>(end / 2, kReserveMin, kReserveMax);
    ret = reserveUpTo(file, (end + step + kBlock - 1) / kBlock * kBlock);
  }
  if (ret == PAXOS_OK) ret = pwriteAll(file->fd, file->buffer.data(), file->buffer.size(), file->end);
  if (ret == PAXOS_OK) file->end = end;
  if (ret != PAXOS_OK) {
    SLOG("paxos", LOG_WARNING, "PAXOS_LOG: append to log %s failed, errno(%d).", file->path.c_str(), errno);
  }
  return ret;
}

#ifdef KEMO_TEST_HOOKS
namespace {
std::mutex s_gateLock;
std::condition_variable s_gateCv;
bool s_gateClosed = false;
uint32_t s_gatePermits = 0;
uint32_t s_gateArrived = 0;  // since the gate was closed

void passSyncGate() {
  std::unique_lock<std::mutex> guard(s_gateLock);
  if (!s_gateClosed) return;
  s_gateArrived++;
  s_gateCv.notify_all();
  s_gateCv.wait(guard, [] { return !s_gateClosed || s_gatePermits != 0; });
  if (s_gateClosed) s_gatePermits--;
}
}  // namespace

void paxosLogTestGateSyncs(bool closed) {
  std::lock_guard<std::mutex> guard(s_gateLock);
  s_gateClosed = closed;
  s_gatePermits = 0;
  s_gateArrived = 0;
  s_gateCv.notify_all();
}

void paxosLogTestAllowSyncs(uint32_t count) {
  std::lock_guard<std::mutex> guard(s_gateLock);
  s_gatePermits += count;
  s_gateCv.notify_all();
}

bool paxosLogTestWaitSyncs(uint32_t arrived, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(s_gateLock);
  return s_gateCv.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [arrived] { return s_gateArrived >= arrived; });
}
#endif

int32_t paxosLogSync(PaxosLogFile *file) {
#ifdef KEMO_TEST_HOOKS
  passSyncGate();
#endif
  if (fdatasync(file->fd) != 0) {
    SLOG("paxos", LOG_WARNING, "PAXOS_LOG: sync of log %s failed, errno(%d).", file->path.c_str(), errno);
    return PAXOS_ERR_LOG_IO;
  }
  return PAXOS_OK;
}

int32_t paxosLogRewrite(PaxosLogFile *file, const PaxosLogRecord *records, size_t count) {
  return replaceWith(file, file->path, records, count);
}

int32_t paxosLogMove(PaxosLogFile *file, const char *newPath, const PaxosLogRecord *records, size_t count) {
  if (newPath == nullptr || newPath[0] == '\0') return PAXOS_ERR_INVALID;
  std::string oldPath = file->path;
  if (oldPath == newPath) return replaceWith(file, oldPath, records, count);
  int32_t ret = replaceWith(file, newPath, records, count);
  if (ret == PAXOS_OK && unlink(oldPath.c_str()) == 0) syncDirOf(oldPath);
  return ret;
}

void paxosLogClose(PaxosLogFile *file) {
  if (file == nullptr) return;
  close(file->fd);
  delete file;
}

const char *paxosLogPath(const PaxosLogFile *file) { return file->path.c_str(); }
