// Typed cells as text for kemo-client. A value is read and printed with the
// item value syntax of archive_text.h (its parser, quoting and hex form): one
// syntax, one quoting, one set of range checks for `raw` and for the request
// commands. No state; any thread.
#include "tools/client/value_text.h"

#include "tools/client/archive_text.h"

#include <cstring>
#include <string>

namespace {

// One row per cell type. The two names differ only for u64s, which is parsed as a u64 item but
// keeps its own code, so the type survives reading and printing.
struct ValueType {
  const char *name;      // as the command line writes it
  const char *itemName;  // the archive item type that carries it
  uint32_t code;         // KemoValueType
};

// Names and codes are unique, so both lookups can take the first match and the order of rows is
// free. A new row also needs a case in the switches of valueFromText and valueToText, unless its
// value lives in value.u64, which is what their default branches use.
constexpr ValueType s_valueTypes[] = {
    {"i8", "i8", KEMO_VALUE_INT8},        {"i16", "i16", KEMO_VALUE_INT16},
    {"i32", "i32", KEMO_VALUE_INT32},     {"i64", "i64", KEMO_VALUE_INT64},
    {"u8", "u8", KEMO_VALUE_UINT8},       {"u16", "u16", KEMO_VALUE_UINT16},
    {"u32", "u32", KEMO_VALUE_UINT32},    {"u64", "u64", KEMO_VALUE_UINT64},
    {"str", "str", KEMO_VALUE_STRING},    {"blob", "blob", KEMO_VALUE_BLOB},
    {"u64s", "u64", KEMO_VALUE_UINT64_2},
};

const ValueType *typeByName(const char *name, size_t length) {
  for (const ValueType &t : s_valueTypes) {
    // The name comes with a length and need not end in a zero. Comparing lengths first keeps "u64"
    // from matching "u64s" and keeps memcmp inside the table's name.
    if (strlen(t.name) == length && memcmp(t.name, name, length) == 0) {
      return &t;
    }
  }
  return nullptr;
}

const ValueType *typeByCode(uint32_t code) {
  for (const ValueType &t : s_valueTypes) {
    if (t.code == code) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace

const char *valueTypeName(uint32_t type) {
  const ValueType *t = typeByCode(type);
  return t == nullptr ? nullptr : t->name;
}

int valueFromText(const char *typeName, size_t typeLength, const char *text, KemoValue *value,
                  std::string *holder, std::string *reason) {
  // Emptied before the first check, so every refusal leaves it empty. For that reason text must
  // not point into *holder.
  holder->clear();
  const ValueType *t = typeByName(typeName, typeLength);
  if (t == nullptr) {
    *reason = "unknown value type (i8 i16 i32 i64 u8 u16 u32 u64 u64s str blob)";
    return -1;
  }
  uint64_t bits = 0;
  std::string bytes;
  const char *why = nullptr;
  // The range check happens here, against the item type: "128" as i8 is refused. The bytes go to a
  // local string first, so a failed read leaves nothing in *holder.
  if (archiveTextReadValue(t->itemName, text, &bits, &bytes, &why) != 0) {
    *reason = why;
    return -1;
  }
  // Built aside and copied out at the end, so *value is untouched when the read is refused.
  KemoValue v{};
  v.type = t->code;
  switch (t->code) {
    case KEMO_VALUE_INT8:
      // Signed numbers arrive sign-extended to 64 bits, so narrowing keeps the value: "-128" is
      // 0xffffffffffffff80, and its low byte 0x80 is -128 again.
      v.value.i8 = static_cast<int8_t>(bits);
      break;
    case KEMO_VALUE_INT16:
      v.value.i16 = static_cast<int16_t>(bits);
      break;
    case KEMO_VALUE_INT32:
      v.value.i32 = static_cast<int32_t>(bits);
      break;
    case KEMO_VALUE_INT64:
      v.value.i64 = static_cast<int64_t>(bits);
      break;
    case KEMO_VALUE_UINT8:
      v.value.u8 = static_cast<uint8_t>(bits);
      break;
    case KEMO_VALUE_UINT16:
      v.value.u16 = static_cast<uint16_t>(bits);
      break;
    case KEMO_VALUE_UINT32:
      v.value.u32 = static_cast<uint32_t>(bits);
      break;
    case KEMO_VALUE_STRING:
      // Swap first, then take the pointer: it must refer to the caller's buffer, not to the local
      // one that ends with this call. A short string may be stored inside the std::string object
      // itself, so even moving *holder can leave the pointer dangling.
      holder->swap(bytes);
      v.value.str = holder->c_str();
      v.length = static_cast<uint32_t>(holder->size());
      break;
    case KEMO_VALUE_BLOB:
      holder->swap(bytes);
      v.value.blob = holder->data();
      v.length = static_cast<uint32_t>(holder->size());
      break;
    default:
      v.value.u64 = bits;
      break;  // u64 and u64s
  }
  *value = v;
  return 0;
}

bool integerFromText(const char *typeName, const char *text, uint64_t *bits) {
  const ValueType *t = typeByName(typeName, strlen(typeName));
  // Text types are refused before parsing, because their result would be bytes and not a number;
  // *bits is left as it was. u64s passes and reads as u64.
  if (t == nullptr || t->code == KEMO_VALUE_STRING || t->code == KEMO_VALUE_BLOB) {
    return false;
  }
  std::string bytes;
  const char *why = nullptr;
  return archiveTextReadValue(t->itemName, text, bits, &bytes, &why) == 0;
}

int valueToText(const KemoValue *value, bool withType, std::string *out) {
  const ValueType *t = typeByCode(value->type);
  if (t == nullptr) {
    return -1;
  }
  // Collected here and appended only after the switch, so a -1 from one of the cases leaves *out
  // unchanged.
  std::string text;
  switch (value->type) {
    case KEMO_VALUE_INT8:
      // The overloads of to_string start at int, so an int8_t is promoted and prints as a number,
      // not as a character.
      text = std::to_string(value->value.i8);
      break;
    case KEMO_VALUE_INT16:
      text = std::to_string(value->value.i16);
      break;
    case KEMO_VALUE_INT32:
      text = std::to_string(value->value.i32);
      break;
    case KEMO_VALUE_INT64:
      text = std::to_string(value->value.i64);
      break;
    case KEMO_VALUE_UINT8:
      text = std::to_string(value->value.u8);
      break;
    case KEMO_VALUE_UINT16:
      text = std::to_string(value->value.u16);
      break;
    case KEMO_VALUE_UINT32:
      text = std::to_string(value->value.u32);
      break;
    case KEMO_VALUE_STRING:
      if (value->value.str == nullptr) {
        return -1;
      }
      // Measured up to the terminating zero; value->length is not used for strings, so a cell
      // without it prints the same.
      archiveTextQuote(value->value.str, strlen(value->value.str), &text);
      break;
    case KEMO_VALUE_BLOB:
      // A null pointer is accepted for an empty blob, which has no bytes to read.
      if (value->value.blob == nullptr && value->length > 0) {
        return -1;
      }
      archiveTextHex(value->value.blob, value->length, &text);
      break;
    default:
      text = std::to_string(value->value.u64);
      break;  // u64 and u64s
  }
  if (withType) {
    *out += std::string(t->name) + "=";
  }
  *out += text;
  return 0;
}

int quotedText(const char *text, std::string *out) {
  if (text == nullptr) {
    return -1;
  }
  archiveTextQuote(text, strlen(text), out);
  return 0;
}
