// Write-transaction payload: serial ids, the SetOpDes builder and the readers
// of operations 38-44, 89, 90 and 40. Any thread; a holder and its archive
// belong to one thread. The serial-id counter is the only shared state and is
// taken under g_seri_id_count_lock.
#include "messaging/set_payload.h"

#include <cstring>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"

#define KEMO_LOG_MODULE KEMO_PID_MEMORY

// The repeating lines: at most one per call site every 20 seconds.
#define SET_LOG_LIMITED(level, ...) \
  KEMO_LOG_LIMITED(20, 20, KEMO_PID_MEMORY, (level), KEMO_LOG_CODE, __VA_ARGS__)

// Next counter value to hand out. It wraps to 0 after 4294967295, so it identifies a transaction
// only together with the node, sid and time in SerialId.
uint32_t g_seri_id_count = 0;
std::mutex g_seri_id_count_lock;

// ---- serial id ---------------------------------------------------------------

void generateKEMOSeriId(SerialId *id) {
  // A null id is only logged. The caller gets no result code, so it has to pass a valid record.
  if (id == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "parameter is NULL");
    return;
  }
  uint64_t now = 0;
  (void)DRUK_GetLocalTime(&now);
  id->nodeId = getLocalNodeId();
  id->sid = getLocalSid();
  id->reserved = 0;
  // Not read by anyone, but never send stack garbage.
  id->padding[0] = 0;
  id->padding[1] = 0;
  // Only the low 32 bits of the local time are kept. Ids made within the same time value are told
  // apart by the counter.
  id->time = static_cast<uint32_t>(now);
  // The lock covers just the read and increment of the counter. Without it two threads could take
  // the same number and produce equal ids.
  std::lock_guard<std::mutex> guard(g_seri_id_count_lock);
  id->counter = g_seri_id_count++;
}

// Returns 1 for equal ids and 0 for different ones, the reverse of memcmp. A null argument also
// gives 0, so it counts as "not the same". The reserved and padding bytes take no part in the
// comparison.
int32_t compareKEMOSeriId(const SerialId *a, const SerialId *b) {
  if (a == nullptr || b == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "parameter is NULL");
    return 0;
  }
  return (a->nodeId == b->nodeId && a->sid == b->sid && a->time == b->time && a->counter == b->counter) ? 1
                                                                                                        : 0;
}

// Appends the four numbers joined by underscores: node 0, sid 7, time 100, counter 5 gives
// "0_7_100_5". Because it appends, buffer must already hold a terminated string, normally an empty
// one, and must have room for SERI_ID_STRING_SIZE bytes. There is no result code; a failed step
// ends the function early.
void seriIdtoString(const SerialId *id, char *buffer) {
  if (id == nullptr || buffer == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "parameter is NULL");
    return;
  }
  const uint32_t fields[4] = {id->nodeId, id->sid, id->time, id->counter};
  for (uint32_t i = 0; i < 4; i++) {
    // A 32-bit number has at most 10 digits, so 16 bytes hold it with its terminator.
    char scratch[16] = {0};
    if (sprintf_s(scratch, sizeof(scratch), "%u", fields[i]) < 0) {
      return;
    }
    if (i != 0 && strncat_s(buffer, SERI_ID_STRING_SIZE, "_", 1) != EOK_S) {
      return;
    }
    if (strncat_s(buffer, SERI_ID_STRING_SIZE, scratch, sizeof(scratch)) != EOK_S) {
      return;
    }
  }
}

// Seeds the counter with the low 32 bits of the nanosecond clock, so that a restarted process does
// not count from 0 again and repeat ids that the same node and sid gave out shortly before. Run it
// before the first id is generated, since it overwrites the counter.
int32_t initSeriIdModule(void) {
  std::lock_guard<std::mutex> guard(g_seri_id_count_lock);
  g_seri_id_count = static_cast<uint32_t>(DRUK_GetNanoSecond());
  KEMO_LOG(LOG_LEVEL_INFO, "Init seri num:%u", g_seri_id_count);
  return 0;
}

// The counter's mutex is statically initialised and lives as long as the
// process; nothing to destroy.
void exitSeriIdModule(void) {}

// ---- writers -------------------------------------------------------------------

SetOpDes *createSetOpDes(void) {
  SetOpDes *des = static_cast<SetOpDes *>(allocKemoMem(sizeof(SetOpDes)));
  if (des == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Create kemo set op desc fail, malloc memory failed.");
    return nullptr;
  }
  des->archive = createArchiveObjWithItemNum(SET_ITEM_NUM);
  if (des->archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "create list failed.");
    // The magic and the list head are not set yet, so destorySetOpDes cannot be used on this path;
    // the bare block is released directly.
    freeKemoMemSub(des);
    return nullptr;
  }
  des->magic = SET_OP_DES_MAGIC;
  // From here on errFlag only ever goes from 0 to -1. No function here resets it, so one failed
  // operation marks the whole holder.
  des->errFlag = 0;
  des->errOpcode = 0;
  INIT_LIST_HEAD(&des->tableList);
  des->tableCount = 0;
  return des;
}

// Starts a new operation in the archive and writes the same id under two tags. getSetDBIdFromArch
// reads back only the first of them.
int32_t addSetDBIdToArch(ArchiveObj *archive, int32_t dbId) {
  if (archive == nullptr || OArchiveStartObjOper(archive, SET_OP_DBID) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation start failed.");
    return -1;
  }
  archive->ops->putI32(archive, SET_TAG_DBID, dbId);
  archive->ops->putI32(archive, SET_TAG_DBID_AGAIN, dbId);
  // The puts return nothing that is checked here; the archive keeps the error in its status, so
  // one query after the last put covers both.
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set dbid failed.");
    return -1;
  }
  return 0;
}

int32_t addSetSeriIdToArch(ArchiveObj *archive, const SerialId *id) {
  if (id == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Seri id is NULL, add seriid to archive failed.");
    return -1;
  }
  if (archive == nullptr || OArchiveStartObjOper(archive, SET_OP_SERIID) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set seriId failed.");
    return -1;
  }
  archive->ops->putU64(archive, SET_TAG_SERIID_NUM, 0);
  // The struct goes out as raw bytes, so its layout and size are part of the message format:
  // getSetSeriIdFromArch refuses a blob of any other length. The tag is the one that carries the
  // schema string in column operations; the two uses lie in different operations.
  archive->ops->putBlob(archive, SET_TAG_SCHEMA, id, sizeof(SerialId));
  if (archive->ops->status(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set seriId failed.");
    return -1;
  }
  return 0;
}

// Chooses the put by cell->type. The result only says whether the type is known; for an unknown
// one nothing is put. Whether the put itself worked must be asked from the archive's status by the
// caller.
int32_t putKemoValueToArch(ArchiveObj *archive, uint32_t tag, const KemoValue *cell) {
  const ArchiveOps *ops = archive->ops;
  switch (cell->type) {
    case KEMO_VALUE_INT8:
      ops->putI8(archive, tag, cell->value.i8);
      break;
    case KEMO_VALUE_INT16:
      ops->putI16(archive, tag, cell->value.i16);
      break;
    case KEMO_VALUE_INT32:
      ops->putI32(archive, tag, cell->value.i32);
      break;
    case KEMO_VALUE_INT64:
      ops->putI64(archive, tag, cell->value.i64);
      break;
    case KEMO_VALUE_UINT8:
      ops->putU8(archive, tag, cell->value.u8);
      break;
    case KEMO_VALUE_UINT16:
      ops->putU16(archive, tag, cell->value.u16);
      break;
    case KEMO_VALUE_UINT32:
      ops->putU32(archive, tag, cell->value.u32);
      break;
    case KEMO_VALUE_UINT64:
    case KEMO_VALUE_UINT64_2:
      ops->putU64(archive, tag, cell->value.u64);
      break;
    case KEMO_VALUE_STRING:
      ops->putStr(archive, tag, cell->value.str);
      break;
    case KEMO_VALUE_BLOB:
      // A blob takes its size from cell->length, which the caller must have set. The string case
      // above does not look at that field.
      ops->putBlob(archive, tag, cell->value.blob, cell->length);
      break;
    default:
      return -1;
  }
  return 0;
}

// Counterpart of putKemoValueToArch: a type added to one switch needs a case in the other. The
// caller fills cell->type beforehand, as it selects both the getter and the union member. As with
// the writer, read errors show only in the archive's status.
int32_t getKemoValueFromArch(ArchiveObj *archive, uint32_t tag, KemoValue *cell) {
  const ArchiveOps *ops = archive->ops;
  switch (cell->type) {
    case KEMO_VALUE_INT8:
      ops->getI8(archive, tag, &cell->value.i8);
      break;
    case KEMO_VALUE_INT16:
      ops->getI16(archive, tag, &cell->value.i16);
      break;
    case KEMO_VALUE_INT32:
      ops->getI32(archive, tag, &cell->value.i32);
      break;
    case KEMO_VALUE_INT64:
      ops->getI64(archive, tag, &cell->value.i64);
      break;
    case KEMO_VALUE_UINT8:
      ops->getU8(archive, tag, &cell->value.u8);
      break;
    case KEMO_VALUE_UINT16:
      ops->getU16(archive, tag, &cell->value.u16);
      break;
    case KEMO_VALUE_UINT32:
      ops->getU32(archive, tag, &cell->value.u32);
      break;
    case KEMO_VALUE_UINT64:
    case KEMO_VALUE_UINT64_2:
      ops->getU64(archive, tag, &cell->value.u64);
      break;
    case KEMO_VALUE_STRING:
      ops->getStr(archive, tag, &cell->value.str);
      // The length of a string is measured here rather than taken from the message; a null string
      // gets length 0.
      cell->length = cell->value.str != nullptr ? static_cast<uint32_t>(strlen(cell->value.str)) : 0;
      break;
    case KEMO_VALUE_BLOB:
      ops->getBlob(archive, tag, &cell->value.blob, &cell->length);
      break;
    default:
      return -1;
  }
  return 0;
}

int32_t setCellValToArchive(ArchiveObj *archive, const KemoValue *cell) {
  if (putKemoValueToArch(archive, SET_TAG_VALUE, cell) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "unknown db type:%d.", static_cast<int>(cell->type));
    KEMO_LOG(LOG_LEVEL_WARN, "set cell value to archive failed.");
    return -1;
  }
  return 0;
}

// Puts tags 7, 10, 11 and the value: the part every column operation shares.
static int32_t putSetColumnAndValue(ArchiveObj *archive, const SetItem *item) {
  archive->ops->putStr(archive, SET_TAG_COLUMN, item->column);
  archive->ops->putU16(archive, SET_TAG_COLUMN_LEN, item->columnLen);
  // The type is sent beside the value because getSetOpFromArch needs it to choose a getter.
  archive->ops->putU16(archive, SET_TAG_VALUE_TYPE, static_cast<uint16_t>(item->cell.type));
  return setCellValToArchive(archive, &item->cell);
}

// Writes one complete column operation. item->schema is not sent, so getSetOpFromArch falls back
// to the table name for such an operation. On failure the started operation is not taken back, so
// the archive should not be used further.
int32_t addSetOpToArch(ArchiveObj *archive, const SetItem *item, uint64_t opcode) {
  if (archive == nullptr || item == nullptr || OArchiveStartObjOper(archive, opcode) != 0) {
    SET_LOG_LIMITED(LOG_LEVEL_WARN, "Serialize set operation start failed.");
    return -1;
  }
  const ArchiveOps *ops = archive->ops;
  ops->putI64(archive, SET_TAG_NUMBER, item->number);
  ops->putStr(archive, SET_TAG_TABLE, item->table);
  ops->putU16(archive, SET_TAG_TABLE_LEN, item->tableLen);
  ops->putStr(archive, SET_TAG_KEY, item->key);
  ops->putU16(archive, SET_TAG_KEY_LEN, item->keyLen);
  if (putSetColumnAndValue(archive, item) != 0) {
    return -1;
  }
  if (ops->status(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  return 0;
}

// Writes a column operation without the table or key that the previous one already gave. For rows
// (t1,k1), (t1,k2), (t2,k2) the first carries both, the second only the key, the third only the
// table. The caller owns both buffers and must set them to "" for each new archive, or the first
// row could lack its names. After -1 they may already name the failed row.
int32_t addDifSetOpToArch(ArchiveObj *archive, const SetItem *item, char *prevTable, char *prevKey,
                          uint64_t opcode) {
  if (archive == nullptr || item == nullptr || prevTable == nullptr || prevKey == nullptr ||
      item->table == nullptr || item->key == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  if (OArchiveStartObjOper(archive, opcode) != 0) {
    SET_LOG_LIMITED(LOG_LEVEL_WARN, "Serialize set operation start failed.");
    return -1;
  }
  const ArchiveOps *ops = archive->ops;
  // The number travels with the table name, so it is sent only when the table changes; rows of one
  // table are expected to share it.
  if (strncmp(item->table, prevTable, SET_TABLE_NAME_SIZE) != 0) {
    ops->putI64(archive, SET_TAG_NUMBER, item->number);
    ops->putStr(archive, SET_TAG_TABLE, item->table);
    ops->putU16(archive, SET_TAG_TABLE_LEN, item->tableLen);
    // A name that does not fit leaves "" behind, so the next one is put again.
    (void)strncpy_s(prevTable, SET_TABLE_NAME_SIZE, item->table, SET_TABLE_NAME_SIZE - 1);
  }
  // prevKey always ends within SET_PREV_KEY_SIZE bytes, so a key too long for it differs from it
  // at the latest in the last byte compared. Such a key is sent with every row and never left out
  // by mistake.
  if (strncmp(item->key, prevKey, SET_PREV_KEY_SIZE) != 0) {
    ops->putStr(archive, SET_TAG_KEY, item->key);
    ops->putU16(archive, SET_TAG_KEY_LEN, item->keyLen);
    (void)strncpy_s(prevKey, SET_PREV_KEY_SIZE, item->key, SET_PREV_KEY_SIZE - 1);
  }
  if (putSetColumnAndValue(archive, item) != 0) {
    return -1;
  }
  if (ops->status(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  return 0;
}

// A later failure overwrites errOpcode, so it names the last operation that failed, not the first.
static void markSetOpFailed(SetOpDes *des, uint32_t opcode) {
  des->errFlag = -1;
  des->errOpcode = opcode;
}

// Records table in the holder's list once, in first-use order.
static int32_t addTableNameToKemoSet(SetOpDes *des, const char *table) {
  if (table == nullptr) {
    return -1;
  }
  size_t length = strlen(table);
  // SET_TABLE_NAME_SIZE includes the terminator, so the longest accepted name has one byte less.
  if (length >= SET_TABLE_NAME_SIZE) {
    // Cutting it would publish the transaction under another table's name.
    KEMO_LOG(LOG_LEVEL_WARN, "Table name(%.63s...) is longer than %u bytes.", table, SET_TABLE_NAME_SIZE - 1);
    return -1;
  }
  SetTableNode *node = nullptr;
  list_for_each_entry(node, &des->tableList, list) {
    if (kemoStrncmp(node->name, table, static_cast<uint32_t>(length)) == 0) {
      return 0;
    }
  }
  node = static_cast<SetTableNode *>(allocKemoMem(sizeof(SetTableNode)));
  if (node == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Allocate memory for table list node failed.");
    return -1;
  }
  (void)strncpy_s(node->name, sizeof(node->name), table, length);
  list_add_tail(&node->list, &des->tableList);
  // tableCount must stay equal to the number of nodes: addSetTableNameToArch sizes its blob by it.
  des->tableCount++;
  return 0;
}

// Lengths travel as u16: a longer text would arrive with a wrong length.
static bool fitsU16(const char *text, uint16_t *length) {
  // A null text counts as length 0 and passes. 65535 bytes still fit; 65536 are refused and leave
  // *length untouched.
  size_t n = text != nullptr ? strlen(text) : 0;
  if (n > UINT16_MAX) {
    return false;
  }
  *length = static_cast<uint16_t>(n);
  return true;
}

// Adds one operation to the holder's archive and its table to the holder's list. Each failure past
// the null check is also kept in errFlag and errOpcode, so a caller may add many operations and
// look at the flag once at the end. The return value after the archive step is that of the table
// list, so an archive failure shows in the flag alone.
int32_t createKemoSetOp(SetOpDes *des, const char *table, const char *key, const char *column,
                        const KemoValue *value, uint32_t opcode) {
  if (des == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo set operation fail, set is NULL.");
    return -1;
  }
  SetItem *item = static_cast<SetItem *>(allocKemoMem(sizeof(SetItem)));
  if (item == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Create set item fail, malloc memory failed.");
    markSetOpFailed(des, opcode);
    return -1;
  }
  // The item only borrows the caller's strings; freeing it later releases the struct and not the
  // texts.
  item->table = table;
  item->key = key;
  item->column = column;
  if (!fitsU16(table, &item->tableLen) || !fitsU16(key, &item->keyLen) ||
      !fitsU16(column, &item->columnLen)) {
    KEMO_LOG(LOG_LEVEL_WARN, "create kemo set oper fail, name or key longer than %u bytes.", UINT16_MAX);
    freeKemoMemSub(item);
    markSetOpFailed(des, opcode);
    return -1;
  }
  if (value != nullptr) {
    item->cell = *value;
  }
  if (addSetOpToArch(des->archive, item, opcode) != 0) {
    markSetOpFailed(des, opcode);
    SET_LOG_LIMITED(LOG_LEVEL_WARN,
                    "create kemo set oper fail, add set oper to archive fail.table(%s), column(%s)",
                    table != nullptr ? table : "", column != nullptr ? column : "");
  }
  freeKemoMemSub(item);
  // A null table got through fitsU16 with length 0; it is refused here and marks the holder
  // failed.
  int32_t ret = addTableNameToKemoSet(des, table);
  if (ret != 0) {
    markSetOpFailed(des, opcode);
  }
  return ret;
}

// Starts operation 40 and puts the count and the names blob.
static int32_t putTableNameOper(ArchiveObj *archive, const void *names, uint32_t count) {
  if (OArchiveStartObjOper(archive, SET_OP_TABLE_NAMES) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set table name operation start failed.");
    return -1;
  }
  archive->ops->putU32(archive, SET_TAG_TABLE_COUNT, count);
  // This 32-bit product cannot wrap because both callers test the count with tableCountFits first.
  archive->ops->putBlob(archive, SET_TAG_TABLE_NAMES, names, count * SET_TABLE_NAME_SIZE);
  if (archive->ops->status(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  return 0;
}

// Table counts whose names blob still fits a signed 32-bit allocation size.
static bool tableCountFits(uint32_t count) {
  // The count is widened before multiplying. In 32 bits the product of a huge count would wrap and
  // could look small enough.
  return static_cast<uint64_t>(count) * SET_TABLE_NAME_SIZE <= static_cast<uint64_t>(INT32_MAX);
}

// Packs the table list into one block of fixed-size slots, name i at offset i *
// SET_TABLE_NAME_SIZE, and sends it as a single blob. Call it after the last createKemoSetOp, as
// tables added later are not in the blob.
int32_t addSetTableNameToArch(ArchiveObj *archive, SetOpDes *des) {
  if (archive == nullptr || des == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  // Without tables no operation 40 is written, yet the result is 0; callers cannot tell this from
  // a written list by the return value.
  if (des->tableCount == 0) {
    SET_LOG_LIMITED(LOG_LEVEL_WARN, "No tables has been add to setOpDes, please check KEMO interface use.");
    return 0;
  }
  // A count that is too large gives null here and so shares the error path of a failed allocation.
  char *names =
      tableCountFits(des->tableCount)
          ? static_cast<char *>(allocKemoMem(static_cast<int32_t>(des->tableCount * SET_TABLE_NAME_SIZE)))
          : nullptr;
  if (names == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Allocate memory for table info failed.");
    return -1;
  }
  uint32_t slot = 0;
  SetTableNode *node = nullptr;
  list_for_each_entry(node, &des->tableList, list) {
    // Keeps the copy inside the block, which has room for exactly tableCount slots, should the
    // list ever be longer.
    if (slot == des->tableCount) {
      break;
    }
    (void)memcpy_s(names + slot * SET_TABLE_NAME_SIZE, SET_TABLE_NAME_SIZE, node->name, SET_TABLE_NAME_SIZE);
    slot++;
  }
  int32_t ret = putTableNameOper(archive, names, des->tableCount);
  freeKemoMemSub(names);
  return ret;
}

// Variant for names already packed in slots of SET_TABLE_NAME_SIZE bytes. The caller vouches that
// the block really holds count slots. Null names are accepted with count 0, which writes an
// operation with an empty blob.
int32_t addTableNameToArch(ArchiveObj *archive, const char *names, uint32_t count) {
  if (archive == nullptr || (names == nullptr && count != 0) || !tableCountFits(count)) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  return putTableNameOper(archive, names, count);
}

// Frees the table nodes, the archive and the holder itself, so no pointer to any of them may be
// used afterwards. A block without the magic is logged and left alone.
void destorySetOpDes(SetOpDes *des) {
  if (des == nullptr) {
    return;
  }
  if (des->magic != SET_OP_DES_MAGIC) {
    KEMO_LOG(LOG_LEVEL_ERR, "Free invalid memory.");
    return;
  }
  list_head *pos = nullptr;
  list_head *next = nullptr;
  // The safe form of the loop saves the next node first, because the current one is freed in the
  // body.
  list_for_each_safe(pos, next, &des->tableList) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, SetTableNode, list));
    des->tableCount--;
  }
  freeArchiveObj(des->archive);
  des->archive = nullptr;
  des->magic = 0;
  freeKemoMemSub(des);
}

// Tests only the pointer and the magic. A holder whose errFlag is set still passes, so callers
// must check that flag separately.
int32_t checkSetOpDes(const SetOpDes *des) {
  if (des == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Check set op param is null.");
    return -1;
  }
  if (des->magic != SET_OP_DES_MAGIC) {
    KEMO_LOG(LOG_LEVEL_WARN, "Check set op magic error.");
    return -1;
  }
  return 0;
}

// ---- readers ---------------------------------------------------------------------

int32_t getSetDBIdFromArch(ArchiveObj *archive, int32_t *dbId) {
  if (archive == nullptr || dbId == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set dbid failed.");
    return -1;
  }
  // Reads from the operation the archive currently stands in. None of the readers here starts an
  // operation; the caller does that first.
  archive->ops->getI32(archive, SET_TAG_DBID, dbId);
  if (archive->ops->status(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set dbid failed.");
    return -1;
  }
  return 0;
}

// Result 0 has two meanings: *id points to the received id, or it is null because the message has
// none. Callers must test *id before using it. The record is not copied; the pointer is the one
// getBlob returned.
int32_t getSetSeriIdFromArch(ArchiveObj *archive, const SerialId **id) {
  if (archive == nullptr || id == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Serialize set seriId failed.");
    return -1;
  }
  *id = nullptr;
  const void *data = nullptr;
  uint32_t length = 0;
  archive->ops->getBlob(archive, SET_TAG_SCHEMA, &data, &length);
  if (archive->ops->status(archive) != 0) {
    // Older clients send no serial id: accepted, the repeat test is skipped.
    archive->ops->clearError(archive);
    KEMO_LOG(LOG_LEVEL_ERR, "Serialize set seriId failed.");
    return 0;
  }
  // The blob is about to be viewed as a SerialId, so a shorter one would be read past its end.
  if (length != sizeof(SerialId)) {
    KEMO_LOG(LOG_LEVEL_ERR, "Serialize set seriId failed, length %u.", length);
    return -1;
  }
  *id = static_cast<const SerialId *>(data);
  return 0;
}

int32_t getCellValueByType(KemoValue *cell, ArchiveObj *archive) {
  if (getKemoValueFromArch(archive, SET_TAG_VALUE, cell) != 0) {
    // A value that cannot be read must not be applied as a zero.
    KEMO_LOG(LOG_LEVEL_WARN, "unknown db type:%d.", static_cast<int>(cell->type));
    return -1;
  }
  return 0;
}

// A length item that disagrees with its string would make consumers read
// past the string's end.
static bool lengthMatches(const char *text, uint16_t length) {
  return text != nullptr && strlen(text) == length;
}

// Reads one column operation and accepts it only if every item but the schema is present and each
// length equals its string's. The strings are not copied here. On -1 the item may be partly filled
// and must not be used.
int32_t getSetOpFromArch(ArchiveObj *archive, SetItem *item) {
  if (archive == nullptr || item == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  (void)memset_s(item, sizeof(SetItem), 0, sizeof(SetItem));
  const ArchiveOps *ops = archive->ops;
  uint16_t type = 0;
  ops->getI64(archive, SET_TAG_NUMBER, &item->number);
  ops->getStr(archive, SET_TAG_TABLE, &item->table);
  ops->getU16(archive, SET_TAG_TABLE_LEN, &item->tableLen);
  ops->getStr(archive, SET_TAG_KEY, &item->key);
  ops->getU16(archive, SET_TAG_KEY_LEN, &item->keyLen);
  ops->getStr(archive, SET_TAG_COLUMN, &item->column);
  ops->getU16(archive, SET_TAG_COLUMN_LEN, &item->columnLen);
  ops->getU16(archive, SET_TAG_VALUE_TYPE, &type);
  // Must come before the value is read, since getCellValueByType selects the getter by this type.
  item->cell.type = type;
  int32_t valueRet = getCellValueByType(&item->cell, archive);
  // Table "users" passes with length 5 and is refused with 4 or 6. The status has to be checked
  // before the schema is read: that item may be missing, and clearing its error would also wipe
  // out an error of a required item.
  if (ops->status(archive) != 0 || valueRet != 0 || !lengthMatches(item->table, item->tableLen) ||
      !lengthMatches(item->key, item->keyLen) || !lengthMatches(item->column, item->columnLen)) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  ops->getStr(archive, SET_TAG_SCHEMA, &item->schema);
  if (ops->status(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "Get table schema failed, use table name(%s).", item->table);
    // The error stays in the archive until cleared, and later reads would otherwise seem to have
    // failed.
    ops->clearError(archive);
    item->schema = item->table;
  }
  return 0;
}

// The three extra pointers are ignored; the result is exactly that of getSetOpFromArch.
int32_t tryGetSetOpFromArch(ArchiveObj *archive, SetItem *item, void *unused1, void *unused2, void *unused3) {
  (void)unused1;
  (void)unused2;
  (void)unused3;
  return getSetOpFromArch(archive, item);
}

// Gives back the packed names without copying them: name i starts at i * SET_TABLE_NAME_SIZE. Both
// outputs are written only on success.
int32_t getSetTableNamesFromArch(ArchiveObj *archive, const char **names, uint32_t *count) {
  if (archive == nullptr || names == nullptr || count == nullptr) {
    SET_LOG_LIMITED(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  uint32_t n = 0;
  const void *blob = nullptr;
  uint32_t length = 0;
  archive->ops->getU32(archive, SET_TAG_TABLE_COUNT, &n);
  archive->ops->getBlob(archive, SET_TAG_TABLE_NAMES, &blob, &length);
  if (archive->ops->status(archive) != 0) {
    SET_LOG_LIMITED(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  // The count comes from the sender: it must describe exactly the blob, and
  // every slot must hold a terminated name.
  bool ok = static_cast<uint64_t>(n) * SET_TABLE_NAME_SIZE == length;
  const char *slots = static_cast<const char *>(blob);
  // Runs only once the count matches the blob length, so each slot lies inside the blob. Count 0
  // with an empty blob is accepted without reading anything.
  for (uint32_t i = 0; ok && i < n; i++) {
    ok = memchr(slots + static_cast<size_t>(i) * SET_TABLE_NAME_SIZE, '\0', SET_TABLE_NAME_SIZE) != nullptr;
  }
  if (!ok) {
    SET_LOG_LIMITED(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  *names = slots;
  *count = n;
  return 0;
}
