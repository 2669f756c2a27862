// Disk events and file-system faults: which proxy payloads are queued, what
// each queued event runs on a RAID tick (one per tick, none outside the
// working states), the device-name look-up's three tries, the monitor's
// RAID update (standby, conversion, time-out with the waiter left to the
// completion), the fault listener's exact-name rule, and the module's fini
// failing a queued update's waiter. Scripts are replaced by a recorder; the
// RAID thread's ticks are driven by the test.
#include "manage/disk_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manage/device_partition.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/serv_test_log.h"
#include "state/start_feature.h"
#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/platform_conf.h"

namespace {

using Argv = std::vector<std::string>;
// Far below the update's built-in wait of 600 s, so a waiter that is never notified shows up as a
// failed expectation and cannot be mistaken for a time-out.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Guards the three containers below, since scripts may be recorded on a tick thread while the test
// reads. The tests set s_status without it only while no such thread exists.
std::mutex s_lock;
std::vector<Argv> s_runs;
// Keyed by the script's file name without its directory; a script that is not listed succeeds with
// 0.
std::map<std::string, int32_t> s_status;
std::vector<std::pair<uint32_t, std::string>> s_monOps;
std::atomic<uint32_t> s_pauses{0};

int32_t recordScript(const char *const argv[]) {
  Argv run;
  for (size_t i = 0; argv[i] != nullptr; i++) {
    run.push_back(argv[i]);
  }
  std::lock_guard<std::mutex> guard(s_lock);
  s_runs.push_back(run);
  // Cuts the path after its last slash, so /QIR/script/kemo_mdadm_check.sh is looked up as
  // kemo_mdadm_check.sh.
  auto it = s_status.find(run[0].substr(run[0].rfind('/') + 1));
  return it != s_status.end() ? it->second : 0;
}

int32_t recordMonOp(uint32_t service, uint32_t, uint32_t operation, void *data, uint32_t length) {
  std::lock_guard<std::mutex> guard(s_lock);
  EXPECT_EQ(service, CLS_MON_KEMO_SERVICE);
  // Built from the passed length, so a length that counted the NUL or cut the name would fail the
  // comparison in the test.
  s_monOps.push_back({operation, std::string(static_cast<const char *>(data), length)});
  return 0;
}

void countPause(uint32_t ms) {
  EXPECT_EQ(ms, KEMO_DEVICE_NAME_PAUSE_MS);
  s_pauses++;
}

std::vector<Argv> takeRuns() {
  std::lock_guard<std::mutex> guard(s_lock);
  std::vector<Argv> out;
  // The swap also empties the record, so a call whose result is ignored serves to discard earlier
  // runs.
  out.swap(s_runs);
  return out;
}

// The update-script runs among argv vectors.
std::vector<Argv> updates(const std::vector<Argv> &all) {
  // Each tick also runs the fault script, and some run the periodic check; this keeps just the
  // update and conversion runs, so that tests can count them.
  std::vector<Argv> out;
  for (const Argv &a : all) {
    if (a[0].find("kemo_mdadm_update") != std::string::npos ||
        a[0].find("share_to_separation") != std::string::npos) {
      out.push_back(a);
    }
  }
  return out;
}

std::vector<uint8_t> payload(uint32_t logicId, uint32_t partitionType, size_t length = 20) {
  // Bytes beyond the structure stay 0xEE, so a longer payload carries junk that must be ignored. A
  // length of 19 cuts the structure one byte short.
  std::vector<uint8_t> bytes(length, 0xEE);
  DiskEventPayload p{};
  p.logicId = logicId;
  p.partitionType = partitionType;
  memcpy(bytes.data(), &p, std::min(length, sizeof(p)));
  return bytes;
}

// Creates only the queue, with no threads and no registrations, so nothing is taken from it until
// a test ticks. Each test starts as a working slave in separate deployment with empty records.
class DiskEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    platformConfTestReset();
    // These values reappear in the expected script arguments: model 5600, equipment 17, engine 0,
    // linked number 2, node 1. Only logical id 4 is given a name, sde, so id 5 serves as the disk
    // without one.
    for (auto [key, value] : {std::pair{"node_id", "1"},
                              {"engine_id", "0"},
                              {"linked_num", "2"},
                              {"product_model", "5600"},
                              {"equipment_model", "17"},
                              {"ld_name_4", "sde"}}) {
      ASSERT_EQ(platformConfTestSet(key, value), 0) << key;
    }
    devicePartitionTestSetRunner(recordScript);
    devicePartitionTestReset();
    diskEventTestSetPause(countPause);
    diskEventTestSetMonQueue(recordMonOp);
    {
      std::lock_guard<std::mutex> guard(s_lock);
      s_runs.clear();
      s_status.clear();
      s_monOps.clear();
    }
    s_pauses = 0;
    setServerStartWorkFeature(KEMO_FEATURE_SEP_DEPLOY);
    (void)setKemoServState(KEMO_NORMAL_STATE);
    setKemoServRole(KEMO_SERV_SLAVE_ROLE);
    ASSERT_EQ(diskEventTestInitQueue(), 0);
  }
  void TearDown() override {
    // Goes first, so events a test left behind are dropped before the hooks and states are reset.
    diskEventTestExitQueue();
    devicePartitionTestSetRunner(nullptr);
    diskEventTestSetPause(nullptr);
    diskEventTestSetMonQueue(nullptr);
    diskEventTestSetUpdateTimeoutMs(0);
    (void)setKemoServState(KEMO_UNINIT_STATE);
    setKemoServRole(0);
    platformConfTestReset();
  }
  ServLogCapture m_log;
};

TEST_F(DiskEvents, OnlyWholePayloadsOfPartitionTypeThreeOfTheSixEventsAreQueued) {
  struct Case {
    const char *name;
    uint32_t event;
    std::vector<uint8_t> bytes;
    bool nullPayload;
    uint32_t queued;
  };
  // The lengths 20, 64 and 19 test the limit from both sides. Event 7 is known to the handler but
  // not accepted from the proxy, and 4 is in no table.
  const Case cases[] = {
      {"disk out", KEMO_EVENT_DISK_OUT, payload(3, 3), false, 1},
      {"disk recover", KEMO_EVENT_DISK_RECOVER, payload(3, 3), false, 1},
      {"slow", KEMO_EVENT_DISK_SLOW, payload(3, 3), false, 1},
      {"impending failure", KEMO_EVENT_DISK_IMPEND_FAIL, payload(3, 3), false, 1},
      {"root disk risk", KEMO_EVENT_ROOT_DISK_RISK_POWEROFFON, payload(3, 3), false, 1},
      {"root disk recovery", KEMO_EVENT_ROOT_DISK_RISK_RECOVERY, payload(3, 3), false, 1},
      {"longer payload", KEMO_EVENT_DISK_OUT, payload(3, 3, 64), false, 1},
      {"other partition type", KEMO_EVENT_DISK_OUT, payload(3, 2), false, 0},
      {"short payload", KEMO_EVENT_DISK_OUT, payload(3, 3, 19), false, 0},
      {"no payload", KEMO_EVENT_DISK_OUT, {}, true, 0},
      {"event 7 from the proxy", KEMO_EVENT_UPDATE_RAID, payload(3, 3), false, 0},
      {"unregistered event", 4, payload(3, 3), false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue for each case, so the count is 0 or 1 and does not add up over the cases.
    diskEventTestExitQueue();
    ASSERT_EQ(diskEventTestInitQueue(), 0);
    processDiskEvent(c.event, c.nullPayload ? nullptr : c.bytes.data(),
                     static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(diskEventTestQueued(), c.queued);
  }
}

TEST_F(DiskEvents, EachEventRunsTheUpdateScriptWithItsDirectionNameAndRisk) {
  struct Case {
    const char *name;
    uint32_t event;
    uint32_t logicId;
    Argv expected;  // empty: no update runs
    uint32_t pauses;
  };
  const std::string update = "/QIR/script/kemo_mdadm_update.sh";
  // The four outgoing events expect the same arguments, with NULL for the name. The two recoveries
  // differ only in the last argument, the risk flag.
  const Case cases[] = {
      {"out",
       KEMO_EVENT_DISK_OUT,
       9,
       {update, "/dev/md200", "DISK_OUT", "9", "5600", "0", "2", "NULL", "1", "0"},
       0},
      {"slow",
       KEMO_EVENT_DISK_SLOW,
       9,
       {update, "/dev/md200", "DISK_OUT", "9", "5600", "0", "2", "NULL", "1", "0"},
       0},
      {"impending",
       KEMO_EVENT_DISK_IMPEND_FAIL,
       9,
       {update, "/dev/md200", "DISK_OUT", "9", "5600", "0", "2", "NULL", "1", "0"},
       0},
      {"risk power",
       KEMO_EVENT_ROOT_DISK_RISK_POWEROFFON,
       9,
       {update, "/dev/md200", "DISK_OUT", "9", "5600", "0", "2", "NULL", "1", "0"},
       0},
      {"recover",
       KEMO_EVENT_DISK_RECOVER,
       4,
       {update, "/dev/md200", "DISK_IN", "4", "5600", "0", "2", "sde", "1", "0"},
       0},
      {"risk recovery",
       KEMO_EVENT_ROOT_DISK_RISK_RECOVERY,
       4,
       {update, "/dev/md200", "DISK_IN", "4", "5600", "0", "2", "sde", "1", "1"},
       0},
      {"recover without a name", KEMO_EVENT_DISK_RECOVER, 5, {}, KEMO_DEVICE_NAME_TRIES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    s_pauses = 0;
    // The temporary payload lives until the end of this statement, and processDiskEvent copies
    // what it needs, so the pointer does not outlast its bytes.
    processDiskEvent(c.event, payload(c.logicId, 3).data(), 20);
    (void)takeRuns();
    diskEventTestTick();
    std::vector<Argv> ran = updates(takeRuns());
    EXPECT_EQ(ran, c.expected.empty() ? std::vector<Argv>{} : std::vector<Argv>{c.expected});
    // Id 4 is found on the first try, without a pause; id 5 fails three times and pauses after
    // each try, the last included.
    EXPECT_EQ(s_pauses.load(), c.pauses);
    // A failed event is used up as well; it is not put back for another try.
    EXPECT_EQ(diskEventTestQueued(), 0U);
  }
  EXPECT_TRUE(m_log.contains("KEMO process DISK EVENT with (2) failed, get deviceName Faild(-1)."));
}

TEST_F(DiskEvents, OneEventPerTickAndNoneOutsideTheWorkingStates) {
  for (uint32_t id : {1U, 2U, 3U}) {
    processDiskEvent(KEMO_EVENT_DISK_OUT, payload(id, 3).data(), 20);
  }
  (void)setKemoServState(KEMO_READY_STATE);
  // In this state the tick still runs the fault script but leaves all three events queued.
  diskEventTestTick();
  EXPECT_TRUE(updates(takeRuns()).empty());
  EXPECT_EQ(diskEventTestQueued(), 3U);
  for (uint16_t state : {KEMO_NORMAL_STATE, KEMO_UPGRADE_STATE, KEMO_NORMAL_STATE}) {
    (void)setKemoServState(state);
    uint32_t before = diskEventTestQueued();
    diskEventTestTick();
    std::vector<Argv> ran = updates(takeRuns());
    ASSERT_EQ(ran.size(), 1U);
    // Argument 3 is the logical id. With 3, 2 and 1 events waiting, 4 - before gives 1, 2 and 3,
    // the order in which they were added.
    EXPECT_EQ(ran[0][3], std::to_string(4 - before)) << "queue order";
    EXPECT_EQ(diskEventTestQueued(), before - 1);
  }
}

TEST_F(DiskEvents, TicksRunTheFaultScriptEachTimeAndThePeriodicCheckEvery150) {
  setServerStartWorkFeature(KEMO_FEATURE_SHARE_STOR);
  uint32_t faults = 0, periodic = 0;
  // The counter belongs to the process and keeps the ticks of earlier tests, so the start may be
  // any number.
  uint64_t first = diskEventTestTickCount();
  for (int i = 0; i < 151; i++) {
    diskEventTestTick();
    for (const Argv &a : takeRuns()) {
      if (a == Argv{"/QIR/script/kemo_mdadm_fault_share.sh", "/dev/md200"}) {
        faults++;
      } else if (a == Argv{"/QIR/script/kemo_mdadm_periodic_check.sh", "/dev/md200", "5600", "0", "2", "1"}) {
        periodic++;
      } else {
        // The queue is empty here, so the event row must run nothing; any other script is an
        // error.
        ADD_FAILURE() << a[0];
      }
    }
  }
  EXPECT_EQ(faults, 151U);
  // 151 ticks in a row hold one or two multiples of 150: starting at 0 they include 0 and 150,
  // starting at 7 only 150. The expected number is therefore worked out from the start.
  uint32_t due = 0;
  for (uint64_t t = first; t < first + 151; t++) {
    due += t % 150 == 0 ? 1 : 0;
  }
  EXPECT_EQ(periodic, due);
  setServerStartWorkFeature(KEMO_FEATURE_SEP_DEPLOY);
  diskEventTestTick();
  // The fault row comes first in the table, so its run is at index 0 even if the periodic check is
  // due on this tick too.
  EXPECT_EQ(takeRuns()[0],
            (Argv{"/QIR/script/kemo_mdadm_fault.sh", "/dev/md200", "5600", "17", "0", "2", "1"}));
}

// Runs RAID ticks on a helper thread until stop is set.
class TickDriver {
 public:
  TickDriver()
      : m_thread([this] {
          while (!m_stop.load()) {
            diskEventTestTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  // Joins before returning, so after the enclosing block no tick is running and the test can
  // change the shared records again.
  ~TickDriver() {
    m_stop.store(true);
    m_thread.join();
  }

 private:
  // Must stay declared before m_thread: members are built in this order, and the new thread reads
  // the flag at once.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST_F(DiskEvents, RaidUpdateConvertsOnceAndLaterUpdatesUseThePlainScript) {
  setServerStartWorkFeature(KEMO_FEATURE_SHARE_STOR);
  setKemoServRole(KEMO_SERV_STANDBY_ROLE);
  // No ticks are running here, so this returns only because a standby answers without queueing
  // anything.
  EXPECT_EQ(kemoUpdateRaid(nullptr, 0), 0);
  EXPECT_EQ(diskEventTestQueued(), 0U);

  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  // Makes the conversion script fail: the caller must get -1 and the update flag must stay 0,
  // which leaves the second attempt free to convert.
  s_status["kemo_mdadm_share_to_separation.sh"] = 1;
  {
    // Needed before the call, which blocks until a tick has handled its event.
    TickDriver ticks;
    EXPECT_EQ(kemoUpdateRaid(nullptr, 0), -1);
  }
  EXPECT_EQ(isKemoUpdateRaid(), 0);
  s_status.clear();
  {
    TickDriver ticks;
    EXPECT_EQ(kemoUpdateRaid(nullptr, 0), 0);
  }
  EXPECT_EQ(isKemoUpdateRaid(), 1);
  (void)takeRuns();
  processDiskEvent(KEMO_EVENT_DISK_OUT, payload(2, 3).data(), 20);
  diskEventTestTick();
  std::vector<Argv> ran = updates(takeRuns());
  ASSERT_EQ(ran.size(), 1U);
  // The feature is still shared storage, so the plain script shows that the recorded conversion
  // decides.
  EXPECT_EQ(ran[0][0], "/QIR/script/kemo_mdadm_update.sh");
}

TEST_F(DiskEvents, RaidUpdateOfANodeNotWorkingTimesOutAndTheCompletionFreesTheWaiter) {
  setKemoServRole(KEMO_SERV_SLAVE_ROLE);
  (void)setKemoServState(KEMO_READY_STATE);
  // Ticks do run below, but none takes the event in the ready state, so the call gives up after 50
  // ms.
  diskEventTestSetUpdateTimeoutMs(50);
  {
    TickDriver ticks;
    EXPECT_EQ(kemoUpdateRaid(nullptr, 0), -1);
  }
  EXPECT_EQ(diskEventTestQueued(), 1U);
  // Handled later: the completion finds the waiter abandoned and frees it
  // (the sanitizer build checks there is neither a leak nor a use after free).
  (void)setKemoServState(KEMO_NORMAL_STATE);
  // The driver has gone, so this tick on the test's own thread is what runs the late completion.
  diskEventTestTick();
  EXPECT_EQ(diskEventTestQueued(), 0U);
  // The conversion counts although its caller was told -1.
  EXPECT_EQ(isKemoUpdateRaid(), 1);
}

TEST_F(DiskEvents, AnUpdateStillQueuedWhenTheQueueGoesFailsItsWaiter) {
  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  (void)setKemoServState(KEMO_READY_STATE);
  // On its own thread because the call blocks, and no tick runs in this test to release it.
  auto result = std::async(std::launch::async, [] { return kemoUpdateRaid(nullptr, 0); });
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // Waits until the event is really queued. If the queue went first, the add would fail and also
  // give -1, without testing the drop.
  while (diskEventTestQueued() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(diskEventTestQueued(), 1U);
  diskEventTestExitQueue();
  // The built-in time-out is 600 s, so an answer within 20 s can only come from the drop
  // completing the event with -1.
  ASSERT_EQ(result.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
}

TEST_F(DiskEvents, FaultNoticesQueueARepairOnlyForTheExactDeviceNames) {
  struct Case {
    const char *name;
    std::string device;  // bytes after the mark (up to 52)
    uint16_t state;
    bool queued;
  };
  // The near misses md20 and md2000 rule out prefix matching in either direction. The 52-byte name
  // fills the payload without a NUL, so the handler has to end the text itself.
  const Case cases[] = {
      {"raid", "md200", KEMO_NORMAL_STATE, true},
      {"nvram", "nvram_adapter", KEMO_UPGRADE_STATE, true},
      {"prefix", "md20", KEMO_NORMAL_STATE, false},
      {"longer", "md2000", KEMO_NORMAL_STATE, false},
      {"other device", "sda", KEMO_NORMAL_STATE, false},
      {"no terminator in the payload", std::string(52, 'm'), KEMO_NORMAL_STATE, false},
      {"not working", "md200", KEMO_READY_STATE, false},
      {"reconfiguring", "md200", KEMO_RECONF_STATE, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(s_lock);
      s_monOps.clear();
    }
    (void)setKemoServState(c.state);
    uint8_t message[DRUK_NETLINK_FAULT_PAYLOAD_SIZE] = {};
    uint32_t mark = DRUK_NETLINK_FAULT_MARK;
    memcpy(message, &mark, sizeof(mark));
    // Capped at the 52 bytes after the mark; a shorter name is followed by the zeros of the array.
    memcpy(message + 4, c.device.data(), std::min<size_t>(c.device.size(), sizeof(message) - 4));
    processFsFaultEvent(message);
    std::lock_guard<std::mutex> guard(s_lock);
    if (c.queued) {
      ASSERT_EQ(s_monOps.size(), 1U);
      EXPECT_EQ(s_monOps[0].first, static_cast<uint32_t>(CLS_MON_QOP_REPAIR_FS));
      EXPECT_EQ(s_monOps[0].second, c.device);
    } else {
      EXPECT_TRUE(s_monOps.empty());
    }
  }
  processFsFaultEvent(nullptr);
  EXPECT_TRUE(m_log.contains("KEMO receive fileSystem fault notify, but the msg is NULL."));
}

TEST_F(DiskEvents, MonitorChecksAnswerByTheScriptsStatus) {
  struct Case {
    uint64_t feature;
    int32_t status;
    bool ready;
    Argv check;
    Argv active;
  };
  const Case cases[] = {
      {KEMO_FEATURE_SEP_DEPLOY,
       0,
       true,
       {"/QIR/script/kemo_mdadm_check.sh"},
       {"/QIR/script/kemo_mdadm_check_brisel_disk_active.sh", "/dev/md200", "5600", "17", "0", "2", "1"}},
      {KEMO_FEATURE_SHARE_STOR,
       1,
       false,
       {"/QIR/script/kemo_mdadm_check_share.sh"},
       {"/QIR/script/kemo_mdadm_check_brisel_disk_active_share.sh", "/dev/md200", "5600", "17", "0", "2",
        "1"}},
  };
  for (const Case &c : cases) {
    setServerStartWorkFeature(c.feature);
    {
      std::lock_guard<std::mutex> guard(s_lock);
      // Position 12 is just past /QIR/script/, which leaves the bare file name that recordScript
      // looks up.
      s_status[c.check[0].substr(12)] = c.status;
      s_status[c.active[0].substr(12)] = c.status;
    }
    EXPECT_EQ(checkSoftRaidRecover(), c.ready);
    EXPECT_EQ(checkExistOneDiskActive(), c.ready);
    // Also fixes the order and that each check runs exactly one script. The ready check passes no
    // arguments, the disk check the device and all five numbers.
    EXPECT_EQ(takeRuns(), (std::vector<Argv>{c.check, c.active}));
  }
}

TEST(DiskEventModules, InitStartsBothThreadsAndFiniJoinsThemAndFailsQueuedWaiters) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the fault socket binds a netlink group, which needs root";
  }
  // This test does not use the fixture, so it sets the recorder, state and role itself and puts
  // them back at the end. The real RAID thread runs the recorder here.
  devicePartitionTestSetRunner(recordScript);
  (void)setKemoServState(KEMO_READY_STATE);
  // A standby would return 0 without queueing, and there would be no waiter to fail.
  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  // The second round shows that the module can start again after a fini, which needs the init to
  // clear the exit flags.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(initDiskEventModules(), 0);
    EXPECT_EQ(startListenFsFaultEvent(), 0);
    EXPECT_EQ(startHandleRaidFault(), 0);
    auto result = std::async(std::launch::async, [] { return kemoUpdateRaid(nullptr, 0); });
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (diskEventTestQueued() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // In the ready state the RAID thread leaves the update queued, so it is the queue's end, after
    // both joins, that gives the waiter its -1.
    EXPECT_EQ(exitDiskEventModules(), 0);
    ASSERT_EQ(result.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
  }
  devicePartitionTestSetRunner(nullptr);
  (void)setKemoServState(KEMO_UNINIT_STATE);
  setKemoServRole(0);
}

}  // namespace
