// ArchiveObj: operations of tagged, typed items, and their byte format.
//
// Items live in per-operation arrays sorted by tag; the bytes of strings and
// blobs live in blocks that never move (or in the kept copy of a
// deserialised buffer), so pointers handed out by gets survive later puts.
// No state outside the archive, no lock: one thread uses an archive at a time.
#include "syslib/archive/archive.h"

#include "syslib/boundstr/boundstr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Byte format, version 1 (README.md). Every number is little-endian.
constexpr uint32_t ARCHIVE_MAGIC = 0x52414D4Bu;  // "KMAR"
constexpr uint16_t ARCHIVE_FORMAT_VERSION = 1;
constexpr uint32_t HEADER_LEN = 16;     // magic, version, flags, total length, operation count
constexpr uint32_t OPER_HEAD_LEN = 12;  // opcode, item count
constexpr uint32_t ITEM_HEAD_LEN = 5;   // tag, type
constexpr uint32_t MIN_ITEM_LEN = ITEM_HEAD_LEN + 1;
constexpr uint32_t LENGTH_FIELD = 4;  // before the bytes of a string or blob

// Item type codes as stored; 0 and codes above 10 are invalid.
enum ItemType : uint8_t {
  ITEM_STR = 1,
  ITEM_U8 = 2,
  ITEM_U16 = 3,
  ITEM_U32 = 4,
  ITEM_U64 = 5,
  ITEM_I8 = 6,
  ITEM_I16 = 7,
  ITEM_I32 = 8,
  ITEM_I64 = 9,
  ITEM_BLOB = 10,
};
constexpr uint8_t ITEM_TYPE_LAST = ITEM_BLOB;

// Width of an integer item's value; 0 for strings and blobs.
constexpr uint8_t s_intWidth[ITEM_TYPE_LAST + 1] = {0, 0, 1, 2, 4, 8, 1, 2, 4, 8, 0};

// Hints are capped so that a caller's count cannot reserve much memory.
constexpr uint32_t MAX_OPER_HINT = 4096;
constexpr uint32_t MAX_ITEM_HINT = 256;
constexpr size_t BLOCK_LEN = 4096;

struct ArchiveItem {
  uint32_t tag;
  uint32_t length;  // string length without its NUL, or blob length
  uint8_t type;
  union {
    uint64_t number;       // integers: the value, truncated to its width on output
    const uint8_t *bytes;  // strings (NUL-terminated) and blobs
  };
};

struct ArchiveOper {
  uint64_t opcode;
  std::vector<ArchiveItem> items;  // sorted by tag, tags unique
};

// Storage for the bytes of put strings and blobs; freed with the archive.
struct ArchiveBlock {
  ArchiveBlock *next;
  size_t used;
  size_t size;
};

struct ArchiveImpl final : ArchiveObj {
  std::vector<ArchiveOper> opers;
  uint8_t *input = nullptr;        // owned copy of a deserialised buffer
  ArchiveBlock *blocks = nullptr;  // newest first
  uint32_t serLen = HEADER_LEN;    // serialised length, kept up to date by every change
  uint32_t itemHint = 0;
  uint32_t readCur = 0;   // operation that gets read
  uint32_t readNext = 0;  // operation IArchiveStartObjOper gives next
  int32_t status = ARCHIVE_OK;
};

const uint8_t s_emptyBytes[1] = {0};

ArchiveImpl *implOf(ArchiveObj *archive) { return static_cast<ArchiveImpl *>(archive); }
const ArchiveImpl *implOf(const ArchiveObj *archive) { return static_cast<const ArchiveImpl *>(archive); }

// The first failure is kept until clearError.
void failWith(ArchiveImpl *a, int32_t code) {
  if (a->status == ARCHIVE_OK) a->status = code;
}

// ---- little-endian encoding ----

void storeLe(uint8_t *p, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; i++) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t loadLe(const uint8_t *p, uint32_t width) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < width; i++) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

// ---- byte storage ----

// Copies `length` bytes (and a NUL when `terminate`) into storage that lives
// as long as the archive. Null when out of memory.
const uint8_t *keepBytes(ArchiveImpl *a, const void *data, uint32_t length, bool terminate) {
  size_t need = static_cast<size_t>(length) + (terminate ? 1 : 0);
  if (need == 0) return s_emptyBytes;
  ArchiveBlock *block = a->blocks;
  if (block == nullptr || block->size - block->used < need) {
    size_t size = std::max(need, BLOCK_LEN);
    void *raw = malloc(sizeof(ArchiveBlock) + size);
    if (raw == nullptr) return nullptr;
    block = static_cast<ArchiveBlock *>(raw);
    block->used = 0;
    block->size = size;
    // A big item gets its own block; keep filling the current small one.
    if (size > BLOCK_LEN && a->blocks != nullptr) {
      block->next = a->blocks->next;
      a->blocks->next = block;
    } else {
      block->next = a->blocks;
      a->blocks = block;
    }
  }
  uint8_t *dest = reinterpret_cast<uint8_t *>(block + 1) + block->used;
  if (length > 0 && memcpy_s(dest, need, data, length) != EOK_S) return nullptr;
  if (terminate) dest[length] = '\0';
  block->used += need;
  return dest;
}

void freeBlocks(ArchiveBlock *block) {
  while (block != nullptr) {
    ArchiveBlock *next = block->next;
    free(block);
    block = next;
  }
}

// ---- operations ----

uint32_t itemSerLen(uint8_t type, uint32_t length) {
  if (type == ITEM_STR) return ITEM_HEAD_LEN + LENGTH_FIELD + length + 1;
  if (type == ITEM_BLOB) return ITEM_HEAD_LEN + LENGTH_FIELD + length;
  return ITEM_HEAD_LEN + s_intWidth[type];
}

bool fitsMaxLen(const ArchiveImpl *a, uint64_t more) {
  return static_cast<uint64_t>(a->serLen) + more <= ARCHIVE_MAX_LEN;
}

int32_t appendOper(ArchiveImpl *a, uint64_t opcode) {
  if (!fitsMaxLen(a, OPER_HEAD_LEN)) return ARCHIVE_TOO_BIG;
  size_t count = a->opers.size();
  try {
    a->opers.push_back(ArchiveOper{opcode, {}});
    if (a->itemHint > 0) a->opers.back().items.reserve(std::min(a->itemHint, MAX_ITEM_HINT));
  } catch (const std::bad_alloc &) {
    a->opers.resize(count);
    return ARCHIVE_NO_MEMORY;
  }
  a->serLen += OPER_HEAD_LEN;
  return ARCHIVE_OK;
}

std::vector<ArchiveItem>::iterator lowerBound(std::vector<ArchiveItem> &items, uint32_t tag) {
  return std::lower_bound(items.begin(), items.end(), tag,
                          [](const ArchiveItem &item, uint32_t t) { return item.tag < t; });
}

// Adds one item to the last operation, starting operation 0 when the archive
// has none (items put before any operation was started).
void putItem(ArchiveObj *archive, uint32_t tag, uint8_t type, uint64_t number, const void *data,
             uint32_t length) {
  if (archive == nullptr) return;
  ArchiveImpl *a = implOf(archive);
  bool implicit = a->opers.empty();
  uint32_t size = itemSerLen(type, length);
  if (!fitsMaxLen(a, static_cast<uint64_t>(size) + (implicit ? OPER_HEAD_LEN : 0))) {
    failWith(a, ARCHIVE_TOO_BIG);
    return;
  }
  if (!implicit) {
    std::vector<ArchiveItem> &items = a->opers.back().items;
    auto at = lowerBound(items, tag);
    if (at != items.end() && at->tag == tag) {
      failWith(a, ARCHIVE_DUPLICATE_TAG);
      return;
    }
  }
  ArchiveItem item{};
  item.tag = tag;
  item.type = type;
  item.length = length;
  if (type == ITEM_STR || type == ITEM_BLOB) {
    item.bytes = keepBytes(a, data, length, type == ITEM_STR);
    if (item.bytes == nullptr) {
      failWith(a, ARCHIVE_NO_MEMORY);
      return;
    }
  } else {
    item.number = number;
  }
  if (implicit) {
    int32_t rc = appendOper(a, 0);
    if (rc != ARCHIVE_OK) {
      failWith(a, rc);
      return;
    }
  }
  std::vector<ArchiveItem> &items = a->opers.back().items;
  try {
    items.insert(lowerBound(items, tag), item);
  } catch (const std::bad_alloc &) {
    if (implicit) {
      a->opers.pop_back();
      a->serLen -= OPER_HEAD_LEN;
    }
    failWith(a, ARCHIVE_NO_MEMORY);
    return;
  }
  a->serLen += size;
}

// The item of `tag` in the current operation when it has `type`; else null
// and the status says why.
const ArchiveItem *findItem(ArchiveObj *archive, uint32_t tag, uint8_t type, const void *dest) {
  if (archive == nullptr) return nullptr;
  ArchiveImpl *a = implOf(archive);
  if (dest == nullptr) {
    failWith(a, ARCHIVE_BAD_PARAM);
    return nullptr;
  }
  if (a->readCur >= a->opers.size()) {
    failWith(a, ARCHIVE_ITEM_ABSENT);
    return nullptr;
  }
  std::vector<ArchiveItem> &items = a->opers[a->readCur].items;
  auto at = lowerBound(items, tag);
  if (at == items.end() || at->tag != tag) {
    failWith(a, ARCHIVE_ITEM_ABSENT);
    return nullptr;
  }
  if (at->type != type) {
    failWith(a, ARCHIVE_TYPE_MISMATCH);
    return nullptr;
  }
  return &*at;
}

// ---- the item operations table ----

template <typename T, uint8_t TYPE>
void putInt(ArchiveObj *archive, uint32_t tag, T value) {
  putItem(archive, tag, TYPE, static_cast<uint64_t>(value), nullptr, 0);
}

template <typename T, uint8_t TYPE>
void getInt(ArchiveObj *archive, uint32_t tag, T *value) {
  const ArchiveItem *item = findItem(archive, tag, TYPE, value);
  if (item != nullptr) *value = static_cast<T>(item->number);
}

void putStr(ArchiveObj *archive, uint32_t tag, const char *value) {
  if (archive == nullptr) return;
  if (value == nullptr) {
    failWith(implOf(archive), ARCHIVE_BAD_PARAM);
    return;
  }
  size_t length = strnlen(value, ARCHIVE_MAX_LEN);
  if (length >= ARCHIVE_MAX_LEN) {
    failWith(implOf(archive), ARCHIVE_TOO_BIG);
    return;
  }
  putItem(archive, tag, ITEM_STR, 0, value, static_cast<uint32_t>(length));
}

void putBlob(ArchiveObj *archive, uint32_t tag, const void *data, uint32_t length) {
  if (archive == nullptr) return;
  if (data == nullptr && length > 0) {
    failWith(implOf(archive), ARCHIVE_BAD_PARAM);
    return;
  }
  if (length >= ARCHIVE_MAX_LEN) {
    failWith(implOf(archive), ARCHIVE_TOO_BIG);
    return;
  }
  putItem(archive, tag, ITEM_BLOB, 0, data, length);
}

int32_t getStatus(const ArchiveObj *archive) {
  return archive == nullptr ? ARCHIVE_BAD_PARAM : implOf(archive)->status;
}

void getStr(ArchiveObj *archive, uint32_t tag, const char **value) {
  const ArchiveItem *item = findItem(archive, tag, ITEM_STR, value);
  if (item != nullptr) *value = reinterpret_cast<const char *>(item->bytes);
}

void getBlob(ArchiveObj *archive, uint32_t tag, const void **data, uint32_t *length) {
  if (archive != nullptr && data != nullptr && length == nullptr) {
    failWith(implOf(archive), ARCHIVE_BAD_PARAM);
    return;
  }
  const ArchiveItem *item = findItem(archive, tag, ITEM_BLOB, data);
  if (item == nullptr) return;
  *data = item->bytes;
  *length = item->length;
}

void unusedSlot(ArchiveObj *archive) {
  if (archive != nullptr) failWith(implOf(archive), ARCHIVE_UNSUPPORTED);
}

void clearError(ArchiveObj *archive) {
  if (archive != nullptr) implOf(archive)->status = ARCHIVE_OK;
}

constexpr ArchiveOps s_archiveOps = {
    putStr,
    putInt<uint64_t, ITEM_U64>,
    putInt<uint32_t, ITEM_U32>,
    putInt<uint16_t, ITEM_U16>,
    putInt<uint8_t, ITEM_U8>,
    putInt<int64_t, ITEM_I64>,
    putInt<int32_t, ITEM_I32>,
    putInt<int16_t, ITEM_I16>,
    putInt<int8_t, ITEM_I8>,
    putBlob,
    getStatus,
    getStr,
    getInt<uint64_t, ITEM_U64>,
    getInt<uint32_t, ITEM_U32>,
    getInt<uint16_t, ITEM_U16>,
    getInt<uint8_t, ITEM_U8>,
    getInt<int64_t, ITEM_I64>,
    getInt<int32_t, ITEM_I32>,
    getInt<int16_t, ITEM_I16>,
    getInt<int8_t, ITEM_I8>,
    getBlob,
    unusedSlot,
    unusedSlot,
    unusedSlot,
    clearError,
};

ArchiveImpl *newImpl(uint32_t operHint, uint32_t itemHint) {
  ArchiveImpl *a = new (std::nothrow) ArchiveImpl();
  if (a == nullptr) return nullptr;
  a->ops = &s_archiveOps;
  a->itemHint = itemHint;
  try {
    if (operHint > 0) a->opers.reserve(std::min(operHint, MAX_OPER_HINT));
  } catch (const std::bad_alloc &) {
    delete a;
    return nullptr;
  }
  return a;
}

// ---- reading the byte format ----

// A cursor over untrusted bytes: every read checks what is left first.
struct Reader {
  const uint8_t *p;
  uint32_t left;
};

bool readNumber(Reader *r, uint32_t width, uint64_t *value) {
  if (r->left < width) return false;
  *value = loadLe(r->p, width);
  r->p += width;
  r->left -= width;
  return true;
}

bool readU32(Reader *r, uint32_t *value) {
  uint64_t v = 0;
  if (!readNumber(r, 4, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool readItem(Reader *r, ArchiveItem *item) {
  uint64_t type = 0;
  if (!readU32(r, &item->tag) || !readNumber(r, 1, &type)) return false;
  if (type == 0 || type > ITEM_TYPE_LAST) return false;
  item->type = static_cast<uint8_t>(type);
  if (item->type != ITEM_STR && item->type != ITEM_BLOB) {
    item->length = 0;
    return readNumber(r, s_intWidth[item->type], &item->number);
  }
  if (!readU32(r, &item->length)) return false;
  uint32_t stored = item->length;
  if (item->type == ITEM_STR) {
    // The text, then exactly one NUL, at its end.
    if (item->length >= r->left) return false;
    if (r->p[item->length] != '\0' || memchr(r->p, '\0', item->length) != nullptr) return false;
    stored = item->length + 1;
  } else if (item->length > r->left) {
    return false;
  }
  item->bytes = item->length == 0 && item->type == ITEM_BLOB ? s_emptyBytes : r->p;
  r->p += stored;
  r->left -= stored;
  return true;
}

bool readOper(Reader *r, ArchiveOper *oper) {
  uint32_t itemCount = 0;
  if (!readNumber(r, 8, &oper->opcode) || !readU32(r, &itemCount)) return false;
  if (itemCount > r->left / MIN_ITEM_LEN) return false;
  oper->items.resize(itemCount);
  for (uint32_t i = 0; i < itemCount; i++) {
    if (!readItem(r, &oper->items[i])) return false;
    // Ascending tags: one item per tag, and lookups can search.
    if (i > 0 && oper->items[i].tag <= oper->items[i - 1].tag) return false;
  }
  return true;
}

bool readArchive(ArchiveImpl *a, uint32_t length) {
  Reader r{a->input, length};
  uint32_t magic = 0, totalLen = 0, operCount = 0;
  uint64_t version = 0, flags = 0;
  if (!readU32(&r, &magic) || !readNumber(&r, 2, &version) || !readNumber(&r, 2, &flags) ||
      !readU32(&r, &totalLen) || !readU32(&r, &operCount)) {
    return false;
  }
  if (magic != ARCHIVE_MAGIC || version != ARCHIVE_FORMAT_VERSION || flags != 0 || totalLen != length) {
    return false;
  }
  if (operCount > r.left / OPER_HEAD_LEN) return false;
  a->opers.resize(operCount);
  for (uint32_t i = 0; i < operCount; i++) {
    if (!readOper(&r, &a->opers[i])) return false;
  }
  return r.left == 0;
}

// ---- writing the byte format ----

// The caller has checked that the whole archive fits before `end`.
uint8_t *writeItem(uint8_t *p, const uint8_t *end, const ArchiveItem &item) {
  storeLe(p, item.tag, 4);
  p[4] = item.type;
  p += ITEM_HEAD_LEN;
  if (item.type != ITEM_STR && item.type != ITEM_BLOB) {
    storeLe(p, item.number, s_intWidth[item.type]);
    return p + s_intWidth[item.type];
  }
  storeLe(p, item.length, LENGTH_FIELD);
  p += LENGTH_FIELD;
  if (item.length > 0) memcpy_s(p, static_cast<size_t>(end - p), item.bytes, item.length);
  p += item.length;
  if (item.type == ITEM_STR) *p++ = '\0';
  return p;
}

}  // namespace

ArchiveObj *createArchiveObj() { return newImpl(0, 0); }

ArchiveObj *createArchiveObjWithItemNum(uint32_t itemNum) { return newImpl(0, itemNum); }

ArchiveObj *createArchiveObjWithRecordNum(uint32_t operNum) { return newImpl(operNum, 0); }

ArchiveObj *newArchiveObj(uint32_t operNum, uint32_t itemNum) { return newImpl(operNum, itemNum); }

int32_t OArchiveStartObjOper(ArchiveObj *archive, uint64_t opcode) {
  if (archive == nullptr) return ARCHIVE_BAD_PARAM;
  return appendOper(implOf(archive), opcode);
}

int32_t IArchiveStartObjOper(ArchiveObj *archive, uint64_t *opcode) {
  if (archive == nullptr || opcode == nullptr) return ARCHIVE_BAD_PARAM;
  ArchiveImpl *a = implOf(archive);
  if (a->readNext >= a->opers.size()) return ARCHIVE_NO_OPERATION;
  a->readCur = a->readNext++;
  *opcode = a->opers[a->readCur].opcode;
  return ARCHIVE_OK;
}

int32_t getArchiveObjOperNum(const ArchiveObj *archive, uint32_t *operNum) {
  if (archive == nullptr || operNum == nullptr) return ARCHIVE_BAD_PARAM;
  *operNum = static_cast<uint32_t>(implOf(archive)->opers.size());
  return ARCHIVE_OK;
}

void mvArchiveObjFristOperPos(ArchiveObj *archive) {
  if (archive == nullptr) return;
  implOf(archive)->readCur = 0;
  implOf(archive)->readNext = 0;
}

int32_t mvArchiveObjLastOperPos(ArchiveObj *archive) {
  if (archive == nullptr) return ARCHIVE_BAD_PARAM;
  ArchiveImpl *a = implOf(archive);
  if (a->opers.empty()) return ARCHIVE_NO_OPERATION;
  a->readCur = static_cast<uint32_t>(a->opers.size() - 1);
  a->readNext = static_cast<uint32_t>(a->opers.size());
  return ARCHIVE_OK;
}

int32_t getArchiveObjLen(const ArchiveObj *archive, uint32_t *length) {
  if (archive == nullptr || length == nullptr) return ARCHIVE_BAD_PARAM;
  *length = implOf(archive)->serLen;
  return ARCHIVE_OK;
}

int32_t serArchiveObj(const ArchiveObj *archive, void *buffer, uint32_t length) {
  if (archive == nullptr || buffer == nullptr) return ARCHIVE_BAD_PARAM;
  const ArchiveImpl *a = implOf(archive);
  if (length < a->serLen) return ARCHIVE_SHORT_BUFFER;
  uint8_t *p = static_cast<uint8_t *>(buffer);
  const uint8_t *end = p + a->serLen;
  storeLe(p, ARCHIVE_MAGIC, 4);
  storeLe(p + 4, ARCHIVE_FORMAT_VERSION, 2);
  storeLe(p + 6, 0, 2);
  storeLe(p + 8, a->serLen, 4);
  storeLe(p + 12, a->opers.size(), 4);
  p += HEADER_LEN;
  for (const ArchiveOper &oper : a->opers) {
    storeLe(p, oper.opcode, 8);
    storeLe(p + 8, oper.items.size(), 4);
    p += OPER_HEAD_LEN;
    for (const ArchiveItem &item : oper.items) p = writeItem(p, end, item);
  }
  return ARCHIVE_OK;
}

ArchiveObj *deserArchiveObj(const void *buffer, uint32_t length) {
  if (buffer == nullptr || length < HEADER_LEN || length > ARCHIVE_MAX_LEN) return nullptr;
  ArchiveImpl *a = newImpl(0, 0);
  if (a == nullptr) return nullptr;
  // Parse our own copy: items point into it, and nobody can change it under us.
  a->input = static_cast<uint8_t *>(malloc(length));
  bool ok = a->input != nullptr && memcpy_s(a->input, length, buffer, length) == EOK_S;
  try {
    ok = ok && readArchive(a, length);
  } catch (const std::bad_alloc &) {
    ok = false;
  }
  if (!ok) {
    freeArchiveObj(a);
    return nullptr;
  }
  a->serLen = length;
  return a;
}

void freeArchiveObj(ArchiveObj *archive) {
  if (archive == nullptr) return;
  ArchiveImpl *a = implOf(archive);
  freeBlocks(a->blocks);
  free(a->input);
  delete a;
}
