// SQLite storage operations, their table and its registration (init-flow row
// "init sqlite"). The handlers run on the thread that owns the context and
// touch only its borrowed connection; what a create or delete request does to
// the registry is left on the context as commit work and runs after the
// metadata transaction committed (a rolled-back package changes nothing on
// this node). The table is constant; the registry takes its own lock.
#include "storage/sqlite_ops.h"

#include <cstring>

#include "instance/inst_handoff.h"
#include "instance/inst_path.h"
#include "instance/inst_runtime.h"
#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "state/serv_state.h"
#include "storage/sql_stmt.h"
#include "syslib/boundstr/boundstr.h"

namespace {

// Connects numbered storage operations to handlers, many of which just hand one fixed SQL command
// to execSqliteCmd with the request's context. Handlers share that context: its connection, its
// result pointer and its list of commit work. A create request first passes insertDbInfoToCfg,
// which writes the metadata row. Then updateDbInst reads the change count and row id left on the
// same connection and queues a DbCreateWork, from which runCreateDb later registers and starts the
// database. A delete takes the same path through deleteDbInfoFromCfg, deleteDbInst and
// runDeleteDb. The instance manager enters through the three inst functions, which run one
// operation together with its commit work.
constexpr uint32_t kDbNameSize = KEMO_DB_INST_NAME_SIZE;

// The file's bookkeeping records travel to the instance manager as they are.
static_assert(sizeof(SqlVersionRecord) == sizeof(DbSnapshotVersionRow));
// Equal sizes alone would let two swapped fields pass, so the place of the schema version is
// checked as well.
static_assert(offsetof(SqlVersionRecord, schemaVersion) == offsetof(DbSnapshotVersionRow, schemaVersion));
static_assert(sizeof(DbInfoKeyValue) == sizeof(DbInfoRow));
static_assert(KEMO_DB_INFO_TEXT_SIZE == KEMO_DB_INFO_SIZE);

// ---- database records ---------------------------------------------------------------

// What a create request asks, read from its operation.
struct CreateDbItems {
  // The texts are whatever pointers the archive readers hand out; nothing here frees them, and
  // updateDbInst copies them before it queues its work.
  const char *name;
  const char *type;
  int32_t storeType;
  const char *source;
  int32_t viewMode;
  const char *tables;
  // Not filled by readCreateItems, which leaves it 0; updateDbInst reads it separately because a
  // request without it is still accepted.
  int32_t virOption;
};

// A null descFail skips the name and type, which then stay null; insertDbInfoToCfg does this
// because it only needs the store type. On false the items may be partly filled and must not be
// used.
bool readCreateItems(ArchiveObj *archive, CreateDbItems *items, const char *descFail, const char *viewFail) {
  *items = {};
  if (descFail != nullptr &&
      (archive == nullptr || IArchiveCreateDBDes(archive, &items->name, &items->type) != 0)) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", descFail);
    return false;
  }
  // The archive is tested again here because with a null descFail the first check never looks at
  // it.
  if (archive == nullptr || IArchiveCreateViewDBDes(archive, &items->storeType, &items->source,
                                                    &items->viewMode, &items->tables) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", viewFail);
    return false;
  }
  return true;
}

// A database to register and start once its record is committed.
struct DbCreateWork {
  // Must stay the first member: the list hands runCreateDb a pointer to the head, which is cast
  // straight back to the whole entry.
  ReqCommitWork head;
  int32_t dbId;  // the record's row id; in-memory databases get theirs from the registry
  int32_t storeType;
  uint32_t virOption;
  uint32_t viewMode;
  // The texts are held in the entry itself, so the work does not depend on the request's own
  // strings when it runs later.
  char name[kDbNameSize];
  char type[kDbNameSize];
  char source[kDbNameSize];
  char tables[KEMO_DB_VIEW_TABLES_SIZE];
};

// A database to stop once its record's removal is committed.
struct DbDeleteWork {
  // First member for the same reason as in DbCreateWork: runDeleteDb casts the head back to the
  // entry.
  ReqCommitWork head;
  char name[kDbNameSize];
};

// Copies a text whole or refuses it, never cutting it short. With size 8, seven characters fit
// beside the terminator; at eight strnlen returns 8, the length test fails and the result is
// false. A null text becomes an empty one and counts as success.
bool copyText(char *out, size_t size, const char *text) {
  if (text == nullptr) {
    out[0] = '\0';
    return true;
  }
  size_t length = strnlen(text, size);
  return length < size && strncpy_s(out, size, text, length) == 0;
}

// Allocates an entry and links it to the context before the caller has filled it. From then on the
// context's list holds it: a caller that fails afterwards returns an error and must not free the
// entry. Returns null, with nothing linked, when memory runs out.
template <typename Work>
Work *newCommitWork(DbProcReqContext *context, int32_t (*run)(ReqCommitWork *)) {
  auto *work = static_cast<Work *>(allocKemoMem(static_cast<int32_t>(sizeof(Work))));
  if (work == nullptr) return nullptr;
  work->head.run = run;
  // Adding at the tail keeps the entries in the order of their requests.
  list_add_tail(&work->head.list, &context->commitWork);
  return work;
}

int32_t runCreateDb(ReqCommitWork *head) {
  const auto *work = reinterpret_cast<const DbCreateWork *>(head);
  // Another request of the same package may have registered it meanwhile.
  if (isDbInstExistByName(work->name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server  DB(%s) instance is exist.", work->name);
    return 0;
  }
  // Comes after the name check on purpose: cleaning first could hit the file of a database that is
  // already registered and in use.
  if (work->storeType == KEMO_DB_STORE_DISK) cleanDbFile(work->name);
  DbInstElement *element = createDbInst(work->dbId, work->storeType, work->type, work->name, 0, 0);
  if (element == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, create db instance fail.");
    return -1;
  }
  element->inst.schemaVersion = KEMO_CUR_SCHEMA_VERSION;
  element->inst.virOption = work->virOption;
  // Set before the element enters the list, so that whoever finds it there already sees it as
  // starting.
  element->inst.isStarting = 1;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:dbid:%d,dbName:%s get virOption:%d.", element->inst.dbId, work->name,
           static_cast<int>(work->virOption));
  // Up to this call the element belongs to this function, which frees it when the insertion fails;
  // once it is listed it must no longer be freed here.
  if (addInstToDbList(element) != 0) {
    freeDbInstElement(element);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, add db instance to list fail.");
    return -1;
  }
  // The start functions get a copy taken from the registry rather than the element, which others
  // can reach as soon as it is listed.
  DbInstance record{};
  if (dumpKemoInstByDbName(work->name, &record) != 0) return -1;
  int32_t ret = procUpdateDbInstByType(work->storeType, &record, work->name, work->source, work->viewMode,
                                       work->tables);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, start inst fail.");
  return ret;
}

// The work carries only a name, so the store type that selects the stop function is looked up when
// the work runs. A type other than view, memory or disk stops nothing and returns 0.
int32_t runDeleteDb(ReqCommitWork *head) {
  const auto *work = reinterpret_cast<const DbDeleteWork *>(head);
  DbInstance record{};
  if (dumpKemoInstByDbName(work->name, &record) != 0) return 0;  // nothing of that name to stop
  int32_t ret = 0;
  if (record.storeType == KEMO_DB_STORE_VIEW) {
    ret = stopViewDbInst(work->name);
  } else if (record.storeType == KEMO_DB_STORE_MEM) {
    ret = stopDdDbInst(work->name);
  } else if (record.storeType == KEMO_DB_STORE_DISK) {
    ret = stopDiskDbInst(work->name);
  }
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete DB instance fail, stop db instance fail.");
  return ret;
}

// The store type registered under name; 3 when none.
int32_t registeredStoreType(const char *name) {
  DbInstance record{};
  return dumpKemoInstByDbName(name, &record) == 0 ? record.storeType : KEMO_DB_STORE_NONE;
}

// ---- upgrade text -------------------------------------------------------------------

// What an upgrade statement adds is there already: the file went through
// this line before (an upgrade stopped half-way, or the same line reached
// two copies of the file).
bool isAlreadyApplied(sqlite3 *conn) {
  // Must be called directly after the failed statement: SQLite keeps only the error of the latest
  // call on a connection, and another call in between would replace it.
  const char *message = sqlite3_errmsg(conn);
  // The low byte is the primary result code, so an extended code such as 257 still counts as
  // SQLITE_ERROR (1). SQLite reports these conflicts under that general code, so only the message
  // text tells them from a syntax error.
  return (sqlite3_errcode(conn) & 0xFF) == SQLITE_ERROR && message != nullptr &&
         (strstr(message, "already exists") != nullptr ||
          strstr(message, "duplicate column name") != nullptr);
}

// The length of the statement that begins text: up to and with the first
// ";" that completes it (quotes, comments and triggers taken into account),
// else the rest of the text.
size_t statementLength(const char *text, size_t length, char *buffer) {
  // Tries each semicolon in turn. For SELECT ';'; the one at index 8 lies inside a string, so
  // sqlite3_complete refuses the prefix; the one at index 10 completes it and the result is 11.
  for (size_t i = 0; i < length; i++) {
    if (text[i] != ';') continue;
    // sqlite3_complete needs a terminated string, so the prefix is copied out. The buffer must
    // hold length + 1 bytes, as the last semicolon may be the last character of the text.
    memcpy(buffer, text, i + 1);
    buffer[i + 1] = '\0';
    if (sqlite3_complete(buffer) != 0) return i + 1;
  }
  return length;
}

// An empty text is blank too. This lets execSqlUpgrade pass over the line breaks that follow the
// last statement.
bool isBlank(const char *text) {
  for (; *text != '\0'; text++) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  }
  return true;
}

// ---- the table ----------------------------------------------------------------------

constexpr DbDiskOpRow g_sqliteOperTbl[] = {
    {KEMO_DISK_OP_CREATE_CFG_DB, nullptr, createCfgDb, nullptr},
    {KEMO_DISK_OP_CREATE_PRODUCT_SN, createCfgSNTable, setDefaultProductSN, nullptr},
    {KEMO_DISK_OP_CREATE_DB, nullptr, insertDbInfoToCfg, updateDbInst},
    {KEMO_DISK_OP_DELETE_DB, nullptr, deleteDbInfoFromCfg, deleteDbInst},
    {KEMO_DISK_OP_CREATE_TABLES, nullptr, createTable, nullptr},
    {KEMO_DISK_OP_QUERY_DB_INST, nullptr, queryDbInstInfo, nullptr},
    {KEMO_DISK_OP_BEGIN_TRAN, nullptr, beginSqliteTran, nullptr},
    {KEMO_DISK_OP_COMMIT_TRAN, nullptr, commitSqliteTran, nullptr},
    {KEMO_DISK_OP_ROLLBACK_TRAN, nullptr, rollbackSqliteTran, nullptr},
    {KEMO_DISK_OP_UPDATE_VERSION, nullptr, updateSnapshotVersion, nullptr},
    {KEMO_DISK_OP_READ_SNAPSHOT, nullptr, getSnapshotVersion, nullptr},
    {KEMO_DISK_OP_READ_PRODUCT_SN, nullptr, getDBProductSN, nullptr},
    {KEMO_DISK_OP_INIT_SNAPSHOT, createVersionTbl, setDefaultSnapshotVersion, nullptr},
    {SCAN_OP_COLUMN, parseScanColumn, nullptr, nullptr},
    {SCAN_OP_ALL_COLUMN, parseScanAllColumn, nullptr, nullptr},
    {SCAN_OP_WHERE, parseScanWhere, nullptr, nullptr},
    {SCAN_OP_SIMPLE_WHERE, parseScanSimpleWhere, nullptr, nullptr},
    {SCAN_OP_ORDER, parseScanOrder, nullptr, nullptr},
    {SCAN_OP_LIMIT, parseScanLimit, nullptr, nullptr},
    {SCAN_OP_JOIN, parseScanJoin, nullptr, nullptr},
    {SCAN_OP_DISTINCT, parseScanDistinct, nullptr, nullptr},
    {SCAN_OP_EXEC, nullptr, execSqliteScan, nullptr},
    {SET_OP_INSERT, nullptr, parseInsertOper, nullptr},
    {SET_OP_UPDATE, nullptr, parseUpdateOper, nullptr},
    {SET_OP_VERSION, nullptr, updateRecordVersion, nullptr},
    {SET_OP_DELETE, nullptr, parseDeleteOper, nullptr},
    {SET_OP_SERIID, nullptr, nullptr, nullptr},
    {SET_OP_DBID, nullptr, nullptr, nullptr},
    {SET_OP_TABLE_NAMES, nullptr, execSqliteSet, nullptr},
    {SCAN_OP_DBID, nullptr, parseDbId, createScanConn},
    {KEMO_DISK_OP_RECORD_VERSION, getRecordVersion, nullptr, nullptr},
    {KEMO_DISK_OP_OPEN_DB, nullptr, openDb, nullptr},
    {KEMO_DISK_OP_CLOSE_DB, nullptr, closeDb, nullptr},
    {KEMO_DISK_OP_SQL_UPGRADE, nullptr, execSqlUpgrade, nullptr},
    {KEMO_DISK_OP_SCHEMA_VERSION, nullptr, updateSchemaVersion, nullptr},
    {SCAN_OP_AGGREGATION, parseScanAggregation, nullptr, nullptr},
    {SCAN_OP_WHERE_NOCASE, parseScanWhereNoCase, nullptr, nullptr},
    {KEMO_DISK_OP_QUERY_VIEWS, nullptr, queryViewInfo, nullptr},
    {KEMO_DISK_OP_FLUSH_DB, nullptr, flushDb, nullptr},
    {KEMO_DISK_OP_SET_DB_INFO, createDbInfoTbl, setDbInfo, nullptr},
    {KEMO_DISK_OP_READ_DB_INFO, nullptr, getDbInfo, nullptr},
    {SCAN_OP_ISOLATION_LEVEL, nullptr, nullptr, nullptr},
    {SET_OP_CREATE_TABLE, nullptr, createTableOper, nullptr},
    {SET_OP_DELETE_TABLE, nullptr, deleteTableOper, nullptr},
    {KEMO_DISK_OP_QUERY_VIR_DBS, nullptr, queryVirDbInstInfo, nullptr},
    {KEMO_DISK_OP_QUERY_ONE_DB_INST, nullptr, querySingleDbInstInfo, nullptr},
    {KEMO_DISK_OP_CREATE_META_TABLE, nullptr, createMetaTable, nullptr},
    {KEMO_DISK_OP_META_TABLE, getMetaTableInfo, getMetaFieldInfo, nullptr},
    {KEMO_DISK_OP_ALL_META_TABLES, nullptr, getAllMetaTables, nullptr},
    {KEMO_DISK_OP_UPGRADE_HEAD, nullptr, nullptr, nullptr},
    {KEMO_DISK_OP_UPGRADE_TABLE, parseSchemaTableInfo, upgradeDbSchema, procAfterUpdateSchema},
};
constexpr uint32_t kOperRows = sizeof(g_sqliteOperTbl) / sizeof(g_sqliteOperTbl[0]);
// Adding or removing a row has to change this number as well, or the build stops.
static_assert(kOperRows == 51, "the 51 storage operations");

// Every opcode has one row, below the index's limit.
constexpr bool operTableIsIndexable() {
  // Evaluated at compile time, so a duplicate or too large opcode fails the build instead of
  // reaching registration.
  for (uint32_t i = 0; i < kOperRows; i++) {
    if (g_sqliteOperTbl[i].opcode >= KEMO_DISK_OP_CODE_LIMIT) return false;
    // Starting behind row i compares each pair once; 51 rows make 1275 comparisons.
    for (uint32_t j = i + 1; j < kOperRows; j++) {
      if (g_sqliteOperTbl[i].opcode == g_sqliteOperTbl[j].opcode) return false;
    }
  }
  return true;
}
static_assert(operTableIsIndexable(), "one row per opcode, each below the index limit");

// ---- the instance manager's view of the operations (instance/inst_handoff.h) ----------

DbProcReqContext *instCreateContext(int32_t dbId, uint16_t processorMode, sqlite3 *conn) {
  // The caller's connection is used only with KEMO_NO_DB_ID; for any other id the conn argument is
  // ignored and the context keeps what createDbProcReqContext gave it. instDestroyContext tests
  // the same id, so the two conditions must change together.
  DbProcReqContext *context = createDbProcReqContext(dbId, processorMode);
  if (context != nullptr && dbId == KEMO_NO_DB_ID) context->conn = conn;
  return context;
}

// Returns the operation's own code when it fails, else the result of its commit work. The caller's
// result is set to null before anything runs, and receives the context's result pointer on failure
// as well as on success.
int32_t instExecOp(uint64_t opcode, const void *input, DbProcReqContext *context, void **result) {
  if (context == nullptr || result == nullptr) return -1;
  *result = nullptr;
  void *argument = const_cast<void *>(input);
  // This operation's handler ignores its input, so the caller's number travels in opType instead;
  // a null pointer is refused because it is read here.
  if (opcode == KEMO_DISK_OP_QUERY_DB_INST) {
    if (input == nullptr) return -1;
    context->opType = *static_cast<const uint32_t *>(input);
    argument = nullptr;
  }
  // A single operation outside any transaction: its commit work runs now.
  int32_t ret = execDbDiskOp(opcode, argument, context);
  if (ret == 0) {
    ret = runReqCommitWork(context);
  } else {
    // After a failure the queued work is discarded, so no database is started or stopped for a
    // record that was not changed.
    dropReqCommitWork(context);
  }
  *result = context->result;
  // The pointer now belongs to the caller; clearing it keeps the context from referring to the
  // same result when it is reused or destroyed.
  context->result = nullptr;
  return ret;
}

int32_t instDestroyContext(DbProcReqContext *context) {
  // A context on the caller's own connection leaves it open for the caller.
  if (context != nullptr && context->dbId == KEMO_NO_DB_ID) context->conn = nullptr;
  return destoryDbProcReqContext(context);
}

}  // namespace

int32_t initSqlite(void) {
  // The operations go in first and a failure returns before any hand-off is set, so the instance
  // manager is never given instExecOp without the table behind it.
  int32_t ret = regDbDiskOps(g_sqliteOperTbl, kOperRows);
  if (ret != 0) return ret;
  setServHandOff(g_instHandOffs.createContext, instCreateContext, true);
  setServHandOff(g_instHandOffs.execOp, instExecOp, true);
  setServHandOff(g_instHandOffs.destroyContext, instDestroyContext, true);
  setServHandOff(g_instHandOffs.initDbTable, initDbTableOfType, true);
  return 0;
}

// ---- handlers -------------------------------------------------------------------------

int32_t createCfgDb(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_CREATE_CFG_DB, nullptr, context);
}

int32_t createCfgSNTable(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_CREATE_PRO_SN_TBL, nullptr, context);
}

int32_t setDefaultProductSN(void *, DbProcReqContext *context) {
  // Exec step of the operation whose pre step is createCfgSNTable, so the table exists before its
  // default row is written.
  return execSqliteCmd(KEMO_SQL_SET_DEFAULT_PRO_SN, nullptr, context);
}

// Reads the request only to check it and learn the store type; the SQL command receives the
// archive itself, not the items.
int32_t insertDbInfoToCfg(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  CreateDbItems items;
  if (!readCreateItems(archive, &items, nullptr,
                       "KEMO server update DB instance fail, get create view db info from archive fail.")) {
    return -1;
  }
  if (items.storeType == KEMO_DB_STORE_MEM) return 0;  // an in-memory database has no record
  return execSqliteCmd(KEMO_SQL_INSERT_CFG_DB_INFO, archive, context);
}

// Post step of the create operation. It checks the request and queues the work but registers
// nothing itself, so a later rollback leaves the registry as it was.
int32_t updateDbInst(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  CreateDbItems items;
  if (!readCreateItems(archive, &items,
                       "KEMO server update DB instance fail, get create db info from archive fail.",
                       "KEMO server update DB instance fail, get create view db info from archive fail.")) {
    return -1;
  }
  // A missing option is not an error: the request goes on with 0.
  if (IArchiveCreateDBVirModeDes(archive, &items.virOption) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get virDboption failed.");
    items.virOption = 0;
  }
  int32_t dbId = KEMO_NO_DB_ID;
  if (items.storeType == KEMO_DB_STORE_DISK || items.storeType == KEMO_DB_STORE_VIEW) {
    // Both the change count and the row id describe the latest insert on this connection, so no
    // other write may come between insertDbInfoToCfg and this step. A count of 0 means no row was
    // added; the request then succeeds without queuing anything.
    if (context->conn == nullptr || sqlite3_changes(context->conn) == 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, no row insert into cfg db.");
      return 0;
    }
    // The row id becomes the database id: a record stored as row 7 is registered as database 7. An
    // in-memory database has no row and keeps KEMO_NO_DB_ID here.
    dbId = static_cast<int32_t>(sqlite3_last_insert_rowid(context->conn));
  }
  // A name already registered counts as success and queues nothing. runCreateDb repeats the test
  // because the registry can change before the commit.
  if (isDbInstExistByName(items.name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server  DB(%s) instance is exist.", items.name);
    return 0;
  }
  auto *work = newCommitWork<DbCreateWork>(context, runCreateDb);
  if (work == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, create db instance fail.");
    return -1;
  }
  work->dbId = dbId;
  work->storeType = items.storeType;
  // Every value other than DBCTL_VIR_OPTION_REAL_DB is stored as 0.
  work->virOption = items.virOption == DBCTL_VIR_OPTION_REAL_DB ? KEMO_DB_VIR_OPTION_REAL : 0;
  work->viewMode = static_cast<uint32_t>(items.viewMode);
  // An overlong text fails the whole request, since a shortened name could denote another
  // database. Absent source or tables simply become empty texts.
  if (!copyText(work->name, sizeof(work->name), items.name) ||
      !copyText(work->type, sizeof(work->type), items.type) ||
      !copyText(work->source, sizeof(work->source), items.source) ||
      !copyText(work->tables, sizeof(work->tables), items.tables)) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO server update DB instance fail, get create view db info from archive fail.");
    return -1;  // the entry is freed with the context's other commit work
  }
  return 0;
}

int32_t procUpdateDbInstByType(int32_t storeType, const DbInstance *record, const char *name,
                               const char *source, uint32_t viewMode, const char *tables) {
  if (storeType == KEMO_DB_STORE_VIEW) {
    uint16_t state = getKemoServState();
    // In any other state the view stays registered but is not started, and this counts as success.
    if (state != KEMO_NORMAL_STATE && state != KEMO_UPGRADE_STATE) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO server state is %u,return.", static_cast<unsigned>(state));
      return 0;
    }
    // The view's details must be in the registry before its start; if they cannot be saved, the
    // new instance is removed again.
    if (saveViewInfoToDbList(name, source, viewMode, tables) != 0) {
      (void)destoryDbInst(name);
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, save db view info to list fail.");
      return -1;
    }
    return startViewDbInst(record);
  }
  if (storeType == KEMO_DB_STORE_MEM) return startDdDbInst(record);
  if (storeType == KEMO_DB_STORE_DISK) {
    int32_t ret = startDiskDbInst(record);
    // The result of the removal is dropped so that the caller sees why the start failed.
    if (ret != 0) (void)destoryDbInst(name);
    return ret;
  }
  return -1;
}

int32_t deleteDbInfoFromCfg(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  const char *name = nullptr;
  if (archive == nullptr || IArchiveDelDBDes(archive, &name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get create db info from archive fail.");
    return -1;
  }
  // Only a database registered as in-memory skips the SQL. A name unknown to the registry yields
  // KEMO_DB_STORE_NONE and still reaches the delete, so a record can be removed even if its
  // database is not registered on this node.
  if (registeredStoreType(name) == KEMO_DB_STORE_MEM) return 0;  // no record
  return execSqliteCmd(KEMO_SQL_DELETE_CFG_DB_INFO, archive, context);
}

int32_t deleteDbInst(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  const char *name = nullptr;
  if (archive == nullptr || IArchiveDelDBDes(archive, &name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete DB instance fail, get create db info from archive fail.");
    return -1;
  }
  // No lookup is made here; whether the database exists is decided when runDeleteDb runs. If the
  // name does not fit, the entry is already on the list and is left there for the context to
  // discard.
  auto *work = newCommitWork<DbDeleteWork>(context, runDeleteDb);
  if (work == nullptr || !copyText(work->name, sizeof(work->name), name)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete DB instance fail, stop db instance fail.");
    return -1;
  }
  return 0;
}

int32_t queryDbInstInfo(void *, DbProcReqContext *context) {
  // instExecOp has put the caller's number into opType before this runs.
  return execSqliteCmd(KEMO_SQL_QUERY_DB_INST, nullptr, context);
}

int32_t beginSqliteTran(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_BEGIN_TRAN, nullptr, context);
}

// Ends only the SQLite transaction; the commit work on the context is not run by this handler and
// is left to whoever drives the operation.
int32_t commitSqliteTran(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_COMMIT_TRAN, nullptr, context);
}

int32_t rollbackSqliteTran(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_ROLLBACK_TRAN, nullptr, context);
}

int32_t updateSnapshotVersion(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_UPDATE_VERSION, nullptr, context);
}

int32_t getSnapshotVersion(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_QUERY_VERSION, nullptr, context);
}

int32_t getDBProductSN(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_QUERY_PRO_SN, nullptr, context);
}

int32_t createVersionTbl(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_CREATE_VERS_TBL, nullptr, context);
}

// Follows createVersionTbl within the same operation, so the row always has its table.
int32_t setDefaultSnapshotVersion(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_SET_DEFAULT_VERSION, nullptr, context);
}

int32_t getRecordVersion(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_QUERY_RECORD_VERSION, nullptr, context);
}

int32_t execSqlUpgrade(void *, DbProcReqContext *context) {
  if (context == nullptr || context->conn == nullptr || context->result == nullptr) return -1;
  const char *text = static_cast<const char *>(context->result);
  // The bounded length also protects the local buffer: at most KEMO_SQL_TEXT_SIZE - 1 characters
  // pass, which leaves room for the terminator. With a size of 4096, a text of 4095 runs and one
  // of 4096 is refused.
  size_t length = strnlen(text, KEMO_SQL_TEXT_SIZE);
  if (length >= KEMO_SQL_TEXT_SIZE) {
    KEMO_LOG(LOG_LEVEL_WARN, "upgrade sql text of db(%d) is too long to run.", context->dbId);
    return -1;
  }
  char statement[KEMO_SQL_TEXT_SIZE];
  int32_t ret = 0;
  // Stops at the first real failure and leaves the later statements unrun. A text of CREATE TABLE
  // t(a); and a line break has 19 characters: the first pass takes 18 and runs them, the second
  // takes the break, finds it blank and ends the loop.
  for (size_t at = 0; at < length && ret == 0;) {
    size_t n = statementLength(text + at, length - at, statement);
    // statementLength uses the buffer as scratch space and may leave a shorter prefix in it, or
    // nothing, when the rest has no complete statement; the copy has to be made again.
    memcpy(statement, text + at, n);
    statement[n] = '\0';
    // Moved on before the blank test, as the continue would otherwise meet the same piece forever.
    at += n;
    if (isBlank(statement)) continue;
    // The SQL command finds its text through context->result, so the pointer is turned to the
    // single statement for the duration of the call.
    context->result = statement;
    ret = execSqliteCmd(KEMO_SQL_UPGRADE, nullptr, context);
    if (ret != 0 && isAlreadyApplied(context->conn)) {
      KEMO_LOG(LOG_LEVEL_INFO, "upgrade statement of db(%d) applied already(%s).", context->dbId,
               sqlite3_errmsg(context->conn));
      ret = 0;
    }
  }
  // Needed on success and failure alike: the statement buffer ends with this function, and the
  // context must not keep a pointer into it.
  context->result = const_cast<char *>(text);
  return ret;
}

int32_t updateSchemaVersion(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_UPDATE_SCHEMA_VERSION, nullptr, context);
}

int32_t queryViewInfo(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_QUERY_VIEW, nullptr, context);
}

int32_t flushDb(void *, DbProcReqContext *context) {
  // No SQL runs here; the acknowledgement archive is the whole effect, and it stays in
  // context->result for whoever collects the result.
  ArchiveObj *ack = createAckArchive(0, KEMO_DISK_OP_FLUSH_DB);
  if (ack == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO server reply db id to KEMO client fail, close db describiton archive fail.");
    return -1;
  }
  context->result = ack;
  return 0;
}

int32_t createDbInfoTbl(void *, DbProcReqContext *context) {
  // Pre step of setDbInfo, so the first write finds its table; getDbInfo has no such step in its
  // row.
  return execSqliteCmd(KEMO_SQL_CREATE_DB_INFO_TBL, nullptr, context);
}

int32_t setDbInfo(void *input, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_SET_DB_INFO, input, context);
}

int32_t getDbInfo(void *input, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_QUERY_DB_INFO, input, context);
}

int32_t queryVirDbInstInfo(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_QUERY_VIR_DB_INST, nullptr, context);
}

int32_t querySingleDbInstInfo(void *input, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_QUERY_SINGLE_DB_INST, input, context);
}

int32_t getMetaTableInfo(void *input, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_GET_META_TBL_INFO, input, context);
}

// Exec step after getMetaTableInfo in the same operation; both work on one context, the first
// fetching the table's details and this one its fields.
int32_t getMetaFieldInfo(void *input, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_GET_META_FIELD_INFO, input, context);
}

int32_t getAllMetaTables(void *, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_GET_ALL_SCHEMA_TBLS, nullptr, context);
}
