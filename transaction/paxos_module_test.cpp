// Tests of the Paxos wrapper against the real library in this process: the
// membership each media type and deployment gets, destroy answered 115 as
// success, a failed synchronous start leaving no instance, the force-sync
// entries of a start answered 508 (that instance's own database) and of a
// growth answered 605 (reported to the waiter unchanged), proposals and log
// reads on a live one-node instance with its log in real files, the restart
// after a consultation failure (only while working, one per instance) and
// the exit status of the NVRAM mount script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/inst_manager.h"
#include "messaging/wait_context.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "syslib/cluster/platform_conf.h"
#include "transaction/force_sync_least.h"
#include "transaction/paxos_module.h"

namespace {

// Fixture that brackets each test with the library's global init and destroy, and puts the
// process-wide state (server state, cluster information, platform settings, database instances,
// force-sync list) back afterwards, so no test sees another's leftovers. setCluster supplies what
// a membership is built from, startOneNodeInstance builds a live instance on it, and waitUntil
// bridges to work done on other threads, whose results the callbacks leave in g_seen.
class PaxosModule : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(paxosGlobalInit(), PAXOS_OK);
    instTestReset();
    clearForceSyncList(getNeedForceSyncList());
  }
  void TearDown() override {
    // No restart thread may outlive the test.
    paxosModuleTestHoldRestarts(false);
    // The hold has to be lifted before this wait: a held restart pauses before its stop, so the
    // count would stay above 0 until the 20 s limit. EXPECT lets the clean-up below run even after
    // a timeout.
    EXPECT_TRUE(waitUntil([] { return paxosModuleTestRestartsRunning() == 0; }));
    paxosModuleTestSetNvramScript(nullptr);
    // dir_ stays empty unless tempDir was called, so tests without files skip the removal.
    if (!dir_.empty()) {
      std::string cmd = "rm -rf -- '" + dir_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
    servStateTestReset();
    clearForceSyncList(getNeedForceSyncList());
    instTestReset();
    kemoClsInfoTestReset();
    platformConfTestReset();
    (void)paxosGlobalDestroy();
  }
  // Fields not passed in keep their initial values. A failed ASSERT leaves only this helper: the
  // caller carries on with the previous cluster, though the test is already marked as failed.
  static void setCluster(uint16_t self, uint16_t master, uint16_t slave, uint32_t nodeMap, uint64_t feature) {
    ASSERT_EQ(platformConfTestSet("node_id", std::to_string(self).c_str()), 0);
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.masterId = master;
    info.slaveId = slave;
    info.nodeMap = nodeMap;
    info.startWorkFeature = feature;
    kemoClsInfoTestSet(&info);
  }
  // Polls done until it holds or 20 s have passed.
  static bool waitUntil(const std::function<bool()> &done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // done is tested before the deadline, so a condition that already holds costs no sleep, and
    // one that came true during the last sleep still counts.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The directory is made on the first call and reused after that, so all paths a test builds lie
  // together and TearDown can remove them in one go.
  const std::string &tempDir() {
    if (dir_.empty()) {
      // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/paxos_module_test.XXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    }
    return dir_;
  }
  // A started one-node instance of database 17 (node 0 the master) with its
  // log in the test's directory and the recording callbacks; -1 on failure.
  int32_t startOneNodeInstance();

  std::string dir_;
};

// What the callbacks of the live instance saw.
struct Seen {
  // Held for every access below: the callbacks write on the library's threads while the test
  // thread polls.
  std::mutex m;
  std::vector<uintptr_t> contexts;  // own-proposal results 0, in order
  std::vector<uint64_t> versions;
  uint32_t failures = 0;
};
// Global because the callbacks are plain functions and the context they receive belongs to the
// proposal. startOneNodeInstance empties it, so counts start at 0 for each live instance.
Seen g_seen;

// An accepted message comes back here whatever the result, so it is freed before the result is
// looked at; the tests therefore have to allocate it with malloc. The context is only recorded as
// a number and compared later, never dereferenced.
int32_t recordPropose(int32_t, uint64_t version, uint32_t result, void *message, uint32_t, void *context) {
  free(message);
  std::lock_guard<std::mutex> guard(g_seen.m);
  if (result != 0) {
    g_seen.failures++;
    return 0;
  }
  g_seen.contexts.push_back(reinterpret_cast<uintptr_t>(context));
  g_seen.versions.push_back(version);
  return 0;
}
// The value goes back through paxosFreeProposal, unlike the message in recordPropose, which is the
// test's own malloc block.
int32_t dropResolution(int32_t, uint64_t, uint32_t, void *value, uint32_t, void *) {
  paxosFreeProposal(value);
  return 0;
}
int32_t versionZero(int32_t, uint64_t *version) {
  *version = 0;
  return 0;
}
// Sits in slot 5, the place meant for processPaxosConsultFailure. Doing nothing here means a
// restart begins only when a test calls that function itself, which keeps the thread and round
// counts exact.
int32_t ignoreConsult(int32_t, int32_t) { return 0; }
int32_t keepRetrying(int32_t) { return 0; }
void ignoreLogFault(int32_t) {}

size_t decidedCount() {
  std::lock_guard<std::mutex> guard(g_seen.m);
  return g_seen.contexts.size();
}

// Empties the record first, while no instance can be writing to it, then goes through the life of
// an instance in its required order: create, callbacks, membership, log settings, start.
int32_t PaxosModule::startOneNodeInstance() {
  {
    std::lock_guard<std::mutex> guard(g_seen.m);
    g_seen.contexts.clear();
    g_seen.versions.clear();
    g_seen.failures = 0;
  }
  // The slave is node 1, but the map 0x1 holds only node 0, so the membership shrinks to one node,
  // which can decide values without any peer.
  setCluster(0, 0, 1, 0x1, 0);
  int32_t id = -1;
  if (createPaxosInstance(&id) != 0) return -1;
  PaxosCallbacks callbacks = {recordPropose, dropResolution, versionZero,   versionZero,
                              ignoreConsult, keepRetrying,   ignoreLogFault};
  PaxosPathParam path{};
  std::string disk = tempDir() + "/paxos_17.db";
  std::string nvram = tempDir() + "/nvram_paxos_17.db";
  // Copying at most size - 1 bytes into the zeroed struct leaves the last byte 0, so even a path
  // cut short stays terminated.
  strncpy(path.diskLogPath, disk.c_str(), sizeof(path.diskLogPath) - 1);
  strncpy(path.nvramLogPath, nvram.c_str(), sizeof(path.nvramLogPath) - 1);
  path.consistentType = 1;
  path.fixedFlag1 = 1;
  path.fixedFlag2 = 1;
  // The || chain keeps the calls in order and stops at the first failure, so an instance is never
  // started half configured.
  if (regCbOfPaxosInstance(id, callbacks) != 0 || confPaxosInstance(0, id, 17) != 0 ||
      initPaxosInstance(id, &path, 0, "t17.db") != 0 || startPaxosInstance(id) != 0) {
    return -1;
  }
  return id;
}

// Map 0x7 means nodes 0, 1 and 2. An ordinary database in shared storage keeps only master 0 and
// slave 1, so standby node 2 finds no entry for itself. Map 0x6 lacks node 0: node 1 moves to
// index 0 and there is no master entry.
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
    // 1 whenever this node is not the master, even if it is no member or the master is missing
    // from the map.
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
    // selfMember and masterMember point into the caller's array, so members has to stay alive as
    // long as param is used.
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
  // Asks the library directly: finiPaxosInstance turns 115 into 0 and would hide whether the
  // failed start had already removed the instance.
  EXPECT_EQ(paxosDestroy(id), PAXOS_ERR_NO_INSTANCE);
}

// Two databases are registered so that a lookup by the wrong instance id would show up as the
// wrong name on the list. The notices are called by hand, so the library need not hold instances
// 40 and 41.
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
  // Set before the completions run, because each of them counts it down by one.
  context->pending = 2;
  EXPECT_EQ(paxosNtfStartRetCb(41, PAXOS_ERR_VERSIONS_GONE, context), 0);
  EXPECT_EQ(paxosNtfStartRetCb(40, 0, context), 0);
  downWaitContext(context);
  // The failure was reported first and the success second, so this also shows that a later 0 does
  // not wipe out an earlier -1.
  EXPECT_EQ(context->result, -1);
  freeWaitContext(context);
  EXPECT_TRUE(isInForceSyncList("b.db", getNeedForceSyncList()));
  EXPECT_FALSE(isInForceSyncList("a.db", getNeedForceSyncList()));
  EXPECT_FALSE(isInForceSyncList("kemo_metadata.db", getNeedForceSyncList()));

  // The synchronous start's notice: 508 lists the instance's own database
  // too, and the waiter sees -1; 0 stays 0.
  EXPECT_EQ(delForceSyncDBName("b.db", getNeedForceSyncList()), 0);
  // b.db was taken off the list just before, so only this notice can put it back. Running 0 after
  // 508 also shows that a success does not remove the entry.
  for (uint32_t result : {static_cast<uint32_t>(PAXOS_ERR_VERSIONS_GONE), 0u}) {
    SyncContext *sync = allocSyncContext();
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(paxosNoticeResultCb(41, result, sync), 0);
    ASSERT_EQ(waitSyncContext(sync), 0);
    EXPECT_EQ(sync->result, result == 0 ? 0 : -1);
    freeSyncContext(sync);
  }
  EXPECT_TRUE(isInForceSyncList("b.db", getNeedForceSyncList()));
  EXPECT_FALSE(isInForceSyncList("kemo_metadata.db", getNeedForceSyncList()));
  EXPECT_EQ(paxosNoticeResultCb(41, 0, nullptr), -1);
  SyncContext *sync = allocSyncContext();
  ASSERT_NE(sync, nullptr);
  // Growth hands the waiter 605 itself, where the start notice folds every failure into -1.
  EXPECT_EQ(paxosNoticeReconfResultCb(40, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP, sync), 0);
  ASSERT_EQ(waitSyncContext(sync), 0);
  EXPECT_EQ(sync->result, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP);
  freeSyncContext(sync);
  EXPECT_FALSE(isInForceSyncList("a.db", getNeedForceSyncList())) << "only the asynchronous growth lists";

  context = allocWaitContext();
  ASSERT_NE(context, nullptr);
  context->pending = 1;
  EXPECT_EQ(paxosNtfReconfRetCb(40, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP, context), 0);
  downWaitContext(context);
  EXPECT_EQ(context->result, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP);
  freeWaitContext(context);
  EXPECT_TRUE(isInForceSyncList("a.db", getNeedForceSyncList()));
  EXPECT_EQ(addForceSyncList("a.db", getNeedForceSyncList()), -1) << "already listed";
  // One removal succeeds and the next fails, so the refused add above left no second entry behind.
  EXPECT_EQ(delForceSyncDBName("a.db", getNeedForceSyncList()), 0);
  EXPECT_EQ(delForceSyncDBName("a.db", getNeedForceSyncList()), -1);
}

TEST_F(PaxosModule, ProposalsAndLogReadsOnALiveInstanceARefusedProposalStaysTheCallers) {
  int32_t id = startOneNodeInstance();
  ASSERT_GE(id, 0);
  const char text[] = "set k=1";
  void *message = malloc(sizeof(text));
  memcpy(message, text, sizeof(text));
  int context = 0;
  ASSERT_EQ(submitProposalToPaxos(id, message, sizeof(text), &context), 0);
  // The log may be read only after the decision: before it, version 1 could still be answered with
  // 120.
  ASSERT_TRUE(waitUntil([] { return decidedCount() == 1; }));

  void *data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(readPaxosLog(id, 1, &data, &length), 0);
  ASSERT_EQ(length, sizeof(text));
  EXPECT_EQ(memcmp(data, text, length), 0) << "the client's message is proposed unchanged";
  paxosFreeLogUsedMemory(data);
  EXPECT_EQ(readPaxosLog(id, 2, &data, &length), PAXOS_ERR_NOT_DECIDED) << "the library's code unchanged";
  EXPECT_EQ(readPaxosLog(id + 100, 1, &data, &length), PAXOS_ERR_NO_INSTANCE);

  // Refused by a stopped instance and by one that does not exist: -1, and
  // message and context stay here (freed by this test, never reported).
  ASSERT_EQ(stopPaxosInstance(id), 0);
  int refusedContext = 0;
  // The first target exists but is stopped, the second was never created. Both refusals must leave
  // the block with the test, or the free below would release it twice.
  for (int32_t target : {id, id + 100}) {
    void *refused = malloc(8);
    memset(refused, 'x', 8);
    EXPECT_EQ(submitProposalToPaxos(target, refused, 8, &refusedContext), -1);
    free(refused);
  }
  ASSERT_EQ(finiPaxosInstance(id), 0);  // joins the library's thread: every callback has run
  std::lock_guard<std::mutex> guard(g_seen.m);
  // Exactly one context, the accepted one: neither refused proposal was reported.
  EXPECT_EQ(g_seen.contexts, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(&context)});
  EXPECT_EQ(g_seen.versions, std::vector<uint64_t>{1});
  EXPECT_EQ(g_seen.failures, 0u);
}

TEST_F(PaxosModule, ConsultationFailureRestartsNothingOutsideStates3And6) {
  // The counter runs for the whole process, so the checks compare against this starting value.
  uint32_t threads = paxosModuleTestRestartThreads();
  for (uint16_t state :
       {KEMO_UNINIT_STATE, KEMO_INITING_STATE, KEMO_READY_STATE, KEMO_ABNORMAL_STATE, KEMO_RECONF_STATE}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(setKemoServState(state), 0);
    // The library holds no instance 9001, so a restart begun by mistake would fail and move the
    // node to state 2.
    EXPECT_EQ(processPaxosConsultFailure(9001, 0), 0);
    EXPECT_EQ(paxosModuleTestRestartThreads(), threads);
    EXPECT_EQ(paxosModuleTestRestartsRunning(), 0u);
    EXPECT_EQ(getKemoServState(), state);
  }
}

TEST_F(PaxosModule, RestartsAreOnePerInstanceAndAFailedOneGivesUpTheWork) {
  for (uint16_t state : {KEMO_NORMAL_STATE, KEMO_UPGRADE_STATE}) {
    SCOPED_TRACE(state);
    KemoClsInfo info = kemoClsInfoInitial(0);
    // Any value but 0 would do: giving up the work sets the epoch to 0, and the change has to be
    // visible.
    info.epoch = 7;
    kemoClsInfoTestSet(&info);
    ASSERT_EQ(setKemoServState(state), 0);
    uint32_t threads = paxosModuleTestRestartThreads();
    uint32_t rounds = paxosModuleTestRestartRounds();
    // Keeps both restarts waiting before their stop, so the repeated reports surely arrive while
    // one is running. Five reports for two ids then give two threads and two rounds.
    paxosModuleTestHoldRestarts(true);
    // Instances the library does not hold: their stop fails.
    for (int32_t id : {9001, 9001, 9002, 9001, 9002}) EXPECT_EQ(processPaxosConsultFailure(id, 0), 0);
    EXPECT_EQ(paxosModuleTestRestartThreads(), threads + 2);
    EXPECT_EQ(paxosModuleTestRestartsRunning(), 2u);
    paxosModuleTestHoldRestarts(false);
    ASSERT_TRUE(waitUntil([] { return paxosModuleTestRestartsRunning() == 0; }));
    EXPECT_EQ(paxosModuleTestRestartRounds(), rounds + 2);
    EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
    // Starts at 1 so that the 0 checked below must come from the call.
    uint32_t epoch = 1;
    ASSERT_EQ(getKemoClsEpoch(&epoch), 0);
    EXPECT_EQ(epoch, 0u);
  }
}

TEST_F(PaxosModule, RestartOfALiveInstanceKeepsItWorkingAndAFailureOfTheNewRunRestartsItAgain) {
  int32_t id = startOneNodeInstance();
  ASSERT_GE(id, 0);
  ASSERT_EQ(setKemoServState(KEMO_NORMAL_STATE), 0);
  uint32_t rounds = paxosModuleTestRestartRounds();
  ASSERT_EQ(processPaxosConsultFailure(id, 0), 0);
  // A failure of the restarted run (reported while it settles, or after the
  // restart ended) is not lost.
  ASSERT_TRUE(waitUntil([id] { return paxosModuleTestRestartSettling(id); }));
  ASSERT_EQ(processPaxosConsultFailure(id, 0), 0);
  ASSERT_TRUE(waitUntil([] { return paxosModuleTestRestartsRunning() == 0; }));
  // Rounds are compared, not threads: a report taken while settling adds a round to the same
  // thread, one arriving after the end starts a new thread. Both give two rounds.
  EXPECT_EQ(paxosModuleTestRestartRounds(), rounds + 2);
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);

  int context = 0;
  void *message = malloc(4);
  memcpy(message, "abc", 4);
  ASSERT_EQ(submitProposalToPaxos(id, message, 4, &context), 0);
  ASSERT_TRUE(waitUntil([] { return decidedCount() == 1; }));
  // Finalising waits for the library's thread, so no callback can still run once this test
  // returns.
  EXPECT_EQ(finiPaxosInstance(id), 0);
}

TEST_F(PaxosModule, NvramMountScriptGetsItsArgumentsAndItsExitStatusDecides) {
  // A stand-in that writes its arguments beside itself and exits with the
  // status the file "status" holds.
  std::string script = tempDir() + "/kemo_nvram_mount.sh";
  std::string args = tempDir() + "/args";
  std::string status = tempDir() + "/status";
  FILE *f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The script writes one argument per line, which shows their number and order, and takes its
  // exit status from a file, so one script serves every case.
  fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\nread s < '%s'\nexit $s\n", args.c_str(),
          status.c_str());
  fclose(f);
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  paxosModuleTestSetNvramScript(script.c_str());
  // A file that cannot be opened reads as empty, so a script that never ran fails the comparison
  // of arguments.
  auto readAll = [](const std::string &path) {
    std::string out;
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr) return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0) out.append(buffer, n);
    fclose(in);
    return out;
  };
  // Exit status 3 and exit status 1 both have to come back as -1: the script's own code is not
  // passed on.
  struct Case {
    const char *what;
    int exitStatus;
    std::function<int32_t()> run;
    int32_t result;
    const char *args;
  } cases[] = {
      {"mount, forced", 0, [] { return mountKemoNvram(true); }, 0,
       "/dev/nvram_adapter\n/QIR/kemo/nvram\nMOUNT\nFORCE\n"},
      {"mount, safe, failing", 3, [] { return mountKemoNvram(false); }, -1,
       "/dev/nvram_adapter\n/QIR/kemo/nvram\nMOUNT\nSAFE\n"},
      {"unmount", 0, [] { return unmountKemoNvram(); }, 0,
       "/dev/nvram_adapter\n/QIR/kemo/nvram\nUNMOUNT\nSAFE\n"},
      {"unmount exiting 1", 1, [] { return unmountKemoNvram(); }, -1,
       "/dev/nvram_adapter\n/QIR/kemo/nvram\nUNMOUNT\nSAFE\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FILE *st = fopen(status.c_str(), "w");
    ASSERT_NE(st, nullptr);
    fprintf(st, "%d\n", c.exitStatus);
    fclose(st);
    (void)remove(args.c_str());
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(readAll(args), c.args);
  }
  std::string missing = tempDir() + "/missing.sh";
  // A script that cannot be run at all must count as a failure too, not only one that exits with
  // an error.
  paxosModuleTestSetNvramScript(missing.c_str());
  EXPECT_EQ(unmountKemoNvram(), -1);
}

}  // namespace
