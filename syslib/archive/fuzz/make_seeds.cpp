// Writes the fuzz seed corpus: a few archives shaped like real payloads
// (every item type, a write transaction with a publication appended, a
// result set with its column summary nested in a blob, items put before any
// operation, an empty archive). Run once per format version; the unit tests
// check that the committed seeds still read.
#include "syslib/archive/archive.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes over the archive and frees it whether or not the seed was written. The archive's status is
// checked here, once, instead of after each put in the builders below.
bool writeSeed(const std::string &dir, const char *name, ArchiveObj *a) {
  uint32_t len = 0;
  bool ok = a != nullptr && a->ops->status(a) == ARCHIVE_OK && getArchiveObjLen(a, &len) == 0;
  std::vector<uint8_t> bytes(len);
  ok = ok && serArchiveObj(a, bytes.data(), len) == 0;
  std::string path = dir + "/" + name;
  FILE *f = ok ? fopen(path.c_str(), "wb") : nullptr;
  ok = f != nullptr && fwrite(bytes.data(), 1, len, f) == len;
  // fclose stands before ok so that an open file is closed even after a short write. Its result
  // counts as well, since buffered bytes may be written out only then.
  if (f != nullptr) ok = fclose(f) == 0 && ok;
  if (!ok) fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
  freeArchiveObj(a);
  return ok;
}

ArchiveObj *everyType() {
  ArchiveObj *a = createArchiveObj();
  const ArchiveOps *o = a->ops;
  OArchiveStartObjOper(a, 18);
  o->putStr(a, 19, "kemo_metadata");
  o->putStr(a, 20, "db1");
  // Limits of each width: items 1 to 4 have every bit set, items 5 to 7 hold the smallest signed
  // value, and item 8 is -1.
  o->putU8(a, 1, 0xff);
  o->putU16(a, 2, 0xffff);
  o->putU32(a, 3, 0xffffffffu);
  o->putU64(a, 4, ~0ull);
  o->putI8(a, 5, -128);
  o->putI16(a, 6, -32768);
  // Written as a difference because 2147483648 does not fit an int, so its negation would not be
  // an int constant.
  o->putI32(a, 7, -2147483647 - 1);
  o->putI64(a, 8, -1);
  o->putStr(a, 9, "");
  o->putBlob(a, 10, nullptr, 0);
  // The data starts with a zero byte, so only the length tells its size; the literal's closing NUL
  // is not among the 3 bytes.
  o->putBlob(a, 11, "\x00\x01\x02", 3);
  return a;
}

ArchiveObj *transaction() {
  ArchiveObj *a = createArchiveObjWithItemNum(22);
  const ArchiveOps *o = a->ops;
  OArchiveStartObjOper(a, 38);
  o->putI32(a, 3, 4);
  o->putI32(a, 21, 4);
  OArchiveStartObjOper(a, 39);
  o->putU64(a, 2, 0);
  const uint8_t serial[16] = {1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  o->putBlob(a, 15, serial, sizeof(serial));
  OArchiveStartObjOper(a, 42);
  o->putI64(a, 4, 0);
  o->putStr(a, 5, "tbl");
  // Items 8, 9 and 10 are the lengths of the strings put just before them: 3 for "tbl", 4 for
  // "key1", 3 for "col". Change a string and its length together.
  o->putU16(a, 8, 3);
  o->putStr(a, 6, "key1");
  o->putU16(a, 9, 4);
  o->putStr(a, 7, "col");
  o->putU16(a, 10, 3);
  o->putU16(a, 11, 2);
  o->putI32(a, 12, 42);
  OArchiveStartObjOper(a, 40);
  o->putU32(a, 13, 1);
  // The initialiser zeroes the other 60 bytes, and the blob takes all 64.
  char names[64] = "tbl";
  o->putBlob(a, 14, names, sizeof(names));
  OArchiveStartObjOper(a, 8);
  o->putI32(a, 3, 4);
  o->putStr(a, 51, "KEMO_DB_DEFAULT_NAME");
  o->putStr(a, 5, "tbl");
  o->putU64(a, 17, 1);
  o->putU64(a, 18, 2);
  return a;
}

ArchiveObj *resultSet() {
  ArchiveObj *summary = createArchiveObjWithRecordNum(3);
  const ArchiveOps *o = summary->ops;
  OArchiveStartObjOper(summary, 36);
  // Must equal the number of operations 37 that follow, here two.
  o->putU32(summary, 33, 2);
  OArchiveStartObjOper(summary, 37);
  o->putStr(summary, 36, "tbl");
  o->putStr(summary, 35, "col");
  o->putI32(summary, 34, 8);
  OArchiveStartObjOper(summary, 37);
  o->putStr(summary, 36, "");
  o->putStr(summary, 35, "count");
  o->putI32(summary, 34, 7);
  uint32_t len = 0;
  getArchiveObjLen(summary, &len);
  std::vector<uint8_t> blob(len);
  serArchiveObj(summary, blob.data(), len);
  // The summary's bytes are in blob by now, so the object can go before the outer archive is
  // built.
  freeArchiveObj(summary);

  ArchiveObj *a = createArchiveObj();
  OArchiveStartObjOper(a, 34);
  a->ops->putBlob(a, 38, blob.data(), len);
  for (uint64_t row = 0; row < 3; row++) {
    OArchiveStartObjOper(a, 35);
    a->ops->putStr(a, 0, "value");
    a->ops->putU64(a, 1, row);
  }
  return a;
}

// Both items are put without an OArchiveStartObjOper before them; starting an operation first
// would lose the case this seed covers.
ArchiveObj *implicitOperation() {
  ArchiveObj *a = createArchiveObj();
  a->ops->putI32(a, 3, 7);
  a->ops->putStr(a, 5, "tbl");
  return a;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool ok = writeSeed(dir, "every-type", everyType());
  // writeSeed stands left of && so that a failed seed does not keep the later ones from being
  // written.
  ok = writeSeed(dir, "transaction-with-publication", transaction()) && ok;
  ok = writeSeed(dir, "result-set", resultSet()) && ok;
  ok = writeSeed(dir, "implicit-operation", implicitOperation()) && ok;
  ok = writeSeed(dir, "empty", createArchiveObj()) && ok;
  return ok ? 0 : 1;
}
