// DB instance registry. Any thread: the list and its lock
// (g_businessInstList) are statically initialised, so lookups work before
// the init row and after its roll-back; readers take the lock shared, the
// list changes take it exclusive.
#include "instance/inst_manager.h"

#include "instance/inst_list.h"
#include "instance/paxos_binding.h"
#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "syslib/boundstr/boundstr.h"

namespace {
constexpr int32_t ALL_DB_ID = -1;
constexpr uint32_t DB_NAME_LEN = 32;
constexpr uint32_t CODE_NO_DB = 514;

// Until the metadata database is created its static record answers no id.
DbInstance initialCfgDbInst(void) {
  DbInstance inst = {};
  (void)strncpy_s(inst.dbName, sizeof(inst.dbName), "kemo_metadata.db", sizeof(inst.dbName) - 1);
  (void)strncpy_s(inst.dbType, sizeof(inst.dbType), "kemo_metadata", sizeof(inst.dbType) - 1);
  inst.dbId = -1;
  inst.paxosId = -1;
  return inst;
}

}  // namespace

DbInstanceList g_businessInstList = {PTHREAD_RWLOCK_INITIALIZER, -2, LIST_HEAD_INIT(g_businessInstList.head)};
DbInstance g_cfgDbInst = initialCfgDbInst();

namespace {

bool namesAllDbs(const char *name) {
  return kemoStrncmp(name, "KEMO_DB_DEFAULT_NAME", DB_NAME_LEN) == 0 ||
         kemoStrncmp(name, "kemo", DB_NAME_LEN) == 0;
}

bool isReadableState(uint8_t state) {
  return state == KEMO_DB_INST_RECOVERING || state == KEMO_DB_INST_READY;
}

// 1 when every registered database is readable; true of an empty registry.
uint8_t checkAllDbInstStateCanRead(void) {
  InstReadGuard guard;
  list_head *pos = nullptr;
  list_for_each(pos, &g_businessInstList.head) {
    if (!isReadableState(list_entry(pos, DbInstElement, list)->inst.instState)) return 0;
  }
  return 1;
}

// Appends a copy of inst to list; false when memory runs out.
bool appendInstCopy(list_head *list, const DbInstance *inst) {
  auto *element = static_cast<DbInstElement *>(allocKemoMem(static_cast<int32_t>(sizeof(DbInstElement))));
  if (element == nullptr) {
    KEMO_LOGC(LOG_LEVEL_ERR, CODE_NO_DB, "Alloc mem for saving db instance failed.");
    return false;
  }
  element->inst = *inst;
  list_add_tail(&element->list, list);
  return true;
}

}  // namespace

DbInstance *findInstById(int32_t dbId) {
  list_head *pos = nullptr;
  list_for_each(pos, &g_businessInstList.head) {
    DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (inst->dbId == dbId) return inst;
  }
  return nullptr;
}

DbInstance *findInstByName(const char *name) {
  list_head *pos = nullptr;
  list_for_each(pos, &g_businessInstList.head) {
    DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (kemoStrncmp(inst->dbName, name, KEMO_DB_INST_NAME_SIZE) == 0) return inst;
  }
  return nullptr;
}

namespace {
// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  setServHandOff(g_servHandOffs.dbCanReadById, checkDbInstCanReadById, on);
  setServHandOff(g_servHandOffs.dbCanReadByName, checkDbInstCanReadByName, on);
  setServHandOff(g_servHandOffs.versionsEqual, isSnapShotAndPaxosVersionEqual, on);
}
}  // namespace

int32_t initInstManager(void) {
  setHandOffs(true);
  return 0;
}

int32_t finiInstManager(void) {
  setHandOffs(false);
  return 0;
}

// ---- permission queries --------------------------------------------------------------

int32_t checkDbInstCanReadById(int32_t dbId, uint8_t *canRead) {
  if (dbId == ALL_DB_ID) {
    *canRead = checkAllDbInstStateCanRead();
    return 0;
  }
  {
    InstReadGuard guard;
    const DbInstance *inst = findInstById(dbId);
    if (inst != nullptr) {
      *canRead = isReadableState(inst->instState) ? 1 : 0;
      return 0;
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %d", dbId);
  return -1;
}

int32_t checkDbInstCanReadByName(const char *name, uint8_t *canRead) {
  if (name != nullptr && namesAllDbs(name)) {
    *canRead = checkAllDbInstStateCanRead();
    return 0;
  }
  if (name != nullptr) {
    InstReadGuard guard;
    const DbInstance *inst = findInstByName(name);
    if (inst != nullptr) {
      *canRead = isReadableState(inst->instState) ? 1 : 0;
      return 0;
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name != nullptr ? name : "");
  return -1;
}

// ---- the list and its copies -----------------------------------------------------------

int32_t addInstToDbList(DbInstElement *element) {
  if (element == nullptr) return -1;
  InstWriteGuard guard;
  list_add_tail(&element->list, &g_businessInstList.head);
  return 0;
}

int32_t getAllDBInsts(list_head *list) {
  if (list == nullptr) return -1;
  INIT_LIST_HEAD(list);
  InstReadGuard guard;
  list_head *pos = nullptr;
  list_for_each(pos, &g_businessInstList.head) {
    if (!appendInstCopy(list, &list_entry(pos, DbInstElement, list)->inst)) {
      freeInstElementList(list);
      return -1;
    }
  }
  return 0;
}

int32_t getDbInstanceByName(const char *name, list_head *list) {
  if (name == nullptr || list == nullptr) return -1;
  INIT_LIST_HEAD(list);
  InstReadGuard guard;
  const DbInstance *inst = findInstByName(name);
  if (inst == nullptr) {
    KEMO_LOGC(LOG_LEVEL_ERR, CODE_NO_DB, "fine db(%s) instance failed.", name);
    return -1;
  }
  return appendInstCopy(list, inst) ? 0 : -1;
}

int32_t dumpDbInstById(int32_t dbId, list_head *list) {
  if (list == nullptr) return -1;
  INIT_LIST_HEAD(list);
  InstReadGuard guard;
  const DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOGC(LOG_LEVEL_ERR, CODE_NO_DB, "not find db %d info", dbId);
    return -1;
  }
  return appendInstCopy(list, inst) ? 0 : -1;
}

void freeInstElementList(list_head *list) {
  if (list == nullptr || list->next == nullptr) return;
  while (list_empty(list) == 0) {
    DbInstElement *element = list_first_entry(list, DbInstElement, list);
    list_del(&element->list);
    freeKemoMemSub(element);
  }
}

bool isDbInstIsStart(const DbInstance *inst) { return inst != nullptr && inst->isStarting == 1; }

int32_t getCfgDbId(void) { return g_cfgDbInst.dbId; }

uint32_t getCfgSchemaVersion(void) { return g_cfgDbInst.schemaVersion; }

#ifdef KEMO_TEST_HOOKS
namespace {

void closeInstPools(DbInstance *inst) {
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    if (inst->connReady[mode] != 0) {
      inst->connReady[mode] = 0;
      (void)destoryConnPool(&inst->connPool[mode]);
    }
  }
}

}  // namespace

int32_t instTestAddDbInst(const DbInstance *record, const char *const paths[KEMO_DB_POOL_NUM]) {
  if (record == nullptr) return -1;
  auto *element = static_cast<DbInstElement *>(allocKemoMem(static_cast<int32_t>(sizeof(DbInstElement))));
  if (element == nullptr) return -1;
  element->inst = *record;
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    element->inst.connReady[mode] = 0;
    if (paths == nullptr || paths[mode] == nullptr) continue;
    if (initConnPoolHead(&element->inst.connPool[mode]) != 0 ||
        initConnPool(&element->inst.connPool[mode], KEMO_CONN_POOL_CAPACITY, paths[mode]) != 0) {
      closeInstPools(&element->inst);
      freeKemoMemSub(element);
      return -1;
    }
    element->inst.connReady[mode] = 1;
  }
  return addInstToDbList(element);
}

void instTestReset(void) {
  InstWriteGuard guard;
  while (list_empty(&g_businessInstList.head) == 0) {
    DbInstElement *element = list_first_entry(&g_businessInstList.head, DbInstElement, list);
    list_del(&element->list);
    closeInstPools(&element->inst);
    freeKemoMemSub(element);
  }
}
#endif
