// Disk events and file-system faults: the disk-event queue (event proxy and
// monitor threads add, the RAID thread takes), the RAID thread that every
// 2 s tick runs the RAID fault script, one queued disk event and, every 150
// ticks, the periodic RAID check; the file-system fault listener on the
// netlink socket (port id 603) that asks the monitor to repair "md200" or
// "nvram_adapter"; the monitor's RAID-ready, disk-active and RAID-update
// operations. One module record (s_diskModule) under its own mutex; the run
// and exit flags are atomics; both threads are woken and joined by the fini.
#pragma once

#include <cstddef>
#include <cstdint>

// Disk events of the event proxy, and 7, queued only by the monitor's RAID
// update.
constexpr uint32_t KEMO_EVENT_DISK_RECOVER = 2;
constexpr uint32_t KEMO_EVENT_DISK_OUT = 3;
constexpr uint32_t KEMO_EVENT_DISK_IMPEND_FAIL = 5;
constexpr uint32_t KEMO_EVENT_DISK_SLOW = 6;
constexpr uint32_t KEMO_EVENT_UPDATE_RAID = 7;
constexpr uint32_t KEMO_EVENT_ROOT_DISK_RISK_POWEROFFON = 163;
constexpr uint32_t KEMO_EVENT_ROOT_DISK_RISK_RECOVERY = 164;

constexpr uint32_t KEMO_DISK_EVENT_QUEUE_SIZE = 512;
constexpr uint32_t KEMO_DISK_EVENT_PAYLOAD_SIZE = 20;
constexpr uint32_t KEMO_DISK_EVENT_PARTITION_TYPE = 3;  // the only partition type handled
constexpr int KEMO_FS_FAULT_PORT_ID = 603;
constexpr uint32_t KEMO_RAID_TICK_MS = 2000;
constexpr uint32_t KEMO_FS_LISTEN_RETRY_MS = 3000;
constexpr uint32_t KEMO_DEVICE_NAME_TRIES = 3;
constexpr uint32_t KEMO_DEVICE_NAME_PAUSE_MS = 500;
constexpr uint32_t KEMO_UPDATE_RAID_TIMEOUT_MS = 600000;

// The event proxy's payload: u32 logical id at 0, u32 partition type at 12.
struct DiskEventPayload {
  uint32_t logicId;
  uint8_t unused0[8];
  uint32_t partitionType;
  uint8_t unused1[4];
};
static_assert(sizeof(DiskEventPayload) == KEMO_DISK_EVENT_PAYLOAD_SIZE, "the proxy sends 20 bytes");
static_assert(offsetof(DiskEventPayload, partitionType) == 12);

typedef void (*DiskEventCompletion)(int32_t result, void *userData);

// One queued work item, zero-filled, freed by the RAID thread after handling.
struct DiskEvent {
  uint32_t logicId;
  uint32_t eventType;
  DiskEventCompletion completion;
  void *userData;
};

// Init row "init device partition": queue, registrations, listener (thread
// and socket), RAID thread; 0 or -1 at the first failure (what came up is
// taken down again). The fini stops and joins both threads before the queue
// goes; 0, or -1 when a step failed.
int32_t initDiskEventModules(void);
int32_t exitDiskEventModules(void);

// Event-proxy callback of the six disk events.
void processDiskEvent(uint32_t event, const void *payload, uint32_t length);
// Monitor operation RAID update: 0 on a standby, else the conversion's
// result; -1 when it cannot be queued or its wait times out.
int32_t kemoUpdateRaid(void *data, uint32_t length);
// Monitor checks: RAID ready (true) / recovering; a vault disk active.
bool checkSoftRaidRecover(void);
bool checkExistOneDiskActive(void);
// Let the listener and the RAID thread run (first RAID start); 0.
int32_t startListenFsFaultEvent(void);
int32_t startHandleRaidFault(void);

// Netlink callback: message is the 56-byte fault payload (mark, then the
// device name as text).
void processFsFaultEvent(void *message);
// One disk event: the update script (or the conversion for 7); its result.
int32_t handleDiskEvent(const DiskEvent *event);

#ifdef KEMO_TEST_HOOKS
// Runs the rows of the next RAID tick as the RAID thread does (whether or
// not it runs).
void diskEventTestTick(void);
// Ticks the RAID thread has counted.
uint64_t diskEventTestTickCount(void);
// Events waiting in the queue (0 without a queue).
uint32_t diskEventTestQueued(void);
// Replaces the pause between device-name look-ups (null: real sleep), the
// RAID update's wait (ms; 0: built-in) and the monitor queue call (null:
// addClsMonOpToQueue).
void diskEventTestSetPause(void (*pause)(uint32_t ms));
void diskEventTestSetUpdateTimeoutMs(uint32_t ms);
void diskEventTestSetMonQueue(int32_t (*queue)(uint32_t service, uint32_t reserved, uint32_t operation,
                                               void *data, uint32_t length));
// Creates / destroys only the queue (no threads, no registrations).
int32_t diskEventTestInitQueue(void);
void diskEventTestExitQueue(void);
#endif
