// Cluster monitor adaptor: the heartbeat's codes and byte offsets, what
// configure stores and starts (standby with shared storage only, failed
// start, invalid feature word), the serialisation of state-changing
// operations against each other but not against the heartbeat, their refusal
// until the init flow has ended, lease illegal, stop and repair, sync, shrink
// and expand against stale records, the node-online-map event and the
// records' length checks. The components the adaptor hands over to are
// replaced by recorders.
#include "control/monitor_adaptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/upgrade.h"
#include "control/write_cache.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/serv_test_log.h"
#include "state/start_feature.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

namespace {

// Limit for each timed wait below, so a wrong order of threads ends in a failed check instead of a
// test run that hangs.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// What the adaptor handed over, and how the stand-ins answer.
struct Recorder {
  // Guards the event, result and node lists, which threads of a test may fill while its own thread
  // waits. The answers are set before the call that uses them, and rollBackCfgCalls is counted
  // without the lock.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;                    // "start", "start-end", "stop", "wait"
  std::vector<uint32_t> queued;                       // operations given to addClsMonOpToQueue
  std::vector<std::pair<uint32_t, int32_t>> results;  // (operation, result) reported
  std::vector<uint16_t> faultNodes;                   // nodes reported faulty to Paxos
  std::vector<uint8_t> separateStartWork;             // values given to setSeparateStartWork
  // The answers are 0, success, unless a test sets another value before it calls the adaptor.
  int32_t startAnswer = 0;
  int32_t stopAnswer = 0;
  int32_t queueAnswer = 0;
  int32_t resultAnswer = 0;
  int32_t shrinkAnswer = 0;
  int32_t reconfAllAnswer = 0;
  uint32_t rollBackCfgCalls = 0;
  // Must be set before the configure thread begins, as recordStart looks at it only once. A
  // blocked start goes on after release() or when kWaitLimit has passed.
  bool blockStart = false;  // start waits until released
  bool released = false;

  // Wakes all waiters because waitFor and a blocked recordStart share this one condition variable.
  // Waking a single one could pick the thread whose condition has not changed.
  void add(const std::string &event) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
    changed.notify_all();
  }
  // Searches the whole history, so an event that came before this call is found at once and no
  // wake-up can be missed. For the same reason an earlier event of the same name also satisfies
  // it; false means the limit passed.
  bool waitFor(const std::string &event) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kWaitLimit, [&] {
      for (const std::string &seen : events) {
        if (seen == event) {
          return true;
        }
      }
      return false;
    });
  }
  // The flag stays set, so a start that comes after the release does not block either, even with
  // blockStart still true.
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  size_t count(const std::string &event) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const std::string &seen : events) {
      n += seen == event ? 1 : 0;
    }
    return n;
  }
};

Recorder *s_rec = nullptr;

// Stands in for the start-work flow. It records an event on entry and another on leaving, so
// whatever another thread records between the two overlapped with the start.
int32_t recordStart(void) {
  s_rec->add("start");
  {
    // The guard lives only in this block: add() locks the same non-recursive mutex, so still
    // holding it at "start-end" would deadlock.
    std::unique_lock<std::mutex> guard(s_rec->lock);
    if (s_rec->blockStart) {
      (void)s_rec->changed.wait_for(guard, kWaitLimit, [] { return s_rec->released; });
    }
  }
  s_rec->add("start-end");
  return s_rec->startAnswer;
}

int32_t recordStop(void) {
  s_rec->add("stop");
  return s_rec->stopAnswer;
}

void recordSeparateStartWork(uint8_t flag) {
  std::lock_guard<std::mutex> guard(s_rec->lock);
  s_rec->separateStartWork.push_back(flag);
}

// The operation is recorded whatever the answer is, so a refused attempt also appears in the list.
// Nothing runs the queued operation; a test that needs the stop calls it itself.
int32_t recordQueue(uint32_t service, uint32_t, uint32_t operation, void *, uint32_t) {
  std::lock_guard<std::mutex> guard(s_rec->lock);
  if (service == KEMO_MON_SERVICE) {
    s_rec->queued.push_back(operation);
  }
  return s_rec->queueAnswer;
}

int32_t recordResult(uint32_t operation, int32_t result) {
  std::lock_guard<std::mutex> guard(s_rec->lock);
  s_rec->results.emplace_back(operation, result);
  return s_rec->resultAnswer;
}

// Fails each send to another node, so no record leaves the test process.
int32_t refuseSend(uint16_t, const void *, uint32_t) { return -1; }

void recordFault(uint16_t node) {
  std::lock_guard<std::mutex> guard(s_rec->lock);
  s_rec->faultNodes.push_back(node);
}

int32_t answerShrink(void) { return s_rec->shrinkAnswer; }
// Used for both shrinkCfgDbInst and reconfCfgDbInst. With this step agreeing each time, a
// membership failure in a test comes from the step over all databases.
int32_t answerCfgMembership(void) { return 0; }
int32_t answerReconfAll(void) { return s_rec->reconfAllAnswer; }
void recordRollBackCfg(void) { s_rec->rollBackCfgCalls++; }

// Runs on the thread that found the operation mutex taken, just before it blocks. Putting "wait"
// in the same list as the start and stop events lets a test compare their order.
void noteWait(void) { s_rec->add("wait"); }

// Builds on the initial record, so fields without a parameter keep their initial values. The node
// map has one bit per node: 0x6 is nodes 1 and 2, 0x2B is nodes 0, 1, 3 and 5.
KemoClsInfo makeRecord(uint32_t epoch, uint16_t master, uint16_t slave, uint32_t nodeMap, uint64_t feature) {
  KemoClsInfo info = kemoClsInfoInitial(0);
  info.epoch = epoch;
  info.masterId = master;
  info.slaveId = slave;
  info.nodeMap = nodeMap;
  info.startWorkFeature = feature;
  return info;
}

// Returns a copy, so the record lock is free again before the test calls the adaptor, which takes
// that lock itself.
KemoClsInfo storedRecord(void) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  return g_kemoClsInfo;
}

// Reads by byte offset instead of through ServHbInfo, so the tests check the layout that travels
// and not just the struct against itself. The memcpy avoids an unaligned read from the byte
// buffer.
template <typename T>
T readAt(const uint8_t *buffer, size_t offset) {
  T value;
  memcpy(&value, buffer + offset, sizeof(value));
  return value;
}

struct Heartbeat {
  uint32_t epoch;
  uint32_t stateCode;
  uint32_t roleCode;
};

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// with a result. The offsets 4, 8 and 12 are epoch, state code and role code.
Heartbeat beat(void) {
  uint8_t buffer[72];
  EXPECT_EQ(monGetKemoServHbInfo(buffer, sizeof(buffer)), 0);
  return {readAt<uint32_t>(buffer, 4), readAt<uint32_t>(buffer, 8), readAt<uint32_t>(buffer, 12)};
}

// Each test gets a new fixture object, so the recorder starts empty. The server's state, cluster
// record and platform values are process-wide, which is why both SetUp and TearDown reset them.
class MonAdaptor : public testing::Test {
 protected:
  void SetUp() override {
    servStateTestReset();
    kemoClsInfoTestReset();
    monAdaptorTestReset();
    platformConfTestReset();
    sysInfoTestReset();
    clearCKemoWriteThroughInfo();
    upgradeTestResetServiceVersion();
    (void)initKemoServerFeature();
    s_rec = &m_rec;
    // Starts from the built-in calls and replaces only some of them. Those left alone, such as
    // setServiceSchemaVersion and the two write cache calls, run for real, and the configure test
    // checks their effect.
    MonAdaptorCalls calls = *monAdaptorTestDefaultCalls();
    calls.startWorkKemoServ = recordStart;
    calls.stopWorkKemoServ = recordStop;
    calls.setSeparateStartWork = recordSeparateStartWork;
    calls.shrinkCfgDbInst = answerCfgMembership;
    calls.reconfCfgDbInst = answerCfgMembership;
    calls.shrinkAllDbInst = answerShrink;
    calls.reconfAllDbInst = answerReconfAll;
    calls.reconfRollBackCfgDbInst = recordRollBackCfg;
    calls.notifyAllPaxosNodeFault = recordFault;
    calls.addClsMonOpToQueue = recordQueue;
    calls.sendKemoOperResultToKemo = recordResult;
    calls.sendKemoOperToKemo = refuseSend;
    monAdaptorTestSetCalls(&calls);
    // Node 1 is the local node unless a test sets another. With most records here naming node 1 as
    // master, the server then takes the master role.
    setLocalNode(1);
  }
  void TearDown() override {
    // Lets a start that is still blocked go on before the shared state is reset. s_rec is cleared
    // last, after the other steps are done.
    m_rec.release();
    monAdaptorTestReset();
    servStateTestReset();
    kemoClsInfoTestReset();
    platformConfTestReset();
    sysInfoTestReset();
    clearCKemoWriteThroughInfo();
    upgradeTestResetServiceVersion();
    (void)destoryServerFeature();
    s_rec = nullptr;
  }
  // ASSERT leaves only this helper when it fails; the calling test is marked as failed but goes
  // on.
  static void setLocalNode(uint16_t node) {
    ASSERT_EQ(platformConfTestSet("node_id", std::to_string(node).c_str()), 0);
  }
  // Takes the record by value because the operation gets a non-const pointer. The caller's record
  // stays as it was and can be changed and sent again.
  static int32_t configure(KemoClsInfo info) { return monConfKemoServ(&info, sizeof(info)); }

  Recorder m_rec;
  // As a member it is there before SetUp and until after TearDown, and its counts run over the
  // whole test. Tests with several rows therefore expect the sum of their rows.
  ServLogCapture m_log;
};

// ---- heartbeat -------------------------------------------------------------------

struct HbCase {
  // One row: the server state, local node and cluster record that go in, and the two codes the
  // heartbeat must show. KEMO_READY_STATE, for example, is state 2 but travels as code 1.
  uint16_t state;
  uint16_t local;
  uint16_t master;
  uint16_t slave;
  uint64_t feature;
  uint32_t stateCode;
  uint32_t roleCode;
};

// The role comes from comparing the local node with the record. Node 3 with master 1 and slave 2
// is a standby (3) under feature 0x4, but a slave (2) under 0x8. With master 0xFFFF, node 1
// matches nobody and is a standby as well.
TEST_F(MonAdaptor, HeartbeatMapsStateAndRoleAndFillsEveryFieldAtItsOffset) {
  const HbCase cases[] = {
      {KEMO_INITING_STATE, 1, 0xFFFF, 0xFFFF, 0, 0, 3},  // just initialised: no master, none is master
      {KEMO_READY_STATE, 1, 1, 2, 0x4, 1, 1},
      {KEMO_NORMAL_STATE, 2, 1, 2, 0x4, 2, 2},
      {KEMO_RECONF_STATE, 3, 1, 2, 0x4, 2, 3},
      {KEMO_UPGRADE_STATE, 3, 1, 2, 0x8, 2, 2},  // separate deployment: every non-master is a slave
      {KEMO_ABNORMAL_STATE, 1, 1, 2, 0x8, 3, 1},
      {KEMO_UNINIT_STATE, 2, 1, 2, 0x4, 3, 2},
      {9, 0, 1, 2, 0x4, 3, 3},  // a state the table does not know
  };
  for (const HbCase &c : cases) {
    setLocalNode(c.local);
    KemoClsInfo info = makeRecord(77, c.master, c.slave, 0x7, c.feature);
    info.initTimeMs = 0x1122334455667788ULL;
    kemoClsInfoTestSet(&info);
    (void)setKemoServState(c.state);
    uint8_t buffer[72];
    // Fills the buffer with a value that is not zero, so a byte the adaptor fails to write shows
    // up in the checks below.
    memset(buffer, 0xAA, sizeof(buffer));
    ASSERT_EQ(monGetKemoServHbInfo(buffer, sizeof(buffer)), 0);
    SCOPED_TRACE("state " + std::to_string(c.state) + " local " + std::to_string(c.local));
    EXPECT_EQ(readAt<uint16_t>(buffer, 0), c.local);
    EXPECT_EQ(readAt<uint32_t>(buffer, 4), 77U);
    EXPECT_EQ(readAt<uint32_t>(buffer, 8), c.stateCode);
    EXPECT_EQ(readAt<uint32_t>(buffer, 12), c.roleCode);
    EXPECT_EQ(readAt<uint32_t>(buffer, 16), 20170937U);
    EXPECT_EQ(readAt<uint64_t>(buffer, 48), 0x1122334455667788ULL);
    // The supported features are the same in each row, while the word at offset 64 follows the
    // record's own feature word.
    EXPECT_EQ(readAt<uint64_t>(buffer, 56), 0x1EULL);
    EXPECT_EQ(readAt<uint64_t>(buffer, 64), c.feature);
    // These bytes lie in the three padding areas, 2-3, 20-31 and 34-47, including the first and
    // last byte of each. They must be written as 0, so no old memory content reaches the monitor.
    for (size_t offset : {2, 3, 20, 25, 31, 34, 40, 47}) {
      EXPECT_EQ(buffer[offset], 0) << "byte " << offset;
    }
  }
}

// The adaptor caches the engine id, so the platform value has to be set before the first heartbeat
// after monAdaptorTestReset.
TEST_F(MonAdaptor, HeartbeatCarriesTheEngineIdOfThePlatform) {
  ASSERT_EQ(platformConfTestSet("engine_id", "3"), 0);
  uint8_t buffer[72];
  ASSERT_EQ(monGetKemoServHbInfo(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(readAt<uint16_t>(buffer, 32), 3);
}

// ---- configure -------------------------------------------------------------------

TEST_F(MonAdaptor, ConfigureStoresTheRecordAndStartsWork) {
  // The stored init time, 4242, differs from the 99 in the monitor's record, so the check further
  // down tells which of the two survived.
  KemoClsInfo before = kemoClsInfoInitial(4242);
  kemoClsInfoTestSet(&before);
  KemoClsInfo info = makeRecord(9, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY);
  info.writeMode = KEMO_WRITE_MODE_BACK;
  info.initFlag = 1;
  info.schemaVersion = 20170900;
  info.raidFlag = 0x5;
  info.upgradeStatus = 3;
  info.initTimeMs = 99;  // never taken from the monitor
  info.dirtyFlags.flag[1][2] = DIRTY_FLAG_INVALID;

  ASSERT_EQ(configure(info), 0);

  KemoClsInfo stored = storedRecord();
  EXPECT_EQ(stored.masterId, 1);
  EXPECT_EQ(stored.slaveId, 2);
  EXPECT_EQ(stored.epoch, 9U);
  EXPECT_EQ(stored.nodeMap, 0x6U);
  EXPECT_EQ(stored.writeMode, KEMO_WRITE_MODE_BACK);
  EXPECT_EQ(stored.initFlag, 1);
  EXPECT_EQ(stored.schemaVersion, 20170900U);
  EXPECT_EQ(getServiceSchemaVersion(), 20170900U);
  EXPECT_EQ(stored.raidFlag, 0x5U);
  EXPECT_EQ(stored.upgradeStatus, 3);
  EXPECT_EQ(stored.initTimeMs, 4242U);
  DirtyFlagMatrix flags;
  ASSERT_EQ(getDirtyFlag(&flags), 0);
  EXPECT_EQ(flags.flag[1][2], DIRTY_FLAG_INVALID);
  EXPECT_EQ(m_rec.count("start"), 1U);
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_MASTER_ROLE);
  // initFlag with separate deployment: back to the full run mode.
  EXPECT_EQ(getKemoServFullRunMode(), KEMO_FULL_RUN_MODE);
  // The braces build a list with the single element 0, not an empty one: the flag was set exactly
  // once, to 0.
  EXPECT_EQ(m_rec.separateStartWork, std::vector<uint8_t>{0});
  uint64_t detail = 0;
  ASSERT_EQ(monGetKemoOperDetail(1, &detail), 0);
  // Only the base bit is set, because the replaced start flow mounts no partition and so adds none
  // of the other bits.
  EXPECT_EQ(detail, 1U);
  EXPECT_EQ(m_log.count("KEMO_STATE_START:KEMO server conf success."), 1U);
  EXPECT_EQ(getKemoWriteThroughInfo(), 0);

  // A write-through configuration is the monitor's reason to stay in write through.
  info.writeMode = KEMO_WRITE_MODE_THROUGH;
  // Sends the same record with only the write mode changed. It also shows that a server already in
  // the normal state accepts another configure.
  ASSERT_EQ(configure(info), 0);
  EXPECT_EQ(getKemoWriteThroughInfo(), KEMO_WT_REASON_MONITOR);
}

struct MasterBitCase {
  uint16_t master;
  uint32_t nodeMap;
  uint32_t stored;
};

// The master's bit is ORed in: 0x6 with master 0 becomes 0x7, 0x3 with master 2 becomes 0x7, and 0
// with master 7 becomes 0x80. From node 8 on the map stays as sent; 0xFFFF could not even be used
// as a shift count for a 32-bit word.
TEST_F(MonAdaptor, ConfigureAddsTheMasterToTheNodeMapOnlyForNodeIdsBelow8) {
  const MasterBitCase cases[] = {
      {0, 0x6, 0x7}, {2, 0x3, 0x7}, {7, 0x0, 0x80}, {8, 0x3, 0x3}, {31, 0x3, 0x3}, {0xFFFF, 0x3, 0x3},
  };
  for (const MasterBitCase &c : cases) {
    ASSERT_EQ(configure(makeRecord(5, c.master, 1, c.nodeMap, KEMO_FEATURE_SEP_DEPLOY)), 0);
    EXPECT_EQ(storedRecord().nodeMap, c.stored) << "master " << c.master;
  }
}

struct StandbyCase {
  uint64_t feature;
  uint16_t local;
  // Also decides what configure returns when no flow runs: with -1 here configure fails, although
  // the state has already become ready.
  int32_t resultAnswer;  // of the report to the monitor
  bool starts;
  uint16_t state;
  int32_t ret;
};

// The record names master 0 and slave 1, so node 3 is the standby. Shared storage alone keeps it
// from starting, while adding the NVRAM feature makes the same node start.
TEST_F(MonAdaptor, StandbyWithSharedStorageOnlyRunsNoFlowAndReportsResult6) {
  const StandbyCase cases[] = {
      {KEMO_FEATURE_SHARE_STOR, 3, 0, false, KEMO_READY_STATE, 0},
      {KEMO_FEATURE_SHARE_STOR, 3, -1, false, KEMO_READY_STATE, -1},  // the report's failure is the result
      {KEMO_FEATURE_SHARE_STOR | KEMO_FEATURE_NVRAM, 3, 0, true, KEMO_NORMAL_STATE, 0},
      {KEMO_FEATURE_SHARE_STOR, 0, 0, true, KEMO_NORMAL_STATE, 0},  // the master starts
  };
  for (const StandbyCase &c : cases) {
    SCOPED_TRACE("feature " + std::to_string(c.feature) + " local " + std::to_string(c.local));
    setLocalNode(c.local);
    // One recorder serves all rows, so the events and results of the row before must go, or the
    // counts would add up.
    m_rec.events.clear();
    m_rec.results.clear();
    m_rec.resultAnswer = c.resultAnswer;
    EXPECT_EQ(configure(makeRecord(4, 0, 1, 0x3, c.feature)), c.ret);
    EXPECT_EQ(m_rec.count("start"), c.starts ? 1U : 0U);
    EXPECT_EQ(getKemoServState(), c.state);
    if (c.starts) {
      EXPECT_TRUE(m_rec.results.empty());
    } else {
      // One report is expected: operation 1, configure, with result 6.
      EXPECT_EQ(m_rec.results, (std::vector<std::pair<uint32_t, int32_t>>{{1, 6}}));
    }
  }
}

// The record was sent with epoch 12, yet the heartbeat must show 0, so the monitor does not take
// the node for one that works at epoch 12.
TEST_F(MonAdaptor, FailedStartLeavesStateReadyAndTheHeartbeatShowsEpochZero) {
  m_rec.startAnswer = -1;
  EXPECT_EQ(configure(makeRecord(12, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)), -1);
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
  Heartbeat hb = beat();
  EXPECT_EQ(hb.epoch, 0U);
  EXPECT_EQ(hb.stateCode, KEMO_HB_STATE_READY);
  EXPECT_EQ(m_log.count("KEMO_STATE_START:KEMO server conf fail."), 1U);
}

TEST_F(MonAdaptor, ServerThatGivesUpWorkReportsEpochZeroUntilConfiguredAgain) {
  ASSERT_EQ(configure(makeRecord(12, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)), 0);
  Heartbeat working = beat();
  EXPECT_EQ(working.epoch, 12U);
  EXPECT_EQ(working.stateCode, KEMO_HB_STATE_WORKING);

  (void)setKemoServState(KEMO_READY_STATE);
  // Changing the state leaves the epoch alone, as the first heartbeat test shows with epoch 77 in
  // the ready state. Giving up work therefore needs this second step.
  kemoServMonRestEpoch();
  Heartbeat gaveUp = beat();
  EXPECT_EQ(gaveUp.epoch, 0U);
  EXPECT_EQ(gaveUp.stateCode, KEMO_HB_STATE_READY);

  ASSERT_EQ(configure(makeRecord(13, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)), 0);
  EXPECT_EQ(beat().epoch, 13U);
}

TEST_F(MonAdaptor, ConfigureWithAnInvalidFeatureWordChangesNothing) {
  (void)setKemoServState(KEMO_READY_STATE);
  // The record below carries feature word 0, which makes configure ask the platform. The check
  // comes before anything is stored, so the epoch stays 0 instead of 3 and no start is recorded.
  sysInfoTestSetStartWorkFeature(0, 1);  // the platform answers 1: invalid
  EXPECT_EQ(configure(makeRecord(3, 1, 2, 0x6, 0)), -1);
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
  EXPECT_EQ(storedRecord().epoch, 0U);
  EXPECT_EQ(m_rec.count("start"), 0U);
  EXPECT_EQ(m_log.count("KEMO_STATE_START: start work  mode is invalid"), 1U);
}

TEST_F(MonAdaptor, ConfigureTakesAMissingFeatureWordFromThePlatform) {
  sysInfoTestSetStartWorkFeature(0, KEMO_FEATURE_SEP_DEPLOY);
  ASSERT_EQ(configure(makeRecord(3, 1, 2, 0x6, 0)), 0);
  EXPECT_EQ(storedRecord().startWorkFeature, KEMO_FEATURE_SEP_DEPLOY);
}

// ---- serialisation ----------------------------------------------------------------

TEST_F(MonAdaptor, OverlappingConfigureAndStopRunOneAfterTheOther) {
  m_rec.blockStart = true;
  monAdaptorTestSetWaitHook(noteWait);
  // -2 is a result the test never expects from configure, so a thread that did not write its
  // result cannot pass for a success or a refusal.
  int32_t confResult = -2;
  std::thread conf([&] { confResult = configure(makeRecord(21, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)); });
  ASSERT_TRUE(m_rec.waitFor("start"));
  std::thread stop([] { (void)monStopKemoServ(nullptr, 0); });
  // Only noted here and asserted after both joins. Returning from the test with a joinable thread
  // would end the process.
  bool stopWaited = m_rec.waitFor("wait");
  // While configure runs, the stop has not begun.
  EXPECT_EQ(m_rec.count("stop"), 0U);
  EXPECT_EQ(getKemoServState(), KEMO_RECONF_STATE);
  m_rec.release();
  conf.join();
  stop.join();
  ASSERT_TRUE(stopWaited);
  EXPECT_EQ(confResult, 0);
  // The stop reached the mutex while the start was running, yet its own flow comes after
  // "start-end". The final state and epoch below are those of the stop, the later operation.
  EXPECT_EQ(m_rec.events, (std::vector<std::string>{"start", "wait", "start-end", "stop"}));
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
  EXPECT_EQ(storedRecord().epoch, 0U);
}

TEST_F(MonAdaptor, HeartbeatAnswersWhileConfigureBlocks) {
  m_rec.blockStart = true;
  std::thread conf([&] { (void)configure(makeRecord(22, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)); });
  ASSERT_TRUE(m_rec.waitFor("start"));
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  Heartbeat hb{};
  // The heartbeat runs on its own thread, so if it did block, the test could still release the
  // start and join both threads.
  std::thread heartbeat([&] {
    Heartbeat got = beat();
    std::lock_guard<std::mutex> guard(lock);
    hb = got;
    done = true;
    answered.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers an answer that arrives before this wait begins, when its notification
    // would otherwise be lost.
    inTime = answered.wait_for(guard, kWaitLimit, [&] { return done; });
  }
  m_rec.release();
  conf.join();
  heartbeat.join();
  ASSERT_TRUE(inTime);
  // Epoch 22 is visible while the start still blocks, so configure stores the record before it
  // runs the start flow.
  EXPECT_EQ(hb.epoch, 22U);
  EXPECT_EQ(hb.stateCode, KEMO_HB_STATE_WORKING);  // state 5 while configuring
}

// ---- the end of the init flow --------------------------------------------------------

TEST_F(MonAdaptor, StateChangingOperationsAreRefusedUntilTheInitFlowHasEnded) {
  monAdaptorTestSetInitFlowEnded(false);
  (void)setKemoServState(KEMO_INITING_STATE);
  KemoClsInfo before = storedRecord();
  struct Refused {
    uint32_t slot;
    const char *name;
  };
  const Refused cases[] = {
      {CLS_MON_OP_CONFIGURE, "configure"},
      {CLS_MON_OP_STOP, "stop"},
      {CLS_MON_OP_SHRINK, "shrink"},
      {CLS_MON_OP_EXPAND, "expand"},
      {CLS_MON_OP_SYNC, "sync"},
      {CLS_MON_OP_REPAIR_FS, "repair file system"},
      {CLS_MON_OP_WRITE_BACK, "write back"},
      {CLS_MON_OP_WRITE_THROUGH, "write through"},
      {CLS_MON_OP_START_SEPARATION, "start separation"},
      {CLS_MON_OP_SET_SEPARATION, "set separation"},
  };
  const KemoMonOperSet *set = monAdaptorTestOperSet();
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.name);
    KemoClsInfo info = makeRecord(before.epoch, 1, 2, 0x7, KEMO_FEATURE_SEP_DEPLOY);
    // Operations are numbered from 1 and the table from 0, so configure, operation 1, is at index
    // 0. Calling through the registered set also checks that each operation sits in its slot.
    EXPECT_EQ(set->oper[c.slot - 1](&info, sizeof(info)), -1);
    // -1 is also the answer to a stale record or a wrong length, so the log line is what proves
    // the refusal came from the unfinished init flow.
    EXPECT_EQ(m_log.count(std::string("refuse monitor operation(") + c.name + ")."), 1U);
  }
  // Nothing ran, nothing changed; the heartbeat still answers, initialising.
  EXPECT_TRUE(m_rec.events.empty());
  EXPECT_EQ(getKemoServState(), KEMO_INITING_STATE);
  // No role has been set yet. The standby role appears only with the end of the init flow below.
  EXPECT_EQ(getKemoServRole(), 0);
  EXPECT_EQ(storedRecord().masterId, before.masterId);
  EXPECT_EQ(storedRecord().startWorkFeature, before.startWorkFeature);
  EXPECT_EQ(beat().stateCode, KEMO_HB_STATE_INITING);

  // The end of the init flow leaves a ready standby; the monitor's next
  // configure starts work, and nothing sets the state back afterwards.
  endKemoServInitFlow();
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_STANDBY_ROLE);
  ASSERT_EQ(configure(makeRecord(5, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)), 0);
  EXPECT_EQ(m_rec.count("start"), 1U);
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_MASTER_ROLE);
  Heartbeat hb = beat();
  EXPECT_EQ(hb.stateCode, KEMO_HB_STATE_WORKING);
  EXPECT_EQ(hb.epoch, 5U);
}

TEST_F(MonAdaptor, ConfigureRacingTheEndOfInitIsEitherRefusedOrKeepsItsState) {
  // Whichever comes first, a configure that was accepted leaves the node
  // working, and one that was refused leaves the ready standby of the init
  // flow's end.
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Closes the gate again for this round, as the round before left the operations accepted.
    monAdaptorTestSetInitFlowEnded(false);
    servStateTestReset();
    (void)setKemoServState(KEMO_INITING_STATE);
    // The recorder is not cleared between rounds, so starts are compared with the count before the
    // round.
    size_t startsBefore = m_rec.count("start");
    int32_t result = -2;
    std::thread conf([&] { result = configure(makeRecord(7, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)); });
    // Runs beside the configure thread without any ordering, so both outcomes are legal. What must
    // not happen is a mix, such as an accepted configure whose normal state is overwritten by
    // ready.
    endKemoServInitFlow();
    conf.join();
    if (result == 0) {
      EXPECT_EQ(m_rec.count("start"), startsBefore + 1);
      EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
      EXPECT_EQ(getKemoServRole(), KEMO_SERV_MASTER_ROLE);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(m_rec.count("start"), startsBefore);
      EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
      EXPECT_EQ(getKemoServRole(), KEMO_SERV_STANDBY_ROLE);
    }
  }
}

// ---- lease illegal ----------------------------------------------------------------

TEST_F(MonAdaptor, LeaseIllegalTwiceQueuesOneStopUntilAStopHasRun) {
  (void)setKemoServState(KEMO_NORMAL_STATE);
  // The notice is a single byte, where 0 means the lease is illegal and 1 that it is legal.
  uint8_t illegal = 0;
  EXPECT_EQ(monLeaseIllegalKemoServ(&illegal, 1), 0);
  EXPECT_EQ(monLeaseIllegalKemoServ(&illegal, 1), 0);
  // One element, operation 2, which is stop: the second notice found a stop already queued and
  // returned 0 without adding another.
  EXPECT_EQ(m_rec.queued, std::vector<uint32_t>{2});

  ASSERT_EQ(monStopKemoServ(nullptr, 0), 0);
  EXPECT_EQ(monLeaseIllegalKemoServ(&illegal, 1), 0);
  EXPECT_EQ(m_rec.queued, (std::vector<uint32_t>{2, 2}));
}

TEST_F(MonAdaptor, LeaseIllegalWhoseQueueFailsLetsTheNextNoticeTryAgain) {
  (void)setKemoServState(KEMO_NORMAL_STATE);
  uint8_t illegal = 0;
  m_rec.queueAnswer = -1;
  EXPECT_EQ(monLeaseIllegalKemoServ(&illegal, 1), -1);
  m_rec.queueAnswer = 0;
  EXPECT_EQ(monLeaseIllegalKemoServ(&illegal, 1), 0);
  EXPECT_EQ(monLeaseIllegalKemoServ(&illegal, 1), 0);
  // The first entry is the failed attempt, the second the retry that succeeded. The third notice
  // added nothing, so a failed attempt does not count as a queued stop.
  EXPECT_EQ(m_rec.queued, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(m_log.count("KEMO_STATE_LEASE:KEMO server add cls mon op to queue failed."), 1U);
}

// Covers two separate reasons to ignore a notice: a legal lease in the normal state, and an
// illegal one while the server is initialising.
TEST_F(MonAdaptor, LegalLeaseOrInitialisingServerQueuesNothing) {
  uint8_t legal = 1;
  uint8_t illegal = 0;
  (void)setKemoServState(KEMO_NORMAL_STATE);
  EXPECT_EQ(monLeaseIllegalKemoServ(&legal, 1), 0);
  (void)setKemoServState(KEMO_INITING_STATE);
  EXPECT_EQ(monLeaseIllegalKemoServ(&illegal, 1), 0);
  EXPECT_TRUE(m_rec.queued.empty());
}

// ---- stop, repair, sync ----------------------------------------------------------

struct StopCase {
  bool repair;
  uint16_t state;
  uint16_t expected;
};

// Each row configures first, so there is a master, an epoch and a node map to clear. The rows for
// state 4 differ: stop keeps it, while repair brings the server back to ready.
TEST_F(MonAdaptor, StopAndRepairLeaveAStandbyWithoutClusterKeepingOnlyStopOfState4) {
  const StopCase cases[] = {
      {false, KEMO_NORMAL_STATE, KEMO_READY_STATE},
      {false, KEMO_ABNORMAL_STATE, KEMO_ABNORMAL_STATE},
      {true, KEMO_NORMAL_STATE, KEMO_READY_STATE},
      {true, KEMO_ABNORMAL_STATE, KEMO_READY_STATE},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(std::string(c.repair ? "repair" : "stop") + " from " + std::to_string(c.state));
    ASSERT_EQ(configure(makeRecord(8, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)), 0);
    (void)setKemoServState(c.state);
    // Set to the simple mode on purpose, so the full mode found after the operation must have been
    // restored by it.
    setKemoServFullRunMode(KEMO_SIMPLE_RUN_MODE);
    m_rec.events.clear();
    char name[] = "md200";
    EXPECT_EQ(c.repair ? procRepairMdFs(name, 5) : monStopKemoServ(nullptr, 0), 0);
    EXPECT_EQ(m_rec.count("stop"), 1U);
    EXPECT_EQ(getKemoServState(), c.expected);
    EXPECT_EQ(getKemoServRole(), KEMO_SERV_STANDBY_ROLE);
    KemoClsInfo stored = storedRecord();
    EXPECT_EQ(stored.masterId, 0xFFFF);
    EXPECT_EQ(stored.slaveId, 0xFFFF);
    EXPECT_EQ(stored.epoch, 0U);
    EXPECT_EQ(stored.nodeMap, 0U);
    EXPECT_EQ(stored.initFlag, 0);
    EXPECT_EQ(getKemoServFullRunMode(), KEMO_FULL_RUN_MODE);
  }
  EXPECT_EQ(m_log.count("KEMO fix the filesystem (md200) fault begin."), 2U);
}

// The length, not a NUL, ends the name: 5 bytes of "md200XYZ" are logged as md200. A name of 600
// bytes must still get through the whole repair.
TEST_F(MonAdaptor, RepairReadsTheNameOnlyWithinTheGivenLength) {
  char name[] = "md200XYZ";
  EXPECT_EQ(procRepairMdFs(name, 5), 0);
  EXPECT_EQ(m_log.count("KEMO fix the filesystem (md200) fault end."), 1U);
  // A long name without NUL: read up to the buffer, never beyond (the
  // sanitizer build watches the heap block's end).
  std::vector<char> longName(600, 'a');
  EXPECT_EQ(procRepairMdFs(longName.data(), static_cast<uint32_t>(longName.size())), 0);
  EXPECT_EQ(m_rec.count("stop"), 2U);
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
}

TEST_F(MonAdaptor, SyncStopsWorkAndWaitsForTheNextConfigure) {
  ASSERT_EQ(configure(makeRecord(8, 1, 2, 0x6, KEMO_FEATURE_SEP_DEPLOY)), 0);
  m_rec.events.clear();
  // Swaps the two nodes: local node 1, master until now, becomes the slave of node 2.
  KemoClsInfo info = makeRecord(9, 2, 1, 0x6, KEMO_FEATURE_SEP_DEPLOY | KEMO_FEATURE_CRC);
  ASSERT_EQ(monSyncKemoServ(&info, sizeof(info)), 0);
  EXPECT_EQ(m_rec.events, std::vector<std::string>{"stop"});
  EXPECT_EQ(getKemoServState(), KEMO_RECONF_STATE);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_SLAVE_ROLE);
  KemoClsInfo stored = storedRecord();
  EXPECT_EQ(stored.epoch, 9U);
  EXPECT_EQ(stored.masterId, 2);
  // The record carried 0x6, but sync stores an empty map.
  EXPECT_EQ(stored.nodeMap, 0U);
  EXPECT_EQ(stored.startWorkFeature, KEMO_FEATURE_SEP_DEPLOY | KEMO_FEATURE_CRC);

  // With the stop failing, sync gives up before it stores the record, so the epoch stays 9 and
  // does not become 10.
  m_rec.stopAnswer = -1;
  info.epoch = 10;
  EXPECT_EQ(monSyncKemoServ(&info, sizeof(info)), -1);
  EXPECT_EQ(storedRecord().epoch, 9U);
}

// ---- shrink, expand --------------------------------------------------------------

TEST_F(MonAdaptor, ShrinkAndExpandWithAStaleEpochOrMasterAreRefusedAndStoreNothing) {
  ASSERT_EQ(configure(makeRecord(8, 1, 2, 0x7, KEMO_FEATURE_SEP_DEPLOY)), 0);
  KemoClsInfo before = storedRecord();
  // Each record breaks one condition only: the first has epoch 7 where 8 is stored, the second has
  // the right epoch but master 0 where 1 is stored.
  KemoClsInfo staleEpoch = makeRecord(7, 1, 0, 0x3, KEMO_FEATURE_SEP_DEPLOY);
  KemoClsInfo otherMaster = makeRecord(8, 0, 2, 0x3, KEMO_FEATURE_SEP_DEPLOY);
  for (KemoClsInfo *info : {&staleEpoch, &otherMaster}) {
    EXPECT_EQ(monShrinkKemoServ(info, sizeof(*info)), -1);
    EXPECT_EQ(monExpandKemoServ(info, sizeof(*info)), -1);
    // Compares the whole record, so a change in any field is noticed. It reads the global without
    // the lock, as this test runs no other thread.
    EXPECT_EQ(memcmp(&before, &g_kemoClsInfo, sizeof(before)), 0);
  }
  EXPECT_EQ(m_log.count("refuse shrink."), 2U);
  EXPECT_EQ(m_log.count("refuse expand."), 2U);
}

TEST_F(MonAdaptor, ShrinkOnAStandbyWithoutNvramOnlySetsStateReady) {
  setLocalNode(3);
  ASSERT_EQ(configure(makeRecord(8, 1, 2, 0xE, KEMO_FEATURE_CRC)), 0);
  ASSERT_EQ(getKemoServRole(), KEMO_SERV_STANDBY_ROLE);
  KemoClsInfo before = storedRecord();
  // Epoch 99 and master 5 do not match the stored record and would be refused elsewhere. Success
  // here shows that such a standby returns before that check and stores nothing.
  KemoClsInfo info = makeRecord(99, 5, 6, 0x1, KEMO_FEATURE_CRC);
  EXPECT_EQ(monShrinkKemoServ(&info, sizeof(info)), 0);
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
  EXPECT_EQ(memcmp(&before, &g_kemoClsInfo, sizeof(before)), 0);
}

// The new map 0x5 keeps nodes 0 and 2, so 1 and 3 to 7 are reported, even 4 to 7, which were not
// in the old map 0xF either. The new map and slave stay stored although the shrink returns -1.
TEST_F(MonAdaptor, ShrinkThatPaxosAnswers407ReportsEveryNodeOutsideTheNewMap) {
  setLocalNode(0);
  ASSERT_EQ(configure(makeRecord(8, 0, 1, 0xF, KEMO_FEATURE_SEP_DEPLOY)), 0);
  m_rec.shrinkAnswer = 407;
  KemoClsInfo info = makeRecord(8, 0, 2, 0x5, KEMO_FEATURE_SEP_DEPLOY);
  EXPECT_EQ(monShrinkKemoServ(&info, sizeof(info)), -1);
  EXPECT_EQ(storedRecord().nodeMap, 0x5U);
  EXPECT_EQ(storedRecord().slaveId, 2);
  EXPECT_EQ(m_rec.faultNodes, (std::vector<uint16_t>{1, 3, 4, 5, 6, 7}));
}

// The 605 reaches the caller unchanged. The map 0x7 must be gone from both the current and the
// last record, which show 0x3 again, and a second expand with the same record then succeeds.
TEST_F(MonAdaptor, ExpandWhoseDatabasesFailRollsBackMembership) {
  setLocalNode(0);
  ASSERT_EQ(configure(makeRecord(8, 0, 1, 0x3, KEMO_FEATURE_SEP_DEPLOY)), 0);
  m_rec.reconfAllAnswer = 605;
  KemoClsInfo info = makeRecord(8, 0, 1, 0x7, KEMO_FEATURE_SEP_DEPLOY);
  EXPECT_EQ(monExpandKemoServ(&info, sizeof(info)), 605);
  EXPECT_EQ(m_rec.rollBackCfgCalls, 1U);
  KemoClsInfo stored = storedRecord();
  EXPECT_EQ(stored.nodeMap, 0x3U);
  EXPECT_EQ(stored.masterId, 0);
  EXPECT_EQ(stored.slaveId, 1);
  KemoClsInfo last;
  ASSERT_EQ(getLastClsInfo(&last), 0);
  EXPECT_EQ(last.nodeMap, 0x3U);

  m_rec.reconfAllAnswer = 0;
  EXPECT_EQ(monExpandKemoServ(&info, sizeof(info)), 0);
  EXPECT_EQ(storedRecord().nodeMap, 0x7U);
}

// ---- node online map -------------------------------------------------------------

TEST_F(MonAdaptor, NodeOnlineMapReportsOnlyTheLowestMissingNode) {
  setLocalNode(0);
  ASSERT_EQ(configure(makeRecord(8, 0, 1, 0x2B, KEMO_FEATURE_SEP_DEPLOY)), 0);  // nodes 0, 1, 3, 5
  // The map 0x2B without 0x3 leaves 0x28, bits 3 and 5. Only the lower one is reported.
  uint32_t online = 0x3;                                                        // 3 and 5 missing
  kemoServerProcNodeChange(22, &online, sizeof(online));
  EXPECT_EQ(m_rec.faultNodes, std::vector<uint16_t>{3});
  EXPECT_EQ(m_log.count("node:3 is fault."), 1U);

  // With all nodes online nothing is missing, so the list keeps just the entry from the first
  // event.
  online = 0xFF;
  kemoServerProcNodeChange(22, &online, sizeof(online));
  EXPECT_EQ(m_rec.faultNodes, std::vector<uint16_t>{3});
}

TEST_F(MonAdaptor, NodeOnlineMapIsIgnoredOffTheMasterAndRefusedWhenMalformed) {
  ASSERT_EQ(configure(makeRecord(8, 0, 1, 0x2B, KEMO_FEATURE_SEP_DEPLOY)), 0);  // local node 1: slave
  uint32_t online = 0x3;
  kemoServerProcNodeChange(22, &online, sizeof(online));
  EXPECT_EQ(m_log.count("this node is not master,ignore."), 1U);

  // Makes the local node the master, so the refusals that follow come from the parameter check and
  // not from the role check above.
  setLocalNode(0);
  ASSERT_EQ(configure(makeRecord(8, 0, 1, 0x2B, KEMO_FEATURE_SEP_DEPLOY)), 0);
  // The three calls are each wrong in one point: length 3 instead of 4, no data, and an event id
  // other than 22.
  kemoServerProcNodeChange(22, &online, 3);
  kemoServerProcNodeChange(22, nullptr, 4);
  kemoServerProcNodeChange(23, &online, sizeof(online));
  EXPECT_EQ(m_log.count("Input parameters is invalid."), 3U);
  EXPECT_TRUE(m_rec.faultNodes.empty());
}

// ---- records and detail ----------------------------------------------------------

TEST_F(MonAdaptor, RecordsOfTheWrongLengthAreRefused) {
  typedef int32_t (*Oper)(void *, uint32_t);
  // The operations that take a cluster record. They must refuse it before any flow starts, as the
  // empty event list below confirms.
  const Oper recordOpers[] = {monConfKemoServ,   monSyncKemoServ,     monShrinkKemoServ,
                              monExpandKemoServ, kemoStartSeparation, kemoSetSeparation};
  (void)setKemoServState(KEMO_READY_STATE);
  // Aligned for the record's 64-bit fields and longer than the largest length tried, 73, so the
  // lengths given never exceed the buffer.
  alignas(8) uint8_t buffer[80] = {};
  for (Oper oper : recordOpers) {
    for (uint32_t length : {0U, 71U, 73U}) {
      EXPECT_EQ(oper(buffer, length), -1) << "length " << length;
    }
    EXPECT_EQ(oper(nullptr, 72), -1);
  }
  EXPECT_EQ(monGetKemoServHbInfo(buffer, 71), -1);
  EXPECT_EQ(monGetKemoServHbInfo(nullptr, 72), -1);
  // The lease notice is exactly one byte, so both 0 and 2 are refused.
  EXPECT_EQ(monLeaseIllegalKemoServ(buffer, 0), -1);
  EXPECT_EQ(monLeaseIllegalKemoServ(buffer, 2), -1);
  EXPECT_TRUE(m_rec.events.empty());
  EXPECT_TRUE(m_rec.queued.empty());
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
}

struct DetailCase {
  uint64_t bit;
  int32_t ret;
  uint64_t map;
};

// The detail starts at 1 and the bits are ORed in: 1 with 2 is 0x3, with 4 is 0x7, with 64 is
// 0x47. The limit itself is accepted, while 65 is refused and leaves the map unchanged.
TEST_F(MonAdaptor, ConfigureDetailTakesBitsUpTo64) {
  ASSERT_EQ(resetConfOperSuccResult(), 0);
  const DetailCase cases[] = {{2, 0, 0x3}, {4, 0, 0x7}, {64, 0, 0x47}, {65, -1, 0x47}};
  for (const DetailCase &c : cases) {
    EXPECT_EQ(addConfOperSuccResult(c.bit), c.ret);
    uint64_t detail = 0;
    ASSERT_EQ(monGetKemoOperDetail(1, &detail), 0);
    EXPECT_EQ(detail, c.map) << "bit " << c.bit;
  }
  // Starts at 9 to show that for an operation other than configure the detail is really written as
  // 0, not just left alone.
  uint64_t other = 9;
  ASSERT_EQ(monGetKemoOperDetail(2, &other), 0);
  EXPECT_EQ(other, 0U);
  EXPECT_EQ(m_log.count("Bad oper feature :65"), 1U);
}

}  // namespace
