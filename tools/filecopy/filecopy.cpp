// Node file copies over the bus's authenticated TCP transport: the wire
// records, the checks of paths and names, the client's put and get, and the
// service (FileCopyServer). Threads and locks: see filecopy.h. Each copy
// writes a temporary name in its target directory (O_EXCL, no link
// followed), checks length and checksum, syncs and renames; any failure
// removes the temporary file.
#include "tools/filecopy/filecopy.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "syslib/boundstr/boundstr.h"
#include "syslib/seclink/seclink_le.h"
#include "syslib/slog/slog.h"

namespace {

// Copies single files between nodes over sealed connections, with one deadline for a whole client
// call. A client call checks its paths, dials the peer, proves itself and sends a request record
// followed by the path and name; after an OK reply the file follows in chunks, closed by a record
// with length and hash. The server runs one accepting thread and one thread per connection, which
// share the connection set and worker list under State::lock. Both directions use sendFile and
// receiveFile, and Landing holds the arriving file until it is complete. The server must be
// started once before it serves, and stop joins its threads.
constexpr uint64_t kHandshakeMs = 3000;  // handshake and request, on the service's side
constexpr const char *kTempMark = ".kemo-copy.";

// ---- names and paths ---------------------------------------------------------
// A file name from the peer or the caller: 1 to FILECOPY_NAME_MAX bytes, no
// '/', NUL or control character, not "." or "..", not starting with '-'.
bool nameSound(const std::string &n) {
  // A leading '-' is refused because such a name could be read as an option when passed to a
  // command.
  if (n.empty() || n.size() > FILECOPY_NAME_MAX || n == "." || n == ".." || n[0] == '-') {
    return false;
  }
  // The cast to unsigned char lets bytes from 0x80 up, as in UTF-8 names, pass; as a signed char
  // they would be negative and count as below 0x20.
  return std::none_of(n.begin(), n.end(),
                      [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Splits an absolute path into its directory and last component.
void splitPath(const std::string &path, std::string *dir, std::string *name) {
  // "/a" gives "/" and "a", and "/x/y" gives "/x" and "y". A path ending in '/' gives an empty
  // name, which nameSound refuses. Without any slash both results are the whole path, so callers
  // must also check for the leading '/'.
  size_t slash = path.find_last_of('/');
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

// The root of conf's tree that holds path, or -1: path is absolute, without
// control characters or a ".." component, and is a root or below one.
int treeRootOf(const FileCopyConf &conf, const std::string &path) {
  // The slashes added around the path let one search find ".." at its end too: "/srv/.." becomes
  // "//srv/../". This test looks at the text only; links are dealt with when openTreeDir resolves
  // the directory.
  if (path.empty() || path[0] != '/' || path.size() > FILECOPY_PATH_MAX ||
      std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }) ||
      ("/" + path + "/").find("/../") != std::string::npos) {
    return -1;
  }
  for (size_t i = 0; i < FILECOPY_MAX_ROOTS && conf.roots[i] != nullptr; i++) {
    size_t n = strlen(conf.roots[i]);
    // The character after the root must be a '/', or the path must end there. With the root
    // "/srv/data", "/srv/data/x" matches but "/srv/database" does not.
    if (path.compare(0, n, conf.roots[i]) == 0 && (path.size() == n || path[n] == '/')) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// How often a resolution beneath a root is asked again after the kernel saw
// a rename or mount race with it (EAGAIN).
constexpr int kResolveAttempts = 64;

// Opens directory dir of the tree (O_RDONLY, for syncing): resolved beneath
// its root, so that no link leads out of the tree. -1 with errno.
int openTreeDir(const FileCopyConf &conf, const std::string &dir) {
  int root = treeRootOf(conf, dir);
  if (root < 0) {
    errno = EPERM;
    return -1;
  }
  int rootFd = open(conf.roots[root], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    return -1;
  }
  std::string rest = dir.substr(strlen(conf.roots[root]));
  // RESOLVE_BENEATH refuses absolute paths, so what follows the root must not start with a slash:
  // "/srv/data//in" under "/srv/data" leaves "in".
  while (!rest.empty() && rest[0] == '/') {
    rest.erase(0, 1);
  }
  if (rest.empty()) {
    // The directory is the root itself, so its descriptor goes to the caller, who closes it.
    return rootFd;
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // RESOLVE_BENEATH makes the kernel fail any step that would leave the root, whether by "..", by
  // an absolute link or by a relative one. This holds during the walk itself, so swapping a
  // directory for a link after the text check gains nothing.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // A path with ".." (a link inside the tree such as "../in") fails with
  // EAGAIN when any rename or mount elsewhere on the host raced with its
  // walk: the kernel could not prove the step stayed beneath the root. That
  // says nothing about the path, so ask again; a busy host makes it common.
  int fd = -1;
  for (int attempt = 0; attempt < kResolveAttempts; attempt++) {
    fd = static_cast<int>(syscall(SYS_openat2, rootFd, rest.c_str(), &how, sizeof(how)));
    if (fd >= 0 || errno != EAGAIN) {
      break;
    }
  }
  // close may change errno, and the caller is to see the error of the resolution.
  int err = errno;
  close(rootFd);
  errno = err;
  return fd;
}

// Opens a local directory given by the caller (its own path).
int openLocalDir(const std::string &dir) { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// ---- a file arriving under a temporary name ----------------------------------
class Landing {
 public:
  // A Landing that goes out of scope before finish has succeeded removes its temporary file, so
  // the error paths need no cleanup of their own.
  ~Landing() { abandon(); }
  // Creates the temporary file for name in directory dirFd (owned here).
  bool begin(int dirFd, const std::string &name, uint32_t mode) {
    // The descriptor is taken over before anything can fail. After begin, even a failed one, the
    // caller must not close dirFd.
    m_dirFd = dirFd;
    m_name = name;
    uint8_t r[4];
    randombytes_buf(r, sizeof(r));
    char suffix[16];
    snprintf(suffix, sizeof(suffix), ".%02x%02x%02x%02x", r[0], r[1], r[2], r[3]);
    // The mark and the random suffix add 11 + 9 = 20 bytes to the name, which have to fit the file
    // system's limit on names as well.
    m_temp = kTempMark + name + suffix;
    // O_EXCL means an existing file or link of this name is never opened or overwritten. The mode
    // is still reduced by the process's umask.
    m_fd = openat(m_dirFd, m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (m_fd < 0) {
      // The name is forgotten because this object created nothing: abandon would otherwise delete
      // a file that belongs to another copy.
      m_temp.clear();
      return false;
    }
    // No key is given: the hash detects damaged or mixed-up data and is computed the same way in
    // sendFile.
    crypto_generichash_init(&m_hash, nullptr, 0, 32);
    return true;
  }
  bool write(const uint8_t *p, size_t n) {
    // The hash takes the whole block once, before the loop, as a short write below moves p and
    // lowers n.
    crypto_generichash_update(&m_hash, p, n);
    while (n > 0) {
      ssize_t w = ::write(m_fd, p, n);
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
      m_length += static_cast<uint64_t>(w);
    }
    return true;
  }
  // Checks the end record against what was written, syncs and renames. nullptr
  // on success, else the reason.
  const char *finish(uint64_t want, const uint8_t *end) {
    // The end record is the length in 8 bytes, then the 32 bytes of the hash. The length is
    // compared twice: what the sender says it sent and what was written here must both equal the
    // announced size.
    uint8_t hash[32];
    crypto_generichash_final(&m_hash, hash, sizeof(hash));
    if (leGet64(end) != want || m_length != want) {
      return "length differs";
    }
    if (sodium_memcmp(hash, end + 8, sizeof(hash)) != 0) {
      return "checksum differs";
    }
    if (fsync(m_fd) != 0 || close(m_fd) != 0) {
      m_fd = -1;
      return "cannot write the file";
    }
    m_fd = -1;
    // Source and target are in the same directory, so the rename is atomic: a reader of the final
    // name sees the old file or the complete new one. An existing file of that name is replaced.
    if (renameat(m_dirFd, m_temp.c_str(), m_dirFd, m_name.c_str()) != 0) {
      return "cannot rename the file into place";
    }
    // An empty m_temp tells abandon that there is nothing left to remove.
    m_temp.clear();
    // Syncing the file does not cover its directory entry, so the directory is synced as well.
    fsync(m_dirFd);
    return nullptr;
  }
  // May run repeatedly, since each step resets what it released. The unlink goes through m_dirFd
  // and so has to come before that is closed.
  void abandon() {
    if (m_fd >= 0) {
      close(m_fd);
      m_fd = -1;
    }
    if (!m_temp.empty()) {
      unlinkat(m_dirFd, m_temp.c_str(), 0);
      m_temp.clear();
    }
    if (m_dirFd >= 0) {
      close(m_dirFd);
      m_dirFd = -1;
    }
  }

 private:
  int m_dirFd = -1;
  int m_fd = -1;
  std::string m_name;
  // Not empty exactly while a temporary file of this object exists.
  std::string m_temp;
  uint64_t m_length = 0;
  crypto_generichash_state m_hash{};
};

// ---- streaming a file as sealed records --------------------------------------
// Sends length bytes of fd in chunks and the end record. False when the
// file ends early or the connection fails.
bool sendFile(int sock, SecLinkSession *s, int fd, uint64_t length, uint64_t deadline) {
  // Holds one chunk, so memory use does not grow with the file. A length of two chunks and 5 bytes
  // goes out as records of FILECOPY_CHUNK, FILECOPY_CHUNK and 5 bytes; a length of 0 sends the end
  // record alone.
  std::vector<uint8_t> buf(FILECOPY_CHUNK);
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, 32);
  uint64_t left = length;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t have = 0;
    // A record must be filled completely before it is sent, since the receiver expects exactly n
    // bytes; read may return fewer.
    while (have < n) {
      ssize_t r = read(fd, buf.data() + have, n - have);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return false;  // shorter than it was
      }
      have += static_cast<size_t>(r);
    }
    // Hashing comes before sending because the same buffer is also passed as the output of the
    // sealing, which may overwrite the plain bytes.
    crypto_generichash_update(&hash, buf.data(), n);
    if (!secLinkSendSealed(sock, s, buf.data(), n, buf.data(), deadline)) {
      return false;
    }
    left -= n;
  }
  uint8_t digest[32];
  uint8_t end[FILECOPY_END_SIZE];
  crypto_generichash_final(&hash, digest, sizeof(digest));
  fileCopyEndEncode(length, digest, end);
  return secLinkSendSealed(sock, s, end, sizeof(end), end, deadline);
}

// Receives length bytes into landing and checks the end record. nullptr or
// the reason.
const char *receiveFile(int sock, SecLinkSession *s, Landing *landing, uint64_t length, uint64_t deadline) {
  std::vector<uint8_t> buf(FILECOPY_CHUNK);
  uint64_t left = length;
  while (left > 0) {
    // Must cut the length exactly as sendFile does, because each call expects one record of a
    // known size. Changing the chunk size on one side alone breaks the copy.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!secLinkRecvSealed(sock, s, buf.data(), n, deadline)) {
      return "connection broken during the copy";
    }
    if (!landing->write(buf.data(), n)) {
      return "cannot write the file";
    }
    left -= n;
  }
  uint8_t end[FILECOPY_END_SIZE];
  if (!secLinkRecvSealed(sock, s, end, sizeof(end), deadline)) {
    return "connection broken during the copy";
  }
  return landing->finish(length, end);
}

// Builds the reply in a zeroed structure and cuts reason to FILECOPY_REASON_MAX bytes. size and
// mode carry a meaning only in the answer to a fetch; other callers pass 0.
bool sendReply(int sock, SecLinkSession *s, uint16_t status, const char *reason, uint64_t size, uint32_t mode,
               uint64_t deadline) {
  FileCopyReply r{};
  r.status = status;
  r.size = size;
  r.mode = mode;
  strncpy_s(r.reason, sizeof(r.reason), reason, FILECOPY_REASON_MAX);
  uint8_t out[FILECOPY_REPLY_SIZE];
  fileCopyReplyEncode(r, out);
  return secLinkSendSealed(sock, s, out, sizeof(out), out, deadline);
}

// ---- the client --------------------------------------------------------------
// One connection to the node that owns address, proven both ways.
struct ClientConn {
  int fd = -1;
  SecLinkSession s;
  ~ClientConn() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Logs the failure and picks the return code: once the deadline has passed it is a time-out,
// whatever detail says. Callers pass UINT64_MAX for failures that have nothing to do with time, so
// these yield FILECOPY_FAILED. detail must not be null.
int clientFail(uint64_t deadline, const char *what, const char *detail) {
  bool late = secLinkMonoMs() >= deadline;
  SLOG("filecopy", LOG_ERR, "filecopy: %s%s%s", what, detail[0] != '\0' ? ": " : "",
       late ? "time-out" : detail);
  return late ? FILECOPY_TIMEOUT : FILECOPY_FAILED;
}

int clientOpen(const FileCopyConf &conf, const char *address, uint64_t deadline, ClientConn *c) {
  // The peer by its address, and from the address of ours on the same network.
  for (uint16_t node = 0; node <= PLATFORM_MAX_NODE_ID; node++) {
    for (int i = 0; i < 2; i++) {
      // The comparison is by text, so address must be spelled as in the configuration.
      if (strcmp(conf.addrs[node].ip[i], address) != 0) {
        continue;
      }
      if (node == conf.nodeId) {
        return clientFail(deadline, "the address is this node's own", address);
      }
      const char *why = nullptr;
      int err = 0;
      // The index i serves both ends: a peer's second address is dialled from this node's second
      // address. The socket is stored in c at once, so that its destructor closes it if the
      // handshake fails.
      c->fd = secLinkDial(conf.addrs[conf.nodeId].ip[i], address, conf.port, deadline, &why, &err);
      if (c->fd < 0) {
        return clientFail(deadline, why, err != 0 ? strerror(err) : "");
      }
      strncpy_s(c->s.peerIp, sizeof(c->s.peerIp), address, sizeof(c->s.peerIp) - 1);
      if (secLinkClientHandshake(c->fd, conf.key, conf.nodeId, node, deadline, &c->s, &why) != 0) {
        return clientFail(deadline, why, address);
      }
      return FILECOPY_OK;
    }
  }
  return clientFail(deadline, "no node has the address", address);
}

// Sends the request and reads the service's answer to it.
int clientRequest(ClientConn *c, const FileCopyRequest &req, const std::string &path, const std::string &name,
                  uint64_t deadline, FileCopyReply *reply) {
  uint8_t head[FILECOPY_REQUEST_SIZE];
  fileCopyRequestEncode(req, head);
  // Path and name travel without a separator; the two lengths in the request tell where to cut.
  // "/srv/in" and "a.txt" go as 12 bytes with lengths 7 and 5.
  std::string body = path + name;
  uint8_t in[FILECOPY_REPLY_SIZE];
  if (!secLinkSendSealed(c->fd, &c->s, head, sizeof(head), head, deadline) ||
      !secLinkSendSealed(c->fd, &c->s, reinterpret_cast<const uint8_t *>(body.data()), body.size(),
                         reinterpret_cast<uint8_t *>(body.data()), deadline) ||
      !secLinkRecvSealed(c->fd, &c->s, in, sizeof(in), deadline)) {
    return clientFail(deadline, "no answer from the peer", strerror(errno));
  }
  const char *why = fileCopyReplyDecode(in, reply);
  if (why != nullptr) {
    return clientFail(deadline, "bad answer from the peer", why);
  }
  if (reply->status != FILECOPY_STATUS_OK) {
    // A refusal is an answer, so it is reported as such even when the deadline has passed
    // meanwhile.
    return clientFail(UINT64_MAX, "the peer refused the copy", reply->reason);
  }
  return FILECOPY_OK;
}

// The widening comes before the multiplication, so the product cannot overflow 32 bits.
uint64_t deadlineOf(uint32_t seconds) { return secLinkMonoMs() + uint64_t{seconds} * 1000; }

// Used by the client calls and by the request decoder, so both sides accept the same range.
bool timeoutSound(uint32_t seconds) { return seconds >= 1 && seconds <= FILECOPY_TIMEOUT_MAX; }

}  // namespace

// ---- wire --------------------------------------------------------------------
// Request: u32 magic, u16 version, u16 op, u32 time-out, u16 path length,
// u16 name length, u64 size, u32 mode, u32 zero.
void fileCopyRequestEncode(const FileCopyRequest &r, uint8_t out[FILECOPY_REQUEST_SIZE]) {
  // Clearing first sets the reserved word at offset 28, which the decoder requires to be zero.
  memset(out, 0, FILECOPY_REQUEST_SIZE);
  lePut32(out, FILECOPY_MAGIC);
  lePut16(out + 4, FILECOPY_VERSION);
  lePut16(out + 6, r.op);
  lePut32(out + 8, r.timeoutSeconds);
  lePut16(out + 12, r.pathLength);
  lePut16(out + 14, r.nameLength);
  lePut64(out + 16, r.size);
  lePut32(out + 24, r.mode);
}

// Returns nullptr for a request the service can act on, else the reason. Later code relies on the
// limits checked here: serve sizes its buffer from the two lengths and computes its deadline from
// the time-out.
const char *fileCopyRequestDecode(const uint8_t in[FILECOPY_REQUEST_SIZE], FileCopyRequest *r) {
  if (leGet32(in) != FILECOPY_MAGIC || leGet16(in + 4) != FILECOPY_VERSION || leGet32(in + 28) != 0) {
    return "not a copy request";
  }
  r->op = leGet16(in + 6);
  r->timeoutSeconds = leGet32(in + 8);
  r->pathLength = leGet16(in + 12);
  r->nameLength = leGet16(in + 14);
  r->size = leGet64(in + 16);
  r->mode = leGet32(in + 24);
  if (r->op != FILECOPY_OP_PUT && r->op != FILECOPY_OP_GET) {
    return "unknown operation";
  }
  if (!timeoutSound(r->timeoutSeconds)) {
    return "bad time-out";
  }
  // The middle test compares two truths: a put must have a name and a fetch must not have one, as
  // its path already ends in the file's name.
  if (r->pathLength == 0 || r->pathLength > FILECOPY_PATH_MAX ||
      (r->op == FILECOPY_OP_PUT) != (r->nameLength != 0) || r->nameLength > FILECOPY_NAME_MAX) {
    return "bad path or name length";
  }
  if (r->op == FILECOPY_OP_GET && (r->size != 0 || r->mode != 0)) {
    return "a fetch carries no file";
  }
  // Bits outside the permissions are refused, not dropped: 04755 leaves 04000 and fails.
  if ((r->mode & ~0777u) != 0) {
    return "bad mode";
  }
  return nullptr;
}

// Reply: u32 magic, u16 status, u16 zero, u64 size, u32 mode, u32 zero,
// char[88] reason (NUL-terminated, zero-padded).
void fileCopyReplyEncode(const FileCopyReply &r, uint8_t out[FILECOPY_REPLY_SIZE]) {
  static_assert(24 + FILECOPY_REASON_MAX + 1 == FILECOPY_REPLY_SIZE, "reply layout");
  memset(out, 0, FILECOPY_REPLY_SIZE);
  lePut32(out, FILECOPY_MAGIC);
  lePut16(out + 4, r.status);
  lePut64(out + 8, r.size);
  lePut32(out + 16, r.mode);
  // The terminating NUL need not be copied, because the memset above left zeros behind the text.
  memcpy(out + 24, r.reason, strnlen(r.reason, FILECOPY_REASON_MAX));
}

const char *fileCopyReplyDecode(const uint8_t in[FILECOPY_REPLY_SIZE], FileCopyReply *r) {
  // Requiring a zero in the last byte means that the reason field always contains a terminator.
  if (leGet32(in) != FILECOPY_MAGIC || leGet16(in + 6) != 0 || leGet32(in + 20) != 0 ||
      in[FILECOPY_REPLY_SIZE - 1] != 0) {
    return "not a copy answer";
  }
  r->status = leGet16(in + 4);
  r->size = leGet64(in + 8);
  // Only permission bits are taken from the peer, as this mode is used to create the local file.
  r->mode = leGet32(in + 16) & 0777;
  memcpy(r->reason, in + 24, sizeof(r->reason));
  r->reason[FILECOPY_REASON_MAX] = '\0';
  // The reason ends up in this node's log, so bytes outside printable ASCII become '?' and cannot
  // forge lines or control a terminal.
  for (char &ch : r->reason) {
    if (ch != '\0' && (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e)) {
      ch = '?';
    }
  }
  return nullptr;
}

void fileCopyEndEncode(uint64_t length, const uint8_t hash[32], uint8_t out[FILECOPY_END_SIZE]) {
  lePut64(out, length);
  memcpy(out + 8, hash, 32);
}

// ---- configuration -----------------------------------------------------------
FileCopyConf::~FileCopyConf() { sodium_memzero(key, sizeof(key)); }

// The handshake's callback for checking a claimed node id, with conf passed as void *. The range
// check comes first because node indexes the address table.
bool fileCopyConfOwns(void *conf, uint16_t node, const char *ip) {
  const auto *c = static_cast<const FileCopyConf *>(conf);
  return node <= PLATFORM_MAX_NODE_ID &&
         (strcmp(c->addrs[node].ip[0], ip) == 0 || strcmp(c->addrs[node].ip[1], ip) == 0);
}

int fileCopyConfLoad(FileCopyConf *conf) {
  PlatformConf pc;
  if (sodium_init() < 0 || platformConfGet(&pc) != 0) {
    SLOG("filecopy", LOG_ERR, "filecopy: no platform configuration");
    return -1;
  }
  if (pc.busTransport != PlatformBusTransport::Tcp || !pc.hasNodeId || pc.nodeId > PLATFORM_MAX_NODE_ID) {
    SLOG("filecopy", LOG_ERR, "filecopy: the platform configuration has no node id or bus_transport tcp");
    return -1;
  }
  uint16_t base = pc.hasBusPortBase ? pc.busPortBase : PLATFORM_DEFAULT_BUS_PORT;
  // Copies use the port below the base: a base of 7000 gives 6999. A base of 1 would give port 0
  // and a base of 0 would wrap to 65535.
  if (base < 2) {
    SLOG("filecopy", LOG_ERR, "filecopy: bus_port_base %u leaves no port for file copies", base);
    return -1;
  }
  conf->nodeId = pc.nodeId;
  conf->port = static_cast<uint16_t>(base - 1);
  for (uint16_t n = 0; n <= PLATFORM_MAX_NODE_ID; n++) {
    // One node without addresses fails the whole load, so the searches over addrs need no check
    // for missing entries.
    if (getClusterNodeIpInfoByNid(n, &conf->addrs[n]) != 0) {
      SLOG("filecopy", LOG_ERR, "filecopy: no addresses of node %u", n);
      return -1;
    }
  }
  if (pc.busKeyFile[0] == '\0') {
    SLOG("filecopy", LOG_ERR, "filecopy: bus_transport tcp needs bus_key_file");
    return -1;
  }
  return secLinkLoadKey(pc.busKeyFile, geteuid(), conf->key);
}

// ---- client calls ------------------------------------------------------------
int fileCopyPut(const FileCopyConf &conf, const char *address, const char *localFile, const char *remoteDir,
                uint32_t timeoutSeconds) {
  if (sodium_init() < 0 || !timeoutSound(timeoutSeconds)) {
    return clientFail(UINT64_MAX, "bad time-out", "");
  }
  // One deadline covers the connection, the request and the data, so the time-out limits the whole
  // call.
  uint64_t deadline = deadlineOf(timeoutSeconds);
  std::string dir = remoteDir;
  std::string localDir;
  std::string name;
  splitPath(localFile, &localDir, &name);
  // These checks also protect the narrowing of both sizes to 16 bits in the request below.
  if (localFile[0] != '/' || dir.empty() || dir[0] != '/' || dir.size() > FILECOPY_PATH_MAX ||
      !nameSound(name)) {
    return clientFail(UINT64_MAX, "bad path", localFile);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked on
  // the open descriptor, so the file examined is the file that is sent.
  int fd = open(localFile, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) {
      close(fd);
    }
    return clientFail(UINT64_MAX, "no file", localFile);
  }
  ClientConn c;
  int rc = clientOpen(conf, address, deadline, &c);
  FileCopyReply reply{};
  if (rc == FILECOPY_OK) {
    // The size is fixed here: if the file grows meanwhile, only its first st_size bytes go out; if
    // it shrinks, sendFile fails.
    FileCopyRequest req{FILECOPY_OP_PUT,
                        timeoutSeconds,
                        static_cast<uint16_t>(dir.size()),
                        static_cast<uint16_t>(name.size()),
                        static_cast<uint64_t>(st.st_size),
                        static_cast<uint32_t>(st.st_mode & 0777)};
    rc = clientRequest(&c, req, dir, name, deadline, &reply);
  }
  if (rc == FILECOPY_OK) {
    uint8_t in[FILECOPY_REPLY_SIZE];
    // A put has two replies. The first allows the data to be sent; this second one comes after the
    // peer has checked the file and renamed it into place, and only it means success.
    if (!sendFile(c.fd, &c.s, fd, static_cast<uint64_t>(st.st_size), deadline) ||
        !secLinkRecvSealed(c.fd, &c.s, in, sizeof(in), deadline)) {
      rc = clientFail(deadline, "copy broken", localFile);
    } else if (fileCopyReplyDecode(in, &reply) != nullptr || reply.status != FILECOPY_STATUS_OK) {
      rc = clientFail(UINT64_MAX, "the peer did not keep the copy", reply.reason);
    }
  }
  close(fd);
  return rc;
}

int fileCopyGet(const FileCopyConf &conf, const char *address, const char *remoteFile, const char *localDir,
                uint32_t timeoutSeconds) {
  if (sodium_init() < 0 || !timeoutSound(timeoutSeconds)) {
    return clientFail(UINT64_MAX, "bad time-out", "");
  }
  uint64_t deadline = deadlineOf(timeoutSeconds);
  std::string path = remoteFile;
  std::string remoteDir;
  std::string name;
  splitPath(path, &remoteDir, &name);
  if (path.empty() || path[0] != '/' || path.size() > FILECOPY_PATH_MAX || !nameSound(name) ||
      localDir[0] != '/') {
    return clientFail(UINT64_MAX, "bad path", remoteFile);
  }
  Landing landing;
  // The directory is opened before dialling, so a wrong local path costs no connection.
  int dirFd = openLocalDir(localDir);
  if (dirFd < 0) {
    return clientFail(UINT64_MAX, "no directory", localDir);
  }
  ClientConn c;
  int rc = clientOpen(conf, address, deadline, &c);
  FileCopyReply reply{};
  if (rc == FILECOPY_OK) {
    FileCopyRequest req{FILECOPY_OP_GET, timeoutSeconds, static_cast<uint16_t>(path.size()), 0, 0, 0};
    rc = clientRequest(&c, req, path, "", deadline, &reply);
  }
  if (rc != FILECOPY_OK) {
    // begin has not run yet, so the descriptor still belongs to this function.
    close(dirFd);
    return rc;
  }
  if (!landing.begin(dirFd, name, reply.mode)) {
    return clientFail(UINT64_MAX, "cannot create the file in", localDir);
  }
  const char *why = receiveFile(c.fd, &c.s, &landing, reply.size, deadline);
  if (why != nullptr) {
    return clientFail(deadline, why, remoteFile);
  }
  return FILECOPY_OK;
}

// ---- the service -------------------------------------------------------------
struct FileCopyServer::State {
  // Held by reference: the configuration must outlive the server.
  const FileCopyConf &conf;
  std::vector<int> listeners;
  int wake[2] = {-1, -1};  // the accepting thread's stop signal
  std::thread acceptor;
  // Guards conns, workers, stopping and refusalsLogged. The listeners and the pipe need no lock:
  // they are set before the accepting thread starts and changed only after it has been joined.
  std::mutex lock;
  std::set<int> conns;  // sockets of the connections being served
  struct Worker {
    std::thread thread;
    bool done = false;  // its connection is closed: joined by the next accept or stop
  };
  // A list, because each thread keeps a pointer to its own Worker, which must stay valid while
  // others are added and erased.
  std::list<Worker> workers;
  bool stopping = false;
  SecLinkRefusals refusalsLogged;

  explicit State(const FileCopyConf &c) : conf(c) {}
  void acceptLoop();
  void serve(int fd, std::string peerIp, Worker *self);
  void refuse(const char *peerIp, uint16_t node, const char *why);
  const char *put(int fd, SecLinkSession *s, const FileCopyRequest &req, const std::string &dir,
                  const std::string &name, uint64_t deadline, const char **reason);
  void get(int fd, SecLinkSession *s, const std::string &path, uint64_t deadline);
};

// Logs a refused peer once a minute per address and reason.
void FileCopyServer::State::refuse(const char *peerIp, uint16_t node, const char *why) {
  {
    // The lock covers the table only and is released before logging. Callers must not hold it
    // already, since the mutex is not recursive.
    std::lock_guard<std::mutex> g(lock);
    if (!secLinkRefusalFirst(&refusalsLogged, peerIp, why)) {
      return;
    }
  }
  SLOG("filecopy", LOG_WARNING,
       "filecopy: connection from %s (claims node %u) refused: %s (logged once a minute)", peerIp, node, why);
}

FileCopyServer::FileCopyServer(const FileCopyConf &conf) : m_state(new State(conf)) {}

FileCopyServer::~FileCopyServer() {
  stop();
  delete m_state;
}

int FileCopyServer::start() {
  State *st = m_state;
  if (sodium_init() < 0 || pipe2(st->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    SLOG("filecopy", LOG_ERR, "filecopy: cannot start: %s", strerror(errno));
    return -1;
  }
  const ClusterNodeIpInfo &ours = st->conf.addrs[st->conf.nodeId];
  // One usable address is enough; a failed one is logged and skipped.
  for (const char *ip : {ours.ip[0], ours.ip[1]}) {
    int fd = secLinkListen(ip, st->conf.port);
    if (fd < 0) {
      SLOG("filecopy", LOG_WARNING, "filecopy: cannot listen on %s:%u: %s", ip, st->conf.port,
           strerror(errno));
      continue;
    }
    st->listeners.push_back(fd);
  }
  if (st->listeners.empty()) {
    SLOG("filecopy", LOG_ERR, "filecopy: node %u listens on none of its addresses", st->conf.nodeId);
    return -1;
  }
  SLOG("filecopy", LOG_INFO, "filecopy: node %u serves copies on port %u", st->conf.nodeId, st->conf.port);
  st->acceptor = std::thread([st] { st->acceptLoop(); });
  return 0;
}

// Safe to repeat: a second call finds nothing to join or close. The order counts: first no new
// connection is admitted and the current ones are cut, then the accepting thread ends, then the
// workers, and last the descriptors they used are closed.
void FileCopyServer::stop() {
  State *st = m_state;
  {
    std::lock_guard<std::mutex> g(st->lock);
    st->stopping = true;
    for (int fd : st->conns) {
      shutdown(fd, SHUT_RDWR);  // its thread sees the end at once and cleans up
    }
  }
  if (st->wake[1] >= 0) {
    char b = 1;
    (void)!write(st->wake[1], &b, 1);
  }
  if (st->acceptor.joinable()) {
    st->acceptor.join();
  }
  std::list<State::Worker> workers;
  {
    std::lock_guard<std::mutex> g(st->lock);
    // The workers are moved out and joined without the lock, because serve takes it at its end;
    // joining while holding it would deadlock.
    workers.swap(st->workers);
  }
  for (State::Worker &w : workers) {
    w.thread.join();
  }
  for (int fd : st->listeners) {
    close(fd);
  }
  st->listeners.clear();
  for (int &fd : st->wake) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
}

void FileCopyServer::State::acceptLoop() {
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{wake[0], POLLIN, 0});
    for (int l : listeners) {
      fds.push_back(pollfd{l, POLLIN, 0});
    }
    // After EINTR all revents are still 0, so the rest of the pass does nothing and the loop polls
    // again.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      SLOG("filecopy", LOG_ERR, "filecopy: poll: %s", strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      return;
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents == 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        continue;
      }
      char ip[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      std::lock_guard<std::mutex> g(lock);
      // stopping is checked under the same lock that adds to conns. A connection is therefore
      // either seen by stop and shut down, or closed here.
      if (stopping || conns.size() >= FILECOPY_MAX_CONNECTIONS) {
        close(fd);
        continue;
      }
      // Finished threads are collected only when another connection is admitted. done is set under
      // the lock, so a worker marked done no longer needs it and this join cannot deadlock.
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->done) {
          it->thread.join();  // it has only its return left
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      conns.insert(fd);
      Worker *w = &workers.emplace_back();
      // The lock is still held, so the new thread cannot mark its Worker done before the thread
      // member is assigned.
      w->thread = std::thread([this, fd, w, peer = std::string(ip)] { serve(fd, peer, w); });
    }
  }
}

// One connection: handshake, request, the copy. Always ends by closing fd and
// leaving the connection set.
void FileCopyServer::State::serve(int fd, std::string peerIp, Worker *self) {
  SecLinkSession s;
  strncpy_s(s.peerIp, sizeof(s.peerIp), peerIp.c_str(), sizeof(s.peerIp) - 1);
  uint64_t start = secLinkMonoMs();
  const char *why = nullptr;
  FileCopyRequest req{};
  uint8_t head[FILECOPY_REQUEST_SIZE];
  std::vector<uint8_t> body;
  if (secLinkServerHandshake(fd, conf.key, conf.nodeId, fileCopyConfOwns, const_cast<FileCopyConf *>(&conf),
                             start + kHandshakeMs, &s, &why) != 0) {
    // The limits count from the start of the connection: 3 s for the handshake and 6 s until the
    // request is in, so a silent peer cannot hold a place for long.
    refuse(s.peerIp, s.peerNode, why);
  } else if (!secLinkRecvSealed(fd, &s, head, sizeof(head), start + 2 * kHandshakeMs)) {
    SLOG("filecopy", LOG_WARNING, "filecopy: node %u (%s) sent no request", s.peerNode, s.peerIp);
  } else if ((why = fileCopyRequestDecode(head, &req)) != nullptr) {
    SLOG("filecopy", LOG_WARNING, "filecopy: node %u (%s): bad request: %s", s.peerNode, s.peerIp, why);
  } else {
    uint64_t deadline = secLinkMonoMs() + uint64_t{req.timeoutSeconds} * 1000;
    body.resize(size_t{req.pathLength} + req.nameLength);
    if (!secLinkRecvSealed(fd, &s, body.data(), body.size(), deadline)) {
      SLOG("filecopy", LOG_WARNING, "filecopy: node %u (%s) sent no path", s.peerNode, s.peerIp);
    } else {
      // Built with explicit lengths, so a NUL inside stays in the string and the later checks
      // refuse it.
      std::string path(reinterpret_cast<char *>(body.data()), req.pathLength);
      std::string name(reinterpret_cast<char *>(body.data()) + req.pathLength, req.nameLength);
      if (req.op == FILECOPY_OP_PUT) {
        const char *reason = nullptr;
        why = put(fd, &s, req, path, name, deadline, &reason);
        // put has three outcomes: a returned reason is a failure after the copy was accepted and
        // is answered here; nullptr with reason set was refused and answered already; nullptr with
        // reason unset means the file is in place.
        if (why != nullptr) {
          sendReply(fd, &s, FILECOPY_STATUS_FAILED, why, 0, 0, deadline);
          SLOG("filecopy", LOG_WARNING, "filecopy: copy of %s from node %u into %s failed: %s", name.c_str(),
               s.peerNode, path.c_str(), why);
        } else if (reason == nullptr) {
          sendReply(fd, &s, FILECOPY_STATUS_OK, "", 0, 0, deadline);
          SLOG("filecopy", LOG_INFO, "filecopy: node %u put %s/%s", s.peerNode, path.c_str(), name.c_str());
        }
      } else {
        get(fd, &s, path, deadline);
      }
    }
  }
  // Closing and erasing happen under one lock. If fd 7 were closed outside it, accept could reuse
  // 7 for a new connection, whose entry would then be erased, or stop could shut down the wrong
  // socket.
  std::lock_guard<std::mutex> g(lock);
  close(fd);
  conns.erase(fd);
  self->done = true;
}

// Receives a file into dir as name. nullptr when it landed; else the reason
// (to answer and log). *reason is set when the request was refused (already
// answered and logged).
const char *FileCopyServer::State::put(int fd, SecLinkSession *s, const FileCopyRequest &req,
                                       const std::string &dir, const std::string &name, uint64_t deadline,
                                       const char **reason) {
  const char *refusal = nullptr;
  int dirFd = -1;
  if (!nameSound(name)) {
    refusal = "bad file name";
  } else if (treeRootOf(conf, dir) < 0) {
    refusal = "directory outside the node's tree";
  } else if ((dirFd = openTreeDir(conf, dir)) < 0) {
    refusal = "no such directory in the node's tree";
  }
  // Destroyed on return, so the temporary file of a failed copy is gone before serve sends the
  // answer.
  Landing landing;
  if (refusal == nullptr && !landing.begin(dirFd, name, req.mode)) {
    refusal = "cannot create the file";
  }
  if (refusal != nullptr) {
    *reason = refusal;
    sendReply(fd, s, FILECOPY_STATUS_REFUSED, refusal, 0, 0, deadline);
    SLOG("filecopy", LOG_WARNING, "filecopy: copy from node %u into %s refused: %s", s->peerNode, dir.c_str(),
         refusal);
    return nullptr;
  }
  // Sent only once the temporary file exists, so a refused client has not sent any data yet.
  if (!sendReply(fd, s, FILECOPY_STATUS_OK, "", 0, 0, deadline)) {
    return "connection broken";
  }
  return receiveFile(fd, s, &landing, req.size, deadline);
}

// Sends the file at path, when it is a regular file of the tree.
void FileCopyServer::State::get(int fd, SecLinkSession *s, const std::string &path, uint64_t deadline) {
  std::string dir;
  std::string name;
  splitPath(path, &dir, &name);
  const char *refusal = nullptr;
  int dirFd = -1;
  int fileFd = -1;
  struct stat st {};
  // A path equal to a root passes this test but fails below: its parent directory lies outside the
  // tree, so openTreeDir returns -1.
  if (!nameSound(name) || treeRootOf(conf, path) < 0) {
    refusal = "path outside the node's tree";
  } else if ((dirFd = openTreeDir(conf, dir)) < 0 ||
             (fileFd = openat(dirFd, name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) < 0 ||
             fstat(fileFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refusal = "no such file in the node's tree";
  }
  if (dirFd >= 0) {
    close(dirFd);
  }
  if (refusal != nullptr) {
    sendReply(fd, s, FILECOPY_STATUS_REFUSED, refusal, 0, 0, deadline);
    SLOG("filecopy", LOG_WARNING, "filecopy: fetch of %s by node %u refused: %s", path.c_str(), s->peerNode,
         refusal);
  } else if (!sendReply(fd, s, FILECOPY_STATUS_OK, "", static_cast<uint64_t>(st.st_size), st.st_mode & 0777,
                        deadline) ||
             !sendFile(fd, s, fileFd, static_cast<uint64_t>(st.st_size), deadline)) {
    SLOG("filecopy", LOG_WARNING, "filecopy: fetch of %s by node %u broken", path.c_str(), s->peerNode);
  } else {
    SLOG("filecopy", LOG_INFO, "filecopy: node %u got %s", s->peerNode, path.c_str());
  }
  if (fileFd >= 0) {
    close(fileFd);
  }
}
