// Archive conversion both ways: the two handler tables, the walk, and the
// name and condition rewriting. Each conversion owns its context; the
// registry is read under its read lock only while ids are copied. Any
// thread (the operation threads convert, the publication threads revert).
#include "virtualdb/vir_conversion.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "instance/inst_manager.h"
#include "messaging/pub_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "syslib/vask/vask.h"
#include "virtualdb/vir_db_info.h"

namespace {

// Rewrites request archives from a virtual database to the real one that holds its tables, and
// publication archives back again. Both directions share one walk, archiveObjConversion, which
// looks up each operation's opcode in a handler table and lets the handler read the source and
// write the target. In requests, the database-id operation fills the context from the registry,
// and the table names after it depend on that; subscriptions look up their own database. Reversion
// takes the virtual id from the real table name and needs no registry. One failing operation fails
// the archive, and the target may then be partly written.
constexpr int32_t KEMO_SUB_DB_BY_NAME = 888888;  // a subscription that names its database

// ---- names ----------------------------------------------------------------------------------

// The table names of a request convert only under the database-id operation
// that came before them: without it they would name another tenant's tables.
int32_t convertTableName(const ArchiveConversionContext *context, const char *name, char *out) {
  if (!context->hasDbId) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: table %.63s before the db id of the request.",
             name == nullptr ? "" : name);
    return -1;
  }
  // tableConversion assumes a buffer of KEMO_VIR_CONV_NAME_SIZE bytes, so out must be at least
  // that large.
  return tableConversion(name, out, context->virDbId, context->sn);
}

// Positions of the last two '_' of name; false when there are fewer than two.
bool findSuffix(const char *name, size_t length, size_t *idStart, size_t *snStart) {
  size_t found = 0;
  // The scan runs from the end because the table's own name may contain underscores. Each result
  // is the index just after its underscore: cfg_100_0 gives snStart 8 and idStart 4, the first
  // characters of the sn and of the id.
  for (size_t i = length; i > 0; i--) {
    if (name[i - 1] != '_') continue;
    if (found == 0) {
      *snStart = i;
    } else {
      *idStart = i;
      return true;
    }
    found++;
  }
  return false;
}

bool allDigits(const char *text, size_t length) {
  // An empty part is no number; this is what refuses a name such as cfg_100_, whose sn is missing.
  if (length == 0) return false;
  for (size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The name, id and sn of a real table name; false when it is not one.
bool splitRealName(const char *realName, size_t *nameLength, int32_t *virDbId) {
  // The search is bounded, so a name without a terminator inside the limit is refused and not read
  // further.
  size_t length = strnlen(realName, KEMO_VIR_CONV_NAME_SIZE);
  size_t idStart = 0;
  size_t snStart = 0;
  if (length >= KEMO_VIR_CONV_NAME_SIZE || !findSuffix(realName, length, &idStart, &snStart)) return false;
  // Both starts lie one past their underscore, so the one before snStart is taken off: for
  // cfg_100_0 this is 8 - 1 - 4 = 3, the length of 100.
  size_t idLength = snStart - 1 - idStart;
  // The id must leave room in idText for the minus sign in front and the terminator behind. The sn
  // is only checked to be digits; its value is not returned.
  if (idLength >= KEMO_VIR_FIELD_SIZE - 1 || !allDigits(realName + snStart, length - snStart)) return false;
  // Virtual ids are negative, while the table name carries the id without its sign, so the sign is
  // put back before parsing: 100 becomes the text -100. The rest of the array is zero, which
  // terminates the text.
  char idText[KEMO_VIR_FIELD_SIZE] = "-";
  memcpy(idText + 1, realName + idStart, idLength);
  if (parseVirDbIdText(idText, idLength + 1, virDbId) != 0) return false;
  *nameLength = idStart - 1;
  // A name that is nothing but a suffix, such as _100_0, has length 0 and is refused. The outputs
  // are already written by then, so callers must not use them after false.
  return *nameLength > 0;
}

// In a condition any text before a dot might be a table; only names the catalogue knows are
// treated as one.
bool isVaskTable(const char *name) { return findObjectDescByObjName(name) != nullptr; }

// ---- the walk -------------------------------------------------------------------------------

const ArchiveConversionRow *findRow(const ArchiveConversionRow *table, size_t rows, uint64_t opcode) {
  for (size_t i = 0; i < rows; i++) {
    if (table[i].opcode == opcode) return &table[i];
  }
  return nullptr;
}

// Runs every operation of source through its row's handler, in archive order. That order matters,
// because handlers pass the database on through context. An archive with no operations succeeds
// and writes nothing.
int32_t archiveObjConversion(ArchiveObj *source, ArchiveObj *target, const ArchiveConversionRow *table,
                             size_t rows, ArchiveConversionContext *context) {
  uint32_t count = 0;
  if (getArchiveObjOperNum(source, &count) != ARCHIVE_OK) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get  opCode num fail.");
    return -1;
  }
  // The source may have been read before, so the walk goes back to the first operation; otherwise
  // the count would not match what is left to read.
  mvArchiveObjFristOperPos(source);
  for (uint32_t i = 0; i < count; i++) {
    // A failed read leaves an error in the archive, and without this an item one handler could do
    // without would spoil the next operation.
    source->ops->clearError(source);
    uint64_t opcode = 0;
    int32_t ret = IArchiveStartObjOper(source, &opcode);
    if (ret != ARCHIVE_OK) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get reqOpCode fail.");
      return ret;
    }
    const ArchiveConversionRow *row = findRow(table, rows, opcode);
    // An operation without a row is refused, not copied: passed on unchanged, it could carry
    // virtual names or ids to the real database.
    if (row == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: not find  opCode %llu.", static_cast<unsigned long long>(opcode));
      return -1;
    }
    ret = row->handler(opcode, source, target, context);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: conversion opCode %llu fail.",
               static_cast<unsigned long long>(opcode));
      return ret;
    }
  }
  return 0;
}

// ---- database ids ---------------------------------------------------------------------------

// Fills the context from the registry once per request; -1 for a second
// database-id operation or an id the registry does not know.
int32_t fillContextFromRegistry(int32_t virDbId, ArchiveConversionContext *context) {
  // A second id is refused because names before it were converted for the first database and names
  // after it would go to another. Scan and write ids share this context, so one of each in a
  // request fails as well.
  if (context->hasDbId) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: second db id %d in one request.", virDbId);
    return -1;
  }
  // The record may change or go once the lock is released, so its fields are copied inside it;
  // afterwards info is only compared with null.
  readLockVirDbInfoList();
  const VirDbInfo *info = getVirDbInfoByDbId(virDbId);
  if (info != nullptr) {
    context->virDbId = info->virDbId;
    context->realDbId = info->realDbId;
    context->sn = info->sn;
    context->hasDbId = true;
  }
  unLockVirDbInfoList();
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: can't find virdb,id:%d.", virDbId);
    return -1;
  }
  return 0;
}

int32_t processScanDbId(uint64_t, ArchiveObj *source, ArchiveObj *target, ArchiveConversionContext *context) {
  int32_t dbId = 0;
  if (IArchiveDBIdDes(source, &dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:KEMO server parse db id fail, get db id from archive fail.");
    return -1;
  }
  // The context is filled before anything is written, so an unknown id leaves no database
  // operation in the target.
  if (fillContextFromRegistry(dbId, context) != 0) return -1;
  if (addScanDbIdToArchive(target, context->realDbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add db id to archive failed when create kemo scan");
    return -1;
  }
  return 0;
}

int32_t processSetDbId(uint64_t, ArchiveObj *source, ArchiveObj *target, ArchiveConversionContext *context) {
  int32_t dbId = 0;
  if (getSetDBIdFromArch(source, &dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: Get DBID from archive failed.");
    return -1;
  }
  // The client's virtual id is used for the lookup only; the target receives the real id from the
  // record.
  if (fillContextFromRegistry(dbId, context) != 0) return -1;
  if (addSetDBIdToArch(target, context->realDbId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:add dbid %d to arch fail.", context->realDbId);
    return -1;
  }
  return 0;
}

// ---- scans ----------------------------------------------------------------------------------

int32_t addSchema(ArchiveObj *target, const char *schema) {
  if (addSetTableSchemaToArch(target, schema) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:add schema operation to operation failed.");
    return -1;
  }
  return 0;
}

int32_t processScanColumn(uint64_t, ArchiveObj *source, ArchiveObj *target,
                          ArchiveConversionContext *context) {
  const char *table = nullptr;
  const char *column = nullptr;
  if (IArchiveScanColumn(source, &table, &column) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_VIR: KEMO server parse scan column fail, get column info from archive fail.");
    return -1;
  }
  char real[KEMO_VIR_CONV_NAME_SIZE] = {};
  // The name is converted before the target is touched, so a refused table writes nothing of its
  // operation. The column is the same in both databases and passes unchanged.
  if (convertTableName(context, table, real) != 0) return -1;
  if (addScanColumnToArch(target, real, column) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add scan column operation to archive failed.");
    return -1;
  }
  return addSchema(target, table);
}

int32_t processScanAllColumn(uint64_t, ArchiveObj *source, ArchiveObj *target,
                             ArchiveConversionContext *context) {
  const char *table = nullptr;
  if (IArchiveScanAllColumn(source, &table) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_VIR:KEMO server parse scan all column fail, get column info from archive fail.");
    return -1;
  }
  char real[KEMO_VIR_CONV_NAME_SIZE] = {};
  if (convertTableName(context, table, real) != 0) return -1;
  if (addScanAllColumnToArch(target, real) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add scan column operation to archive failed.");
    return -1;
  }
  return addSchema(target, table);
}

// Serves both the plain and the no-case condition. The opcode goes through to the target, since it
// is all that tells the two apart there.
int32_t processScanWhere(uint64_t opcode, ArchiveObj *source, ArchiveObj *target,
                         ArchiveConversionContext *context) {
  const char *table = nullptr;
  const char *column = nullptr;
  uint32_t oper = 0;
  KemoValue value{};
  if (IArchiveScanWhere(source, &table, &column, &oper, &value) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, opcode == SCAN_OP_WHERE
                                 ? "KEMO_VIR:KEMO server parse where fail, get where info from archive fail."
                                 : "KEMO server parse where fail, get where info from archive fail.");
    return -1;
  }
  char real[KEMO_VIR_CONV_NAME_SIZE] = {};
  if (convertTableName(context, table, real) != 0) return -1;
  if (addScanWhereToArch(target, real, column, oper, &value, opcode) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:add scan where operatio to archive failed.");
    return -1;
  }
  return addSchema(target, table);
}

int32_t processScanSimpleWhere(uint64_t, ArchiveObj *source, ArchiveObj *target,
                               ArchiveConversionContext *context) {
  const char *text = nullptr;
  if (IArchiveScanSimpleWhere(source, &text) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO server parse scan all where fail, get where string info from archive fail.");
    return -1;
  }
  // This check stands in for the one in convertTableName: expressionConversion takes the bare id
  // and sn and cannot tell an empty context from a filled one.
  if (!context->hasDbId) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: condition before the db id of the request.");
    return -1;
  }
  // The size must be KEMO_VIR_CONV_EXPRESSION_SIZE, because expressionConversion is given no
  // length and may fill that many bytes, terminator included.
  auto *converted = static_cast<char *>(allocKemoMem(static_cast<int32_t>(KEMO_VIR_CONV_EXPRESSION_SIZE)));
  if (converted == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:alloc mem fail.");
    return -1;
  }
  memset(converted, 0, KEMO_VIR_CONV_EXPRESSION_SIZE);
  int32_t ret = expressionConversion(converted, text, context->virDbId, context->sn);
  if (ret == 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:src expression:%s after convert des expression:%s.", text, converted);
    if (addScanSimpleWhereToArch(target, converted) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:add scan where operatio to archive failed.");
      ret = -1;
    }
  }
  // Success and both failures after the allocation meet here, so the buffer is freed on each path.
  freeKemoMemSub(converted);
  return ret;
}

int32_t processScanOrder(uint64_t, ArchiveObj *source, ArchiveObj *target,
                         ArchiveConversionContext *context) {
  const char *table = nullptr;
  const char *column = nullptr;
  uint32_t direction = 0;
  if (IArchiveScanOrder(source, &table, &column, &direction) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_VIR:KEMO server parse scan order fail, get column info from archive fail.");
    return -1;
  }
  char real[KEMO_VIR_CONV_NAME_SIZE] = {};
  if (convertTableName(context, table, real) != 0) return -1;
  if (addScanOrderToArch(target, real, column, direction) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:add scan order operation to operation failed.");
    return -1;
  }
  return addSchema(target, table);
}

// A limit names no table, so it needs no context and is accepted even before the database id.
int32_t processScanLimit(uint64_t, ArchiveObj *source, ArchiveObj *target, ArchiveConversionContext *) {
  uint64_t offset = 0;
  uint64_t limit = 0;
  if (IArchiveScanLimit(source, &offset, &limit) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_VIR: KEMO server parse scan order fail, get column info from archive fail.");
    return -1;
  }
  if (addScanLimitToArch(target, offset, limit) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add scan limit operation to operation failed.");
    return -1;
  }
  return 0;
}

// A join carries two tables, and both must convert before anything is written. Each keeps its
// client name under an item of its own, through two different calls, so that the left and right
// names stay apart.
int32_t processScanJoin(uint64_t, ArchiveObj *source, ArchiveObj *target, ArchiveConversionContext *context) {
  ScanJoinDes join{};
  if (IArchiveScanJoin(source, &join) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_VIR:KEMO server parse scan order fail, get column info from archive fail.");
    return -1;
  }
  char left[KEMO_VIR_CONV_NAME_SIZE] = {};
  char right[KEMO_VIR_CONV_NAME_SIZE] = {};
  if (convertTableName(context, join.table, left) != 0 ||
      convertTableName(context, join.joinTable, right) != 0) {
    return -1;
  }
  // Holds pointers to the two local buffers and to the columns from the source; it is used only
  // while those are alive.
  ScanJoinDes real{left, join.column, right, join.joinColumn};
  if (addScanJoinToArch(target, &real) != 0 || addSetTableSchemaToArch(target, join.table) != 0 ||
      addScanTableSchemaToArch(target, join.joinTable) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:add scan join operation to operation failed.");
    return -1;
  }
  return 0;
}

// The operation has no content to convert, so the source is not read and any items in it do not
// reach the target.
int32_t processScanDistinct(uint64_t, ArchiveObj *, ArchiveObj *target, ArchiveConversionContext *) {
  if (addScanDistinctToArch(target) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add scan distinct operation to operation failed.");
    return -1;
  }
  return 0;
}

int32_t processScanAggregation(uint64_t, ArchiveObj *source, ArchiveObj *target,
                               ArchiveConversionContext *context) {
  const char *table = nullptr;
  const char *column = nullptr;
  const char *alias = nullptr;
  uint32_t kind = 0;
  if (IArchiveAggregation(source, &table, &column, &alias, &kind) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:KEMO server parse scan aggregation fail, parse archive fail.");
    return -1;
  }
  char real[KEMO_VIR_CONV_NAME_SIZE] = {};
  if (convertTableName(context, table, real) != 0) return -1;
  // Only the table is rewritten; the alias goes through as sent, so the result column keeps the
  // name the client asked for.
  if (addScanAggregationToArch(target, real, column, alias, kind) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add aggregation scan operation to archive failed.");
    return -1;
  }
  return addSchema(target, table);
}

int32_t processScanIsolationLevel(uint64_t, ArchiveObj *source, ArchiveObj *target,
                                  ArchiveConversionContext *) {
  uint16_t level = 0;
  if (IArchiveScanIsolationLevel(source, &level) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: Get isolation level failed.");
    return -1;
  }
  if (addScanIsolationLevelToArch(target, level) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add scan where operatio to archive failed.");
    return -1;
  }
  return 0;
}

int32_t processExecScan(uint64_t, ArchiveObj *, ArchiveObj *target, ArchiveConversionContext *) {
  if (addScanExecToArch(target) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "add scan order operation to operation failed.");
    return -1;
  }
  return 0;
}

// ---- writes ---------------------------------------------------------------------------------

int32_t processSetSeriNum(uint64_t, ArchiveObj *source, ArchiveObj *target, ArchiveConversionContext *) {
  const SerialId *id = nullptr;
  if (getSetSeriIdFromArch(source, &id) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get Client seri id from archive failed.");
    return -1;
  }
  // An operation without an id is left out of the target and does not fail the request.
  if (id == nullptr) return 0;
  SerialId copy;
  memcpy(&copy, id, sizeof(copy));
  if (addSetSeriIdToArch(target, &copy) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: add seri fail.");
    return -1;
  }
  return 0;
}

// Returns 0 with the new name in out, anything else when the name cannot be rewritten.
// convertTableName may write KEMO_VIR_CONV_NAME_SIZE bytes into a slot, so SET_TABLE_NAME_SIZE
// must not be smaller.
typedef int32_t (*NameRewrite)(const ArchiveConversionContext *context, const char *name, char *out);

// Operation 40 with every name rewritten; a reverted name that fails leaves
// its slot empty, a converted one fails the operation.
int32_t rewriteTableNames(ArchiveObj *source, ArchiveObj *target, const ArchiveConversionContext *context,
                          NameRewrite rewrite, bool emptyOnFailure) {
  const char *names = nullptr;
  uint32_t count = 0;
  if (getSetTableNamesFromArch(source, &names, &count) != 0 || count == 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get table info from arch fail.");
    return -1;
  }
  size_t size = static_cast<size_t>(count) * SET_TABLE_NAME_SIZE;
  // The allocator takes a signed 32-bit size, so a count whose slots exceed it is refused here;
  // the cast would otherwise ask for a wrong, smaller or negative size.
  auto *slots = size <= static_cast<size_t>(INT32_MAX)
                    ? static_cast<char *>(allocKemoMem(static_cast<int32_t>(size)))
                    : nullptr;
  if (slots == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: malloc mem failed.");
    return -1;
  }
  // Names are shorter than their slots; zeroing keeps leftover heap bytes out of the archive.
  memset(slots, 0, size);
  int32_t ret = 0;
  for (uint32_t i = 0; i < count && ret == 0; i++) {
    char *slot = slots + static_cast<size_t>(i) * SET_TABLE_NAME_SIZE;
    // With emptyOnFailure the other names keep their positions: cfg_100_0, cfg, cfg2_100_0 reverts
    // to cfg, an empty slot and cfg2, still with a count of 3. Without it the loop ends at the
    // first failure and nothing is added to the target.
    if (rewrite(context, names + static_cast<size_t>(i) * SET_TABLE_NAME_SIZE, slot) != 0) {
      if (!emptyOnFailure) ret = -1;
      slot[0] = '\0';
    }
  }
  if (ret == 0 && addTableNameToArch(target, slots, count) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: add table info to arch fail.");
    ret = -1;
  }
  freeKemoMemSub(slots);
  return ret;
}

// Fits tableReversion, which takes out first, to the NameRewrite signature. The suffix is simply
// cut off, so no context is needed.
int32_t revertTableName(const ArchiveConversionContext *, const char *name, char *out) {
  return tableReversion(out, name);
}

int32_t processSetTableName(uint64_t, ArchiveObj *source, ArchiveObj *target,
                            ArchiveConversionContext *context) {
  return rewriteTableNames(source, target, context, convertTableName, false);
}

int32_t processSetTableNameReversion(uint64_t, ArchiveObj *source, ArchiveObj *target,
                                     ArchiveConversionContext *context) {
  return rewriteTableNames(source, target, context, revertTableName, true);
}

// A column operation written again with table as its table; its length item
// is the name's real length (readers refuse any other).
int32_t writeSetOper(uint64_t opcode, SetItem item, const char *table, ArchiveObj *target) {
  item.table = table;
  item.tableLen = static_cast<uint16_t>(strlen(table));
  if (addSetOpToArch(target, &item, opcode) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: add set oper %llu to arch fail.",
             static_cast<unsigned long long>(opcode));
    return -1;
  }
  return 0;
}

int32_t processSetOper(uint64_t opcode, ArchiveObj *source, ArchiveObj *target,
                       ArchiveConversionContext *context) {
  SetItem item{};
  if (getSetOpFromArch(source, &item) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get set oper from arch fail.");
    return -1;
  }
  char real[KEMO_VIR_CONV_NAME_SIZE] = {};
  // The client's table is taken from the schema item, not from item.table, which writeSetOper
  // replaces. Code that builds such requests must therefore fill the schema.
  if (convertTableName(context, item.schema, real) != 0) return -1;
  if (writeSetOper(opcode, item, real, target) != 0) return -1;
  return addSchema(target, item.schema);
}

// Needs no suffix parsing, because the write carried the client's name along as its schema; that
// name simply becomes the table again.
int32_t processSetOperReversion(uint64_t opcode, ArchiveObj *source, ArchiveObj *target,
                                ArchiveConversionContext *) {
  SetItem item{};
  if (getSetOpFromArch(source, &item) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get set oper from arch fail.");
    return -1;
  }
  // writeSetOper measures the name with strlen and stores the length in 16 bits, so a name that is
  // too long is refused first.
  if (strnlen(item.schema, KEMO_VIR_CONV_NAME_SIZE) >= KEMO_VIR_CONV_NAME_SIZE) return -1;
  return writeSetOper(opcode, item, item.schema, target);
}

// The id in the source is the real one and is ignored; the virtual id comes from the context,
// which the entry point filled from the published table's name.
int32_t processSetDbIdReversion(uint64_t, ArchiveObj *, ArchiveObj *target,
                                ArchiveConversionContext *context) {
  if (addSetDBIdToArch(target, context->virDbId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:add dbid %d to arch fail.", context->virDbId);
    return -1;
  }
  return 0;
}

// ---- subscriptions --------------------------------------------------------------------------

int32_t writeSubOper(uint64_t opcode, ArchiveObj *target, const SubInfo &info, uint64_t epoch) {
  int32_t ret = OArchiveStartObjOper(target, opcode);
  if (ret == 0) ret = OArchiveSubinfo(target, info);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: OArchive sub info fail, ret:%d.", ret);
    return ret;
  }
  ret = OArchiveSessionEpoch(target, epoch);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:client OArchive session epoch archive fail, ret:%d.", ret);
  return ret;
}

// Subscribe, resubscribe and unsubscribe: each operation names its own
// database, so each fills a context of its own.
int32_t processRegOrDelSubOper(uint64_t opcode, ArchiveObj *source, ArchiveObj *target,
                               ArchiveConversionContext *) {
  SubInfo info{};
  int32_t ret = IArchiveSubinfo(source, &info);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: IArchive sub info fail, ret:%d.", ret);
    return ret;
  }
  // The database name and the epoch are optional here. A failed read would leave the source in its
  // error state and break the reads after it, so the error is cleared and the operation goes on.
  if (IArchivePubNameInfo(source, &info.dbName) != 0) source->ops->clearError(source);
  uint64_t epoch = 0;
  if (IArchiveSessionEpoch(source, &epoch) != 0) source->ops->clearError(source);

  // A local context keeps subscriptions to different databases in one request apart; with the
  // shared one, the second would fail as a second database id.
  ArchiveConversionContext context{};
  char realDbName[KEMO_VIR_FIELD_SIZE] = {};
  readLockVirDbInfoList();
  const VirDbInfo *found =
      info.dbId == KEMO_SUB_DB_BY_NAME ? getVirDbInfoByName(info.dbName) : getVirDbInfoByDbId(info.dbId);
  if (found != nullptr) {
    // The values are listed in the order of the context's fields, so reordering that struct would
    // silently mix up the ids.
    context = {found->virDbId, found->realDbId, found->sn, true};
    // The real name is copied as bytes under the lock, because a pointer into the record could be
    // stale after the unlock.
    memcpy(realDbName, found->realDbName, sizeof(realDbName));
  }
  unLockVirDbInfoList();
  if (found == nullptr) {
    // An id of the virtual kind without a record is left out of the target and counts as success,
    // so one deleted database does not fail the other subscriptions of the request. Forwarding it
    // would pass on an id that no real database has.
    if (isOperVirDbById(info.dbId)) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: not find virdb info,maybe dbId:%d, dbName :%s had been deleted.",
               info.dbId, info.dbName);
      return 0;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: not find virdb info,maybe this is a realdb dbId:%d, dbName :%s.",
             info.dbId, info.dbName);
    // An id that is not virtual belongs to a real database already, so the subscription is written
    // again with its table and id unchanged.
    return writeSubOper(opcode, target, info, epoch);
  }
  char real[KEMO_VIR_CONV_NAME_SIZE] = {};
  if (convertTableName(&context, info.tableName, real) != 0) return -1;
  info.tableName = real;
  // The target keeps the way the client addressed its database: with 888888 the id stays and the
  // name is replaced, otherwise the id is replaced and the name stays as read.
  if (info.dbId == KEMO_SUB_DB_BY_NAME) {
    info.dbName = realDbName;
  } else {
    info.dbId = context.realDbId;
  }
  if (writeSubOper(opcode, target, info, epoch) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:set sub archive fail.");
    return -1;
  }
  return 0;
}

// ---- publications ---------------------------------------------------------------------------

// The virtual id and name of a published real table; -1 (logged) when it is
// not the table of a virtual database.
int32_t revertPublishedTable(const char *table, char *out, int32_t *virDbId) {
  if (getVirDbIdFromTableName(table, virDbId) != 0 || tableReversion(out, table) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:request archive reversion fail.");
    return -1;
  }
  return 0;
}

// Reads the real id only to get past it; the target gets the virtual id of this operation's own
// table, not the one in the context. The two counters pass unchanged.
int32_t processPubDataReversion(uint64_t, ArchiveObj *source, ArchiveObj *target,
                                ArchiveConversionContext *) {
  int32_t dbId = 0;
  const char *table = nullptr;
  uint64_t registered = 0;
  uint64_t version = 0;
  if (IArchivePubInfo(source, &dbId, &table, &registered, &version) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:request archive reversion fail.");
    return -1;
  }
  char name[KEMO_VIR_CONV_NAME_SIZE] = {};
  int32_t virDbId = 0;
  if (revertPublishedTable(table, name, &virDbId) != 0) return -1;
  if (OArchiveStartObjOper(target, PUB_OP_PUBLISH) != 0 ||
      OArchivePubInfo(target, virDbId, KEMO_DB_DEFAULT_NAME, name, registered, version) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:request archive reversion fail.");
    return -1;
  }
  return 0;
}

// Works like processPubDataReversion, but the table is a separate item that is read after the
// version. All reading and name work comes before the operation is started, so a failure there
// leaves no half-written operation in the target.
int32_t processSyncDbVersioReversion(uint64_t, ArchiveObj *source, ArchiveObj *target,
                                     ArchiveConversionContext *) {
  int32_t dbId = 0;
  uint64_t version = 0;
  const char *table = nullptr;
  int32_t ret = IArchiveSyncDbInfo(source, &dbId, &version);
  if (ret == 0) ret = IArchiveSyncTblName(source, &table);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:sync db vers msg handle failed(ret=%d).", ret);
    return ret;
  }
  char name[KEMO_VIR_CONV_NAME_SIZE] = {};
  int32_t virDbId = 0;
  if (revertPublishedTable(table, name, &virDbId) != 0) return -1;
  ret = OArchiveStartObjOper(target, PUB_OP_DB_VERSION);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_VIR:start archive failed (error code:%d) when add sync DB version to archive.", ret);
    return ret;
  }
  if (OArchiveSyncDbInfo(target, virDbId, name, version) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:OArchive sync db info fail.");
    return -1;
  }
  return 0;
}

// Drops the operation. The row is still needed, as the walk fails on an opcode it cannot find; a
// publication of only such operations reverts to an empty archive and succeeds.
int32_t processCreateOrDelTableReversion(uint64_t, ArchiveObj *, ArchiveObj *, ArchiveConversionContext *) {
  return 0;
}

// ---- the tables -----------------------------------------------------------------------------

constexpr ArchiveConversionRow g_archiverObjConversionTbl[] = {
    {SCAN_OP_DBID, processScanDbId, "reset db id"},
    {SCAN_OP_COLUMN, processScanColumn, "reset scan col"},
    {SCAN_OP_ALL_COLUMN, processScanAllColumn, "reset all col"},
    {SCAN_OP_WHERE, processScanWhere, "reset scan where"},
    {SCAN_OP_SIMPLE_WHERE, processScanSimpleWhere, "reset scan simple where"},
    {SCAN_OP_ORDER, processScanOrder, "reset scan order"},
    {SCAN_OP_LIMIT, processScanLimit, "reset scan limit"},
    {SCAN_OP_JOIN, processScanJoin, "reset scan join"},
    {SCAN_OP_DISTINCT, processScanDistinct, "reset scan distinct"},
    {SCAN_OP_AGGREGATION, processScanAggregation, "reset Aggregation"},
    {SCAN_OP_WHERE_NOCASE, processScanWhere, "reset scan where no case"},
    {SCAN_OP_ISOLATION_LEVEL, processScanIsolationLevel, "reset scan level"},
    {SCAN_OP_EXEC, processExecScan, "reset exec scan"},
    {SET_OP_DBID, processSetDbId, "reset db id"},
    {SET_OP_SERIID, processSetSeriNum, "reset seri num"},
    {SET_OP_TABLE_NAMES, processSetTableName, "reset table name"},
    {SET_OP_UPDATE, processSetOper, "reset update oper"},
    {SET_OP_INSERT, processSetOper, "reset insert oper"},
    {SET_OP_DELETE, processSetOper, "reset delete oper"},
    {SET_OP_VERSION, processSetOper, "reset SetVersion oper"},
    {PUB_OP_SUBSCRIBE, processRegOrDelSubOper, "reset reg sub oper"},
    {PUB_OP_UNSUBSCRIBE, processRegOrDelSubOper, "reset reg sub oper"},
    {KEMO_VIR_RESUBSCRIBE_OP, processRegOrDelSubOper, "reset reg sub oper"},
};

// Scan and subscription opcodes have no row here, so a publication that contains one is refused as
// a whole.
constexpr ArchiveConversionRow g_archiverObjReversionTbl[] = {
    {SET_OP_DBID, processSetDbIdReversion, "reset db id"},
    {SET_OP_SERIID, processSetSeriNum, "reset seri num"},
    {SET_OP_TABLE_NAMES, processSetTableNameReversion, "reset table name"},
    {SET_OP_UPDATE, processSetOperReversion, "reset update oper"},
    {SET_OP_INSERT, processSetOperReversion, "reset insert oper"},
    {SET_OP_DELETE, processSetOperReversion, "reset delete oper"},
    {SET_OP_VERSION, processSetOperReversion, "reset SetVersion oper"},
    {PUB_OP_PUBLISH, processPubDataReversion, "reset pub info"},
    {PUB_OP_DB_VERSION, processSyncDbVersioReversion, "reset db version"},
    {SET_OP_CREATE_TABLE, processCreateOrDelTableReversion, "reset table"},
    {SET_OP_DELETE_TABLE, processCreateOrDelTableReversion, "reset table"},
};

// Evaluated by the compiler in the two assertions that follow. The walk calls a row's handler
// without testing it, so a row added without one must stop the build.
constexpr bool rowsComplete(const ArchiveConversionRow *table, size_t rows) {
  for (size_t i = 0; i < rows; i++) {
    if (table[i].handler == nullptr || table[i].name[0] == '\0') return false;
  }
  return true;
}
static_assert(rowsComplete(g_archiverObjConversionTbl, std::size(g_archiverObjConversionTbl)));
static_assert(rowsComplete(g_archiverObjReversionTbl, std::size(g_archiverObjReversionTbl)));

}  // namespace

// ---- entry points ---------------------------------------------------------------------------

int32_t requestArchiveObjConversion(ArchiveObj *clientArchive, ArchiveObj *newArchive) {
  if (clientArchive == nullptr || newArchive == nullptr) return -1;
  ArchiveConversionContext context{};
  int32_t ret = archiveObjConversion(clientArchive, newArchive, g_archiverObjConversionTbl,
                                     std::size(g_archiverObjConversionTbl), &context);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: archiveObj conversin fail.");
    return -1;
  }
  return 0;
}

// On success the caller owns the new archive; on failure the pointer is null, provided newArchive
// itself was given.
int32_t requestArchiveObjReversion(const char *realTableName, ArchiveObj *publicationArchive,
                                   ArchiveObj **newArchive) {
  if (newArchive == nullptr) return -1;
  *newArchive = nullptr;
  ArchiveConversionContext context{};
  // The virtual id is read from the table name and the registry is not asked, so a publication can
  // still be reverted after its database's record is gone.
  if (publicationArchive == nullptr || getVirDbIdFromTableName(realTableName, &context.virDbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:create archive failed.");
    return -1;
  }
  // Only the virtual id is known here. The real id and sn stay 0, which is enough because no
  // reversion handler reads them.
  context.hasDbId = true;
  ArchiveObj *archive = createArchiveObj();
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:request archive reversion fail.");
    return -1;
  }
  if (archiveObjConversion(publicationArchive, archive, g_archiverObjReversionTbl,
                           std::size(g_archiverObjReversionTbl), &context) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: archiveObj reversin fail.");
    // The archive may be partly filled and has not been handed out yet, so it is freed here.
    freeArchiveObj(archive);
    return -1;
  }
  *newArchive = archive;
  return 0;
}

bool isNeedConversionPubData(int32_t dbId) { return checkDbisRealdbByDbId(dbId) == 1; }

// out must hold KEMO_VIR_CONV_NAME_SIZE bytes; the size is passed on, not taken from the caller.
int32_t tableConversion(const char *virtualName, char *out, int32_t virDbId, int32_t sn) {
  return buildVirTableName(virtualName, virDbId, sn, out, KEMO_VIR_CONV_NAME_SIZE);
}

// The inverse of tableConversion, with out as the first argument instead of the second. The name
// that comes back is shorter than the real one, so a buffer of KEMO_VIR_CONV_NAME_SIZE is enough,
// and out is untouched on failure.
int32_t tableReversion(char *out, const char *realName) {
  if (realName == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: reversion table failed, ackTable is NULL.");
    return -1;
  }
  size_t nameLength = 0;
  int32_t virDbId = 0;
  if (out == nullptr || !splitRealName(realName, &nameLength, &virDbId)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: reversion table failed ackTable:%.63s.", realName);
    return -1;
  }
  // Only the part before the last two underscores is copied: my_tab_100_0 gives my_tab.
  memcpy(out, realName, nameLength);
  out[nameLength] = '\0';
  return 0;
}

// The id is parsed into a local and stored only on success, so the caller's value survives a
// failure.
int32_t getVirDbIdFromTableName(const char *realName, int32_t *virDbId) {
  size_t nameLength = 0;
  int32_t id = 0;
  if (realName == nullptr || virDbId == nullptr || !splitRealName(realName, &nameLength, &id)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: reversion dbId %.63s failed.", realName == nullptr ? "" : realName);
    return -1;
  }
  *virDbId = id;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR: reversion tableName %s dbId %d success.", realName, id);
  return 0;
}

// Copies a condition character by character and, at each dot, replaces the table name before it if
// the catalogue knows it. For cfg.a = 1 with cfg_100_0 as the real name, cfg is copied first; the
// dot at index 3 then puts the real name over it and copying goes on, giving cfg_100_0.a = 1. out
// must hold KEMO_VIR_CONV_EXPRESSION_SIZE bytes.
int32_t expressionConversion(char *out, const char *text, int32_t virDbId, int32_t sn) {
  if (out == nullptr || text == nullptr) return -1;
  size_t length = strnlen(text, KEMO_VIR_CONV_EXPRESSION_SIZE);
  if (length >= KEMO_VIR_CONV_EXPRESSION_SIZE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:expression over %zu bytes refused.",
             KEMO_VIR_CONV_EXPRESSION_SIZE - 1);
    return -1;
  }
  // outAt[i]: where the output stood when text[i] was reached, so that a
  // table name can be replaced by its real name once its "." shows.
  size_t outAt[KEMO_VIR_CONV_EXPRESSION_SIZE];
  // The result is built aside and copied at the end, so a refused expression leaves out as it was.
  char built[KEMO_VIR_CONV_EXPRESSION_SIZE];
  size_t used = 0;
  for (size_t p = 0; p < length; p++) {
    outAt[p] = used;
    if (text[p] == '.' && p > 0) {
      size_t start = p - 1;
      while (start > 0 && text[start] != ' ' && text[start] != '=') start--;
      // The backward search stops on a separator or on index 0. On a separator the name begins one
      // further: a leading blank in front of cfg.a stops it at 0, and the name starts at 1.
      if (text[start] == ' ' || text[start] == '=') start++;  // a blank at 0 ends a name too
      size_t nameLength = p - start;
      char name[KEMO_VIR_CONV_NAME_SIZE];
      char real[KEMO_VIR_CONV_NAME_SIZE];
      // An empty name, as in =.5, or one too long for the buffer cannot be a table and stays as
      // written.
      if (nameLength > 0 && nameLength < sizeof(name)) {
        memcpy(name, text + start, nameLength);
        name[nameLength] = '\0';
        // A dot does not always follow a table: in k = 1.5 the text before it is 1, which stays as
        // it is unless the catalogue has a table of that name.
        if (isVaskTable(name) && buildVirTableName(name, virDbId, sn, real, sizeof(real)) == 0) {
          size_t realLength = strlen(real);
          // The real name is usually longer than the one it replaces, so the room is checked from
          // where the name began in the output, not from used.
          if (outAt[start] + realLength >= sizeof(built)) return -1;
          memcpy(built + outAt[start], real, realLength);
          // The end is set anew, not advanced, since the virtual name's copy was overwritten. In
          // the example used goes from 3 to 9, and the dot follows at 9.
          used = outAt[start] + realLength;
        }
      }
    }
    // An input within the limit can still outgrow it through longer table names, so each character
    // is checked. One byte stays reserved for the terminator.
    if (used + 1 >= sizeof(built)) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:expression over %zu bytes refused.",
               KEMO_VIR_CONV_EXPRESSION_SIZE - 1);
      return -1;
    }
    built[used++] = text[p];
  }
  built[used] = '\0';
  memcpy(out, built, used + 1);
  return 0;
}
