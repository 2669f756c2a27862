// Database file copies: SQLite's online backup of a file or of a live
// database, sending and fetching files between nodes, and reading an
// imported metadata database. Any thread: each call works on connections of
// its own (hardened by hardenConnection like every connection of the server)
// or one borrowed from the live database's pool, and closes or returns them
// before it returns. The script directory of the test seam is an atomic.
#include "storage/file_copy.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "instance/inst_conn.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/sqlite_conn.h"
#include "messaging/name_check.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"

namespace {

constexpr const char *SCRIPT_DIR = "/QIR/script";
constexpr const char *PUT_SCRIPT = "os_put_file.sh";
constexpr const char *GET_SCRIPT = "os_get_file.sh";
// Dropped from the exported copy only; the live database keeps its own.
constexpr const char *DB_INFO_TABLE = "db_info_tbl";
// Bounds the command text built for the log, not the arguments the script receives.
constexpr uint32_t CMD_TEXT_SIZE = 1024;
constexpr uint32_t SCRIPT_PATH_SIZE = 256;
// Holds any uint32_t in decimal: 4294967295 has 10 digits, so 11 bytes with the terminator.
constexpr uint32_t NUMBER_TEXT_SIZE = 16;

// Null means SCRIPT_DIR. Only the pointer is kept, so the string behind it must stay alive while
// copies can run.
std::atomic<const char *> s_scriptDir{nullptr};

// Opens path with flags; null (the handle closed) on failure, logged with
// the path.
sqlite3 *openCopyConnection(const char *path, int flags) {
  // SQLite can hand back a handle even when the open fails, so the failure branch closes it too;
  // closing a null handle does nothing.
  sqlite3 *conn = nullptr;
  int rc = sqlite3_open_v2(path, &conn, flags, nullptr);
  if (rc != SQLITE_OK || !hardenConnection(conn)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server open des db(%s) failed(err:%s).", path,
             conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    (void)sqlite3_close(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace

int32_t backupSqliteFile(const char *sourcePath, const char *destinationPath) {
  if (sourcePath == nullptr || destinationPath == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server backup file failed, path is NULL.");
    return -1;
  }
  // A file that is not a database has to pass this open to be reported as 26: a failed open
  // returns -1, and only the result codes of the copy below are checked for SQLITE_NOTADB.
  sqlite3 *source = openCopyConnection(sourcePath, SQLITE_OPEN_READONLY);
  if (source == nullptr) {
    return -1;
  }
  (void)addSqlCrcCheck(source, sourcePath);
  sqlite3 *destination = openCopyConnection(destinationPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (destination == nullptr) {
    (void)sqlite3_close(source);
    return -1;
  }
  // The destination gets the CRC check only when the source reports a reserve above zero, and it
  // is added before the backup starts writing pages.
  if (sqlite3_GetReservePages(source) > 0) (void)addSqlCrcCheck(destination, destinationPath);
  // "main" names the main database of each connection, not a file. SQLite records a failed init on
  // the destination connection, which is why the message is read from there.
  sqlite3_backup *backup = sqlite3_backup_init(destination, "main", source, "main");
  if (backup == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server backup(%s to %s) failed:%s.", sourcePath, destinationPath,
             sqlite3_errmsg(destination));
    (void)sqlite3_close(destination);
    (void)sqlite3_close(source);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server begin to export(%s to %s).", sourcePath, destinationPath);
  // -1 asks for all remaining pages in one call. Success is SQLITE_DONE; SQLITE_OK would mean that
  // pages are left. A busy or locked database is not retried and ends as a failure.
  int stepRc = sqlite3_backup_step(backup, -1);
  // The backup is finished before anything else touches the destination: only
  // then are its pages written and its lock released.
  int finishRc = sqlite3_backup_finish(backup);
  int closeRc = sqlite3_close(destination);
  (void)sqlite3_close(source);
  // The close of the destination counts as part of the copy, so 0 is returned only after its
  // handle has been released.
  if (stepRc != SQLITE_DONE || finishRc != SQLITE_OK || closeRc != SQLITE_OK) {
    // The earliest failure wins: step, then finish, then close. With step 26 the result is 26
    // whatever the later codes are; with step done, finish 0 and close 5 (busy), failed is 5 and
    // the caller gets -1.
    int failed = stepRc != SQLITE_DONE ? stepRc : (finishRc != SQLITE_OK ? finishRc : closeRc);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv back file failed(ret=%d), srcPath=%s, desPath=%s", failed, sourcePath,
             destinationPath);
    return failed == SQLITE_NOTADB ? KEMO_SQLITE_NOT_A_DB : -1;
  }
  return 0;
}

namespace {

// The destination of a copy: directory + "/" + the last component of source.
bool copyTarget(const char *source, const char *directory, char (&out)[KEMO_DB_PATH_SIZE]) {
  // "/a/b/src.db" with directory "/out" gives "/out/src.db"; a source without a slash is used
  // whole.
  const char *slash = strrchr(source, '/');
  const char *name = slash != nullptr ? slash + 1 : source;
  int n = snprintf(out, sizeof(out), "%s/%s", directory, name);
  // A source ending in "/" has an empty last component and is refused. snprintf returns the length
  // it needed, so a value of sizeof(out) or more means the path was cut.
  return name[0] != '\0' && n > 0 && static_cast<size_t>(n) < sizeof(out);
}

// This node: the platform's copy, no script.
int32_t copyOnThisNode(const char *source, const char *directory) {
  char target[KEMO_DB_PATH_SIZE];
  // The target path is built only as a check: an empty file name or a path that is too long stops
  // here, before the copy starts. The copy itself is given the directory.
  if (!copyTarget(source, directory, target) || DRUK_CmdCp(source, directory, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server cp file(%s to %s) failed.", source, directory);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server cp file(%s to %s) success.", source, directory);
  return 0;
}

// Runs the file-copy script with each address of nodeId in turn; the
// arguments reach it unchanged, without a shell. put: "put", else "get".
int32_t copyWithNode(const char *script, const char *what, uint16_t nodeId, const char *from, const char *to,
                     uint32_t timeoutSeconds) {
  ClusterNodeIpInfo info{};
  if (getClusterNodeIpInfoByNid(nodeId, &info) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get ip addr failed,nid=%u.", static_cast<unsigned>(nodeId));
    return -1;
  }
  // Read once per call, so each address is tried with the same script even if the directory is
  // changed meanwhile.
  const char *dir = s_scriptDir.load(std::memory_order_acquire);
  char path[SCRIPT_PATH_SIZE];
  int n = snprintf(path, sizeof(path), "%s/%s", dir != nullptr ? dir : SCRIPT_DIR, script);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) return -1;
  char timeout[NUMBER_TEXT_SIZE];
  (void)snprintf(timeout, sizeof(timeout), "%u", timeoutSeconds);
  // Addresses are tried in the order of info.ip; the first success ends the loop, and a failure is
  // logged before the next one is tried.
  for (const char *address : info.ip) {
    KEMO_LOG(LOG_LEVEL_INFO, "get node(%u) ip is (%s).", static_cast<unsigned>(nodeId), address);
    // The script sees the address as $1, the source as $2, the destination directory as $3 and the
    // time-out in seconds as $4. No timer runs here; the time-out is only passed on.
    const char *const argv[] = {path, address, from, to, timeout, nullptr};
    // For the log lines only: a command longer than the buffer is cut in the log, while argv still
    // carries the full strings.
    char cmd[CMD_TEXT_SIZE];
    (void)snprintf(cmd, sizeof(cmd), "%s %s %s %s %s", path, address, from, to, timeout);
    int status = DRUK_Execute(argv, nullptr, DRUK_OUT_BOTH);
    if (status == 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO server %s file cmd(%s) success.", what, cmd);
      return 0;
    }
    // A positive status is a wait status and is decoded for the log: a script that ends with exit
    // 3 gives 768 on Linux, logged as 3. A negative status or a death by signal is logged as it
    // is.
    int ret = status > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : status;
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server %s file failed, errno(%d).", what, errno);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server %s file failed, ret(%d), cmd(%s).", what, ret, cmd);
  }
  return -1;
}

}  // namespace

int32_t delTaleFormDb(sqlite3 *connection, const char *tableName) {
  if (connection == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "SQL connect is null.");
    return -1;
  }
  char sql[KEMO_DB_PATH_SIZE];
  int n = snprintf(sql, sizeof(sql), "DROP TABLE \"%s\";", tableName != nullptr ? tableName : "");
  // A table name cannot be bound as a parameter, so it is written as a quoted identifier: DROP
  // TABLE "db_info_tbl";. A name containing a double quote would end the identifier early and is
  // refused below, as are a null name and a statement that was cut.
  if (tableName == nullptr || strchr(tableName, '"') != nullptr || n <= 0 ||
      static_cast<size_t>(n) >= sizeof(sql)) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite prepare sql fail:%s", "table name");
    return -1;
  }
  sqlite3_stmt *stmt = nullptr;
  // A table that does not exist already fails here, because SQLite looks the name up while
  // preparing.
  if (sqlite3_prepare_v2(connection, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite prepare sql fail:%s", sqlite3_errmsg(connection));
    return -1;
  }
  int rc = sqlite3_step(stmt);
  (void)sqlite3_finalize(stmt);
  // DROP TABLE yields no rows, so SQLITE_DONE is the only success.
  if (rc != SQLITE_DONE) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite step sql fail(return code=%d, error msg is:%s).", rc,
             sqlite3_errmsg(connection));
    return -1;
  }
  return 0;
}

int32_t exportSqliteFile(const char *dbName, const char *destinationDirectory) {
  // dbName becomes the file name in the destination, so it has to pass the name check first. An
  // empty directory is refused because "" + "/" + name would point into the root directory.
  if (dbName == nullptr || destinationDirectory == nullptr || destinationDirectory[0] == '\0' ||
      !isKemoNameSafe(dbName, KEMO_DB_INST_NAME_SIZE)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get db(%s) inst info failed.", dbName != nullptr ? dbName : "");
    return -1;
  }
  DbInstance inst{};
  if (dumpKemoInstByDbName(dbName, &inst) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get db(%s) inst info failed.", dbName);
    return -1;
  }
  bool nvram = inst.mediaType == KEMO_DB_MEDIA_NVRAM;
  // Selects the pool the connection is borrowed from, 1 for NVRAM and 0 for disk; the same value
  // must be used to return it.
  uint16_t mode = nvram ? 1 : 0;
  // Used in log lines only, so the result of the path lookup is ignored; the data comes through
  // the borrowed connection.
  char sourcePath[KEMO_DB_PATH_SIZE] = {};
  (void)getDbFilePath(nvram ? KEMO_DB_PATH_NVRAM : KEMO_DB_PATH_STORE, dbName, sourcePath);
  // Borrowed, not owned: from here on each way out must give it back with addDbConnToDbInst and
  // must not close it.
  sqlite3 *source = getDbConnOfDbInstance(inst.dbId, mode);
  if (source == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get src file conn is NULL.");
    return -1;
  }
  char target[KEMO_DB_PATH_SIZE];
  int n = snprintf(target, sizeof(target), "%s/%s", destinationDirectory, dbName);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) {
    addDbConnToDbInst(inst.dbId, source, mode);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server export dbName(%s) and dir(%s).", dbName, destinationDirectory);
  sqlite3 *destination = openCopyConnection(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (destination == nullptr) {
    addDbConnToDbInst(inst.dbId, source, mode);
    return -1;
  }
  // As in backupSqliteFile, the copy gets the CRC check only if the live database reports a
  // reserve.
  if (sqlite3_GetReservePages(source) > 0) (void)addSqlCrcCheck(destination, target);
  sqlite3_backup *backup = sqlite3_backup_init(destination, "main", source, "main");
  if (backup == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server backup(name(%s):%s to %s) failed:%s.", dbName, sourcePath,
             destinationDirectory, sqlite3_errmsg(destination));
    addDbConnToDbInst(inst.dbId, source, mode);
    (void)sqlite3_close(destination);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server begin to export dbname(%s:%s to %s).", dbName, sourcePath, target);
  int stepRc = sqlite3_backup_step(backup, -1);
  // Finished before the copy is touched again: only then are its pages
  // written and the source's read transaction ended.
  int finishRc = sqlite3_backup_finish(backup);
  // Returned only after the finish, since the backup uses this connection until then. The rest
  // works on the copy alone, so the pool need not wait for it.
  addDbConnToDbInst(inst.dbId, source, mode);
  // Stays -1 unless the backup completed and the table was dropped. A database without db_info_tbl
  // therefore yields -1, although its pages were copied.
  int32_t result = -1;
  if (stepRc == SQLITE_DONE && finishRc == SQLITE_OK) {
    result = delTaleFormDb(destination, DB_INFO_TABLE);
  } else {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO serv back file failed(%d),dbName=%s, srcPath=%s, desPath=%s",
             stepRc != SQLITE_DONE ? stepRc : finishRc, dbName, sourcePath, target);
  }
  // A failed close turns a finished export into -1. The file is not removed on failure.
  if (sqlite3_close(destination) != SQLITE_OK) result = -1;
  return result;
}

int32_t putSqliteFileToDir(const char *localFilePath, uint16_t nodeId, const char *remoteDirectory,
                           uint32_t timeoutSeconds) {
  if (localFilePath == nullptr || remoteDirectory == nullptr) return -1;
  // The local copy runs no script, so timeoutSeconds has no effect here.
  if (nodeId == getLocalNodeId()) return copyOnThisNode(localFilePath, remoteDirectory);
  return copyWithNode(PUT_SCRIPT, "put", nodeId, localFilePath, remoteDirectory, timeoutSeconds);
}

int32_t getSqliteFileFormDir(uint16_t nodeId, const char *remoteFilePath, const char *localDirectory,
                             uint32_t timeoutSeconds) {
  if (remoteFilePath == nullptr || localDirectory == nullptr) return -1;
  if (nodeId == getLocalNodeId()) return copyOnThisNode(remoteFilePath, localDirectory);
  // The remote path is the source and the local directory the destination, the reverse of the put.
  return copyWithNode(GET_SCRIPT, "get", nodeId, remoteFilePath, localDirectory, timeoutSeconds);
}

int32_t getDbTypeFromImportMetaDb(const char *metadataDbPath, const char *dbFileName,
                                  char dbTypeOut[KEMO_DB_TYPE_TEXT_SIZE]) {
  if (metadataDbPath == nullptr || dbFileName == nullptr || dbTypeOut == nullptr) return -1;
  sqlite3 *conn = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new, empty database.
  int rc = sqlite3_open_v2(metadataDbPath, &conn, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK || !hardenConnection(conn)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server open src db(%s) failed(err:%s).", metadataDbPath,
             conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    (void)sqlite3_close(conn);
    return -1;
  }
  (void)addSqlCrcCheck(conn, metadataDbPath);
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT db_type FROM db_instance_record WHERE db_file_name = ?1;", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite prepare sql fail:%s", sqlite3_errmsg(conn));
    (void)sqlite3_close(conn);
    return -1;
  }
  (void)sqlite3_bind_text(stmt, 1, dbFileName, -1, SQLITE_TRANSIENT);
  // Runs through every matching row, each overwriting the one before, so the last one stays. rc
  // keeps the code that ended the loop for the check below.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char *text = sqlite3_column_text(stmt, 0);
    // Cleared per row, so a row whose db_type is NULL gives an empty text rather than the previous
    // row's value.
    dbTypeOut[0] = '\0';
    if (text != nullptr) {
      (void)strncpy_s(dbTypeOut, KEMO_DB_TYPE_TEXT_SIZE, reinterpret_cast<const char *>(text),
                      KEMO_DB_TYPE_TEXT_SIZE - 1);
    }
  }
  int32_t result = 0;
  // No matching row also ends in SQLITE_DONE: the result is 0 and dbTypeOut is untouched. After an
  // error, dbTypeOut may already hold the text of an earlier row.
  if (rc != SQLITE_DONE) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite step sql fail(return code=%d, error msg is:%s).", rc,
             sqlite3_errmsg(conn));
    result = -1;
  }
  (void)sqlite3_finalize(stmt);
  (void)sqlite3_close(conn);
  return result;
}

#ifdef KEMO_TEST_HOOKS
void fileCopyTestSetScriptDir(const char *directory) { s_scriptDir.store(directory); }
#endif
