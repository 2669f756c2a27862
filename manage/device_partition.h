// Storage device partitions: the RAID partition "/dev/md200" at
// "/QIR/kemo/store" and the NVRAM partition at "/QIR/kemo/nvram", brought up
// and down by the platform's partition scripts in "/QIR/script" (argument
// vectors, no shell). Init-flow row "init device partition", the unmount the
// init flow runs before its rows, the start rows that mount the partitions,
// the conversion and update scripts the RAID thread runs (disk_event.h).
// Start and stop rows run on the flow's monitor-client thread; isUpdateRaid is
// an atomic written by the RAID thread.
#pragma once

#include <atomic>
#include <cstdint>

constexpr const char *KEMO_SCRIPT_DIR = "/QIR/script";
constexpr const char *KEMO_RAID_DEV = "/dev/md200";
constexpr const char *KEMO_RAID_MOUNT_DIR = "/QIR/kemo/store";
constexpr const char *KEMO_DEVICES_LIST = "/QIR/data/Infrastructure/kemo/tmp/devices.list";
constexpr const char *KEMO_HEALTHY_DEVICES_LIST = "/QIR/data/Infrastructure/kemo/tmp/healthy_devices.list";
constexpr const char *KEMO_NVRAM_MOUNT_DIR = "/QIR/kemo/nvram";
constexpr uint32_t KEMO_HEALTHY_LIST_MAX = 256;  // characters of entries
constexpr uint32_t KEMO_DEVICE_LINE_MAX = 256;   // bytes of one device-list line
// Configure-detail bits of the start rows.
constexpr uint64_t KEMO_CONF_RESULT_NVRAM = 2;
constexpr uint64_t KEMO_CONF_RESULT_RAID = 4;

// What the rows need of server control, which sits above this folder. Filled
// by control's "init monitor adaptor" and emptied at its exit. An empty
// entry answers as control does while it has nothing: the NVRAM validity
// cannot be read (-1), the configure detail is not kept.
struct DevHandOffs {
  // checkKemoLocalNvramValid(&valid): *valid 1 valid, 0 to renew; 0 or -1.
  std::atomic<int32_t (*)(uint8_t *valid)> checkLocalNvramValid{nullptr};
  // addConfOperSuccResult(bit); 0 or -1.
  std::atomic<int32_t (*)(uint64_t bit)> addConfOperSuccResult{nullptr};
};
extern DevHandOffs g_devHandOffs;

// Init row "init device partition": the disk-event queue, the disk-event
// registrations, the file-system fault listener and the RAID thread, in this
// order; 0, or -1 at the first failure. Its fini takes them down.
int32_t initKemoDevicePartition(void);
int32_t desotryKemoDevicePartition(void);

// Start row "mount md200": readiness check, healthy list, grow, assembly,
// mount, then the fault listener and the RAID thread run; 0 or non-zero.
// Its stop (also run before the init flow) unmounts; 0 or -1.
int32_t startKemoDevicePartition(void);
int32_t stopKemoDevicePartition(void);
// Start row "mount nvram dev": mounts the NVRAM partition and empties it
// when the local NVRAM copy is invalid; 0 or non-zero. Its stop unmounts.
int32_t startKemoNvramPartition(void);
int32_t stopKemoNvramPartition(void);
// Start row "clear raid superblock" of the conversion flow; 0 or -1.
int32_t clearRaidSuperblock(void);

// Shared-to-separated conversion (disk event 7); 0 or -1.
int32_t procKemoUpdateRaid(void);
// One disk out (out true) or in, with the update script; 0 or -1.
int32_t updateSoftRaid(bool out, bool riskRecovery, uint32_t logicId, const char *deviceName);
void setUpdateRaidFlag(void);
uint8_t isKemoUpdateRaid(void);

// Runs a platform script (argv[0] its absolute path) and waits: 0 when it
// exits 0, else -1 with the script's status logged.
int32_t executeKemoCmd(const char *const argv[]);
// Exit status of the script (-1 when it could not be run); logs nothing.
int32_t runKemoScript(const char *const argv[]);
// The script's path in the script directory; false when it does not fit.
bool kemoScriptPath(const char *name, char *path, uint32_t size);

// The cluster numbers passed to the scripts, as decimal text.
struct KemoClsNumbers {
  char model[12];      // M
  char equipment[8];   // E
  char engine[8];      // G
  char linkedNum[8];   // L
  char nodeId[8];      // N
  uint16_t engineId;   // G
  uint16_t linked;     // L
  uint16_t localNode;  // N
};
// 0, or -1 (logged) when the platform gives one of them not.
int32_t getKemoClsNumbers(KemoClsNumbers *numbers);

// Rewrites the healthy-device list from the device list (steps of the RAID
// start; the outcome is only logged). Exposed for tests.
void exportHealthyDevicesList(void);
// The lowest node of engine engineId (engineId x linkedNum ..) whose bit is
// set in raidFlagMap; localNode when none is.
uint16_t choiseNodeIdGrowRaid(uint16_t engineId, uint16_t linkedNum, uint32_t raidFlagMap,
                              uint16_t localNode);

#ifdef KEMO_TEST_HOOKS
// Replaces the script runner (null: DRUK_Execute); it returns the exit status.
void devicePartitionTestSetRunner(int32_t (*runner)(const char *const argv[]));
// Replaces the device list, the healthy list and the NVRAM mount directory
// (null: the built-in paths).
void devicePartitionTestSetPaths(const char *devicesList, const char *healthyList, const char *nvramDir);
// isUpdateRaid back to 0 and the readiness-check count to 0.
void devicePartitionTestReset(void);
#endif
