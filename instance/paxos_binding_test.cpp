// Tests of the Paxos binding over a stand-in of the Paxos wrapper
// (inst_fake_paxos.h): the write-cache log rule, the fan-outs (nothing
// selected, a refused call), the recovery waits (checks counted through the
// sleep seam, laggards on the force-sync list and off it once caught up),
// the growth that rolls every database back, whole names for NVRAM Paxos
// logs, the version comparison that skips databases without an instance,
// and the stop step that unbinds every finalised instance.
#include <string>
#include <vector>

#include "instance/inst_fake_paxos.h"
#include "instance/inst_list.h"
#include "instance/inst_queue.h"
#include "instance/inst_test_support.h"
#include "instance/paxos_binding.h"
#include "state/start_feature.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

namespace {

uint32_t s_sleeps = 0;
void countSleep(uint32_t seconds) { s_sleeps += seconds; }

class PaxosBinding : public InstTest {
 protected:
  void SetUp() override {
    InstTest::SetUp();
    m_paxos.install(true);
    s_sleeps = 0;
    paxosBindingTestSetSleep(countSleep);
    setKemoServRunMode(0);
  }
  void TearDown() override {
    paxosBindingTestSetSleep(nullptr);
    m_paxos.install(false);
    platformConfTestReset();
    InstTest::TearDown();
  }
  static void setCluster(uint64_t feature, uint16_t writeMode) {
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.startWorkFeature = feature;
    info.writeMode = writeMode;
    kemoClsInfoTestSet(&info);
  }
  // Binds the record of name to paxosId and sets its applied versions.
  static void bind(const char *name, int32_t paxosId, uint64_t applied) {
    InstWriteGuard guard;
    DbInstance *inst = findInstByName(name);
    ASSERT_NE(inst, nullptr);
    inst->paxosId = paxosId;
    inst->realSnapshotVersion = applied;
    inst->realDiskSnapshotVersion = applied;
  }
  FakePaxos m_paxos;
};

TEST_F(PaxosBinding, WriteCacheLogRule) {
  struct Case {
    int32_t mediaType;
    const char *name;
    uint64_t feature;
    uint16_t writeMode;
    uint16_t role;
    uint8_t expected;
  } cases[] = {
      {KEMO_DB_MEDIA_NVRAM, "m.db", KEMO_FEATURE_NVRAM, 1, KEMO_SERV_MASTER_ROLE, 1},
      {KEMO_DB_MEDIA_NVRAM, "m.db", KEMO_FEATURE_NVRAM, 2, KEMO_SERV_MASTER_ROLE, 0},
      {KEMO_DB_MEDIA_NVRAM, "m.db", KEMO_FEATURE_NVRAM, 2, KEMO_SERV_SLAVE_ROLE, 0},
      {KEMO_DB_MEDIA_NVRAM, "m.db", KEMO_FEATURE_NVRAM, 2, KEMO_SERV_STANDBY_ROLE, 1},
      {KEMO_DB_MEDIA_DISK, "DLMDB", KEMO_FEATURE_NVRAM, 1, KEMO_SERV_MASTER_ROLE, 1},
      {KEMO_DB_MEDIA_DISK, "DLMDB", 0, 1, KEMO_SERV_MASTER_ROLE, 0},
      {KEMO_DB_MEDIA_DISK, "DLMDB_copy", KEMO_FEATURE_NVRAM, 1, KEMO_SERV_MASTER_ROLE, 0},
      {KEMO_DB_MEDIA_DISK, "ha_service_db", KEMO_FEATURE_NVRAM, 0, KEMO_SERV_STANDBY_ROLE, 1},
      {KEMO_DB_MEDIA_READ_CACHE, "r.db", KEMO_FEATURE_NVRAM, 1, KEMO_SERV_MASTER_ROLE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " media " + std::to_string(c.mediaType) + " mode " +
                 std::to_string(c.writeMode) + " role " + std::to_string(c.role));
    setCluster(c.feature, c.writeMode);
    setKemoServRole(c.role);
    EXPECT_EQ(isPaxosWriteCacheLog(c.mediaType, c.name), c.expected);
  }
  setCluster(KEMO_FEATURE_NVRAM, 0);
  EXPECT_TRUE(isPaxosLogSupportWriteCacheByName("DLMDB"));
  EXPECT_FALSE(isPaxosLogSupportWriteCacheByName("DLMDB1"));
  EXPECT_FALSE(isPaxosLogSupportWriteCacheByName("ha_service_db_x"));
}

TEST_F(PaxosBinding, FanOutWithNothingSelectedReturnsAtOnceAndARefusedCallStillEndsTheWait) {
  EXPECT_EQ(procAllPaoxsInstSync(startPaxosInstAsyncOf), 0);
  EXPECT_EQ(procAllPaoxsInstSyncByPriority(stopPaxosInstAsyncOf, 1), 0);
  EXPECT_EQ(m_paxos.calls.size(), 0u);
  ASSERT_EQ(add("a.db", 11), 11);
  ASSERT_EQ(add("b.db", 12), 12);
  bind("a.db", 5, 0);
  bind("b.db", 6, 0);
  m_paxos.answer["startAsync"] = 104;  // the library refuses both at once
  EXPECT_EQ(procAllPaoxsInstSync(startPaxosInstAsyncOf), -1) << "the wait ended with the refusal";
  m_paxos.answer.clear();
  m_paxos.answer["stopAsyncDone"] = -1;
  EXPECT_EQ(stopAllPaxosInst(), -1);
  m_paxos.answer.clear();
  EXPECT_EQ(stopAllPaxosInst(), 0);
  EXPECT_EQ(m_paxos.count("stopAsync"), 4u);
}

TEST_F(PaxosBinding, RecoveryWaitOfAPriorityChecksFifteenTimesOnTheMasterOnly) {
  ASSERT_EQ(add("fine.db", 22), 22);
  ASSERT_EQ(add("late.db", 21), 21);
  uint8_t priority = record("late.db").startPriority;
  bind("late.db", 7, 3);
  bind("fine.db", 8, 9);
  m_paxos.committed[7] = 5;
  m_paxos.committed[8] = 9;
  m_paxos.forceSync.insert("fine.db");  // caught up since: taken off

  setKemoServRole(KEMO_SERV_SLAVE_ROLE);  // no separate deployment: the slave does not wait
  EXPECT_EQ(waitDbRecovery(priority), 0);
  EXPECT_EQ(s_sleeps, 0u);

  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  EXPECT_EQ(waitDbRecovery(priority), -1);
  EXPECT_EQ(s_sleeps, 15u);
  EXPECT_EQ(m_paxos.forceSync, (std::set<std::string>{"late.db"}));

  // Once late.db has caught up, the next wait succeeds and takes it off.
  bind("late.db", 7, 5);
  s_sleeps = 0;
  EXPECT_EQ(waitDbRecovery(priority), 0);
  EXPECT_EQ(s_sleeps, 0u);
  EXPECT_TRUE(m_paxos.forceSync.empty());

  // With separate deployment a slave waits too.
  setCluster(KEMO_FEATURE_SEP_DEPLOY, 0);
  setKemoServRole(KEMO_SERV_SLAVE_ROLE);
  bind("late.db", 7, 1);
  EXPECT_EQ(waitDbRecovery(priority), -1);
  EXPECT_EQ(s_sleeps, 15u);
}

TEST_F(PaxosBinding, MetadataRecoveryWaitChecksFortyFiveTimes) {
  ASSERT_EQ(createCfgDbInst(), 0);
  setCfgDbPaxosId(3);
  ASSERT_EQ(setCfgDbVersion(2, 2, 2, 20170937), 0);
  m_paxos.committed[3] = 2;
  EXPECT_EQ(waitCfgDbRecovery(0, 3), 0);
  EXPECT_EQ(s_sleeps, 0u);
  m_paxos.committed[3] = 4;
  EXPECT_EQ(waitCfgDbRecovery(0, 3), -1);
  EXPECT_EQ(s_sleeps, 45u);
  m_paxos.answer["maxVersion"] = 115;
  s_sleeps = 0;
  EXPECT_EQ(waitCfgDbRecovery(0, 3), -1);
  EXPECT_EQ(s_sleeps, 0u) << "no committed version: no wait";
  (void)destoryCfgDbInst();
}

TEST_F(PaxosBinding, GrowthEndingIn605RollsEveryDatabaseBack) {
  for (int i = 0; i < 3; i++) {
    std::string name = "g" + std::to_string(i) + ".db";
    ASSERT_EQ(add(name.c_str(), 30 + i), 30 + i);
    bind(name.c_str(), 40 + i, 0);
  }
  m_paxos.answer["reconfAsyncDone"] = 605;
  EXPECT_EQ(reconfAllDbInst(), 605);
  EXPECT_EQ(m_paxos.count("reconfAsync"), 3u);
  EXPECT_EQ(m_paxos.count("shrink"), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(m_paxos.count("shrink " + std::to_string(40 + i) + " last"), 1u);

  // A change that cannot be started ends the walk; the ones started report.
  m_paxos.calls.clear();
  m_paxos.answer.clear();
  m_paxos.answer["reconfAsync"] = 104;
  EXPECT_EQ(reconfAllDbInst(), 104);
  EXPECT_EQ(m_paxos.count("reconfAsync"), 1u);
  EXPECT_EQ(m_paxos.count("shrink"), 3u);

  m_paxos.calls.clear();
  m_paxos.answer.clear();
  EXPECT_EQ(reconfAllDbInst(), 0);
  EXPECT_EQ(m_paxos.count("shrink"), 0u);
}

TEST_F(PaxosBinding, VersionComparisonSkipsDatabasesWithoutAnInstance) {
  ASSERT_EQ(add("bound.db", 51), 51);
  ASSERT_EQ(add("unbound.db", 52), 52);
  bind("bound.db", 9, 4);
  m_paxos.committed[9] = 4;
  EXPECT_TRUE(isSnapShotAndPaxosVersionEqual());
  m_paxos.committed[9] = 5;
  EXPECT_FALSE(isSnapShotAndPaxosVersionEqual());
}

TEST_F(PaxosBinding, InstancesOfAPriorityAreCreatedStartedAndUnboundOnceFinalised) {
  ASSERT_EQ(add("p1.db", 61), 61);
  ASSERT_EQ(add("p2.db", 62), 62);
  uint8_t priority = record("p1.db").startPriority;
  ASSERT_EQ(startPaxosInstanceOfDb(priority), 0);
  int32_t id1 = record("p1.db").paxosId;
  int32_t id2 = record("p2.db").paxosId;
  EXPECT_NE(id1, -1);
  EXPECT_NE(id2, -1);
  EXPECT_EQ(m_paxos.count("startAsync"), 2u);
  EXPECT_EQ(stopPaxosInstanceOfDb(), 0);
  EXPECT_EQ(m_paxos.count("stopAsync"), 2u);
  EXPECT_EQ(m_paxos.count("fini"), 2u);
  EXPECT_EQ(record("p1.db").paxosId, -1);
  EXPECT_EQ(record("p2.db").paxosId, -1);
  EXPECT_TRUE(m_paxos.live.empty());

  // A creation that fails leaves no instance behind.
  m_paxos.answer["conf"] = -1;
  EXPECT_EQ(startPaxosInstanceOfDb(priority), -1);
  EXPECT_TRUE(m_paxos.live.empty());
  EXPECT_EQ(record("p1.db").paxosId, -1);
}

TEST_F(PaxosBinding, StopRetryWhenAWorkingNodeIsMissingFromTheOnlineMap) {
  ASSERT_EQ(platformConfTestSet("node_id", "0"), 0);
  KemoClsInfo info = kemoClsInfoInitial(0);
  info.masterId = 0;
  info.slaveId = 1;
  info.nodeMap = 0x7;
  kemoClsInfoTestSet(&info);
  clusterClearMonitorView();
  EXPECT_EQ(isNeedStopPaxosRetry(1), 0) << "online map unknown";
  clusterSetMonitorView(0, 0x7);
  EXPECT_EQ(isNeedStopPaxosRetry(1), 0);
  clusterSetMonitorView(0, 0x5);  // the slave's heartbeats stopped
  EXPECT_EQ(isNeedStopPaxosRetry(1), 1);
  clusterSetMonitorView(0, 0x3);  // a standby is not in the work map without NVRAM
  EXPECT_EQ(isNeedStopPaxosRetry(1), 0);
  clusterClearMonitorView();
}

}  // namespace
