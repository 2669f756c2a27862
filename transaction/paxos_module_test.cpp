// Tests of the Paxos wrapper against the real library in this process: the
// membership each media type and deployment gets, destroy answered 115 as
// success, a failed synchronous start leaving no instance, and the force-sync
// entries of a start answered 508 (that instance's own database) and of a
// growth answered 605 (reported to the waiter unchanged).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "instance/inst_manager.h"
#include "messaging/wait_context.h"
#include "state/cls_info.h"
#include "state/start_feature.h"
#include "syslib/cluster/platform_conf.h"
#include "transaction/force_sync_least.h"
#include "transaction/paxos_module.h"

namespace {

class PaxosModule : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(paxosGlobalInit(), PAXOS_OK);
    instTestReset();
    clearForceSyncList(getNeedForceSyncList());
  }
  void TearDown() override {
    clearForceSyncList(getNeedForceSyncList());
    instTestReset();
    kemoClsInfoTestReset();
    platformConfTestReset();
    (void)paxosGlobalDestroy();
  }
  static void setCluster(uint16_t self, uint16_t master, uint16_t slave, uint32_t nodeMap, uint64_t feature) {
    ASSERT_EQ(platformConfTestSet("node_id", std::to_string(self).c_str()), 0);
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.masterId = master;
    info.slaveId = slave;
    info.nodeMap = nodeMap;
    info.startWorkFeature = feature;
    kemoClsInfoTestSet(&info);
  }
};

TEST_F(PaxosModule, MembershipByMediaTypeAndDeployment) {
  struct Case {
    const char *what;
    uint16_t self;
    uint16_t master;
    uint32_t nodeMap;
    uint64_t feature;
    int32_t mediaType;
    uint32_t members;
    int selfIndex;    // -1: none
    int masterIndex;  // -1: none
    uint32_t notMaster;
  } cases[] = {
      {"shared storage, ordinary db", 0, 0, 0x7, 0, 0, 2, 0, 0, 0},
      {"shared storage, mirror db", 0, 0, 0x7, 0, 2, 3, 0, 0, 0},
      {"separate deployment", 1, 0, 0x7, KEMO_FEATURE_SEP_DEPLOY, 0, 3, 1, 0, 1},
      {"standby of shared storage", 2, 0, 0x7, 0, 0, 2, -1, 0, 1},
      {"master absent from the map", 1, 0, 0x6, 0, 2, 2, 0, -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    setCluster(c.self, c.master, 1, c.nodeMap, c.feature);
    PaxosInitParam param;
    PaxosPeer members[PAXOS_MAX_NODES];
    ASSERT_EQ(getPaxosInitParam(c.mediaType, 17, 0, &param, members), 0);
    EXPECT_EQ(param.clusterId, 17u);
    EXPECT_EQ(param.memberCount, c.members);
    EXPECT_EQ(param.selfMember, c.selfIndex < 0 ? nullptr : &members[c.selfIndex]);
    EXPECT_EQ(param.masterMember, c.masterIndex < 0 ? nullptr : &members[c.masterIndex]);
    EXPECT_EQ(param.notMaster, c.notMaster);
    for (uint32_t i = 0; i < param.memberCount; i++) {
      EXPECT_EQ(members[i].sid, PAXOS_PEER_SID);
      EXPECT_EQ(members[i].moduleId, PAXOS_PEER_MODULE);
      EXPECT_EQ(members[i].peerId, members[i].nodeId);
    }
  }
}

TEST_F(PaxosModule, DestroyOfAnInstanceAlreadyGoneSucceedsANegativeIdDoesNot) {
  int32_t id = -1;
  ASSERT_EQ(createPaxosInstance(&id), 0);
  ASSERT_GE(id, 0);
  EXPECT_EQ(finiPaxosInstance(id), 0);
  EXPECT_EQ(finiPaxosInstance(id), 0) << "115: already gone";
  EXPECT_EQ(finiPaxosInstance(-1), -1);
  EXPECT_EQ(stopPaxosInstance(-1), -1);
  EXPECT_EQ(stopPaxosInstAsync(-1, nullptr), -1);
}

TEST_F(PaxosModule, FailedSynchronousStartLeavesNoInstance) {
  int32_t id = -1;
  ASSERT_EQ(createPaxosInstance(&id), 0);
  // Never configured: the library refuses the start.
  EXPECT_NE(startPaxosInstance(id), 0);
  EXPECT_EQ(paxosDestroy(id), PAXOS_ERR_NO_INSTANCE);
}

TEST_F(PaxosModule, Start508AndGrowth605PutTheInstancesOwnDatabaseOnTheForceSyncList) {
  DbInstance a{};
  strcpy(a.dbName, "a.db");
  a.dbId = 5;
  a.paxosId = 40;
  DbInstance b{};
  strcpy(b.dbName, "b.db");
  b.dbId = 6;
  b.paxosId = 41;
  ASSERT_EQ(instTestAddDbInst(&a, nullptr), 0);
  ASSERT_EQ(instTestAddDbInst(&b, nullptr), 0);
  WaitContext *context = allocWaitContext();
  ASSERT_NE(context, nullptr);
  context->pending = 2;
  EXPECT_EQ(paxosNtfStartRetCb(41, PAXOS_ERR_VERSIONS_GONE, context), 0);
  EXPECT_EQ(paxosNtfStartRetCb(40, 0, context), 0);
  downWaitContext(context);
  EXPECT_EQ(context->result, -1);
  freeWaitContext(context);
  EXPECT_TRUE(isInForceSyncList("b.db", getNeedForceSyncList()));
  EXPECT_FALSE(isInForceSyncList("a.db", getNeedForceSyncList()));
  EXPECT_FALSE(isInForceSyncList("kemo_metadata.db", getNeedForceSyncList()));

  context = allocWaitContext();
  ASSERT_NE(context, nullptr);
  context->pending = 1;
  EXPECT_EQ(paxosNtfReconfRetCb(40, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP, context), 0);
  downWaitContext(context);
  EXPECT_EQ(context->result, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP);
  freeWaitContext(context);
  EXPECT_TRUE(isInForceSyncList("a.db", getNeedForceSyncList()));
  EXPECT_EQ(addForceSyncList("a.db", getNeedForceSyncList()), -1) << "already listed";
  EXPECT_EQ(delForceSyncDBName("a.db", getNeedForceSyncList()), 0);
  EXPECT_EQ(delForceSyncDBName("a.db", getNeedForceSyncList()), -1);
}

}  // namespace
