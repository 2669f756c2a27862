// Write-transaction payload (message 45): the client serial id, the SetOpDes
// builder and the readers of its operations. Builders and readers are
// stateless and used by one thread per archive; the only shared state is the
// serial-id counter, taken under g_seri_id_count_lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/kemo_list.h"
#include "platform/kemo_value.h"
#include "syslib/archive/archive.h"

// Operations of a write transaction, in the order the builder writes them.
constexpr uint64_t SET_OP_DBID = 38;
constexpr uint64_t SET_OP_SERIID = 39;
constexpr uint64_t SET_OP_TABLE_NAMES = 40;  // always the last operation
constexpr uint64_t SET_OP_VERSION = 41;      // set the record version of a row
constexpr uint64_t SET_OP_INSERT = 42;
constexpr uint64_t SET_OP_UPDATE = 43;
constexpr uint64_t SET_OP_DELETE = 44;
constexpr uint64_t SET_OP_CREATE_TABLE = 89;
constexpr uint64_t SET_OP_DELETE_TABLE = 90;

// Tags.
constexpr uint32_t SET_TAG_SERIID_NUM = 2;
constexpr uint32_t SET_TAG_DBID = 3;
constexpr uint32_t SET_TAG_NUMBER = 4;
constexpr uint32_t SET_TAG_TABLE = 5;
constexpr uint32_t SET_TAG_KEY = 6;
constexpr uint32_t SET_TAG_COLUMN = 7;
constexpr uint32_t SET_TAG_TABLE_LEN = 8;
constexpr uint32_t SET_TAG_KEY_LEN = 9;
constexpr uint32_t SET_TAG_COLUMN_LEN = 10;
constexpr uint32_t SET_TAG_VALUE_TYPE = 11;
constexpr uint32_t SET_TAG_VALUE = 12;
constexpr uint32_t SET_TAG_TABLE_COUNT = 13;
constexpr uint32_t SET_TAG_TABLE_NAMES = 14;
constexpr uint32_t SET_TAG_SCHEMA = 15;  // also the serial-id blob of operation 39
constexpr uint32_t SET_TAG_DBID_AGAIN = 21;

constexpr uint32_t SET_ITEM_NUM = 22;  // item count the builder's archive is sized for
constexpr uint32_t SET_OP_DES_MAGIC = 0x3c3c3c3c;
constexpr uint32_t SET_TABLE_NAME_SIZE = 64;  // one slot of operation 40; names up to 63 bytes
constexpr uint32_t SET_PREV_KEY_SIZE = 256;   // previous-key buffer of addDifSetOpToArch

// ---- serial id ---------------------------------------------------------------
// The 16-byte id of one write request. It travels as a blob in the machine's
// (little-endian) byte order, so the layout is wire format. Readers get a
// pointer into the archive, which need not be aligned: the record is packed
// (alignment 1) with the fields at their natural offsets.
struct __attribute__((packed)) SerialId {
  uint16_t nodeId;
  uint16_t sid;
  uint16_t reserved;   // 0
  uint8_t padding[2];  // ignored by readers
  uint32_t time;       // local time in seconds
  uint32_t counter;    // process-wide counter
};
static_assert(sizeof(SerialId) == 16, "SerialId is 16 bytes on the wire");
static_assert(offsetof(SerialId, sid) == 2);
static_assert(offsetof(SerialId, reserved) == 4);
static_assert(offsetof(SerialId, time) == 8);
static_assert(offsetof(SerialId, counter) == 12);

constexpr uint32_t SERI_ID_STRING_SIZE = 64;

extern uint32_t g_seri_id_count;
extern std::mutex g_seri_id_count_lock;

// Fills node id, sid, reserved 0, local time and the next counter value.
void generateKEMOSeriId(SerialId *id);
// 1 when node id, sid, time and counter are equal (reserved and padding
// ignored), else 0; 0 for a null argument.
int32_t compareKEMOSeriId(const SerialId *a, const SerialId *b);
// Appends "node_sid_time_counter" to buffer (64 bytes, passed empty).
void seriIdtoString(const SerialId *id, char *buffer);
// Seeds the counter from the monotonic clock. The server calls neither.
int32_t initSeriIdModule(void);
void exitSeriIdModule(void);

// ---- typed values ------------------------------------------------------------------
// Puts (gets) a cell's value at tag with the item type of its KemoValueType:
// a STRING as a string (its length from the string when read), a BLOB as
// pointer and length. -1 without touching the archive for a type above 10.
int32_t putKemoValueToArch(ArchiveObj *archive, uint32_t tag, const KemoValue *cell);
int32_t getKemoValueFromArch(ArchiveObj *archive, uint32_t tag, KemoValue *cell);

// ---- column and table operations -------------------------------------------------
// One column or table operation while it is written or read. Strings point
// into the archive (readers) or to the caller's memory (writers).
struct SetItem {
  int64_t number;       // tag 4
  KemoValue cell;       // tags 11, 12
  const char *table;    // tag 5
  const char *key;      // tag 6
  const char *column;   // tag 7
  uint16_t tableLen;    // tag 8
  uint16_t keyLen;      // tag 9
  uint16_t columnLen;   // tag 10
  const char *schema;   // tag 15, the table name when absent
  const void *objDesc;  // set by the transaction check, never by readers
};
static_assert(sizeof(SetItem) == 80, "SetItem is 80 bytes");
static_assert(offsetof(SetItem, cell) == 8);
static_assert(offsetof(SetItem, table) == 32);
static_assert(offsetof(SetItem, tableLen) == 56);
static_assert(offsetof(SetItem, schema) == 64);

// One distinct table of a transaction being built.
struct SetTableNode {
  char name[SET_TABLE_NAME_SIZE];
  list_head list;
};
static_assert(sizeof(SetTableNode) == 80, "table node is 80 bytes");

// The builder of one transaction; its creator owns it and uses it on one
// thread from createSetOpDes to destorySetOpDes.
struct SetOpDes {
  uint32_t magic;       // SET_OP_DES_MAGIC while valid
  int32_t errFlag;      // -1 once any operation failed
  uint32_t errOpcode;   // opcode of the operation that failed last
  ArchiveObj *archive;  // sized for SET_ITEM_NUM items
  list_head tableList;  // SetTableNode, in first-use order
  uint32_t tableCount;
};

// ---- builder, in calling order ---------------------------------------------------
SetOpDes *createSetOpDes(void);
int32_t addSetDBIdToArch(ArchiveObj *archive, int32_t dbId);
int32_t addSetSeriIdToArch(ArchiveObj *archive, const SerialId *id);
// Appends one operation (42, 43, 44, 41, 89, 90); value null writes type 0
// with value 0. A failure marks the holder (errFlag -1, errOpcode) and the
// builder goes on; the caller drops a transaction whose flag is set. A table
// name longer than 63 bytes is refused, not cut.
int32_t createKemoSetOp(SetOpDes *des, const char *table, const char *key, const char *column,
                        const KemoValue *value, uint32_t opcode);
// Appends operation 40 from the holder's table list; 0 without adding it when
// the list is empty.
int32_t addSetTableNameToArch(ArchiveObj *archive, SetOpDes *des);
// Operation 40 from a names buffer of count 64-byte slots the caller holds.
int32_t addTableNameToArch(ArchiveObj *archive, const char *names, uint32_t count);
// Frees a valid holder with its list and archive; a holder without the magic
// is left alone ("Free invalid memory.").
void destorySetOpDes(SetOpDes *des);
int32_t checkSetOpDes(const SetOpDes *des);

// Starts `opcode` and puts the column-operation items of item (tags 4-12).
int32_t addSetOpToArch(ArchiveObj *archive, const SetItem *item, uint64_t opcode);
// Puts tag 12 with the item type of the cell's type; -1 for a type above 10.
int32_t setCellValToArchive(ArchiveObj *archive, const KemoValue *cell);
// Compact variant: tags 4, 5, 8 only when the table differs from prevTable
// (64 bytes), tags 6, 9 only when the key differs from prevKey (256 bytes).
// Its operations lack items the readers require; the server does not use it.
int32_t addDifSetOpToArch(ArchiveObj *archive, const SetItem *item, char *prevTable, char *prevKey,
                          uint64_t opcode);

// ---- readers (current operation) -------------------------------------------------
int32_t getSetDBIdFromArch(ArchiveObj *archive, int32_t *dbId);
// Points *id at the 16-byte blob of tag 15 inside the archive. Absent: *id is
// null and the result 0 (the transaction is accepted without a serial id).
// A blob that is not 16 bytes: *id null and -1.
int32_t getSetSeriIdFromArch(ArchiveObj *archive, const SerialId **id);
// Reads one column or table operation into item (zeroed first). -1 when a
// required item is missing, a length item disagrees with its string or the
// value type is above 10.
int32_t getSetOpFromArch(ArchiveObj *archive, SetItem *item);
int32_t tryGetSetOpFromArch(ArchiveObj *archive, SetItem *item, void *unused1, void *unused2, void *unused3);
// Reads tag 12 by the cell's type; -1 for a type above 10.
int32_t getCellValueByType(KemoValue *cell, ArchiveObj *archive);
// Operation 40: *names points at count 64-byte slots inside the archive.
// -1 when an item is missing, the blob is not count x 64 bytes or a slot
// holds no NUL.
int32_t getSetTableNamesFromArch(ArchiveObj *archive, const char **names, uint32_t *count);
