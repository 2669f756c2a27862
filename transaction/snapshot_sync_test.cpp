// Tests of the start-up version synchronisation: the master's decision over a
// table of report sequences (start path against the other nodes' reports,
// join path against the master's applied version, refusals); the waiting
// loop's end and give-up cases on a test clock; the node's handling of
// answers: a fetched copy replaces the file only when sound, with the old
// journal files gone, and a pushed copy's old journal files are removed.
#include "transaction/snapshot_sync.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "platform/kemo_util.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "storage/file_copy.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "transaction/force_sync_least.h"
#include "transaction/trans_handoff.h"

namespace {

// Serves twice: as the expected sourceNode of an answer that names no node, and as the cluster's
// master ID in the "no master" row, where the log prints it as 65535.
constexpr uint16_t kNone = 0xFFFF;
// setCluster installs this as the current cluster epoch. A report carrying kEpoch is accepted, and
// one with kEpoch - 1 is answered 4.
constexpr uint32_t kEpoch = 7;

// Master node 0 (this node), slave node 1: two work nodes for every media type.
void setCluster(uint16_t masterId) {
  // Only the master ID varies between tests. The node map 0x3 sets bits 0 and 1, so a start-path
  // decision stays pending until both node 0 and node 1 have reported.
  KemoClsInfo info = kemoClsInfoInitial(0);
  info.masterId = masterId;
  info.slaveId = 1;
  info.nodeMap = 0x3;
  info.epoch = kEpoch;
  kemoClsInfoTestSet(&info);
}

bool pathExists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A database file holding the version table with version and one marker row.
void writeDb(const std::string &path, uint64_t version, const std::string &marker) {
  // The DELETE statements leave exactly one version row and one marker row even when the file
  // already exists. sqlite3_open creates a missing file but not a missing directory, so callers
  // run makeDbDirectory first.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE IF NOT EXISTS snapshot_tbl(version INTEGER);DELETE FROM snapshot_tbl;"
      "INSERT INTO snapshot_tbl VALUES(" +
      std::to_string(version) +
      ");CREATE TABLE IF NOT EXISTS marker(m TEXT);DELETE FROM marker;INSERT INTO marker VALUES('" + marker +
      "');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Tells which copy a file is by its marker row. A missing, unreadable or non-database file gives
// an empty string, which matches none of the expected markers.
std::string markerOf(const std::string &path) {
  sqlite3 *db = nullptr;
  std::string out;
  // Read-only mode keeps the check from creating a missing file. The handle is closed on the
  // failure path too, because SQLite normally allocates one even when the open fails.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT m FROM marker;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      // The text belongs to the statement and dies with sqlite3_finalize, so it is copied into out
      // first.
      out = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Returns 0 for a name that is not on the list; no KEMO_SNAPSHOT_SYNC_* value is 0, so a missing
// entry cannot pass for a real status. Only the first eight entries are searched.
uint16_t statusOf(const char *name) {
  SnapshotDbInfo dbs[8];
  uint32_t n = getSyncListDbs(dbs, 8);
  for (uint32_t i = 0; i < n; i++) {
    if (std::string(dbs[i].dbName) == name) return dbs[i].status;
  }
  return 0;
}

std::vector<std::string> g_pushes;
int32_t g_pushResult = 0;
// Stands in for the master's export and send. The call is recorded before the result is returned,
// so a failed push counts as well: the row with pushResult -1 still expects one push. An entry
// reads "a.db@1/0", meaning name, target node and media type.
int32_t recordPush(uint32_t mediaType, const char *dbName, uint16_t node) {
  g_pushes.push_back(std::string(dbName) + "@" + std::to_string(node) + "/" + std::to_string(mediaType));
  return g_pushResult;
}

class SnapshotSyncTest : public testing::Test {
 protected:
  // Starts from reset() so that nothing set by an earlier test remains, then makes this process
  // node 0, master, in the ready state. The push hook is installed after the reset, which would
  // otherwise clear it.
  void SetUp() override {
    reset();
    ASSERT_EQ(platformConfTestSet("node_id", "0"), 0);
    instTestSetPathRoot(m_root.path().c_str());
    setCluster(0);
    setKemoServRole(KEMO_SERV_MASTER_ROLE);
    (void)setKemoServState(KEMO_READY_STATE);
    setKemoServRunMode(KEMO_RUN_MODE_DISK);
    ASSERT_EQ(initKemoSnapshotManager(), 0);
    snapshotSyncTestSetPush(recordPush);
  }
  // The manager is destroyed while the test's path root, cluster info and hooks are still in
  // place; reset() takes those away afterwards. Table tests call TearDown and SetUp by hand for
  // each row, so the pair must work repeatedly within one test.
  void TearDown() override {
    (void)destoryKemoSnapshotManager();
    reset();
  }
  // Null hooks bring back the platform's behaviour. The monitor view is set rather than cleared:
  // master 0 with nodes 0 and 1 online, which the waiting-loop tests need unless they install
  // another view.
  static void reset() {
    snapshotSyncTestSetClock(nullptr);
    snapshotSyncTestSetSleep(nullptr);
    snapshotSyncTestSetSend(nullptr);
    snapshotSyncTestSetPush(nullptr);
    fileCopyTestSetScriptDir(nullptr);
    instTestReset();
    instTestSetPathRoot(nullptr);
    transHandOffsTestClear();
    servStateTestReset();
    kemoClsInfoTestReset();
    setServerStartWorkFeature(0);
    clusterSetMonitorView(0, 0x3);
    platformConfTestReset();
    g_pushes.clear();
    g_pushResult = 0;
  }

  // Registers name with applied version (the master's own copy).
  static void registerDb(const char *name, uint64_t version) {
    // The join path compares a joiner's version with this snapshotVersion: with 100 registered, a
    // report of 90 is answered 2 and one of 101 is answered 4.
    DbInstElement *element = createDbInst(5, KEMO_DB_STORE_DISK, "t_disk", name, 0, 0);
    ASSERT_NE(element, nullptr);
    element->inst.snapshotVersion = version;
    element->inst.instState = KEMO_DB_INST_READY;
    ASSERT_EQ(addInstToDbList(element), 0);
  }

  TestTmpDir m_root;
};

struct Report {
  // The node the message came from, kept apart from the node the report names. Where they differ,
  // as in {1, 0, ...}, the answer must be 4.
  uint16_t sender;
  uint16_t node;
  uint64_t version;
  uint8_t synced;
  uint32_t snapshotEpoch;
  uint8_t force;
  uint32_t clusterEpoch;
  uint16_t wantResult;
  uint16_t wantSource;
};

// The reports of a row are played in order against the same master records, so an early report
// shapes the later answers. Each row gets a fresh fixture and shares nothing with the others.
struct DecisionCase {
  const char *what;
  const char *db;
  uint16_t state;      // the master's server state: 2 start path, 3 join path
  uint16_t role;       // the deciding node's role
  bool nvram;          // NVRAM start feature (write-cache Paxos log for DLMDB)
  int64_t registered;  // the master's applied version; -1 not registered
  bool onNeedList;     // name on the master's need-force-sync list
  int32_t pushResult;  // what the push gives
  std::vector<Report> reports;
  size_t wantPushes;
};

// Covers the usual report: the sender is the node it names, there is no force flag and the cluster
// epoch is current. Rows that need another sender, a force flag or another cluster epoch write out
// all nine fields.
Report rep(uint16_t node, uint64_t version, uint16_t wantResult, uint16_t wantSource, uint8_t synced = 0,
           uint32_t snapshotEpoch = 0) {
  return Report{node, node, version, synced, snapshotEpoch, 0, kEpoch, wantResult, wantSource};
}

// Start-path rows (state 2) need a report from both work nodes before anything but 0 comes back.
// In the first row node 0 reports 5000 twice and gets 0 both times, since a repeat does not count
// as a second node; node 1's 4500 then completes the set and gets 2. Join-path rows decide each
// report at once against the registered version.
TEST_F(SnapshotSyncTest, MasterDecidesEachReportByTheTable) {
  // The paired rows pin the limits, so a changed threshold shows up here: for DLMDB with the NVRAM
  // feature 1401 - 1000 = 401 copies while 1400 - 1000 = 400 keeps, and metadata copies when just
  // one behind. In the pushed-joiner row the second report arrives before the copy is in place and
  // gets 6 again with no second push, hence one push for three reports.
  const DecisionCase cases[] = {
      {"disk database 500 behind keeps its copy",
       "a.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {rep(0, 5000, 0, kNone), rep(0, 5000, 0, kNone), rep(1, 4500, 2, 0)},
       0},
      {"disk database 1100 behind copies from the master's node",
       "a.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {rep(0, 5000, 0, kNone), rep(1, 3900, 1, 0)},
       0},
      {"write-cache gap of 401 copies",
       "DLMDB",
       2,
       1,
       true,
       -1,
       false,
       0,
       {rep(0, 1401, 0, kNone), rep(1, 1000, 1, 0)},
       0},
      {"write-cache gap of 400 keeps",
       "DLMDB",
       2,
       1,
       true,
       -1,
       false,
       0,
       {rep(0, 1400, 0, kNone), rep(1, 1000, 2, 0)},
       0},
      {"metadata one behind copies",
       "kemo_metadata.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {rep(0, 10, 0, kNone), rep(1, 9, 1, 0)},
       0},
      {"version 0 against more copies",
       "a.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {rep(0, 7, 0, kNone), rep(1, 0, 1, 0)},
       0},
      {"versions 0 and 0 are in sync",
       "a.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {rep(0, 0, 0, kNone), rep(1, 0, 2, 0)},
       0},
      {"a tie takes the first reporter as source",
       "a.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {rep(1, 50, 0, kNone), rep(0, 50, 2, 1)},
       0},
      {"a name on the master's force list copies though close",
       "a.db",
       2,
       1,
       false,
       -1,
       true,
       0,
       {rep(0, 5000, 0, kNone), rep(1, 4999, 1, 0)},
       0},
      {"a report with the force flag copies though close",
       "a.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {rep(0, 5000, 0, kNone), {1, 1, 4999, 0, 0, 1, kEpoch, 1, 0}},
       0},
      {"cluster epoch 0xFFFFFFFF is accepted, a stale one refused",
       "a.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {{0, 0, 5, 0, 0, 0, 0xFFFFFFFF, 0, kNone}, {1, 1, 5, 0, 0, 0, kEpoch - 1, 4, kNone}},
       0},
      {"a report naming another node is refused",
       "a.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {{1, 0, 5000, 0, 0, 0, kEpoch, 4, kNone}, rep(0, 5000, 0, kNone)},
       0},
      {"a database missing from the start list fails",
       "b.db",
       2,
       1,
       false,
       -1,
       false,
       0,
       {rep(1, 5, 3, kNone)},
       0},
      {"a node that is not master refuses", "a.db", 2, 2, false, -1, false, 0, {rep(1, 5, 4, kNone)}, 0},
      {"a joiner above the master is refused",
       "a.db",
       3,
       1,
       false,
       100,
       false,
       0,
       {rep(1, 101, 4, kNone)},
       0},
      {"a joiner of an unregistered database is refused",
       "c.db",
       3,
       1,
       false,
       -1,
       false,
       0,
       {rep(1, 1, 4, kNone)},
       0},
      {"a pushed joiner gets 6 until its copy is in place, then 2",
       "a.db",
       3,
       1,
       false,
       5000,
       false,
       0,
       {rep(1, 0, 6, 0), rep(1, 0, 6, kNone), rep(1, 5000, 2, kNone, 1)},
       1},
      {"a failed push answers 3", "a.db", 3, 1, false, 5000, false, -1, {rep(1, 10, 3, kNone)}, 1},
      {"the master's own report is in sync however far behind: its live file is never pushed over",
       "a.db",
       3,
       1,
       false,
       5000,
       false,
       0,
       {rep(0, 10, 2, kNone), {0, 0, 4999, 0, 0, 1, kEpoch, 2, kNone}},
       0},
      {"a repeated epoch is answered 2 by the master, a new epoch decided again",
       "a.db",
       6,
       1,
       false,
       100,
       false,
       0,
       {rep(1, 90, 2, kNone, 0, 11), rep(1, 90, 2, 0, 0, 11), rep(1, 101, 4, kNone, 0, 12)},
       0},
      {"without an epoch nothing is a repeat",
       "a.db",
       3,
       1,
       false,
       100,
       false,
       0,
       {rep(1, 90, 2, kNone), rep(1, 101, 4, kNone)},
       0},
  };
  for (const DecisionCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the sync list, the node records, the force lists and the recorded pushes of the
    // previous row. The row's own role, state and feature must be set after this, because SetUp
    // sets the first two and clears the third.
    TearDown();
    SetUp();
    setServerStartWorkFeature(c.nvram ? KEMO_FEATURE_NVRAM : 0);
    setKemoServRole(c.role);
    (void)setKemoServState(c.state);
    // Only the start path is given a sync list. "b.db" is left out of it on purpose, and its row
    // expects result 3. Join-path rows run with an empty list and rest on registerDb alone.
    if (c.state == KEMO_READY_STATE) {
      for (const char *name : {"a.db", "DLMDB", "kemo_metadata.db"}) {
        ASSERT_EQ(addDBInfoToSyncList(0, name), 0);
      }
    }
    if (c.registered >= 0) registerDb(c.db, static_cast<uint64_t>(c.registered));
    if (c.onNeedList) {
      ASSERT_EQ(addForceSyncList(c.db, getNeedForceSyncList()), 0);
    }
    g_pushResult = c.pushResult;
    for (size_t i = 0; i < c.reports.size(); i++) {
      const Report &r = c.reports[i];
      SyncDbInfo request{r.node, c.db, r.version, r.synced, 1, r.clusterEpoch, r.snapshotEpoch, r.force};
      // The fields start with values no row expects, and a null name, so the checks below fail if
      // a decision leaves one of them unwritten.
      SyncNodeInfo answer{99, 99, nullptr};
      decideSyncSnapshotReport(r.sender, &request, &answer);
      EXPECT_EQ(answer.result, r.wantResult) << "report " << i;
      EXPECT_EQ(answer.sourceNode, r.wantSource) << "report " << i;
      EXPECT_STREQ(answer.dbName, c.db) << "report " << i;
    }
    EXPECT_EQ(g_pushes.size(), c.wantPushes);
    if (c.wantPushes > 0) {
      EXPECT_EQ(g_pushes[0], std::string(c.db) + "@1/0");
    }
  }
}

// Covers both ways a name gets in: registration on this node and a report from another node. The
// names climb out of the directory, contain a slash, are empty, start with a dash, or have 33
// characters, which do not fit the 32-byte dbName.
TEST_F(SnapshotSyncTest, UnsafeNamesAreRefused) {
  for (const char *name : {"../x", "a/b", "", "-x", "a_very_long_database_name_of_32_c"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(addDBInfoToSyncList(0, name), -1);
    SyncDbInfo request{1, name, 5, 0, 1, kEpoch, 0, 0};
    SyncNodeInfo answer{};
    // The sender matches the named node and the epoch is current, so the refusal can come only
    // from the name.
    decideSyncSnapshotReport(1, &request, &answer);
    EXPECT_EQ(answer.result, KEMO_SNAPSHOT_RESULT_REJECT);
  }
}

// ---- the waiting loop ----------------------------------------------------------------------------

uint64_t g_nowNs = 0;
// How far one pause moves the fake clock, whatever tick count is asked for. 100 ms equals the real
// pause of 10 ticks of 10 ms; a larger step makes the time limit arrive before the pass limit.
uint64_t g_tickNs = 0;
uint32_t g_sleeps = 0;
uint64_t fakeNow() { return g_nowNs; }
// Moves the clock instead of waiting, so 300 passes take no real time. It also pins the length of
// the loop's pause at 10 ticks.
void fakeSleep(uint32_t ticks) {
  EXPECT_EQ(ticks, 10u);
  g_sleeps++;
  g_nowNs += g_tickNs;
}

// The master's answer, in this process: node 1 reports too, then this
// node's report is decided and its answer applied as the bus would.
uint16_t g_forceResult = 0;
uint32_t g_sends = 0;
// Node 1's report is a copy of this node's with only nodeId changed, so the versions agree. It is
// decided first, so that both work nodes have reported when node 0's turn comes and the answer is
// not pending. The reply is applied before this returns, so the context is already complete when
// the reporter waits on it. The reply is freed by procSyncSnapshotAck; the report stays the
// caller's.
int32_t answerInProcess(uint16_t master, ArchiveObj *report, SyncContext *context) {
  EXPECT_EQ(master, 0);
  g_sends++;
  ArchiveObj *reply = createArchiveObj();
  uint64_t opcode = 0;
  std::vector<std::string> names;
  while (IArchiveStartObjOper(report, &opcode) == 0) {
    SyncDbInfo request{};
    EXPECT_EQ(getSyncDBInfoFromArch(report, &request), 0);
    SyncDbInfo peer = request;
    peer.nodeId = 1;
    SyncNodeInfo ignored{};
    decideSyncSnapshotReport(1, &peer, &ignored);
    SyncNodeInfo answer{};
    decideSyncSnapshotReport(0, &request, &answer);
    // Replaces only the answer sent to this node, after the real decision has been made; the
    // master's own records keep what was decided.
    if (g_forceResult != 0) answer.result = g_forceResult;
    names.emplace_back(answer.dbName);
    answer.dbName = names.back().c_str();
    EXPECT_EQ(addSyncNodeInfoToArch(reply, &answer), 0);
  }
  (void)procSyncSnapshotAck(0, reply, context);
  return 0;
}
// Returns -1 without completing the context: no answer will follow, so the reporter must not wait
// for one. The loop keeps retrying until one of its limits ends it.
int32_t sendFails(uint16_t, ArchiveObj *, SyncContext *) {
  g_sends++;
  return -1;
}

class SnapshotLoopTest : public SnapshotSyncTest {
 protected:
  // The base SetUp must run first, since its reset() sets the clock, sleep and send hooks to null.
  // The counters and g_forceResult are not part of reset() and are cleared here.
  void SetUp() override {
    SnapshotSyncTest::SetUp();
    g_nowNs = 1000;
    g_tickNs = 100000000ULL;  // 100 ms a pass
    g_sleeps = 0;
    g_sends = 0;
    g_forceResult = 0;
    snapshotSyncTestSetClock(fakeNow);
    snapshotSyncTestSetSleep(fakeSleep);
    snapshotSyncTestSetSend(answerInProcess);
    ASSERT_EQ(addDBInfoToSyncList(0, "a.db"), 0);
  }
};

// "done.db" is on both force lists and "open.db" only on the need list. A successful row drops the
// finished one from both lists and keeps the unfinished one, so a copy still owed is not
// forgotten.
TEST_F(SnapshotLoopTest, EndsWhenEveryNodeIsInSyncAndFiltersTheForcedCopies) {
  ASSERT_EQ(addForceSyncList("done.db", getNeedForceSyncList()), 0);
  ASSERT_EQ(addForceSyncList("done.db", getCompleteForceSyncList()), 0);
  ASSERT_EQ(addForceSyncList("open.db", getNeedForceSyncList()), 0);
  EXPECT_EQ(startKemoSnapshotCheck(), 0);
  EXPECT_GE(g_sends, 1u);
  EXPECT_EQ(statusOf("a.db"), KEMO_SNAPSHOT_SYNC_DONE) << "the entry stays for later joiners";
  EXPECT_FALSE(isInForceSyncList("done.db", getNeedForceSyncList()));
  EXPECT_TRUE(isInForceSyncList("open.db", getNeedForceSyncList()));
  EXPECT_FALSE(isInForceSyncList("done.db", getCompleteForceSyncList()));
}

// Each row ends the loop by a different condition and expects -1, its log line, its number of
// pauses and an emptied sync list. The 300-pass row uses 100 ms a pass, 30 s in all, so the time
// limit cannot end it first. With 1 s a pass, 60 pauses reach exactly 60 s and the loop still goes
// on; the 61st takes it past the limit, far below 300 passes.
TEST_F(SnapshotLoopTest, GivesUpAndRollsBack) {
  struct Case {
    const char *what;
    uint16_t master;
    uint32_t online;
    uint64_t tickNs;
    bool sendFails;
    uint16_t forceResult;
    const char *line;
    // 0 means the loop gave up before its first pause, as with no master or a node down. The
    // rejected database takes one pause, because its status is acted on only in the pass after the
    // answer.
    uint32_t wantSleeps;
    bool mirror;  // the NVRAM row, whose work nodes are the node map's
  };
  const Case cases[] = {
      {"no master", kNone, 0x3, 100000000ULL, false, 0, "retry snapshot 0 times, master ID 65535", 0, true},
      {"a work node is down", 0, 0x1, 100000000ULL, false, 0, "some node is down stop sync.", 0, false},
      {"after 300 passes", 0, 0x3, 100000000ULL, true, 0, "retry snapshot 300 times", 300, false},
      {"after 60 s", 0, 0x3, 1000000000ULL, true, 0, "retry snapshot 61 times", 61, false},
      {"a rejected database", 0, 0x3, 100000000ULL, false, 4, "status(4), snapshot should return early.", 1,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    // Virtual, so this is the loop fixture's SetUp: it puts back answerInProcess, the 100 ms step
    // and the "a.db" entry. The row's cluster, monitor view and hooks must follow it or they would
    // be overwritten.
    SetUp();
    // Created anew for each row, so a line logged by an earlier row cannot satisfy this one.
    DbgLogCaptureOnTestClock log;
    setCluster(c.master);
    clusterSetMonitorView(c.master, c.online);
    g_tickNs = c.tickNs;
    g_forceResult = c.forceResult;
    if (c.sendFails) snapshotSyncTestSetSend(sendFails);
    EXPECT_EQ(c.mirror ? startKemoMirrSnapCheck() : startKemoSnapshotCheck(), -1);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(g_sleeps, c.wantSleeps);
    SnapshotDbInfo dbs[2];
    EXPECT_EQ(getSyncListDbs(dbs, 2), 0u) << "rolled back";
  }
}

// SetUp has put "a.db" on the list, so zero sends shows that the row was skipped and not that
// there was nothing to report.
TEST_F(SnapshotLoopTest, SingleNodeSkipsTheRow) {
  KemoClsInfo info = kemoClsInfoInitial(0);
  info.masterId = 0;
  info.nodeMap = 0x1;
  kemoClsInfoTestSet(&info);
  EXPECT_EQ(startKemoSnapshotCheck(), 0);
  EXPECT_EQ(g_sends, 0u);
}

// ---- the node's handling of answers ----------------------------------------------------------------------

// A fetch script that copies "<remote path>.peer" (the peer's copy) into the directory.
void writeFetchScript(const std::string &dir) {
  // Both "nodes" share one file system and one path, so the peer's copy is told apart by the
  // ".peer" suffix. The script takes the remote path as $2 and the target directory as $3, and
  // stores the copy under the plain file name. A newly written file has no execute permission,
  // hence the chmod.
  std::string path = dir + "/os_get_file.sh";
  std::ofstream out(path);
  out << "#!/bin/sh\ncp -- \"$2.peer\" \"$3/$(basename \"$2\")\"\n";
  out.close();
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
}

SyncContext *g_context = nullptr;

// Passes a one-operation reply through the real handler and returns its result. The handler frees
// the reply, so only the context is released here.
int32_t applyAnswer(uint16_t result, uint16_t source, const char *name) {
  ArchiveObj *reply = createArchiveObj();
  SyncNodeInfo answer{result, source, name};
  EXPECT_EQ(addSyncNodeInfoToArch(reply, &answer), 0);
  g_context = allocSyncContext();
  int32_t ret = procSyncSnapshotAck(0, reply, g_context);
  // The handler has already returned, so this wait ends at once if it notified the context. That
  // is required on failure as well, since the start-flow thread would otherwise stay blocked.
  EXPECT_EQ(waitSyncContext(g_context), 0);
  EXPECT_EQ(g_context->result, ret);
  freeSyncContext(g_context);
  return ret;
}

TEST_F(SnapshotSyncTest, FetchedCopyReplacesTheFileOnlyWhenSound) {
  struct Case {
    const char *what;
    bool peerIsDb;
    int32_t wantRet;
    uint16_t wantStatus;
    const char *wantMarker;
    // The -wal and -shm files belong to the database file beside them. They must go when that file
    // is replaced, since SQLite could apply an old log to the new file, and must stay when the old
    // file is kept.
    bool wantOldLogs;
  };
  const Case cases[] = {
      {"a sound copy replaces the file and the old journal files", true, 0, KEMO_SNAPSHOT_SYNC_READY, "peer",
       false},
      {"a broken copy leaves the old file as it was", false, -1, KEMO_SNAPSHOT_SYNC_NOT, "old", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Comes after SetUp, whose reset() clears the script directory.
    fileCopyTestSetScriptDir(m_root.path().c_str());
    writeFetchScript(m_root.path());
    ASSERT_EQ(addDBInfoToSyncList(0, "a.db"), 0);
    char file[KEMO_DB_PATH_SIZE];
    ASSERT_EQ(getDbFilePath(0, "a.db", file), 0);
    ASSERT_EQ(makeDbDirectory(0, "a.db"), 0);
    writeDb(file, 10, "old");
    // Written only after writeDb has closed the database, so SQLite does not meet these fake
    // journal files while it creates the old copy.
    std::ofstream(std::string(file) + "-wal") << "stale log";
    std::ofstream(std::string(file) + "-shm") << "stale index";
    if (c.peerIsDb) {
      writeDb(std::string(file) + ".peer", 3000, "peer");
    } else {
      // The script copies this file without error, so the -1 comes from the check of the fetched
      // content and not from a failed fetch.
      std::ofstream(std::string(file) + ".peer") << "this is not a database, only text of the right length";
    }
    // Source 1 is the other node, which makes the handler fetch. With source 0, this node itself,
    // the entry becomes ready without a copy.
    EXPECT_EQ(applyAnswer(KEMO_SNAPSHOT_RESULT_COPY, 1, "a.db"), c.wantRet);
    EXPECT_EQ(statusOf("a.db"), c.wantStatus);
    // The journal files are checked before markerOf opens the database, because SQLite may itself
    // use or change -wal and -shm files it finds there.
    EXPECT_EQ(pathExists(std::string(file) + "-wal"), c.wantOldLogs);
    EXPECT_EQ(pathExists(std::string(file) + "-shm"), c.wantOldLogs);
    EXPECT_EQ(markerOf(file), c.wantMarker);
    char dir[KEMO_DB_PATH_SIZE];
    ASSERT_EQ(getDbDirPath(0, "a.db", dir), 0);
    EXPECT_FALSE(pathExists(std::string(dir) + "/kemo_fetch.tmp")) << "no temporary left";
  }
}

// A new entry has status 5, so the rows marked unchanged expect 5 again. "a.db" is also put on the
// need list each time, and only result 6 may take it off: a pushed copy fulfils the force, while
// result 2 or a copy from this node does not.
TEST_F(SnapshotSyncTest, AnswersMoveTheStatus) {
  struct Case {
    const char *what;
    uint16_t result;
    uint16_t source;
    uint16_t wantStatus;
  };
  const Case cases[] = {
      {"in sync", 2, kNone, KEMO_SNAPSHOT_SYNC_DONE},
      {"copy from this node: ready", 1, 0, KEMO_SNAPSHOT_SYNC_READY},
      {"pushed: ready", 6, 0, KEMO_SNAPSHOT_SYNC_READY},
      {"rejected", 4, kNone, KEMO_SNAPSHOT_SYNC_REJECT},
      {"pending: unchanged", 0, kNone, KEMO_SNAPSHOT_SYNC_NOT},
      {"master failure: unchanged", 3, kNone, KEMO_SNAPSHOT_SYNC_NOT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_EQ(addDBInfoToSyncList(0, "a.db"), 0);
    ASSERT_EQ(addForceSyncList("a.db", getNeedForceSyncList()), 0);
    EXPECT_EQ(applyAnswer(c.result, c.source, "a.db"), 0);
    EXPECT_EQ(statusOf("a.db"), c.wantStatus);
    EXPECT_EQ(isInForceSyncList("a.db", getNeedForceSyncList()), c.result != 6)
        << "a push completes the force";
  }
  // The list still holds only "a.db" from the last row, so an answer for another name is a
  // failure; applyAnswer also checks that the waiting context gets that failure.
  EXPECT_EQ(applyAnswer(2, kNone, "unknown.db"), -1);
}

// With result 6 the new file is already in place when the answer arrives, so the node only has to
// remove the journal files left from its previous copy. The marker shows that the database file
// itself is kept.
TEST_F(SnapshotSyncTest, PushedCopyLosesTheOldJournalFiles) {
  ASSERT_EQ(addDBInfoToSyncList(0, "a.db"), 0);
  char file[KEMO_DB_PATH_SIZE];
  ASSERT_EQ(getDbFilePath(0, "a.db", file), 0);
  ASSERT_EQ(makeDbDirectory(0, "a.db"), 0);
  writeDb(file, 10, "pushed");
  std::ofstream(std::string(file) + "-wal") << "stale log";
  std::ofstream(std::string(file) + "-shm") << "stale index";
  EXPECT_EQ(applyAnswer(KEMO_SNAPSHOT_RESULT_READY, 0, "a.db"), 0);
  EXPECT_FALSE(pathExists(std::string(file) + "-wal"));
  EXPECT_FALSE(pathExists(std::string(file) + "-shm"));
  EXPECT_EQ(markerOf(file), "pushed");
}

}  // namespace
