// Online upgrade and schema upgrade. The event handlers run on the event
// proxy's thread; the replays on the start flow's thread or a single
// database's start; the degrade list is shared by the record loader, the
// housekeeping thread and the bus's acknowledgement threads under
// g_degradeDblock; the service schema version sits under
// g_kemoServiceVersionlock. Both locks are statically initialised, so they
// outlive the init row and its roll-back.
#include "control/upgrade.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "instance/inst_conn.h"
#include "instance/inst_handoff.h"
#include "instance/inst_manager.h"
#include "manage/cfg_backup.h"
#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_list.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/rw_guard.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "storage/req_context.h"
#include "storage/sqlite_ops.h"
#include "storage/storage_handoff.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/event_proxy.h"
#include "syslib/vask/vask.h"

namespace {
constexpr uint32_t CODE_SEND_FAIL = 262;
constexpr uint64_t OPCODE_DELETE_DB = 23;
constexpr uint32_t MON_OP_UPGRADE_COMMIT = 30;
constexpr uint32_t TYPE_COMPARE_LEN = 128;     // processDatabaseUpgrade
constexpr uint32_t TYPE_COMPARE_LEN_CFG = 32;  // processUpgradeFileOfDbtype
constexpr uint32_t LINE_FIELDS = 4;            // version, type, SQL, table
constexpr int32_t UPGRADE_STATE_COMMIT = 2;    // event 54: the upgrade was committed
constexpr int32_t UPGRADE_STATE_FINISH = 3;
constexpr int32_t DELETE_RESULT_NO_DB = 3;  // the database no longer exists
constexpr uint16_t WRITE_MODE_THROUGH = 2;
constexpr uint16_t MODE_DISK = 0;
constexpr uint16_t MODE_CACHE = 1;

typedef int32_t (*MonOpQueueFunc)(uint32_t, uint32_t, uint32_t, void *, uint32_t);

// Head of the degrade list. count must follow the list: an add raises it, a delete by name lowers
// it, and freeing the entries sets it back to 0. It feeds only a log line, so code that walks the
// list should follow the links and not the number.
struct DegradeDbHead {
  list_head list;
  uint32_t count;
};

// One event with its handler and its two failure texts. Registering and unregistering both walk
// the same table, so a new event needs just one more row here and the two directions cannot drift
// apart.
struct EventRow {
  uint32_t eventId;
  EventProxyNotifyFunc handler;
  const char *regFail;
  const char *unregFail;
};

const EventRow s_upgradeEvents[] = {
    {KEMO_EVENT_ONLINE_UPGRADE, processUpgradeBitMap, "Register event EVENT_ONLINE_UPGRADE failed.",
     "UnRegister event EVENT_ONLINE_UPGRADE failed."},
    {KEMO_EVENT_CLS_SET_UPGRADE_STATUS, processUpgradeState,
     "Register event EVENT_CLS_SET_UPGRADE_STATUS failed.",
     "UnRegister event EVENT_CLS_SET_UPGRADE_STATUS failed."},
    {KEMO_EVENT_UPGRADE_NOTIFY_START_WORK, processSysNotifyUpgradeFini,
     "Register event EVENT_UPGRADE_NOTIFY_KEMO_START_WORK failed.",
     "UnRegister event EVENT_UPGRADE_NOTIFY_KEMO_START_WORK failed."},
};

}  // namespace

// One database waiting to be deleted through the master. Both names are terminated inside their
// arrays, because copyDegradeName refuses whatever does not fit. An entry is linked only once it
// is completely filled in.
struct DegradeDbInfo {
  list_head list;
  int32_t dbId;
  char dbName[KEMO_DEGRADE_NAME_SIZE];
  char dbType[KEMO_DEGRADE_NAME_SIZE];
};

pthread_rwlock_t g_kemoServiceVersionlock = PTHREAD_RWLOCK_INITIALIZER;
pthread_rwlock_t g_degradeDblock = PTHREAD_RWLOCK_INITIALIZER;
static uint32_t s_serviceVersion = 0;         // under g_kemoServiceVersionlock
// Null until initKemoUpgradeHandle installs a head and again after exitKemoUpgradeHandle. Each
// user tests it after taking the lock, so an add outside that span returns -1 and a delete does
// nothing.
static DegradeDbHead *s_degradeDb = nullptr;  // g_degradeDb, under g_degradeDblock

static std::atomic<MonOpQueueFunc> s_queueMonOp{addClsMonOpToQueue};
#ifdef KEMO_TEST_HOOKS
static std::atomic<const char *> s_testUpgradeFile{nullptr};
static std::atomic<uint32_t> s_trustedUid{0};
#else
static constexpr uint32_t s_trustedUid = 0;
#endif

// ---- events ---------------------------------------------------------------------

void processUpgradeBitMap(uint32_t eventId, const void *data, uint32_t length) {
  if (data == nullptr || length == 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Event EVENT_ONLINE_UPGRADE parameter error.");
    return;
  }
  if (eventId != KEMO_EVENT_ONLINE_UPGRADE) {
    KEMO_LOG(LOG_LEVEL_INFO, "Event EVENT_ONLINE_UPGRADE not match.");
    return;
  }
  // Only NORMAL moves to UPGRADE; other states are left as they are. The move depends on a
  // non-empty payload alone, not on whether this node's bit is set in the bitmap.
  if (getKemoServState() == KEMO_NORMAL_STATE) setKemoServState(KEMO_UPGRADE_STATE);
  uint8_t bitmap[KEMO_UPGRADE_BITMAP_SIZE] = {};
  // The payload may be shorter or longer than the bitmap. A short one leaves the remaining bytes
  // zero from the initialiser, and a long one is cut at the array's size, so the checks below read
  // defined bytes either way.
  memcpy(bitmap, data, length < sizeof(bitmap) ? length : sizeof(bitmap));
  uint16_t localNode = getLocalNodeId();
  uint16_t masterId = KEMO_CLS_INVALID_NODE;
  (void)getKemoClsMasterId(&masterId);
  if (checkNodeBitmap(bitmap, localNode) != 0 && localNode == masterId) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO master get upgrade Event.");
  }
  uint32_t firstWord = 0;
  memcpy(&firstWord, bitmap, sizeof(firstWord));
  KEMO_LOG(LOG_LEVEL_INFO, "Process upgrade bitmap(%u) OK.", firstWord);
}

void processUpgradeState(uint32_t eventId, const void *data, uint32_t length) {
  // The length must match the structure exactly, since the bytes are then copied whole into a
  // local event. Copying, rather than casting the pointer, also avoids relying on the alignment of
  // data.
  if (data == nullptr || length != sizeof(UpgradeStatusEvent)) {
    KEMO_LOG(LOG_LEVEL_INFO, "Event EVENT_CLS_SET_UPGRADE_STATUS parameter error.");
    return;
  }
  if (eventId != KEMO_EVENT_CLS_SET_UPGRADE_STATUS) {
    KEMO_LOG(LOG_LEVEL_INFO, "Event EVENT_CLS_SET_UPGRADE_STATUS not match.");
    return;
  }
  UpgradeStatusEvent event;
  memcpy(&event, data, sizeof(event));
  if (event.type != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Not care about other upgrade mode.");
    return;
  }
  // Leaving the upgrade state needs an ending state, flag 0 and a service that is still in
  // UPGRADE. State 2 then returns to NORMAL, queues the monitor operation and raises the schema
  // version; state 3 only returns to NORMAL. A second state 2 finds NORMAL and just logs, so the
  // operation is not queued twice.
  bool ended = event.state == UPGRADE_STATE_COMMIT || event.state == UPGRADE_STATE_FINISH;
  if (ended && event.flag == 0 && getKemoServState() == KEMO_UPGRADE_STATE) {
    setKemoServState(KEMO_NORMAL_STATE);
    if (event.state == UPGRADE_STATE_COMMIT) {
      // A failed queueing is logged and goes no further: the service is already back in NORMAL and
      // the schema version is still raised below.
      if (s_queueMonOp.load()(CLS_MON_KEMO_SERVICE, 0, MON_OP_UPGRADE_COMMIT, nullptr, 0) != 0) {
        KEMO_LOG(LOG_LEVEL_ERR, "add oper failed.");
      }
      (void)setServiceSchemaVersion(KEMO_CURRENT_SCHEMA_VERSION);
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Process upgrade state(%u) and type(%u) OK.", static_cast<unsigned>(event.state),
           static_cast<unsigned>(event.type));
}

void processSysNotifyUpgradeFini(uint32_t eventId, const void *, uint32_t) {
  if (eventId != KEMO_EVENT_UPGRADE_NOTIFY_START_WORK) {
    KEMO_LOG(LOG_LEVEL_INFO, "Event EVENT_UPGRADE_NOTIFY_KEMO_START_WORK not match.");
    return;
  }
  // Unlike a committed state event, this path neither queues a monitor operation nor raises the
  // service schema version. The payload is not looked at, so it may be null or of any length.
  if (getKemoServState() == KEMO_UPGRADE_STATE) setKemoServState(KEMO_NORMAL_STATE);
  KEMO_LOG(LOG_LEVEL_INFO,
           "Receive sys notify kemo upgrade finish success, set kemo status is KEMO_NORMAL_STATE");
}

// ---- service schema version -------------------------------------------------------

uint32_t getServiceSchemaVersion(void) {
  RwReadGuard guard(&g_kemoServiceVersionlock);
  return s_serviceVersion;
}

// The version only moves up. With 5 stored, 4 is refused with -1 and leaves 5 in place, while 5
// again is accepted and returns 0, so repeating a commit does no harm. The comparison and the
// store share one write lock, so two setters cannot slip a lower value in between.
int32_t setServiceSchemaVersion(uint32_t version) {
  RwWriteGuard guard(&g_kemoServiceVersionlock);
  if (version < s_serviceVersion) {
    KEMO_LOG(LOG_LEVEL_ERR, "Set service schema version failed.service_schema:%u,set_sechema:%u",
             s_serviceVersion, version);
    return -1;
  }
  s_serviceVersion = version;
  KEMO_LOG(LOG_LEVEL_INFO, "Set new service schema version (%u) success.", version);
  return 0;
}

// ---- schema upgrade ---------------------------------------------------------------

int32_t startCheckSchemaUpgrade(uint8_t priority) {
  list_head insts;
  if (getAllDBInsts(&insts) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get all instance info fail.");
    return -1;
  }
  int32_t result = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &insts) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    // Only disk-stored databases of the asked priority go on, and those with the
    // KEMO_DB_VIR_OPTION_REAL option are left out. The skip comes before the start check, so
    // databases outside the selection cause no warning.
    if (inst->storeType != KEMO_DB_STORE_DISK || inst->startPriority != priority ||
        inst->virOption == KEMO_DB_VIR_OPTION_REAL) {
      continue;
    }
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      continue;
    }
    // The configuration database's version comes from getCfgSchemaVersion and not from its
    // instance record; every other database uses the record. The chosen value is also the replay's
    // starting point, so reading the wrong source would skip or repeat upgrade lines.
    uint32_t version = inst->dbId == KEMO_CFG_DB_ID ? getCfgSchemaVersion() : inst->schemaVersion;
    if (version >= KEMO_CURRENT_SCHEMA_VERSION) continue;
    KEMO_LOG(LOG_LEVEL_INFO,
             "Check dbid(%d) schema version(%u) is smaller than current version(%d), do upgrade now.",
             inst->dbId, version, static_cast<int>(KEMO_CURRENT_SCHEMA_VERSION));
    int32_t ret = processDatabaseUpgrade(version, inst->dbId, inst->dbType);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO upgrade schema failed dbid(%d) ret(%d).", inst->dbId, ret);
      result = -1;
      break;
    }
  }
  freeInstElementList(&insts);
  return result;
}

int32_t stopCheckSchemaUpgrade(void) { return 0; }

// Upgrades the instances found under one name. The filter here is only disk storage and an older
// schema version: start priority and running state play no part. As in startCheckSchemaUpgrade,
// the first failure stops the walk and the list is freed on the way out.
int32_t upgradeDbFile(const char *name) {
  list_head insts;
  int32_t ret = getDbInstanceByName(name, &insts);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO get db(%s) inst failed ret(%d).", name != nullptr ? name : "", ret);
    return -1;
  }
  int32_t result = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &insts) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (inst->storeType != KEMO_DB_STORE_DISK || inst->schemaVersion >= KEMO_CURRENT_SCHEMA_VERSION) continue;
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_IMPORT_EXPORT: Check dbid(%d) schema version(%u) is smaller than current version(%d), do "
             "upgrade now.",
             inst->dbId, inst->schemaVersion, static_cast<int>(KEMO_CURRENT_SCHEMA_VERSION));
    ret = processDatabaseUpgrade(inst->schemaVersion, inst->dbId, inst->dbType);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO upgrade schema failed dbid(%d) ret(%d).", inst->dbId, ret);
      result = -1;
      break;
    }
  }
  freeInstElementList(&insts);
  return result;
}

// A line applies when its version lies above fromVersion and not above the current one, and its
// type matches. From version 3 with a current version of 5, lines of 4 and 5 run, while 3 (already
// applied) and 6 (too new) do not. A null type matches nothing.
bool isUpgradeLineApplicable(uint64_t lineVersion, const char *lineType, uint32_t fromVersion,
                             const char *dbType, uint32_t typeCompareLen) {
  if (lineType == nullptr || dbType == nullptr) return false;
  if (lineVersion <= fromVersion || lineVersion > KEMO_CURRENT_SCHEMA_VERSION) return false;
  return kemoStrncmp(lineType, dbType, typeCompareLen) == 0;
}

// Opens the upgrade file for reading, only when root owns it and nobody else
// may write it: its lines run as SQL in every database file. -1 when it
// cannot be used (logged).
static int openUpgradeFile(void) {
  char path[PATH_MAX] = {};
  const char *file = nullptr;
#ifdef KEMO_TEST_HOOKS
  file = s_testUpgradeFile.load();
#endif
  if (file != nullptr) {
    (void)strncpy_s(path, sizeof(path), file, sizeof(path) - 1);
  } else {
    (void)snprintf_s(path, sizeof(path), sizeof(path) - 1, "%s/%s", KEMO_UPGRADE_CONF_DIR,
                     KEMO_UPGRADE_FILE_NAME);
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Fail to open upgrade file (%s).", KEMO_UPGRADE_FILE_NAME);
    return -1;
  }
  // The checks use the open descriptor and not the path, so they describe the very file that will
  // be read even if the name is replaced meanwhile. On success the descriptor passes to the
  // caller, who must close it; each refusal closes it here.
  struct stat st = {};
  uint32_t trustedUid = s_trustedUid;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != trustedUid ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "Refuse upgrade file (%s): not a root-owned regular file closed to others' writes.",
             KEMO_UPGRADE_FILE_NAME);
    (void)close(fd);
    return -1;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Fail to seek file(%d) position.", fd);
    (void)close(fd);
    return -1;
  }
  return fd;
}

// Hands each applicable line to onLine in file order. A non-zero return from onLine stops the
// reading and becomes the result, while a file with no applicable line gives 0. An unusable file,
// no memory or an overlong line gives -1. Lines handed over before a failure are not undone.
int32_t forEachUpgradeLine(uint32_t fromVersion, const char *dbType, uint32_t typeCompareLen,
                           UpgradeLineFn onLine, void *argument) {
  if (dbType == nullptr || onLine == nullptr) return -1;
  int fd = openUpgradeFile();
  if (fd < 0) return -1;
  auto *line = static_cast<char *>(allocKemoMem(static_cast<int32_t>(KEMO_UPGRADE_LINE_SIZE)));
  if (line == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Fail to alloc memory");
    (void)close(fd);
    return -1;
  }
  int32_t result = 0;
  while (DRUK_readline(fd, line, KEMO_UPGRADE_LINE_SIZE) != nullptr) {
    // A full buffer that does not end in a newline counts as cut. This also refuses a last line
    // that fits exactly but has no newline, because the two cases look the same here.
    size_t length = strlen(line);
    // A line cut by the buffer would run half a statement and then its rest
    // as another one.
    if (length == KEMO_UPGRADE_LINE_SIZE - 1 && line[length - 1] != '\n') {
      KEMO_LOG(LOG_LEVEL_WARN, "Upgrade file line longer than %u bytes.", KEMO_UPGRADE_LINE_SIZE - 1);
      result = -1;
      break;
    }
    // Reset for each line, so a field that split does not set reads as null and not as a pointer
    // left over from the line before. The missing-SQL test and the optional table field both
    // depend on this.
    char *fields[LINE_FIELDS] = {};
    split(fields, LINE_FIELDS, line, ":");
    if (fields[2] == nullptr) continue;  // blank, or not "version::type::SQL[::table]"
    // A version that is not a plain number becomes 0. As fromVersion is unsigned, 0 can never be
    // above it, so isUpgradeLineApplicable drops the line without a separate error path.
    uint64_t version = DRUK_IsUnsignedNumbericStr(fields[0]) == 0 ? DRUK_StrToU64(fields[0]) : 0;
    if (!isUpgradeLineApplicable(version, fields[1], fromVersion, dbType, typeCompareLen)) continue;
    // The strings point into the line buffer, which the next read overwrites and the end of the
    // loop frees. A callback that needs them after it returns must copy them.
    const UpgradeFileLine applicable = {version, fields[1], fields[2], fields[3]};
    result = onLine(&applicable, argument);
    if (result != 0) break;
  }
  freeKemoMemSub(line);
  (void)close(fd);
  return result;
}

// One line of a database's own replay.
static int32_t replayLine(const UpgradeFileLine *line, void *argument) {
  // The argument is the address of the database id held by replayUpgradeFile. Any failure becomes
  // -1, which makes forEachUpgradeLine stop, so no later statement runs on a schema that lacks
  // this one.
  if (execUpradeSqlStatement(*static_cast<const int32_t *>(argument), line->dbType, line->sql) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Exec upgrade sql statement failed.");
    return -1;
  }
  return 0;
}

// The replay shared by both entry points; they differ only in how much of
// the type they compare.
static int32_t replayUpgradeFile(int32_t dbId, uint32_t fromVersion, const char *dbType,
                                 uint32_t typeCompareLen) {
  // Passing the address of the parameter works because the callbacks run before forEachUpgradeLine
  // returns. The version mark is written only after a clean pass, and also when no line applied. A
  // failed statement leaves the mark unwritten, so the database does not look upgraded.
  int32_t result = forEachUpgradeLine(fromVersion, dbType, typeCompareLen, replayLine, &dbId);
  return result != 0 ? result : execUpdateSchemaVersion(dbId);
}

// What the virtual DB manager's upgrade of virtual tables uses: this
// reader (with the full type comparison) and the statement and mark calls.
static int32_t forEachUpgradeLineOfType(uint32_t fromVersion, const char *dbType, UpgradeLineFn onLine,
                                        void *argument) {
  return forEachUpgradeLine(fromVersion, dbType, TYPE_COMPARE_LEN, onLine, argument);
}
static const VirUpgradeCalls s_virUpgradeCalls = {forEachUpgradeLineOfType, execUpradeSqlStatement,
                                                  execUpdateSchemaVersion};

// The table is static and constant, so the pointer stays valid for the life of the process and the
// caller must not free it.
const VirUpgradeCalls *kemoVirUpgradeCalls(void) { return &s_virUpgradeCalls; }

int32_t processDatabaseUpgrade(uint32_t fromVersion, int32_t dbId, const char *dbType) {
  return replayUpgradeFile(dbId, fromVersion, dbType, TYPE_COMPARE_LEN);
}

// Differs from processDatabaseUpgrade only in the compare length of 32 instead of 128. Two type
// names that agree in their first 32 characters and differ in the 33rd count as the same type
// here, but not there.
int32_t processUpgradeFileOfDbtype(int32_t dbId, uint32_t fromVersion, const char *dbType) {
  return replayUpgradeFile(dbId, fromVersion, dbType, TYPE_COMPARE_LEN_CFG);
}

// Under NVRAM write through a node that serves (not a standby) keeps the
// disk copy of a write-cache database beside its open cache copy: both get
// the statements, and both get the mark.
static bool isDiskCopyUpgradedToo(const char *dbType) {
  return isStartFeatureIncludeNvram() && getKemoClsFruStatus() == WRITE_MODE_THROUGH &&
         getKemoServRole() != KEMO_SERV_STANDBY_ROLE && isDbObjSupportWriteCache(dbType);
}

// Looks up the type for callers that have only the id. An id that cannot be dumped gives false, so
// only the main copy is then handled. The type is read before the list is freed because it lives
// inside the list element.
static bool isDiskCopyUpgradedToo(int32_t dbId) {
  list_head insts;
  if (dumpDbInstById(dbId, &insts) != 0) return false;
  bool result = isDiskCopyUpgradedToo(list_first_entry(&insts, DbInstElement, list)->inst.dbType);
  freeInstElementList(&insts);
  return result;
}

// Runs one statement on every copy that needs it, while execUpgradeSqlStatement below, spelled
// almost the same, runs it on a single copy. A cached database gets the cache copy first and then,
// if isDiskCopyUpgradedToo agrees, the disk copy. A failure on the disk copy is returned although
// the cache copy already has the statement.
int32_t execUpradeSqlStatement(int32_t dbId, const char *dbType, const char *sql) {
  uint16_t mode = getDbIsSupportCacheOfDbInst(dbId) ? MODE_CACHE : MODE_DISK;
  int32_t ret = execUpgradeSqlStatement(dbType, dbId, mode, sql);
  if (ret != 0) return ret;
  // Only after the cache copy: without one the statement has just run on
  // the disk copy.
  if (mode == MODE_CACHE && isDiskCopyUpgradedToo(dbType))
    return execUpgradeSqlStatement(dbType, dbId, MODE_DISK, sql);
  return 0;
}

int32_t execUpgradeSqlStatement(const char *dbType, int32_t dbId, uint16_t processorMode, const char *sql) {
  DbProcReqContext *context = createDbProcReqContext(dbId, processorMode);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db %d instance info fail processorMode %u, create read req context fail.",
             dbId, static_cast<unsigned>(processorMode));
    return -1;
  }
  // The SQL text is lent to the context: the cast only fits it into a non-const field. It is
  // cleared again before the context is destroyed, so the destroy call never sees a pointer to
  // text the caller owns, such as the reader's line buffer.
  context->result = const_cast<char *>(sql);
  int32_t ret = execDbDiskOp(KEMO_DISK_OP_SQL_UPGRADE, nullptr, context);
  context->result = nullptr;
  if (ret != 0) {
    KEMO_LOG(
        LOG_LEVEL_WARN, "Exec upgrade sql statement failed, dbTpye(%s), sqlStatement(%s), processorMode(%u).",
        dbType != nullptr ? dbType : "", sql != nullptr ? sql : "", static_cast<unsigned>(processorMode));
    ret = -1;
  }
  (void)destoryDbProcReqContext(context);
  return ret;
}

// Chooses the copies by the same tests as execUpradeSqlStatement, and the two must stay in step. A
// write-cache database on a serving node under write through gets two marks, cache then disk; a
// database without cache support gets just the disk mark. Either failure gives -1.
int32_t execUpdateSchemaVersion(int32_t dbId) {
  uint16_t mode = getDbIsSupportCacheOfDbInst(dbId) ? MODE_CACHE : MODE_DISK;
  if (execUpdateSchemaVersionByProMode(dbId, mode) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Exec upgrade sql schema version failed,dbid=%d, processorMode=%u", dbId,
             static_cast<unsigned>(mode));
    return -1;
  }
  // The mark goes where the statements went: a disk copy marked without
  // them would never be upgraded, and one that got them but missed the mark
  // fails the upgrade.
  if (mode == MODE_CACHE && isDiskCopyUpgradedToo(dbId) &&
      execUpdateSchemaVersionByProMode(dbId, MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Exec upgrade sql schema version failed,dbid=%d, processorMode=%u", dbId,
             static_cast<unsigned>(MODE_DISK));
    return -1;
  }
  return 0;
}

int32_t execUpdateSchemaVersionByProMode(int32_t dbId, uint16_t processorMode) {
  DbProcReqContext *context = createDbProcReqContext(dbId, processorMode);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create update req context fail.");
    return -1;
  }
  int32_t ret = execDbDiskOp(KEMO_DISK_OP_SCHEMA_VERSION, nullptr, context);
  (void)destoryDbProcReqContext(context);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Exec upgrade sql statement failed.");
    return -1;
  }
  return 0;
}

// ---- degraded databases -------------------------------------------------------------

// A name that does not fit its field is refused: cut, it would name (and
// delete) another database.
static bool copyDegradeName(char (&out)[KEMO_DEGRADE_NAME_SIZE], const char *name) {
  // The array size includes the terminator: a name of KEMO_DEGRADE_NAME_SIZE - 1 characters still
  // fits and one character more is refused. strnlen stops at that bound, so a source without a
  // terminator is not read past it.
  if (name == nullptr || strnlen(name, KEMO_DEGRADE_NAME_SIZE) >= KEMO_DEGRADE_NAME_SIZE) return false;
  return strncpy_s(out, sizeof(out), name, sizeof(out) - 1) == 0;
}

static DegradeDbHead *allocDegradeHead(void) {
  auto *head = static_cast<DegradeDbHead *>(allocKemoMem(static_cast<int32_t>(sizeof(DegradeDbHead))));
  if (head != nullptr) {
    INIT_LIST_HEAD(&head->list);
    head->count = 0;
  }
  return head;
}

// Callers hold the write lock.
static void freeDegradeEntries(DegradeDbHead *head) {
  // Taking the first entry until the list is empty avoids stepping on from an entry that has just
  // been freed. The head itself stays allocated and usable; a caller that wants it gone frees it
  // separately.
  while (list_empty(&head->list) == 0) {
    DegradeDbInfo *entry = list_first_entry(&head->list, DegradeDbInfo, list);
    list_del(&entry->list);
    freeKemoMemSub(entry);
  }
  head->count = 0;
}

// Entries are unique by dbId. Adding an id that is already listed returns 0 and keeps the stored
// names, even when the new ones differ. Without a list, without memory, or with a null or overlong
// name the result is -1 and the list is unchanged.
int32_t kemoAddDegradeDbInfo(int32_t dbId, const char *dbName, const char *dbType) {
  if (dbName == nullptr || dbType == nullptr) return -1;
  RwWriteGuard guard(&g_degradeDblock);
  if (s_degradeDb == nullptr) return -1;
  list_head *pos = nullptr;
  list_for_each(pos, &s_degradeDb->list) {
    if (list_entry(pos, DegradeDbInfo, list)->dbId == dbId) {
      KEMO_LOG(LOG_LEVEL_INFO, "repeat add degrade db info, dbId(%d) dbName(%s) dbType(%s)", dbId, dbName,
               dbType);
      return 0;
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "add degrade db info, dbId(%d) dbName(%s) dbType(%s)", dbId, dbName, dbType);
  auto *entry = static_cast<DegradeDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(DegradeDbInfo))));
  if (entry == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for add degrade db info failed.");
    return -1;
  }
  entry->dbId = dbId;
  if (!copyDegradeName(entry->dbName, dbName) || !copyDegradeName(entry->dbType, dbType)) {
    KEMO_LOG(LOG_LEVEL_ERR, "degrade db name or type too long, dbId(%d).", dbId);
    // The entry is not linked yet, so freeing it is enough and neither the list nor count needs
    // repair.
    freeKemoMemSub(entry);
    return -1;
  }
  list_add_tail(&entry->list, &s_degradeDb->list);
  s_degradeDb->count++;
  return 0;
}

// Removes the first entry with this name and returns at once. The early return matters: the loop's
// position has just been freed and must not be advanced. It takes the write lock itself, so a
// caller must not already hold g_degradeDblock.
void kemoDeleteDegradeDbInfoByName(const char *dbName) {
  if (dbName == nullptr) return;
  RwWriteGuard guard(&g_degradeDblock);
  if (s_degradeDb == nullptr) return;
  list_head *pos = nullptr;
  list_for_each(pos, &s_degradeDb->list) {
    DegradeDbInfo *entry = list_entry(pos, DegradeDbInfo, list);
    if (kemoStrncmp(entry->dbName, dbName, KEMO_DEGRADE_NAME_SIZE) == 0) {
      list_del(&entry->list);
      freeKemoMemSub(entry);
      s_degradeDb->count--;
      return;
    }
  }
}

void kemoProcessDegradeDb(void) {
  RwReadGuard guard(&g_degradeDblock);
  if (s_degradeDb == nullptr) return;
  if (s_degradeDb->count != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "the num of degrade db is %u.", s_degradeDb->count);
  }
  list_head *pos = nullptr;
  list_for_each(pos, &s_degradeDb->list) {
    const DegradeDbInfo *entry = list_entry(pos, DegradeDbInfo, list);
    // A successful send does not take the entry off the list; only the acknowledgement does. An
    // entry whose deletion failed or has not been answered is therefore sent again on the next
    // call. The read lock is held over the whole loop, so an acknowledgement arriving meanwhile
    // waits and cannot free the entry in use.
    int32_t ret = kemoProcessDeleteDegradeDb(entry);
    KEMO_LOG(LOG_LEVEL_INFO, "start to delete degrade db, dbId(%d) dbName(%s) dbType(%s), ret=%d.",
             entry->dbId, entry->dbName, entry->dbType, ret);
  }
}

// Returns 0 when the request was sent, not when the database is gone; that outcome arrives later
// in procKemoDeleteDegradeDbAck. The caller must keep the entry alive during the call, which
// kemoProcessDegradeDb does by holding the read lock.
int32_t kemoProcessDeleteDegradeDb(const DegradeDbInfo *entry) {
  if (entry == nullptr) return -1;
  auto *context =
      static_cast<DegradeDeleteContext *>(allocKemoMem(static_cast<int32_t>(sizeof(DegradeDeleteContext))));
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Allocate memory for delete degrade db failed, dbName(%s).", entry->dbName);
    return -1;
  }
  // The acknowledgement gets copies because the list entry may be removed before the answer comes.
  context->dbId = entry->dbId;
  memcpy(context->dbName, entry->dbName, sizeof(context->dbName));
  memcpy(context->dbType, entry->dbType, sizeof(context->dbType));
  ArchiveObj *archive = deleteDbDesArch(entry->dbName);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create kemo db des of delete degrade db fail, dbName(%s).", entry->dbName);
    freeKemoMemSub(context);
    return -1;
  }
  uint16_t masterId = KEMO_CLS_INVALID_NODE;
  (void)getKemoClsMasterId(&masterId);
  int32_t ret = -1;
  if (masterId == KEMO_CLS_INVALID_NODE) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get kemo master id is invalid.");
  } else if (sendServArchiveObjToServer(masterId, archive, OPCODE_DELETE_DB, procKemoDeleteDegradeDbAck,
                                        context) != 0) {
    KEMO_LOGC(LOG_LEVEL_WARN, CODE_SEND_FAIL, "KEMO send delete degrade db to master fail, dbName(%s).",
              entry->dbName);
  } else {
    ret = 0;  // the context belongs to the acknowledgement now
  }
  // Exactly one side frees the context: this function when nothing was sent, the acknowledgement
  // handler otherwise. Touching it after a successful send would race with that handler. The
  // archive stays owned here and is freed in both cases.
  if (ret != 0) freeKemoMemSub(context);
  freeArchiveObj(archive);
  return ret;
}

// Frees both the context and the ack when they are present, so the sender must use neither
// afterwards. The return is 0 whatever the outcome, since failures show only in the log and in the
// entry staying listed.
int32_t procKemoDeleteDegradeDbAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  int32_t result = 0;
  if (sendResult != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO server delete db fail(ret:%d).", sendResult);
    result = 1;
  } else if (ack == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "archiveObj is NULL");
    result = -1;
  } else if (IArchiveAck(ack, &result) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO Server reply OK, but parse handle result from archive fail.");
    result = -1;
  }
  auto *info = static_cast<DegradeDeleteContext *>(context);
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "db info context is null.");
  } else {
    // Result 3 counts as success because the database to be deleted no longer exists, and keeping
    // the entry would repeat the request for nothing. A send failure was mapped to 1 and a missing
    // or unreadable answer to -1, so those keep the entry for another attempt.
    if (result == 0 || result == DELETE_RESULT_NO_DB) {
      kemoDeleteDegradeDbInfoByName(info->dbName);
      KEMO_LOG(LOG_LEVEL_INFO, "delete degrade db suceess, dbId(%d) dbName(%s) dbType(%s), ret=%d.",
               info->dbId, info->dbName, info->dbType, result);
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "delete degrade db fail, dbId(%d) dbName(%s) dbType(%s), ret=%d.", info->dbId,
               info->dbName, info->dbType, result);
    }
    freeKemoMemSub(info);
  }
  if (ack != nullptr) freeArchiveObj(ack);
  return 0;
}

// ---- life -------------------------------------------------------------------------

int32_t registerUpgradeEvent(void) {
  for (const EventRow &row : s_upgradeEvents) {
    if (regEventProxyNotify(row.eventId, row.handler) != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "%s", row.regFail);
      return -1;
    }
  }
  return 0;
}

int32_t unRegisterUpgradeEvent(void) {
  for (const EventRow &row : s_upgradeEvents) {
    if (unRegEventProxyNotify(row.eventId, row.handler) != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "%s", row.unregFail);
      return -1;
    }
  }
  return 0;
}

// The proxy has to run before handlers can be registered with it. The new list head is allocated
// before the lock is taken, so a lack of memory returns without disturbing an existing list.
int32_t initKemoUpgradeHandle(void) {
  if (initEventProxy(getLocalSid()) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Init event proxy failed.");
    return -1;
  }
  if (registerUpgradeEvent() != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Register upgrade event failed.");
    return -1;
  }
  DegradeDbHead *head = allocDegradeHead();
  if (head == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for degrade DB failed.");
    KEMO_LOG(LOG_LEVEL_INFO, "Init degrade failed.");
    return -1;
  }
  RwWriteGuard guard(&g_degradeDblock);
  // A repeated init replaces the old list, dropping its entries. The lock is held until the
  // function returns, so a kemoAddDegradeDbInfo call coming through the hand-off set below waits
  // and then finds the new head.
  if (s_degradeDb != nullptr) {
    freeDegradeEntries(s_degradeDb);
    freeKemoMemSub(s_degradeDb);
  }
  s_degradeDb = head;
  setServHandOff(g_storageHandOffs.serviceSchemaVersion, getServiceSchemaVersion, true);
  setServHandOff(g_storageHandOffs.addDegradeDb, kemoAddDegradeDbInfo, true);
  setServHandOff(g_instHandOffs.schemaUpgrade, startCheckSchemaUpgrade, true);
  setServHandOff(g_instHandOffs.upgradeDbFile, upgradeDbFile, true);
  setCfgdbUpgradeFn(processUpgradeFileOfDbtype);
  regVirUpgradeCalls(&s_virUpgradeCalls);
  return 0;
}

// The registrations go before the proxy stops: stopping it drops them all.
int32_t exitKemoUpgradeHandle(void) {
  // Failures are remembered and the remaining steps still run, so a failed unregistering does not
  // keep the proxy running or the list allocated. The hand-offs are withdrawn first, before the
  // things they rely on go away.
  int32_t result = 0;
  setServHandOff(g_storageHandOffs.serviceSchemaVersion, getServiceSchemaVersion, false);
  setServHandOff(g_storageHandOffs.addDegradeDb, kemoAddDegradeDbInfo, false);
  regVirUpgradeCalls(nullptr);
  setCfgdbUpgradeFn(nullptr);
  setServHandOff(g_instHandOffs.schemaUpgrade, startCheckSchemaUpgrade, false);
  setServHandOff(g_instHandOffs.upgradeDbFile, upgradeDbFile, false);
  if (unRegisterUpgradeEvent() != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "UnRegister upgrade event failed.");
    result = -1;
  }
  if (exitEventProxy() != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Exit event proxy failed.");
    result = -1;
  }
  RwWriteGuard guard(&g_degradeDblock);
  if (s_degradeDb != nullptr) {
    freeDegradeEntries(s_degradeDb);
    freeKemoMemSub(s_degradeDb);
    // Setting null is what makes late callers harmless: an acknowledgement arriving after this
    // finds no list in kemoDeleteDegradeDbInfoByName and goes on to free its own context.
    s_degradeDb = nullptr;
  }
  return result;
}

#ifdef KEMO_TEST_HOOKS
// Only the pointer is stored, so the path text must outlive its use. Null brings back the built-in
// path and sets the trusted owner to 0, whatever trustedUid says.
void upgradeTestSetFile(const char *path, uint32_t trustedUid) {
  s_testUpgradeFile.store(path);
  s_trustedUid.store(path != nullptr ? trustedUid : 0);
}

void upgradeTestSetMonOpQueue(MonOpQueueFunc queueOp) {
  s_queueMonOp.store(queueOp != nullptr ? queueOp : addClsMonOpToQueue);
}

// Writes the variable directly because setServiceSchemaVersion refuses to go down, which would let
// one test's version leak into the next.
void upgradeTestResetServiceVersion(void) {
  RwWriteGuard guard(&g_kemoServiceVersionlock);
  s_serviceVersion = 0;
}

// Returns the number of entries, not the number copied. With three entries and a capacity of 2,
// two names are filled in and 3 is returned; null names just counts.
uint32_t upgradeTestDegradeDbs(char (*names)[KEMO_DEGRADE_NAME_SIZE], uint32_t capacity) {
  RwReadGuard guard(&g_degradeDblock);
  if (s_degradeDb == nullptr) return 0;
  uint32_t n = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &s_degradeDb->list) {
    if (names != nullptr && n < capacity)
      memcpy(names[n], list_entry(pos, DegradeDbInfo, list)->dbName, KEMO_DEGRADE_NAME_SIZE);
    n++;
  }
  return n;
}

// Creates the head when there is none, so that kemoAddDegradeDbInfo works without
// initKemoUpgradeHandle. An existing head is kept and only emptied.
void upgradeTestResetDegradeDbs(void) {
  RwWriteGuard guard(&g_degradeDblock);
  if (s_degradeDb == nullptr) s_degradeDb = allocDegradeHead();
  if (s_degradeDb != nullptr) freeDegradeEntries(s_degradeDb);
}
#endif
