// Metadata database lifecycle. Start and stop flows only; the static record
// g_cfgDbInst is written without the registry lock, the registry record is
// added and removed under its write lock (inside addInstToDbList and
// removeInstByDbName). Paxos calls run with no registry lock held.
#include "instance/cfg_db.h"

#include <cstring>

#include "instance/inst_conn.h"
#include "instance/inst_handoff.h"
#include "instance/inst_list.h"
#include "instance/inst_queue.h"
#include "instance/inst_storage.h"
#include "instance/paxos_binding.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_print.h"
#include "syslib/cluster/cluster_info.h"

namespace {

// Passed as the processor mode to make an operation run on the disk copy of the metadata database.
constexpr uint16_t MODE_DISK = 0;
constexpr uint16_t MODE_CACHE = 1;
// The bitmap functions work on a byte array, so an attribute word is copied into a zeroed buffer
// of this size; the word fills just the first 8 bytes.
constexpr uint32_t ATTR_BITMAP_SIZE = 64;

// Fallback when no check is registered. It fails, so the metadata database does not become ready
// unchecked.
int32_t noStartOpsCheck(uint8_t priority) {
  (void)priority;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO check module is not registered.");
  return -1;
}
// Unlike the start fallbacks this one succeeds: stopping needs no registered module.
int32_t noStopOpsCheck(void) { return 0; }
// Fails like the start check, so a start without a registered upgrade is undone.
int32_t noSchemaUpgrade(uint8_t priority) {
  (void)priority;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO schema upgrade is not registered.");
  return -1;
}

// Steps 2 to 5 of the disk form on the disk copy: pool, tables, version row,
// id row; false with the step's message logged.
bool openCfgDiskCopy(void) {
  // The order is fixed: the tables need the pool, and the version and id rows need the tables.
  // Nothing is undone here on failure; the callers do that with destoryCfgDbInst.
  if (createDiskCfgDbConn() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create disk cfg db failed.");
    return false;
  }
  if (createCfgDbTable(MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server create cfg db instance fail,init cfg db fail.");
    return false;
  }
  if (initSnapshotVersionOfInst(getCfgDbId(), MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, init cfg db snapshot version fail.");
    return false;
  }
  if (initDbIdInfoOfInst(getCfgDbId(), MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, init cfg db info fail.");
    return false;
  }
  return true;
}

// Steps 6 and 7: the stored versions into the static record.
bool loadCfgVersions(void) {
  // The outputs reach the static record only after the query has returned 0, so these zeros are
  // not stored in place of a failed read.
  uint64_t snapshot = 0;
  uint64_t realCache = 0;
  uint64_t realDisk = 0;
  uint32_t schema = 0;
  if (queryKemoCfgVsersion(&snapshot, &realCache, &realDisk, &schema) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, query cfg db version fail.");
    return false;
  }
  if (setCfgDbVersion(snapshot, realCache, realDisk, schema) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, set cfg db version fail.");
    return false;
  }
  return true;
}

// Step 8 and 9: a new Paxos instance bound to the static record; false with
// nothing left in the library.
bool createAndBindCfgPaxos(void) {
  // -1 stands for "no instance"; stopServCfgDb tests the stored id against the same value.
  int32_t paxosId = -1;
  if (createCfgDbPaxos(&paxosId) != 0) {
    // Creation can fail after an id was handed out. The destroy call takes no id, so the id goes
    // into the static record first.
    if (paxosId != -1) {
      setCfgDbPaxosId(paxosId);
      (void)destoryServCfgPaxosInst();
    }
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, create cfg db paxos fail.");
    return false;
  }
  setCfgDbPaxosId(paxosId);
  // Reads the id back, because later calls take it from the static record and a binding that did
  // not take hold would go unnoticed.
  if (getCfgDbPaxosId() != paxosId) {
    (void)destoryServCfgPaxosInst();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, set cfg db paxos id fail.");
    return false;
  }
  return true;
}

}  // namespace

int32_t createCfgDbTable(uint16_t processorMode) {
  return runInstOp(getCfgDbId(), processorMode, KEMO_DISK_OP_CREATE_CFG_TABLES,
                   "init cfg db fail, create cfg db req context fail.",
                   "init cfg db fail, create cfg db table fail.");
}

int32_t queryKemoCfgVsersion(uint64_t *snapshot, uint64_t *realCache, uint64_t *realDisk, uint32_t *schema) {
  if (queryCfgVersion(getCfgDbId(), snapshot, realCache, realDisk, schema) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get snapshot version fail.");
    return -1;
  }
  return 0;
}

int32_t addCfgDBToInstance(int32_t paxosId) {
  DbInstElement *element =
      createDbInst(KEMO_CFG_DB_ID, KEMO_DB_STORE_DISK, KEMO_CFG_DB_TYPE, KEMO_CFG_DB_NAME, 0, 0);
  if (element == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create instance for CFG db failed.");
    return -1;
  }
  // Set before the element is added, since other threads can find the record as soon as it is in
  // the registry.
  element->inst.paxosId = paxosId;
  if (addInstToDbList(element) != 0) {
    // On failure the element still belongs to this function; after a successful add the registry
    // holds it and it must not be freed here.
    freeDbInstElement(element);
    KEMO_LOG(LOG_LEVEL_WARN, "add CFG instance into instance manager failed.");
    return -1;
  }
  return 0;
}

int32_t startServCfgDbInst(void) {
  if (createCfgDbInst() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create cfg db instance failed.");
    return -1;
  }
  // Lets the failure paths share one teardown of the static instance below, after each has undone
  // its own Paxos part.
  bool started = false;
  if (openCfgDiskCopy() && loadCfgVersions() && createAndBindCfgPaxos()) {
    // Here Paxos starts before the record is registered, so a failed registration has to stop and
    // then destroy it, while a failed start only destroys. The mirror form uses the opposite
    // order.
    if (startServCfgPaxosInst() != 0) {
      (void)destoryServCfgPaxosInst();
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, start cfg paxos instance fail.");
    } else if (addCfgDBToInstance(getCfgDbPaxosId()) != 0) {
      (void)stopServCfgPaxosInst();
      (void)destoryServCfgPaxosInst();
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, start cfg paxos instance fail.");
    } else {
      started = true;
    }
  }
  if (!started) {
    (void)destoryCfgDbInst();
    return -1;
  }
  return 0;
}

int32_t startServMirrorCfgDbInst(void) {
  // Read once at the start, so the decision about the disk copy uses the mode that held on entry.
  uint16_t writeMode = getKemoClsFruStatus();
  if (createCfgDbInst() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create cfg db instance failed.");
    return -1;
  }
  if (createWriteCacheCfgDbConn() != 0) {
    (void)destoryCfgDbInst();
    KEMO_LOG(LOG_LEVEL_WARN, "create write cache cfg db failed.");
    return -1;
  }
  // The disk copy is opened besides the write-cache connection only in write through on a master
  // or slave; otherwise the stored versions are loaded without it.
  bool diskCopy = writeMode == KEMO_WRITE_MODE_THROUGH && isMasterOrSlave(getKemoServRole());
  // The chain stops at the first failure, and createAndBindCfgPaxos removes its own Paxos
  // instance, so only the static instance is left to undo.
  if ((diskCopy && !openCfgDiskCopy()) || !loadCfgVersions() || !createAndBindCfgPaxos()) {
    (void)destoryCfgDbInst();
    return -1;
  }
  if (addCfgDBToInstance(getCfgDbPaxosId()) != 0) {
    (void)destoryServCfgPaxosInst();
    (void)destoryCfgDbInst();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, start cfg paxos instance fail.");
    return -1;
  }
  // The record is already registered at this point, so a failed start needs the full stop, which
  // also removes it from the registry.
  if (startServCfgPaxosInst() != 0) {
    (void)stopServCfgDb();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server start cfg DB fail, start cfg paxos instance fail.");
    return -1;
  }
  return 0;
}

namespace {

// The steps after the start form; both forms share them.
int32_t finishCfgDbStart(void) {
  uint64_t begin = DRUK_GetNanoSecond();
  // Upgrade and check must see recovered data, so they wait for this. From here on the instance is
  // registered and started, and each failure is undone by stopServCfgDb.
  if (waitCfgDbRecovery(0, getCfgDbPaxosId()) != 0) {
    (void)stopServCfgDb();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server wait metadb recover fail.");
    return -1;
  }
  if (isKemoStartWorkCanPrint()) {
    // Nanoseconds to microseconds: 2,500,000 ns is logged as 2500 us. The time covers the recovery
    // wait alone.
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO server cfg recovery cost time: %lu us.",
             static_cast<unsigned long>((DRUK_GetNanoSecond() - begin) / 1000));
  }
  if (callServHandOff(g_instHandOffs.schemaUpgrade, noSchemaUpgrade, static_cast<uint8_t>(0)) != 0) {
    (void)stopServCfgDb();
    KEMO_LOG(LOG_LEVEL_WARN, "load upgrade of metadb fail");
    return -1;
  }
  if (callServHandOff(g_instHandOffs.startOpsCheck, noStartOpsCheck, static_cast<uint8_t>(0)) != 0) {
    (void)stopServCfgDb();
    KEMO_LOG(LOG_LEVEL_WARN, "load check of metadb fail");
    return -1;
  }
  // Set last, so the state becomes ready only after recovery, upgrade and check have all
  // succeeded.
  setDbInstState(KEMO_CFG_DB_ID, KEMO_DB_INST_READY);
  return 0;
}

}  // namespace

int32_t startServCfgDb(void) {
  // A failed start form has already undone its own steps, so no stop follows here.
  if (startServCfgDbInst() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start db instance fail, start cfg db instance fail.");
    return -1;
  }
  return finishCfgDbStart();
}

int32_t startServMirrorCfgDb(void) {
  if (startServMirrorCfgDbInst() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start db instance fail, start cfg db instance fail.");
    return -1;
  }
  return finishCfgDbStart();
}

// Serves as the normal stop and as the cleanup of a partly finished start, so the registry record
// and the Paxos instance are removed only if present. Results of the single steps are ignored and
// 0 is returned.
int32_t stopServCfgDb(void) {
  (void)callServHandOff(g_instHandOffs.stopOpsCheck, noStopOpsCheck);
  bool listed = false;
  {
    // The read lock ends with this block: removeInstByDbName takes the write lock and would block
    // on a read lock still held by this thread.
    InstReadGuard guard;
    listed = findInstByName(KEMO_CFG_DB_NAME) != nullptr;
  }
  // The record leaves the registry before Paxos stops, so new lookups no longer find an instance
  // that is being taken down.
  if (listed) (void)removeInstByDbName(KEMO_CFG_DB_NAME);
  if (getCfgDbPaxosId() != -1) {
    (void)stopServCfgPaxosInst();
    (void)destoryServCfgPaxosInst();
  }
  (void)destoryCfgDbInst();
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO server stop cfg db instance finish.");
  }
  return 0;
}

void setConfigAttributeBitMap(uint64_t *attr, uint32_t bit) {
  if (attr == nullptr) return;
  uint8_t bitmap[ATTR_BITMAP_SIZE] = {};
  memcpy(bitmap, attr, sizeof(*attr));
  (void)setNodeBitmap(bitmap, bit);
  // Only the first 8 bytes go back, so a bit set beyond them in the buffer is dropped.
  memcpy(attr, bitmap, sizeof(*attr));
}

uint8_t checkConfigAttributeBitMap(uint64_t attr, uint32_t bit) {
  uint8_t bitmap[ATTR_BITMAP_SIZE] = {};
  memcpy(bitmap, &attr, sizeof(attr));
  // Any result other than 1 counts as not set, so callers get strictly 0 or 1.
  return checkNodeBitmap(bitmap, bit) == 1 ? 1 : 0;
}

bool isCfgDbHostedForMove(const char *direction) {
  {
    InstReadGuard guard;
    // The static record or the registry record is enough on its own, which covers a start or stop
    // that has only one of them in place.
    if (isCfgDbId(KEMO_CFG_DB_ID) || findInstById(KEMO_CFG_DB_ID) != nullptr) {
      return true;
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE:cfg db to %s, not hosted yet.", direction);
  return false;
}
