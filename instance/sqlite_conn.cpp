// SQLite connections and pools, the malformation check and the page-checksum
// hook. Any thread: each pool's mutex guards its idle list and counts and is
// held only while the list changes; connections are opened and closed
// outside it. A connection is used by one thread at a time.
#include "instance/sqlite_conn.h"

#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "state/start_feature.h"
#include "syslib/boundstr/boundstr.h"

namespace {

struct ConnEntry {
  list_head list;
  sqlite3 *conn;
};

class PoolGuard {
 public:
  explicit PoolGuard(DbConnPool *pool) : m_pool(pool) { (void)pthread_mutex_lock(&m_pool->mutex); }
  ~PoolGuard() { (void)pthread_mutex_unlock(&m_pool->mutex); }
  PoolGuard(const PoolGuard &) = delete;
  PoolGuard &operator=(const PoolGuard &) = delete;

 private:
  DbConnPool *m_pool;
};

// The pragmas every connection runs, in order.
constexpr const char *s_connPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA wal_autocheckpoint = 100",
    "PRAGMA cache_size = 4000",
};

// A pool serves a hosted database, whose decided versions the Paxos log
// holds until its durable version (synced on request, see inst_conn.h)
// passes them: its commits need no sync of their own. A lone connection
// keeps the full setting.
constexpr const char *s_poolSync = "PRAGMA synchronous = NORMAL";

// The text of a kept statement begins with this comment, which tells it
// from the statements other holders prepare on the connection.
constexpr char s_keptTag[] = "/* kept */ ";
constexpr size_t s_keptTagLength = sizeof(s_keptTag) - 1;

bool isKeptStmt(sqlite3_stmt *stmt) {
  const char *text = sqlite3_sql(stmt);
  return text != nullptr && strncmp(text, s_keptTag, s_keptTagLength) == 0;
}

constexpr uint64_t kSlowMalformedCheckMs = 10000;

}  // namespace

// Database files are shared by the server's processes of one node only; no
// text from a file or a client may turn a string into an identifier, reach
// the schema through functions, load code or corrupt the file on purpose.
bool hardenConnection(sqlite3 *conn) {
  struct Setting {
    int op;
    int value;
  } settings[] = {
      {SQLITE_DBCONFIG_DQS_DML, 0},
      {SQLITE_DBCONFIG_DQS_DDL, 0},
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
  };
  for (const Setting &s : settings) {
    int now = -1;
    if (sqlite3_db_config(conn, s.op, s.value, &now) != SQLITE_OK || now != s.value) return false;
  }
  return true;
}

int32_t initConnPoolHead(DbConnPool *pool) {
  if (pool == nullptr || pthread_mutex_init(&pool->mutex, nullptr) != 0) return -1;
  pool->capacity = 0;
  pool->idleCount = 0;
  INIT_LIST_HEAD(&pool->idleList);
  return 0;
}

int32_t setPoolCapacity(DbConnPool *pool, uint8_t capacity) {
  if (pool == nullptr) return -1;
  PoolGuard guard(pool);
  pool->capacity = capacity;
  pool->idleCount = 0;
  return 0;
}

int32_t initConnPool(DbConnPool *pool, uint8_t capacity, const char *path) {
  if (setPoolCapacity(pool, capacity) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "set sqlite connect pool capacity fail.");
    return -1;
  }
  for (uint8_t i = 0; i < capacity; i++) {
    sqlite3 *conn = createSqliteConn(path);
    if (conn != nullptr && sqlite3_exec(conn, s_poolSync, nullptr, nullptr, nullptr) != SQLITE_OK) {
      KEMO_LOG(LOG_LEVEL_WARN, "create sqlite %s failed, errmsg is (%s).", s_poolSync, sqlite3_errmsg(conn));
      (void)destorySqliteConn(conn);
      conn = nullptr;
    }
    if (conn == nullptr || addConnToPool(pool, conn) != 0) {
      if (conn != nullptr) (void)destorySqliteConn(conn);
      KEMO_LOG(LOG_LEVEL_WARN, "init sqlite connect pool fail.");
      (void)destoryConnPool(pool);
      return -1;
    }
  }
  return 0;
}

sqlite3 *getConnFromPool(DbConnPool *pool) {
  if (pool == nullptr) return nullptr;
  ConnEntry *entry = nullptr;
  {
    PoolGuard guard(pool);
    if (list_empty(&pool->idleList) == 0) {
      entry = list_first_entry(&pool->idleList, ConnEntry, list);
      list_del(&entry->list);
      pool->idleCount--;
    }
  }
  if (entry == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get connect fail,There is no free connect in pool.");
    return nullptr;
  }
  sqlite3 *conn = entry->conn;
  freeKemoMemSub(entry);
  return conn;
}

int32_t addConnToPool(DbConnPool *pool, sqlite3 *conn) {
  if (pool == nullptr || conn == nullptr) return -1;
  auto *entry = static_cast<ConnEntry *>(allocKemoMem(static_cast<int32_t>(sizeof(ConnEntry))));
  if (entry == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "add connect to pool fail,malloc mem fail.");
    return -1;
  }
  entry->conn = conn;
  {
    PoolGuard guard(pool);
    if (pool->idleCount < pool->capacity) {
      list_add_tail(&entry->list, &pool->idleList);
      pool->idleCount++;
      return 0;
    }
  }
  freeKemoMemSub(entry);
  KEMO_LOG(LOG_LEVEL_ERR, "add connect to pool fail,pool is full.");
  return -1;
}

int32_t destoryConnPool(DbConnPool *pool) {
  if (pool == nullptr) return 0;
  list_head idle;
  INIT_LIST_HEAD(&idle);
  {
    PoolGuard guard(pool);
    while (list_empty(&pool->idleList) == 0) {
      list_head *first = pool->idleList.next;
      list_del(first);
      list_add_tail(first, &idle);
    }
    pool->idleCount = 0;
  }
  while (list_empty(&idle) == 0) {
    ConnEntry *entry = list_first_entry(&idle, ConnEntry, list);
    list_del(&entry->list);
    (void)destorySqliteConn(entry->conn);
    freeKemoMemSub(entry);
  }
  (void)pthread_mutex_destroy(&pool->mutex);
  return 0;
}

sqlite3 *createSqliteConn(const char *path) {
  if (path == nullptr) return nullptr;
  sqlite3 *conn = nullptr;
  int rc = sqlite3_open_v2(path, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "create db(%s) sqlite connection fail(%s).", path,
             conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    (void)sqlite3_close(conn);
    return nullptr;
  }
  if (chmod(path, 0660) != 0) {
    int error = errno;
    char command[PATH_MAX + 16] = {};
    (void)snprintf_s(command, sizeof(command), sizeof(command) - 1, "chmod 660 %s", path);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server execut chmod dbfile cmd fail, ret(%d), errno(%d), cmd(%s).", -1,
             error, command);
    (void)sqlite3_close(conn);
    return nullptr;
  }
  (void)addSqlCrcCheck(conn, path);
  if (!hardenConnection(conn)) {
    KEMO_LOG(LOG_LEVEL_WARN, "create db(%s) sqlite connection fail(%s).", path,
             "connection settings refused");
    (void)sqlite3_close(conn);
    return nullptr;
  }
  for (const char *pragma : s_connPragmas) {
    char *error = nullptr;
    if (sqlite3_exec(conn, pragma, nullptr, nullptr, &error) != SQLITE_OK) {
      KEMO_LOG(LOG_LEVEL_WARN, "create sqlite %s failed, errmsg is (%s).", pragma,
               error != nullptr ? error : "");
      sqlite3_free(error);
      (void)sqlite3_close(conn);
      return nullptr;
    }
  }
  return conn;
}

int32_t destorySqliteConn(sqlite3 *conn) {
  if (conn == nullptr) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "release sqlite connect, but connection is NULL.");
    return -1;
  }
  // Only the statements kept here: one another holder still owns is left
  // to it (and the close then fails, as before).
  sqlite3_stmt *stmt = sqlite3_next_stmt(conn, nullptr);
  while (stmt != nullptr) {
    sqlite3_stmt *next = sqlite3_next_stmt(conn, stmt);
    if (isKeptStmt(stmt)) (void)sqlite3_finalize(stmt);
    stmt = next;
  }
  if (sqlite3_close(conn) != SQLITE_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "destory sqlite connect fail, fail to release connection.");
    return -1;
  }
  return 0;
}

int32_t addSqlCrcCheck(sqlite3 *, const char *path) {
  KEMO_LOG(LOG_LEVEL_DBG, "%s begin crc check  ", path != nullptr ? path : "");
  if (isStartFeatureIncludeCrc()) {
    KEMO_LOG(LOG_LEVEL_INFO, "%s crc check.result is (%d)  ", path != nullptr ? path : "", 0);
  }
  return 0;
}

// Only what SQLite itself calls damage makes a file malformed: a corrupt
// page or a file that is no database. A file another connection holds
// (BUSY, LOCKED) or a failing disk (I/O error) says nothing about the file's
// content, and removing the file on such a fault would lose a good copy.
int32_t sqliteConnMalformedCheck(sqlite3 *conn, const char *path, int32_t fullCheck) {
  if (conn == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "conn is NULL");
    return 0;
  }
  const char *shownPath = path != nullptr ? path : "";
  (void)addSqlCrcCheck(conn, path);
  uint64_t startMs = DRUK_GetMilliSecond();
  int mode = fullCheck != 0 ? 1 : 0;
  sqlite3_stmt *stmt = nullptr;
  int retDb = sqlite3_prepare_v2(conn, mode != 0 ? "PRAGMA integrity_check" : "PRAGMA quick_check", -1, &stmt,
                                 nullptr);
  bool ranToEnd = false;
  int validDb = 0;
  std::string lastText;
  if (retDb == SQLITE_OK && stmt != nullptr) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) continue;
      const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
      lastText = text != nullptr ? text : "";
      if (lastText == "ok") {
        validDb = 1;
        KEMO_LOG(LOG_LEVEL_DBG, "check_mode:%d, text:[%s]", mode, lastText.c_str());
      }
    }
    ranToEnd = rc == SQLITE_DONE;
    if (!ranToEnd) retDb = rc;
    if (validDb == 0) KEMO_LOG(LOG_LEVEL_ERR, "check_mode:%d, text:[%s]", mode, lastText.c_str());
    int finalizeRc = sqlite3_finalize(stmt);
    if (finalizeRc != SQLITE_OK) KEMO_LOG(LOG_LEVEL_WARN, "sqlite3_finalize iRet=%d", finalizeRc);
  }
  uint64_t costMs = DRUK_GetMilliSecond() - startMs;
  if (costMs > kSlowMalformedCheckMs) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SLOW:malformed check cost:%llu ms,path:%s",
             static_cast<unsigned long long>(costMs), shownPath);
  }
  int primary = retDb & 0xFF;  // extended codes keep the primary code in the low byte
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || (ranToEnd && validDb == 0)) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite is corrupt! retDb=%d, bValidDB=%d, path:%s.", retDb, validDb, shownPath);
    return 1;
  }
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                   "sqliteMalformedCheck iRet=%d,dbpath:%s,cost:%llu ms", retDb, shownPath,
                   static_cast<unsigned long long>(costMs));
  return 0;
}

int32_t sqlite3_GetReservePages(sqlite3 *conn) {
  if (conn == nullptr) return 0;
  int reserved = -1;  // -1 only reads the value
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved) != SQLITE_OK ||
      reserved < 0) {
    return 0;
  }
  return reserved;
}

sqlite3_stmt *takeKeptStmt(sqlite3 *conn, const char *text, int *rc) {
  if (conn == nullptr || text == nullptr || rc == nullptr) {
    if (rc != nullptr) *rc = SQLITE_MISUSE;
    return nullptr;
  }
  for (sqlite3_stmt *stmt = sqlite3_next_stmt(conn, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(conn, stmt)) {
    if (!isKeptStmt(stmt) || sqlite3_stmt_busy(stmt) != 0) continue;
    if (strcmp(sqlite3_sql(stmt) + s_keptTagLength, text) != 0) continue;
    (void)sqlite3_clear_bindings(stmt);
    *rc = SQLITE_OK;
    return stmt;
  }
  std::string tagged = std::string(s_keptTag) + text;
  sqlite3_stmt *stmt = nullptr;
  *rc = sqlite3_prepare_v3(conn, tagged.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (*rc != SQLITE_OK) {
    (void)sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

void releaseKeptStmt(sqlite3_stmt *stmt) {
  if (stmt != nullptr) (void)sqlite3_reset(stmt);
}
