// Daily local backups: the backup thread's schedule driven through its sleep
// seam (first run unprotected, the next ones protected, three archives kept
// in each directory, the alarm on the master only), the lists loaded at
// start, the monitor's backup order, the listing text and a fini that wakes
// a real sleep. The backup directories lie below a private root; scripts are
// replaced by a recorder.
#include "manage/backup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "instance/inst_path.h"
#include "manage/device_partition.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "platform/test_tmpdir.h"
#include "state/serv_state.h"
#include "storage/req_test_support.h"

namespace {

using Argv = std::vector<std::string>;
// Bounds both sides of the handshake so that a broken schedule fails instead of hanging: on expiry
// fakeSleep returns false, which ends the backup thread, and nextSleep returns 0, which matches no
// sleep the tests expect.
constexpr auto kDeadline = std::chrono::seconds(30);

// The backup thread's sleeps: each one asked is recorded and lasts until the
// test grants it.
struct FakeClock {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> asked;
  // Count of sleeps released so far, and so also the index in asked of the sleep the test looks at
  // next: with asked {10000, 3600000} and granted 1, the first sleep is over and asked[1] is
  // pending.
  size_t granted = 0;
  // Set by TearDown to release a pending sleep with the answer false, whatever granted says.
  bool ending = false;
};
FakeClock s_clock;

bool fakeSleep(uint32_t ms) {
  std::unique_lock<std::mutex> lock(s_clock.lock);
  s_clock.asked.push_back(ms);
  // The position is counted from 1, so the first sleep needs granted to reach 1. Taking it under
  // the lock ties this call to its own entry.
  size_t mine = s_clock.asked.size();
  s_clock.changed.notify_all();
  bool woke =
      s_clock.changed.wait_for(lock, kDeadline, [&] { return s_clock.granted >= mine || s_clock.ending; });
  return woke && !s_clock.ending;
}

std::mutex s_scriptLock;
std::vector<Argv> s_scriptRuns;

// Runs on the thread that calls the script, so the list is locked against the test's reads. argv
// ends with a null pointer, and the 0 returned stands for a script that succeeded.
int32_t recordScript(const char *const argv[]) {
  Argv run;
  for (size_t i = 0; argv[i] != nullptr; i++) run.push_back(argv[i]);
  std::lock_guard<std::mutex> guard(s_scriptLock);
  s_scriptRuns.push_back(run);
  return 0;
}

// Hands out a copy, so the test can walk the runs without holding the lock.
std::vector<Argv> scriptRuns() {
  std::lock_guard<std::mutex> guard(s_scriptLock);
  return s_scriptRuns;
}

// Names in dir, sorted; "?" marks an entry that is not a regular file.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  struct dirent **list = nullptr;
  // A missing directory gives -1: the loop is skipped, list stays null and the result is empty. An
  // empty result therefore means either no directory or nothing in it. The archive names carry
  // fixed-width times, so alphabetical order is also oldest first.
  int n = scandir(dir.c_str(), &list, nullptr, alphasort);
  for (int i = 0; i < n; i++) {
    std::string name = list[i]->d_name;
    struct stat st {};
    if (name != "." && name != "..") {
      // lstat looks at the entry itself, so a symbolic link to a regular file still gets the "?"
      // mark.
      bool regular = lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
      names.push_back(regular ? name : "?" + name);
    }
    free(list[i]);
  }
  free(list);
  return names;
}

std::string listing() {
  char *text = nullptr;
  // The marker on failure can't equal a real listing, so a failed call is told apart from an empty
  // list.
  if (getAllBackupFiles(&text) != 0) return "<failed>";
  std::string out = text;
  freeKemoMemSub(text);
  return out;
}

class DbBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    reqtest::resetRequestPath();
    instTestSetPathRoot(m_root.path().c_str());
    m_daily = m_root.path() + KEMO_BACKUP_DIR;
    // Both constants start with "/", so appending them to the root gives the places the server
    // code uses under the test path root.
    m_protect = m_root.path() + KEMO_BACKUP_PROTECT_DIR;
    devicePartitionTestSetRunner(recordScript);
    {
      std::lock_guard<std::mutex> guard(s_scriptLock);
      s_scriptRuns.clear();
    }
    {
      std::lock_guard<std::mutex> lock(s_clock.lock);
      s_clock.asked.clear();
      s_clock.granted = 0;
      s_clock.ending = false;
    }
    // Default for tests that don't choose a role; a test that needs another one sets it after
    // SetUp.
    setKemoServRole(KEMO_SERV_MASTER_ROLE);
  }
  // The order matters. The fake sleep waits on its own condition variable, so it has to be
  // released before finiDbBackup joins the thread, or the join could last until kDeadline. The
  // seam, script runner and path root are put back after the join, when the thread can no longer
  // use them. It also runs after tests that never called initDbBackup or already called
  // finiDbBackup.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(s_clock.lock);
      s_clock.ending = true;
    }
    s_clock.changed.notify_all();
    (void)stopDbBackup();
    (void)finiDbBackup();
    dbBackupTestSetSleep(nullptr);
    devicePartitionTestSetRunner(nullptr);
    instTestSetPathRoot(nullptr);
    reqtest::resetRequestPath();
    setKemoServRole(0);
  }
  // The next sleep the thread asks for (0 when none comes in time).
  static uint32_t nextSleep() {
    std::unique_lock<std::mutex> lock(s_clock.lock);
    // Besides reading the schedule, this is the barrier of the tests: after a grant, the thread
    // asks again once it has finished what the ended sleep led to, so directories, listing and
    // script runs can then be read without racing a run. Calling it twice without a grant returns
    // the same sleep.
    if (!s_clock.changed.wait_for(lock, kDeadline, [] { return s_clock.asked.size() > s_clock.granted; })) {
      return 0;
    }
    return s_clock.asked[s_clock.granted];
  }
  static void grant() {
    std::lock_guard<std::mutex> lock(s_clock.lock);
    s_clock.granted++;
    s_clock.changed.notify_all();
  }

  // One root serves the whole test, even when the test calls TearDown and SetUp itself; files
  // below it survive such a restart.
  TestTmpDir m_root;
  std::string m_daily, m_protect;
};

// One sleep of the thread after the start row ran: what it asks for, and
// what the directories and the alarm hold once the sleep before it ended
// and its run (if any) is done.
struct ScheduleStep {
  uint32_t sleepMs;
  // The two directory figures are what is present at that moment and stop at 3, while alarms
  // counts the runs since SetUp and keeps growing.
  size_t daily;
  size_t protect;
  size_t alarms;
};

struct RoleCase {
  uint16_t role;
  // False means that no script run is expected at any step, whatever the step's own alarm figure.
  bool alarms;
};

TEST_F(DbBackup, FirstRunAfterAnHourUnprotectedThenDailyProtectedThreeKept) {
  for (RoleCase role : {RoleCase{KEMO_SERV_MASTER_ROLE, true}, RoleCase{KEMO_SERV_SLAVE_ROLE, false}}) {
    SCOPED_TRACE(role.role);
    // gtest has already called SetUp for the first role; for the second, this ends the first
    // role's thread and clears the recorded sleeps and scripts. The role is set afterwards because
    // SetUp makes the node a master.
    TearDown();
    SetUp();
    setKemoServRole(role.role);
    // Must come before initDbBackup, which starts the thread that uses the seam.
    dbBackupTestSetSleep(fakeSleep);
    ASSERT_EQ(initDbBackup(), 0);
    ASSERT_EQ(nextSleep(), 10000u) << "idle until the start row";
    ASSERT_EQ(startDbBackup(), 0);
    grant();
    const ScheduleStep steps[] = {
        {3600000, 0, 0, 0},                        // the first run comes an hour after the start
        {86400000, 1, 0, 1},                       // it is not protected
        {86400000, 2, 1, 2},                       // the next ones are
        {86400000, 3, 2, 3}, {86400000, 3, 3, 4},  // a fourth drops the oldest
        {86400000, 3, 3, 5},
    };
    std::vector<std::string> before;
    for (size_t i = 0; i < std::size(steps); i++) {
      const ScheduleStep &step = steps[i];
      SCOPED_TRACE(i);
      // The state checked here was left by the grant of the previous step. At index 4 four runs
      // are done: the daily directory holds runs 2, 3 and 4, and the protected one holds the same
      // three, since run 1 was not copied there.
      ASSERT_EQ(nextSleep(), step.sleepMs);
      std::vector<std::string> daily = entries(m_daily);
      EXPECT_EQ(daily.size(), step.daily);
      EXPECT_EQ(entries(m_protect).size(), step.protect);
      std::string expected;
      for (size_t id = 0; id < daily.size(); id++) {
        // The id is the position in the list, not a lasting number: when the oldest archive is
        // dropped, the one that had id 1 is listed with id 0.
        expected += "fileId:" + std::to_string(id) + ", fileName:" + daily[id] + "\n";
        EXPECT_EQ(daily[id].rfind("backup-", 0), 0u) << daily[id];
      }
      EXPECT_EQ(listing(), expected);
      // Holds for the last two steps, where a full directory took one more archive. Each must have
      // moved up by one place: runs 1, 2, 3 become 2, 3, 4, and then 3, 4, 5.
      if (step.daily == 3 && before.size() == 3) {
        EXPECT_NE(daily.front(), before.front()) << "the oldest archive stays";
        EXPECT_EQ(daily[0], before[1]);
        EXPECT_EQ(daily[1], before[2]);
      }
      before = daily;
      std::vector<Argv> alarms = scriptRuns();
      ASSERT_EQ(alarms.size(), role.alarms ? step.alarms : 0u);
      for (const Argv &run : alarms) {
        EXPECT_EQ(run, (Argv{"/QIR/script/kemo_alarm.sh", "backup", "2"}));
      }
      grant();
    }
    // The protected copies are the daily archives of the protected runs,
    // under their names; all of them private to the server. (The thread
    // asks for its next sleep once the run the last grant began is done.)
    ASSERT_EQ(nextSleep(), 86400000u);
    std::vector<std::string> daily = entries(m_daily);
    std::vector<std::string> protect = entries(m_protect);
    EXPECT_EQ(protect, daily);
    for (const std::string &path : {m_daily + "/" + daily.back(), m_protect + "/" + protect.back()}) {
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    // The second role reuses the same root. Archives left here would be loaded by its
    // initDbBackup, and its first step, which expects empty directories, would fail.
    std::filesystem::remove_all(m_root.path() + "/QIR");
  }
}

TEST_F(DbBackup, StopBeforeTheSleepEndsSkipsTheRunAndRestartWaitsAnHourAgain) {
  dbBackupTestSetSleep(fakeSleep);
  ASSERT_EQ(initDbBackup(), 0);
  ASSERT_EQ(nextSleep(), 10000u);
  ASSERT_EQ(startDbBackup(), 0);
  grant();
  ASSERT_EQ(nextSleep(), 3600000u);
  ASSERT_EQ(stopDbBackup(), 0);
  // Ends the hour with the run flag already cleared. The thread has to look at the flag after
  // waking, not just before sleeping, and go back to its 10 s idle sleep.
  grant();
  ASSERT_EQ(nextSleep(), 10000u) << "no run while stopped";
  EXPECT_TRUE(entries(m_daily).empty());
  EXPECT_TRUE(scriptRuns().empty());
  ASSERT_EQ(startDbBackup(), 0);
  grant();
  ASSERT_EQ(nextSleep(), 3600000u);
  grant();
  ASSERT_EQ(nextSleep(), 86400000u);
  EXPECT_EQ(entries(m_daily).size(), 1u);
  EXPECT_TRUE(entries(m_protect).empty()) << "the first run after a start is not protected";
}

TEST_F(DbBackup, StartKeepsTheThreeNewestArchivesAndRemovesEverythingElse) {
  ASSERT_EQ(kemoMkdir(m_daily.c_str()), 0);
  ASSERT_EQ(kemoMkdir(m_protect.c_str()), 0);
  // Written out of date order: the three written last are those of the 3rd, 4th and 2nd, yet the
  // 3rd, 4th and 5th must stay, so the choice has to follow the names.
  const char *names[] = {"backup-2026-01-05-00-00-00.tar", "backup-2026-01-01-00-00-00.tar",
                         "backup-2026-01-03-00-00-00.tar", "backup-2026-01-04-00-00-00.tar",
                         "backup-2026-01-02-00-00-00.tar"};
  for (const char *name : names) writeTestFile(m_daily + "/" + name, "x");
  // Dated after the archives and not empty, so removing it takes a recursive delete, and counting
  // it among the newest would push out the archive of the 3rd.
  ASSERT_EQ(mkdir((m_daily + "/backup-2026-01-06-00-00-00").c_str(), 0700), 0);
  writeTestFile(m_daily + "/backup-2026-01-06-00-00-00/left", "x");
  writeTestFile(m_root.join("outside"), "keep");
  // The link has a well-formed archive name and the latest date; it would take one of the three
  // places if its name alone decided.
  ASSERT_EQ(symlink(m_root.join("outside").c_str(), (m_daily + "/backup-2026-01-07-00-00-00.tar").c_str()),
            0);
  writeTestFile(m_protect + "/backup-2026-01-01-00-00-00.tar", "x");

  dbBackupTestSetSleep(fakeSleep);
  ASSERT_EQ(initDbBackup(), 0);
  // No grant is needed first: the lists are loaded and trimmed inside initDbBackup, before it
  // returns.
  EXPECT_EQ(entries(m_daily),
            (std::vector<std::string>{"backup-2026-01-03-00-00-00.tar", "backup-2026-01-04-00-00-00.tar",
                                      "backup-2026-01-05-00-00-00.tar"}));
  EXPECT_EQ(readTestFile(m_root.join("outside")), "keep") << "a link is removed, not followed";
  EXPECT_EQ(listing(),
            "fileId:0, fileName:backup-2026-01-03-00-00-00.tar\n"
            "fileId:1, fileName:backup-2026-01-04-00-00-00.tar\n"
            "fileId:2, fileName:backup-2026-01-05-00-00-00.tar\n");
  EXPECT_EQ(entries(m_protect), (std::vector<std::string>{"backup-2026-01-01-00-00-00.tar"}));
}

TEST_F(DbBackup, MonitorOrderRunsOnMasterAndSlaveAndIsANoOpOnAStandby) {
  struct Case {
    uint16_t role;
    size_t archives;
  };
  // The order of the cases matters because the archives add up: the standby leaves 0, the slave's
  // run makes 1 and the master's run makes 2.
  for (Case c :
       {Case{KEMO_SERV_STANDBY_ROLE, 0}, Case{KEMO_SERV_SLAVE_ROLE, 1}, Case{KEMO_SERV_MASTER_ROLE, 2}}) {
    SCOPED_TRACE(c.role);
    setKemoServRole(c.role);
    // Runs on the calling thread without initDbBackup, so the result can be checked at once.
    EXPECT_EQ(kemoBackupDb(nullptr, 0), 0);
    EXPECT_EQ(entries(m_daily).size(), c.archives);
  }
  EXPECT_TRUE(entries(m_protect).empty());
  EXPECT_TRUE(scriptRuns().empty()) << "an ordered run reports no alarm";
}

// The members of the archive at path ("tar -tzf"), each with its leading
// directories up to the run's directory cut off.
std::vector<std::string> members(const std::string &path, const std::string &runName) {
  std::vector<std::string> out;
  std::string cmd = "/bin/tar -tzf '" + path + "'";
  FILE *pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[1024];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string member(line);
    if (!member.empty() && member.back() == '\n') member.pop_back();
    // Cuts a member such as "QIR/.../backup-X/bk_db_5/bk_db" down to "bk_db_5/bk_db". The run
    // directory's own entry becomes empty and other directories end in "/", so the test below
    // leaves just files.
    size_t at = member.find(runName + "/");
    if (at != std::string::npos) member = member.substr(at + runName.size() + 1);
    if (!member.empty() && member.back() != '/') out.push_back(member);
  }
  (void)pclose(pipe);
  return out;
}

TEST_F(DbBackup, ArchiveHoldsEveryDiskDatabaseUnderItsGenerationWithoutItsIdentity) {
  std::string disk = m_root.join("bk_db.db");
  reqtest::makeVersionedFile(disk);
  reqtest::execOnFile(disk,
                      "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value nvarchar(256));"
                      "INSERT INTO db_info_tbl VALUES('dbId', '4');"
                      "CREATE TABLE rows_tbl(v INTEGER); INSERT INTO rows_tbl VALUES(42);");
  DbInstance inst{};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "bk_db");
  inst.dbId = 4;
  inst.paxosId = -1;
  inst.storeType = KEMO_DB_STORE_DISK;
  // Differs from dbId 4 on purpose of the check: the directory "bk_db_5" in the archive can come
  // from this number but not from the id.
  inst.importSeq = 5;
  inst.mediaType = KEMO_DB_MEDIA_DISK;
  inst.instState = KEMO_DB_INST_READY;
  const char *paths[KEMO_DB_POOL_NUM] = {disk.c_str(), nullptr, nullptr};
  ASSERT_EQ(instTestAddDbInst(&inst, paths), 0);
  // A memory database has no file to copy; the exact member list expected below would show it if
  // the run took it in.
  DbInstance memory{};
  snprintf(memory.dbName, sizeof(memory.dbName), "%s", "mem_db");
  memory.dbId = 5;
  memory.paxosId = -1;
  memory.storeType = KEMO_DB_STORE_MEM;
  memory.instState = KEMO_DB_INST_READY;
  const char *none[KEMO_DB_POOL_NUM] = {nullptr, nullptr, nullptr};
  ASSERT_EQ(instTestAddDbInst(&memory, none), 0);

  ASSERT_EQ(kemoBackupDb(nullptr, 0), 0);
  std::vector<std::string> daily = entries(m_daily);
  ASSERT_EQ(daily.size(), 1u) << "the run directory is gone, only the archive stays";
  // Drops the four characters of ".tar", which leaves the run directory's name as used inside the
  // archive.
  std::string runName = daily[0].substr(0, daily[0].size() - 4);
  EXPECT_EQ(members(m_daily + "/" + daily[0], runName), (std::vector<std::string>{"bk_db_5/bk_db"}));

  std::string out = m_root.join("out");
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ASSERT_EQ(DRUK_CmdTar((m_daily + "/" + daily[0]).c_str(), out.c_str(), 1), 0);
  // The archive keeps the full path of the run directory without its leading "/", so unpacking
  // into out rebuilds that whole path below it.
  std::string copy = out + m_daily + "/" + runName + "/bk_db_5/bk_db";
  EXPECT_EQ(reqtest::fileVersion(copy), 0);
  sqlite3 *conn = nullptr;
  // Opening read-only makes a missing copy an error; the default mode would create an empty
  // database there.
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *stmt = nullptr;
  // The table is looked up in sqlite_master because a direct query on a table that does not exist
  // would already fail to prepare. Both answers come back in one row.
  ASSERT_EQ(sqlite3_prepare_v2(conn,
                               "SELECT (SELECT count(*) FROM sqlite_master WHERE name='db_info_tbl'),"
                               " (SELECT v FROM rows_tbl);",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0) << "the copy has no identity table";
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 42);
  // The statement goes first: sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
}

TEST_F(DbBackup, ADatabaseNameThatLeavesTheRunDirectoryFailsTheRunAndMakesNothing) {
  DbInstance inst{};
  // With sequence 0 the copy's directory would be "../esc_0" seen from the run directory, which is
  // a place in the daily directory itself. The empty listing of that directory below therefore
  // covers the escape as well as a leftover run directory.
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "../esc");
  inst.dbId = 6;
  inst.paxosId = -1;
  inst.storeType = KEMO_DB_STORE_DISK;
  inst.instState = KEMO_DB_INST_READY;
  const char *none[KEMO_DB_POOL_NUM] = {nullptr, nullptr, nullptr};
  ASSERT_EQ(instTestAddDbInst(&inst, none), 0);
  EXPECT_EQ(kemoBackupDb(nullptr, 0), -1);
  EXPECT_EQ(entries(m_daily), std::vector<std::string>{}) << "no run directory, no archive, no escape";
  EXPECT_EQ(listing(), "");
}

TEST_F(DbBackup, WithoutBackupDirectoriesInitSucceedsAndAnOrderedRunFails) {
  // The vault's place leads into a file system where nothing can be made.
  ASSERT_EQ(kemoMkdir((m_root.path() + "/QIR").c_str()), 0);
  // mkdir below /proc fails even for root, which a directory with its write permission removed
  // would not ensure.
  ASSERT_EQ(symlink("/proc", (m_root.path() + "/QIR/brisel_data").c_str()), 0);
  ASSERT_EQ(initDbBackup(), 0);
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(kemoBackupDb(nullptr, 0), -1) << "the run's failure is the order's result";
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(finiDbBackup(), 0);
}

TEST_F(DbBackup, FiniWakesTheThreadSleepingOnTheClock) {
  ASSERT_EQ(initDbBackup(), 0);
  ASSERT_EQ(startDbBackup(), 0);
  // The thread now sleeps its hour (or its 10 s nap); fini must not wait it out.
  auto fini = std::async(std::launch::async, [] { return finiDbBackup(); });
  // The wait is bounded so that a fini that sleeps on is reported. The future of std::async still
  // waits for fini in its destructor, so TearDown cannot overlap it.
  ASSERT_EQ(fini.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fini.get(), 0);
}

}  // namespace
