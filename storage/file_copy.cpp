// Database file copies through SQLite's online backup. Any thread: each call
// works on its own two connections, hardened by hardenConnection like every
// connection of the server, and closes both before it returns.
#include "storage/file_copy.h"

#include <sqlite3.h>

#include "instance/sqlite_conn.h"
#include "platform/dbg_log.h"

namespace {

// Opens path with flags; null (the handle closed) on failure, logged with
// the path.
sqlite3 *openCopyConnection(const char *path, int flags) {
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
  sqlite3 *source = openCopyConnection(sourcePath, SQLITE_OPEN_READONLY);
  if (source == nullptr) {
    return -1;
  }
  sqlite3 *destination = openCopyConnection(destinationPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (destination == nullptr) {
    (void)sqlite3_close(source);
    return -1;
  }
  sqlite3_backup *backup = sqlite3_backup_init(destination, "main", source, "main");
  if (backup == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server backup(%s to %s) failed:%s.", sourcePath, destinationPath,
             sqlite3_errmsg(destination));
    (void)sqlite3_close(destination);
    (void)sqlite3_close(source);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server begin to export(%s to %s).", sourcePath, destinationPath);
  int stepRc = sqlite3_backup_step(backup, -1);
  // The backup is finished before anything else touches the destination: only
  // then are its pages written and its lock released.
  int finishRc = sqlite3_backup_finish(backup);
  int closeRc = sqlite3_close(destination);
  (void)sqlite3_close(source);
  if (stepRc != SQLITE_DONE || finishRc != SQLITE_OK || closeRc != SQLITE_OK) {
    int failed = stepRc != SQLITE_DONE ? stepRc : (finishRc != SQLITE_OK ? finishRc : closeRc);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv back file failed(ret=%d), srcPath=%s, desPath=%s", failed, sourcePath,
             destinationPath);
    return failed == SQLITE_NOTADB ? KEMO_SQLITE_NOT_A_DB : -1;
  }
  return 0;
}
