// Lending and taking back connections of the hosted databases. Any thread:
// the registry's read lock is held for the lookup, the pool's mutex (inside
// the pool functions) for the list change.
#include "instance/inst_conn.h"

#include "instance/inst_list.h"
#include "platform/dbg_log.h"

namespace {
constexpr uint16_t MODE_CACHE = 1;

}  // namespace

sqlite3 *getDbConnOfDbInstance(int32_t dbId, uint16_t mode) {
  if (mode >= KEMO_DB_POOL_NUM) return nullptr;
  if (isCfgDbId(dbId)) {
    return g_cfgDbInst.connReady[mode] != 0 ? getConnFromPool(&g_cfgDbInst.connPool[mode]) : nullptr;
  }
  InstReadGuard guard;
  DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo instance(dbId=%d) in kemo server, get db connect fail.", dbId);
    return nullptr;
  }
  return inst->connReady[mode] != 0 ? getConnFromPool(&inst->connPool[mode]) : nullptr;
}

void addDbConnToDbInst(int32_t dbId, sqlite3 *conn, uint16_t mode) {
  if (conn == nullptr) return;
  if (mode >= KEMO_DB_POOL_NUM) {
    (void)destorySqliteConn(conn);
    return;
  }
  if (isCfgDbId(dbId)) {
    if (g_cfgDbInst.connReady[mode] == 0 || addConnToPool(&g_cfgDbInst.connPool[mode], conn) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "add db conn to pool fail(db id is:%d), destory this conn.", dbId);
      (void)destorySqliteConn(conn);
    }
    return;
  }
  InstReadGuard guard;
  DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo instance(db id is:%d) in kemo server, destory this conn.",
             dbId);
    (void)destorySqliteConn(conn);
    return;
  }
  if (inst->connReady[mode] == 0 || addConnToPool(&inst->connPool[mode], conn) != 0)
    (void)destorySqliteConn(conn);
}

bool getDbIsSupportCacheOfDbInst(int32_t dbId) {
  if (dbId == -1) return false;
  if (isCfgDbId(dbId)) return g_cfgDbInst.isSupportCache != 0 && g_cfgDbInst.connReady[MODE_CACHE] != 0;
  InstReadGuard guard;
  const DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo instance(dbId=%d) in kemo server, get db connect fail.", dbId);
    return false;
  }
  return inst->isSupportCache != 0 && inst->connReady[MODE_CACHE] != 0;
}
