// Online upgrade and schema upgrade: the three upgrade system events and the
// server state they move (3 <-> 6), the service schema version (never
// lowered), the replay of "kemo_upgrade.sql" into database files below the
// current schema version, and the degraded databases the master deletes.
// Threads: event proxy (events), start flows (replays), housekeeping and bus
// threads (degrade list). Locks: g_kemoServiceVersionlock, g_degradeDblock.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"
#include "virtualdb/vir_upgrade.h"

constexpr uint32_t KEMO_CURRENT_SCHEMA_VERSION = 20170937;
constexpr const char *KEMO_UPGRADE_CONF_DIR = "/QIR/conf";
constexpr const char *KEMO_UPGRADE_FILE_NAME = "kemo_upgrade.sql";
constexpr uint32_t KEMO_UPGRADE_LINE_SIZE = 4096;
constexpr uint32_t KEMO_DEGRADE_NAME_SIZE = 32;

// Upgrade events and the payload of event 54.
constexpr uint32_t KEMO_EVENT_ONLINE_UPGRADE = 53;
constexpr uint32_t KEMO_EVENT_CLS_SET_UPGRADE_STATUS = 54;
constexpr uint32_t KEMO_EVENT_UPGRADE_NOTIFY_START_WORK = 108;
constexpr uint32_t KEMO_UPGRADE_BITMAP_SIZE = 64;
struct UpgradeStatusEvent {
  int32_t state;
  int32_t type;  // 0: the online upgrade this server follows
  int32_t flag;
};
static_assert(sizeof(UpgradeStatusEvent) == 12, "event 54 carries three 32-bit values");

// Init-flow row "init upgrade" and its stop; 0 / -1.
int32_t initKemoUpgradeHandle(void);
int32_t exitKemoUpgradeHandle(void);
int32_t registerUpgradeEvent(void);
int32_t unRegisterUpgradeEvent(void);

// Event handlers (event proxy thread). Malformed events are logged and ignored.
void processUpgradeBitMap(uint32_t eventId, const void *data, uint32_t length);
void processUpgradeState(uint32_t eventId, const void *data, uint32_t length);
void processSysNotifyUpgradeFini(uint32_t eventId, const void *data, uint32_t length);

uint32_t getServiceSchemaVersion(void);
// -1 (stored version kept) when version is below the stored one; else 0.
int32_t setServiceSchemaVersion(uint32_t version);

// Schema upgrade of every disk database of start priority priority; 0 / -1.
int32_t startCheckSchemaUpgrade(uint8_t priority);
int32_t stopCheckSchemaUpgrade(void);
// Schema upgrade of the disk database registered as name; 0 / -1.
int32_t upgradeDbFile(const char *name);
// Replays the lines of the upgrade file for dbType newer than fromVersion
// (up to the current version) into database dbId, then marks the file
// current. Any failed line fails the upgrade and leaves the mark unwritten.
// 0 / -1. The two differ only in how much of the type they compare (the
// result is the same).
int32_t processDatabaseUpgrade(uint32_t fromVersion, int32_t dbId, const char *dbType);
int32_t processUpgradeFileOfDbtype(int32_t dbId, uint32_t fromVersion, const char *dbType);
// Reads the upgrade file (only a root-owned file closed to others' writes;
// a line over 4095 bytes stops the reading with -1) and calls onLine for each
// line that applies to a database of dbType at fromVersion, in file order.
// 0, -1 when the file cannot be used, or the first non-zero result of onLine.
int32_t forEachUpgradeLine(uint32_t fromVersion, const char *dbType, uint32_t typeCompareLen,
                           UpgradeLineFn onLine, void *argument);
// That reader, with the statement and mark calls below, as "init upgrade"
// lends them to the virtual DB manager's upgrade of virtual tables.
const VirUpgradeCalls *kemoVirUpgradeCalls(void);
// One statement on the database's active copy, and also on its disk copy
// when NVRAM write through keeps both; 0 / -1.
int32_t execUpradeSqlStatement(int32_t dbId, const char *dbType, const char *sql);
int32_t execUpgradeSqlStatement(const char *dbType, int32_t dbId, uint16_t processorMode, const char *sql);
// Writes the current schema version into the database's copies; 0 / -1.
int32_t execUpdateSchemaVersion(int32_t dbId);
int32_t execUpdateSchemaVersionByProMode(int32_t dbId, uint16_t processorMode);

// The line filter of the replay: true when a line of version lineVersion and
// type lineType applies to a database of dbType at fromVersion (types
// compared over at most typeCompareLen characters, lengths first).
bool isUpgradeLineApplicable(uint64_t lineVersion, const char *lineType, uint32_t fromVersion,
                             const char *dbType, uint32_t typeCompareLen);

// Degraded databases: types the object descriptions no longer know.
int32_t kemoAddDegradeDbInfo(int32_t dbId, const char *dbName, const char *dbType);
void kemoDeleteDegradeDbInfoByName(const char *dbName);
// Housekeeping row: asks the master to delete each degraded database.
void kemoProcessDegradeDb(void);
struct DegradeDbInfo;
int32_t kemoProcessDeleteDegradeDb(const DegradeDbInfo *entry);
// What a delete request hands its acknowledgement (allocated with
// allocKemoMem, freed by the acknowledgement).
struct DegradeDeleteContext {
  int32_t dbId;
  char dbName[KEMO_DEGRADE_NAME_SIZE];
  char dbType[KEMO_DEGRADE_NAME_SIZE];
};
// Acknowledgement of the delete request (opcode 23); frees ack and context; 0.
int32_t procKemoDeleteDegradeDbAck(int32_t sendResult, ArchiveObj *ack, void *context);

#ifdef KEMO_TEST_HOOKS
// The upgrade file at path instead of "/QIR/conf/kemo_upgrade.sql" (null:
// back to it), and the owner it must have (default 0, root).
void upgradeTestSetFile(const char *path, uint32_t trustedUid);
// Monitor operations are queued through queueOp (null: the monitor client).
void upgradeTestSetMonOpQueue(int32_t (*queueOp)(uint32_t service, uint32_t reserved, uint32_t operation,
                                                 void *data, uint32_t length));
// Service schema version back to 0 (not through the setter, which never lowers it).
void upgradeTestResetServiceVersion(void);
// The degraded databases, in order: names into names[i] (32 bytes each), at
// most capacity; returns the count.
uint32_t upgradeTestDegradeDbs(char (*names)[KEMO_DEGRADE_NAME_SIZE], uint32_t capacity);
// Empties the degrade list (creating it when init has not run).
void upgradeTestResetDegradeDbs(void);
#endif
