// Upgrade of the virtual tables (see vir_upgrade.h). The row's thread groups
// the registry by real database, starts one detached thread per real
// database and waits on a WaitContext; each thread reads its own group and
// frees its parameter; the lists are freed after every thread reported. The
// registered calls are an atomic pointer set by server control's init.
#include "virtualdb/vir_upgrade.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instance/inst_manager.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "syslib/cluster/cluster_info.h"
#include "virtualdb/vir_db_info.h"

namespace {

// A database whose schema is below this value gets the file replayed. The same value is marked on
// every database once all groups have succeeded, so a later run finds nothing below it.
constexpr uint32_t kCurrentSchemaVersion = 20170937;
// Starting version for a "zil_db" database when the cluster comes from an old release; it replaces
// the recorded one.
constexpr uint32_t kOldReleaseSchemaVersion = 20170508;
// Matched exactly, in case and spacing. Its length is also the step from the match to the index
// name.
constexpr const char *kIndexStatement = "CREATE INDEX IF NOT EXISTS";

// Holds the registrant's table itself, not a copy. Each user loads it once into a local and checks
// for null, so one function never mixes two tables.
std::atomic<const VirUpgradeCalls *> s_calls{nullptr};

// Allocated per thread. Once the thread has started, the thread owns and frees it; if the start
// fails, upgradeGroups does. What it points to is borrowed and has to live until the thread has
// notified.
struct UpgradeParam {
  WaitContext *wait;
  const RealDbNode *realDb;
  list_head *insts;  // copies of the real databases' records
  bool oldRelease;
};

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first occurrence of name in text at or after from whose neighbours
// pass apart(); null when there is none.
const char *findName(const char *text, const char *from, const char *name, bool (*apart)(char)) {
  size_t length = strlen(name);
  // Stepping by one character also tries overlapping matches. With T in "ALTER TABLE TT", the T of
  // ALTER and of TABLE, then both of TT, each touch another letter, so the result is null. An
  // empty name must not get here, as strstr would match it everywhere.
  for (const char *at = strstr(from, name); at != nullptr; at = strstr(at + 1, name)) {
    // The start of text counts as a boundary and is never read before. At the end, the character
    // after is the NUL, which passes both apart functions.
    char before = at == text ? ' ' : at[-1];
    char after = at[length];
    if (apart(before) && apart(after)) return at;
  }
  return nullptr;
}
bool outsideIdent(char c) { return !isIdentChar(c); }
// Inside an index name the table name is a part between underscores.
bool identPart(char c) { return !isIdentChar(c) || c == '_'; }

// Appends text[0..length) to out at *used; false when it would not fit.
bool append(char *out, size_t *used, const char *text, size_t length) {
  // Equality is refused because the NUL needs a byte: with 4090 used, 5 more characters fit and 6
  // do not. A refusal leaves the earlier pieces in out, so the caller must fail instead of using
  // it.
  if (*used + length >= KEMO_VIR_UPGRADE_SQL_SIZE) return false;
  memcpy(out + *used, text, length);
  *used += length;
  out[*used] = '\0';
  return true;
}

// One statement on the real database's copies; a failure fails the line.
int32_t execOnRealDb(const VirUpgradeCalls *calls, const RealDbNode *realDb, const char *sql) {
  if (calls->execStatement(realDb->realDbId, realDb->dbType, sql) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Exec upgrade sql statement failed,  sqlStatement(%s).", sql);
    return -1;
  }
  return 0;
}

// One applicable line: unchanged on the real database, rewritten for each
// of its virtual databases.
int32_t procUpgradeSqlOfVirDb(const UpgradeFileLine *line, void *argument) {
  const auto *realDb = static_cast<const RealDbNode *>(argument);
  const VirUpgradeCalls *calls = s_calls.load();
  if (calls == nullptr) return -1;
  // The real database's own tables go first; if that fails, no virtual database is touched for
  // this line.
  if (execOnRealDb(calls, realDb, line->sql) != 0) return -1;
  // One buffer serves all virtual databases in turn. The loop leaves by break, not return, so that
  // the free below it is reached on failure too.
  auto *sql = static_cast<char *>(allocKemoMem(static_cast<int32_t>(KEMO_VIR_UPGRADE_SQL_SIZE)));
  if (sql == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:Fail to alloc memory");
    return -1;
  }
  int32_t ret = 0;
  const VirDbNode *vir = nullptr;
  list_for_each_entry(vir, &realDb->virDbList, link) {
    // A line without a table name comes back unchanged, so with three virtual databases the same
    // text is executed four times in total.
    if (createUpgradeSqlStatement(line->sql, line->table, vir->virDbId, vir->sn, sql) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade  virdbid:%d %s sn:%d,realdbid:%d %s failed.", vir->virDbId,
               vir->virDbName, vir->sn, realDb->realDbId, realDb->realDbName);
      ret = -1;
      break;
    }
    if (execOnRealDb(calls, realDb, sql) != 0) {
      ret = -1;
      break;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:upgrade virdbid:%d %s sn:%d,realdbid:%d %s success.", vir->virDbId,
             vir->virDbName, vir->sn, realDb->realDbId, realDb->realDbName);
  }
  freeKemoMemSub(sql);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade fail ret:%d.", ret);
  return ret;
}

// Thread of one real database: replays the file from its schema version.
void *startVirDbSchemaUpgrade(void *argument) {
  auto *param = static_cast<UpgradeParam *>(argument);
  if (param == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:v_pParam is NULL");
    return nullptr;
  }
  const RealDbNode *realDb = param->realDb;
  int32_t ret = 0;
  uint32_t schema = 0;
  // Only this type takes the fixed version; on the same upgrade any other type still reads its
  // version from the records.
  if (param->oldRelease && strcmp(realDb->dbType, "zil_db") == 0) {
    schema = kOldReleaseSchemaVersion;
  } else if (getDbSchemaByDbId(param->insts, realDb->realDbId, &schema) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade realdbid:%d %s get schema failed.", realDb->realDbId,
             realDb->realDbName);
    ret = -1;
  }
  const VirUpgradeCalls *calls = s_calls.load();
  // A database already at the current version skips the replay and reports 0, which counts as
  // success.
  if (ret == 0 && schema < kCurrentSchemaVersion) {
    KEMO_LOG(
        LOG_LEVEL_INFO,
        "KEMO_VIR:Check dbid(%d) schema version(%d) is smaller than current version(%d), do upgrade now.",
        realDb->realDbId, static_cast<int>(schema), static_cast<int>(kCurrentSchemaVersion));
    uint64_t begin = DRUK_GetNanoSecond();
    // Missing calls matter only when there is something to replay. The const_cast just fits the
    // void pointer; procUpgradeSqlOfVirDb turns it back to const.
    ret = calls == nullptr ? -1
                           : calls->forEachLine(schema, realDb->dbType, procUpgradeSqlOfVirDb,
                                                const_cast<RealDbNode *>(realDb));
    if (ret == 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:upgrade  realdbid:%d %s cost time %lu ns.", realDb->realDbId,
               realDb->realDbName, static_cast<unsigned long>(DRUK_GetNanoSecond() - begin));
    } else {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO upgrade schema failed dbid(%d) ret(%d).", realDb->realDbId, ret);
      ret = -1;
    }
  }
  // The wait pointer is saved before param is freed, and the notification comes last: after it the
  // row's thread may wake and free the lists, so realDb and insts must not be used any more.
  WaitContext *wait = param->wait;
  freeKemoMemSub(param);
  ntfWaitContextRet(wait, ret);
  return nullptr;
}

// Adds an empty group for every real database that hosts no virtual
// database: its own tables are replayed too.
int32_t addEmptyGroups(list_head *groups, list_head *insts) {
  const DbInstElement *element = nullptr;
  list_for_each_entry(element, insts, list) {
    // New nodes join the list being searched, so a database id that occurs twice in insts still
    // gets one group and one thread.
    if (findRealDbNode(groups, element->inst.dbId) != nullptr) continue;
    auto *node = static_cast<RealDbNode *>(allocKemoMem(static_cast<int32_t>(sizeof(RealDbNode))));
    if (node == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:Fail to alloc memory");
      return -1;
    }
    memset(node, 0, sizeof(*node));
    node->realDbId = element->inst.dbId;
    (void)snprintf(node->realDbName, sizeof(node->realDbName), "%s", element->inst.dbName);
    (void)snprintf(node->dbType, sizeof(node->dbType), "%s", element->inst.dbType);
    // A zeroed head is not an empty list: walking it would follow a null pointer. It must point to
    // itself, so that the loop over virtual databases runs zero times.
    INIT_LIST_HEAD(&node->virDbList);
    // Once linked, the node belongs to groups. If a later allocation fails, the caller's
    // freeRealDbList covers the nodes added so far.
    list_add_tail(&node->link, groups);
  }
  return 0;
}

// True only during an upgrade whose source version starts with one of two 11-character prefixes. A
// failed query counts as false, and then the recorded schema versions apply.
bool isOldReleaseUpgrade(void) {
  uint32_t upgrading = 0;
  char source[128] = {};
  if (getClusterOnlineAndOfflineUpgradeState(&upgrading) != 0 || upgrading == 0 ||
      getClusterUpgradeSrcVersion(source, sizeof(source)) != 0) {
    return false;
  }
  if (strncmp(source, "G410L006W00", 11) != 0 && strncmp(source, "G410L006W01", 11) != 0) return false;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: need change schema to 20170508.");
  return true;
}

// Runs one thread per group and waits; 0 or the failure.
int32_t upgradeGroups(list_head *groups, list_head *insts, bool oldRelease) {
  WaitContext *wait = allocWaitContext();
  if (wait == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: create context failed.");
    return -1;
  }
  int32_t count = 0;
  const RealDbNode *realDb = nullptr;
  list_for_each_entry(realDb, groups, link) count++;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:upgrade  realdb num %d.", count);
  // Set in full before the first thread starts, since a quick thread may notify while others are
  // still being created.
  wait->pending = count;
  list_for_each_entry(realDb, groups, link) {
    auto *param = static_cast<UpgradeParam *>(allocKemoMem(static_cast<int32_t>(sizeof(UpgradeParam))));
    int ret = -1;
    if (param != nullptr) {
      *param = {wait, realDb, insts, oldRelease};
      uint64_t threadId = 0;
      ret = DRUK_CreateThread(startVirDbSchemaUpgrade, param, &threadId);
      if (ret != 0) freeKemoMemSub(param);
    }
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade  realdbid:%d %s failed.ret:%d", realDb->realDbId,
               realDb->realDbName, ret);
      // Stands in for the thread that never ran. Without it the pending count would not be used up
      // and the wait below would not end. The remaining groups are still started.
      ntfWaitContextRet(wait, -1);
    }
  }
  // With no groups nobody would notify, so waiting is skipped.
  if (count > 0) downWaitContext(wait);
  int32_t result = wait->result;
  freeWaitContext(wait);
  return result == 0 ? 0 : -1;
}

// The current schema version into every real database and its record.
int32_t updateAllRealDbSchemaVersion(list_head *insts) {
  const VirUpgradeCalls *calls = s_calls.load();
  const DbInstElement *element = nullptr;
  list_for_each_entry(element, insts, list) {
    int32_t dbId = element->inst.dbId;
    // The database is marked before its record. The first failure ends the loop, and databases
    // earlier in the list keep their new version.
    if (calls == nullptr || calls->updateSchemaVersion(dbId) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade realdbid:%d  schema failed.", dbId);
      return -1;
    }
    if (updateDbInstSchemaById(dbId, kCurrentSchemaVersion) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade realdbid:%d  inst schema failed.", dbId);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:upgrade realdbid:%d  schema success.", dbId);
  }
  return 0;
}

}  // namespace

void regVirUpgradeCalls(const VirUpgradeCalls *calls) { s_calls.store(calls); }

int32_t createUpgradeSqlStatement(const char *sql, const char *tableName, int32_t virDbId, int32_t sn,
                                  char *out) {
  if (sql == nullptr || out == nullptr) return -1;
  if (tableName == nullptr || tableName[0] == '\0') {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:tableSchema is null, upgrade sqlstatement (%s).", sql);
    if (strlen(sql) >= KEMO_VIR_UPGRADE_SQL_SIZE) return -1;
    (void)snprintf(out, KEMO_VIR_UPGRADE_SQL_SIZE, "%s", sql);
    return 0;
  }
  char table[KEMO_VIR_UPGRADE_TABLE_SIZE];
  size_t length = strlen(tableName);
  // Measured with the line end still attached: 126 characters plus "\r\n" make 128 and are
  // refused.
  if (length >= sizeof(table)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMV_VIR: tablename (%s) len(%d) is too long", tableName,
             static_cast<int>(length));
    return -1;
  }
  memcpy(table, tableName, length + 1);
  // The newline must go first, as the carriage return is last only after that: "T\r\n" becomes
  // "T\r", then "T".
  if (length > 0 && table[length - 1] == '\n') table[--length] = '\0';
  if (length > 0 && table[length - 1] == '\r') table[--length] = '\0';
  if (length == 0) return -1;
  char virName[KEMO_VIR_UPGRADE_TABLE_SIZE];
  // Widening before llabs keeps the lowest int32_t valid: -2147483648 gives 2147483648. Table T
  // with -101 and 7 gives "T_101_7". snprintf returns the full length wanted, which exposes a name
  // that was cut.
  int written =
      snprintf(virName, sizeof(virName), "%s_%lld_%d", table, llabs(static_cast<long long>(virDbId)), sn);
  if (written < 0 || static_cast<size_t>(written) >= sizeof(virName)) return -1;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR:upgrade sqlstatementin (%s).", sql);
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR:upgrade virDbTableName (%s).", virName);

  // The references to replace, in statement order.
  const char *refs[2] = {nullptr, nullptr};
  int count = 0;
  const char *index = strstr(sql, kIndexStatement);
  if (index != nullptr) {
    // The index name, then the table it is on.
    const char *name = index + strlen(kIndexStatement);
    while (*name == ' ' || *name == '\t') name++;
    const char *nameEnd = name;
    while (isIdentChar(*nameEnd)) nameEnd++;
    // The search can run past the index name into the rest of the statement, hence the check
    // against nameEnd. In "ix ON T(v)" the T found lies behind "ix", so the reference counts as
    // missing.
    const char *inName = findName(name, name, table, identPart);
    refs[0] = inName != nullptr && inName + length <= nameEnd ? inName : nullptr;
    // Starting at nameEnd keeps the two references in rising order without overlap, which the
    // copying below relies on.
    refs[1] = refs[0] == nullptr ? nullptr : findName(sql, nameEnd, table, outsideIdent);
    count = 2;
  } else {
    // Later mentions stay as they are: in "DELETE FROM T WHERE TYPE = 'T';" only the T after FROM
    // changes.
    refs[0] = findName(sql, sql, table, outsideIdent);
    count = 1;
  }
  for (int i = 0; i < count; i++) {
    if (refs[i] == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:spilt sqlstatement (%s) %s failed.", sql,
               i == 0 ? "firstpart" : "secpart");
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:split sqlstatement(%s) tableSchema(%s)failed.", sql, table);
      return -1;
    }
  }
  size_t used = 0;
  out[0] = '\0';
  const char *from = sql;
  // Copies the text up to each reference, then the virtual name, and resumes behind the old name.
  // "T_idx ON T(v);" with T_101_0 is built as "T_101_0", "_idx ON ", "T_101_0", and the rest
  // "(v);" follows after the loop.
  for (int i = 0; i < count; i++) {
    if (!append(out, &used, from, static_cast<size_t>(refs[i] - from)) ||
        !append(out, &used, virName, strlen(virName))) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade sqlstatement (%s) longer than %zu.", sql,
               KEMO_VIR_UPGRADE_SQL_SIZE - 1);
      return -1;
    }
    from = refs[i] + length;
  }
  if (!append(out, &used, from, strlen(from))) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade sqlstatement (%s) longer than %zu.", sql,
             KEMO_VIR_UPGRADE_SQL_SIZE - 1);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR:upgrade sqlstatementout (%s).", out);
  return 0;
}

// Each step runs only if the one before returned 0, so no version is marked unless every group was
// replayed. The lists can be freed at the end because upgradeGroups returns only after its threads
// have reported.
int32_t startCheckVirDbSchemaUpgrade(void) {
  bool oldRelease = isOldReleaseUpgrade();
  list_head groups;
  int32_t ret = getAllRealDbOfExistVirDb(&groups);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:get realdb list failed,ret%d.", ret);
    return ret;
  }
  list_head insts;
  ret = getRealDBInsts(&insts);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:get realdb inst failed,ret%d.", ret);
    freeRealDbList(&groups);
    return ret;
  }
  ret = addEmptyGroups(&groups, &insts);
  if (ret == 0) ret = upgradeGroups(&groups, &insts, oldRelease);
  if (ret == 0) ret = updateAllRealDbSchemaVersion(&insts);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:upgrade realdbid schema failed.");
  freeRealDbList(&groups);
  freeInstElementList(&insts);
  return ret == 0 ? 0 : -1;
}
