// Statements of the server's own bookkeeping and their row handlers. Runs on
// the thread that owns the context. Names from requests are written as SQL
// identifiers (double quotes, inner quotes doubled); values are left to the
// executor for binding and never written into the text. The registry is
// reached through its own locking (instance/inst_manager.h), the schema list
// under its read lock; the virtual-DB sink is an atomic pointer.
#include <atomic>
#include <cstring>

#include "instance/inst_manager.h"
#include "instance/inst_runtime.h"
#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "storage/sql_stmt.h"
#include "storage/storage_handoff.h"
#include "storage/table_schema.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/vask/vask.h"

namespace {

constexpr const char *kStorePath = "/QIR/kemo/store";
constexpr const char *kPaxosLogPrefix = "paxos_";
// Counts the NUL, so a name has at most 31 bytes. The same number is written into the schema as
// nvarchar(32), but SQLite does not enforce such widths; bindName does.
constexpr uint32_t kDbNameSize = 32;
constexpr uint32_t kDbPathSize = 64;
constexpr uint32_t kViewTablesSize = 1000;
// The media type mediaTypeOfRow gives to a database behind the NVRAM write cache.
// procResultQueryDbInst filters on it.
constexpr int32_t kMediaMirror = 2;

// Null until regVirDbRecordSink is called; until then each virtual database row is treated as a
// failure.
std::atomic<VirDbRecordSink> s_virDbRecordSink{nullptr};

// A builder whose text is fixed.
int32_t fixedSql(SqlExec *exec, DbProcReqContext *context, const char *text) {
  exec->conn = context->conn;
  // The text goes through "%s", so a percent sign in it is kept as a character and not read as a
  // format.
  return sqlAppend(exec, "%s", text);
}

// Copies column col of the row into buffer (size bytes); a text too long for
// the buffer with its NUL leaves it empty. False for a NULL column.
bool copyColumnText(sqlite3_stmt *statement, int col, char *buffer, size_t size) {
  buffer[0] = '\0';
  const unsigned char *text = sqlite3_column_text(statement, col);
  if (text == nullptr) return false;
  // The length is asked for after sqlite3_column_text, since that call may convert the value and
  // the byte count must be that of the converted text.
  size_t length = static_cast<size_t>(sqlite3_column_bytes(statement, col));
  // With a 32-byte buffer, 31 bytes are copied and closed with a NUL, while 32 bytes leave the
  // buffer empty and the result still true. A caller that must refuse over-long text has to check
  // for the empty string, as readDbInstRow does.
  if (length < size) {
    memcpy(buffer, text, length);
    buffer[length] = '\0';
  }
  return true;
}

// Replaces the record a handler left in the context for an earlier row.
void storeResult(DbProcReqContext *context, void *record) {
  // Only for results that came from allocKemoMem. When a query returns several rows, each one
  // frees the record of the row before, so the last row stays.
  if (context->result != nullptr) freeKemoMemSub(context->result);
  context->result = record;
}

// Length of text when it fits size bytes with its NUL, else -1.
int32_t boundedLength(const char *text, size_t size) {
  if (text == nullptr) return -1;
  // strnlen stops after size bytes, so text without a NUL is not read past its limit. For size 32
  // a text of 31 characters gives 31; one of 32 gives -1.
  size_t length = strnlen(text, size);
  return length < size ? static_cast<int32_t>(length) : -1;
}

// statement is the zero-based position of the statement within the text, and index is the number
// of its ?n parameter, from 1. Null or over-long text fails the builder instead of being cut. The
// executor binds after the builder has returned, so text from a builder's local buffer goes
// through sqlScratchCopy first.
int32_t bindName(SqlExec *exec, uint32_t statement, int32_t index, const char *text, size_t size) {
  int32_t length = boundedLength(text, size);
  if (length < 0) return -1;
  return sqlBindText(exec, statement, index, text, static_cast<uint32_t>(length));
}

// ---- database records ---------------------------------------------------------------------

struct DbInstRow {
  int32_t id;
  int32_t storeType;
  char type[kDbNameSize];
  char name[kDbNameSize];
  uint64_t importSeq;
  uint8_t isSupportExport;
  uint64_t configAttribute;
};

// The columns of commands 19 and 34; false for a NULL or over-long type or name.
bool readDbInstRow(sqlite3_stmt *statement, DbInstRow *row) {
  // The column numbers follow kDbInstColumns, and both have to change together. The numeric
  // columns are not checked: a NULL there reads as 0.
  row->id = sqlite3_column_int(statement, 0);
  row->storeType = sqlite3_column_int(statement, 1);
  // copyColumnText reports an over-long text as present but empty, so the tests for an empty first
  // character catch both over-long and blank values.
  if (!copyColumnText(statement, 2, row->type, sizeof(row->type)) ||
      !copyColumnText(statement, 3, row->name, sizeof(row->name)) || row->type[0] == '\0' ||
      row->name[0] == '\0') {
    return false;
  }
  row->importSeq = static_cast<uint64_t>(sqlite3_column_int64(statement, 4));
  row->isSupportExport = static_cast<uint8_t>(sqlite3_column_int(statement, 5));
  row->configAttribute = static_cast<uint64_t>(sqlite3_column_int64(statement, 6));
  return true;
}

// Where the database's writes go: 1 a view, 2 the NVRAM write cache, 0 disk.
int32_t mediaTypeOfRow(const DbInstRow *row) {
  // Tested first, so a view gives 1 whether or not NVRAM is in use.
  if (row->storeType == KEMO_DB_STORE_VIEW) return 1;
  return isStartFeatureIncludeNvram() && isDbObjSupportWriteCache(row->type) ? kMediaMirror : 0;
}

// These go to callServHandOff beside the hooks and return 0. That matters most for noSyncList,
// because registerDbInstRow stops on any other result from addSyncDb.
int32_t noDegrade(int32_t, const char *, const char *) { return 0; }
int32_t noCheckUnit(int32_t) { return 0; }
int32_t noSyncList(int32_t, const char *) { return 0; }

// Registers the record of one row (the steps after the media selection):
// on the master a type the object descriptions do not know is listed as
// degraded; a record of the same name is stopped and destroyed first (its
// conflict-check unit dropped); the new record is appended, a disk database
// joins the version-synchronisation list and files an older database of
// that name left behind are removed.
int32_t registerDbInstRow(const DbInstRow *row) {
  // The result is ignored: failing to list the database as degraded does not keep it from being
  // registered.
  if (getKemoServRole() == KEMO_SERV_MASTER_ROLE && isDBTypeExist(row->type) != 1) {
    (void)callServHandOff(g_storageHandOffs.addDegradeDb, noDegrade, row->id, row->name, row->type);
  }
  // The old instance's cached connections and connection memory are wound up before the instance
  // itself is destroyed. Only a failed destroy ends the registration; the results of the steps
  // before it are dropped.
  if (isDbInstExistByName(row->name) != 0) {
    (void)finiConnCacheOfInstByName(row->name);
    (void)finiConnMemOfInstByName(row->name);
    (void)callServHandOff(g_storageHandOffs.removeCheckUnit, noCheckUnit, row->id);
    if (destoryDbInst(row->name) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN,
               "The DB with dbid(%d) and dbName(%s) has been existed, stop this instance faild.", row->id,
               row->name);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_WARN,
             "The DB with dbid(%d) and dbName(%s) has been existed, stop this instance success.", row->id,
             row->name);
  }
  // An older instance of this name is already gone by now, so a failure here or in addInstToDbList
  // leaves the name unregistered.
  DbInstElement *element =
      createDbInst(row->id, row->storeType, row->type, row->name, row->importSeq, row->isSupportExport);
  if (element == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "exec query db inst sql fail, add result to db instance fail.");
    return -1;
  }
  DbInstance *inst = &element->inst;
  // The option is set while the element still belongs to this function. After addInstToDbList it
  // is in the shared registry and may no longer be written without the registry's locking.
  inst->virOption = 0;
  if ((row->configAttribute & KEMO_CONFIG_ATTR_REAL_DB) != 0) {
    inst->virOption = KEMO_DB_VIR_OPTION_REAL;
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:dbid:%d,dbName:%s get virOption:%d.", row->id, row->name,
             static_cast<int>(inst->virOption));
  }
  DbInstance record = *inst;  // the element is the registry's once added
  // Ownership passes only on success. When adding fails, the element is still held here and has to
  // be freed.
  if (addInstToDbList(element) != 0) {
    freeDbInstElement(element);
    KEMO_LOG(LOG_LEVEL_WARN, "exec query db inst sql fail, add db instance to list fail.");
    return -1;
  }
  if (row->storeType == KEMO_DB_STORE_DISK) {
    // Views are already excluded, so the value is either 2, behind the NVRAM write cache, or 0,
    // plain disk.
    int32_t mediaType =
        isStartFeatureIncludeNvram() && isDbObjSupportWriteCache(row->type) ? kMediaMirror : 0;
    // By now the registry owns the element, and the -1 returned here does not take it out again.
    if (callServHandOff(g_storageHandOffs.addSyncDb, noSyncList, mediaType, row->name) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "exec query db name sql fail, add db name to list fail.");
      return -1;
    }
  }
  // Runs last, once the new record is in place, and reads the copy because the element may no
  // longer be touched.
  cleanExpiredDbFile(&record);
  return 0;
}

// Ends without a WHERE or a semicolon so that each query can finish it: command 19 adds only ";",
// command 34 a condition on the name. readDbInstRow reads the columns by position in this order.
const char *kDbInstColumns =
    "SELECT id, db_store_type, db_type, db_file_name, import_seq, is_support_export, config_attribute FROM "
    "db_instance_record";

}  // namespace

void regVirDbRecordSink(VirDbRecordSink sink) { s_virDbRecordSink.store(sink); }

// ---- fixed texts ----------------------------------------------------------------------------

int32_t createSqlBeginTran(SqlExec *exec, void *, DbProcReqContext *context) {
  // EXCLUSIVE takes the write lock when the transaction starts, so another writer shows up as a
  // busy result here and not at some later statement.
  return fixedSql(exec, context, "BEGIN EXCLUSIVE TRANSACTION;");
}

int32_t createSqlCommitTran(SqlExec *exec, void *, DbProcReqContext *context) {
  return fixedSql(exec, context, "COMMIT TRANSACTION;");
}

int32_t createSqlRollbackTran(SqlExec *exec, void *, DbProcReqContext *context) {
  return fixedSql(exec, context, "ROLLBACK TRANSACTION;");
}

int32_t createSqlUpdateVersion(SqlExec *exec, void *, DbProcReqContext *context) {
  // There is no WHERE because the table is meant to hold one row, which createSqlSetDefaultVersion
  // sees to. On an empty table the statement succeeds and changes nothing.
  return fixedSql(exec, context, "UPDATE db_snapshot_version_tbl SET version = version+1;");
}

int32_t createSqlQueryVersion(SqlExec *exec, void *, DbProcReqContext *context) {
  return fixedSql(exec, context, "SELECT version,schema_version FROM db_snapshot_version_tbl;");
}

int32_t createSqlCreateVersTbl(SqlExec *exec, void *, DbProcReqContext *context) {
  return fixedSql(
      exec, context,
      "CREATE TABLE IF NOT EXISTS db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);");
}

int32_t createSqlQueryDbInst(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  return sqlAppend(exec, "%s;", kDbInstColumns);
}

int32_t createSqlQueryProSN(SqlExec *exec, void *, DbProcReqContext *context) {
  return fixedSql(exec, context, "SELECT product_sn FROM db_product_sn;");
}

int32_t createSqlQueryView(SqlExec *exec, void *, DbProcReqContext *context) {
  // The order is fixed by procResultQueryView, which reads the name, source, mode and table list
  // as columns 0 to 3.
  return fixedSql(exec, context,
                  "SELECT db_file_name, src_db_name, view_mode, view_tables FROM view_info_record;");
}

int32_t createSqlQueryVirDbInst(SqlExec *exec, void *, DbProcReqContext *context) {
  // procResultQueryVirDbInst reads these by position, and dbid twice, once as a number and once as
  // text.
  return fixedSql(exec, context,
                  "SELECT dbid, dbName, status, realDbId, realDbName, dbType,sn FROM vir_db_record;");
}

int32_t createSqlUpdateSchemaVersion(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  return sqlAppend(exec, "UPDATE db_snapshot_version_tbl SET schema_version = %d;",
                   static_cast<int>(KEMO_CUR_SCHEMA_VERSION));
}

int32_t createSqlCreateCfgProSNTbl(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  return sqlAppend(exec, "CREATE TABLE IF NOT EXISTS db_product_sn(product_sn nvarchar(%d));",
                   static_cast<int>(KEMO_PRODUCT_SN_SIZE));
}

int32_t createSqlCreateDbInfoTbl(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  // SQLite keeps the text inside the parentheses as written, so even a change in spacing changes
  // the schema stored in new files.
  return sqlAppend(exec,
                   "CREATE TABLE IF NOT EXISTS db_info_tbl(key nvarchar(%d) UNIQUE, value  nvarchar(%d));",
                   static_cast<int>(KEMO_DB_INFO_TEXT_SIZE), static_cast<int>(KEMO_DB_INFO_TEXT_SIZE));
}

int32_t createSqlSetDefaultVersion(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  // count(*) yields one row even for an empty table, so the FROM part supplies exactly one row and
  // the WHERE decides whether it is inserted. On an empty table that adds version 0 with the
  // current schema version; once a row exists, nothing is added and the statement still succeeds.
  return sqlAppend(
      exec,
      "INSERT INTO db_snapshot_version_tbl(version, schema_version) SELECT 0,%d FROM (SELECT count(*) "
      "FROM db_snapshot_version_tbl) WHERE 0 = (SELECT COUNT(*) FROM db_snapshot_version_tbl);",
      static_cast<int>(KEMO_CUR_SCHEMA_VERSION));
}

int32_t createSqlCreateCfgDb(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  // Two statements in one text, run one after the other. The size arguments have to follow the
  // order of the nvarchar columns: 32, 32, 64, 32, 64 for db_instance_record, then 32, 32, 1000
  // for view_info_record.
  return sqlAppend(exec,
                   "CREATE TABLE IF NOT EXISTS db_instance_record(id integer primary key autoincrement, "
                   "db_store_type INTEGER, "
                   "db_type nvarchar(%d), db_file_name nvarchar(%d) UNIQUE, db_file_path nvarchar(%d), "
                   "paxos_log_file_name "
                   "nvarchar(%d), paxos_log_file_path nvarchar(%d), import_seq integer DEFAULT 0, "
                   "is_support_export INTEGER "
                   "DEFAULT 1,  config_attribute INTEGER DEFAULT 0, kemo_resverved_version INTEGER DEFAULT "
                   "0);CREATE TABLE IF NOT "
                   "EXISTS view_info_record(db_file_name nvarchar(%d) UNIQUE, src_db_name nvarchar(%d), "
                   "view_mode integer, "
                   "view_tables nvarchar(%d), kemo_resverved_version INTEGER DEFAULT 0);",
                   static_cast<int>(kDbNameSize), static_cast<int>(kDbNameSize),
                   static_cast<int>(kDbPathSize), static_cast<int>(kDbNameSize),
                   static_cast<int>(kDbPathSize), static_cast<int>(kDbNameSize),
                   static_cast<int>(kDbNameSize), static_cast<int>(kViewTablesSize));
}

// ---- database records -----------------------------------------------------------------------

int32_t createSqlInsertCfgDbInfo(SqlExec *exec, void *input, DbProcReqContext *context) {
  exec->conn = context->conn;
  auto *archive = static_cast<ArchiveObj *>(input);
  const char *name = nullptr;
  const char *type = nullptr;
  if (archive == nullptr || IArchiveCreateDBDes(archive, &name, &type) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "create insert cfg db sql fail, parse create info from archive fail.");
    return -1;
  }
  int32_t storeType = 0;
  const char *source = nullptr;
  int32_t viewMode = 0;
  const char *tables = nullptr;
  // Read for every create request, because this call also gives the store type that separates a
  // view from a disk database.
  if (IArchiveCreateViewDBDes(archive, &storeType, &source, &viewMode, &tables) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "create insert cfg db sql fail, parse create view db info from archive fail.");
    return -1;
  }
  int32_t virMode = 0;
  // Unlike the fields above, a missing option does not refuse the request: the database is then
  // created as one without the real-database attribute.
  if (IArchiveCreateDBVirModeDes(archive, &virMode) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get virDboption failed.");
    virMode = 0;
  }
  // The prefix has 6 characters, so the longest valid name, 31, gives 37 plus the NUL and fits the
  // 40 bytes. A name of 32 or 33 characters still fits here, but bindName refuses it below.
  char paxosName[kDbNameSize + 8] = {};
  if (snprintf_s(paxosName, sizeof(paxosName), sizeof(paxosName) - 1, "%s%s", kPaxosLogPrefix, name) < 0)
    return -1;
  // paxosName disappears when this function returns, while the executor still needs the text for
  // binding, so a copy kept with exec is bound instead.
  const char *paxosLog = sqlScratchCopy(exec, paxosName);
  if (paxosLog == nullptr) return -1;
  // Position of the db_instance_record insert within the text: 0 for a disk database, 1 for a
  // view, whose own insert comes first.
  uint32_t statement = 0;
  if (storeType == KEMO_DB_STORE_VIEW) {
    // NOT EXISTS turns a repeated create into a success without a new row, where a plain insert
    // would break the UNIQUE constraint. ?1 stands in two places but is bound once.
    if (sqlAppend(exec,
                  "INSERT INTO view_info_record(db_file_name, src_db_name, view_mode, view_tables) SELECT "
                  "?1, ?2, ?3, "
                  "?4 WHERE NOT EXISTS (SELECT 1 FROM view_info_record WHERE db_file_name = ?1);") != 0 ||
        bindName(exec, 0, 1, name, kDbNameSize) != 0 || bindName(exec, 0, 2, source, kDbNameSize) != 0 ||
        sqlBindInt64(exec, 0, 3, viewMode) != 0 || bindName(exec, 0, 4, tables, kViewTablesSize) != 0) {
      return -1;
    }
    statement = 1;
  } else if (virMode == DBCTL_VIR_OPTION_REAL_DB) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:kemo server create realDb %s.", name);
  }
  uint64_t configAttribute = virMode == DBCTL_VIR_OPTION_REAL_DB ? KEMO_CONFIG_ATTR_REAL_DB : 0;
  // The two %s take fixed pieces chosen by the store type, not request data. A disk database also
  // gets config_attribute with ?7; for a view the column is left out and its default 0 applies.
  if (sqlAppend(
          exec,
          "INSERT INTO db_instance_record(db_store_type, db_type, db_file_name, db_file_path, "
          "paxos_log_file_name, paxos_log_file_path%s) SELECT ?1, ?2, ?3, ?4, ?5, ?6%s WHERE NOT EXISTS "
          "(SELECT 1 FROM db_instance_record WHERE db_file_name = ?3);",
          storeType == KEMO_DB_STORE_VIEW ? "" : ", config_attribute",
          storeType == KEMO_DB_STORE_VIEW ? "" : ", ?7") != 0 ||
      sqlBindInt64(exec, statement, 1, storeType) != 0 ||
      bindName(exec, statement, 2, type, kDbNameSize) != 0 ||
      bindName(exec, statement, 3, name, kDbNameSize) != 0 ||
      bindName(exec, statement, 4, kStorePath, kDbPathSize) != 0 ||
      bindName(exec, statement, 5, paxosLog, kDbNameSize + 8) != 0 ||
      bindName(exec, statement, 6, kStorePath, kDbPathSize) != 0) {
    return -1;
  }
  // A view's text has no ?7, so a seventh value must be bound only when the column was added
  // above.
  if (storeType != KEMO_DB_STORE_VIEW &&
      sqlBindInt64(exec, statement, 7, static_cast<int64_t>(configAttribute)) != 0) {
    return -1;
  }
  return 0;
}

int32_t createSqlDeleteCfgDbInfo(SqlExec *exec, void *input, DbProcReqContext *context) {
  exec->conn = context->conn;
  const char *name = nullptr;
  if (input == nullptr || IArchiveDelDBDes(static_cast<ArchiveObj *>(input), &name) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "create delete cfg db sql fail, parse delete info from archive fail.");
    return -1;
  }
  // The request carries only the name, so the registry is asked for the store type. A name it
  // doesn't know stays at -1 and is handled like a disk database: only the db_instance_record row
  // is deleted.
  int32_t storeType = -1;
  list_head found;
  if (getDbInstanceByName(name, &found) == 0) {
    // The type is copied out before the found list is released, since the entry must not be read
    // afterwards.
    storeType = list_first_entry(&found, DbInstElement, list)->inst.storeType;
    freeInstElementList(&found);
  }
  uint32_t statement = 0;
  if (storeType == KEMO_DB_STORE_VIEW) {
    if (sqlAppend(exec, "DELETE FROM view_info_record WHERE db_file_name = ?1;") != 0 ||
        bindName(exec, 0, 1, name, kDbNameSize) != 0) {
      return -1;
    }
    statement = 1;
  }
  // Parameters are numbered separately in each statement, so for a view the name is bound twice,
  // as ?1 of statement 0 and as ?1 of statement 1.
  if (sqlAppend(exec, "DELETE FROM db_instance_record WHERE db_file_name = ?1;") != 0 ||
      bindName(exec, statement, 1, name, kDbNameSize) != 0) {
    return -1;
  }
  return 0;
}

int32_t createSqlQuerySingleDbInst(SqlExec *exec, void *input, DbProcReqContext *context) {
  exec->conn = context->conn;
  const char *name = static_cast<const char *>(input);
  if (sqlAppend(exec, "%s WHERE db_file_name = ?1;", kDbInstColumns) != 0) return -1;
  // A null or over-long name makes the builder fail, so the query is refused instead of returning
  // no rows.
  return bindName(exec, 0, 1, name, kDbNameSize);
}

int32_t createSqlSetDefaultProductSN(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  char serial[KEMO_PRODUCT_SN_SIZE] = {};
  if (getClusterProductSN(serial, sizeof(serial)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get product SN failed, product SN is %s.", serial);
    return -1;
  }
  // A blank serial is refused because the insert below works only on an empty table: once stored,
  // the blank would keep the real number out.
  if (serial[0] == '\0') {
    KEMO_LOG(LOG_LEVEL_WARN, "Get product SN failed, product SN is NULL.");
    return -1;
  }
  // serial is a local buffer, so a copy that outlives this function is bound.
  const char *copy = sqlScratchCopy(exec, serial);
  if (copy == nullptr || sqlAppend(exec,
                                   "INSERT INTO db_product_sn(product_sn) SELECT ?1 WHERE 0 = (SELECT "
                                   "COUNT(*) FROM db_product_sn);") != 0) {
    return -1;
  }
  return bindName(exec, 0, 1, copy, KEMO_PRODUCT_SN_SIZE);
}

int32_t createSqlSetDbInfo(SqlExec *exec, void *input, DbProcReqContext *context) {
  exec->conn = context->conn;
  const auto *record = static_cast<const DbInfoKeyValue *>(input);
  // A key that already exists keeps its old value, and the command still succeeds. Callers cannot
  // tell from the return code whether their value was stored.
  if (record == nullptr || sqlAppend(exec,
                                     "INSERT INTO db_info_tbl(key, value) SELECT ?1, ?2 WHERE NOT EXISTS "
                                     "(SELECT 1 FROM db_info_tbl WHERE "
                                     "key = ?1);") != 0) {
    return -1;
  }
  if (bindName(exec, 0, 1, record->key, sizeof(record->key)) != 0 ||
      bindName(exec, 0, 2, record->value, sizeof(record->value)) != 0) {
    return -1;
  }
  return 0;
}

int32_t createSqlQueryDbInfo(SqlExec *exec, void *input, DbProcReqContext *context) {
  exec->conn = context->conn;
  if (sqlAppend(exec, "SELECT value FROM db_info_tbl WHERE key = ?1;") != 0) return -1;
  return bindName(exec, 0, 1, static_cast<const char *>(input), KEMO_DB_INFO_TEXT_SIZE);
}

// ---- record versions -------------------------------------------------------------------------

int32_t createSqlUpdateTblVersion(SqlExec *exec, void *input, DbProcReqContext *context) {
  exec->conn = context->conn;
  SetItem item{};
  if (input == nullptr || getSetOpFromArch(static_cast<ArchiveObj *>(input), &item) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, " ");
    return -1;
  }
  // The key as every row statement binds it: the library's description,
  // then the database's schema list.
  const char *schema = item.schema != nullptr ? item.schema : item.table;
  char keyName[SCHEMA_NAME_SIZE] = {};
  uint16_t keyType = 0;
  // Gives the name and type of the table's key column. The type decides how the key text of the
  // request is bound; without a schema entry the command is refused before any SQL is built.
  if (getTableKeyOfDb(context->dbId, schema, keyName, sizeof(keyName), &keyType) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NOT find dbid:%d, table:%s info in schema.", context->dbId, schema);
    KEMO_LOG(LOG_LEVEL_WARN, " ");
    return -1;
  }
  // This number only feeds the log line, which is why the parse result is ignored. A key such as
  // 12abc is refused by sqlBindKey at the end.
  if (keyType == KEMO_VALUE_UINT64) {
    uint64_t number = 0;
    (void)kemoParseKeyU64(item.key, item.keyLen, &number);
    KEMO_LOG(LOG_LEVEL_WARN, "updateversion key:uint64Value=%llu,int64Value=%lld,key=%s",
             static_cast<unsigned long long>(number), static_cast<long long>(number), item.key);
  }
  // Identifiers cannot be bound, so they are written quoted with sqlAppendIdent. For table ta"ble
  // with key k"ey the text becomes UPDATE "ta""ble" SET "kemo_resverved_version" = ?1 WHERE
  // "k""ey" = ?2;
  if (sqlAppend(exec, "UPDATE ") != 0 || sqlAppendIdent(exec, item.table) != 0 ||
      sqlAppend(exec, " SET ") != 0 || sqlAppendIdent(exec, item.column) != 0 ||
      sqlAppend(exec, " = ?1 WHERE ") != 0 || sqlAppendIdent(exec, keyName) != 0 ||
      sqlAppend(exec, " = ?2;") != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "update record version of table(%s) fail, sql string is too long.", item.table);
    return -1;
  }
  // SQLite integers are signed, so a version above INT64_MAX is stored as the negative number with
  // the same 64 bits.
  if (sqlBindInt64(exec, 0, 1, static_cast<int64_t>(item.cell.value.u64)) != 0) return -1;
  return sqlBindKey(exec, 0, 2, keyType, item.key, item.keyLen);
}

int32_t getScanTblName(DbProcReqContext *context, char *buffer, size_t size) {
  if (context == nullptr || buffer == nullptr || size == 0) return -1;
  // Builds the comma-separated list of quoted table names for the FROM clause. Tables t and u take
  // used from 0 to 3, to 4 with the comma and to 7, giving "t","u". An empty list gives an empty
  // string and counts as success.
  buffer[0] = '\0';
  size_t used = 0;
  uint8_t count = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &context->tables) {
    const ReqTableEntry *entry = list_entry(pos, ReqTableEntry, list);
    if (count != 0) {
      // Two bytes are needed at this point, one for the comma and one for the NUL after it.
      if (used + 2 > size) return -1;
      buffer[used++] = ',';
      buffer[used] = '\0';
    }
    int32_t written = quoteSqlIdent(buffer + used, size - used, entry->tableName);
    if (written < 0) {
      buffer[0] = '\0';
      return -1;
    }
    // written is the length without the NUL, so the next piece starts on the NUL and overwrites
    // it.
    used += static_cast<size_t>(written);
    count++;
  }
  // Set only when the whole list fitted; after a failure the count keeps its earlier value.
  context->tableCount = count;
  return 0;
}

int32_t createSqlQueryRecordVersion(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  auto *tables = static_cast<char *>(allocKemoMem(static_cast<int32_t>(KEMO_SCAN_TABLE_LIST_SIZE)));
  if (tables == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Alloc memory fail.");
    return -1;
  }
  int32_t ret = getScanTblName(context, tables, KEMO_SCAN_TABLE_LIST_SIZE);
  if (ret == 0) {
    // columns and where are put in as they stand, without quoting or binding, so whoever fills the
    // context has to supply finished SQL pieces.
    ret = sqlAppend(exec, "SELECT %s FROM %s %s;", context->columns, tables, context->where);
  }
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "Get record version fail.");
  // Reached on success and failure alike. The names are part of the statement text by now, so the
  // list can be released.
  freeKemoMemSub(tables);
  return ret;
}

// An upgrade text too long for the statement buffer cannot run whole, so
// running part of it, or nothing, would report a success it is not.
int32_t processSqlUpgrade(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  // The text arrives in result, the field other commands use for their output. It is only borrowed
  // here and not freed.
  const char *text = static_cast<const char *>(context->result);
  if (text == nullptr) return -1;
  // The buffer size includes the NUL, so a text of 4095 characters passes and one of 4096 is
  // refused. strnlen does not look further than the buffer size, however long the text is.
  if (strnlen(text, KEMO_SQL_TEXT_SIZE) >= KEMO_SQL_TEXT_SIZE) {
    KEMO_LOG(LOG_LEVEL_WARN, "upgrade sql text of db(%d) is too long to run.", context->dbId);
    return -1;
  }
  return sqlAppend(exec, "%s", text);
}

// ---- row handlers ----------------------------------------------------------------------------

int32_t procResultQueryVersion(sqlite3_stmt *statement, DbProcReqContext *context) {
  auto *record =
      static_cast<SqlVersionRecord *>(allocKemoMem(static_cast<int32_t>(sizeof(SqlVersionRecord))));
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Allocate memory for cfgVersion failed.");
    return -1;
  }
  record->version = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
  record->schemaVersion = static_cast<uint32_t>(sqlite3_column_int64(statement, 1));
  // Stored only when it is complete. The receiver takes over the record and frees it with
  // freeKemoMemSub.
  storeResult(context, record);
  return 0;
}

int32_t procResultQueryProSN(sqlite3_stmt *statement, DbProcReqContext *context) {
  auto *serial = static_cast<char *>(allocKemoMem(static_cast<int32_t>(KEMO_PRODUCT_SN_SIZE)));
  if (serial == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Allocate memory for cfgVersion failed.");
    return -1;
  }
  // A NULL serial fails the row and frees the new buffer, leaving any earlier result in the
  // context. A serial too long for the buffer is not an error here; it is stored as an empty
  // string.
  if (!copyColumnText(statement, 0, serial, KEMO_PRODUCT_SN_SIZE)) {
    freeKemoMemSub(serial);
    return -1;
  }
  storeResult(context, serial);
  return 0;
}

int32_t procResultQueryDbInfo(sqlite3_stmt *statement, DbProcReqContext *context) {
  auto *value = static_cast<char *>(allocKemoMem(static_cast<int32_t>(KEMO_DB_INFO_TEXT_SIZE)));
  if (value == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Allocate memory for db info failed.");
    return -1;
  }
  (void)copyColumnText(statement, 0, value, KEMO_DB_INFO_TEXT_SIZE);
  // A NULL value ends up as an empty string and not as a failure, unlike in procResultQueryProSN.
  storeResult(context, value);
  return 0;
}

int32_t procResultQueryRecordVersion(sqlite3_stmt *statement, DbProcReqContext *context) {
  // Here result is an input: the caller puts a list head there before the query, and each row adds
  // an entry to it. It must not go through storeResult, which would free the head.
  auto *head = static_cast<list_head *>(context->result);
  if (head == nullptr) return -1;
  auto *entry =
      static_cast<RecordVersionEntry *>(allocKemoMem(static_cast<int32_t>(sizeof(RecordVersionEntry))));
  if (entry == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Allocate memory for data item failed.");
    return -1;
  }
  if (!copyColumnText(statement, 0, entry->key, sizeof(entry->key))) {
    freeKemoMemSub(entry);
    return -1;
  }
  entry->version = sqlite3_column_int(statement, 1);
  // Added at the tail, so the list keeps the order in which the query returns the rows. The entry
  // belongs to the list from here on.
  list_add_tail(&entry->list, head);
  return 0;
}

int32_t procResultQueryView(sqlite3_stmt *statement, DbProcReqContext *) {
  char name[kDbNameSize];
  char source[kDbNameSize];
  char tables[kViewTablesSize];
  // The view's name and table list must be present, while a NULL source is accepted and passed on
  // as an empty string.
  if (!copyColumnText(statement, 0, name, sizeof(name)) ||
      !copyColumnText(statement, 3, tables, sizeof(tables))) {
    return -1;
  }
  (void)copyColumnText(statement, 1, source, sizeof(source));
  if (saveViewInfoToDbList(name, source, static_cast<uint32_t>(sqlite3_column_int(statement, 2)), tables) !=
      0) {
    KEMO_LOG(LOG_LEVEL_WARN, "save view info to db list failed");
    return -1;
  }
  return 0;
}

int32_t procResultQueryVirDbInst(sqlite3_stmt *statement, DbProcReqContext *) {
  VirDbRecordRow row{};
  row.virDbId = sqlite3_column_int(statement, 0);
  row.status = sqlite3_column_int(statement, 2);
  row.realDbId = sqlite3_column_int(statement, 3);
  row.sn = static_cast<uint64_t>(sqlite3_column_int64(statement, 6));
  (void)copyColumnText(statement, 0, row.dbidText, sizeof(row.dbidText));
  if (!copyColumnText(statement, 1, row.virDbName, sizeof(row.virDbName)) ||
      !copyColumnText(statement, 4, row.realDbName, sizeof(row.realDbName)) ||
      !copyColumnText(statement, 5, row.dbType, sizeof(row.dbType))) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:search failed.");
    return -1;
  }
  // Loaded once into a local, so the null check and the call use the same pointer even if another
  // sink is registered in between.
  VirDbRecordSink sink = s_virDbRecordSink.load();
  if (sink == nullptr || sink(&row) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:virDb dbid:%d, virDbName:%s add failed", row.virDbId, row.virDbName);
    return -1;
  }
  return 0;
}

int32_t procResultQueryDbInst(sqlite3_stmt *statement, DbProcReqContext *context) {
  DbInstRow row{};
  if (!readDbInstRow(statement, &row)) return -1;
  int32_t mediaType = mediaTypeOfRow(&row);
  // A row filtered out returns 0, so the query goes on with the next one. A view has media type 1
  // and therefore passes the not-mirror filter but not the mirror one; any other opType registers
  // every row.
  if ((context->opType == KEMO_QUERY_DB_MEDIA_MIRROR && mediaType != kMediaMirror) ||
      (context->opType == KEMO_QUERY_DB_MEDIA_NOT_MIRROR && mediaType == kMediaMirror)) {
    return 0;
  }
  return registerDbInstRow(&row);
}

int32_t procResultQuerySingleDbInst(sqlite3_stmt *statement, DbProcReqContext *) {
  DbInstRow row{};
  if (!readDbInstRow(statement, &row)) {
    KEMO_LOG(LOG_LEVEL_WARN, "db type or db name is null.");
    return -1;
  }
  // Command 34 asks for one database by name, so its row is registered whatever its media type is.
  return registerDbInstRow(&row);
}
