// Disk events and file-system faults. The event proxy's threads and the
// monitor's RAID update add to the disk-event queue; the RAID thread alone
// takes from it, one event per 2 s tick, and runs every RAID script of the
// running node. The listener thread only queues repair operations to the
// monitor. All module state is one record, s_diskModule: the queue pointer
// and the threads' start/exit state under its mutex (every queue call is
// made under it, so the fini never destroys a queue in use), the run and
// exit flags atomics. The fini sets the exit flags, wakes and joins both
// threads, and only then destroys the queue.
#include "manage/disk_event.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "manage/device_partition.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/event_proxy.h"
#include "syslib/queue/cluster_queue.h"

namespace {

// Both script runners build their path in a buffer of this size; when kemoScriptPath reports
// failure, no script starts and the run counts as failed.
constexpr uint32_t kScriptPathSize = 128;
// Counted in ticks, not time. With 2000 ms waited between ticks, 150 ticks come to about 300 s,
// plus the time the tick's own scripts take, because the wait starts only after the work is done.
constexpr uint32_t kPeriodicCheckTicks = 150;
constexpr uint32_t kFaultNameOffset = 4;
// What is left of the fault payload after the leading mark: 56 - 4 = 52 bytes.
constexpr uint32_t kFaultNameSize = DRUK_NETLINK_FAULT_PAYLOAD_SIZE - kFaultNameOffset;
constexpr uint32_t kDiskEventModuleId = 1073;

// One row serves registration, unregistration and the filter in processDiskEvent. A row added to
// the table is therefore registered and accepted at once, and handleDiskEvent treats its event as
// a disk going out unless it is one of the two recovery events.
struct DiskEventName {
  uint32_t event;
  const char *name;
};
// Registered in this order.
constexpr DiskEventName kDiskEvents[] = {
    {KEMO_EVENT_DISK_RECOVER, "EVENT_DISK_RECOVER"},
    {KEMO_EVENT_DISK_OUT, "EVENT_DISK_OUT"},
    {KEMO_EVENT_DISK_SLOW, "EVENT_DISK_SLOW"},
    {KEMO_EVENT_DISK_IMPEND_FAIL, "EVENT_DISK_IMPEND_FAIL"},
    {KEMO_EVENT_ROOT_DISK_RISK_POWEROFFON, "EVENT_ROOT_DISK_RISK_POWEROFFON"},
    {KEMO_EVENT_ROOT_DISK_RISK_RECOVERY, "EVENT_ROOT_DISK_RISK_RECOVERY"},
};

struct DiskEventModule {
  std::mutex lock;
  // Both threads sleep on this one condition with different predicates, so every wake must be
  // notify_all. A notify_one could reach the thread whose flag did not change and leave the other
  // asleep.
  std::condition_variable wake;  // run flags set, exit flags set
  // Null before the init and after the fini; adding then fails and taking yields nothing.
  CLUSTER_QUEUE *queue = nullptr;
  std::thread raidThread;
  std::thread fsThread;
  std::atomic<uint8_t> raidRun{0};
  std::atomic<uint8_t> raidExit{0};
  std::atomic<uint8_t> fsRun{0};
  std::atomic<uint8_t> fsExit{0};
  // Neither init nor fini resets it, so the count runs on when the module is started again.
  std::atomic<uint64_t> tick{0};
  // -1 means no socket. Release paths take the descriptor with exchange(-1), so one descriptor is
  // handed out for release once.
  std::atomic<int> socket{-1};
  // A plain integer: only registration and unregistration touch it, so init and fini must not run
  // at the same time.
  uint32_t registered = 0;  // leading rows of kDiskEvents registered
};
DiskEventModule s_diskModule;

// For this and the next two hooks, null or 0 selects the built-in behaviour. They are atomic
// because a setter may run while another thread reads them.
std::atomic<void (*)(uint32_t)> s_pause{nullptr};
std::atomic<uint32_t> s_updateTimeoutMs{0};
std::atomic<int32_t (*)(uint32_t, uint32_t, uint32_t, void *, uint32_t)> s_monQueue{nullptr};

void pauseMs(uint32_t ms) {
  auto pause = s_pause.load();
  if (pause != nullptr) {
    pause(ms);
  } else {
    DRUK_msleep(ms);
  }
}

bool inWorkingState(void) {
  // Read once, so both comparisons judge the same state even if it changes meanwhile.
  uint16_t state = getKemoServState();
  return state == KEMO_NORMAL_STATE || state == KEMO_UPGRADE_STATE;
}

// 0 when queued (the queue owns the event).
int32_t addDiskEvent(DiskEvent *event) {
  std::lock_guard<std::mutex> guard(s_diskModule.lock);
  if (s_diskModule.queue == nullptr || CLUSTER_QUEUE_Add(s_diskModule.queue, event) != CLUSTER_QUEUE_OK) {
    // On failure the event still belongs to the caller, which must free it and any waiter attached
    // to it.
    KEMO_LOG(LOG_LEVEL_ERR, "Add event to Kemo disk event queue failed.");
    return -1;
  }
  return 0;
}

// The lock covers only the fetch, so producers can add while the scripts run. The fetch must not
// block: a wait here would hold the lock against the producers and the fini.
DiskEvent *takeDiskEvent(void) {
  std::lock_guard<std::mutex> guard(s_diskModule.lock);
  void *element = nullptr;
  if (s_diskModule.queue == nullptr ||
      CLUSTER_QUEUE_FetchNoWait(s_diskModule.queue, &element) != CLUSTER_QUEUE_OK) {
    return nullptr;
  }
  return static_cast<DiskEvent *>(element);
}

// An event still queued when the queue goes: its waiter learns of the failure.
void dropDiskEvent(void *element) {
  auto *event = static_cast<DiskEvent *>(element);
  if (event->completion != nullptr) {
    // exitDiskEventQueue holds the module lock while it destroys the queue, so a completion must
    // not call back into the queue functions; the mutex is not recursive. updateRaidCb takes only
    // the waiter's own lock.
    event->completion(-1, event->userData);
  }
  free(event);
}

// ---- scripts of the RAID thread and the checks ------------------------------------

int32_t runRaidScript(const char *plain, const char *share, bool withNumbers, bool withEquipment) {
  // The argv arrays below point into c and path, so both must live until runKemoScript returns.
  KemoClsNumbers c{};
  char path[kScriptPathSize];
  // Without withNumbers the look-up is skipped, so a script that takes no arguments still runs
  // when the node's numbers cannot be read.
  if ((withNumbers && getKemoClsNumbers(&c) != 0) ||
      !kemoScriptPath(isStartFeatureIncludeSepDeploy() ? plain : share, path, sizeof(path))) {
    return -1;
  }
  if (!withNumbers) {
    const char *const argv[] = {path, nullptr};
    return runKemoScript(argv);
  }
  // The scripts get their arguments by position. With equipment a node may pass 5600 17 0 2 1,
  // without it 5600 0 2 1. The flag has no effect unless withNumbers is set too.
  if (!withEquipment) {
    const char *const argv[] = {path, KEMO_RAID_DEV, c.model, c.engine, c.linkedNum, c.nodeId, nullptr};
    return runKemoScript(argv);
  }
  const char *const argv[] = {path,     KEMO_RAID_DEV, c.model,  c.equipment,
                              c.engine, c.linkedNum,   c.nodeId, nullptr};
  return runKemoScript(argv);
}

// Runs on every tick whatever the server state, unlike the event row. The shared-storage script
// takes the RAID device alone, a form runRaidScript does not offer, so its argv is built here.
void handleFaultSoftRaid(void) {
  int32_t ret = -1;
  if (isStartFeatureIncludeSepDeploy()) {
    ret = runRaidScript("kemo_mdadm_fault.sh", "kemo_mdadm_fault.sh", true, true);
  } else {
    char path[kScriptPathSize];
    if (kemoScriptPath("kemo_mdadm_fault_share.sh", path, sizeof(path))) {
      const char *const argv[] = {path, KEMO_RAID_DEV, nullptr};
      ret = runKemoScript(argv);
    }
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO update soft raid failed.");
  }
}

void periodicCheckMdadm(void) {
  int32_t ret = runRaidScript("kemo_mdadm_periodic_check.sh", "kemo_mdadm_periodic_check.sh", true, false);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO periodic check md200 fail, ret=%d.", ret);
  }
}

void handleRaidDiskEvent(void) {
  // The state is tested before anything is taken, so an event stays queued until the node works
  // again. Taking it first would lose it.
  if (!inWorkingState()) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                     "KEMO state is not normal, do not handle disk event");
    return;
  }
  DiskEvent *event = takeDiskEvent();
  if (event == nullptr) {
    return;
  }
  int32_t ret = handleDiskEvent(event);
  // Freeing the event leaves userData alone; updateRaidCb and kemoUpdateRaid settle between them
  // who deletes the waiter.
  if (event->completion != nullptr) {
    event->completion(ret, event->userData);
  }
  free(event);
}

struct MdadmRow {
  // Must not be 0, because runRaidTick divides by it.
  uint32_t period;  // in ticks of 2 s
  void (*function)(void);
};
// Due rows run in this order on one thread, so a slow script delays the rows after it and the next
// tick.
constexpr MdadmRow kemoMdadmManagerCtrl[] = {
    {1, handleFaultSoftRaid},
    {1, handleRaidDiskEvent},
    {kPeriodicCheckTicks, periodicCheckMdadm},
};

void runRaidTick(void) {
  // fetch_add returns the old value, so the first tick is number 0 and all three rows are due; the
  // periodic check is due again at 150 and 300.
  uint64_t tick = s_diskModule.tick.fetch_add(1);
  for (const MdadmRow &row : kemoMdadmManagerCtrl) {
    if (tick % row.period == 0) {
      row.function();
    }
  }
}

// Waits ms or until the exit flag is set; false once it is.
bool waitOrExit(const std::atomic<uint8_t> &exitFlag, uint32_t ms) {
  std::unique_lock<std::mutex> guard(s_diskModule.lock);
  // Start calls notify the same condition. The predicate looks only at the exit flag, so such a
  // wake-up does not shorten the wait.
  s_diskModule.wake.wait_for(guard, std::chrono::milliseconds(ms),
                             [&exitFlag] { return exitFlag.load() != 0; });
  return exitFlag.load() == 0;
}

// Waits once for the first start (run flag) or the exit; false on exit.
bool waitFirstStart(const std::atomic<uint8_t> &runFlag, const std::atomic<uint8_t> &exitFlag) {
  std::unique_lock<std::mutex> guard(s_diskModule.lock);
  // The predicate is tested before sleeping, so a flag set before the thread got here is not
  // missed. The exit flag also ends the wait, which lets the fini join a thread that was never
  // started. If both flags are set, exit wins.
  s_diskModule.wake.wait(guard, [&] { return runFlag.load() != 0 || exitFlag.load() != 0; });
  return exitFlag.load() == 0;
}

void raidDiskEventProcThread(void) {
  if (!waitFirstStart(s_diskModule.raidRun, s_diskModule.raidExit)) {
    return;
  }
  do {
    if (s_diskModule.raidRun.load() != 0) {
      runRaidTick();
    }
  } while (waitOrExit(s_diskModule.raidExit, KEMO_RAID_TICK_MS));
}

void fsListenProcThread(void) {
  if (!waitFirstStart(s_diskModule.fsRun, s_diskModule.fsExit)) {
    return;
  }
  // When the listen returns, for whatever reason, it is tried again after 3000 ms. Once the exit
  // flag is set, waitOrExit returns false at once and the thread ends.
  do {
    if (s_diskModule.fsRun.load() != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "Start to listen file system fault event.");
      (void)DRUK_Netlink_ext3_listen(s_diskModule.socket.load(), KEMO_FS_FAULT_PORT_ID, processFsFaultEvent);
    }
  } while (waitOrExit(s_diskModule.fsExit, KEMO_FS_LISTEN_RETRY_MS));
}

// ---- RAID update waiter --------------------------------------------------------------
// Owned by the waiter until it gives up; after a time-out the completion
// frees it.
struct RaidUpdateWaiter {
  std::mutex lock;
  std::condition_variable done;
  // Whichever of notified and abandoned is set first, under the lock, decides who deletes the
  // record: kemoUpdateRaid after notified, updateRaidCb after abandoned.
  bool notified = false;
  bool abandoned = false;
  int32_t result = -1;
};

void updateRaidCb(int32_t result, void *userData) {
  // Done before looking at the waiter, so a conversion that succeeds after its caller timed out is
  // still recorded.
  if (result == 0) {
    setUpdateRaidFlag();
  }
  auto *waiter = static_cast<RaidUpdateWaiter *>(userData);
  if (waiter == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_UPGRADE:kemo client notice sync context fail when open kemo, may context is NULL.");
    return;
  }
  std::unique_lock<std::mutex> guard(waiter->lock);
  if (waiter->abandoned) {
    // Unlock before the delete; otherwise the guard's destructor would unlock a mutex that is
    // already freed.
    guard.unlock();
    delete waiter;
    return;
  }
  waiter->result = result;
  waiter->notified = true;
  // Notified with the lock held: the waiter cannot leave its wait and delete this record until the
  // lock is released. Notifying after the unlock could touch a freed condition variable.
  waiter->done.notify_all();
}

// ---- module init and fini ----------------------------------------------------------

int32_t initDiskEventQueue(void) {
  std::lock_guard<std::mutex> guard(s_diskModule.lock);
  s_diskModule.queue = CLUSTER_QUEUE_Create_Sub(KEMO_DISK_EVENT_QUEUE_SIZE, kDiskEventModuleId);
  if (s_diskModule.queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init disk event queue failed.");
    return -1;
  }
  return 0;
}

void exitDiskEventQueue(void) {
  std::lock_guard<std::mutex> guard(s_diskModule.lock);
  if (s_diskModule.queue != nullptr) {
    CLUSTER_QUEUE_Destroy_Sub(s_diskModule.queue, dropDiskEvent);
    // Cleared under the same lock, so later adds fail, later takes find nothing and a second exit
    // does nothing.
    s_diskModule.queue = nullptr;
    KEMO_LOG(LOG_LEVEL_INFO, "Exit kemo disk event queue.");
  }
}

int32_t registerKemoDiskEvent(void) {
  for (const DiskEventName &row : kDiskEvents) {
    if (regEventProxyNotify(row.event, processDiskEvent) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "Register event %s failed.", row.name);
      return -1;
    }
    // Counted only after success: if the fourth row fails, the count is 3 and the clean-up
    // unregisters just those three.
    s_diskModule.registered++;
  }
  return 0;
}

// Goes on after a failed row so that the others are still removed. The count is reset even then,
// so a failed row is not tried again.
int32_t unRegisterKemoDiskEvent(void) {
  int32_t ret = 0;
  for (uint32_t i = 0; i < s_diskModule.registered; i++) {
    if (unRegEventProxyNotify(kDiskEvents[i].event, processDiskEvent) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "UnRegister event %s failed.", kDiskEvents[i].name);
      ret = -1;
    }
  }
  s_diskModule.registered = 0;
  return ret;
}

int32_t initListenFsModule(void) {
  // An earlier fini leaves this flag at 1; a new thread would then end at once, so it is cleared
  // before the thread exists.
  s_diskModule.fsExit.store(0);
  int fd = DRUK_Netlink_ext3_create();
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Create netlink socket failed when init fileSystem module, sockfd(%d).", fd);
    return -1;
  }
  s_diskModule.socket.store(fd);
  // The std::thread constructor throws when no thread can be created. The exception stops here,
  // the socket is released, and the caller sees only -1.
  try {
    s_diskModule.fsThread = std::thread(fsListenProcThread);
  } catch (...) {
    KEMO_LOG(LOG_LEVEL_ERR, "Fail to create thread for process fs fault on server!");
    DRUK_Netlink_ext3_release(s_diskModule.socket.exchange(-1));
    return -1;
  }
  return 0;
}

int32_t destoryListenFsModule(void) {
  int32_t ret = 0;
  {
    // Setting the flag under the lock closes the gap between a thread's predicate test and its
    // sleep, in which the wake-up would be lost.
    std::lock_guard<std::mutex> guard(s_diskModule.lock);
    s_diskModule.fsExit.store(1);
    s_diskModule.wake.notify_all();
  }
  // The exit flag is already set here, so a listen that ends with its socket finds it and leaves
  // instead of retrying.
  int fd = s_diskModule.socket.exchange(-1);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Netlink socket is invalid when destory fileSystem module.");
    ret = -1;
  }
  DRUK_Netlink_ext3_release(fd);  // ends a running listen
  // Not joinable when the init failed before it created the thread.
  if (s_diskModule.fsThread.joinable()) {
    s_diskModule.fsThread.join();
  }
  return ret;
}

int32_t initDiskEventFaultHandleModule(void) {
  s_diskModule.raidExit.store(0);
  try {
    s_diskModule.raidThread = std::thread(raidDiskEventProcThread);
  } catch (...) {
    KEMO_LOG(LOG_LEVEL_ERR, "Fail to create thread for process raid fault on server!");
    return -1;
  }
  return 0;
}

void destoryDiskEventFaultModule(void) {
  {
    std::lock_guard<std::mutex> guard(s_diskModule.lock);
    s_diskModule.raidExit.store(1);
    s_diskModule.wake.notify_all();
  }
  // The flag is read only between ticks, so the join waits for a running tick, with its scripts
  // and name look-up pauses, to finish.
  if (s_diskModule.raidThread.joinable()) {
    s_diskModule.raidThread.join();
  }
}

int32_t queueMonOp(uint32_t operation, void *data, uint32_t length) {
  // Loaded once, so the null test and the call see the same pointer.
  auto queue = s_monQueue.load();
  return (queue != nullptr ? queue : addClsMonOpToQueue)(CLS_MON_KEMO_SERVICE, 0, operation, data, length);
}

}  // namespace

// Producers stop first (registrations), then both threads are woken and
// joined, and only then the queue goes, so no thread meets a freed queue.
int32_t exitDiskEventModules(void) {
  int32_t ret = unRegisterKemoDiskEvent();
  // A failed step only changes the result; the remaining steps still run.
  if (destoryListenFsModule() != 0) {
    ret = -1;
  }
  destoryDiskEventFaultModule();
  exitDiskEventQueue();
  return ret;
}

int32_t initDiskEventModules(void) {
  if (initDiskEventQueue() != 0) {
    return -1;
  }
  // The first failure stops the chain, and the full fini then clears up whatever came up: it goes
  // by the registered count, the joinable tests and the queue pointer. Its own result is ignored.
  if (registerKemoDiskEvent() != 0 || initListenFsModule() != 0 || initDiskEventFaultHandleModule() != 0) {
    (void)exitDiskEventModules();
    return -1;
  }
  return 0;
}

int32_t startListenFsFaultEvent(void) {
  std::lock_guard<std::mutex> guard(s_diskModule.lock);
  // exchange returns the old value, so only the first start wakes the threads and repeated calls
  // change nothing.
  if (s_diskModule.fsRun.exchange(1) == 0) {
    s_diskModule.wake.notify_all();
  }
  return 0;
}

int32_t startHandleRaidFault(void) {
  std::lock_guard<std::mutex> guard(s_diskModule.lock);
  if (s_diskModule.raidRun.exchange(1) == 0) {
    s_diskModule.wake.notify_all();
  }
  return 0;
}

void processDiskEvent(uint32_t event, const void *payload, uint32_t length) {
  // Longer payloads are accepted, but only the first 20 bytes are read.
  if (payload == nullptr || length < KEMO_DISK_EVENT_PAYLOAD_SIZE) {
    KEMO_LOG(LOG_LEVEL_INFO, "Event EVENT_DISK_OUT or EVENT_DISK_RECOVER parameter error.");
    return;
  }
  DiskEventPayload body;
  memcpy(&body, payload, sizeof(body));
  KEMO_LOG(LOG_LEVEL_DBG,
           "KEMO receive EVENT with (%u) : EVENT_DISK_OUT or EVENT_DISK_RECOVER or EVENT_DISK_SLOW.", event);
  KEMO_LOG(LOG_LEVEL_DBG, "Disk with logical id(%u) has been changed.", body.logicId);
  if (body.partitionType != KEMO_DISK_EVENT_PARTITION_TYPE) {
    return;
  }
  bool known = false;
  // Only table events pass. Event 7 is not among them, so the proxy cannot start a RAID conversion
  // by sending it.
  for (const DiskEventName &row : kDiskEvents) {
    known = known || row.event == event;
  }
  if (!known) {
    return;
  }
  // Zero-filled, so completion stays null and nobody is told the result. It must come from the C
  // allocator because the consumers release it with free.
  auto *item = static_cast<DiskEvent *>(calloc(1, sizeof(DiskEvent)));
  if (item == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "add disk event to queue fail,malloc mem fail.");
    return;
  }
  item->logicId = body.logicId;
  item->eventType = event;
  if (addDiskEvent(item) != 0) {
    free(item);
    KEMO_LOG(LOG_LEVEL_INFO, "add disk event(%u) to queue fail.", event);
    return;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO start to handle DISK EVENT with logicId(%u) and partition type(%u).",
           body.logicId, body.partitionType);
}

int32_t handleDiskEvent(const DiskEvent *event) {
  if (event->eventType == KEMO_EVENT_UPDATE_RAID) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_UPGRADE:begin to  handle update raid.");
    return procKemoUpdateRaid();
  }
  // Every other event, such as out, slow or impending failure, counts as the disk going out.
  bool in =
      event->eventType == KEMO_EVENT_DISK_RECOVER || event->eventType == KEMO_EVENT_ROOT_DISK_RISK_RECOVERY;
  // For a disk going out no name is looked up, and the script receives the literal text NULL in
  // the name's place.
  char name[CLUSTER_DEVICE_NAME_SIZE] = "NULL";
  if (in) {
    int ret = -1;
    for (uint32_t attempt = 0; attempt < KEMO_DEVICE_NAME_TRIES; attempt++) {
      // Cleared on each try, so the initial text or a rest of an earlier try cannot pass for a
      // found name.
      name[0] = '\0';
      ret = getBDMDeviceNameByLogicId(event->logicId, name, sizeof(name));
      if (ret == 0 && name[0] != '\0') {
        break;
      }
      // Also runs after the last failed try: three failures cost 3 x 500 = 1500 ms, during which
      // the RAID thread does nothing else.
      pauseMs(KEMO_DEVICE_NAME_PAUSE_MS);
    }
    if (ret != 0 || name[0] == '\0') {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO process DISK EVENT with (%u) failed, get deviceName Faild(%d).",
               event->eventType, ret);
      // A look-up that returns 0 but leaves the name empty is still reported as a failure.
      return ret != 0 ? ret : -1;
    }
  }
  bool risk = event->eventType == KEMO_EVENT_ROOT_DISK_RISK_RECOVERY;
  int32_t ret = updateSoftRaid(!in, risk, event->logicId, name);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO process DISK EVENT with (%u) failed, return(%d).", event->eventType, ret);
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO process DISK EVENT with (%u) successful.", event->eventType);
  }
  return ret;
}

// Blocks its caller until a RAID tick has handled the event, for up to 600000 ms, so it must not
// be called from the RAID thread, which would wait for itself.
int32_t kemoUpdateRaid(void *, uint32_t) {
  if (!isMasterOrSlave(getKemoServRole())) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_UPGRADE:standby no need update raid.");
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE:receive update raid.");
  auto *event = static_cast<DiskEvent *>(calloc(1, sizeof(DiskEvent)));
  if (event == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "add disk event to queue fail,malloc mem fail.");
    return -1;
  }
  auto *waiter = new (std::nothrow) RaidUpdateWaiter;
  if (waiter == nullptr) {
    free(event);
    KEMO_LOG(LOG_LEVEL_ERR, "malloc context mem fail.");
    return -1;
  }
  *event = DiskEvent{0, KEMO_EVENT_UPDATE_RAID, updateRaidCb, waiter};
  // After a failed add nobody else knows the event or the waiter, so both are freed here. After a
  // successful one the event must not be touched again.
  if (addDiskEvent(event) != 0) {
    free(event);
    delete waiter;
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE:add disk event(%d) to queue fail.",
             static_cast<int>(KEMO_EVENT_UPDATE_RAID));
    return -1;
  }
  uint32_t timeoutMs = s_updateTimeoutMs.load();
  if (timeoutMs == 0) {
    timeoutMs = KEMO_UPDATE_RAID_TIMEOUT_MS;
  }
  std::unique_lock<std::mutex> guard(waiter->lock);
  // The predicate covers a completion that came before the wait began. On time-out the lock is
  // held again, so no completion can slip in before abandoned is set.
  if (!waiter->done.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [waiter] { return waiter->notified; })) {
    // The event stays queued; its completion frees the waiter.
    waiter->abandoned = true;
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE:handle update raid time out after %u ms.", timeoutMs);
    return -1;
  }
  int32_t ret = waiter->result;
  guard.unlock();
  delete waiter;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_UPGRADE:handle update raid over ret %d.", ret);
  return ret;
}

// Runs its script on the calling thread, not through the queue. A path that cannot be built counts
// as not ready, just like a failing script.
bool checkSoftRaidRecover(void) {
  int32_t ret = runRaidScript("kemo_mdadm_check.sh", "kemo_mdadm_check_share.sh", false, false);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO check soft raid is not ready(%d), maybe raid is recovering.", ret);
    return false;
  }
  return true;
}

bool checkExistOneDiskActive(void) {
  int32_t ret = runRaidScript("kemo_mdadm_check_brisel_disk_active.sh",
                              "kemo_mdadm_check_brisel_disk_active_share.sh", true, true);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE :KEMO check brisel disk is not active(%d).", ret);
    return false;
  }
  return true;
}

void processFsFaultEvent(void *message) {
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO receive fileSystem fault notify, but the msg is NULL.");
    return;
  }
  // The name is text of at most the payload's rest; the copy ends in a NUL.
  char device[kFaultNameSize + 1] = {};
  // Always copies 52 bytes, so message must point to a whole payload, even for a short name.
  memcpy(device, static_cast<const uint8_t *>(message) + kFaultNameOffset, kFaultNameSize);
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO receive fileSystem fault notify, the device is(%s).", device);
  if (!inWorkingState()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO state is not normal, do not handle FS error");
    return;
  }
  // Whole names only: md20 and md2000 are both turned away.
  if (strcmp(device, "md200") != 0 && strcmp(device, "nvram_adapter") != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO do not handle this device (%s) ext3 file fault.", device);
    return;
  }
  // The length leaves out the terminating NUL: 5 for md200, 13 for nvram_adapter.
  if (queueMonOp(CLS_MON_QOP_REPAIR_FS, device, static_cast<uint32_t>(strlen(device))) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server add fs repair op to cls mon queue failed.");
    return;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server add fs repair op to cls mon queue success.");
}

#ifdef KEMO_TEST_HOOKS
// Advances the same counter as the RAID thread, so its ticks shift when the periodic check is next
// due.
void diskEventTestTick(void) { runRaidTick(); }

uint64_t diskEventTestTickCount(void) { return s_diskModule.tick.load(); }

uint32_t diskEventTestQueued(void) {
  std::lock_guard<std::mutex> guard(s_diskModule.lock);
  return CLUSTER_QUEUE_GET_NUM(s_diskModule.queue);
}

void diskEventTestSetPause(void (*pause)(uint32_t ms)) { s_pause.store(pause); }

void diskEventTestSetUpdateTimeoutMs(uint32_t ms) { s_updateTimeoutMs.store(ms); }

void diskEventTestSetMonQueue(int32_t (*queue)(uint32_t, uint32_t, uint32_t, void *, uint32_t)) {
  s_monQueue.store(queue);
}

int32_t diskEventTestInitQueue(void) { return initDiskEventQueue(); }

void diskEventTestExitQueue(void) { exitDiskEventQueue(); }
#endif
