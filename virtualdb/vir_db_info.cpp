// The virtual-DB registry's list and its lock (reader preference, as every
// registry of the server). Records are allocated with allocKemoMem and owned
// by the list.
#include "virtualdb/vir_db_info.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "storage/sql_stmt.h"
#include "syslib/boundstr/boundstr.h"

namespace {

list_head s_virDbInfoList = LIST_HEAD_INIT(s_virDbInfoList);
int32_t s_recordCount = 0;
pthread_rwlock_t s_virDbInfoLock = PTHREAD_RWLOCK_INITIALIZER;

void copyName(char (&to)[32], const char *from) {
  std::memset(to, 0, sizeof(to));
  (void)snprintf(to, sizeof(to), "%.31s", from);
}

void freeAllRecords(void) {
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &s_virDbInfoList) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, VirDbInfo, link));
    s_recordCount--;
  }
}

}  // namespace

int32_t initVirDbInfoModule(void) {
  writeLockVirDbInfoList();
  freeAllRecords();
  INIT_LIST_HEAD(&s_virDbInfoList);
  s_recordCount = 0;
  unLockVirDbInfoList();
  return 0;
}

int32_t exitVirDbInfoModule(void) {
  writeLockVirDbInfoList();
  freeAllRecords();
  unLockVirDbInfoList();
  return 0;
}

void readLockVirDbInfoList(void) { (void)pthread_rwlock_rdlock(&s_virDbInfoLock); }
void writeLockVirDbInfoList(void) { (void)pthread_rwlock_wrlock(&s_virDbInfoLock); }
void unLockVirDbInfoList(void) { (void)pthread_rwlock_unlock(&s_virDbInfoLock); }

VirDbInfo *getVirDbInfoByDbId(int32_t virDbId) {
  VirDbInfo *info = nullptr;
  list_for_each_entry(info, &s_virDbInfoList, link) {
    if (info->virDbId == virDbId) return info;
  }
  return nullptr;
}

int32_t addVirDbInfoToList(VirDbInfo *info) {
  if (info == nullptr) return -1;
  list_add_tail(&info->link, &s_virDbInfoList);
  s_recordCount++;
  return 0;
}

int32_t delVirDbInfoFromList(int32_t virDbId) {
  VirDbInfo *info = getVirDbInfoByDbId(virDbId);
  if (info == nullptr) return -1;
  list_del(&info->link);
  freeKemoMemSub(info);
  s_recordCount--;
  return 0;
}

int32_t getVirDbInfoCount(void) { return s_recordCount; }

int32_t saveVirDbRecordRow(const VirDbRecordRow *row) {
  if (row == nullptr) return -1;
  readLockVirDbInfoList();
  bool exists = getVirDbInfoByDbId(row->virDbId) != nullptr;
  unLockVirDbInfoList();
  if (exists) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:virDb dbid:%d, virDbName:%s is exist.", row->virDbId, row->virDbName);
    writeLockVirDbInfoList();
    (void)delVirDbInfoFromList(row->virDbId);
    unLockVirDbInfoList();
  }
  auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:alloc mem failed");
    return -1;
  }
  std::memset(info, 0, sizeof(*info));
  info->virDbId = row->virDbId;
  copyName(info->virDbName, row->virDbName);
  info->status = static_cast<uint32_t>(row->status);
  info->realDbId = row->realDbId;
  copyName(info->realDbName, row->realDbName);
  copyName(info->dbType, row->dbType);
  info->sn = static_cast<int32_t>(row->sn);
  writeLockVirDbInfoList();
  int32_t ret = addVirDbInfoToList(info);
  unLockVirDbInfoList();
  if (ret != 0) freeKemoMemSub(info);
  return ret;
}

int32_t makeVirDbName(char *tableName, int32_t virDbId, uint64_t sn) {
  if (tableName == nullptr) return -1;
  char name[KEMO_VIR_NAME_BUF_SIZE];
  long long id = llabs(static_cast<long long>(virDbId));
  if (snprintf_s(name, sizeof(name), sizeof(name) - 1, "%s_%lld_%llu", tableName, id,
                 static_cast<unsigned long long>(sn)) < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:virtual name of table %s does not fit.", tableName);
    return -1;
  }
  memcpy(tableName, name, strlen(name) + 1);
  return 0;
}
