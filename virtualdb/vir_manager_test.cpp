// The manager's control: the recover flow on a node that is not the master
// and its stop, the start tactics during an online upgrade, the start flow's
// rows off the master, the bootstrap of the metadata database and of the real
// databases through the internal create and delete requests (answered here by
// a fake send), and the resumption, which waits only for what it posted.
#include "virtualdb/vir_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "instance/inst_manager.h"
#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "messaging/serv_handoff.h"
#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/start_feature.h"
#include "storage/sqlite_ops.h"
#include "storage/storage_handoff.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/vask/vask.h"
#include "virtualdb/vir_ctrl.h"
#include "virtualdb/vir_db_info.h"
#include "virtualdb/vir_db_state.h"
#include "virtualdb/vir_upgrade.h"

namespace {

// What the fake send saw and how it answers: by name, an answer of kNoAnswer
// is a transport failure (the request was not answered).
constexpr int32_t kNoAnswer = 1000;
// Guards s_managerSent and s_answers. answerOf reads the answers without locking, so its caller
// must already hold this.
std::mutex s_managerLock;
std::vector<std::string> s_managerSent;  // "create name/type/option/timeout" or "delete name"
// Pairs of database name and reply result; the first match counts, and a name not listed is
// answered 0, so a case lists just the requests that are to go wrong or find the database
// existing.
std::vector<std::pair<std::string, int32_t>> s_answers;

int32_t answerOf(const std::string &name) {
  for (const auto &[n, result] : s_answers) {
    if (n == name) return result;
  }
  return 0;
}

// Stands in for the server's send: serialises the request, decodes it again with the payload
// readers, stores it as one string and answers later through the callback. It returns 0 even for
// kNoAnswer, so that failure reaches the manager as sendResult -1 in the acknowledgement and not
// as a request that could not be sent.
int32_t fakeManagerSend(uint16_t dstNode, ArchiveObj *archive, uint64_t opcode,
                        int32_t (*callback)(int32_t, ArchiveObj *, void *), void *userData,
                        uint32_t timeout) {
  EXPECT_EQ(dstNode, getLocalNodeId()) << "the manager asks its own node's server";
  uint32_t length = 0;
  EXPECT_EQ(0, getArchiveObjLen(archive, &length));
  std::vector<char> buffer(length);
  EXPECT_EQ(0, serArchiveObj(archive, buffer.data(), length));
  char name[32] = {};
  std::string seen;
  if (opcode == DBCTL_OP_CREATE_DB) {
    char type[32] = {};
    char parent[32] = {};
    // Both start at -1, so a reader that leaves them unset shows up: viewFlag fails its check and
    // option puts -1 into the recorded string.
    int32_t viewFlag = -1;
    int32_t option = -1;
    EXPECT_EQ(0, getCreateDbDesFromArchBuff(buffer.data(), length, name, type, &viewFlag, parent, &option));
    EXPECT_EQ(0, viewFlag);
    // A real database gives for example "create realdb_rt_0/rt/2/60": name, type, virtual mode 2,
    // timeout 60. The metadata database has mode 0 in the third place.
    seen = std::string("create ") + name + "/" + type + "/" + std::to_string(option) + "/" +
           std::to_string(timeout);
  } else {
    EXPECT_EQ(DBCTL_OP_DELETE_DB, opcode);
    EXPECT_EQ(0, getDelDbDesFromArchBuff(buffer.data(), length, name));
    seen = std::string("delete ") + name;
  }
  int32_t answer = 0;
  {
    // The request is recorded before the answering thread starts. By the time the acknowledgement
    // can wake the manager, the string is in the list, so a test may call sent() as soon as the
    // tested function returns.
    std::lock_guard<std::mutex> guard(s_managerLock);
    s_managerSent.push_back(seen);
    answer = answerOf(name);
  }
  // The acknowledgement comes on another thread, as the bus's does.
  std::thread([callback, userData, answer, opcode] {
    // The lambda captures by value because the thread is detached and may run after this function
    // has returned. The request archive is deliberately not among the captures; all that is needed
    // from it has been decoded above.
    if (answer == kNoAnswer) {
      (void)callback(-1, nullptr, userData);
    } else {
      (void)callback(0, createAckArchive(answer, opcode), userData);
    }
  }).detach();
  return 0;
}

// The service schema version the monitor gave (0: none yet).
std::atomic<uint32_t> s_schemaVersion{20170937};
// Registered as a hand-off in SetUp, so a test changes the version the manager sees by storing
// into s_schemaVersion.
uint32_t serviceSchemaVersion(void) { return s_schemaVersion.load(); }

// Server control's upgrade calls, for real databases already current.
int32_t noLines(uint32_t, const char *, UpgradeLineFn, void *) { return 0; }
// Together with noLines, which returns 0 without calling its line function, these let the upgrade
// row of the recover flow succeed with no statement delivered to it.
int32_t statementDone(int32_t, const char *, const char *) { return 0; }
int32_t marked(int32_t) { return 0; }
const VirUpgradeCalls kUpgradeCalls = {noLines, statementDone, marked};

// Returns a copy made under the lock, so the comparison in a test works on a list that no later
// request can change.
std::vector<std::string> sent() {
  std::lock_guard<std::mutex> guard(s_managerLock);
  return s_managerSent;
}

// Sets up the node as master with a small type catalogue, empty registries and the fake send.
// Tests add databases with addDb and virtual ones with addVirDb, call one manager function, then
// look at its result, the recorded requests and the log. The hooks it sets are global to the
// process, so TearDown has to put each one back.
class VirManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_catalogue = m_dir.join("catalogue");
    // Three types here have the real-db flag: rt, the long-named one and wc, which also has
    // write-cache. "plain" and the metadata type lack it, so no real database may be requested for
    // them. The long type stands between rt and wc, which shows whether skipping it still lets the
    // later type be filled.
    writeTestFile(m_catalogue,
                  "catalogue 1\n"
                  "type kemo_vir_metadata priority=2 flags=read-cache\n"
                  "table vir_db_record key=dbid\n"
                  "column dbid type=string size=16\n"
                  "type rt priority=2 flags=virtual-db,real-db\n"
                  "table T key=k\n"
                  "column k type=string size=64\n"
                  "type plain priority=2\n"
                  "table pl key=k\n"
                  "column k type=string size=64\n"
                  "type type_name_of_24_letters priority=2 flags=virtual-db,real-db\n"
                  "table L key=k\n"
                  "column k type=string size=64\n"
                  "type wc priority=2 flags=virtual-db,real-db,write-cache\n"
                  "table W key=k\n"
                  "column k type=string size=64\n");
    vaskTestSetCataloguePath(m_catalogue.c_str());
    ASSERT_EQ(0, initVASKManager());
    ASSERT_EQ(0, initSqlite());
    instTestReset();
    // The node id is configured before setMaster, which takes getLocalNodeId() as the base for the
    // master's id.
    ASSERT_EQ(0, platformConfTestSet("node_id", "2"));
    setMaster(true, 0);
    ASSERT_EQ(0, initVirDbInfoModule());
    ASSERT_EQ(0, initVirDbCtrlModule());
    {
      std::lock_guard<std::mutex> guard(s_managerLock);
      s_managerSent.clear();
      s_answers.clear();
    }
    virManagerTestSetSend(fakeManagerSend);
    regVirUpgradeCalls(&kUpgradeCalls);
    s_schemaVersion.store(20170937);
    setServHandOff(g_storageHandOffs.serviceSchemaVersion, serviceSchemaVersion, true);
  }
  void TearDown() override {
    // Undoes SetUp, with the control module leaving before the registry module it was started
    // after. The recover wait goes back to its defaults of 10 checks, 1000 ms apart, because the
    // resumption tests change it.
    regVirUpgradeCalls(nullptr);
    setServHandOff(g_storageHandOffs.serviceSchemaVersion, serviceSchemaVersion, false);
    virManagerTestSetSend(nullptr);
    virManagerTestSetRecoverWait(10, 1000);
    (void)exitVirDbCtrlModule();
    (void)exitVirDbInfoModule();
    instTestReset();
    kemoClsInfoTestReset();
    platformConfTestReset();
    (void)kemoVASKExit();
    vaskTestSetCataloguePath(nullptr);
  }
  // With local false the master is node + 1, an id that is not this node's, so the rows meant for
  // the master take their other branch. feature becomes startWorkFeature, through which the pool
  // test switches the NVRAM feature on.
  static void setMaster(bool local, uint64_t feature) {
    KemoClsInfo info{};
    uint16_t node = getLocalNodeId();
    info.masterId = local ? node : static_cast<uint16_t>(node + 1);
    info.slaveId = KEMO_CLS_INVALID_NODE;
    info.startWorkFeature = feature;
    kemoClsInfoTestSet(&info);
  }
  // A registered database; with tables, its disk copy is a file holding them.
  void addDb(int32_t dbId, const char *name, const char *type, uint32_t virOption,
             const std::vector<std::string> &tables = {}) {
    std::string file;
    if (!tables.empty()) {
      // The test directory lives as long as the test, and the table-driven tests add the same
      // names again for each case. Without the unlink, the second CREATE TABLE "T" in
      // realdb_rt_0.db would fail because the table exists.
      file = m_dir.join(std::string(name) + ".db");
      (void)unlink(file.c_str());
      sqlite3 *conn = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &conn));
      for (const std::string &table : tables) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn, ("CREATE TABLE \"" + table + "\"(k TEXT)").c_str(), nullptr,
                                          nullptr, nullptr));
      }
      sqlite3_close(conn);
    }
    // With no tables the path entry stays null and no path array is passed below, so the instance
    // is registered without a disk copy.
    const char *paths[KEMO_DB_POOL_NUM] = {file.empty() ? nullptr : file.c_str(), nullptr, nullptr};
    DbInstance inst{};
    (void)snprintf(inst.dbName, sizeof(inst.dbName), "%s", name);
    (void)snprintf(inst.dbType, sizeof(inst.dbType), "%s", type);
    inst.dbId = dbId;
    inst.paxosId = -1;
    inst.virOption = virOption;
    ASSERT_EQ(0, instTestAddDbInst(&inst, file.empty() ? nullptr : paths));
  }
  // The name comes from the negated id, so -100 becomes "v100". Each record points at real
  // database 5, "realdb_rt_0"; a test that needs that database must add it itself with addDb(5,
  // ...).
  static void addVirDb(int32_t id, uint32_t status) {
    auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
    ASSERT_NE(info, nullptr);
    memset(info, 0, sizeof(*info));
    info->virDbId = id;
    (void)snprintf(info->virDbName, sizeof(info->virDbName), "v%d", -id);
    (void)snprintf(info->dbType, sizeof(info->dbType), "rt");
    info->realDbId = 5;
    (void)snprintf(info->realDbName, sizeof(info->realDbName), "realdb_rt_0");
    info->status = status;
    // The list is changed under its write lock. The record comes from allocKemoMem and is not
    // freed here after it has been added.
    writeLockVirDbInfoList();
    ASSERT_EQ(0, addVirDbInfoToList(info));
    unLockVirDbInfoList();
  }
  // Gives -1 when the id has no state to read, which is how a test sees that a virtual database is
  // gone. Otherwise it is the status as a signed number, so callers cast it back before comparing
  // it with the unsigned constants.
  static int32_t statusOf(int32_t id) {
    uint32_t state = 99;
    return getStatObjState(id, &state) == 0 ? static_cast<int32_t>(state) : -1;
  }

  TestTmpDir m_dir;
  std::string m_catalogue;
};

// The upgrade row still runs on a node that is not the master, while loading the keys is skipped:
// -100 is CREATED and its real database has no conflict index, yet the flow succeeds. The same two
// databases make it fail on the master in the next test.
TEST_F(VirManagerTest, OffTheMasterTheRecoverFlowOnlySetsTheStatusAndItsStopUndoesIt) {
  setMaster(false, 0);
  addDb(5, "realdb_rt_0", "rt", KEMO_DB_VIR_OPTION_REAL);
  addVirDb(-100, KEMO_VIR_DB_STATUS_CREATED);
  DbgLogCapture log;
  ASSERT_EQ(0, startVirManagerRecover());
  EXPECT_TRUE(log.contains("KEMO_VIR:upgrade realdbid:5  schema success."));
  EXPECT_EQ(KEMO_VIR_MANAGER_STATUS_NORMAL, getVirManagerStatus());
  EXPECT_TRUE(log.contains("no need recover virdb."));
  EXPECT_TRUE(log.contains("KEMO_VIR:kemo virManager recover flow exec success."));
  EXPECT_EQ(1, getVirDbInfoCount()) << "no metadata database here: the registry keeps what it has";

  ASSERT_EQ(0, stopVirManagerRecover());
  EXPECT_EQ(KEMO_VIR_MANAGER_STATUS_INIT, getVirManagerStatus());
  EXPECT_EQ(0, getVirDbInfoCount()) << "the stop of \"load virMetaDb\" empties the registry";
  EXPECT_TRUE(log.contains("KEMO_VIR:ctrl flow recover step:1 check vir db schema upgrade is NULL,skip it."));
}

// The keys are loaded in the third of four rows. When that fails, the stops run from the row
// before it down to row 0, which empties the registry; the fourth row, which would set the status
// to normal, is never reached.
TEST_F(VirManagerTest, AFailingRecoverRowUndoesTheRowsBeforeItAndLeavesTheStatusInit) {
  // On the master a CREATED virtual database whose real database has no
  // conflict index cannot have its keys loaded.
  addDb(5, "realdb_rt_0", "rt", KEMO_DB_VIR_OPTION_REAL);
  addVirDb(-100, KEMO_VIR_DB_STATUS_CREATED);
  DbgLogCapture log;
  EXPECT_EQ(-1, startVirManagerRecover());
  EXPECT_EQ(KEMO_VIR_MANAGER_STATUS_INIT, getVirManagerStatus());
  EXPECT_EQ(0, getVirDbInfoCount());
  EXPECT_TRUE(log.contains("KEMO_VIR:load hashtable virdbid:-100 v100 sn:0,realdbid:5 realdb_rt_0 failed."));
  EXPECT_TRUE(log.contains("KEMO_VIR:ctrl flow recover step:0 load virMetaDb,ret:0."));
  EXPECT_FALSE(log.contains("set virModule recover,ret"))
      << "the failing row and those after it are not undone";
  EXPECT_TRUE(log.contains("KEMO_VIR:kemo virManager recover failed"));
}

// The status is looked at before anything else is needed: no real database 5 is registered here,
// and the result is still 0 because the CREATING one is passed over.
TEST_F(VirManagerTest, KeysAreLoadedOnlyForCreatedVirtualDatabases) {
  addVirDb(-100, KEMO_VIR_DB_STATUS_CREATING);
  DbgLogCapture log;
  EXPECT_EQ(0, startLoadVirDbHash());
  EXPECT_TRUE(log.contains("status: 1 is not created."));
}

TEST_F(VirManagerTest, DuringAnOnlineUpgradeTheStartFlowWaitsForTheSystemPart) {
  struct Case {
    const char *online;       // "online_upgrade", null: not reported
    const char *sysFinished;  // "sys_upgrade_finish", null: not reported
    uint32_t schemaVersion;   // 0: the monitor has not given one yet
    int32_t result;
    bool runs;
  };
  // The flow is held back with 0 when the upgrade is on and the system part reports "0", or when
  // there is no schema version yet, even with no upgrade reported. An upgrade that is on with no
  // finish mark is an error, -1. In the remaining rows the flow runs.
  const Case cases[] = {
      {nullptr, nullptr, 20170937, 0, true}, {"0", nullptr, 20170937, 0, true},
      {"1", "1", 20170937, 0, true},         {"1", "0", 20170937, 0, false},
      {"1", nullptr, 20170937, -1, false},   {nullptr, nullptr, 0, 0, false},
  };
  setMaster(false, 0);  // the rows themselves do nothing here
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.online ? c.online : "-") + "/" + (c.sysFinished ? c.sysFinished : "-") + "/" +
                 std::to_string(c.schemaVersion));
    // Clears the upgrade values of the previous case, which a case with null must not inherit. The
    // node id goes with them and is therefore set again below.
    platformConfTestReset();
    s_schemaVersion.store(c.schemaVersion);
    ASSERT_EQ(0, platformConfTestSet("node_id", "2"));
    if (c.online != nullptr) {
      ASSERT_EQ(0, platformConfTestSet("online_upgrade", c.online));
    }
    if (c.sysFinished != nullptr) {
      ASSERT_EQ(0, platformConfTestSet("sys_upgrade_finish", c.sysFinished));
    }
    DbgLogCapture log;
    EXPECT_EQ(c.result, startVirManagerModule());
    EXPECT_EQ(c.runs, log.contains("KEMO_VIR:kemo virManager all start work flow exec success."));
    EXPECT_EQ(c.runs, log.contains("no need start virManager."));
    // Only the case "1"/"0" gets this line. The one without a schema version also ends with 0 but
    // logs that it is waiting, and the failing one logs that the tactics could not be got.
    EXPECT_EQ(c.result == 0 && !c.runs && c.schemaVersion != 0,
              log.contains("KEMO_VIR:kemo virManager no need start work."));
    EXPECT_EQ(c.schemaVersion == 0, log.contains("waits for the service schema version"));
    EXPECT_EQ(c.result != 0, log.contains("KEMO_VIR:get vir manager ractics failed."));
    ASSERT_EQ(0, stopVirManagerModule());
    // The stop acts only if this case's start ran the flow. Since cases that ran come before ones
    // that did not, this also checks that a stop leaves nothing behind that would make the next
    // stop undo a flow that was not started.
    EXPECT_EQ(!c.runs, log.contains("KEMO_VIR:kemo virManager no need stop work."));
    EXPECT_EQ(c.runs,
              log.contains("KEMO_VIR:ctrl flow stop work step:2 recover virDb Create is NULL,skip it."));
  }
  EXPECT_TRUE(sent().empty());
}

// Each of the three rows logs its own reason for doing nothing, which proves that the flow went
// through them all and did not end early.
TEST_F(VirManagerTest, OffTheMasterTheStartFlowSendsNothing) {
  setMaster(false, 0);
  DbgLogCapture log;
  ASSERT_EQ(0, startVirManagerModule());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(log.contains("no need start virManager."));
  EXPECT_TRUE(log.contains("no need create realdb."));
  EXPECT_TRUE(log.contains("no need recover virdb."));
}

// SetUp has already run the control init, whose row registers the feature, so the init in the body
// is the second one.
TEST_F(VirManagerTest, TheFeatureIsRegisteredOnceAndRunsTheStartFlow) {
  setMaster(false, 0);
  ASSERT_EQ(0, initVirDbCtrlModule());  // a second init must not register it twice
  DbgLogCapture log;
  EXPECT_EQ(0, kemoStartFeature());
  // The lines are counted because contains() could not tell one run from two.
  size_t runs = 0;
  for (const std::string &line : log.texts()) {
    if (line.find("KEMO_VIR:kemo virManager all start work flow exec success.") != std::string::npos) runs++;
  }
  EXPECT_EQ(1u, runs);
}

// Runs the bootstrap of the metadata database against different real databases and answers. Result
// 2 from the server counts as "already exists" and passes; 3 and a missing answer end in -1. The
// list of requests also fixes the order: deletions come first, and the creation is left out once a
// deletion has failed.
TEST_F(VirManagerTest, TheMetadataDatabaseIsEnsuredAfterTheRealDatabasesAreDropped) {
  struct Case {
    const char *name;
    bool metaDbExists;
    std::vector<std::string> realDbTables;  // of both real databases; none: no real database
    std::vector<std::pair<std::string, int32_t>> answers;
    int32_t result;
    std::vector<std::string> sent;
  };
  const std::string createMeta = "create kemo_vir_metadb/kemo_vir_metadata/0/60";
  const Case cases[] = {
      {"exists", true, {"T", "T_100_0"}, {}, 0, {}},
      {"created", false, {}, {}, 0, {createMeta}},
      {"already there", false, {}, {{"kemo_vir_metadb", 2}}, 0, {createMeta}},
      {"refused", false, {}, {{"kemo_vir_metadb", 3}}, -1, {createMeta}},
      {"not answered", false, {}, {{"kemo_vir_metadb", kNoAnswer}}, -1, {createMeta}},
      {"real databases first",
       false,
       {"T", "T_1"},
       {},
       0,
       {"delete realdb_rt_0", "delete realdb_rt_1", createMeta}},
      {"a failed delete stops", false, {"T"}, {{"realdb_rt_0", 3}}, -1, {"delete realdb_rt_0"}},
      // Without the registry their tables would be lost: nothing is deleted.
      {"virtual tables kept", false, {"T", "T_100_0"}, {}, -1, {}},
      {"virtual tables of another sn", false, {"T_1000_12"}, {}, -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    instTestReset();
    // An ordinary database of the same type, without the real-database option. No case expects a
    // delete for it, so selecting by type alone would be caught.
    addDb(3, "ord", "rt", 0);
    if (c.metaDbExists) addDb(4, "kemo_vir_metadb", "kemo_vir_metadata", 0);
    if (!c.realDbTables.empty()) {
      addDb(5, "realdb_rt_0", "rt", KEMO_DB_VIR_OPTION_REAL, {"T"});
      // Just this second database gets the tables of the case; realdb_rt_0 holds "T" alone. With
      // "T_100_0" here the first one could be deleted by itself, so the empty request list proves
      // that all are examined before the first delete goes out. "T_1", with a single number after
      // the name, does not count as a virtual table.
      addDb(6, "realdb_rt_1", "rt", KEMO_DB_VIR_OPTION_REAL, c.realDbTables);
    }
    {
      std::lock_guard<std::mutex> guard(s_managerLock);
      s_managerSent.clear();
      s_answers = c.answers;
    }
    EXPECT_EQ(c.result, startVirMetaDbCheck());
    EXPECT_EQ(c.sent, sent());
  }
}

// Checks which real databases are requested, and in what order, for different numbers already
// there. Types are filled one after the other in catalogue order, and the numbering goes on from
// those present: with 0 to 2 registered, the requests are for 3 and 4.
TEST_F(VirManagerTest, EachRealDbTypeIsFilledUpToItsPool) {
  struct Case {
    const char *name;
    uint32_t haveRt;
    uint64_t feature;
    std::vector<std::pair<std::string, int32_t>> answers;
    int32_t result;
    std::vector<std::string> sent;
  };
  auto rt = [](int n) { return "create realdb_rt_" + std::to_string(n) + "/rt/2/60"; };
  auto wc = [](int n) { return "create realdb_wc_" + std::to_string(n) + "/wc/2/60"; };
  // With NVRAM the pool shrinks to one for wc only, since rt has no write-cache flag and keeps
  // five. Result 2 for realdb_rt_3 counts as present, so realdb_rt_4 follows. Result 4 for
  // realdb_rt_1 ends the run after two requests, and wc is not begun.
  const Case cases[] = {
      {"five each", 0, 0, {}, 0, {rt(0), rt(1), rt(2), rt(3), rt(4), wc(0), wc(1), wc(2), wc(3), wc(4)}},
      {"three there", 3, 0, {}, 0, {rt(3), rt(4), wc(0), wc(1), wc(2), wc(3), wc(4)}},
      {"full", 5, 0, {}, 0, {wc(0), wc(1), wc(2), wc(3), wc(4)}},
      {"nvram write cache", 0, KEMO_FEATURE_NVRAM, {}, 0, {rt(0), rt(1), rt(2), rt(3), rt(4), wc(0)}},
      {"exists counts", 3, KEMO_FEATURE_NVRAM, {{"realdb_rt_3", 2}}, 0, {rt(3), rt(4), wc(0)}},
      {"a failure stops", 0, 0, {{"realdb_rt_1", 4}}, -1, {rt(0), rt(1)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    instTestReset();
    for (uint32_t i = 0; i < c.haveRt; i++) {
      addDb(static_cast<int32_t>(10 + i), ("realdb_rt_" + std::to_string(i)).c_str(), "rt",
            KEMO_DB_VIR_OPTION_REAL);
    }
    // Set anew for each case, because the feature mask decides the pool size of wc.
    setMaster(true, c.feature);
    {
      std::lock_guard<std::mutex> guard(s_managerLock);
      s_managerSent.clear();
      s_answers = c.answers;
    }
    DbgLogCapture log;
    EXPECT_EQ(c.result, startCheckNeedCreateRealDb());
    EXPECT_EQ(c.sent, sent());
    // "realdb_type_name_of_24_letters_0" is 32 characters: never cut.
    EXPECT_EQ(c.result == 0, log.contains("realdb name of type type_name_of_24_letters is longer than 31"));
  }
}

// The state machine's actions for the resumption test: a creation is
// finished by posting its last step, a deletion removes the record.
std::mutex s_actionLock;
std::condition_variable s_actionSeen;
// Ids of the virtual databases whose action ran, in the order it ran, guarded by s_actionLock.
std::vector<int32_t> s_resumed;

// Owns the context it is given. Posting the next event passes the context on, so it is freed here
// only when the post fails and must not be touched after a successful one; the id is therefore
// copied out first.
int32_t resumeCreate(VirDbOperContext *context) {
  {
    std::lock_guard<std::mutex> guard(s_actionLock);
    s_resumed.push_back(context->virDbId);
  }
  s_actionSeen.notify_all();
  int32_t id = context->virDbId;
  if (addVirDbOperEvent(id, 9, context) != 0) freeVirDbOperContext(context);
  return 0;
}
// Frees the context and sets no status. The CREATED that the test waits for must therefore come
// from the state machine itself.
int32_t createdSucc(VirDbOperContext *context) {
  freeVirDbOperContext(context);
  return 0;
}
// Takes the record out of the registry under the write lock, after which the waiting flow finds
// the id gone. The context is freed last because its id is still needed for the removal.
int32_t resumeDelete(VirDbOperContext *context) {
  {
    std::lock_guard<std::mutex> guard(s_actionLock);
    s_resumed.push_back(context->virDbId);
  }
  s_actionSeen.notify_all();
  writeLockVirDbInfoList();
  (void)delVirDbInfoFromList(context->virDbId);
  unLockVirDbInfoList();
  freeVirDbOperContext(context);
  return 0;
}
// Notes that it ran but posts no further event, so the virtual database stays CREATING and the
// wait has to run out.
int32_t stuck(VirDbOperContext *context) {
  {
    std::lock_guard<std::mutex> guard(s_actionLock);
    s_resumed.push_back(context->virDbId);
  }
  freeVirDbOperContext(context);
  return 0;
}

// Adds the operation handling that carries posted events to the actions. Each test sets its
// actions before it starts the resumption. TearDown stops the handling first, then clears the
// actions and lastly the base's registries; an action newly used by a test has to be cleared there
// too.
class VirManagerResumeTest : public VirManagerTest {
 protected:
  void SetUp() override {
    VirManagerTest::SetUp();
    ASSERT_EQ(0, initVirDbOperHandleModule());
    {
      std::lock_guard<std::mutex> guard(s_actionLock);
      s_resumed.clear();
    }
  }
  void TearDown() override {
    (void)exitVirDbOperHandleModule();
    setVirDbAction(VirDbAction::CreateTables, nullptr);
    setVirDbAction(VirDbAction::SetVirMetadbRecordCreatedSucc, nullptr);
    setVirDbAction(VirDbAction::DeleteTables, nullptr);
    VirManagerTest::TearDown();
  }
  static std::vector<int32_t> resumed() {
    std::lock_guard<std::mutex> guard(s_actionLock);
    return s_resumed;
  }
};

// Of four records two are resumed: -100 goes through resumeCreate and createdSucc to CREATED, and
// -103 is removed by resumeDelete. -101 stays INIT to the end, so a wait that included it would
// run out and return -1.
TEST_F(VirManagerResumeTest, OnlyStoredUnfinishedStepsAreResumedAndWaitedFor) {
  setVirDbAction(VirDbAction::CreateTables, resumeCreate);
  setVirDbAction(VirDbAction::SetVirMetadbRecordCreatedSucc, createdSucc);
  setVirDbAction(VirDbAction::DeleteTables, resumeDelete);
  addVirDb(-100, KEMO_VIR_DB_STATUS_CREATING);
  addVirDb(-101, KEMO_VIR_DB_STATUS_INIT);  // a client's create on its way: not the start's to wait for
  addVirDb(-102, KEMO_VIR_DB_STATUS_CREATED);
  addVirDb(-103, KEMO_VIR_DB_STATUS_DELETING);
  virManagerTestSetRecoverWait(200, 50);  // up to 10 s on a busy machine
  DbgLogCapture log;
  EXPECT_EQ(0, startRecoverVirDb());
  EXPECT_TRUE(log.contains("KEMO_VIR: KEMO server wait all virdb recover success"));
  EXPECT_EQ(KEMO_VIR_DB_STATUS_CREATED, static_cast<uint32_t>(statusOf(-100)));
  EXPECT_EQ(-1, statusOf(-103));
  EXPECT_EQ(KEMO_VIR_DB_STATUS_INIT, static_cast<uint32_t>(statusOf(-101)));
  std::vector<int32_t> seen = resumed();
  // The order in which the two actions ran is not part of the check, so the ids are sorted;
  // ascending order puts -103 before -100.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<int32_t>{-103, -100}), seen);
}

// Three checks 10 ms apart keep the failing wait to some 30 ms, where the defaults would take
// about 10 s.
TEST_F(VirManagerResumeTest, AResumptionThatDoesNotFinishFailsTheStart) {
  setVirDbAction(VirDbAction::CreateTables, stuck);
  addVirDb(-100, KEMO_VIR_DB_STATUS_CREATING);
  virManagerTestSetRecoverWait(3, 10);
  DbgLogCapture log;
  EXPECT_EQ(-1, startRecoverVirDb());
  EXPECT_TRUE(log.contains("KEMO_VIR: KEMO server wait all virdb recover fail"));
  EXPECT_EQ(KEMO_VIR_DB_STATUS_CREATING, static_cast<uint32_t>(statusOf(-100)));
}

}  // namespace

namespace {

// An imported "kemo_vir_metadb" in the test directory with rows
// "dbid|realDbId|realDbName|dbType".
class VirImportFixUpTest : public VirManagerTest {
 protected:
  // Each row is pasted as it stands into VALUES(...), so it must bring its own SQL quotes. Without
  // realDbName the table lacks the column by which rows are matched to real databases, which makes
  // the update fail. The directory is returned, as the tested function wants it, and the file path
  // is kept in m_file for rows().
  std::string writeMetaDb(const std::vector<std::string> &rows, bool withRealDbName = true) {
    std::string dir = m_dir.join("import");
    (void)mkdir(dir.c_str(), 0700);
    // An old file is removed first, because a test may call this more than once and CREATE TABLE
    // would fail on the table left there.
    std::string file = dir + "/kemo_vir_metadb";
    (void)unlink(file.c_str());
    sqlite3 *conn = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &conn));
    std::string sql = withRealDbName
                          ? "CREATE TABLE vir_db_record(dbid TEXT, realDbId INTEGER, realDbName TEXT, "
                            "dbType TEXT);"
                          : "CREATE TABLE vir_db_record(dbid TEXT, realDbId INTEGER, dbType TEXT);";
    for (const std::string &row : rows) sql += "INSERT INTO vir_db_record VALUES(" + row + ");";
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(conn);
    m_file = file;
    return dir;
  }
  // Reads the file back as "dbid:realDbId" strings. dbid is TEXT and sorts as text in descending
  // order, so "-101" comes before "-100".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    sqlite3 *conn = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(m_file.c_str(), &conn));
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(conn, "SELECT dbid, realDbId FROM vir_db_record ORDER BY dbid DESC", -1,
                                 &stmt, nullptr));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.push_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))) + ":" +
                    std::to_string(sqlite3_column_int(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return out;
  }
  std::string m_file;
};

// The name decides, not the stored id: 3 becomes 11 and 4 becomes 12. The other four rows go: -102
// names an unknown database, -103 has another type, -104 names an ordinary database, and the name
// in -105 merely begins like a real one. In SQL the doubled quote stands for one quote inside that
// name.
TEST_F(VirImportFixUpTest, RowsTakeTheLocalIdsOfTheirRealDatabasesAndForeignRowsGo) {
  addDb(11, "realdb_rt_0", "rt", KEMO_DB_VIR_OPTION_REAL);
  addDb(12, "realdb_rt_1", "rt", KEMO_DB_VIR_OPTION_REAL);
  addDb(13, "ord", "rt", 0);
  std::string dir =
      writeMetaDb({"'-100', 3, 'realdb_rt_0', 'rt'", "'-101', 4, 'realdb_rt_1', 'rt'",
                   "'-102', 5, 'realdb_rt_9', 'rt'", "'-103', 3, 'realdb_rt_0', 'other'",
                   "'-104', 6, 'ord', 'rt'", "'-105', 3, 'realdb_rt_0''; DROP TABLE x; --', 'rt'"});
  DbgLogCapture log;
  ASSERT_EQ(0, startCheckVirDbImportUpdate(dir.c_str()));
  EXPECT_EQ((std::vector<std::string>{"-101:12", "-100:11"}), rows());
  EXPECT_TRUE(log.contains("KEMO_VIR:start update metaDb success, realdb(name:realdb_rt_1 dbid:12)."));
}

// Two real databases are registered so that stopping can be seen: after the failure for
// realdb_rt_0, the start line for realdb_rt_1 must not appear.
TEST_F(VirImportFixUpTest, AFailedUpdateStopsBeforeTheNextRealDatabase) {
  addDb(11, "realdb_rt_0", "rt", KEMO_DB_VIR_OPTION_REAL);
  addDb(12, "realdb_rt_1", "rt", KEMO_DB_VIR_OPTION_REAL);
  struct Case {
    const char *name;
    bool file;
    bool withRealDbName;
  } cases[] = {{"no realDbName column", true, false}, {"no file", false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = writeMetaDb({}, c.withRealDbName);
    if (!c.file) {
      // The file is written and then removed, so that the directory exists and only the file is
      // absent.
      ASSERT_EQ(0, unlink(m_file.c_str()));
    }
    DbgLogCapture log;
    EXPECT_EQ(-1, startCheckVirDbImportUpdate(dir.c_str()));
    size_t started = 0;
    for (const std::string &line : log.texts()) {
      if (line.find("KEMO_VIR:start update metaDb, realdb(") != std::string::npos) started++;
    }
    EXPECT_EQ(1u, started);
    EXPECT_TRUE(log.contains("KEMO_VIR: update metaDb fail, realdb(name:realdb_rt_0 dbid:11)."));
    // A plain sqlite3_open creates an absent file, so this checks that the fix-up opens the
    // database without leaving a new, empty one in the import directory.
    EXPECT_EQ(c.file, access(m_file.c_str(), F_OK) == 0) << "no file is made";
  }
}

}  // namespace
