// Tests of the online-upgrade events, the service schema version, the
// schema replay of the upgrade file into real SQLite files (through the
// registry's pools and the storage operations) and the degrade list.
#include "control/upgrade.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/inst_manager.h"
#include "messaging/result_payload.h"
#include "platform/kemo_mem.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/serv_test_log.h"
#include "state/start_feature.h"
#include "storage/sqlite_ops.h"
#include "syslib/vask/vask.h"
#include "virtualdb/vir_db_info.h"
#include "virtualdb/vir_upgrade.h"

namespace {

// Lies 37 below KEMO_CURRENT_SCHEMA_VERSION (20170937), so upgrade lines of versions 20170901 to
// 20170937 apply to a file made at this version. The tests pick their line versions around these
// two ends, so moving either constant changes which lines should run.
constexpr uint32_t kOldSchema = 20170900;
constexpr uint32_t kCurrent = KEMO_CURRENT_SCHEMA_VERSION;

// Guards the recorded operations and the result the hook hands back, so that the hook and the test
// body may run on different threads.
std::mutex s_opLock;
std::vector<uint32_t> s_queuedOps;
int32_t s_queueResult = 0;

// Stands in for the monitor client while the fixture is active. The operation is recorded before
// s_queueResult is returned, so a test that makes queueing fail can still see the attempt. The
// expectations pin the rest of the call: service 1073, and no payload.
int32_t captureMonOp(uint32_t service, uint32_t reserved, uint32_t operation, void *data, uint32_t length) {
  EXPECT_EQ(1073u, service);
  EXPECT_EQ(0u, reserved);
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0u, length);
  std::lock_guard<std::mutex> guard(s_opLock);
  s_queuedOps.push_back(operation);
  return s_queueResult;
}

// Returns a copy made under the lock, so callers compare a stable list without holding it.
std::vector<uint32_t> queuedOps() {
  std::lock_guard<std::mutex> guard(s_opLock);
  return s_queuedOps;
}

// A database file as the server keeps it: the version row at schema version.
void makeDbFile(const std::string &path, uint32_t schema) {
  // The ASSERT macros return from this helper only, and the calling test carries on. A failed
  // setup is therefore reported here first and may be followed by further failures in the caller.
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  // The single row holds version 0 and the wanted schema version, which is what schemaOf reads
  // back. The table base gives the upgrade lines something that already exists, to alter or to
  // collide with.
  std::string sql =
      "CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);"
      "INSERT INTO db_snapshot_version_tbl VALUES(0, " +
      std::to_string(schema) +
      ");"
      "CREATE TABLE base(a INTEGER);";
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

// Gives -1 when the file cannot be opened, the statement cannot be prepared or no row comes back.
// A query on a missing table or column thus yields -1, which differs from a count of 0. The
// read-only open also keeps a mistyped path from creating an empty database.
int64_t queryInt(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt *stmt = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  // The statement must be finalized before the close, because sqlite3_close refuses a connection
  // that still has one. Finalizing the null pointer left by a failed prepare does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

int64_t schemaOf(const std::string &path) {
  return queryInt(path, "SELECT schema_version FROM db_snapshot_version_tbl;");
}

// Counts by exact name, so a failed query (-1) reads as "no such table". The name is pasted
// between single quotes and must not contain one itself.
bool hasTable(const std::string &path, const std::string &table) {
  return queryInt(path, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" + table + "';") ==
         1;
}

// Builds only the in-memory record; the version inside the database file is set separately by
// makeDbFile, and the two should agree. The struct starts zeroed and each copy stops one byte
// short, so a long name is cut but stays terminated. Priority 2 is the one the start check tests
// ask for.
DbInstance record(int32_t dbId, const char *name, const char *type, uint32_t schema) {
  DbInstance inst = {};
  strncpy(inst.dbName, name, sizeof(inst.dbName) - 1);
  strncpy(inst.dbType, type, sizeof(inst.dbType) - 1);
  inst.dbId = dbId;
  inst.paxosId = -1;
  inst.storeType = KEMO_DB_STORE_DISK;
  inst.schemaVersion = schema;
  inst.startPriority = 2;
  return inst;
}

class UpgradeTest : public ::testing::Test {
 protected:
  // The modules under test keep process-wide state, so it is put back to a known start before each
  // test instead of relying on the previous one having finished properly. In particular the
  // service version has to go through its reset hook, since the setter refuses to go down.
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    {
      std::lock_guard<std::mutex> guard(s_opLock);
      s_queuedOps.clear();
      s_queueResult = 0;
    }
    servStateTestReset();
    kemoClsInfoTestReset();
    instTestReset();
    vaskTestReset();
    upgradeTestResetServiceVersion();
    upgradeTestResetDegradeDbs();
    upgradeTestSetMonOpQueue(captureMonOp);
    m_upgradeFile = m_dir.join("kemo_upgrade.sql");
    // Files written by the test belong to the user running it, so that uid is named as the
    // required owner. With the default of 0 the replay would refuse the file unless the tests ran
    // as root.
    upgradeTestSetFile(m_upgradeFile.c_str(), static_cast<uint32_t>(getuid()));
    ASSERT_EQ(0, initSqlite());
  }
  // Runs before the members are destroyed, so the upgrade path hook is back to null while
  // m_upgradeFile still exists, and the registry is reset while the temporary directory is still
  // there.
  void TearDown() override {
    upgradeTestSetFile(nullptr, 0);
    upgradeTestSetMonOpQueue(nullptr);
    upgradeTestResetDegradeDbs();
    instTestReset();
    vaskTestReset();
    kemoClsInfoTestReset();
    servStateTestReset();
  }

  // The mode is set with chmod after the stream is closed, because the umask can remove write bits
  // when a file is created and opening an existing file leaves its mode as it was. The
  // group-writable and world-writable cases depend on getting exactly the bits they ask for.
  void writeUpgradeFile(const std::vector<std::string> &lines, mode_t mode = 0644) {
    std::ofstream out(m_upgradeFile, std::ios::trunc);
    for (const std::string &line : lines) out << line << "\n";
    out.close();
    ASSERT_EQ(0, chmod(m_upgradeFile.c_str(), mode));
  }
  // Registers a disk database whose disk copy (and cache copy, when asked)
  // are files of the test directory at kOldSchema.
  std::string addDb(int32_t dbId, const char *name, const char *type, bool withCache = false) {
    // The files are named after the database, so a name may be used once per test: makeDbFile
    // would fail to create its tables in a file that already has them. The disk path is returned,
    // and cachePath gives the other one.
    std::string disk = m_dir.join(std::string(name) + ".disk");
    std::string cache = m_dir.join(std::string(name) + ".cache");
    makeDbFile(disk, kOldSchema);
    if (withCache) makeDbFile(cache, kOldSchema);
    DbInstance inst = record(dbId, name, type, kOldSchema);
    inst.isSupportCache = withCache ? 1 : 0;
    // The slots are positional: disk copy first, cache copy second, and the third is left null
    // here. The cache slot must agree with isSupportCache set above.
    const char *paths[KEMO_DB_POOL_NUM] = {disk.c_str(), withCache ? cache.c_str() : nullptr, nullptr};
    EXPECT_EQ(0, instTestAddDbInst(&inst, paths));
    return disk;
  }
  std::string cachePath(const char *name) { return m_dir.join(std::string(name) + ".cache"); }

  // Publishes cluster information with node 0 as master. In the write-through test, writeMode 2 is
  // write through and 1 is write back, and feature carries KEMO_FEATURE_NVRAM.
  static void setCluster(uint64_t feature, uint16_t writeMode) {
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.masterId = 0;
    info.startWorkFeature = feature;
    info.writeMode = writeMode;
    kemoClsInfoTestSet(&info);
  }

  TestTmpDir m_dir;
  std::string m_upgradeFile;
};

// The three handlers share one signature, which lets a table row name the handler to call. It also
// lets a row pair a handler with an event id that is not its own.
typedef void (*EventHandler)(uint32_t eventId, const void *data, uint32_t length);
constexpr EventHandler kBitmap = processUpgradeBitMap;
constexpr EventHandler kStatus = processUpgradeState;
constexpr EventHandler kFinish = processSysNotifyUpgradeFini;

// Checks the state moves as a table. Event 53 moves 3 to 6 and leaves state 2 alone. In state 6,
// event 54 with {2, 0, 0} returns to 3, queues operation 30 and raises the version to kCurrent,
// while {3, 0, 0} returns to 3 with neither of these. Event 108 returns 6 to 3 and leaves 2 alone.
// A wrong id, a short payload or another type changes nothing.
TEST_F(UpgradeTest, EventsMoveTheServerStateAndCommitTheUpgrade) {
  struct Case {
    const char *name;
    uint16_t stateBefore;
    EventHandler handler;
    uint32_t eventId;
    UpgradeStatusEvent status;  // payload of event 54; the others get 8 bytes of it
    uint32_t length;
    uint16_t stateAfter;
    std::vector<uint32_t> ops;
    uint32_t serviceVersion;
    // The log line alone does not show that an event took effect. A commit with flag 1, or one
    // received in state 3, logs the same "OK" text as a real commit, so the state, operations and
    // version have to be compared as well.
    const char *logLine;
  } cases[] = {
      {"53 in state 2", 2, kBitmap, 53, {1, 0, 0}, 8, 2, {}, 0, "Process upgrade bitmap(1) OK."},
      {"53 in state 3", 3, kBitmap, 53, {1, 0, 0}, 8, 6, {}, 0, "Process upgrade bitmap(1) OK."},
      {"53 without payload",
       3,
       kBitmap,
       53,
       {1, 0, 0},
       0,
       3,
       {},
       0,
       "Event EVENT_ONLINE_UPGRADE parameter error."},
      {"53 handler given another id",
       3,
       kBitmap,
       54,
       {1, 0, 0},
       8,
       3,
       {},
       0,
       "Event EVENT_ONLINE_UPGRADE not match."},
      {"54 commit in state 6",
       6,
       kStatus,
       54,
       {2, 0, 0},
       12,
       3,
       {30},
       kCurrent,
       "Process upgrade state(2) and type(0) OK."},
      {"54 finish in state 6",
       6,
       kStatus,
       54,
       {3, 0, 0},
       12,
       3,
       {},
       0,
       "Process upgrade state(3) and type(0) OK."},
      {"54 commit with flag",
       6,
       kStatus,
       54,
       {2, 0, 1},
       12,
       6,
       {},
       0,
       "Process upgrade state(2) and type(0) OK."},
      {"54 other mode", 6, kStatus, 54, {2, 1, 0}, 12, 6, {}, 0, "Not care about other upgrade mode."},
      {"54 commit outside an upgrade",
       3,
       kStatus,
       54,
       {2, 0, 0},
       12,
       3,
       {},
       0,
       "Process upgrade state(2) and type(0) OK."},
      {"54 short payload",
       6,
       kStatus,
       54,
       {2, 0, 0},
       8,
       6,
       {},
       0,
       "Event EVENT_CLS_SET_UPGRADE_STATUS parameter error."},
      {"54 handler given another id",
       6,
       kStatus,
       53,
       {2, 0, 0},
       12,
       6,
       {},
       0,
       "Event EVENT_CLS_SET_UPGRADE_STATUS not match."},
      {"108 in state 6",
       6,
       kFinish,
       108,
       {0, 0, 0},
       0,
       3,
       {},
       0,
       "Receive sys notify kemo upgrade finish success"},
      {"108 in state 2",
       2,
       kFinish,
       108,
       {0, 0, 0},
       0,
       2,
       {},
       0,
       "Receive sys notify kemo upgrade finish success"},
      {"108 handler given another id",
       6,
       kFinish,
       54,
       {0, 0, 0},
       0,
       6,
       {},
       0,
       "Event EVENT_UPGRADE_NOTIFY_KEMO_START_WORK not match."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServLogCapture log;
    // Needed in each round because the version never goes down by itself: after the commit row it
    // would stay at kCurrent, and the later rows that expect 0 would fail.
    upgradeTestResetServiceVersion();
    {
      std::lock_guard<std::mutex> guard(s_opLock);
      s_queuedOps.clear();
    }
    setKemoServState(c.stateBefore);
    // A row with length 0 passes a null pointer too, as an event without payload would. The 8-byte
    // rows hand over only the first two fields of the status.
    c.handler(c.eventId, c.length != 0 ? &c.status : nullptr, c.length);
    EXPECT_EQ(c.stateAfter, getKemoServState());
    EXPECT_EQ(c.ops, queuedOps());
    EXPECT_EQ(c.serviceVersion, getServiceSchemaVersion());
    EXPECT_EQ(1u, log.count(c.logLine));
  }
}

// Follows one upgrade from start to commit on a master, without resetting between the events: 3 to
// 6 on the bitmap, then back to 3 on the commit, with the version going from 20170900 to 20170937.
// The bitmap is 4 bytes here and 8 in the table above, so its handler accepts differing lengths.
TEST_F(UpgradeTest, UpgradeOfAWorkingMasterQueuesTheCommitAndRaisesTheSchema) {
  setCluster(0, 1);
  setKemoServState(KEMO_NORMAL_STATE);
  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  ASSERT_EQ(0, setServiceSchemaVersion(kOldSchema));
  uint8_t bitmap[4] = {0x01, 0, 0, 0};
  processUpgradeBitMap(KEMO_EVENT_ONLINE_UPGRADE, bitmap, sizeof(bitmap));
  EXPECT_EQ(KEMO_UPGRADE_STATE, getKemoServState());
  UpgradeStatusEvent commit = {2, 0, 0};
  processUpgradeState(KEMO_EVENT_CLS_SET_UPGRADE_STATUS, &commit, sizeof(commit));
  EXPECT_EQ(KEMO_NORMAL_STATE, getKemoServState());
  EXPECT_EQ(std::vector<uint32_t>{30}, queuedOps());
  EXPECT_EQ(kCurrent, getServiceSchemaVersion());
}

// A failure to queue operation 30 is logged but does not stop the commit, so the local schema
// version is raised regardless. Code that reads the version therefore cannot take it as proof that
// the operation was queued.
TEST_F(UpgradeTest, FailedCommitQueueingIsLoggedAndTheSchemaStillRises) {
  ServLogCapture log;
  s_queueResult = -1;
  setKemoServState(KEMO_UPGRADE_STATE);
  UpgradeStatusEvent commit = {2, 0, 0};
  processUpgradeState(KEMO_EVENT_CLS_SET_UPGRADE_STATUS, &commit, sizeof(commit));
  EXPECT_EQ(1u, log.count("add oper failed."));
  EXPECT_EQ(kCurrent, getServiceSchemaVersion());
}

// Only a lower value is refused, and the refusal leaves the stored version untouched. Setting the
// same value again succeeds, so repeating a commit is not an error.
TEST_F(UpgradeTest, ServiceSchemaVersionIsNeverLowered) {
  EXPECT_EQ(0, setServiceSchemaVersion(kOldSchema));
  EXPECT_EQ(-1, setServiceSchemaVersion(kOldSchema - 1));
  EXPECT_EQ(kOldSchema, getServiceSchemaVersion());
  EXPECT_EQ(0, setServiceSchemaVersion(kOldSchema));
  EXPECT_EQ(0, setServiceSchemaVersion(kCurrent));
  EXPECT_EQ(kCurrent, getServiceSchemaVersion());
}

// The window excludes its lower end and includes its upper one. For a database at 20170910, a line
// of 20170910 is skipped and 20170911 runs; 20170937 still runs and 20170938 does not. The filter
// takes all its inputs as arguments, so this test needs no fixture.
TEST(UpgradeLineFilter, AppliesInsideTheVersionWindowToTheExactType) {
  struct Case {
    uint64_t lineVersion;
    const char *lineType;
    uint32_t from;
    const char *dbType;
    // Limits how many characters are compared, but the lengths are checked first. With a limit of
    // 6, "cfg_dbx" and "cfg_db" share their first six characters and still do not match, because
    // their lengths are 7 and 6.
    uint32_t compareLen;
    bool applies;
  } cases[] = {
      {20170901, "cfg_db", 20170910, "cfg_db", 128, false},   // below the database's version
      {20170910, "cfg_db", 20170910, "cfg_db", 128, false},   // at it
      {20170911, "cfg_db", 20170910, "cfg_db", 128, true},    // between it and the current version
      {20170937, "cfg_db", 20170910, "cfg_db", 128, true},    // the current version itself
      {20170938, "cfg_db", 20170910, "cfg_db", 128, false},   // beyond the current version
      {20170911, "other", 20170910, "cfg_db", 128, false},    // another type
      {20170911, "cfg_dbx", 20170910, "cfg_db", 128, false},  // one character longer
      {20170911, "cfg_d", 20170910, "cfg_db", 128, false},    // one character shorter
      {20170911, "cfg_dbx", 20170910, "cfg_db", 6, false},    // longer even within the compared length
      {0, "cfg_db", 0, "cfg_db", 32, false},                  // version 0 (unreadable number)
      {1, "cfg_db", 0, "cfg_db", 32, true},
      {20170911, nullptr, 20170910, "cfg_db", 128, false},
  };
  for (const Case &c : cases) {
    // Adding a null char pointer to a std::string is undefined, so the row with a null type is
    // given a printable label.
    SCOPED_TRACE(std::to_string(c.lineVersion) + " " + (c.lineType != nullptr ? c.lineType : "(null)"));
    EXPECT_EQ(c.applies, isUpgradeLineApplicable(c.lineVersion, c.lineType, c.from, c.dbType, c.compareLen));
  }
}

// Fields in a line are separated by "::" as version, type, SQL and an optional table name. The
// test also covers an empty line, a line without the table name, and one line holding two
// statements. From 20170900, the cfg_db lines of 20170920 and 20170937 run; 20170900 itself and
// 20170938 fall outside the window.
TEST_F(UpgradeTest, ReplayRunsOnlyTheNewerLinesOfTheTypeThenMarksTheFile) {
  std::string disk = addDb(5, "db5", "cfg_db");
  writeUpgradeFile({
      "20170800::cfg_db::CREATE TABLE t_below(a INTEGER);::t_below",
      "20170900::cfg_db::CREATE TABLE t_at(a INTEGER);::t_at",
      "20170920::cfg_db::CREATE TABLE t_between(a INTEGER);::t_between",
      "",
      "20170937::cfg_db::ALTER TABLE base ADD COLUMN b INTEGER;",
      "20170937::cfg_db::CREATE TABLE t_current(a INTEGER); CREATE INDEX i_current ON "
      "t_current(a);::t_current",
      "20170938::cfg_db::CREATE TABLE t_above(a INTEGER);::t_above",
      "20170920::other_db::CREATE TABLE t_other(a INTEGER);::t_other",
      "20170920::cfg_dbx::CREATE TABLE t_longer(a INTEGER);::t_longer",
  });
  ASSERT_EQ(0, processDatabaseUpgrade(kOldSchema, 5, "cfg_db"));
  for (const char *table : {"t_between", "t_current"}) EXPECT_TRUE(hasTable(disk, table)) << table;
  for (const char *table : {"t_below", "t_at", "t_above", "t_other", "t_longer"}) {
    EXPECT_FALSE(hasTable(disk, table)) << table;
  }
  // Counts a column of an empty table, so the answer is 0 if b exists. If the column had not been
  // added, the statement would not prepare and queryInt would return -1.
  EXPECT_EQ(0, queryInt(disk, "SELECT count(b) FROM base;")) << "the added column exists";
  EXPECT_EQ(1, queryInt(disk, "SELECT count(*) FROM sqlite_master WHERE name='i_current';"));
  EXPECT_EQ(kCurrent, schemaOf(disk));
}

// The first two lines make SQLite report that the table exists and that the column name is a
// duplicate. The replay accepts both and goes on to the third line. This matters because a run
// that fails part way keeps its earlier changes and the old version mark, so the next run meets
// those same lines again.
TEST_F(UpgradeTest, ReplayOfLinesAlreadyAppliedSucceeds) {
  std::string disk = addDb(5, "db5", "cfg_db");
  writeUpgradeFile({
      "20170920::cfg_db::CREATE TABLE base(a INTEGER);",
      "20170921::cfg_db::ALTER TABLE base ADD COLUMN a INTEGER;",
      "20170922::cfg_db::CREATE TABLE t_after(a INTEGER);",
  });
  ASSERT_EQ(0, processUpgradeFileOfDbtype(5, kOldSchema, "cfg_db"));
  EXPECT_TRUE(hasTable(disk, "t_after"));
  EXPECT_EQ(kCurrent, schemaOf(disk));
}

// Places a bad line between two good ones. The line before it keeps its effect, the line after it
// is not run, and the version stays at 20170900, so a later attempt starts again from the same
// point. Unlike an existing table or column, a syntax error, a missing table and a constraint
// violation are not tolerated.
TEST_F(UpgradeTest, FailedStatementFailsTheUpgradeAndLeavesTheFileUnmarked) {
  struct Case {
    const char *name;
    const char *badLine;
  } cases[] = {
      {"syntax error", "20170920::cfg_db::CREATE TABLE (;"},
      {"missing table", "20170920::cfg_db::INSERT INTO no_such_table VALUES(1);"},
      {"constraint",
       "20170920::cfg_db::CREATE TABLE u(a UNIQUE); INSERT INTO u VALUES(1); INSERT INTO u VALUES(1);"},
  };
  // A new id, and a name derived from it, give each case its own files and registry entry, so
  // nothing applied in an earlier case can affect the next.
  int32_t dbId = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "db" + std::to_string(dbId);
    std::string disk = addDb(dbId, name.c_str(), "cfg_db");
    writeUpgradeFile({"20170910::cfg_db::CREATE TABLE t_before(a INTEGER);", c.badLine,
                      "20170930::cfg_db::CREATE TABLE t_after(a INTEGER);"});
    EXPECT_EQ(-1, processDatabaseUpgrade(kOldSchema, dbId, "cfg_db"));
    EXPECT_TRUE(hasTable(disk, "t_before"));
    EXPECT_FALSE(hasTable(disk, "t_after"));
    EXPECT_EQ(kOldSchema, schemaOf(disk));
    dbId++;
  }
}

// The file is refused when its group or others may write to it, when another user owns it, or when
// it is missing. A refusal fails the upgrade with -1 before any statement runs, and so the
// database keeps both its tables and its old version. Modes 0644 and 0444 pass.
TEST_F(UpgradeTest, UpgradeFileIsUsedOnlyWhenTrusted) {
  struct Case {
    const char *name;
    mode_t mode;
    bool trustOwner;
    bool removed;
    int32_t result;
  } cases[] = {
      {"owner-writable only", 0644, true, false, 0}, {"read-only", 0444, true, false, 0},
      {"group-writable", 0664, true, false, -1},     {"world-writable", 0646, true, false, -1},
      {"another owner", 0644, false, false, -1},     {"missing", 0644, true, true, -1},
  };
  int32_t dbId = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "db" + std::to_string(dbId);
    std::string disk = addDb(dbId, name.c_str(), "cfg_db");
    writeUpgradeFile({"20170920::cfg_db::CREATE TABLE t_new(a INTEGER);"}, c.mode);
    if (c.removed) {
      ASSERT_EQ(0, unlink(m_upgradeFile.c_str()));
    }
    // Changing the expected owner instead of the file's real owner avoids chown, which needs
    // privileges a test run may lack.
    upgradeTestSetFile(m_upgradeFile.c_str(), c.trustOwner ? getuid() : getuid() + 1);
    EXPECT_EQ(c.result, processDatabaseUpgrade(kOldSchema, dbId, "cfg_db"));
    EXPECT_EQ(c.result == 0, hasTable(disk, "t_new"));
    // The only line is of version 20170920, yet a successful replay marks the file 20170937: the
    // mark is the current schema version, not the version of the last line that ran.
    EXPECT_EQ(c.result == 0 ? kCurrent : kOldSchema, static_cast<uint32_t>(schemaOf(disk)));
    dbId++;
  }
}

TEST_F(UpgradeTest, OverlongLineFailsTheUpgrade) {
  std::string disk = addDb(5, "db5", "cfg_db");
  // The 5000 spaces push the line over the 4095-byte limit while the SQL stays valid, so only the
  // length can make this upgrade fail.
  std::string longSql = "20170920::cfg_db::CREATE TABLE t_long(a INTEGER" + std::string(5000, ' ') + ");";
  writeUpgradeFile({longSql});
  EXPECT_EQ(-1, processDatabaseUpgrade(kOldSchema, 5, "cfg_db"));
  EXPECT_EQ(kOldSchema, schemaOf(disk));
}

// The cache copy is the active one in these cases and is upgraded in each of them. The disk copy
// follows only when the node is master or slave, the write mode is 2 and the type supports the
// write cache. If one of these is absent the disk file stays at 20170900, as the last three rows
// show.
TEST_F(UpgradeTest, WriteThroughReachesTheDiskCopyOnlyOnANodeThatServes) {
  struct Case {
    const char *name;
    uint16_t role;
    uint16_t writeMode;
    bool typeWriteCache;
    bool diskChanged;
  } cases[] = {
      {"master in write through", KEMO_SERV_MASTER_ROLE, 2, true, true},
      {"slave in write through", KEMO_SERV_SLAVE_ROLE, 2, true, true},
      {"standby in write through", KEMO_SERV_STANDBY_ROLE, 2, true, false},
      {"master in write back", KEMO_SERV_MASTER_ROLE, 1, true, false},
      {"type without write cache", KEMO_SERV_MASTER_ROLE, 2, false, false},
  };
  int32_t dbId = 30;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "wc" + std::to_string(dbId);
    // The write cache setting belongs to a type, so a separate type name per case keeps one row's
    // setting from reaching another.
    std::string type = "wc_type" + std::to_string(dbId);
    std::string disk = addDb(dbId, name.c_str(), type.c_str(), true);
    std::string cache = cachePath(name.c_str());
    setCluster(KEMO_FEATURE_NVRAM, c.writeMode);
    setKemoServRole(c.role);
    vaskTestSetSupportWriteCache(type.c_str(), c.typeWriteCache);
    writeUpgradeFile({"20170920::" + type + "::CREATE TABLE t_new(a INTEGER);"});
    ASSERT_EQ(0, processDatabaseUpgrade(kOldSchema, dbId, type.c_str()));
    EXPECT_TRUE(hasTable(cache, "t_new"));
    EXPECT_EQ(kCurrent, schemaOf(cache));
    EXPECT_EQ(c.diskChanged, hasTable(disk, "t_new"));
    EXPECT_EQ(c.diskChanged ? kCurrent : kOldSchema, static_cast<uint32_t>(schemaOf(disk)));
    dbId++;
  }
}

// Six databases share one upgrade line, and the rows after the first differ from it in one
// property each: priority, store type, virtual option, starting flag, and a version that is
// already current. Only the plain one is upgraded. Real databases of virtual ones are left out
// here and are replayed by startCheckVirDbSchemaUpgrade instead.
TEST_F(UpgradeTest, StartCheckUpgradesTheOldDiskDatabasesOfThePriority) {
  writeUpgradeFile({"20170920::cfg_db::CREATE TABLE t_new(a INTEGER);"});
  struct Db {
    int32_t id;
    const char *name;
    int32_t storeType;
    uint8_t priority;
    uint32_t virOption;
    uint8_t starting;
    uint32_t schema;
    bool upgraded;
  } dbs[] = {
      {41, "plain", KEMO_DB_STORE_DISK, 2, 0, 0, kOldSchema, true},
      {42, "other_prio", KEMO_DB_STORE_DISK, 3, 0, 0, kOldSchema, false},
      {43, "view", KEMO_DB_STORE_VIEW, 2, 0, 0, kOldSchema, false},
      {44, "real_of_virtual", KEMO_DB_STORE_DISK, 2, KEMO_DB_VIR_OPTION_REAL, 0, kOldSchema, false},
      {45, "starting", KEMO_DB_STORE_DISK, 2, 0, 1, kOldSchema, false},
      {46, "current", KEMO_DB_STORE_DISK, 2, 0, 0, kCurrent, false},
  };
  for (const Db &db : dbs) {
    std::string path = m_dir.join(db.name);
    makeDbFile(path, db.schema);
    DbInstance inst = record(db.id, db.name, "cfg_db", db.schema);
    inst.storeType = db.storeType;
    inst.startPriority = db.priority;
    inst.virOption = db.virOption;
    inst.isStarting = db.starting;
    const char *paths[KEMO_DB_POOL_NUM] = {path.c_str(), nullptr, nullptr};
    ASSERT_EQ(0, instTestAddDbInst(&inst, paths));
  }
  ASSERT_EQ(0, startCheckSchemaUpgrade(2));
  for (const Db &db : dbs) {
    EXPECT_EQ(db.upgraded, hasTable(m_dir.join(db.name), "t_new")) << db.name;
  }
  // Upgrading by name does not look at the start priority: this database has priority 3 and was
  // passed over by the check for priority 2. A name that is not registered gives -1.
  EXPECT_EQ(0, upgradeDbFile("other_prio"));
  EXPECT_TRUE(hasTable(m_dir.join("other_prio"), "t_new"));
  EXPECT_EQ(-1, upgradeDbFile("not_registered"));
}

TEST_F(UpgradeTest, StartCheckStopsAtTheFirstFailedDatabase) {
  writeUpgradeFile(
      {"20170920::cfg_db::CREATE TABLE base(b INTEGER, c);"});  // exists with other columns: tolerated
  std::string good = addDb(51, "good", "cfg_db");
  // A registered database without an open pool cannot get a context.
  DbInstance broken = record(52, "broken", "cfg_db", kOldSchema);
  ASSERT_EQ(0, instTestAddDbInst(&broken, nullptr));
  // One failing database fails the whole check, but a database that was finished before it keeps
  // its new version. The second expectation therefore needs "good" to be visited before "broken".
  EXPECT_EQ(-1, startCheckSchemaUpgrade(2));
  EXPECT_EQ(kCurrent, schemaOf(good));
}

// ---- degraded databases ----

std::vector<std::string> degradeNames() {
  // Room for eight names, more than these tests add. The i < 8 bound below keeps the reads inside
  // the array even if the returned count is larger than the capacity.
  char names[8][KEMO_DEGRADE_NAME_SIZE] = {};
  uint32_t n = upgradeTestDegradeDbs(names, 8);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n && i < 8; i++) out.emplace_back(names[i]);
  return out;
}

// Adding a listed database again returns 0 without a second entry, so callers may report the same
// database repeatedly. A name of 32 characters is refused because the 32-byte field also needs a
// terminator, which makes 31 the longest. Entries keep the order in which they were added.
TEST_F(UpgradeTest, DegradedDatabaseIsListedOnce) {
  EXPECT_EQ(0, kemoAddDegradeDbInfo(7, "old_db", "gone_type"));
  EXPECT_EQ(0, kemoAddDegradeDbInfo(7, "old_db", "gone_type"));
  EXPECT_EQ(0, kemoAddDegradeDbInfo(8, "old_db2", "gone_type"));
  EXPECT_EQ(-1, kemoAddDegradeDbInfo(9, nullptr, "gone_type"));
  EXPECT_EQ(-1, kemoAddDegradeDbInfo(9, std::string(32, 'n').c_str(), "gone_type")) << "would be cut";
  EXPECT_EQ((std::vector<std::string>{"old_db", "old_db2"}), degradeNames());
}

// The context the delete request hands its acknowledgement.
void *deleteContext(int32_t dbId, const char *name) {
  // Must come from allocKemoMem and not from the stack, because the acknowledgement handler takes
  // ownership and frees it. The test must not touch it after the call.
  auto *context = static_cast<DegradeDeleteContext *>(allocKemoMem(sizeof(DegradeDeleteContext)));
  context->dbId = dbId;
  strncpy(context->dbName, name, sizeof(context->dbName) - 1);
  return context;
}

// The entry is dropped when the master answers 0, and also for 3, since a database that no longer
// exists needs no further request. Answer 4, a failed send or a null acknowledgement keeps it
// listed for another try. The handler returns 0 in each case, so its result does not tell whether
// the entry was removed.
TEST_F(UpgradeTest, DeleteAcknowledgementRemovesTheEntryOnlyWhenTheDatabaseIsGone) {
  struct Case {
    const char *name;
    int32_t sendResult;
    bool withAck;
    int32_t ackResult;
    bool removed;
  } cases[] = {
      {"deleted", 0, true, 0, true},
      {"no longer exists", 0, true, 3, true},
      {"refused", 0, true, 4, false},
      {"send failed", -1, false, 0, false},
      {"no acknowledgement", 0, false, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that keep the entry would otherwise pass it on to the next round and spoil its count.
    upgradeTestResetDegradeDbs();
    ASSERT_EQ(0, kemoAddDegradeDbInfo(7, "old_db", "gone_type"));
    ArchiveObj *ack = c.withAck ? createAckArchive(c.ackResult, 23) : nullptr;
    EXPECT_EQ(0, procKemoDeleteDegradeDbAck(c.sendResult, ack, deleteContext(7, "old_db")));
    EXPECT_EQ(c.removed ? 0u : 1u, degradeNames().size());
  }
}

// The fixture leaves the cluster information without a valid master, so the request fails before
// anything is sent. The pass logs ret=-1 and keeps the entry, which lets a later housekeeping pass
// try again.
TEST_F(UpgradeTest, DeleteWithoutAMasterKeepsTheEntryForTheNextPass) {
  ServLogCapture log;
  ASSERT_EQ(0, kemoAddDegradeDbInfo(7, "old_db", "gone_type"));
  kemoProcessDegradeDb();
  EXPECT_EQ(1u, log.count("Get kemo master id is invalid."));
  EXPECT_EQ(1u, log.count("start to delete degrade db, dbId(7) dbName(old_db) dbType(gone_type), ret=-1."));
  EXPECT_EQ(std::vector<std::string>{"old_db"}, degradeNames());
}

}  // namespace

// ---- virtual tables --------------------------------------------------------------

class VirUpgradeTest : public UpgradeTest {
 protected:
  // The base setup comes first because it resets the registry and SQLite state that the virtual
  // part builds on. The calls are registered by hand, since "init upgrade", which normally lends
  // them, does not run in these tests.
  void SetUp() override {
    UpgradeTest::SetUp();
    ASSERT_EQ(0, initVirDbInfoModule());
    regVirUpgradeCalls(kemoVirUpgradeCalls());
  }
  // Undoes the setup in reverse: the borrowed calls are withdrawn before the list goes away, and
  // the base state is reset last.
  void TearDown() override {
    regVirUpgradeCalls(nullptr);
    (void)exitVirDbInfoModule();
    UpgradeTest::TearDown();
  }
  // A real database of type tv at kOldSchema whose disk copy holds tables.
  std::string addRealDb(int32_t dbId, const char *name, const std::vector<std::string> &tables) {
    std::string disk = m_dir.join(std::string(name) + ".disk");
    makeDbFile(disk, kOldSchema);
    sqlite3 *db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(disk.c_str(), &db));
    for (const std::string &table : tables) {
      EXPECT_EQ(SQLITE_OK,
                sqlite3_exec(db, ("CREATE TABLE " + table + "(k TEXT);").c_str(), nullptr, nullptr, nullptr));
    }
    sqlite3_close(db);
    DbInstance inst = record(dbId, name, "tv", kOldSchema);
    // This mark makes the ordinary start check pass the database over and leaves it to the virtual
    // one.
    inst.virOption = KEMO_DB_VIR_OPTION_REAL;
    const char *paths[KEMO_DB_POOL_NUM] = {disk.c_str(), nullptr, nullptr};
    EXPECT_EQ(0, instTestAddDbInst(&inst, paths));
    return disk;
  }
  // Registers a virtual database hosted in realDbId. Its id is negative, and its tables in the
  // real database are named from the id without the sign plus sn: id -101 with sn 3 owns T_101_3.
  static void addVirDb(int32_t virDbId, int32_t sn, int32_t realDbId) {
    auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
    ASSERT_NE(info, nullptr);
    memset(info, 0, sizeof(*info));
    info->virDbId = virDbId;
    (void)snprintf(info->virDbName, sizeof(info->virDbName), "v%d", -virDbId);
    (void)snprintf(info->dbType, sizeof(info->dbType), "tv");
    info->realDbId = realDbId;
    (void)snprintf(info->realDbName, sizeof(info->realDbName), "realdb_tv_%d", realDbId);
    info->status = KEMO_VIR_DB_STATUS_CREATED;
    info->sn = sn;
    // addVirDbInfoToList is called with the list's write lock already held, so the caller has to
    // take and release it.
    writeLockVirDbInfoList();
    ASSERT_EQ(0, addVirDbInfoToList(info));
    unLockVirDbInfoList();
  }
  static bool hasColumn(const std::string &disk, const std::string &table, const char *column) {
    return queryInt(disk, "SELECT count(*) FROM pragma_table_info('" + table + "') WHERE name='" + column +
                              "';") == 1;
  }
  // Reads the version from the in-memory registry record, while schemaOf reads it from the file. A
  // successful upgrade has to move both. An unregistered name gives 0.
  static uint32_t recordSchema(const char *name) {
    DbInstance inst{};
    return dumpKemoInstByDbName(name, &inst) == 0 ? inst.schemaVersion : 0;
  }
};

// A line that names table T runs on T itself and again with T rewritten for each virtual database
// on that real one. Database 7 hosts -100 and -101, so its c1 line reaches T, T_100_0 and T_101_3;
// database 8 hosts none and changes only T. A line without a table name, such as the one for
// "shared", needs no rewriting.
TEST_F(VirUpgradeTest, EveryRealDatabaseReplaysItsLinesForItselfAndEachVirtualDatabaseOnIt) {
  std::string hosting = addRealDb(7, "realdb_tv_7", {"T", "T_100_0", "T_101_3"});
  std::string empty = addRealDb(8, "realdb_tv_8", {"T"});
  addVirDb(-100, 0, 7);
  addVirDb(-101, 3, 7);
  writeUpgradeFile({
      "20170900::tv::ALTER TABLE T ADD COLUMN at_s INTEGER;::T",
      "20170901::tv::ALTER TABLE T ADD COLUMN c1 INTEGER;::T",
      "20170937::tv::CREATE INDEX IF NOT EXISTS T_idx ON T(c1);::T",
      "20170937::tv::CREATE TABLE IF NOT EXISTS shared(a INTEGER);",
      "20170938::tv::ALTER TABLE T ADD COLUMN above INTEGER;::T",
      "20170920::other::ALTER TABLE T ADD COLUMN other INTEGER;::T",
  });
  ASSERT_EQ(0, startCheckVirDbSchemaUpgrade());
  struct Expect {
    const std::string &disk;
    std::string table;
  } tables[] = {{hosting, "T"}, {hosting, "T_100_0"}, {hosting, "T_101_3"}, {empty, "T"}};
  for (const Expect &e : tables) {
    SCOPED_TRACE(e.table);
    EXPECT_TRUE(hasColumn(e.disk, e.table, "c1"));
    for (const char *column : {"at_s", "above", "other"})
      EXPECT_FALSE(hasColumn(e.disk, e.table, column)) << column;
    // The index name has to be rewritten together with the table name. Index names are unique
    // within an SQLite database, so with IF NOT EXISTS a second T_idx would be skipped silently
    // and the virtual tables would be left without one. Hence T_100_0 is expected to have
    // T_100_0_idx.
    EXPECT_EQ(1, queryInt(e.disk, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='" +
                                      e.table + "_idx' AND tbl_name='" + e.table + "';"));
  }
  EXPECT_TRUE(hasTable(hosting, "shared"));
  EXPECT_TRUE(hasTable(empty, "shared"));
  for (const std::string &disk : {hosting, empty}) EXPECT_EQ(kCurrent, schemaOf(disk));
  EXPECT_EQ(kCurrent, recordSchema("realdb_tv_7"));
  EXPECT_EQ(kCurrent, recordSchema("realdb_tv_8"));

  // A second run finds every real database current and changes nothing.
  writeUpgradeFile({"20170930::tv::ALTER TABLE T ADD COLUMN again INTEGER;::T"});
  // Version 20170930 would apply to a database at 20170900, but the first run marked both files
  // 20170937, so the line now lies below the window.
  ASSERT_EQ(0, startCheckVirDbSchemaUpgrade());
  EXPECT_FALSE(hasColumn(hosting, "T", "again"));
}

// Each case makes the replay fail, and both the file and the registry record must then stay at
// 20170900 so that a later start tries again. An index name that does not contain the table name
// is refused, because it would be the same for T and T_100_0.
TEST_F(VirUpgradeTest, AFailedStatementOrRewriteFailsTheUpgradeAndLeavesTheVersion) {
  struct Case {
    const char *name;
    std::vector<std::string> tables;  // of the real database
    std::string line;
  } cases[] = {
      {"the virtual table is missing", {"T"}, "20170920::tv::ALTER TABLE T ADD COLUMN c1 INTEGER;::T"},
      {"no reference to rewrite", {"T", "T_100_0"}, "20170920::tv::ALTER TABLE TT ADD COLUMN c1 INTEGER;::T"},
      {"an index name without the table",
       {"T", "T_100_0"},
       "20170920::tv::CREATE INDEX IF NOT EXISTS ix ON T(k);::T"},
      {"no upgrade file", {"T", "T_100_0"}, ""},
  };
  int32_t dbId = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the databases of the previous case, which are still at the old version. Left in
    // place they would be replayed again and their failure could hide the result of the current
    // case. It also frees the virtual id -100 for reuse.
    instTestReset();
    ASSERT_EQ(0, exitVirDbInfoModule());
    ASSERT_EQ(0, initVirDbInfoModule());
    std::string name = "realdb_tv_" + std::to_string(dbId);
    std::string disk = addRealDb(dbId, name.c_str(), c.tables);
    addVirDb(-100, 0, dbId);
    if (c.line.empty()) {
      // The file exists at this point only because earlier cases wrote it, so the case with the
      // empty line cannot be moved to the front.
      ASSERT_EQ(0, unlink(m_upgradeFile.c_str()));
    } else {
      writeUpgradeFile({c.line});
    }
    EXPECT_EQ(-1, startCheckVirDbSchemaUpgrade());
    EXPECT_EQ(kOldSchema, schemaOf(disk));
    EXPECT_EQ(kOldSchema, recordSchema(name.c_str()));
    dbId++;
  }
}
