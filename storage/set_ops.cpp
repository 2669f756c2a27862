// Storage operations of a write transaction: the column operations (insert,
// update, delete of one column of one row) merged into one batch per row,
// which becomes one statement (SQL command 27) when the next operation no
// longer fits it or the transaction's operations end; the record version of
// a row (SQL command 10). The batch lives in the context and never outlives a
// transaction. Runs on the thread that owns the context; the schema list is
// read under its read lock only while a key column is looked up.
#include <cstring>

#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "storage/sqlite_ops.h"
#include "storage/table_schema.h"

namespace {

constexpr size_t kCompareLimit = 512;
constexpr size_t kParamTextSize = 32;

// Length of "=:colValue%d," filled with n.
size_t paramTextLength(uint32_t n) {
  char text[kParamTextSize];
  int written = snprintf(text, sizeof(text), "=:colValue%u,", n);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

bool sameText(const char *a, uint16_t la, const char *b, uint16_t lb) {
  if (a == nullptr || b == nullptr) return a == b;
  size_t length = la < kCompareLimit ? la : kCompareLimit;
  size_t other = lb < kCompareLimit ? lb : kCompareLimit;
  return length == other && memcmp(a, b, length) == 0;
}

const char *schemaOf(const SetItem &item) { return item.schema != nullptr ? item.schema : item.table; }

void closeBatch(DbProcReqContext *context) {
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &context->setColumns) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, ReqColumnEntry, list));
  }
  list_for_each_safe(pos, next, &context->setValues) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, ReqValueEntry, list));
  }
  context->setColumnCount = 0;
  context->setSqlLength = 0;
  context->batchActive = 0;
}

bool isRowBatch(uint64_t type) {
  return type == KEMO_SET_TYPE_INSERT || type == KEMO_SET_TYPE_UPDATE || type == KEMO_SET_TYPE_DELETE;
}

// Whether the operation just read joins the open batch; logs the length
// line when the estimate would reach the statement buffer.
bool belongsToBatch(const DbProcReqContext *context) {
  const SetItem &item = context->setItem;
  const SetItem &first = context->batchFirstItem;
  if (context->setType != context->batchSetType) return false;
  if (!sameText(item.table, item.tableLen, first.table, first.tableLen) ||
      !sameText(item.key, item.keyLen, first.key, first.keyLen)) {
    return false;
  }
  size_t estimate = context->setSqlLength;
  size_t columnLength = item.column != nullptr ? item.columnLen : 0;
  size_t keyColumn = strnlen(context->keyColumn, KEMO_CTX_KEY_COLUMN_SIZE);
  if (context->batchSetType == KEMO_SET_TYPE_INSERT) {
    estimate +=
        2 * first.tableLen + 2 * keyColumn + columnLength + paramTextLength(context->setColumnCount) + 74;
  } else if (context->batchSetType == KEMO_SET_TYPE_UPDATE) {
    estimate += first.tableLen + columnLength + paramTextLength(context->setColumnCount) + keyColumn + 46;
  }
  if (estimate >= KEMO_SQL_TEXT_SIZE) {
    KEMO_LOG(LOG_LEVEL_INFO, "sqlStr is too long, len=%d colNum=%d.", static_cast<int>(estimate),
             static_cast<int>(context->setColumnCount));
    return false;
  }
  return true;
}

// The key column of the table schema name of item: the library's
// description first, then the schema list.
int32_t keyColumnOf(DbProcReqContext *context, const SetItem &item) {
  const char *schema = schemaOf(item);
  const VaskObjDesc *desc = nullptr;
  if (findTableDescOfDb(context->dbId, schema, false, &desc) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NOT find dbid:%d, table:%s info in schema.", context->dbId, schema);
    return -1;
  }
  size_t length = strnlen(desc->keyName, VASK_NAME_LEN);
  bool fits = length < KEMO_CTX_KEY_COLUMN_SIZE;
  if (fits) {
    memcpy(context->keyColumn, desc->keyName, length);
    context->keyColumn[length] = '\0';
  }
  releaseTableDesc(desc);
  return fits ? 0 : -1;
}

int32_t addSetInfoToContext(DbProcReqContext *context) {
  if (context->batchActive == 0) {
    context->batchFirstItem = context->setItem;
    context->batchActive = 1;
    if (keyColumnOf(context, context->setItem) != 0) {
      context->batchActive = 0;
      return -1;
    }
    context->batchSetType = context->setType;
  }
  const SetItem &item = context->setItem;
  if (item.column == nullptr || context->setType == KEMO_SET_TYPE_DELETE) return 0;
  if (strncmp(item.column, context->keyColumn, KEMO_CTX_KEY_COLUMN_SIZE) == 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "key column no need to save again.");
    return 0;
  }
  auto *column = static_cast<ReqColumnEntry *>(allocKemoMem(sizeof(ReqColumnEntry)));
  if (column == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "add table name to context fail,malloc mem fail.");
    KEMO_LOG(LOG_LEVEL_WARN, "save column info failed.");
    return -1;
  }
  auto *value = static_cast<ReqValueEntry *>(allocKemoMem(sizeof(ReqValueEntry)));
  if (value == nullptr) {
    freeKemoMemSub(column);
    KEMO_LOG(LOG_LEVEL_WARN, "add value to context fail,malloc mem fail.");
    KEMO_LOG(LOG_LEVEL_WARN, "save value info failed.");
    return -1;
  }
  column->name = item.column;
  list_add_tail(&column->list, &context->setColumns);
  context->setSqlLength += static_cast<uint32_t>(item.columnLen + paramTextLength(context->setColumnCount));
  context->setColumnCount++;
  value->value = item.cell;
  list_add_tail(&value->list, &context->setValues);
  return 0;
}

int32_t parseSetOper(void *input, DbProcReqContext *context, uint64_t type) {
  auto *archive = static_cast<ArchiveObj *>(input);
  if (archive == nullptr || tryGetSetOpFromArch(archive, &context->setItem, nullptr, nullptr, nullptr) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get set op from arch failed");
    return -1;
  }
  context->setType = type;
  if (context->batchActive != 0 && !belongsToBatch(context)) {
    if (flushSetBatch(context) != 0) return -1;
  }
  if (addSetInfoToContext(context) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "add set info failed");
    return -1;
  }
  return 0;
}

}  // namespace

int32_t flushSetBatch(DbProcReqContext *context) {
  if (context == nullptr) return -1;
  int32_t ret = 0;
  if (context->batchActive != 0 && isRowBatch(context->batchSetType)) {
    ret = execSqliteCmd(KEMO_SQL_SET, nullptr, context);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "exec set op failed, ret:%d", ret);
      ret = -1;
    }
  }
  closeBatch(context);
  return ret;
}

int32_t parseInsertOper(void *input, DbProcReqContext *context) {
  return parseSetOper(input, context, KEMO_SET_TYPE_INSERT);
}

int32_t parseUpdateOper(void *input, DbProcReqContext *context) {
  return parseSetOper(input, context, KEMO_SET_TYPE_UPDATE);
}

int32_t parseDeleteOper(void *input, DbProcReqContext *context) {
  return parseSetOper(input, context, KEMO_SET_TYPE_DELETE);
}

int32_t updateRecordVersion(void *input, DbProcReqContext *context) {
  // A version set on a row whose columns are still in the open batch would
  // change no row and be lost: the batch runs first.
  if (context == nullptr || flushSetBatch(context) != 0) return -1;
  return execSqliteCmd(KEMO_SQL_UPDATE_TBL_VERSION, input, context);
}

int32_t execSqliteSet(void *, DbProcReqContext *context) { return flushSetBatch(context); }
