// The virtual-DB registry: its list and lock (reader preference, as every
// registry of the server), the lowest id under its own lock, the loader of
// vir_db_record rows, grouping, placement and the one builder of virtual
// table names. Records and grouping nodes are allocated with allocKemoMem.
#include "virtualdb/vir_db_info.h"

#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instance/inst_conn.h"
#include "instance/inst_manager.h"
#include "messaging/name_check.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "storage/req_context.h"
#include "storage/sql_stmt.h"
#include "storage/sqlite_ops.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/vask/vask.h"
#include "transaction/op_check.h"

namespace {

// Holds the registry's shared state under two independent locks. The record list and its count
// change under lock, while minVirDbId has idLock, so an id can be handed out without touching the
// list. Rows enter through saveVirDbRecordRow, which checks, copies and links them. Grouping and
// placement copy what they need into lists of their own under the read lock and then work without
// it. Where both locks are needed, as in addVirDbInfoToList, lock is taken first and idLock inside
// it; the reverse order could deadlock.
struct VirDbRegistry {
  list_head head = LIST_HEAD_INIT(head);
  int32_t recordCount = 0;
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  int32_t minVirDbId = 0;  // g_minVirDbId: lowest id handed out or loaded
  pthread_rwlock_t idLock = PTHREAD_RWLOCK_INITIALIZER;
};
VirDbRegistry s_registry;

// Zeroing is part of the contract. Callers set some of the fields and rely on the rest being zero,
// such as virDbCount in newRealDbNode or the name and sn in findAllNeedRecoverVirDb. T has to be a
// plain struct, because memset is its only construction.
template <typename T>
T *allocZeroed() {
  auto *item = static_cast<T *>(allocKemoMem(static_cast<int32_t>(sizeof(T))));
  if (item != nullptr) std::memset(static_cast<void *>(item), 0, sizeof(T));
  return item;
}

// Keeps at most 31 characters and a NUL, cutting a longer source silently. The precision also
// stops snprintf from reading beyond 31 bytes of from, so a source that fills its array without a
// NUL is not overrun.
void copyField(char (&to)[KEMO_VIR_FIELD_SIZE], const char *from) {
  std::memset(to, 0, sizeof(to));
  (void)snprintf(to, sizeof(to), "%.*s", static_cast<int>(sizeof(to) - 1), from);
}

// The caller holds the write lock. The safe iteration keeps next before the current record is
// unlinked and freed, and the count falls with each one, so list and count agree at the end.
void freeAllRecords(void) {
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &s_registry.head) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, VirDbInfo, link));
    s_registry.recordCount--;
  }
}

// Moves the value downwards only, so loading -100 after -105 leaves -105. It takes idLock itself,
// so a caller must not hold that lock already.
void lowerMinVirDbId(int32_t virDbId) {
  (void)pthread_rwlock_wrlock(&s_registry.idLock);
  if (virDbId < s_registry.minVirDbId) s_registry.minVirDbId = virDbId;
  (void)pthread_rwlock_unlock(&s_registry.idLock);
}

// Has the shape of VirDbInfoFilter so getRealDbByDbType can pass it as a filter; argument is then
// the dbType string and must not be null.
bool checkVirDbType(const VirDbInfo *info, const void *argument) {
  return kemoStrncmp(info->dbType, static_cast<const char *>(argument), KEMO_VIR_FIELD_SIZE) == 0;
}

// Links the new node at the tail of list, which then owns it, so nodes stand in the order their
// real databases were first met. Placement breaks ties by that order.
RealDbNode *newRealDbNode(list_head *list, int32_t realDbId, const char *realDbName, const char *dbType) {
  auto *node = allocZeroed<RealDbNode>();
  if (node == nullptr) return nullptr;
  node->realDbId = realDbId;
  copyField(node->realDbName, realDbName);
  copyField(node->dbType, dbType);
  // Without its own empty list head, a real database that hosts nothing could not be walked or
  // freed by freeRealDbList.
  INIT_LIST_HEAD(&node->virDbList);
  list_add_tail(&node->link, list);
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR:add realDbId:%d realDbName:%s to list.", realDbId, node->realDbName);
  return node;
}

// One registry record into its real database's node of list.
int32_t groupRecord(list_head *list, const VirDbInfo *info) {
  // The real database's node is created by the first record that names it, so its name and type
  // come from that record; later records with the same realDbId just join it.
  RealDbNode *real = findRealDbNode(list, info->realDbId);
  if (real == nullptr) real = newRealDbNode(list, info->realDbId, info->realDbName, info->dbType);
  auto *node = allocZeroed<VirDbNode>();
  if (real == nullptr || node == nullptr) {
    // A RealDbNode created above is already linked and stays in list, and the caller's
    // freeRealDbList releases it. The VirDbNode is linked nowhere yet, so it has to be freed here.
    if (node != nullptr) freeKemoMemSub(node);
    return -1;
  }
  node->virDbId = info->virDbId;
  copyField(node->virDbName, info->virDbName);
  node->sn = info->sn;
  node->status = static_cast<int32_t>(info->status);
  list_add_tail(&node->link, &real->virDbList);
  real->virDbCount++;
  return 0;
}

// Real databases of dbType without virtual databases yet join list at its tail.
int32_t addEmptyRealDbs(list_head *list, const char *dbType) {
  list_head insts;
  int32_t ret = getRealDBInstsByDBType(dbType, &insts);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:get realdb instance list of %s failed,ret%d.", dbType, ret);
    return ret;
  }
  DbInstElement *element = nullptr;
  list_for_each_entry(element, &insts, list) {
    const DbInstance &inst = element->inst;
    // A real database that already has a node keeps its count. A second node for it would show
    // zero virtual databases and wrongly win the placement.
    if (findRealDbNode(list, inst.dbId) != nullptr) continue;
    if (newRealDbNode(list, inst.dbId, inst.dbName, inst.dbType) == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:alloc mem failed.");
      ret = -1;
      // Leaves the loop rather than the function, so that insts is still freed. Nodes added so far
      // stay in list for the caller to free.
      break;
    }
  }
  freeInstElementList(&insts);
  return ret;
}

// Decides whether a row may become a record. The id text must be strict decimal and agree with the
// numeric virDbId, the status must lie from CREATING (1) to DELETING (3), and sn must fit the
// record's int32_t. INIT and DELETED rows are therefore refused, as is an sn of 2147483648.
bool rowHolds(const VirDbRecordRow *row) {
  int32_t parsed = 0;
  // strnlen bounds the scan to the array, so a text that fills it without a NUL is still read
  // within bounds; parseVirDbIdText takes the length and needs no terminator.
  return parseVirDbIdText(row->dbidText, strnlen(row->dbidText, sizeof(row->dbidText)), &parsed) == 0 &&
         parsed == row->virDbId && row->status >= static_cast<int32_t>(KEMO_VIR_DB_STATUS_CREATING) &&
         row->status <= static_cast<int32_t>(KEMO_VIR_DB_STATUS_DELETING) &&
         row->sn <= static_cast<uint64_t>(INT32_MAX) && isKemoNameSafe(row->virDbName, KEMO_VIR_FIELD_SIZE) &&
         isKemoNameSafe(row->realDbName, KEMO_VIR_FIELD_SIZE) &&
         isKemoTextFit(row->dbType, KEMO_VIR_FIELD_SIZE);
}

}  // namespace

// ---- lifecycle ------------------------------------------------------------------------------

int32_t initVirDbInfoModule(void) {
  writeLockVirDbInfoList();
  freeAllRecords();
  s_registry.recordCount = 0;
  unLockVirDbInfoList();
  (void)pthread_rwlock_wrlock(&s_registry.idLock);
  // Starting again from 0 makes the next assigned id -100 unless records are loaded first.
  // stopLoadVirMeta leaves the value alone, so ids continue downwards across a stop and a new
  // load.
  s_registry.minVirDbId = 0;
  (void)pthread_rwlock_unlock(&s_registry.idLock);
  return 0;
}

int32_t exitVirDbInfoModule(void) { return stopLoadVirMeta(); }

int32_t startLoadVirMeta(void) {
  int32_t metaDbId = getVirMetadbId();
  // A missing metadata database counts as success with an empty registry, so a first start is not
  // held up by it.
  if (metaDbId == -1) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:get virMetaDbId failed, maybe this is first time.");
    return 0;
  }
  DbProcReqContext *context =
      createDbProcReqContext(metaDbId, getDbIsSupportCacheOfDbInst(metaDbId) ? uint16_t{1} : uint16_t{0});
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, create read req context fail.");
    return -1;
  }
  // The rows do not come back through context; storage hands each one to saveVirDbRecordRow while
  // the query runs. What remains here is the return code and a result buffer to release.
  int32_t ret = execDbDiskOp(KEMO_DISK_OP_QUERY_VIR_DBS, nullptr, context);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:get vir db instance info  fail.");
  if (context->result != nullptr) freeKemoMemSub(context->result);
  // Cleared after the free so that the context carries no dangling pointer into its destruction.
  context->result = nullptr;
  (void)destoryDbProcReqContext(context);
  return ret == 0 ? 0 : -1;
}

int32_t stopLoadVirMeta(void) {
  writeLockVirDbInfoList();
  freeAllRecords();
  unLockVirDbInfoList();
  return 0;
}

void readLockVirDbInfoList(void) { (void)pthread_rwlock_rdlock(&s_registry.lock); }
void writeLockVirDbInfoList(void) { (void)pthread_rwlock_wrlock(&s_registry.lock); }
void unLockVirDbInfoList(void) { (void)pthread_rwlock_unlock(&s_registry.lock); }

// ---- lookups and changes --------------------------------------------------------------------

VirDbInfo *getVirDbInfoByDbId(int32_t virDbId) {
  VirDbInfo *info = nullptr;
  // Linear search returning the record itself, not a copy. The pointer is good while the caller's
  // lock is held, since a writer may free the record afterwards. The lock is not taken here, which
  // lets saveVirDbRecordRow call this under its write lock.
  list_for_each_entry(info, &s_registry.head, link) {
    if (info->virDbId == virDbId) {
      KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR:find virDbId:%d virDbName:%s,realDbid:%d,realDbName %s.",
               info->virDbId, info->virDbName, info->realDbId, info->realDbName);
      return info;
    }
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR:not find virDbId:%d from virdb info.", virDbId);
  return nullptr;
}

VirDbInfo *getVirDbInfoByName(const char *virDbName) {
  if (virDbName == nullptr) return nullptr;
  VirDbInfo *info = nullptr;
  list_for_each_entry(info, &s_registry.head, link) {
    if (kemoStrncmp(info->virDbName, virDbName, KEMO_VIR_FIELD_SIZE) == 0) return info;
  }
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO_VIR:not find virDbName:%s from virdb info.", virDbName);
  return nullptr;
}

// Takes ownership of info: the registry later releases it with freeKemoMemSub, so it must come
// from allocKemoMem. Duplicate ids are not checked here; saveVirDbRecordRow removes an older
// record before it calls this.
int32_t addVirDbInfoToList(VirDbInfo *info) {
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:NULL virDbItem");
    return -1;
  }
  INIT_LIST_HEAD(&info->link);
  KEMO_LOG(LOG_LEVEL_INFO,
           "KEMO_VIR:virDb virDbid:%d, virdbName:%s,realDbId:%d,realDbType:%s ,status:%d is added",
           info->virDbId, info->virDbName, info->realDbId, info->realDbName, static_cast<int>(info->status));
  s_registry.recordCount++;
  list_add_tail(&info->link, &s_registry.head);
  // Takes idLock while the caller holds the registry lock, which sets the lock order for the whole
  // module. Counting loaded ids here keeps assignVirDbIdByType below them.
  lowerMinVirDbId(info->virDbId);
  return 0;
}

int32_t delVirDbInfoFromList(int32_t virDbId) {
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &s_registry.head) {
    VirDbInfo *info = list_entry(pos, VirDbInfo, link);
    // The scan goes on after a match, so duplicates of the id would be removed too. An id that is
    // not registered is no error.
    if (info->virDbId != virDbId) continue;
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:delete virdb %d name %s dbtype %s .", info->virDbId, info->virDbName,
             info->dbType);
    list_del(pos);
    freeKemoMemSub(info);
    s_registry.recordCount--;
  }
  return 0;
}

// Changes the record in memory; nothing here writes the new status to storage.
int32_t updateVirDbStatus(int32_t virDbId, uint16_t status) {
  VirDbInfo *info = getVirDbInfoByDbId(virDbId);
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:can't find virDbId:%d.", virDbId);
    return -1;
  }
  if (info->status != status) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: virDbId:%d  status from %d to %u.", virDbId,
             static_cast<int>(info->status), static_cast<unsigned>(status));
    info->status = status;
  }
  return 0;
}

int32_t getVirDbInfoCount(void) { return s_registry.recordCount; }

// Counts records of the type whatever their status, so ones still being created or deleted use up
// the limit. It takes the read lock itself, so the calling thread must not hold the write lock.
bool isVirDbNumReachMax(const char *dbType) {
  if (dbType == nullptr) return false;
  int32_t count = 0;
  readLockVirDbInfoList();
  const VirDbInfo *info = nullptr;
  list_for_each_entry(info, &s_registry.head, link) {
    if (checkVirDbType(info, dbType)) count++;
  }
  unLockVirDbInfoList();
  if (count < KEMO_VIR_DB_MAX_NUM) return false;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:vir db cnt of %s reach %d.", dbType, KEMO_VIR_DB_MAX_NUM);
  return true;
}

// Appends to list, so the caller has to initialise the head first. On failure the whole list is
// emptied, including nodes that were in it before the call.
int32_t findAllNeedRecoverVirDb(list_head *list) {
  if (list == nullptr) return -1;
  int32_t ret = 0;
  readLockVirDbInfoList();
  const VirDbInfo *info = nullptr;
  list_for_each_entry(info, &s_registry.head, link) {
    if (info->status == KEMO_VIR_DB_STATUS_CREATED) continue;
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:virDbId:%d virDbName:%s,realDbid:%d,realDbName %s not recover.",
             info->virDbId, info->virDbName, info->realDbId, info->realDbName);
    auto *node = allocZeroed<VirDbNode>();
    if (node == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:alloc mem failed.");
      ret = -1;
      break;
    }
    // Name and sn stay zero from the allocation; a caller that needs them must look the record up
    // by id.
    node->virDbId = info->virDbId;
    node->status = static_cast<int32_t>(info->status);
    list_add_tail(&node->link, list);
  }
  unLockVirDbInfoList();
  if (ret != 0) freeVirDbListOfRealDbList(list);
  return ret;
}

bool isAllVirDbRecover(void) {
  bool all = true;
  readLockVirDbInfoList();
  const VirDbInfo *info = nullptr;
  list_for_each_entry(info, &s_registry.head, link) {
    if (info->status != KEMO_VIR_DB_STATUS_CREATED) all = false;
  }
  unLockVirDbInfoList();
  return all;
}

// The boundary agrees with KEMO_VIR_DB_FIRST_ID and parseVirDbIdText: -100 is the first virtual
// id, while -99 and above are not virtual.
bool isOperVirDbById(int32_t dbId) { return dbId < -99; }

// ---- ids and placement ----------------------------------------------------------------------

int32_t assignVirDbIdByType(int32_t *virDbId) {
  if (virDbId == nullptr) return -1;
  (void)pthread_rwlock_wrlock(&s_registry.idLock);
  int32_t id = 0;  // none left below INT32_MIN
  // Subtracting one from INT32_MIN would overflow, so the range is treated as used up. id then
  // stays 0, which cannot be a virtual id and so marks the failure below.
  if (s_registry.minVirDbId != INT32_MIN) {
    // With the lowest id at 0 the first result is -100; with -105 loaded it is -106. Reading and
    // storing under one hold of the write lock keeps two threads from getting the same id.
    id = s_registry.minVirDbId < -99 ? s_registry.minVirDbId - 1 : KEMO_VIR_DB_FIRST_ID;
    s_registry.minVirDbId = id;
  }
  (void)pthread_rwlock_unlock(&s_registry.idLock);
  if (id == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:no virDbId left.");
    return -1;
  }
  *virDbId = id;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:assign virDbId:%d.", id);
  return 0;
}

int32_t getMinVirDbId(void) {
  (void)pthread_rwlock_rdlock(&s_registry.idLock);
  int32_t id = s_registry.minVirDbId;
  (void)pthread_rwlock_unlock(&s_registry.idLock);
  return id;
}

// Works in three steps: group the type's records by real database, add those that host none, then
// pick the smallest count. With counts of 3, 3 and 0 the third wins. The outputs are written on
// success only.
int32_t assignRealDbInfoByType(const char *dbType, int32_t *realDbId, char *realDbName) {
  if (dbType == nullptr || realDbId == nullptr || realDbName == nullptr) return -1;
  list_head list;
  INIT_LIST_HEAD(&list);
  int32_t ret = getRealDbByDbType(&list, dbType);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:get realdb list of %s failed,ret%d.", dbType, ret);
    return ret;
  }
  ret = addEmptyRealDbs(&list, dbType);
  if (ret != 0) {
    freeRealDbList(&list);
    return ret;
  }
  const RealDbNode *best = nullptr;
  // Starting at the limit and comparing with a strict less-than does two jobs: a real database
  // with 256 virtual databases of the type is not chosen, and among equal counts the earlier node
  // is kept.
  int32_t bestCount = KEMO_VIR_DB_MAX_NUM;
  const RealDbNode *node = nullptr;
  list_for_each_entry(node, &list, link) {
    if (node->virDbCount < bestCount) {
      best = node;
      bestCount = node->virDbCount;
    }
  }
  if (best == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:can't find min RealDbNode of %s.", dbType);
    freeRealDbList(&list);
    return -1;
  }
  *realDbId = best->realDbId;
  (void)snprintf(realDbName, KEMO_VIR_FIELD_SIZE, "%s", best->realDbName);
  // The log reads best, which points into list, so the list is freed only after this.
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:assign %s realDb%d %s.", dbType, best->realDbId, best->realDbName);
  freeRealDbList(&list);
  return 0;
}

int32_t isDbTypeSupportVirDb(const char *dbType, bool *supported) {
  if (dbType == nullptr || supported == nullptr) return -1;
  *supported = false;
  VaskObjDescList list{};
  int32_t ret = findObjectDescsByDbType(dbType, &list);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR:get tables of dbtype:%s failed.", dbType);
    return ret;
  }
  // A type without table descriptions is reported as unsupported with return code 0, because
  // supported was set to false beforehand.
  if (list.count > 0 && list.descs != nullptr && list.descs[0] != nullptr) {
    *supported = list.descs[0]->virDbFlag != 0;
  }
  freeObjectDescList(&list);
  return 0;
}

// ---- grouping -------------------------------------------------------------------------------

int32_t getRealDbOfExistVirDb(list_head *list, VirDbInfoFilter filter, const void *argument) {
  if (list == nullptr) return -1;
  // The head is initialised here, so callers may pass a raw list_head. A list that still holds
  // nodes would lose them.
  INIT_LIST_HEAD(list);
  int32_t ret = 0;
  readLockVirDbInfoList();
  const VirDbInfo *info = nullptr;
  list_for_each_entry(info, &s_registry.head, link) {
    // The filter runs under the read lock and so must not take the write lock. A null filter lets
    // all records through.
    if (filter != nullptr && !filter(info, argument)) continue;
    if (groupRecord(list, info) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:alloc mem failed.");
      ret = -1;
      break;
    }
  }
  unLockVirDbInfoList();
  if (ret != 0) freeRealDbList(list);
  return ret;
}

int32_t getAllRealDbOfExistVirDb(list_head *list) { return getRealDbOfExistVirDb(list, nullptr, nullptr); }

int32_t getRealDbByDbType(list_head *list, const char *dbType) {
  if (dbType == nullptr) return -1;
  return getRealDbOfExistVirDb(list, checkVirDbType, dbType);
}

RealDbNode *findRealDbNode(list_head *list, int32_t realDbId) {
  RealDbNode *node = nullptr;
  list_for_each_entry(node, list, link) {
    if (node->realDbId == realDbId) return node;
  }
  return nullptr;
}

// Leaves the head empty and usable. It also releases the flat list built by
// findAllNeedRecoverVirDb, which holds the same node type.
void freeVirDbListOfRealDbList(list_head *virDbList) {
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, virDbList) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, VirDbNode, link));
  }
}

void freeRealDbList(list_head *list) {
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, list) {
    RealDbNode *node = list_entry(pos, RealDbNode, link);
    // The inner nodes go first, because the head of their list lies inside the node freed below.
    freeVirDbListOfRealDbList(&node->virDbList);
    list_del(pos);
    freeKemoMemSub(node);
  }
}

// ---- names ----------------------------------------------------------------------------------

int32_t getVirMetadbId(void) {
  int32_t dbId = -1;
  if (getDbIdByDbName(&dbId, KEMO_VIR_METADB_NAME) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:can't find virMetaDb:%s.", KEMO_VIR_METADB_NAME);
    return -1;
  }
  return dbId;
}

int32_t buildVirTableName(const char *name, int32_t virDbId, int64_t sn, char *out, size_t outSize) {
  if (name == nullptr || out == nullptr || sn < 0) return -1;
  char built[KEMO_VIR_NAME_BUF_SIZE];
  // Widened before taking the absolute value, since 2147483648, the magnitude of INT32_MIN, does
  // not fit an int32_t.
  long long id = llabs(static_cast<long long>(virDbId));
  int written = snprintf(built, sizeof(built), "%s_%lld_%lld", name, id, static_cast<long long>(sn));
  // snprintf returns the full length even when it cuts, so a name too long for built is caught as
  // well. The outSize test leaves room for the NUL: "cfg_101_0" has 9 characters and needs 10
  // bytes.
  if (written < 0 || static_cast<size_t>(written) > KEMO_VIR_TABLE_NAME_MAX_LEN ||
      static_cast<size_t>(written) >= outSize) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:virtual name of table %.64s does not fit.", name);
    return -1;
  }
  memcpy(out, built, static_cast<size_t>(written) + 1);
  return 0;
}

int32_t makeVirDbName(char *tableName, int32_t virDbId, uint64_t sn) {
  if (tableName == nullptr || sn > static_cast<uint64_t>(INT32_MAX)) return -1;
  char name[KEMO_VIR_NAME_BUF_SIZE];
  // The copy keeps input and output apart, because tableName is both the source and the
  // destination. A name of 128 or more characters is refused rather than cut.
  if (snprintf(name, sizeof(name), "%s", tableName) >= static_cast<int>(sizeof(name))) return -1;
  return buildVirTableName(name, virDbId, static_cast<int64_t>(sn), tableName, KEMO_VIR_NAME_BUF_SIZE);
}

int32_t parseVirDbIdText(const char *text, size_t length, int32_t *virDbId) {
  // Eleven characters is the length of "-2147483648", the longest valid id. That limit leaves at
  // most ten digits, so the int64_t sum below cannot overflow.
  if (text == nullptr || virDbId == nullptr || length < 2 || length > 11 || text[0] != '-' ||
      text[1] == '0') {
    return -1;
  }
  int64_t magnitude = 0;
  for (size_t i = 1; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    magnitude = magnitude * 10 + (text[i] - '0');
  }
  // The upper limit is 2147483648, one more than INT32_MAX, so that INT32_MIN itself is accepted.
  // The sign is applied in 64 bits before the value is narrowed.
  if (magnitude < 100 || magnitude > -static_cast<int64_t>(INT32_MIN)) return -1;
  *virDbId = static_cast<int32_t>(-magnitude);
  return 0;
}

int32_t saveVirDbRecordRow(const VirDbRecordRow *row) {
  if (row == nullptr) return -1;
  if (!rowHolds(row)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:virDb dbid:%.31s, virDbName:%.31s status:%d is not valid, skipped.",
             row->dbidText, row->virDbName, row->status);
    // Returning 0 lets the load carry on with the next row; -1 is kept for a null row or failed
    // allocation.
    return 0;
  }
  auto *info = allocZeroed<VirDbInfo>();
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:alloc mem failed");
    return -1;
  }
  info->virDbId = row->virDbId;
  copyField(info->virDbName, row->virDbName);
  info->status = static_cast<uint32_t>(row->status);
  info->realDbId = row->realDbId;
  copyField(info->realDbName, row->realDbName);
  copyField(info->dbType, row->dbType);
  // Narrowing is exact because rowHolds has limited sn to INT32_MAX.
  info->sn = static_cast<int32_t>(row->sn);
  // Lookup, removal and append share one hold of the write lock, so readers see either the old
  // record or the new one, not a gap or a duplicate. The record is allocated and filled
  // beforehand, which keeps the hold short. A replaced record moves to the tail and so changes its
  // place in the grouping order.
  writeLockVirDbInfoList();
  if (getVirDbInfoByDbId(row->virDbId) != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:virDb dbid:%d, virDbName:%s is exist.", row->virDbId, row->virDbName);
    (void)delVirDbInfoFromList(row->virDbId);
  }
  int32_t ret = addVirDbInfoToList(info);
  unLockVirDbInfoList();
  return ret;
}
