// Typed cells as text for kemo-client. A value is read by letting
// archiveFromWords read it as the item "0:TYPE=TEXT" and taking it out with
// the cell codec, and printed by putting it into a one-item archive that
// archiveToText prints: one syntax, one quoting, one set of range checks for
// `raw` and for the request commands. No state; any thread.
#include "tools/client/value_text.h"

#include "messaging/set_payload.h"
#include "tools/client/archive_text.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

struct ValueType {
  const char *name;      // as the command line writes it
  const char *itemName;  // the archive item type that carries it
  uint32_t code;         // KemoValueType
};

constexpr ValueType s_valueTypes[] = {
    {"i8", "i8", KEMO_VALUE_INT8},       {"i16", "i16", KEMO_VALUE_INT16},
    {"i32", "i32", KEMO_VALUE_INT32},    {"i64", "i64", KEMO_VALUE_INT64},
    {"u8", "u8", KEMO_VALUE_UINT8},      {"u16", "u16", KEMO_VALUE_UINT16},
    {"u32", "u32", KEMO_VALUE_UINT32},   {"u64", "u64", KEMO_VALUE_UINT64},
    {"str", "str", KEMO_VALUE_STRING},   {"blob", "blob", KEMO_VALUE_BLOB},
    {"u64s", "u64", KEMO_VALUE_UINT64_2},
};

const ValueType *typeByName(const char *name, size_t length) {
  for (const ValueType &t : s_valueTypes) {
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

// The reason archiveFromWords gave after `word 1 "WORD": `, where it prints
// at most 40 bytes of the word.
std::string reasonOf(const char *err, const std::string &word) {
  size_t at = strlen("word 1 \"") + std::min<size_t>(word.size(), 40) + strlen("\": ");
  return at < strlen(err) ? std::string(err + at) : std::string("not a valid value");
}

}  // namespace

const char *valueTypeName(uint32_t type) {
  const ValueType *t = typeByCode(type);
  return t == nullptr ? nullptr : t->name;
}

int valueFromText(const char *typeName, size_t typeLength, const char *text, KemoValue *value,
                  ArchiveObj **holder, std::string *reason) {
  *holder = nullptr;
  const ValueType *t = typeByName(typeName, typeLength);
  if (t == nullptr) {
    *reason = "unknown value type (i8 i16 i32 i64 u8 u16 u32 u64 u64s str blob)";
    return -1;
  }
  std::string word = std::string("0:") + t->itemName + "=" + text;
  const char *words[] = {word.c_str()};
  ArchiveObj *a = nullptr;
  char err[ARCHIVE_TEXT_ERR_LEN];
  if (archiveFromWords(words, 1, &a, err, sizeof(err)) != 0) {
    *reason = reasonOf(err, word);
    return -1;
  }
  KemoValue v{};
  v.type = t->code;
  if (getKemoValueFromArch(a, 0, &v) != 0 || a->ops->status(a) != ARCHIVE_OK) {
    freeArchiveObj(a);
    *reason = "the value cannot be read back";
    return -1;
  }
  *value = v;
  *holder = a;
  return 0;
}

bool integerFromText(const char *typeName, const char *text, uint64_t *bits) {
  KemoValue v{};
  ArchiveObj *holder = nullptr;
  std::string reason;
  if (valueFromText(typeName, strlen(typeName), text, &v, &holder, &reason) != 0) {
    return false;
  }
  freeArchiveObj(holder);
  switch (v.type) {
    case KEMO_VALUE_INT8: *bits = static_cast<uint64_t>(static_cast<int64_t>(v.value.i8)); return true;
    case KEMO_VALUE_INT16: *bits = static_cast<uint64_t>(static_cast<int64_t>(v.value.i16)); return true;
    case KEMO_VALUE_INT32: *bits = static_cast<uint64_t>(static_cast<int64_t>(v.value.i32)); return true;
    case KEMO_VALUE_INT64: *bits = static_cast<uint64_t>(v.value.i64); return true;
    case KEMO_VALUE_UINT8: *bits = v.value.u8; return true;
    case KEMO_VALUE_UINT16: *bits = v.value.u16; return true;
    case KEMO_VALUE_UINT32: *bits = v.value.u32; return true;
    case KEMO_VALUE_UINT64:
    case KEMO_VALUE_UINT64_2: *bits = v.value.u64; return true;
    default: return false;
  }
}

int valueToText(const KemoValue *value, bool withType, std::string *out) {
  const ValueType *t = typeByCode(value->type);
  if (t == nullptr) {
    return -1;
  }
  ArchiveObj *a = createArchiveObj();
  std::string line;
  bool ok = a != nullptr && OArchiveStartObjOper(a, 0) == ARCHIVE_OK &&
            putKemoValueToArch(a, 0, value) == 0 && a->ops->status(a) == ARCHIVE_OK &&
            archiveToText(a, &line) == 0;
  freeArchiveObj(a);
  // The one line reads "op=0 0:ITEM=VALUE\n".
  std::string head = std::string("op=0 0:") + t->itemName + "=";
  if (!ok || line.compare(0, head.size(), head) != 0 || line.empty() || line.back() != '\n') {
    return -1;
  }
  if (withType) {
    *out += std::string(t->name) + "=";
  }
  out->append(line, head.size(), line.size() - head.size() - 1);
  return 0;
}

int quotedText(const char *text, std::string *out) {
  if (text == nullptr) {
    return -1;
  }
  KemoValue v{};
  v.type = KEMO_VALUE_STRING;
  v.value.str = text;
  v.length = static_cast<uint32_t>(strlen(text));
  return valueToText(&v, false, out);
}
