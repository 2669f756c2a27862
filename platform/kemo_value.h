// KemoValue: the typed cell of where-clause values, written column values
// and result cells, and its type codes. A plain record with no behaviour; the
// cell never owns the bytes a STRING or BLOB points to. Its layout is fixed
// (24 bytes) because cells are copied between modules as they are.
#pragma once

#include <cstddef>
#include <cstdint>

// Type codes; they also select the archive item type of the value.
enum KemoValueType : uint32_t {
  KEMO_VALUE_INT8 = 0,
  KEMO_VALUE_INT16 = 1,
  KEMO_VALUE_INT32 = 2,
  KEMO_VALUE_INT64 = 3,
  KEMO_VALUE_UINT8 = 4,
  KEMO_VALUE_UINT16 = 5,
  KEMO_VALUE_UINT32 = 6,
  KEMO_VALUE_UINT64 = 7,     // compares as unsigned in a where clause
  KEMO_VALUE_STRING = 8,     // pointer to a NUL-terminated string
  KEMO_VALUE_BLOB = 9,       // pointer to bytes
  KEMO_VALUE_UINT64_2 = 10,  // travels and is stored as code 7
};
constexpr uint32_t KEMO_VALUE_TYPE_LAST = KEMO_VALUE_UINT64_2;  // codes above are invalid

// The 8-byte value: the integer in the width of its type at the start, or the
// pointer of a STRING or BLOB.
union KemoValueData {
  int8_t i8;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  const char *str;
  const void *blob;
};

struct KemoValue {
  uint32_t type;  // KemoValueType
  KemoValueData value;
  uint32_t length;  // STRING: length without the NUL; BLOB: byte count
};

static_assert(sizeof(KemoValueData) == 8, "the value field is 8 bytes");
static_assert(sizeof(KemoValue) == 24, "KemoValue is 24 bytes");
static_assert(offsetof(KemoValue, type) == 0, "type at offset 0");
static_assert(offsetof(KemoValue, value) == 8, "value at offset 8");
static_assert(offsetof(KemoValue, length) == 16, "length at offset 16");
