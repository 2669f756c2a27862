// Operation lists in words into archives and archives back into text, for
// kemo-client. No state, any thread. The printer walks the archive's own
// serialised bytes (byte format v1, syslib/archive/README.md), because the
// archive interface reads items only by a tag and type already known.
#include "tools/client/archive_text.h"

#include "syslib/archive/archive.h"
#include "syslib/boundstr/boundstr.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

// Item type codes of the byte format, and the names the text uses.
constexpr uint8_t kTypeStr = 1;
constexpr uint8_t kTypeBlob = 10;

struct ItemType {
  const char *name;
  uint8_t code;  // byte format's type code
  bool isSigned;
  uint32_t width;  // bytes of an integer; 0 for str and blob
};

constexpr ItemType s_types[] = {
    {"str", kTypeStr, false, 0},   {"u8", 2, false, 1},  {"u16", 3, false, 2},
    {"u32", 4, false, 4},          {"u64", 5, false, 8}, {"i8", 6, true, 1},
    {"i16", 7, true, 2},           {"i32", 8, true, 4},  {"i64", 9, true, 8},
    {"blob", kTypeBlob, false, 0},
};

constexpr const char *kOpWord = "op=";
constexpr const char *kHexPrefix = "hex:";
constexpr size_t kArchiveHeadLen = 16;

const ItemType *typeByName(const char *name, size_t length) {
  for (const ItemType &t : s_types) {
    if (strlen(t.name) == length && memcmp(t.name, name, length) == 0) {
      return &t;
    }
  }
  return nullptr;
}

const ItemType *typeByCode(uint8_t code) {
  for (const ItemType &t : s_types) {
    if (t.code == code) {
      return &t;
    }
  }
  return nullptr;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A whole text of decimal digits, or hex digits after "0x", that fits 64
// bits. No sign, blank or anything after the digits.
bool parseMagnitude(const char *text, size_t length, uint64_t *value) {
  uint64_t base = 10;
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
    length -= 2;
  }
  if (length == 0) {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < length; i++) {
    int d = base == 16 ? hexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0 || v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) {
      return false;
    }
    v = v * base + static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// An integer of the type's width and sign; signed values may start with '-'.
// The result is the value's two's-complement bits in 64 bits.
bool parseInteger(const ItemType &type, const char *text, uint64_t *bits) {
  size_t length = strlen(text);
  bool negative = type.isSigned && length > 0 && text[0] == '-';
  uint64_t magnitude = 0;
  if (!parseMagnitude(text + (negative ? 1 : 0), length - (negative ? 1 : 0), &magnitude)) {
    return false;
  }
  uint32_t bitCount = type.width * 8;
  if (!type.isSigned) {
    if (bitCount < 64 && magnitude >> bitCount != 0) {
      return false;
    }
    *bits = magnitude;
    return true;
  }
  uint64_t limit = uint64_t{1} << (bitCount - 1);  // |most negative value|
  if (negative ? magnitude > limit : magnitude >= limit) {
    return false;
  }
  *bits = negative ? uint64_t{0} - magnitude : magnitude;
  return true;
}

// A string value: the text as it is, or, when it starts with '"', a quoted
// text with the escapes \" \\ and \xHH (a NUL is refused: strings end there).
bool parseString(const char *text, std::string *value, const char **reason) {
  if (text[0] != '"') {
    *value = text;
    return true;
  }
  size_t length = strlen(text);
  if (length < 2 || text[length - 1] != '"') {
    *reason = "quoted string without its closing quote";
    return false;
  }
  value->clear();
  for (size_t i = 1; i + 1 < length; i++) {
    char c = text[i];
    if (c == '"') {
      *reason = "quote inside a quoted string (write \\\")";
      return false;
    }
    if (c != '\\') {
      value->push_back(c);
      continue;
    }
    if (i + 2 >= length) {
      *reason = "escape at the end of a quoted string";
      return false;
    }
    char e = text[++i];
    if (e == '"' || e == '\\') {
      value->push_back(e);
    } else if (e == 'x' && i + 3 < length && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      char byte = static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      if (byte == '\0') {
        *reason = "a string cannot hold a NUL";
        return false;
      }
      value->push_back(byte);
      i += 2;
    } else {
      *reason = "unknown escape in a quoted string (\\\", \\\\ or \\xHH)";
      return false;
    }
  }
  return true;
}

// A blob value: "hex:" and an even number of hex digits (none for an empty
// blob).
bool parseBlob(const char *text, std::string *value, const char **reason) {
  size_t prefix = strlen(kHexPrefix);
  if (strncmp(text, kHexPrefix, prefix) != 0) {
    *reason = "a blob is written hex:DIGITS";
    return false;
  }
  const char *digits = text + prefix;
  size_t length = strlen(digits);
  if (length % 2 != 0) {
    *reason = "odd number of hex digits";
    return false;
  }
  value->clear();
  for (size_t i = 0; i < length; i += 2) {
    int hi = hexDigit(digits[i]);
    int lo = hexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) {
      *reason = "not a hex digit";
      return false;
    }
    value->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

void putInteger(ArchiveObj *a, const ItemType &type, uint32_t tag, uint64_t bits) {
  const ArchiveOps *ops = a->ops;
  switch (type.code) {
    case 2:
      ops->putU8(a, tag, static_cast<uint8_t>(bits));
      break;
    case 3:
      ops->putU16(a, tag, static_cast<uint16_t>(bits));
      break;
    case 4:
      ops->putU32(a, tag, static_cast<uint32_t>(bits));
      break;
    case 5:
      ops->putU64(a, tag, bits);
      break;
    case 6:
      ops->putI8(a, tag, static_cast<int8_t>(bits));
      break;
    case 7:
      ops->putI16(a, tag, static_cast<int16_t>(bits));
      break;
    case 8:
      ops->putI32(a, tag, static_cast<int32_t>(bits));
      break;
    case 9:
      ops->putI64(a, tag, static_cast<int64_t>(bits));
      break;
    default:
      break;
  }
}

// The VALUE of an item of type: an integer's bits, or a string's or blob's
// bytes.
bool readValue(const ItemType &type, const char *text, uint64_t *bits, std::string *bytes,
               const char **reason) {
  if (type.code == kTypeStr) {
    return parseString(text, bytes, reason);
  }
  if (type.code == kTypeBlob) {
    return parseBlob(text, bytes, reason);
  }
  if (!parseInteger(type, text, bits)) {
    *reason = "not a number of the item's type and range";
    return false;
  }
  return true;
}

// One "TAG:TYPE=VALUE" word into the archive's last operation. 0, or -1 with
// the reason.
int putItemWord(ArchiveObj *a, const char *word, const char **reason) {
  const char *colon = strchr(word, ':');
  const char *equals = colon == nullptr ? nullptr : strchr(colon, '=');
  if (colon == nullptr || equals == nullptr) {
    *reason = "expected op=OPCODE or TAG:TYPE=VALUE";
    return -1;
  }
  uint64_t tag = 0;
  if (!parseMagnitude(word, static_cast<size_t>(colon - word), &tag) || tag > UINT32_MAX) {
    *reason = "the tag is not a 32-bit unsigned number";
    return -1;
  }
  const ItemType *type = typeByName(colon + 1, static_cast<size_t>(equals - colon - 1));
  if (type == nullptr) {
    *reason = "unknown type (str, u8, u16, u32, u64, i8, i16, i32, i64, blob)";
    return -1;
  }
  uint32_t t = static_cast<uint32_t>(tag);
  uint64_t bits = 0;
  std::string bytes;
  if (!readValue(*type, equals + 1, &bits, &bytes, reason)) {
    return -1;
  }
  if (type->code == kTypeStr) {
    a->ops->putStr(a, t, bytes.c_str());
  } else if (type->code == kTypeBlob) {
    a->ops->putBlob(a, t, bytes.data(), static_cast<uint32_t>(bytes.size()));
  } else {
    putInteger(a, *type, t, bits);
  }
  int32_t status = a->ops->status(a);
  if (status == ARCHIVE_DUPLICATE_TAG) {
    *reason = "the operation already holds this tag";
    return -1;
  }
  if (status != ARCHIVE_OK) {
    *reason = "the archive refused the item";
    return -1;
  }
  return 0;
}

// ---- printing --------------------------------------------------------------

struct Cursor {
  const uint8_t *p;
  const uint8_t *end;
};

bool take(Cursor *c, uint32_t width, uint64_t *value) {
  if (static_cast<size_t>(c->end - c->p) < width) {
    return false;
  }
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; i++) {
    v |= static_cast<uint64_t>(c->p[i]) << (8 * i);
  }
  c->p += width;
  *value = v;
  return true;
}

void appendHex(std::string *out, const uint8_t *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < length; i++) {
    out->push_back(digits[data[i] >> 4]);
    out->push_back(digits[data[i] & 0xf]);
  }
}

// A string in the quoted form the parser reads back: printable ASCII as it
// is, '"' and '\' escaped, every other byte as \xHH.
void appendQuoted(std::string *out, const uint8_t *text, size_t length) {
  out->push_back('"');
  for (size_t i = 0; i < length; i++) {
    uint8_t c = text[i];
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out->append("\\x");
      appendHex(out, &c, 1);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// One item " TAG:TYPE=VALUE". False when the bytes end early or the type is
// unknown.
bool printItem(Cursor *c, std::string *line) {
  uint64_t tag = 0;
  uint64_t code = 0;
  if (!take(c, 4, &tag) || !take(c, 1, &code)) {
    return false;
  }
  const ItemType *type = typeByCode(static_cast<uint8_t>(code));
  if (type == nullptr) {
    return false;
  }
  *line += " " + std::to_string(tag) + ":" + type->name + "=";
  if (type->width != 0) {
    uint64_t bits = 0;
    if (!take(c, type->width, &bits)) {
      return false;
    }
    if (!type->isSigned) {
      *line += std::to_string(bits);
      return true;
    }
    uint32_t shift = 64 - type->width * 8;  // sign-extend from the item's width
    *line += std::to_string(static_cast<int64_t>(bits << shift) >> shift);
    return true;
  }
  uint64_t length = 0;
  if (!take(c, 4, &length) || static_cast<uint64_t>(c->end - c->p) < length) {
    return false;
  }
  if (type->code == kTypeStr) {
    appendQuoted(line, c->p, length);
    c->p += length;
    uint64_t nul = 0;
    return take(c, 1, &nul) && nul == 0;
  }
  archiveTextHex(c->p, length, line);
  c->p += length;
  return true;
}

}  // namespace

int archiveFromWords(const char *const *words, int count, ArchiveObj **out, char *err, size_t errSize) {
  *out = nullptr;
  if (errSize > 0) {
    err[0] = '\0';
  }
  ArchiveObj *a = createArchiveObj();
  if (a == nullptr) {
    if (errSize > 0) {
      snprintf_s(err, errSize, errSize - 1, "out of memory");
    }
    return -1;
  }
  for (int i = 0; i < count; i++) {
    const char *word = words[i];
    const char *reason = nullptr;
    size_t opLength = strlen(kOpWord);
    if (strncmp(word, kOpWord, opLength) == 0) {
      uint64_t opcode = 0;
      if (!parseMagnitude(word + opLength, strlen(word + opLength), &opcode)) {
        reason = "the opcode is not a 64-bit unsigned number";
      } else if (OArchiveStartObjOper(a, opcode) != ARCHIVE_OK) {
        reason = "the archive refused the operation";
      }
    } else {
      putItemWord(a, word, &reason);
    }
    if (reason != nullptr) {
      if (errSize > 0) {  // the word is cut so that any word fits the message
        snprintf_s(err, errSize, errSize - 1, "word %d \"%.40s\": %s", i + 1, word, reason);
      }
      freeArchiveObj(a);
      return -1;
    }
  }
  *out = a;
  return 0;
}

int archiveToText(const ArchiveObj *archive, std::string *out) {
  uint32_t length = 0;
  if (archive == nullptr || getArchiveObjLen(archive, &length) != ARCHIVE_OK || length < kArchiveHeadLen) {
    return -1;
  }
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length]);
  if (bytes == nullptr || serArchiveObj(archive, bytes.get(), length) != ARCHIVE_OK) {
    return -1;
  }
  Cursor c{bytes.get() + kArchiveHeadLen, bytes.get() + length};
  Cursor head{bytes.get() + 12, bytes.get() + kArchiveHeadLen};
  uint64_t operCount = 0;
  take(&head, 4, &operCount);
  std::string text;
  for (uint64_t op = 0; op < operCount; op++) {
    uint64_t opcode = 0;
    uint64_t itemCount = 0;
    if (!take(&c, 8, &opcode) || !take(&c, 4, &itemCount)) {
      return -1;
    }
    std::string line = "op=" + std::to_string(opcode);
    for (uint64_t i = 0; i < itemCount; i++) {
      if (!printItem(&c, &line)) {
        return -1;
      }
    }
    text += line + "\n";
  }
  *out += text;
  return 0;
}

int archiveTextReadValue(const char *itemType, const char *text, uint64_t *bits, std::string *bytes,
                         const char **reason) {
  const ItemType *type = typeByName(itemType, strlen(itemType));
  if (type == nullptr) {
    *reason = "unknown type (str, u8, u16, u32, u64, i8, i16, i32, i64, blob)";
    return -1;
  }
  *bits = 0;
  bytes->clear();
  return readValue(*type, text, bits, bytes, reason) ? 0 : -1;
}

void archiveTextQuote(const void *bytes, size_t length, std::string *out) {
  appendQuoted(out, static_cast<const uint8_t *>(bytes), length);
}

void archiveTextHex(const void *bytes, size_t length, std::string *out) {
  *out += kHexPrefix;
  appendHex(out, static_cast<const uint8_t *>(bytes), length);
}
