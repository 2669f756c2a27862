// Unit tests of ArchiveObj: item round trips, status rules, operation
// positions, appending after a read, pointer lifetime, and the reader's
// refusal of truncated or corrupted bytes. Single-threaded.
#include "syslib/archive/archive.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using ArchivePtr = std::unique_ptr<ArchiveObj, decltype(&freeArchiveObj)>;

// A null result may be wrapped too: unique_ptr doesn't call its deleter on null, so tests compare
// the returned pointer with nullptr to see whether a creation or a read failed.
ArchivePtr own(ArchiveObj *a) { return ArchivePtr(a, freeArchiveObj); }

// Asks for the length first and allocates exactly that many bytes, so a writer that overran its
// own reported length would write outside the vector. The checks are EXPECT because ASSERT needs a
// function returning void.
Bytes serialise(const ArchiveObj *a) {
  uint32_t len = 0;
  EXPECT_EQ(getArchiveObjLen(a, &len), ARCHIVE_OK);
  Bytes out(len);
  EXPECT_EQ(serArchiveObj(a, out.data(), len), ARCHIVE_OK);
  return out;
}

// The byte vector is destroyed when this returns, so every test that uses the result also relies
// on the archive keeping its own copy of the bytes.
ArchivePtr reread(const ArchiveObj *a) {
  Bytes b = serialise(a);
  return own(deserArchiveObj(b.data(), static_cast<uint32_t>(b.size())));
}

// Str and Blob must stay last: GetWithAnotherTypeThanThePutFails uses `>= Kind::Str` to tell
// pointer items from integers.
enum class Kind { U8, U16, U32, U64, I8, I16, I32, I64, Str, Blob };

// Puts an integer of `kind` given as its bit pattern.
void putInt(ArchiveObj *a, Kind kind, uint32_t tag, uint64_t bits) {
  const ArchiveOps *o = a->ops;
  // The narrowing casts undo the widening in kIntCases. INT8_MIN is held there as
  // 0xffffffffffffff80, and the cast to int8_t gives -128 again. For Str and Blob the bits are
  // ignored and a fixed value is put.
  switch (kind) {
    case Kind::U8:
      o->putU8(a, tag, static_cast<uint8_t>(bits));
      break;
    case Kind::U16:
      o->putU16(a, tag, static_cast<uint16_t>(bits));
      break;
    case Kind::U32:
      o->putU32(a, tag, static_cast<uint32_t>(bits));
      break;
    case Kind::U64:
      o->putU64(a, tag, bits);
      break;
    case Kind::I8:
      o->putI8(a, tag, static_cast<int8_t>(bits));
      break;
    case Kind::I16:
      o->putI16(a, tag, static_cast<int16_t>(bits));
      break;
    case Kind::I32:
      o->putI32(a, tag, static_cast<int32_t>(bits));
      break;
    case Kind::I64:
      o->putI64(a, tag, static_cast<int64_t>(bits));
      break;
    case Kind::Str:
      o->putStr(a, tag, "text");
      break;
    case Kind::Blob:
      o->putBlob(a, tag, "blob", 4);
      break;
  }
}

// Gets an item of `kind` into a destination pre-filled with `sentinel` and
// gives the destination's bit pattern (strings and blobs: 1 when changed).
template <typename T>
uint64_t getInto(ArchiveObj *a, void (*get)(ArchiveObj *, uint32_t, T *), uint32_t tag, uint64_t sentinel) {
  // The sentinel is cut to the width of T, so callers must compare with a masked value, or pass a
  // sentinel that fits the narrowest type as it stands.
  T v = static_cast<T>(sentinel);
  get(a, tag, &v);
  // Going through the unsigned type of the same width prevents sign extension: an int8_t of -2
  // comes back as 0xfe, not as 0xfffffffffffffffe.
  return static_cast<std::make_unsigned_t<T>>(v);
}

// For Str and Blob the sentinel is unused. The destination starts as null and the result is 1 if
// the get stored a pointer, else 0.
uint64_t getInt(ArchiveObj *a, Kind kind, uint32_t tag, uint64_t sentinel) {
  const ArchiveOps *o = a->ops;
  switch (kind) {
    case Kind::U8:
      return getInto(a, o->getU8, tag, sentinel);
    case Kind::U16:
      return getInto(a, o->getU16, tag, sentinel);
    case Kind::U32:
      return getInto(a, o->getU32, tag, sentinel);
    case Kind::U64:
      return getInto(a, o->getU64, tag, sentinel);
    case Kind::I8:
      return getInto(a, o->getI8, tag, sentinel);
    case Kind::I16:
      return getInto(a, o->getI16, tag, sentinel);
    case Kind::I32:
      return getInto(a, o->getI32, tag, sentinel);
    case Kind::I64:
      return getInto(a, o->getI64, tag, sentinel);
    case Kind::Str: {
      const char *s = nullptr;
      o->getStr(a, tag, &s);
      return s != nullptr;
    }
    case Kind::Blob: {
      const void *d = nullptr;
      uint32_t n = 0;
      o->getBlob(a, tag, &d, &n);
      return d != nullptr;
    }
  }
  // Reached only if `kind` holds none of the enumerators, since every case above returns.
  return 0;
}

// The bits that survive a round trip through `kind`. Expected values are masked with it because
// the table holds sign-extended 64-bit patterns while getInt returns zero-extended ones: INT16_MIN
// becomes 0x8000 on both sides.
uint64_t widthMask(Kind kind) {
  switch (kind) {
    case Kind::U8:
    case Kind::I8:
      return 0xff;
    case Kind::U16:
    case Kind::I16:
      return 0xffff;
    case Kind::U32:
    case Kind::I32:
      return 0xffffffff;
    default:
      return ~0ull;
  }
}

struct IntCase {
  Kind kind;
  uint32_t tag;
  uint64_t bits;
};

// These tags share one operation with those of kStrCases and kBlobCases, so a new row needs a tag
// used in none of the three tables; otherwise its put is refused as a duplicate.
// EveryTruncationIsRefused also puts tags 1000 and 1001 beside each of these.
const IntCase kIntCases[] = {
    {Kind::U8, 0, 0},
    {Kind::U8, 1, 0xff},
    {Kind::U16, 2, 0xffff},
    {Kind::U32, 3, 0xffffffffu},
    {Kind::U64, 4, ~0ull},
    {Kind::U64, 5, 0},
    {Kind::I8, 6, static_cast<uint64_t>(INT8_MIN)},
    {Kind::I8, 7, static_cast<uint64_t>(INT8_MAX)},
    {Kind::I16, 8, static_cast<uint64_t>(INT16_MIN)},
    {Kind::I16, 9, static_cast<uint64_t>(INT16_MAX)},
    {Kind::I32, 10, static_cast<uint64_t>(INT32_MIN)},
    {Kind::I32, 11, static_cast<uint64_t>(INT32_MAX)},
    {Kind::I64, 12, static_cast<uint64_t>(INT64_MIN)},
    {Kind::I64, 13, static_cast<uint64_t>(INT64_MAX)},
    {Kind::I64, 14, static_cast<uint64_t>(-1ll)},
    {Kind::U32, 0xffffffffu, 0x01020304},  // the largest tag
};

struct StrCase {
  uint32_t tag;
  std::string text;
};

// The text must hold no embedded NUL, because it is put through c_str() and compared as a C
// string. PointersFromGetsStayValidAfterManyLaterPuts depends on tag 103 being 5000 times 'x'.
const StrCase kStrCases[] = {
    {100, ""},
    {101, "a"},
    {102, "\xff\x80 high bytes"},
    {103, std::string(5000, 'x')},  // more than one storage block
};

struct BlobCase {
  uint32_t tag;
  Bytes data;
};

// The 70000 bytes don't fit a 16-bit length, so a length cut to 16 bits would show.
// PointersFromGetsStayValidAfterManyLaterPuts depends on tag 201 being three zero bytes, which
// also show that a blob isn't ended by a NUL.
const BlobCase kBlobCases[] = {
    {200, {}},
    {201, {0, 0, 0}},
    {202, Bytes(70000, 0xab)},
};

// One operation holding every case above.
ArchivePtr buildEveryType() {
  ArchivePtr a = own(createArchiveObj());
  EXPECT_EQ(OArchiveStartObjOper(a.get(), 77), ARCHIVE_OK);
  for (const IntCase &c : kIntCases) putInt(a.get(), c.kind, c.tag, c.bits);
  for (const StrCase &c : kStrCases) a->ops->putStr(a.get(), c.tag, c.text.c_str());
  for (const BlobCase &c : kBlobCases) {
    // An empty case passes a null pointer on purpose: with length 0 that is a valid put.
    a->ops->putBlob(a.get(), c.tag, c.data.empty() ? nullptr : c.data.data(),
                    static_cast<uint32_t>(c.data.size()));
  }
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_OK);
  return a;
}

// Reads from whichever operation is current, so the caller must have the one from buildEveryType
// selected. An ASSERT that fails here leaves only this helper; the calling test goes on.
void expectEveryType(ArchiveObj *a) {
  for (const IntCase &c : kIntCases) {
    SCOPED_TRACE(c.tag);
    // No expected value equals the sentinel cut to its width (0x5a, 0x5a5a and so on), so a get
    // that wrote nothing fails the comparison.
    EXPECT_EQ(getInt(a, c.kind, c.tag, 0x5a5a5a5a5a5a5a5aull), c.bits & widthMask(c.kind));
  }
  for (const StrCase &c : kStrCases) {
    const char *s = nullptr;
    a->ops->getStr(a, c.tag, &s);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), c.text);
  }
  for (const BlobCase &c : kBlobCases) {
    const void *d = nullptr;
    uint32_t n = 99;
    a->ops->getBlob(a, c.tag, &d, &n);
    ASSERT_NE(d, nullptr) << "an empty blob still gives a pointer";
    ASSERT_EQ(n, c.data.size());
    if (n > 0) {
      EXPECT_EQ(memcmp(d, c.data.data(), n), 0);
    }
  }
  // The status is sticky, so this one check covers every get above.
  EXPECT_EQ(a->ops->status(a), ARCHIVE_OK);
}

// A small archive and its exact bytes: the stored format must not drift.
ArchivePtr buildGolden() {
  ArchivePtr a = own(createArchiveObj());
  OArchiveStartObjOper(a.get(), 0x0102030405060708ull);
  a->ops->putI8(a.get(), 4, -2);  // put out of tag order on purpose
  a->ops->putU16(a.get(), 1, 0xbeef);
  a->ops->putStr(a.get(), 2, "ab");
  const uint8_t cc = 0xcc;
  a->ops->putBlob(a.get(), 3, &cc, 1);
  return a;
}

// Integers are little-endian and items stand in ascending tag order, although buildGolden puts
// them as 4, 1, 2, 3. The string length leaves out the NUL. CorruptedBytesAreRefused patches these
// bytes by offset, so a change here must be carried over to its table.
const Bytes kGolden = {
    0x4b, 0x4d, 0x41, 0x52,                          // 0  magic "KMAR"
    0x01, 0x00,                                      // 4  format version 1
    0x00, 0x00,                                      // 6  flags
    0x3f, 0x00, 0x00, 0x00,                          // 8  total length 63
    0x01, 0x00, 0x00, 0x00,                          // 12 one operation
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // 16 opcode
    0x04, 0x00, 0x00, 0x00,                          // 24 four items
    0x01, 0x00, 0x00, 0x00, 0x03, 0xef, 0xbe,        // 28 tag 1, u16
    0x02, 0x00, 0x00, 0x00, 0x01,                    // 35 tag 2, string
    0x02, 0x00, 0x00, 0x00, 'a',  'b',  0x00,        // 40 length 2, text, NUL
    0x03, 0x00, 0x00, 0x00, 0x0a,                    // 47 tag 3, blob
    0x01, 0x00, 0x00, 0x00, 0xcc,                    // 52 length 1, byte
    0x04, 0x00, 0x00, 0x00, 0x06, 0xfe,              // 57 tag 4, i8 -2
};

ArchivePtr readBytes(const Bytes &b) {
  return own(deserArchiveObj(b.data(), static_cast<uint32_t>(b.size())));
}

}  // namespace

TEST(Archive, EveryItemTypeRoundTripsWithItsExtremes) {
  ArchivePtr built = buildEveryType();
  // Reads the built archive before it has been serialised, so that a fault in putting or getting
  // shows apart from one in writing or reading the bytes.
  mvArchiveObjFristOperPos(built.get());
  expectEveryType(built.get());
  ArchivePtr read = reread(built.get());
  ASSERT_NE(read, nullptr);
  expectEveryType(read.get());
}

TEST(Archive, StoredBytesAreTheDocumentedFormat) {
  // The temporary archive lives until the end of the full expression, so the pointer is still
  // valid while serialise runs.
  EXPECT_EQ(serialise(buildGolden().get()), kGolden);
  ArchivePtr a = readBytes(kGolden);
  ASSERT_NE(a, nullptr);
  uint16_t u16 = 0;
  int8_t i8 = 0;
  const char *s = nullptr;
  a->ops->getU16(a.get(), 1, &u16);
  a->ops->getI8(a.get(), 4, &i8);
  a->ops->getStr(a.get(), 2, &s);
  EXPECT_EQ(u16, 0xbeef);
  EXPECT_EQ(i8, -2);
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_OK);
}

// The match is exact: neither a different width nor a different signedness is converted, even
// where the value 1 would fit both types.
TEST(Archive, GetWithAnotherTypeThanThePutFails) {
  struct Case {
    Kind put;
    Kind get;
  } cases[] = {
      {Kind::U32, Kind::I32},  {Kind::I32, Kind::U32},  {Kind::U64, Kind::U32},
      {Kind::U8, Kind::U16},   {Kind::I64, Kind::U64},  {Kind::I8, Kind::U8},
      {Kind::Str, Kind::Blob}, {Kind::Blob, Kind::Str}, {Kind::U16, Kind::Str},
  };
  for (const Case &c : cases) {
    // Names the failing pair by enum position: U32 put and I32 get are 2 and 6, so the trace shows
    // 206.
    SCOPED_TRACE(static_cast<int>(c.put) * 100 + static_cast<int>(c.get));
    ArchivePtr a = own(createArchiveObj());
    // No operation has been started, so the item lands in the implicit operation 0, which is also
    // the one the get reads.
    putInt(a.get(), c.put, 9, 1);
    uint64_t sentinel = 0x33;
    // 0x33 fits in 8 bits, so it comes back unchanged at every integer width. A string or blob get
    // gives 0 when its pointer stayed null.
    EXPECT_EQ(getInt(a.get(), c.get, 9, sentinel), c.get >= Kind::Str ? 0 : sentinel)
        << "the destination is left alone";
    EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_TYPE_MISMATCH);
  }
}

TEST(Archive, MissingItemGivesItemAbsentAndLeavesTheDestination) {
  EXPECT_EQ(ARCHIVE_ITEM_ABSENT, 0x1000300);  // readers compare with this value
  ArchivePtr a = own(createArchiveObj());
  OArchiveStartObjOper(a.get(), 18);
  a->ops->putI32(a.get(), 20, 5);
  int32_t v = 77;
  a->ops->getI32(a.get(), 21, &v);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_ITEM_ABSENT);
}

TEST(Archive, StatusKeepsTheFirstErrorUntilClearError) {
  ArchivePtr a = own(createArchiveObj());
  a->ops->putU32(a.get(), 1, 10);
  a->ops->putU32(a.get(), 2, 20);
  uint32_t v = 0;
  a->ops->getU32(a.get(), 3, &v);  // absent
  int32_t w = 0;
  // Tag 1 exists but as U32, so this alone would give ARCHIVE_TYPE_MISMATCH. The absent tag came
  // first and its code is kept.
  a->ops->getI32(a.get(), 1, &w);  // wrong type
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_ITEM_ABSENT);
  a->ops->getU32(a.get(), 2, &v);  // gets still work while the status is set
  EXPECT_EQ(v, 20u);
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_ITEM_ABSENT);
  a->ops->clearError(a.get());
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_OK);
  a->ops->getU32(a.get(), 1, &v);
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_OK);
}

TEST(Archive, PutsBeforeAnyOperationGoToAnImplicitFirstOperation) {
  ArchivePtr a = own(createArchiveObj());
  a->ops->putI32(a.get(), 3, -7);
  a->ops->putStr(a.get(), 5, "table");
  ASSERT_EQ(OArchiveStartObjOper(a.get(), 9), ARCHIVE_OK);
  // Tags need to be unique only within one operation, so this is no duplicate of the earlier tag
  // 3.
  a->ops->putI32(a.get(), 3, 8);  // same tag, the new operation
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_OK);

  ArchivePtr r = reread(a.get());
  ASSERT_NE(r, nullptr);
  uint32_t count = 0;
  getArchiveObjOperNum(r.get(), &count);
  EXPECT_EQ(count, 2u);
  int32_t id = 0;
  const char *table = nullptr;
  r->ops->getI32(r.get(), 3, &id);  // straight after reading: the first operation
  r->ops->getStr(r.get(), 5, &table);
  EXPECT_EQ(id, -7);
  EXPECT_STREQ(table, "table");
  uint64_t opcode = 99;
  // The gets above already read the first operation, yet the first call still returns that one and
  // not the second. Its opcode is 0 because it was started implicitly.
  EXPECT_EQ(IArchiveStartObjOper(r.get(), &opcode), ARCHIVE_OK);
  EXPECT_EQ(opcode, 0u);
  EXPECT_EQ(IArchiveStartObjOper(r.get(), &opcode), ARCHIVE_OK);
  EXPECT_EQ(opcode, 9u);
  r->ops->getI32(r.get(), 3, &id);
  EXPECT_EQ(id, 8);
}

TEST(Archive, ReadPositionWalksFirstToLast) {
  // The all-ones value checks that no opcode is set aside as an end marker.
  const uint64_t opcodes[] = {26, 27, 0xffffffffffffffffull, 32};
  ArchivePtr a = own(createArchiveObj());
  for (uint64_t op : opcodes) {
    ASSERT_EQ(OArchiveStartObjOper(a.get(), op), ARCHIVE_OK);
    a->ops->putU64(a.get(), 1, op);
  }
  a->ops->putU8(a.get(), 2, 1);  // only in the last operation
  ArchivePtr r = reread(a.get());
  ASSERT_NE(r, nullptr);
  ArchiveObj *x = r.get();
  uint32_t count = 0;
  ASSERT_EQ(getArchiveObjOperNum(x, &count), ARCHIVE_OK);
  ASSERT_EQ(count, 4u);

  uint64_t v = 0;
  x->ops->getU64(x, 1, &v);
  EXPECT_EQ(v, 26u) << "the first operation is current after reading";
  // The second pass shows that mvArchiveObjFristOperPos rewinds fully, even after a walk that ran
  // past the end.
  for (int pass = 0; pass < 2; pass++) {
    for (uint64_t op : opcodes) {
      uint64_t opcode = 0;
      ASSERT_EQ(IArchiveStartObjOper(x, &opcode), ARCHIVE_OK);
      EXPECT_EQ(opcode, op);
      x->ops->getU64(x, 1, &v);
      EXPECT_EQ(v, op);
    }
    uint64_t opcode = 5;
    EXPECT_EQ(IArchiveStartObjOper(x, &opcode), ARCHIVE_NO_OPERATION);
    // A failed move leaves the opcode destination as it was.
    EXPECT_EQ(opcode, 5u);
    mvArchiveObjFristOperPos(x);
  }
  uint8_t flag = 0;
  x->ops->getU8(x, 2, &flag);
  // The two failed moves in the loop came earlier. As the first error is kept, seeing ITEM_ABSENT
  // here proves that a failed IArchiveStartObjOper returns its code without setting the sticky
  // status.
  EXPECT_EQ(x->ops->status(x), ARCHIVE_ITEM_ABSENT) << "lookups stay in the current operation";
  x->ops->clearError(x);

  ASSERT_EQ(mvArchiveObjLastOperPos(x), ARCHIVE_OK);
  x->ops->getU8(x, 2, &flag);
  EXPECT_EQ(flag, 1);
  uint64_t opcode = 0;
  EXPECT_EQ(IArchiveStartObjOper(x, &opcode), ARCHIVE_NO_OPERATION);
  EXPECT_EQ(x->ops->status(x), ARCHIVE_OK);
}

TEST(Archive, EmptyArchiveHasNoOperationToMoveTo) {
  ArchivePtr a = own(createArchiveObj());
  uint64_t opcode = 0;
  uint32_t count = 9;
  EXPECT_EQ(getArchiveObjOperNum(a.get(), &count), ARCHIVE_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(mvArchiveObjLastOperPos(a.get()), ARCHIVE_NO_OPERATION);
  EXPECT_EQ(IArchiveStartObjOper(a.get(), &opcode), ARCHIVE_NO_OPERATION);
  uint32_t v = 0;
  // With no operation at all a get reports an absent item, not ARCHIVE_NO_OPERATION, so a reader's
  // handling of optional items covers the empty archive too.
  a->ops->getU32(a.get(), 0, &v);
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_ITEM_ABSENT);
}

TEST(Archive, SecondPutOfATagInOneOperationIsRefused) {
  ArchivePtr a = own(createArchiveObj());
  OArchiveStartObjOper(a.get(), 1);
  a->ops->putU32(a.get(), 4, 5);
  // The refused put must change neither the value nor the type of the first one; the U32 get at
  // the end still finds 5.
  a->ops->putStr(a.get(), 4, "other");
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_DUPLICATE_TAG);
  a->ops->clearError(a.get());
  OArchiveStartObjOper(a.get(), 2);
  a->ops->putU32(a.get(), 4, 6);
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_OK);
  ArchivePtr r = reread(a.get());
  ASSERT_NE(r, nullptr);
  uint32_t v = 0;
  // The first operation is current after rereading, so this sees the 5 and not the 6 put under the
  // same tag in the second.
  r->ops->getU32(r.get(), 4, &v);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(r->ops->status(r.get()), ARCHIVE_OK);
}

// How publication uses a received transaction: read its last operation,
// append one, send it on.
TEST(Archive, ReadArchiveCanBeAppendedToAndSerialisedAgain) {
  // The rest of the array is zero-filled and all 64 bytes go into the blob, so the length must be
  // kept without stopping at the first NUL.
  const char names[64] = "tbl";
  ArchivePtr tx = own(createArchiveObjWithItemNum(22));
  OArchiveStartObjOper(tx.get(), 38);
  tx->ops->putI32(tx.get(), 3, 4);
  OArchiveStartObjOper(tx.get(), 42);
  tx->ops->putStr(tx.get(), 5, "tbl");
  OArchiveStartObjOper(tx.get(), 40);
  tx->ops->putU32(tx.get(), 13, 1);
  tx->ops->putBlob(tx.get(), 14, names, sizeof(names));
  Bytes sent = serialise(tx.get());

  ArchivePtr r = readBytes(sent);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(mvArchiveObjLastOperPos(r.get()), ARCHIVE_OK);
  const void *list = nullptr;
  uint32_t listLen = 0;
  r->ops->getBlob(r.get(), 14, &list, &listLen);
  ASSERT_EQ(listLen, sizeof(names));
  ASSERT_EQ(OArchiveStartObjOper(r.get(), 8), ARCHIVE_OK);
  r->ops->putI32(r.get(), 3, 4);
  r->ops->putStr(r.get(), 5, "tbl");
  r->ops->putU64(r.get(), 18, 12345);
  EXPECT_EQ(r->ops->status(r.get()), ARCHIVE_OK);
  EXPECT_EQ(memcmp(list, names, sizeof(names)), 0) << "pointers from the read survive appends";

  ArchivePtr again = reread(r.get());
  ASSERT_NE(again, nullptr);
  const uint64_t want[] = {38, 42, 40, 8};
  uint32_t count = 0;
  getArchiveObjOperNum(again.get(), &count);
  ASSERT_EQ(count, 4u);
  // The walk ends on the appended operation, which makes it current for the get of tag 18 below.
  for (uint64_t op : want) {
    uint64_t opcode = 0;
    ASSERT_EQ(IArchiveStartObjOper(again.get(), &opcode), ARCHIVE_OK);
    EXPECT_EQ(opcode, op);
  }
  uint64_t version = 0;
  again->ops->getU64(again.get(), 18, &version);
  EXPECT_EQ(version, 12345u);
  Bytes prefix = serialise(again.get());
  // The first 16 bytes are skipped because the total length and the operation count in the header
  // change with the append. This form of std::equal needs the second range to be at least as long
  // as the first, which holds as the archive only grew.
  EXPECT_TRUE(std::equal(sent.begin() + 16, sent.end(), prefix.begin() + 16))
      << "the first operations keep their bytes";
}

TEST(Archive, PointersFromGetsStayValidAfterManyLaterPuts) {
  ArchivePtr built = buildEveryType();
  ArchivePtr read = reread(built.get());
  ASSERT_NE(read, nullptr);
  // Both origins are tried: items stored by puts, and items taken from serialised bytes.
  for (ArchiveObj *a : {built.get(), read.get()}) {
    mvArchiveObjFristOperPos(a);
    const char *s = nullptr;
    const void *d = nullptr;
    uint32_t n = 0;
    a->ops->getStr(a, 103, &s);
    a->ops->getBlob(a, 201, &d, &n);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(d, nullptr);
    // Adds 20000 items, so storage has to grow many times while `s` and `d` are held. Each round
    // starts a new operation, so tags 0 to 9 don't clash.
    for (uint32_t op = 0; op < 2000; op++) {
      OArchiveStartObjOper(a, op);
      for (uint32_t tag = 0; tag < 10; tag++) {
        if (tag % 3 == 0)
          a->ops->putStr(a, tag, "filler string");
        else if (tag % 3 == 1)
          a->ops->putBlob(a, tag, "filler", 6);
        else
          a->ops->putU64(a, tag, tag);
      }
    }
    ASSERT_EQ(a->ops->status(a), ARCHIVE_OK);
    EXPECT_EQ(std::string(s), std::string(5000, 'x'));
    EXPECT_EQ(memcmp(d, "\0\0\0", 3), 0);
    const char *again = nullptr;
    // Still found without a rewind: appending operations moves where puts go but not where gets
    // read. The same pointer as before shows that the string wasn't moved.
    a->ops->getStr(a, 103, &again);
    EXPECT_EQ(again, s);
  }
}

TEST(Archive, PutsAndReadsCopyTheCallersBytes) {
  char text[8] = "before";
  uint8_t data[4] = {1, 2, 3, 4};
  ArchivePtr a = own(createArchiveObj());
  a->ops->putStr(a.get(), 1, text);
  a->ops->putBlob(a.get(), 2, data, sizeof(data));
  // Seven bytes include the NUL, so the whole old text is overwritten in place.
  memcpy(text, "after!", 7);
  memset(data, 0, sizeof(data));
  const char *s = nullptr;
  const void *d = nullptr;
  uint32_t n = 0;
  a->ops->getStr(a.get(), 1, &s);
  a->ops->getBlob(a.get(), 2, &d, &n);
  EXPECT_STREQ(s, "before");
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(memcmp(d, "\x01\x02\x03\x04", 4), 0);

  Bytes b = kGolden;
  ArchivePtr r = readBytes(b);
  ASSERT_NE(r, nullptr);
  // The bytes are wiped before the vector is emptied, so an archive still pointing into them would
  // give wrong text even if the memory weren't released.
  std::fill(b.begin(), b.end(), 0);
  b.clear();
  b.shrink_to_fit();
  r->ops->getStr(r.get(), 2, &s);
  EXPECT_STREQ(s, "ab");
}

TEST(Archive, LengthAndBufferSize) {
  ArchivePtr a = buildGolden();
  uint32_t len = 0;
  ASSERT_EQ(getArchiveObjLen(a.get(), &len), ARCHIVE_OK);
  EXPECT_EQ(len, kGolden.size());
  // One byte less than needed, 62 for the 63-byte archive, is the tightest size that must fail.
  Bytes small(len - 1);
  EXPECT_EQ(serArchiveObj(a.get(), small.data(), len - 1), ARCHIVE_SHORT_BUFFER);
  Bytes large(len + 8, 0xee);
  // The length argument is the buffer's capacity, not the archive's length. A larger one is
  // accepted, and the 0xee filler shows where writing stopped.
  ASSERT_EQ(serArchiveObj(a.get(), large.data(), len + 8), ARCHIVE_OK);
  EXPECT_TRUE(std::equal(kGolden.begin(), kGolden.end(), large.begin()));
  EXPECT_EQ(large[len], 0xee) << "nothing written past the archive";
}

// Each prefix is tried, from 0 bytes to one byte short. The archive mixes every item type with
// empty strings, short blobs and an operation without items, so that cuts fall inside each kind of
// field.
TEST(Archive, EveryTruncationIsRefused) {
  ArchivePtr a = own(createArchiveObj());
  a->ops->putStr(a.get(), 1, "implicit");
  for (const IntCase &c : kIntCases) {
    OArchiveStartObjOper(a.get(), c.tag);
    putInt(a.get(), c.kind, c.tag, c.bits);
    a->ops->putStr(a.get(), 1000, "");
    a->ops->putBlob(a.get(), 1001, "xy", 2);
  }
  // An operation without items still takes 12 bytes, opcode and item count, so the last cuts fall
  // inside an operation head and not inside an item.
  OArchiveStartObjOper(a.get(), 3);  // an empty last operation
  Bytes b = serialise(a.get());
  ASSERT_NE(readBytes(b), nullptr);
  for (size_t len = 0; len < b.size(); len++) {
    // Exact-size copies, so that ASan sees any over-read. Once as cut, once
    // with the total length field saying the cut length, so that the checks
    // inside the operations are reached too.
    Bytes cut(b.begin(), b.begin() + static_cast<long>(len));
    EXPECT_EQ(deserArchiveObj(cut.data(), static_cast<uint32_t>(len)), nullptr) << len;
    // The total length field takes bytes 8 to 11, so a shorter cut has no complete field to patch.
    if (len >= 12) {
      // Writes the length low byte first: 300 is 0x12c and becomes 2c 01 00 00.
      for (int i = 0; i < 4; i++) cut[8 + i] = static_cast<uint8_t>(len >> (8 * i));
      EXPECT_EQ(deserArchiveObj(cut.data(), static_cast<uint32_t>(len)), nullptr) << len;
    }
  }
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_EQ(readBytes(longer), nullptr) << "a trailing byte";
}

// Each case overwrites a few bytes of kGolden and keeps its size, so the reader must notice the
// damage from the contents. For example, a blob length of 8 at offset 52 makes the data run from
// 56 to 64, one past the 63 bytes, while 7 would still end inside them.
TEST(Archive, CorruptedBytesAreRefused) {
  struct Case {
    const char *what;
    size_t offset;
    Bytes patch;
  } cases[] = {
      {"magic", 0, {0x4a}},
      {"version 0", 4, {0x00}},
      {"version 2", 4, {0x02}},
      {"flags", 6, {0x01}},
      {"total length short", 8, {0x3e}},
      {"total length long", 8, {0x40}},
      {"no operations, bytes left", 12, {0x00}},
      {"two operations", 12, {0x02}},
      {"huge operation count", 12, {0xff, 0xff, 0xff, 0xff}},
      {"three items, bytes left", 24, {0x03}},
      {"five items", 24, {0x05}},
      {"huge item count", 24, {0xff, 0xff, 0xff, 0xff}},
      {"item type 0", 32, {0x00}},
      {"item type 11", 32, {0x0b}},
      {"string one too long", 40, {0x03}},
      {"string one too short", 40, {0x01}},
      {"string length huge", 40, {0xff, 0xff, 0xff, 0xff}},
      {"string without NUL", 46, {'x'}},
      {"NUL inside string", 44, {0x00}},
      {"blob one past the end", 52, {0x08}},
      {"blob length huge", 52, {0xff, 0xff, 0xff, 0x7f}},
      {"tag repeated", 35, {0x01}},
      {"tags descending", 35, {0x00}},
  };
  // Checks the unpatched bytes first; if these were refused, all the cases below would pass
  // without proving anything.
  ASSERT_NE(readBytes(kGolden), nullptr);
  for (const Case &c : cases) {
    Bytes b = kGolden;
    std::copy(c.patch.begin(), c.patch.end(), b.begin() + static_cast<long>(c.offset));
    EXPECT_EQ(readBytes(b), nullptr) << c.what;
  }
  // The buffer really holds 63 bytes, so the length must be refused before the reader goes as far
  // as it claims.
  EXPECT_EQ(deserArchiveObj(kGolden.data(), ARCHIVE_MAX_LEN + 1), nullptr) << "too long to read";
  EXPECT_EQ(deserArchiveObj(nullptr, 63), nullptr);
}

// Checks the limit from both sides: an archive of exactly ARCHIVE_MAX_LEN can be built and read
// back, and any further item or operation is refused and leaves the length as it was.
TEST(Archive, NothingGrowsPastTheMaximumLength) {
  ArchivePtr a = own(createArchiveObj());
  // Header 16, implicit operation 12, blob head 9: exactly the maximum.
  const uint32_t blobLen = ARCHIVE_MAX_LEN - 16 - 12 - 9;
  Bytes big(blobLen, 0x11);
  a->ops->putBlob(a.get(), 0, big.data(), blobLen);
  ASSERT_EQ(a->ops->status(a.get()), ARCHIVE_OK);
  uint32_t len = 0;
  getArchiveObjLen(a.get(), &len);
  EXPECT_EQ(len, ARCHIVE_MAX_LEN);
  // The smallest integer item needs 6 bytes: tag 4, type 1, value 1.
  a->ops->putU8(a.get(), 1, 1);
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_TOO_BIG);
  // The status is already TOO_BIG from the put, so the returned code is what shows that the
  // operation itself was refused.
  EXPECT_EQ(OArchiveStartObjOper(a.get(), 1), ARCHIVE_TOO_BIG);
  getArchiveObjLen(a.get(), &len);
  EXPECT_EQ(len, ARCHIVE_MAX_LEN);
  ArchivePtr r = reread(a.get());
  EXPECT_NE(r, nullptr) << "an archive of the maximum length reads back";

  ArchivePtr b = own(createArchiveObj());
  // `big` is 37 bytes shorter than the length given, so copying first would read past its end.
  b->ops->putBlob(b.get(), 0, big.data(), ARCHIVE_MAX_LEN);  // refused before reading the data
  EXPECT_EQ(b->ops->status(b.get()), ARCHIVE_TOO_BIG);
  getArchiveObjLen(b.get(), &len);
  // Only the header is counted. The refused put didn't leave its implicit operation behind either,
  // which would have made the length 28.
  EXPECT_EQ(len, 16u);
}

TEST(Archive, BadArgumentsAreRefusedWithoutACrash) {
  ArchivePtr a = own(createArchiveObj());
  // The table is taken from a live archive because the calls with a null archive have no object to
  // reach it through.
  const ArchiveOps *o = a->ops;
  uint64_t op = 0;
  uint32_t n = 0;
  uint8_t buf[64];
  EXPECT_EQ(OArchiveStartObjOper(nullptr, 1), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(IArchiveStartObjOper(nullptr, &op), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(IArchiveStartObjOper(a.get(), nullptr), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(getArchiveObjOperNum(nullptr, &n), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(getArchiveObjOperNum(a.get(), nullptr), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(mvArchiveObjLastOperPos(nullptr), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(getArchiveObjLen(nullptr, &n), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(getArchiveObjLen(a.get(), nullptr), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(serArchiveObj(nullptr, buf, sizeof(buf)), ARCHIVE_BAD_PARAM);
  EXPECT_EQ(serArchiveObj(a.get(), nullptr, 64), ARCHIVE_BAD_PARAM);
  mvArchiveObjFristOperPos(nullptr);
  freeArchiveObj(nullptr);
  // These have no result and no archive to hold a status; the check is that they return.
  o->putU32(nullptr, 1, 1);
  o->getU32(nullptr, 1, &n);
  o->clearError(nullptr);
  EXPECT_EQ(o->status(nullptr), ARCHIVE_BAD_PARAM);

  // The lambdas capture nothing, which is what lets them convert to plain function pointers.
  void (*const badCalls[])(ArchiveObj *) = {
      [](ArchiveObj *x) { x->ops->putStr(x, 1, nullptr); },
      [](ArchiveObj *x) { x->ops->putBlob(x, 1, nullptr, 3); },
      [](ArchiveObj *x) { x->ops->getU64(x, 1, nullptr); },
      [](ArchiveObj *x) { x->ops->getStr(x, 1, nullptr); },
      [](ArchiveObj *x) {
        uint32_t len = 0;
        x->ops->getBlob(x, 1, nullptr, &len);
      },
      [](ArchiveObj *x) {
        const void *d = nullptr;
        x->ops->getBlob(x, 1, &d, nullptr);
      },
  };
  for (auto call : badCalls) {
    // A fresh archive for each call, because the sticky status would otherwise carry the first
    // call's error into the next check.
    ArchivePtr x = own(createArchiveObj());
    // With tag 1 held as a U64, some calls have a second fault: the puts repeat a tag and the
    // string and blob gets ask for another type. ARCHIVE_BAD_PARAM is expected all the same, so
    // arguments are checked before the item is looked at.
    x->ops->putU64(x.get(), 1, 1);
    call(x.get());
    EXPECT_EQ(x->ops->status(x.get()), ARCHIVE_BAD_PARAM);
  }
}

TEST(Archive, EmptyBlobFromANullPointerIsAllowed) {
  ArchivePtr a = own(createArchiveObj());
  a->ops->putBlob(a.get(), 1, nullptr, 0);
  EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_OK);
  const void *d = nullptr;
  uint32_t n = 5;
  a->ops->getBlob(a.get(), 1, &d, &n);
  // A non-null pointer lets a caller tell an empty blob from an absent one, whose get leaves the
  // destination null.
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(Archive, UnusedTableSlotsReportUnsupported) {
  void (*ArchiveOps::*const slots[])(ArchiveObj *) = {&ArchiveOps::reserved1, &ArchiveOps::reserved2,
                                                      &ArchiveOps::reserved3};
  for (auto slot : slots) {
    ArchivePtr a = own(createArchiveObj());
    (a->ops->*slot)(a.get());
    EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_UNSUPPORTED);
  }
}

// Every archive here gets 3 operations of 10 items, more than the small hints ask for. The last
// one has the largest possible hints, so creation must not reserve memory in proportion to them or
// it could fail.
TEST(Archive, CreationSizesAreHintsNotLimits) {
  ArchivePtr made[] = {own(createArchiveObj()), own(createArchiveObjWithItemNum(1)),
                       own(createArchiveObjWithRecordNum(1)), own(newArchiveObj(1, 5)),
                       own(newArchiveObj(0xffffffffu, 0xffffffffu))};
  for (ArchivePtr &a : made) {
    ASSERT_NE(a, nullptr);
    uint32_t len = 0, count = 9;
    getArchiveObjLen(a.get(), &len);
    getArchiveObjOperNum(a.get(), &count);
    // Hints must not show in the stored form: an archive without operations is its 16-byte header,
    // whatever was asked for.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(count, 0u);
    for (uint64_t op = 0; op < 3; op++) {
      OArchiveStartObjOper(a.get(), op);
      for (uint32_t tag = 0; tag < 10; tag++) a->ops->putU32(a.get(), tag, tag);
    }
    EXPECT_EQ(a->ops->status(a.get()), ARCHIVE_OK);
    ArchivePtr r = reread(a.get());
    ASSERT_NE(r, nullptr);
    getArchiveObjOperNum(r.get(), &count);
    EXPECT_EQ(count, 3u);
  }
}

// The fuzz seeds are archives written by earlier builds: they must still
// read, and write back to the same bytes.
TEST(Archive, SeedCorpusStillReadsAndWritesBackTheSameBytes) {
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(KEMO_ARCHIVE_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ArchivePtr a = readBytes(b);
    ASSERT_NE(a, nullptr) << entry.path();
    EXPECT_EQ(serialise(a.get()), b) << entry.path();
    files++;
  }
  // Without a minimum, an empty directory would let the test pass with nothing checked.
  EXPECT_GE(files, 3);
}
