// The fuzz input of the archive conversion: a byte reader that picks a
// registry, a direction and an archive, and the properties every output
// keeps. See conv_fuzz_input.h. One thread.
#include "virtualdb/fuzz/conv_fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "syslib/vask/vask.h"
#include "virtualdb/vir_conversion.h"
#include "virtualdb/vir_db_info.h"

namespace {

// Turns one run of fuzz bytes into a small registry, a direction and an archive, then checks what
// the conversion returns. Bytes is the single source of choices: virConvFuzzOne draws the mode and
// the records from it, and buildArchive uses what is left, so the order of draws decides what an
// input means. putItem fills operations with tags, names and ids that are valid, near misses or
// random. A failed check aborts, which is how a broken property reaches the fuzzer or the unit
// test. virConvFuzzSetUp must have loaded the catalogue before the first input.
class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
  bool empty() const { return m_pos >= m_size; }
  // Past the end it yields 0 instead of failing, so a short input still makes a complete set of
  // choices, and the same bytes take the same values.
  uint8_t next() { return empty() ? 0 : m_data[m_pos++]; }
  uint32_t next32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) value = value << 8 | next();
    return value;
  }
  // The first byte gives the length modulo most + 1, and the text stops early when the input runs
  // out. With most 80, a length byte of 200 asks for 38 characters. The result may hold zero
  // bytes, so a caller that passes c_str() may hand over less than was drawn.
  std::string text(size_t most) {
    size_t length = next() % (most + 1);
    std::string out;
    for (size_t i = 0; i < length && !empty(); i++) out += static_cast<char>(next());
    return out;
  }
  // Hands out the unread tail without moving the position; the pointer is into the input, which
  // must outlive its use.
  const uint8_t *rest(size_t *length) {
    *length = empty() ? 0 : m_size - m_pos;
    return m_data + m_pos;
  }

 private:
  const uint8_t *m_data;
  size_t m_size;
  size_t m_pos = 0;
};

constexpr uint64_t kOpcodes[] = {26, 27, 28, 29, 30, 31, 32, 33, 51, 52, 73, 74, 87, 38, 39,
                                 40, 41, 42, 43, 44, 9,  11, 14, 8,  69, 89, 90, 48, 0};
constexpr uint32_t kTags[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 21, 22,
                              23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 40, 41, 42, 43, 44, 51, 1,  20};
// Besides plain tables and names with an id and sn suffix, the list holds near misses: cfg_100_
// has no sn digits, and x_99_0 has a suffix on a table the catalogue lacks.
const char *const kNames[] = {"cfg",
                              "cfg2",
                              "cfg_100_0",
                              "cfg_101_3",
                              "cfg2_102_1",
                              "a",
                              "*",
                              "",
                              "cfg.a = 1",
                              "v0",
                              "v1",
                              "realdb_2",
                              "KEMO_DB_DEFAULT_NAME",
                              "x_99_0",
                              "cfg_0100_0",
                              "cfg_100_"};
// addRecord is given ids from -100 to -103, so those can hit a record while -150 and the others
// cannot. 888888 is the id by which a subscription names its database instead.
constexpr int32_t kIds[] = {-100, -101, -102, -103, -150, 7, 8, 888888, 0, -99, INT32_MIN};

void putItem(ArchiveObj *archive, Bytes &in) {
  const ArchiveOps *o = archive->ops;
  uint32_t tag = kTags[in.next() % std::size(kTags)];
  switch (in.next() % 10) {
    case 0:
      o->putStr(archive, tag, kNames[in.next() % std::size(kNames)]);
      break;
    case 1:
      o->putStr(archive, tag, in.text(80).c_str());
      break;
    case 2:
      o->putI32(archive, tag, kIds[in.next() % std::size(kIds)]);
      break;
    case 3:
      o->putU64(archive, tag, in.next32());
      break;
    case 4:
      o->putU32(archive, tag, in.next() % 12);
      break;
    case 5:
      o->putU16(archive, tag, static_cast<uint16_t>(in.next() % 70));
      break;
    case 6: {  // table-name slots, a serial id, or any blob
      std::string blob;
      // Kind 0 joins up to three names, each padded with zeros to 64 bytes; kind 1 gives up to 16
      // random bytes and kind 2 up to 200, so lengths that are no multiple of a slot occur too.
      uint8_t kind = in.next() % 3;
      if (kind == 0) {
        for (uint8_t n = in.next() % 4; n > 0; n--) {
          std::string slot = kNames[in.next() % std::size(kNames)];
          slot.resize(64, '\0');
          blob += slot;
        }
      } else {
        blob = in.text(kind == 1 ? 16 : 200);
      }
      o->putBlob(archive, tag, blob.data(), static_cast<uint32_t>(blob.size()));
      break;
    }
    case 7:
      o->putI64(archive, tag, static_cast<int32_t>(in.next32()));
      break;
    case 8:
      o->putU8(archive, tag, in.next());
      break;
    default:
      o->putStr(archive, tag, (std::string(kNames[in.next() % 4]) + "." + in.text(20)).c_str());
      break;
  }
  o->clearError(archive);  // a duplicate tag is refused; the archive goes on
}

ArchiveObj *buildArchive(Bytes &in) {
  // About one input in four goes to the archive reader as raw bytes, which may give no archive;
  // the others are built from items, so that they get past the reader and reach the handlers.
  if (in.next() % 4 == 0) {
    size_t length = 0;
    const uint8_t *rest = in.rest(&length);
    return deserArchiveObj(rest, static_cast<uint32_t>(length));
  }
  ArchiveObj *archive = createArchiveObj();
  if (archive == nullptr) return nullptr;
  // At most 24 operations of at most 8 items each keep one input short.
  for (int ops = 0; ops < 24 && !in.empty(); ops++) {
    (void)OArchiveStartObjOper(archive, kOpcodes[in.next() % std::size(kOpcodes)]);
    for (uint8_t items = in.next() % 9; items > 0; items--) putItem(archive, in);
  }
  return archive;
}

void check(bool ok) {
  if (!ok) abort();
}

// An output must serialise and read back whole.
void checkReadsBack(const ArchiveObj *archive) {
  // The length is asked first because the buffer must have exactly the size that serialising and
  // reading back are then given.
  uint32_t length = 0;
  check(getArchiveObjLen(archive, &length) == ARCHIVE_OK);
  std::vector<uint8_t> bytes(length);
  check(serArchiveObj(archive, bytes.data(), length) == ARCHIVE_OK);
  ArchiveObj *copy = deserArchiveObj(bytes.data(), length);
  check(copy != nullptr);
  freeArchiveObj(copy);
}

void addRecord(int32_t id, int32_t realDbId, int32_t sn, int k) {
  auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
  if (info == nullptr) return;
  memset(info, 0, sizeof(*info));
  info->virDbId = id;
  (void)snprintf(info->virDbName, sizeof(info->virDbName), "v%d", k);
  info->realDbId = realDbId;
  (void)snprintf(info->realDbName, sizeof(info->realDbName), "realdb_%d", realDbId);
  (void)snprintf(info->dbType, sizeof(info->dbType), "t");
  info->status = KEMO_VIR_DB_STATUS_CREATED;
  info->sn = sn;
  writeLockVirDbInfoList();
  // The list takes the record over only when the add succeeds; on a refusal it is still owned here
  // and must be freed.
  if (addVirDbInfoToList(info) != 0) freeKemoMemSub(info);
  unLockVirDbInfoList();
}

void noSyslog(int, const char *) {}

}  // namespace

int32_t virConvFuzzSetUp(const char *dir) {
  DBG_TestSetSyslogSink(noSyslog);
  std::string path = std::string(dir) + "/catalogue";
  FILE *file = fopen(path.c_str(), "we");
  if (file == nullptr) return -1;
  (void)fputs(
      "catalogue 1\ntype t priority=2 flags=virtual-db\ntable cfg key=k\ncolumn k type=string size=64\n"
      "table cfg2 key=k\ncolumn k type=string size=64\n",
      file);
  (void)fclose(file);
  // The path has to be set before initVASKManager, which loads the catalogue.
  vaskTestSetCataloguePath(path.c_str());
  return initVASKManager();
}

int32_t virConvFuzzOne(const uint8_t *data, size_t size) {
  Bytes in(data, size);
  (void)initVirDbInfoModule();
  // The lowest bit picks the direction and the higher bits the table of a reversion: mode 3 is a
  // reversion with index 1, cfg_101_3.
  uint8_t mode = in.next();
  for (uint8_t n = in.next() % 4, k = 0; k < n; k++) {
    addRecord(-100 - in.next() % 4, in.next() % 10, in.next() % 5, k);
  }
  ArchiveObj *source = buildArchive(in);
  if (source == nullptr) return 0;
  int32_t result = 0;
  if (mode % 2 == 0) {
    ArchiveObj *target = createArchiveObj();
    if (requestArchiveObjConversion(source, target) == 0) {
      checkReadsBack(target);
      result = 1;
    }
    // The target is freed after a failure as well, since the handlers may have written part of it.
    freeArchiveObj(target);
  } else {
    const char *const tables[] = {"cfg_100_0", "cfg_101_3", "cfg2_102_1", "cfg", "cfg_99_0", "cfg_100_"};
    ArchiveObj *reverted = nullptr;
    if (requestArchiveObjReversion(tables[(mode >> 1) % std::size(tables)], source, &reverted) == 0) {
      check(reverted != nullptr);
      checkReadsBack(reverted);
      freeArchiveObj(reverted);
      result = 2;
    } else {
      check(reverted == nullptr);
    }
  }
  freeArchiveObj(source);
  return result;
}
