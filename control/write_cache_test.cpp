// Write-cache switching: the monitor's write-back and write-through
// operations by run mode and reason (the "no need to change" answers as a
// table), both whole-server tables run in order against a registered
// write-cache database, failing steps undone in reverse, the Paxos log moves
// waiting for every instance, and the NVRAM-to-disk copy against real SQLite
// files (temporary name, then rename; a missing or broken source leaves the
// old copy alone).
#include "control/write_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/flow_step_test_util.h"
#include "control/start_flow.h"
#include "instance/inst_manager.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/serv_state.h"
#include "state/serv_test_log.h"
#include "state/start_feature.h"
#include "syslib/cluster/platform_conf.h"
#include "transaction/paxos_module.h"

namespace {

// Used three ways below: as the configured node_id, as the master id, and as the column of the
// dirty flag matrix that lastLocalFlags reads. Changing it in one place alone would make the flag
// checks look at another node.
constexpr uint16_t kLocalNode = 1;

// ---- files -------------------------------------------------------------------------

bool exists(const std::string &path) {
  // lstat does not follow links, so a link counts as present even when its target is gone.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A database file at path whose table t holds values.
void makeDb(const std::string &path, const std::vector<int> &values) {
  sqlite3 *db = nullptr;
  // A failed ASSERT returns from this helper and not from the calling test, which is also why the
  // helper has to return void.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x INTEGER);", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int value : values) {
    std::string insert = "INSERT INTO t VALUES(" + std::to_string(value) + ");";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
}

// A database at path in WAL mode whose rows after the first value stay in its
// "-wal" file (no checkpoint when the connection closes).
void makeDbWithWal(const std::string &path, const std::vector<int> &values) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Automatic checkpoints must be off before the first insert, otherwise a commit could move log
  // frames into the main file.
  ASSERT_EQ(
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // SQLite normally checkpoints and deletes the "-wal" file when the last connection closes; this
  // setting keeps it on disk for the test.
  ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  // The table is created after the switch to WAL mode, so its definition stays in the log together
  // with the rows.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x INTEGER);", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int value : values) {
    std::string insert = "INSERT INTO t VALUES(" + std::to_string(value) + ");";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
}

// The values of table t, or {-1} when the file cannot be read.
std::vector<int> readDb(const std::string &path) {
  sqlite3 *db = nullptr;
  std::vector<int> values;
  // Opened read-only so that checking a missing file reports {-1} and does not create an empty
  // database there.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {-1};
  }
  sqlite3_stmt *stmt = nullptr;
  // SQLite reads the file lazily: a file that is no database, or one without table t, can pass the
  // open and fail here, so this path returns {-1} as well.
  if (sqlite3_prepare_v2(db, "SELECT x FROM t ORDER BY x;", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {-1};
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    values.push_back(sqlite3_column_int(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return values;
}

// ---- dirty flags written -----------------------------------------------------------

std::mutex s_flagLock;
// Process-wide history of written matrices, guarded by s_flagLock; SetUp empties it, so entries of
// one test do not reach the next.
std::vector<DirtyFlagMatrix> s_flagsWritten;

// Takes the place of the real dirty flag writer. It keeps a copy of the bytes, so later checks do
// not depend on the caller's buffer, and returns 0 so that the write counts as done.
int32_t recordDirtyFlags(const uint8_t *matrix) {
  std::lock_guard<std::mutex> guard(s_flagLock);
  DirtyFlagMatrix copy;
  memcpy(&copy, matrix, sizeof(copy));
  s_flagsWritten.push_back(copy);
  return 0;
}

// Installed as the dirty flag code's sleep function, so any wait requested through it returns at
// once.
void noSleep(uint32_t) {}

// The local node's (database, NVRAM, other) flags of the last write, or
// {9, 9, 9} when none was written.
std::vector<int> lastLocalFlags() {
  std::lock_guard<std::mutex> guard(s_flagLock);
  // The expected flags in these tests are 0, 1 or 2, so 9 cannot be mistaken for a matrix that was
  // really written.
  if (s_flagsWritten.empty()) {
    return {9, 9, 9};
  }
  const DirtyFlagMatrix &m = s_flagsWritten.back();
  // The first index selects the kind of flag, the second the node.
  return {m.flag[0][kLocalNode], m.flag[1][kLocalNode], m.flag[2][kLocalNode]};
}

// ---- fixture -----------------------------------------------------------------------

class WriteCache : public testing::Test {
 protected:
  // The order matters: the resets come first because the node id, cluster record and role set
  // afterwards live in the process-wide state they clear. For example, node_id set before
  // platformConfTestReset would be lost.
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    m_nvram = m_dir.join("nvram");
    m_store = m_dir.join("store");
    ASSERT_EQ(mkdir(m_nvram.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m_store.c_str(), 0700), 0);
    writeCacheTestSetDirs(m_nvram.c_str(), m_store.c_str());
    servStateTestReset();
    kemoClsInfoTestReset();
    platformConfTestReset();
    startFlowTestReset();
    instTestReset();
    clearCKemoWriteThroughInfo();
    ASSERT_EQ(platformConfTestSet("node_id", std::to_string(kLocalNode).c_str()), 0);
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.masterId = kLocalNode;
    // The local dirty flags are written only with the NVRAM feature, so without this the flag
    // checks would find {9, 9, 9}.
    info.startWorkFeature = KEMO_FEATURE_NVRAM;
    kemoClsInfoTestSet(&info);
    setKemoServRole(KEMO_SERV_MASTER_ROLE);
    {
      std::lock_guard<std::mutex> guard(s_flagLock);
      s_flagsWritten.clear();
    }
    dirtyFlagTestSetWriter(recordDirtyFlags);
    dirtyFlagTestSetSleep(noSleep);
    // Last, so that lines logged during the setup do not enter the exact line counts of a test.
    ServLogCapture::clear();
  }
  // Also runs when an ASSERT ends a test early, so directories, a forced row failure or the
  // replaced writer do not carry over into the next test.
  void TearDown() override {
    writeCacheTestSetDirs(nullptr, nullptr);
    writeCacheTestFailRow(-1);
    paxosModuleTestAcceptWriteCtrl(false);
    instTestReset();
    startFlowTestReset();
    servStateTestReset();
    kemoClsInfoTestReset();
    platformConfTestReset();
    clearCKemoWriteThroughInfo();
    dirtyFlagTestSetWriter(nullptr);
    dirtyFlagTestSetSleep(nullptr);
  }

  // Both roots share the layout root/name_seq/name: "wcdb" with sequence 2 is nvram/wcdb_2/wcdb
  // here and store/wcdb_2/wcdb in storeFile.
  std::string nvramFile(const std::string &name, uint64_t seq) const {
    return m_nvram + "/" + name + "_" + std::to_string(seq) + "/" + name;
  }
  std::string storeDir(const std::string &name, uint64_t seq) const {
    return m_store + "/" + name + "_" + std::to_string(seq);
  }
  std::string storeFile(const std::string &name, uint64_t seq) const {
    return storeDir(name, seq) + "/" + name;
  }

  // An NVRAM copy of name holding values.
  void makeNvramDb(const std::string &name, uint64_t seq, const std::vector<int> &values) {
    // Makes the NVRAM directory only. A test that needs an old disk copy creates the store
    // directory itself; otherwise the copy under test has to.
    ASSERT_EQ(mkdir((m_nvram + "/" + name + "_" + std::to_string(seq)).c_str(), 0700), 0);
    makeDb(nvramFile(name, seq), values);
  }
  // A registered disk database.
  static void registerDb(int32_t dbId, const char *name, uint64_t seq, uint8_t priority, uint8_t writeCache,
                         int32_t storeType = KEMO_DB_STORE_DISK) {
    DbInstance inst{};
    strcpy(inst.dbName, name);
    strcpy(inst.dbType, "test_type");
    inst.dbId = dbId;
    // The Paxos id differs from the database id so that mixing them up shows: database 6 gets 106,
    // the id fanOutOperation refuses.
    inst.paxosId = dbId + 100;
    inst.importSeq = seq;
    inst.startPriority = priority;
    inst.isSupportWriteCache = writeCache;
    inst.storeType = storeType;
    ASSERT_EQ(instTestAddDbInst(&inst, nullptr), 0);
  }
  // The by-value parameter serves as the record: its address stays valid for the call and its size
  // is the required 8 bytes.
  static int32_t writeBack(uint64_t operation) { return chgServToWriteBack(&operation, sizeof(operation)); }
  static int32_t writeThrough(uint64_t operation) {
    return chgServToWriteThrough(&operation, sizeof(operation));
  }

  // "index(name)" of the step lines ending in tail, in order.
  static std::vector<std::string> steps(const std::string &tail) {
    // Cuts the row labels out of the captured log, which lets a test compare the whole order of a
    // table with one vector.
    return flowRowsLogged(ServLogCapture::texts(), "KEMO_WRITE_CTRL:kemo server write ctrl flow step ", tail);
  }

  TestTmpDir m_dir;
  std::string m_nvram;
  std::string m_store;
  ServLogCapture m_log;
};

// ---- operations by run mode and reason ---------------------------------------------

enum class Table { kNone, kWriteBack, kWriteThrough, kMirror };

struct OperationCase {
  const char *what;
  uint32_t runMode;
  // Bit 1 is the monitor's reason, bit 2 the NVRAM usage; 3 means both hold.
  uint16_t reasonsBefore;
  bool through;  // the write-through operation, else write back
  uint64_t operation;
  int32_t result;
  uint16_t reasonsAfter;
  // The step table that must have run; kMirror is the one-row table that only writes the flags.
  Table table;
  // Must be logged exactly once, which pins down the branch taken and not just the result.
  const char *line;
};

// No database is registered here, so the whole-server tables run without instances to pause or
// files to copy, and the cases differ only by mode, reasons and operation.
TEST_F(WriteCache, OperationsSwitchOnlyWhenNeededAndKeepTheReasons) {
  // Two rows traced: operation 29 in mode 2 turns reasons 0 into 2 and runs the write-through
  // table; operation 28 in mode 1 takes bit 2 out of 3, and since 1 remains, no table runs. Disk
  // mode 0 still updates the reasons although nothing is switched, while modes 5 and 6 return -1
  // and leave them as they were.
  const OperationCase cases[] = {
      {"write through at 92 % in write back", 2, 0, true, 29, 0, 2, Table::kWriteThrough,
       "KEMO_WRITE_CTRL: kemo serv process write through."},
      {"write back at 60 % while the monitor wants write through", 1, 3, false, 28, 0, 1, Table::kNone,
       "KEMO_WRITE_CTRL: cur write through info 2, no need to change."},
      {"monitor write back, no other reason", 1, 1, false, 20, 0, 0, Table::kWriteBack,
       "KEMO_WRITE_CTRL: kemo serv process write back."},
      {"monitor write back on a mirror node", 4, 0, false, 20, 0, 0, Table::kMirror,
       "KEMO_WRITE_CTRL: cur mode has changed to write back, no need to change."},
      {"write back in disk mode", 0, 2, false, 28, 0, 0, Table::kNone,
       "KEMO_WRITE_CTRL: disk mode, no need to change through."},
      {"write through in disk mode", 0, 0, true, 22, 0, 1, Table::kNone,
       "KEMO_WRITE_CTRL: disk mode, no need to change through."},
      {"write through in write through", 1, 0, true, 22, 0, 1, Table::kNone,
       "KEMO_WRITE_CTRL: serv has changed to write through, no need to change through."},
      {"write through on a mirror node", 4, 0, true, 29, 0, 2, Table::kNone,
       "KEMO_WRITE_CTRL: morrior node no need to write through."},
      {"write through in run mode 5", 5, 2, true, 22, -1, 2, Table::kNone,
       "KEMO_WRITE_CTRL: cur mode(5) error."},
      {"write back in run mode 6", 6, 1, false, 20, -1, 1, Table::kNone,
       "KEMO_WRITE_CTRL: cur mode(6) error."},
  };
  for (const OperationCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row, because a table run by the row before may have changed the mode.
    setKemoServRunMode(c.runMode);
    // Bits are added only when none of them is set yet, so the set has to be empty before the
    // starting reasons go in.
    clearCKemoWriteThroughInfo();
    if (c.reasonsBefore != 0) {
      setKemoWriteThroughInfo(c.reasonsBefore);
    }
    {
      std::lock_guard<std::mutex> guard(s_flagLock);
      // Without this, a row that should write nothing would see the flags of an earlier row.
      s_flagsWritten.clear();
    }
    ServLogCapture::clear();
    EXPECT_EQ(c.through ? writeThrough(c.operation) : writeBack(c.operation), c.result);
    EXPECT_EQ(getKemoWriteThroughInfo(), c.reasonsAfter);
    EXPECT_EQ(ServLogCapture::count(c.line), 1u);
    // Both whole-server tables name row 0 "hung instance", while row 0 of the mirror table is "set
    // dirty flag", so the two step 0 lines tell which kind of table ran.
    bool server = c.table == Table::kWriteBack || c.table == Table::kWriteThrough;
    EXPECT_EQ(ServLogCapture::count("step 0(hung instance) exec success."), server ? 1u : 0u);
    EXPECT_EQ(ServLogCapture::count("step 0(set dirty flag) exec success."),
              c.table == Table::kMirror ? 1u : 0u);
    // Write through leaves {1, 2, 0} for the local node; write back and the mirror table both
    // leave {1, 1, 1}.
    std::vector<int> flags = c.table == Table::kWriteThrough ? std::vector<int>{1, 2, 0}
                             : c.table == Table::kNone       ? std::vector<int>{9, 9, 9}
                                                             : std::vector<int>{1, 1, 1};
    EXPECT_EQ(lastLocalFlags(), flags);
  }
}

TEST_F(WriteCache, OperationRecordOfAnotherLengthIsRefused) {
  // In this mode operation 22 would otherwise start the write-through table, so a missing length
  // check could not go unnoticed.
  setKemoServRunMode(KEMO_RUN_MODE_WRITE_BACK);
  // A valid operation number in 4 bytes: only the length can be the cause of the refusal.
  uint32_t shortRecord = 22;
  EXPECT_EQ(chgServToWriteThrough(&shortRecord, sizeof(shortRecord)), -1);
  // The length is right here and only the pointer is null.
  EXPECT_EQ(chgServToWriteBack(nullptr, 8), -1);
  // A refused record must leave no reason behind, or a later write back would be held off by it.
  EXPECT_EQ(getKemoWriteThroughInfo(), 0);
  EXPECT_EQ(ServLogCapture::count("step 0(hung instance)"), 0u);
}

// ---- both tables, in order ---------------------------------------------------------

TEST_F(WriteCache, WriteBackThenWriteThroughRunTheirTablesInOrder) {
  // Source for row 3 of the write-through table in the second half; the write-back half must leave
  // it uncopied.
  makeNvramDb("wcdb", 2, {1, 2});
  registerDb(5, "wcdb", 2, 1, 1);
  registerDb(6, "plain", 0, 2, 0);
  paxosModuleTestAcceptWriteCtrl(true);
  // Run mode and write mode are set as a pair because the table changes both, and both are checked
  // afterwards.
  setKemoServRunMode(KEMO_RUN_MODE_WRITE_THROUGH);
  setKemoClsFruStatus(KEMO_WRITE_MODE_THROUGH);

  ASSERT_EQ(writeBack(20), 0);
  // Eight of the ten rows execute; rows 4 and 6 have no start function, so they are logged as
  // passed and the table goes on.
  const std::vector<std::string> back = {"0(hung instance)", "1(hang io)",        "2(set serv write back)",
                                         "3(notify paxos)",  "5(fini disk conn)", "7(recovery instance)",
                                         "8(recovery io)",   "9(set dirty flag)"};
  EXPECT_EQ(steps("exec success."), back);
  EXPECT_EQ(steps("is NULL, pass it."),
            (std::vector<std::string>{"4(init snapshot)", "6(sync db to nvram)"}));
  EXPECT_EQ(getKemoServRunMode(), KEMO_RUN_MODE_WRITE_BACK);
  EXPECT_EQ(getKemoClsFruStatus(), KEMO_WRITE_MODE_BACK);
  EXPECT_EQ(ServLogCapture::count("KEMO_WRITE_CACHE: write cache instance num = 1."), 2u);  // hang, move
  EXPECT_EQ(ServLogCapture::count("change inst(wcdb) run status(normal to pause)"), 1u);
  EXPECT_EQ(ServLogCapture::count("change inst(wcdb) run status(pause to normal)"), 1u);
  EXPECT_EQ(ServLogCapture::count("change inst(plain)"), 0u);
  EXPECT_FALSE(exists(storeFile("wcdb", 2)));  // write back copies nothing to disk

  // Keeps the write-back lines out of the step list compared below.
  ServLogCapture::clear();
  ASSERT_EQ(writeThrough(22), 0);
  // The disk copy is made (3) before the disk pool opens (5). The copy is renamed over the old
  // file, so a connection opened earlier would keep using the replaced one.
  const std::vector<std::string> through = {"0(hung instance)",
                                            "1(hung io)",
                                            "2(set serv write through)",
                                            "3(sync db to disk)",
                                            "4(notify paxos)",
                                            "5(init disk conn)",
                                            "6(init snapshot)",
                                            "7(recovery instance)",
                                            "8(recovery io)",
                                            "9(set local node dirty flag)"};
  EXPECT_EQ(steps("exec success."), through);
  EXPECT_EQ(getKemoServRunMode(), KEMO_RUN_MODE_WRITE_THROUGH);
  EXPECT_EQ(getKemoClsFruStatus(), KEMO_WRITE_MODE_THROUGH);
  EXPECT_EQ(getKemoWriteThroughInfo(), KEMO_WT_REASON_MONITOR);
  // The test made no store directory for wcdb, so this also shows that the copy creates it.
  EXPECT_EQ(readDb(storeFile("wcdb", 2)), (std::vector<int>{1, 2}));
  EXPECT_EQ(lastLocalFlags(), (std::vector<int>{1, 2, 0}));
}

// ---- failing steps -----------------------------------------------------------------

struct UndoCase {
  const char *what;
  // Takes no arguments so that whole-server tables fit directly; a table for one database needs a
  // wrapper.
  int32_t (*run)(void);
  int32_t failingRow;
  // Holds the rows that log an undo, highest first. Completed rows can be absent: write through
  // failing at row 4 lists 2, 1 and 0, but not 3(sync db to disk).
  std::vector<std::string> undone;  // in order
};

// Fixes the database id to 5, the one registered by the test, to fit UndoCase::run.
int32_t runDbWriteThrough(void) { return processDbWriteThrough(5); }

TEST_F(WriteCache, FailingStepUndoesTheCompletedRowsLastFirst) {
  makeNvramDb("wcdb", 2, {7});
  registerDb(5, "wcdb", 2, 1, 1);
  paxosModuleTestAcceptWriteCtrl(true);
  // In the write-back case row 4 is listed as undone although it has no start function: a passed
  // row counts as completed.
  const UndoCase cases[] = {
      // The Paxos step itself fails: the rows before it are undone, not the move.
      {"write through at notify paxos",
       processServWriteThrough,
       4,
       {"2(set serv write through)", "1(hung io)", "0(hung instance)"}},
      {"write through at its first row", processServWriteThrough, 0, {}},
      {"write back at fini disk conn",
       processServWriteBack,
       5,
       {"4(init snapshot)", "3(notify paxos)", "2(set serv write back)", "1(hang io)", "0(hung instance)"}},
      {"one database to write through at init disk conn",
       runDbWriteThrough,
       4,
       {"3(notify paxos)", "0(hung instance)"}},
  };
  for (const UndoCase &c : cases) {
    SCOPED_TRACE(c.what);
    // True for the single-database case too, since that also goes to write through.
    bool through = c.run != processServWriteBack;
    // Starts in the mode opposite to the table's target, so an undo that did not restore the mode
    // would show.
    setKemoServRunMode(through ? KEMO_RUN_MODE_WRITE_BACK : KEMO_RUN_MODE_WRITE_THROUGH);
    setKemoClsFruStatus(through ? KEMO_WRITE_MODE_BACK : KEMO_WRITE_MODE_THROUGH);
    uint32_t modeBefore = getKemoServRunMode();
    writeCacheTestFailRow(c.failingRow);
    ServLogCapture::clear();
    EXPECT_EQ(c.run(), -1);
    // The hook stays armed until it gets a negative row, so it is turned off before anything else
    // can run a table.
    writeCacheTestFailRow(-1);
    std::vector<std::string> failed = steps("exec fail.");
    ASSERT_EQ(failed.size(), 1u);
    // rfind with position 0 is a prefix test. The bracket is part of the prefix, so "4(" cannot
    // match a row such as 40.
    EXPECT_EQ(failed[0].rfind(std::to_string(c.failingRow) + "(", 0), 0u);
    EXPECT_EQ(steps("undo."), c.undone);
    // The server is back in the mode it had.
    EXPECT_EQ(getKemoServRunMode(), modeBefore);
    // The resume is the undo of row 0. When row 0 itself fails, nothing was paused and no resume
    // may be logged.
    EXPECT_EQ(ServLogCapture::count("change inst(wcdb) run status(pause to normal)"),
              c.undone.empty() ? 0u : 1u);
  }
}

// ---- Paxos log moves -----------------------------------------------------------------

// An operation whose instances finish on other threads, once every selected
// instance has been asked; instance 106 refuses at once.
struct FanOut {
  // Guards the three vectors below, which the step's thread and the finishing threads share.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int32_t> asked;
  std::vector<int32_t> finished;
  std::vector<std::thread> threads;
  // Number of requests to wait for, counting the one that is refused; set before the operation is
  // handed over.
  size_t expected = 0;
};
// A PaxosWriteCtrlOper is a plain function without room for test data, so it reaches the state
// through this pointer, which must stay set until every thread is joined.
FanOut *s_fan = nullptr;

int32_t fanOutOperation(int32_t dbId, int32_t paxosId, WaitContext *context) {
  std::lock_guard<std::mutex> guard(s_fan->lock);
  // Recorded before the refusal below; otherwise asked would stop at 2 of 3 and the accepted
  // instances would wait for their full time limit.
  s_fan->asked.push_back(dbId);
  s_fan->changed.notify_all();
  // A refused request does not report to the context, so the step must not wait for it.
  if (paxosId == 106) {
    return -1;
  }
  // Started with the lock held: the new thread blocks on that lock until this function has
  // returned.
  s_fan->threads.emplace_back([dbId, paxosId, context] {
    {
      // Requires all instances to be asked before one finishes. A step that waited after each
      // request would never reach the count, and the 10 second limit keeps that from hanging.
      std::unique_lock<std::mutex> wait(s_fan->lock);
      (void)s_fan->changed.wait_for(wait, std::chrono::seconds(10),
                                    [] { return s_fan->asked.size() == s_fan->expected; });
      // Noted before the callback, because the last callback may release the step, and the test
      // then reads this list at once.
      s_fan->finished.push_back(dbId);
    }
    (void)paxosNtfWriteCtrlRetCb(paxosId, 0, context);
  });
  return 0;
}

TEST_F(WriteCache, PaxosMoveAsksEveryWriteCacheInstanceAndWaitsForAllBeforeFailing) {
  registerDb(5, "cache_a", 0, 1, 1);
  registerDb(6, "cache_b", 0, 1, 1);
  registerDb(7, "DLMDB", 0, 2, 0);                        // Paxos log in NVRAM
  registerDb(8, "plain", 0, 2, 0);                        // neither
  registerDb(0, "kemo_metadata.db", 0, 0, 1);             // the metadata database moves alone
  registerDb(9, "view_db", 0, 1, 1, KEMO_DB_STORE_VIEW);  // not a disk database
  FanOut fan;
  // Databases 5, 6 and 7 are selected; 8, 0 and 9 must be left out.
  fan.expected = 3;
  s_fan = &fan;
  // One refusal (106) makes the whole move fail although instances 105 and 107 report 0.
  EXPECT_EQ(procWriteCachePaxosInstSync(fanOutOperation), -1);
  {
    std::lock_guard<std::mutex> guard(fan.lock);
    EXPECT_EQ(std::set<int32_t>(fan.asked.begin(), fan.asked.end()), (std::set<int32_t>{5, 6, 7}));
    // Both accepted instances had finished when the step returned.
    EXPECT_EQ(std::set<int32_t>(fan.finished.begin(), fan.finished.end()), (std::set<int32_t>{5, 7}));
  }
  // A thread may still be leaving its callback when the step returns; it has to end before fan is
  // destroyed and s_fan is cleared.
  for (std::thread &thread : fan.threads) {
    thread.join();
  }
  s_fan = nullptr;
  // The count is taken over the selected instances, so the refused one is included.
  EXPECT_EQ(ServLogCapture::count("KEMO_WRITE_CACHE: write cache instance num = 3."), 1u);
  EXPECT_EQ(ServLogCapture::count("KEMO_WRITE_CACHE: proc db paxos instance(106) fail, ret=-1."), 1u);
}

// ---- NVRAM files to disk ---------------------------------------------------------------

TEST_F(WriteCache, NvramCopyReplacesTheDiskCopyOnlyWhenComplete) {
  makeNvramDb("db1", 4, {1, 2, 3});
  ASSERT_EQ(mkdir(storeDir("db1", 4).c_str(), 0700), 0);
  // The old copy's log, still holding its last rows, must not be replayed into
  // the new copy; files of other names stay.
  makeDbWithWal(storeFile("db1", 4), {97, 98, 99});
  // Checks the precondition: without a leftover log the test would prove nothing about replaying
  // it.
  ASSERT_TRUE(exists(storeFile("db1", 4) + "-wal"));
  // "db10" and "db1_old" both begin with "db1", so a cleanup that matched by prefix would remove
  // them.
  writeTestFile(storeDir("db1", 4) + "/db10", "another database");
  writeTestFile(storeDir("db1", 4) + "/db1_old", "not ours");

  ASSERT_EQ(refreshDbFileFromNvram("db1", 4), 0);
  EXPECT_EQ(readDb(storeFile("db1", 4)), (std::vector<int>{1, 2, 3}));
  // The temporary name is gone because the finished copy was renamed, not copied a second time.
  EXPECT_FALSE(exists(storeDir("db1", 4) + "/backup_db1"));
  EXPECT_TRUE(exists(storeDir("db1", 4) + "/db10"));
  EXPECT_TRUE(exists(storeDir("db1", 4) + "/db1_old"));
  EXPECT_EQ(readDb(nvramFile("db1", 4)), (std::vector<int>{1, 2, 3}));  // the source is untouched
}

TEST_F(WriteCache, NvramCopyFromAMissingOrBrokenSourceLeavesTheOldCopy) {
  struct SourceCase {
    const char *what;
    const char *nvramContent;  // null: no NVRAM file at all
    int32_t result;
  } cases[] = {
      {"missing source", nullptr, -1},
      {"source is not a database", "this is a text file, not a database, and long enough to be read as one",
       26},
  };
  for (const SourceCase &c : cases) {
    SCOPED_TRACE(c.what);
    instTestReset();
    std::string name = c.nvramContent == nullptr ? "missing" : "broken";
    // The directory exists in both cases, so in the first one only the file itself is missing.
    ASSERT_EQ(mkdir((m_nvram + "/" + name + "_1").c_str(), 0700), 0);
    if (c.nvramContent != nullptr) {
      writeTestFile(nvramFile(name, 1), c.nvramContent);
    }
    ASSERT_EQ(mkdir(storeDir(name, 1).c_str(), 0700), 0);
    makeDb(storeFile(name, 1), {42});
    // A log file beside the old copy must survive too: companions may be removed only once a
    // complete new copy is ready.
    writeTestFile(storeFile(name, 1) + "-wal", "");
    // 26 is SQLite's SQLITE_NOTADB, passed on to the caller, while a missing source gives the
    // general -1.
    EXPECT_EQ(refreshDbFileFromNvram(name.c_str(), 1), c.result);
    EXPECT_EQ(readDb(storeFile(name, 1)), (std::vector<int>{42}));
    EXPECT_TRUE(exists(storeFile(name, 1) + "-wal"));
    EXPECT_FALSE(exists(storeDir(name, 1) + "/backup_" + name));
    // Opening the source with SQLite's create flag would leave an empty database here.
    EXPECT_FALSE(exists(nvramFile("missing", 1)));  // a missing source is never created
  }
}

TEST_F(WriteCache, NvramCopyRefusesANameThatIsNotOnePathComponent) {
  // The name becomes part of both the directory and the file path, so a separator or ".." could
  // lead outside the two roots; an empty name and a leading dash are refused as well.
  for (const char *name : {"", "../db1", "a/b", "..", "-db"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refreshDbFileFromNvram(name, 1), -1);
  }
  EXPECT_EQ(refreshDbFileFromNvram(nullptr, 1), -1);
}

TEST_F(WriteCache, NvramCopyOfAPriorityCopiesEveryDatabaseOfItAndNoOther) {
  makeNvramDb("first", 3, {1});
  makeNvramDb("second", 0, {2});
  makeNvramDb("later", 0, {3});
  registerDb(5, "first", 3, 1, 1);
  registerDb(6, "second", 0, 1, 1);
  // Priority 2, yet with an NVRAM file, so only the priority can keep it from being copied in the
  // first step.
  registerDb(7, "later", 0, 2, 0);
  ASSERT_EQ(syncDbFileToDiskByPrio(1), 0);
  EXPECT_EQ(readDb(storeFile("first", 3)), (std::vector<int>{1}));
  EXPECT_EQ(readDb(storeFile("second", 0)), (std::vector<int>{2}));
  // Not even the directory may appear for a database of another priority.
  EXPECT_FALSE(exists(storeDir("later", 0)));

  // One database by id, and an id that is not registered.
  ASSERT_EQ(syncDbFileToDiskById(7), 0);
  EXPECT_EQ(readDb(storeFile("later", 0)), (std::vector<int>{3}));
  EXPECT_EQ(syncDbFileToDiskById(42), -1);
}

}  // namespace
