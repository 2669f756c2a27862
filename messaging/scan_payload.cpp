// Scan request payload: writers and readers of the scan operations 26-33,
// 51, 52, 73, 74, 87 and the table schema items 15 and 16. Stateless; any
// thread, one thread per archive; no lock.
#include "messaging/scan_payload.h"

#include "messaging/set_payload.h"
#include "platform/dbg_log.h"

#define KEMO_LOG_MODULE KEMO_PID_MEMORY

// Every scan writer: check the required arguments, start the operation, put
// the items through its part, which checks the status once.
static int32_t startScanOper(ArchiveObj *archive, uint64_t opcode, const char *what) {
  // The caller sees -1 whatever the archive returned; the real code appears in the log alone. The
  // archive must be non-null, which the writers check beforehand.
  int32_t ret = OArchiveStartObjOper(archive, opcode);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start archive failed (error code:%d) when %s.", ret, what);
    return -1;
  }
  return 0;
}

// Turns the archive status of a part into the 0 or -1 that the writers return, and logs the
// original code.
static int32_t finishScanPart(int32_t status, const char *what) {
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "serialize archive failed (error code:%d) when %s.", status, what);
    return -1;
  }
  return 0;
}

// Returns -1 so that a writer can return the call directly. It runs before an operation is
// started, so the archive is left as it was.
static int32_t paramIsNull(const char *what) {
  KEMO_LOG(LOG_LEVEL_WARN, "%s to archive failed, param is NULL", what);
  return -1;
}

// ---- parts ---------------------------------------------------------------------------

int32_t OArchiveDBIdDes(ArchiveObj *archive, int32_t dbId) {
  // Like the other parts, this puts its items into the operation that is current and returns the
  // raw archive status. It starts no operation and does not check the archive for null; the
  // addScan functions do both.
  archive->ops->putI32(archive, SCAN_TAG_DBID, dbId);
  return archive->ops->status(archive);
}

// The table and column tags are shared by the column, where, join and order operations. The opcode
// tells them apart, so a reader must know which operation is current.
int32_t OArchiveScanColumn(ArchiveObj *archive, const char *table, const char *column) {
  archive->ops->putStr(archive, SCAN_TAG_TABLE, table);
  archive->ops->putStr(archive, SCAN_TAG_COLUMN, column);
  return archive->ops->status(archive);
}

int32_t OArchiveScanAllColumn(ArchiveObj *archive, const char *table) {
  archive->ops->putStr(archive, SCAN_TAG_ALL_TABLE, table);
  return archive->ops->status(archive);
}

int32_t OArchiveAggregation(ArchiveObj *archive, const char *table, const char *column, const char *alias,
                            uint32_t kind) {
  archive->ops->putStr(archive, SCAN_TAG_AGG_TABLE, table);
  // A null column stands for the whole row, as in COUNT(*). It travels as "*", so the reader gets
  // that text back and cannot tell it from a caller who passed "*".
  archive->ops->putStr(archive, SCAN_TAG_AGG_COLUMN, column != nullptr ? column : "*");
  archive->ops->putStr(archive, SCAN_TAG_AGG_ALIAS, alias);
  archive->ops->putU32(archive, SCAN_TAG_AGG_KIND, kind);
  return archive->ops->status(archive);
}

int32_t OArchiveScanWhere(ArchiveObj *archive, const char *table, const char *column, uint32_t oper,
                          const KemoValue *value) {
  // Checked before the first put, so a refused value adds no items. addScanWhereToArch repeats the
  // test because here the operation has already been started.
  if (value == nullptr || value->type > KEMO_VALUE_TYPE_LAST) {
    KEMO_LOG(LOG_LEVEL_WARN, "parse where condition from archive fail, the value type is undefine.");
    return -1;
  }
  archive->ops->putStr(archive, SCAN_TAG_TABLE, table);
  archive->ops->putStr(archive, SCAN_TAG_COLUMN, column);
  archive->ops->putU32(archive, SCAN_TAG_OPERATOR, oper);
  // The type travels as an item of its own: IArchiveScanWhere needs it to know how to read the
  // value item.
  archive->ops->putU32(archive, SCAN_TAG_VALUE_TYPE, value->type);
  (void)putKemoValueToArch(archive, SCAN_TAG_VALUE, value);
  return archive->ops->status(archive);
}

int32_t OArchiveScanSimpleWhere(ArchiveObj *archive, const char *text) {
  archive->ops->putStr(archive, SCAN_TAG_SIMPLE_WHERE, text);
  return archive->ops->status(archive);
}

// The left side uses the common table and column tags, the joined side has its own two; with
// shared tags the sides could not be told apart in one operation.
int32_t OArchiveScanJoin(ArchiveObj *archive, const ScanJoinDes *join) {
  archive->ops->putStr(archive, SCAN_TAG_TABLE, join->table);
  archive->ops->putStr(archive, SCAN_TAG_COLUMN, join->column);
  archive->ops->putStr(archive, SCAN_TAG_JOIN_TABLE, join->joinTable);
  archive->ops->putStr(archive, SCAN_TAG_JOIN_COLUMN, join->joinColumn);
  return archive->ops->status(archive);
}

// The direction is neither checked nor mapped; IArchiveScanOrder returns the same number.
int32_t OArchiveScanOrder(ArchiveObj *archive, const char *table, const char *column, uint32_t direction) {
  archive->ops->putStr(archive, SCAN_TAG_TABLE, table);
  archive->ops->putStr(archive, SCAN_TAG_COLUMN, column);
  archive->ops->putU32(archive, SCAN_TAG_DIRECTION, direction);
  return archive->ops->status(archive);
}

// Two plain 64-bit numbers, offset first. To skip 20 rows and return 10, pass 20 and then 10;
// swapped arguments would not be noticed here.
int32_t OArchiveScanLimit(ArchiveObj *archive, uint64_t offset, uint64_t limit) {
  archive->ops->putU64(archive, SCAN_TAG_OFFSET, offset);
  archive->ops->putU64(archive, SCAN_TAG_LIMIT, limit);
  return archive->ops->status(archive);
}

// The request is the operation itself; the item is a constant 1 that gives the reader something to
// fetch.
int32_t OArchiveScanDistinct(ArchiveObj *archive) {
  archive->ops->putU32(archive, SCAN_TAG_DISTINCT, 1);
  return archive->ops->status(archive);
}

// Written as 16 bits, and both readers of the level fetch it as 16 bits; the width has to change
// in all three places together.
int32_t OArchiveScanIsolationLevel(ArchiveObj *archive, uint16_t level) {
  archive->ops->putU16(archive, SCAN_TAG_ISOLATION_LEVEL, level);
  return archive->ops->status(archive);
}

// ---- writers ---------------------------------------------------------------------------

int32_t addScanDbIdToArchive(ArchiveObj *archive, int32_t dbId) {
  // One text serves the null, start and put messages, so a log line names the writer that failed.
  static const char *const what = "add scan db id to archive";
  if (archive == nullptr) return paramIsNull(what);
  // The pattern of the writers: check, start the operation, put its items. If the start fails
  // nothing is put, since the items would otherwise go to whatever operation was current.
  if (startScanOper(archive, SCAN_OP_DBID, what) != 0) return -1;
  // A failure at this point comes after the start, so on -1 the archive may hold an operation with
  // incomplete items.
  return finishScanPart(OArchiveDBIdDes(archive, dbId), what);
}

int32_t addScanColumnToArch(ArchiveObj *archive, const char *table, const char *column) {
  static const char *const what = "add scan column to archive";
  if (archive == nullptr || table == nullptr || column == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_COLUMN, what) != 0) return -1;
  return finishScanPart(OArchiveScanColumn(archive, table, column), what);
}

int32_t addScanAllColumnToArch(ArchiveObj *archive, const char *table) {
  static const char *const what = "add scan all column to archive";
  if (archive == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_ALL_COLUMN, what) != 0) return -1;
  return finishScanPart(OArchiveScanAllColumn(archive, table), what);
}

int32_t addScanAggregationToArch(ArchiveObj *archive, const char *table, const char *column,
                                 const char *alias, uint32_t kind) {
  static const char *const what = "add scan aggregation to archive";
  // A null column is valid input here and becomes "*" in OArchiveAggregation, so it is not tested
  // with the archive.
  if (archive == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_AGGREGATION, what) != 0) return -1;
  return finishScanPart(OArchiveAggregation(archive, table, column, alias, kind), what);
}

int32_t addScanWhereToArch(ArchiveObj *archive, const char *table, const char *column, uint32_t oper,
                           const KemoValue *value, uint64_t opcode) {
  static const char *const what = "add scan where to archive";
  if (archive == nullptr || table == nullptr || column == nullptr || value == nullptr)
    return paramIsNull(what);
  // Refused before the operation starts, so no half condition stays behind.
  if (value->type > KEMO_VALUE_TYPE_LAST) {
    KEMO_LOG(LOG_LEVEL_WARN, "parse where condition from archive fail, the value type is undefine.");
    return -1;
  }
  // The caller chooses the opcode, so one writer serves the different kinds of condition. They
  // share one item layout and can be read by IArchiveScanWhere.
  if (startScanOper(archive, opcode, what) != 0) return -1;
  return finishScanPart(OArchiveScanWhere(archive, table, column, oper, value), what);
}

int32_t addScanSimpleWhereToArch(ArchiveObj *archive, const char *text) {
  static const char *const what = "add scan simple where to archive";
  if (archive == nullptr || text == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_SIMPLE_WHERE, what) != 0) return -1;
  return finishScanPart(OArchiveScanSimpleWhere(archive, text), what);
}

int32_t addScanJoinToArch(ArchiveObj *archive, const ScanJoinDes *join) {
  static const char *const what = "add scan join to archive";
  // Tests the descriptor itself; its four strings are handed on as they are.
  if (archive == nullptr || join == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_JOIN, what) != 0) return -1;
  return finishScanPart(OArchiveScanJoin(archive, join), what);
}

int32_t addScanOrderToArch(ArchiveObj *archive, const char *table, const char *column, uint32_t direction) {
  static const char *const what = "add scan order to archive";
  if (archive == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_ORDER, what) != 0) return -1;
  return finishScanPart(OArchiveScanOrder(archive, table, column, direction), what);
}

int32_t addScanLimitToArch(ArchiveObj *archive, uint64_t offset, uint64_t limit) {
  static const char *const what = "add scan limit to archive";
  if (archive == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_LIMIT, what) != 0) return -1;
  return finishScanPart(OArchiveScanLimit(archive, offset, limit), what);
}

int32_t addScanDistinctToArch(ArchiveObj *archive) {
  static const char *const what = "add scan distinct to archive";
  if (archive == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_DISTINCT, what) != 0) return -1;
  return finishScanPart(OArchiveScanDistinct(archive), what);
}

int32_t addScanIsolationLevelToArch(ArchiveObj *archive, uint16_t level) {
  static const char *const what = "add scan isolation level to archive";
  if (archive == nullptr) return paramIsNull(what);
  if (startScanOper(archive, SCAN_OP_ISOLATION_LEVEL, what) != 0) return -1;
  return finishScanPart(OArchiveScanIsolationLevel(archive, level), what);
}

int32_t addScanExecToArch(ArchiveObj *archive) {
  static const char *const what = "add scan exec to archive";
  if (archive == nullptr) return paramIsNull(what);
  // This operation carries no items, so there is no part to finish and the result of the start is
  // the result of the writer.
  return startScanOper(archive, SCAN_OP_EXEC, what);
}

// Adds one string to the current operation and starts none, so it must be called right after the
// writer whose operation the schema belongs to. Called later, the item would end up in a different
// operation.
static int32_t putSchemaItem(ArchiveObj *archive, uint32_t tag, const char *schema) {
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  archive->ops->putStr(archive, tag, schema);
  // The status covers the archive and not this put alone, so an earlier failed put can surface
  // here too.
  if (archive->ops->status(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Serialize set operation failed.");
    return -1;
  }
  return 0;
}

// Read back by getTableSchemaFromArch, which uses the same tag.
int32_t addSetTableSchemaToArch(ArchiveObj *archive, const char *schema) {
  return putSchemaItem(archive, SCAN_TAG_TABLE_SCHEMA, schema);
}

// Has its own tag, so an operation can carry this name and the one from addSetTableSchemaToArch
// side by side. getScanTableSchemaFromArch reads it.
int32_t addScanTableSchemaToArch(ArchiveObj *archive, const char *schema) {
  return putSchemaItem(archive, SCAN_TAG_JOIN_SCHEMA, schema);
}

// ---- readers ---------------------------------------------------------------------------

// One status check per operation; the reader's result is the status.
static int32_t readerStatus(ArchiveObj *archive, const char *what) {
  // Unlike the writers, the readers hand the status on unchanged, so callers have to test for
  // nonzero and not for -1.
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "parse %s from archive failed (error code:%d).", what, status);
  }
  return status;
}

// As with the other IArchive readers, the wanted operation must already be current; the opcode is
// not checked here. Use the output after a 0 result, because a failed get is noticed by the status
// check at the end and not at the call.
int32_t IArchiveDBIdDes(ArchiveObj *archive, int32_t *dbId) {
  if (archive == nullptr) return -1;
  archive->ops->getI32(archive, SCAN_TAG_DBID, dbId);
  return readerStatus(archive, "db id");
}

// The caller receives the pointers that getStr stores; no text is copied here.
int32_t IArchiveScanColumn(ArchiveObj *archive, const char **table, const char **column) {
  if (archive == nullptr) return -1;
  archive->ops->getStr(archive, SCAN_TAG_TABLE, table);
  archive->ops->getStr(archive, SCAN_TAG_COLUMN, column);
  return readerStatus(archive, "scan column");
}

int32_t IArchiveScanAllColumn(ArchiveObj *archive, const char **table) {
  if (archive == nullptr) return -1;
  archive->ops->getStr(archive, SCAN_TAG_ALL_TABLE, table);
  return readerStatus(archive, "scan all column");
}

// The column comes back as "*" when the writer was given a null column.
int32_t IArchiveAggregation(ArchiveObj *archive, const char **table, const char **column, const char **alias,
                            uint32_t *kind) {
  if (archive == nullptr) return -1;
  archive->ops->getStr(archive, SCAN_TAG_AGG_TABLE, table);
  archive->ops->getStr(archive, SCAN_TAG_AGG_COLUMN, column);
  archive->ops->getStr(archive, SCAN_TAG_AGG_ALIAS, alias);
  archive->ops->getU32(archive, SCAN_TAG_AGG_KIND, kind);
  return readerStatus(archive, "scan aggregation");
}

int32_t IArchiveScanWhere(ArchiveObj *archive, const char **table, const char **column, uint32_t *oper,
                          KemoValue *value) {
  // The value is reset right after this test, so a failure further down cannot leave the fields of
  // an earlier condition in it.
  if (archive == nullptr || value == nullptr) return -1;
  *value = KemoValue{};
  archive->ops->getStr(archive, SCAN_TAG_TABLE, table);
  archive->ops->getStr(archive, SCAN_TAG_COLUMN, column);
  archive->ops->getU32(archive, SCAN_TAG_OPERATOR, oper);
  // Goes straight into the value, because getKemoValueFromArch takes the value with its type
  // already filled in.
  archive->ops->getU32(archive, SCAN_TAG_VALUE_TYPE, &value->type);
  // The status has to be checked before the value is fetched: if the type item were missing, the
  // zero from the reset would pass for a real type.
  int32_t status = readerStatus(archive, "scan where");
  if (status != 0) return status;
  if (getKemoValueFromArch(archive, SCAN_TAG_VALUE, value) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "parse scan where from archive fail.");
    return -1;
  }
  // A second check, since the first one ran before the value item was read.
  return readerStatus(archive, "scan where value");
}

int32_t IArchiveScanSimpleWhere(ArchiveObj *archive, const char **text) {
  if (archive == nullptr) return -1;
  archive->ops->getStr(archive, SCAN_TAG_SIMPLE_WHERE, text);
  return readerStatus(archive, "scan simple where");
}

// Fills the caller's descriptor in place; after a failure some members may be set and others not.
int32_t IArchiveScanJoin(ArchiveObj *archive, ScanJoinDes *join) {
  if (archive == nullptr || join == nullptr) return -1;
  archive->ops->getStr(archive, SCAN_TAG_TABLE, &join->table);
  archive->ops->getStr(archive, SCAN_TAG_COLUMN, &join->column);
  archive->ops->getStr(archive, SCAN_TAG_JOIN_TABLE, &join->joinTable);
  archive->ops->getStr(archive, SCAN_TAG_JOIN_COLUMN, &join->joinColumn);
  return readerStatus(archive, "scan join");
}

int32_t IArchiveScanOrder(ArchiveObj *archive, const char **table, const char **column, uint32_t *direction) {
  if (archive == nullptr) return -1;
  archive->ops->getStr(archive, SCAN_TAG_TABLE, table);
  archive->ops->getStr(archive, SCAN_TAG_COLUMN, column);
  archive->ops->getU32(archive, SCAN_TAG_DIRECTION, direction);
  return readerStatus(archive, "scan order");
}

// The outputs are in the writer's order, offset before limit.
int32_t IArchiveScanLimit(ArchiveObj *archive, uint64_t *offset, uint64_t *limit) {
  if (archive == nullptr) return -1;
  archive->ops->getU64(archive, SCAN_TAG_OFFSET, offset);
  archive->ops->getU64(archive, SCAN_TAG_LIMIT, limit);
  return readerStatus(archive, "scan limit");
}

// Hands out the stored number without testing it; OArchiveScanDistinct writes 1.
int32_t IArchiveScanDistinct(ArchiveObj *archive, uint32_t *flag) {
  if (archive == nullptr) return -1;
  archive->ops->getU32(archive, SCAN_TAG_DISTINCT, flag);
  return readerStatus(archive, "scan distinct");
}

// Reads the level when its operation is already current. To look for it in a whole request, use
// getScanIsolationLevelFromArch.
int32_t IArchiveScanIsolationLevel(ArchiveObj *archive, uint16_t *level) {
  if (archive == nullptr) return -1;
  archive->ops->getU16(archive, SCAN_TAG_ISOLATION_LEVEL, level);
  return readerStatus(archive, "scan isolation level");
}

int32_t getTableSchemaFromArch(ArchiveObj *archive, const char **schema) {
  if (archive == nullptr || schema == nullptr) return -1;
  archive->ops->getStr(archive, SCAN_TAG_TABLE_SCHEMA, schema);
  int32_t status = archive->ops->status(archive);
  // An operation without a schema name is an ordinary case, so it is logged at debug level while
  // other failures are errors. Both return -1, so the caller cannot tell them apart.
  if (status == ARCHIVE_ITEM_ABSENT) {
    KEMO_LOG(LOG_LEVEL_DBG, "Serialize set operation failed ret %d.", status);
    return -1;
  }
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Serialize set operation failed ret %d.", status);
    return -1;
  }
  return 0;
}

int32_t getScanTableSchemaFromArch(ArchiveObj *archive, const char **schema) {
  if (archive == nullptr || schema == nullptr) return -1;
  archive->ops->getStr(archive, SCAN_TAG_JOIN_SCHEMA, schema);
  int32_t status = archive->ops->status(archive);
  // Absence and real failures are treated alike here, with a debug message and -1.
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "Serialize scan table schema failed ret %d.", status);
    return -1;
  }
  return 0;
}

// Searches the request for the isolation operation instead of expecting it to be current. If the
// archive is null or its operations cannot be counted, level keeps the caller's value; after that
// it is preset to 0.
int32_t getScanIsolationLevelFromArch(ArchiveObj *archive, uint16_t *level) {
  if (archive == nullptr || level == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "get scan isolation level from archive failed, archiveObj is NULL.");
    return -1;
  }
  uint32_t count = 0;
  if (getArchiveObjOperNum(archive, &count) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get scan isolation level from archive failed, get opnum failed.");
    return -1;
  }
  *level = 0;
  // Rewinds, so the search does not depend on where the archive stood. The old position is not
  // restored: afterwards the operation last visited is current, and a caller that goes on reading
  // must reposition.
  mvArchiveObjFristOperPos(archive);
  for (uint32_t i = 0; i < count; i++) {
    uint64_t opcode = 0;
    // Each call steps to the next operation, and the count keeps the loop from running past the
    // last one.
    if (IArchiveStartObjOper(archive, &opcode) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "Get tran op failed.");
      return -1;
    }
    if (opcode != SCAN_OP_ISOLATION_LEVEL) {
      continue;
    }
    // The first match decides. With the operations db id, column, isolation level 2 and exec, the
    // third round returns 2 and exec is not visited.
    archive->ops->getU16(archive, SCAN_TAG_ISOLATION_LEVEL, level);
    if (archive->ops->status(archive) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "Get isolation level failed.");
      return -1;
    }
    return 0;
  }
  // A request without the operation is a success with level 0, which looks the same to the caller
  // as an explicit level 0.
  return 0;
}
