// Run-time start and stop of databases, view fields and stale files (see
// inst_runtime.h; least where it says so). Any thread: the registry lock is
// held for each lookup or change, released before pools are closed, Paxos
// instances stopped or files removed.
#include "instance/inst_runtime.h"

#include <cstring>

#include "instance/inst_list.h"
#include "instance/inst_path.h"
#include "instance/inst_storage.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/serv_state.h"
#include "syslib/boundstr/boundstr.h"

namespace {

constexpr uint32_t MODE_CACHE = 1;
constexpr uint32_t MODE_MEMORY = 2;
constexpr const char *KEY_DB_ID = "dbId";

// Closes the pool of mode of the named record; 0, -1 when the name is not
// registered. Connections lent from it are closed when they come back.
int32_t finiConnOfInstByName(const char *name, uint32_t mode) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  InstWriteGuard guard;
  DbInstance *inst = findInstByName(name);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name);
    return -1;
  }
  if (inst->connReady[mode] != 0) {
    inst->connReady[mode] = 0;
    (void)destoryConnPool(&inst->connPool[mode]);
  }
  return 0;
}

int32_t stopRecord(const char *name) {
  if (name == nullptr) return 0;
  if (!checkDbIsExist(name)) return 0;
  if (destoryDbInst(name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete DB instance fail, destory db instance fail.");
  }
  return 0;
}

// Lowers the count of the parent of view viewName (never below 0).
void delParentDbInstdbRefCount(const char *viewName) {
  InstWriteGuard guard;
  const DbInstance *view = findInstByName(viewName);
  if (view == nullptr || view->parentDbName[0] == '\0') return;
  DbInstance *parent = findInstByName(view->parentDbName);
  if (parent == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "update db instance fail, there is no KEMO id in memory(db name:%s).",
             view->parentDbName);
    return;
  }
  if (parent->refCount > 0) parent->refCount--;
}

}  // namespace

int32_t startDiskDbInst(const DbInstance *record) {
  if (record == nullptr) return -1;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server start disk db(%s), not built yet.", record->dbName);
  return 0;
}

int32_t startDdDbInst(const DbInstance *record) {
  if (record == nullptr) return -1;
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO serv master role is not master, return KEMO_OK.");
    return 0;
  }
  if (record->storeType != KEMO_DB_STORE_MEM) {
    KEMO_LOG(LOG_LEVEL_DBG, "db(%s) is not dd, return ok.", record->dbName);
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server start dd db(%s), not built yet.", record->dbName);
  return 0;
}

int32_t startViewDbInst(const DbInstance *record) {
  if (record == nullptr) return -1;
  if (record->storeType != KEMO_DB_STORE_VIEW) {
    KEMO_LOG(LOG_LEVEL_DBG, "db(%d) is not view db, return ok.", record->dbId);
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server start view db(%s), not built yet.", record->dbName);
  return 0;
}

int32_t stopDiskDbInst(const char *name) { return stopRecord(name); }

int32_t stopDdDbInst(const char *name) { return stopRecord(name); }

int32_t stopViewDbInst(const char *name) {
  if (name != nullptr) delParentDbInstdbRefCount(name);
  return stopRecord(name);
}

int32_t saveViewInfoToDbList(const char *viewName, const char *parentName, uint32_t viewMode,
                             const char *viewTables) {
  if (viewName == nullptr || parentName == nullptr || viewTables == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "save view info fail, null input.");
    return -1;
  }
  if (getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO serv master role is not master, return KEMO_OK.");
    return 0;
  }
  if (strnlen(parentName, KEMO_DB_INST_NAME_SIZE) >= KEMO_DB_INST_NAME_SIZE ||
      strnlen(viewTables, KEMO_DB_VIEW_TABLES_SIZE) >= KEMO_DB_VIEW_TABLES_SIZE) {
    KEMO_LOG(LOG_LEVEL_ERR, "save view info fail, no such db(%s).", viewName);
    return -1;
  }
  // The view is looked up before its parent is counted, in one write
  // section, so that a failed save leaves no count behind.
  InstWriteGuard guard;
  DbInstance *view = findInstByName(viewName);
  if (view == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "save view info fail, no such db(%s).", viewName);
    return -1;
  }
  DbInstance *parent = findInstByName(parentName);
  if (parent == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "update parent db instance fail, there is no KEMO id in memory(db file name:%s).", parentName);
    KEMO_LOG(LOG_LEVEL_WARN, "save parentDbName refCount failed");
    return -1;
  }
  parent->refCount++;
  view->viewMode = viewMode;
  (void)strncpy_s(view->parentDbName, sizeof(view->parentDbName), parentName, strlen(parentName));
  (void)strncpy_s(view->viewTables, sizeof(view->viewTables), viewTables, strlen(viewTables));
  return 0;
}

int32_t finiConnCacheOfInstByName(const char *name) { return finiConnOfInstByName(name, MODE_CACHE); }

int32_t finiConnMemOfInstByName(const char *name) { return finiConnOfInstByName(name, MODE_MEMORY); }

int32_t checkDbFileExpired(const DbInstance *inst) {
  if (inst == nullptr || inst->storeType != KEMO_DB_STORE_DISK) return 0;
  char path[KEMO_DB_PATH_SIZE];
  char value[KEMO_DB_INFO_SIZE] = {};
  if (getDbFilePath(KEMO_DB_PATH_STORE, inst->dbName, path) != 0 ||
      queryDbInfo(path, KEY_DB_ID, value) != 0) {
    KEMO_LOG(LOG_LEVEL_DBG,
             "get db info from db fail, exec read cfg cmd fail, maybe this is old version db.");
    return 0;
  }
  int32_t fileId = static_cast<int32_t>(DRUK_StrToS64(value));
  if (fileId == inst->dbId) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "dbid(%d) is not eq dbid(%d) is old db .", fileId, inst->dbId);
  return 1;
}

void cleanExpiredDbFile(const DbInstance *inst) {
  if (checkDbFileExpired(inst) == 1) cleanDbFile(inst->dbName);
}
