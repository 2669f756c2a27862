// ArchiveObj: the payload of every message and of every replicated value.
//
// An archive is an ordered list of operations (a 64-bit opcode each) holding
// typed items addressed by tag. It has no shared state and no lock: one
// thread uses an archive at a time. The byte format (stored in Paxos logs,
// so a file format) is documented in README.md beside this header.
#pragma once

#include <cstddef>
#include <cstdint>

struct ArchiveObj;

// Status codes. 0 is success; ARCHIVE_ITEM_ABSENT is what readers treat as
// "optional item missing", so it must never change.
constexpr int32_t ARCHIVE_OK = 0;
constexpr int32_t ARCHIVE_ITEM_ABSENT = 0x1000300;    // tag not in the current operation
constexpr int32_t ARCHIVE_TYPE_MISMATCH = 0x1000301;  // get with another type than the put
constexpr int32_t ARCHIVE_DUPLICATE_TAG = 0x1000302;  // put of a tag the operation already holds
constexpr int32_t ARCHIVE_BAD_PARAM = 0x1000303;      // null archive, destination or value
constexpr int32_t ARCHIVE_NO_MEMORY = 0x1000304;
constexpr int32_t ARCHIVE_TOO_BIG = 0x1000305;       // serialised form would pass ARCHIVE_MAX_LEN
constexpr int32_t ARCHIVE_NO_OPERATION = 0x1000306;  // no (further) operation to move to
constexpr int32_t ARCHIVE_SHORT_BUFFER = 0x1000307;  // serArchiveObj buffer too small
constexpr int32_t ARCHIVE_UNSUPPORTED = 0x1000308;   // one of the three unused table slots

// Largest serialised archive, built or read. Bounds the memory that any
// input can make the reader allocate (a few times its own length).
constexpr uint32_t ARCHIVE_MAX_LEN = 64u * 1024u * 1024u;

// The item operations of every archive, reached as archive->ops->putU32(...).
// Puts go to the last operation (an implicit operation 0 when none was
// started); gets read the current operation. Neither returns a result:
// a failure sets the archive's sticky status, read with status() and reset
// with clearError(). A failed get leaves its destination untouched. Strings
// and blobs returned by gets point into the archive and stay valid until
// freeArchiveObj, whatever is put afterwards.
struct ArchiveOps {
  void (*putStr)(ArchiveObj *archive, uint32_t tag, const char *value);
  void (*putU64)(ArchiveObj *archive, uint32_t tag, uint64_t value);
  void (*putU32)(ArchiveObj *archive, uint32_t tag, uint32_t value);
  void (*putU16)(ArchiveObj *archive, uint32_t tag, uint16_t value);
  void (*putU8)(ArchiveObj *archive, uint32_t tag, uint8_t value);
  void (*putI64)(ArchiveObj *archive, uint32_t tag, int64_t value);
  void (*putI32)(ArchiveObj *archive, uint32_t tag, int32_t value);
  void (*putI16)(ArchiveObj *archive, uint32_t tag, int16_t value);
  void (*putI8)(ArchiveObj *archive, uint32_t tag, int8_t value);
  void (*putBlob)(ArchiveObj *archive, uint32_t tag, const void *data, uint32_t length);
  int32_t (*status)(const ArchiveObj *archive);
  void (*getStr)(ArchiveObj *archive, uint32_t tag, const char **value);
  void (*getU64)(ArchiveObj *archive, uint32_t tag, uint64_t *value);
  void (*getU32)(ArchiveObj *archive, uint32_t tag, uint32_t *value);
  void (*getU16)(ArchiveObj *archive, uint32_t tag, uint16_t *value);
  void (*getU8)(ArchiveObj *archive, uint32_t tag, uint8_t *value);
  void (*getI64)(ArchiveObj *archive, uint32_t tag, int64_t *value);
  void (*getI32)(ArchiveObj *archive, uint32_t tag, int32_t *value);
  void (*getI16)(ArchiveObj *archive, uint32_t tag, int16_t *value);
  void (*getI8)(ArchiveObj *archive, uint32_t tag, int8_t *value);
  void (*getBlob)(ArchiveObj *archive, uint32_t tag, const void **data, uint32_t *length);
  void (*reserved1)(ArchiveObj *archive);  // unused: set ARCHIVE_UNSUPPORTED
  void (*reserved2)(ArchiveObj *archive);
  void (*reserved3)(ArchiveObj *archive);
  void (*clearError)(ArchiveObj *archive);
};

// The table's order is part of the interface: pin it.
constexpr size_t ARCHIVE_OPS_SLOT = sizeof(void (*)());
static_assert(sizeof(ArchiveOps) == 25 * ARCHIVE_OPS_SLOT);
static_assert(offsetof(ArchiveOps, putBlob) == 9 * ARCHIVE_OPS_SLOT);
static_assert(offsetof(ArchiveOps, status) == 10 * ARCHIVE_OPS_SLOT);
static_assert(offsetof(ArchiveOps, getStr) == 11 * ARCHIVE_OPS_SLOT);
static_assert(offsetof(ArchiveOps, getBlob) == 20 * ARCHIVE_OPS_SLOT);
static_assert(offsetof(ArchiveOps, clearError) == 24 * ARCHIVE_OPS_SLOT);

// What callers see of an archive; the rest is private to archive.cpp.
struct ArchiveObj {
  const ArchiveOps *ops;
};

// Creation. The counts are sizing hints, never limits. Null when out of memory.
ArchiveObj *createArchiveObj();
ArchiveObj *createArchiveObjWithItemNum(uint32_t itemNum);
ArchiveObj *createArchiveObjWithRecordNum(uint32_t operNum);
ArchiveObj *newArchiveObj(uint32_t operNum, uint32_t itemNum);

// Appends an operation; later puts go to it.
int32_t OArchiveStartObjOper(ArchiveObj *archive, uint64_t opcode);
// Makes the next operation current for gets and gives its opcode. The first
// call after creation, deserialisation or mvArchiveObjFristOperPos gives the
// first operation; past the last one it fails with ARCHIVE_NO_OPERATION.
int32_t IArchiveStartObjOper(ArchiveObj *archive, uint64_t *opcode);
int32_t getArchiveObjOperNum(const ArchiveObj *archive, uint32_t *operNum);
// Rewinds reading: gets read the first operation, and so does the next
// IArchiveStartObjOper.
void mvArchiveObjFristOperPos(ArchiveObj *archive);
// Makes the last operation current; a following IArchiveStartObjOper fails
// unless an operation is appended first. ARCHIVE_NO_OPERATION when empty.
int32_t mvArchiveObjLastOperPos(ArchiveObj *archive);

// Serialised length, and the serialised bytes into a buffer of at least
// that length.
int32_t getArchiveObjLen(const ArchiveObj *archive, uint32_t *length);
int32_t serArchiveObj(const ArchiveObj *archive, void *buffer, uint32_t length);
// Reads exactly `length` bytes (a copy is kept; the buffer stays the
// caller's). Null for anything but one well-formed archive of that length.
// The first operation is current; the archive can be appended to.
ArchiveObj *deserArchiveObj(const void *buffer, uint32_t length);
// Frees the archive and everything gets pointed into. Null is ignored.
void freeArchiveObj(ArchiveObj *archive);
