// libFuzzer target: any bytes through deserArchiveObj. An archive that reads
// is walked operation by operation with every get, must write back to the
// very same bytes, and must take an appended operation and read again.
// Any crash, sanitizer report or broken property is a finding.
#include "syslib/archive/archive.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t WALKED_TAGS = 64;

void check(bool ok) {
  if (!ok) abort();
}

// Every getter on every small tag of the current operation; strings and
// blobs are read to their last byte so that a bad length shows.
uint64_t walkOperation(ArchiveObj *a) {
  const ArchiveOps *o = a->ops;
  uint64_t sum = 0;
  for (uint32_t tag = 0; tag < WALKED_TAGS; tag++) {
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    int64_t i64 = 0;
    int32_t i32 = 0;
    int16_t i16 = 0;
    int8_t i8 = 0;
    const char *s = nullptr;
    const void *d = nullptr;
    uint32_t n = 0;
    o->getU64(a, tag, &u64);
    o->getU32(a, tag, &u32);
    o->getU16(a, tag, &u16);
    o->getU8(a, tag, &u8);
    o->getI64(a, tag, &i64);
    o->getI32(a, tag, &i32);
    o->getI16(a, tag, &i16);
    o->getI8(a, tag, &i8);
    o->getStr(a, tag, &s);
    o->getBlob(a, tag, &d, &n);
    sum += u64 + u32 + u16 + u8 + static_cast<uint64_t>(i64 + i32 + i16 + i8);
    if (s != nullptr) sum += strlen(s);
    if (d != nullptr) {
      const uint8_t *bytes = static_cast<const uint8_t *>(d);
      for (uint32_t i = 0; i < n; i++) sum += bytes[i];
    }
    o->clearError(a);
  }
  return sum;
}

std::vector<uint8_t> serialise(const ArchiveObj *a) {
  uint32_t len = 0;
  check(getArchiveObjLen(a, &len) == ARCHIVE_OK);
  std::vector<uint8_t> out(len);
  check(serArchiveObj(a, out.data(), len) == ARCHIVE_OK);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > UINT32_MAX) return 0;
  ArchiveObj *a = deserArchiveObj(data, static_cast<uint32_t>(size));
  if (a == nullptr) return 0;

  uint32_t count = 0;
  check(getArchiveObjOperNum(a, &count) == ARCHIVE_OK);
  volatile uint64_t sink = walkOperation(a);  // the first operation, before any start
  mvArchiveObjFristOperPos(a);
  for (uint32_t i = 0; i < count; i++) {
    uint64_t opcode = 0;
    check(IArchiveStartObjOper(a, &opcode) == ARCHIVE_OK);
    sink = sink + walkOperation(a);
  }
  uint64_t opcode = 0;
  check(IArchiveStartObjOper(a, &opcode) == ARCHIVE_NO_OPERATION);

  // The format has one encoding per archive: reading and writing is identity.
  std::vector<uint8_t> again = serialise(a);
  check(again.size() == size && memcmp(again.data(), data, size) == 0);

  // Append as publication does, and read the result back.
  if (count > 0) check(mvArchiveObjLastOperPos(a) == ARCHIVE_OK);
  if (OArchiveStartObjOper(a, 8) == ARCHIVE_OK) {
    a->ops->putStr(a, 5, "appended");
    a->ops->putU64(a, 18, size);
    a->ops->putBlob(a, 14, data, static_cast<uint32_t>(size < 64 ? size : 64));
    if (a->ops->status(a) == ARCHIVE_OK) {
      std::vector<uint8_t> longer = serialise(a);
      ArchiveObj *b = deserArchiveObj(longer.data(), static_cast<uint32_t>(longer.size()));
      check(b != nullptr);
      uint32_t more = 0;
      check(getArchiveObjOperNum(b, &more) == ARCHIVE_OK && more == count + 1);
      check(mvArchiveObjLastOperPos(b) == ARCHIVE_OK);
      const char *s = nullptr;
      b->ops->getStr(b, 5, &s);
      check(b->ops->status(b) == ARCHIVE_OK && strcmp(s, "appended") == 0);
      freeArchiveObj(b);
    }
  }
  freeArchiveObj(a);
  return 0;
}
