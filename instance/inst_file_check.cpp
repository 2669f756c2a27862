// Stale and malformed database files (inst_file_check.h). The calling flow's
// thread; no lock of its own, the registry's read lock only inside copies.
// Probes open files read-only and never create them.
#include "instance/inst_file_check.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "instance/inst_handoff.h"
#include "instance/inst_path.h"
#include "instance/inst_storage.h"
#include "instance/sqlite_conn.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/serv_state.h"
#include "state/start_feature.h"

namespace {

// Key of the row inside a database file that holds the id it was created for; checkDbFileExpired
// compares it with the record's id.
constexpr const char *KEY_DB_ID = "dbId";
constexpr uint32_t PAXOS_LOG_FAULT = 7;  // error type of a Paxos log-file fault
constexpr uint8_t DIRTY_INVALID = 2;

// The no-prefixed functions answer in place of an empty hand-off entry. Their replies report no
// trouble, so a missing layer never adds a reason to remove a file; the checks on the file itself
// still run.
uint8_t noMalformed(int32_t) { return 0; }
void noSetMalformed(int32_t, uint8_t) {}
bool noSqlErrorLimit(int32_t) { return false; }
void noDelSqlInfo(int32_t) {}
// Without the replication layer nothing tells of a second work node.
bool noSingleNodeMode(int32_t) { return true; }
// Stands in for both the query and the deletion of an exception. Its 0 is not the 1 that
// removePaxosLogOnFault waits for, so without the hand-off no Paxos log is removed.
int32_t noException(int32_t, int32_t, uint32_t) { return 0; }

// "<base>/<name>_<seq>/<name>" of the record's own import sequence.
bool dbFileOfInst(const char *base, const DbInstance *inst, char out[KEMO_DB_PATH_SIZE]) {
  char dir[KEMO_DB_PATH_SIZE];
  if (getDbGenDirOfInst(base, inst, dir) != 0) return false;
  int n = snprintf(out, KEMO_DB_PATH_SIZE, "%s/%s", dir, inst->dbName);
  // snprintf returns the length it needed, so n at or above the buffer size means the path was
  // cut. A cut path could name another file and is refused.
  return n >= 0 && n < static_cast<int>(KEMO_DB_PATH_SIZE);
}

// The malformed test of one file: corrupt at open, or the check's verdict.
bool isFileMalformed(const char *path, int32_t level) {
  sqlite3 *conn = nullptr;
  // Read-only without the create flag: a missing file fails to open and so counts as not
  // malformed, instead of being created empty.
  int rc = sqlite3_open_v2(path, &conn, SQLITE_OPEN_READONLY, nullptr);
  bool malformed = false;
  // The low byte is the primary result code, so extended codes match too: 267
  // (SQLITE_CORRUPT_VTAB) & 0xFF = 11 (SQLITE_CORRUPT). Other open errors, and a connection that
  // cannot be hardened, leave the verdict false: a file that could not be examined is not called
  // malformed.
  if ((rc & 0xFF) == SQLITE_CORRUPT) {
    malformed = true;
  } else if (rc == SQLITE_OK && hardenConnection(conn)) {
    malformed = sqliteConnMalformedCheck(conn, path, level) == 1;
  }
  (void)sqlite3_close(conn);
  return malformed;
}

// A path that cannot be built gives false, the same answer as a sound file.
bool isFileOfInstMalformed(const char *base, const DbInstance *inst, int32_t level) {
  char path[KEMO_DB_PATH_SIZE];
  return dbFileOfInst(base, inst, path) && isFileMalformed(path, level);
}

bool isSingleNodeMode(int32_t mediaType) {
  return callServHandOff(g_instHandOffs.isSingleNodeMode, noSingleNodeMode, mediaType);
}

bool isInNodeMap(const uint8_t map[CLUSTER_NODE_BITMAP_SIZE], uint32_t node) {
  // One bit per node, lowest bit first: node 10 is bit 2 of byte 1, mask 4. The caller must keep
  // node within the map.
  return (map[node / 8] & (1u << (node % 8))) != 0;
}

// Removes the files that accept takes from inst's generation directory of
// base, logging the pattern path.
void removeInDir(const char *base, const DbInstance *inst) {
  char dir[KEMO_DB_PATH_SIZE];
  // Only text for the log, with room for directory plus name; isFileOfDb decides which entries go.
  char pattern[2 * KEMO_DB_PATH_SIZE];
  if (getDbGenDirOfInst(base, inst, dir) != 0) return;
  (void)snprintf(pattern, sizeof(pattern), "%s/%s*", dir, inst->dbName);
  if (removeEntriesOfDb(dir, inst->dbName, isFileOfDb) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Remove malformed db (%s) failed.", pattern);
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "Remove malformed db (%s) success.", pattern);
  }
}

}  // namespace

uint8_t instIsDbMalformed(int32_t dbId) {
  return callServHandOff(g_instHandOffs.isDbMalformed, noMalformed, dbId);
}

void instSetDbMalformed(int32_t dbId, uint8_t status) {
  callServHandOff(g_instHandOffs.setDbMalformed, noSetMalformed, dbId, status);
}

void instDelDbSqlInfo(int32_t dbId) { callServHandOff(g_instHandOffs.delDbSqlInfo, noDelSqlInfo, dbId); }

bool isDbFileCheckReady(void) {
  uint8_t valid = 0;
  // Only whether the validity can be read matters here, not its value. Without the NVRAM feature
  // it is not asked at all.
  if (!isStartFeatureIncludeNvram() || isLocalNvramValidQuiet(&valid) == 0) {
    return true;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "check nvram valid fail.");
  return false;
}

// Returns 1 when the file carries another database's id, 0 when it matches or nothing can be
// compared, -1 when the NVRAM validity is unknown. Example: a file holding dbId 12 under a record
// with id 15 gives 1.
int32_t checkDbFileExpired(const DbInstance *inst) {
  if (inst == nullptr || inst->storeType != KEMO_DB_STORE_DISK) return 0;
  const char *base = KEMO_STORE_PATH;
  if (isStartFeatureIncludeNvram()) {
    uint8_t valid = 0;
    if (isLocalNvramValidQuiet(&valid) != 0) {
      // Not knowing whether the local copies count, nothing is removed.
      KEMO_LOG(LOG_LEVEL_WARN, "check nvram valid fail.");
      return -1;
    }
    // The NVRAM copy is the one compared on a standby, or where the local NVRAM is valid;
    // otherwise the store file is.
    if (inst->mediaType == KEMO_DB_MEDIA_NVRAM &&
        (getKemoServRole() == KEMO_SERV_STANDBY_ROLE || valid != 0)) {
      base = KEMO_NVRAM_PATH;
    }
  }
  char path[KEMO_DB_PATH_SIZE];
  char value[KEMO_DB_INFO_SIZE] = {};
  if (!dbFileOfInst(base, inst, path) || queryDbInfo(path, KEY_DB_ID, value) != 0) {
    KEMO_LOG(LOG_LEVEL_DBG,
             "get db info from db fail, exec read cfg cmd fail, maybe this is old version db.");
    return 0;
  }
  // Narrowed through 32 unsigned bits, so an id of -1 matches whether it was stored as -1 or as
  // 4294967295.
  auto fileId = static_cast<int32_t>(static_cast<uint32_t>(DRUK_StrToS64(value)));
  if (fileId == inst->dbId) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "dbid(%d) is not eq dbid(%d) is old db .", fileId, inst->dbId);
  return 1;
}

int32_t cleanExpiredDbFile(const DbInstance *inst) {
  int32_t expired = checkDbFileExpired(inst);
  // The value 1 implies a record that is not null, since null yields 0. Only an unknown NVRAM
  // validity is a failure to the caller; a removed file and nothing to remove both give 0.
  if (expired == 1) cleanDbFile(inst->dbName);
  return expired < 0 ? -1 : 0;
}

bool isDbMalformedByPath(const char *path) { return path != nullptr && isFileMalformed(path, 1); }

// Checks the copies that count for this database: the store file without write cache, else the
// NVRAM copy and, in write through, the store file as well. A write-cache database without the
// NVRAM feature is reported as not malformed, with no file opened.
bool isDbConnMalformed(const DbInstance *inst, int32_t level) {
  if (inst == nullptr) return false;
  bool malformed = false;
  if (inst->isSupportWriteCache == 0) {
    malformed = isFileOfInstMalformed(KEMO_STORE_PATH, inst, level);
  } else {
    if (!isStartFeatureIncludeNvram()) return false;
    if (isFileOfInstMalformed(KEMO_NVRAM_PATH, inst, level)) {
      KEMO_LOG(LOG_LEVEL_ERR, "dbid:%d,dbpath:%s is malformed.", inst->dbId, inst->dbName);
      return true;
    }
    // Only in write through does a cache write also go to the disk copy, so in write back the
    // store file is not judged.
    if (getKemoClsFruStatus() == KEMO_WRITE_MODE_THROUGH) {
      malformed = isFileOfInstMalformed(KEMO_STORE_PATH, inst, level);
    }
  }
  if (malformed) KEMO_LOG(LOG_LEVEL_ERR, "dbid:%d,dbpath:%s is malformed.", inst->dbId, inst->dbName);
  KEMO_LOG(LOG_LEVEL_DBG, "dbid:%d,dbpath:%s, is malformed:%d.", inst->dbId, inst->dbName, malformed ? 1 : 0);
  return malformed;
}

bool allDbConnMalformedCheck(void) {
  list_head copies;
  if (getAllDBInsts(&copies) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get all instance info fail.");
    // Without the list nothing could be checked, so the answer is the cautious one: malformed.
    return true;
  }
  bool malformed = false;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (isDbConnMalformed(inst, 0)) {
      KEMO_LOG(LOG_LEVEL_ERR, "dbid(%d) is malformed.", inst->dbId);
      malformed = true;
      // Leaves by break, not return, so that the copied records are still freed below.
      break;
    }
  }
  freeInstElementList(&copies);
  return malformed;
}

// Tells whether another node holds a valid copy, the condition for deleting a local one. Without
// NVRAM the single-node answer decides; with it, the slave's database dirty flag or, for separate
// deployment and write-back write-cache databases, that of any other node in the map. A flag of 1
// means valid.
bool isExistValidNode(const DbInstance *inst) {
  if (inst == nullptr) return false;
  if (!isStartFeatureIncludeNvram()) return !isSingleNodeMode(inst->mediaType);
  uint16_t writeMode = getKemoClsFruStatus();
  // Zeroed first: a flag that is never filled in is not 1, so it cannot justify a removal.
  DirtyFlagMatrix flags{};
  (void)getDirtyFlag(&flags);
  if (!isStartFeatureIncludeSepDeploy() &&
      (inst->isSupportWriteCache == 0 || writeMode == KEMO_WRITE_MODE_THROUGH)) {
    uint16_t slave = KEMO_CLS_INVALID_NODE;
    (void)getKemoClsSlaveId(&slave);
    // The range test comes first because slave indexes the flag matrix; without a known slave it
    // stays invalid and the answer is false.
    if (slave < KEMO_CLS_MAX_NODE && flags.flag[KEMO_DIRTY_TYPE_DB][slave] == 1) {
      KEMO_LOG(LOG_LEVEL_INFO, "cluster exist valid slave node:%u,can be remove malformed file",
               static_cast<unsigned>(slave));
      return true;
    }
    return false;
  }
  uint8_t map[CLUSTER_NODE_BITMAP_SIZE];
  (void)getKemoClsNodeMap(map);
  uint16_t local = getLocalNodeId();
  for (uint32_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
    // The local node is skipped: its own copy is the one about to be removed and cannot vouch for
    // itself.
    if (!isInNodeMap(map, node) || node == local) continue;
    if (flags.flag[KEMO_DIRTY_TYPE_DB][node] == 1) {
      KEMO_LOG(LOG_LEVEL_INFO, "cluster exist valid node:%u,can be remove malformed file", node);
      return true;
    }
    KEMO_LOG(LOG_LEVEL_DBG, "node:%u,dirty flag:%u,%u,%u", node, flags.flag[KEMO_DIRTY_TYPE_DB][node],
             flags.flag[KEMO_DIRTY_TYPE_NVRAM][node], flags.flag[KEMO_DIRTY_TYPE_OTHER][node]);
  }
  return false;
}

bool isNeedRemoveMalformedDbFile(const DbInstance *inst) {
  if (inst == nullptr) return false;
  // A database already recorded as malformed is checked at level 1, others at level 0.
  bool malformed = isDbConnMalformed(inst, instIsDbMalformed(inst->dbId) != 0 ? 1 : 0);
  if (callServHandOff(g_instHandOffs.isDbSqlErrorLimit, noSqlErrorLimit, inst->dbId)) {
    KEMO_LOG(LOG_LEVEL_ERR, "dbId(%d), name(%s) is sql error malformed", inst->dbId, inst->dbName);
    // Reaching the SQL error limit is enough by itself, even when the file check passed.
    malformed = true;
  }
  // A malformed file stays in place unless another node has a valid copy, as it may be the last
  // one.
  return malformed && isExistValidNode(inst);
}

void removeMalformedDbFile(const DbInstance *inst) {
  if (inst == nullptr) return;
  // Follows the same choice of copies as isDbConnMalformed; in write back the store file is left
  // alone.
  if (inst->isSupportWriteCache != 0) {
    if (!isStartFeatureIncludeNvram()) return;
    removeInDir(KEMO_NVRAM_PATH, inst);
    if (getKemoClsFruStatus() == KEMO_WRITE_MODE_THROUGH) removeInDir(KEMO_STORE_PATH, inst);
    return;
  }
  removeInDir(KEMO_STORE_PATH, inst);
}

void removeMalformedPaxosLogFile(const DbInstance *inst) {
  if (inst == nullptr) return;
  // Both bases are visited whatever the media type, and one whose directory path cannot be built
  // is skipped. The database files themselves stay.
  for (const char *base : {KEMO_STORE_PATH, KEMO_NVRAM_PATH}) {
    char dir[KEMO_DB_PATH_SIZE];
    if (getDbGenDirOfInst(base, inst, dir) != 0) continue;
    (void)removeEntriesOfDb(dir, inst->dbName, isPaxosLogOfDb);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete paxos log file(%s/paxos*).", dir);
  }
}

void removeMalformedOnStop(const DbInstance *inst, bool forgetSqlErrors) {
  // Decided before anything changes, since both the removal and forgetting the SQL errors would
  // alter the answer.
  if (!isNeedRemoveMalformedDbFile(inst)) return;
  removeMalformedDbFile(inst);
  // Otherwise the old error count could condemn the replacement file too.
  if (forgetSqlErrors) instDelDbSqlInfo(inst->dbId);
  // In write back the store file may lag behind the NVRAM copy just removed, so the node's state
  // is marked invalid.
  if (isStartFeatureIncludeNvram() && inst->isSupportWriteCache != 0 &&
      getKemoClsFruStatus() == KEMO_WRITE_MODE_BACK) {
    KEMO_LOG(LOG_LEVEL_INFO, "set  node dirty invalid.");
    setDirtyNodeInvalid();
  }
}

void removePaxosLogOnFault(const DbInstance *inst) {
  if (inst == nullptr || callServHandOff(g_instHandOffs.isExceptionRecorded, noException, inst->dbId,
                                         inst->paxosId, PAXOS_LOG_FAULT) != 1) {
    return;
  }
  // The log goes only if another node is valid, but the exception record is deleted either way, so
  // one fault is handled once.
  if (isExistValidNode(inst)) removeMalformedPaxosLogFile(inst);
  (void)callServHandOff(g_instHandOffs.deleteException, noException, inst->dbId, inst->paxosId,
                        PAXOS_LOG_FAULT);
}
