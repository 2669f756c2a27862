// Configuration backup and the node steps of a restore, below a private
// root: the backup file's name, mode and record (newest only; none: 2), the
// file-name parser, and the restore table: a failure while stopping,
// saving or moving keeps every live file and starts the databases again; a
// full restore brings the backup's rows back. Database stops and starts are
// recorded by fakes (the files stay where the registry's pools opened them).
#include "manage/cfg_backup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "instance/inst_path.h"
#include "manage/backup.h"
#include "manage/import_task.h"
#include "messaging/manage_queue.h"
#include "messaging/result_payload.h"
#include "platform/druk_os.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "storage/req_test_support.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/rpm/rpm.h"

namespace {

// Drives backup, name parsing, a node's fetch and restore, and the master's restore task on real
// SQLite files and packages below a temporary root. CfgBackup provides the root, the emptied
// record and the fake database calls, which report through s_rec; CfgRestore adds a fetched backup
// that is older than the live rows, so a count of 1 means the backup's file and 3 the live one.
// CfgRestoreTask replaces message sending and answering, and its test plays the nodes by invoking
// the stored callbacks. Derived set-ups run the base one first, because hosting a database needs
// the root.
std::vector<std::string> names(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Rows of table v in the database file at path (-1 when unreadable).
int64_t rowsOf(const std::string &path) {
  sqlite3 *conn = nullptr;
  int64_t rows = -1;
  // Opened read-only so that a missing file is not created: a lost database shows as -1, not as an
  // empty one.
  if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT count(*) FROM v;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = sqlite3_column_int64(stmt, 0);
    }
    // Also runs when the prepare failed, as finalizing a null statement does nothing. It has to
    // come before the close, which refuses while a statement is open.
    sqlite3_finalize(stmt);
  }
  // Outside the success branch because SQLite usually hands out a connection even when the open
  // fails, and that one must be closed too.
  sqlite3_close(conn);
  return rows;
}

// What the fakes saw and which database they fail for. stops holds successful stops only, starts
// holds every attempt including a failed one. An empty failStop or failStart matches no hosted
// database, so nothing fails.
struct Recorder {
  std::vector<std::string> stops;
  std::vector<std::string> starts;
  std::string failStop;
  std::string failStart;
};
// The restore takes plain function pointers without user data, so the fakes reach the running
// test's recorder through this pointer. It is null outside a test.
Recorder *s_rec = nullptr;

int32_t fakeStop(const char *name) {
  // Returns before recording, so a refused stop does not count as stopped and the database is not
  // expected among the later starts.
  if (s_rec->failStop == name) return -1;
  s_rec->stops.push_back(name);
  return 0;
}
int32_t fakeStart(const char *name) {
  // Recorded before the result is chosen, so a start that fails still shows that it was tried.
  s_rec->starts.push_back(name);
  return s_rec->failStart == name ? -1 : 0;
}
int32_t fakeLoad(const char *) { return 0; }

class CfgBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    reqtest::resetRequestPath();
    instTestSetPathRoot(m_root.path().c_str());
    platformConfTestReset();
    ASSERT_EQ(platformConfTestSet("product_name", "QX Storage 5600"), 0);
    // The record lives in process memory; without the reset a test would find the backup of the
    // one before it.
    cfgBackupTestReset();
    s_rec = &m_rec;
    CfgRestoreTestCalls calls{fakeStop, fakeStart, fakeLoad};
    cfgRestoreTestSetCalls(&calls);
    m_dir = m_root.path() + KEMO_CFGDB_BACKUP_DIR;
    (void)setKemoServState(KEMO_NORMAL_STATE);
  }
  void TearDown() override {
    // The fakes go before s_rec is cleared, since fakeStop and fakeStart use it without a check.
    cfgRestoreTestSetCalls(nullptr);
    cfgBackupTestReset();
    platformConfTestReset();
    reqtest::resetRequestPath();
    instTestSetPathRoot(nullptr);
    s_rec = nullptr;
  }
  // A hosted disk database of type type, its file at its store generation
  // "<name>_<seq>" holding `rows` rows in table v.
  std::string host(const char *name, int32_t dbId, const char *type, int rows) {
    // The suffix 3 is the store generation and must agree with importSeq below. The tests list
    // these directories by name, for example "cfg_a_3".
    std::string dir = m_root.path() + KEMO_STORE_PATH + "/" + name + "_3";
    EXPECT_EQ(DRUK_CmdMkdir(dir.c_str()), 0);
    std::string file = dir + "/" + name;
    reqtest::makeVersionedFile(file);
    reqtest::execOnFile(file,
                        "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value nvarchar(256));"
                        "INSERT INTO db_info_tbl VALUES('dbId', '" +
                            std::to_string(dbId) +
                            "');"
                            "CREATE TABLE v(x INTEGER);");
    // Only the number of rows matters to the tests, never their values; rows = 0 leaves an empty
    // table.
    for (int i = 0; i < rows; ++i) reqtest::execOnFile(file, "INSERT INTO v VALUES(1);");
    DbInstance inst{};
    snprintf(inst.dbName, sizeof(inst.dbName), "%s", name);
    snprintf(inst.dbType, sizeof(inst.dbType), "%s", type);
    inst.dbId = dbId;
    inst.paxosId = -1;
    inst.storeType = KEMO_DB_STORE_DISK;
    inst.importSeq = 3;
    inst.mediaType = KEMO_DB_MEDIA_DISK;
    inst.instState = KEMO_DB_INST_READY;
    // Only the first pool gets a file; the remaining entries are null.
    const char *paths[KEMO_DB_POOL_NUM] = {file.c_str(), nullptr, nullptr};
    EXPECT_EQ(instTestAddDbInst(&inst, paths), 0);
    return file;
  }
  std::string newestBackup() {
    char path[KEMO_CFGDB_NAME_SIZE] = {};
    // An empty string stands for "no backup recorded", which lets a test compare against ""
    // directly.
    return getCfgdbBackupFilename(path) == 0 ? std::string(path) : std::string();
  }
  TestTmpDir m_root;
  Recorder m_rec;
  std::string m_dir;
};

// The only hosted database has another type, so the result 2 comes from the type filter and not
// from an empty registry.
TEST_F(CfgBackup, NoConfigurationDatabaseAnswersTwoAndLeavesNoFile) {
  host("other_db", 4, "DLMDB", 1);
  EXPECT_EQ(kemoServerBackupCfgDb(), KEMO_CFGDB_NONE);
  EXPECT_TRUE(names(m_dir).empty());
  EXPECT_FALSE(exists(m_root.path() + KEMO_CFGDB_STAGING_DIR));
  EXPECT_EQ(newestBackup(), "");
}

TEST_F(CfgBackup, FileNamedAfterTheProductWithMode0550AndOnlyTheNewestKept) {
  host("cfg_a", 4, KEMO_CFGDB_DB_TYPE, 2);
  host("other_db", 5, "DLMDB", 1);
  // Taken before the backup as the lower bound for its recorded time.
  uint64_t before = DRUK_GetTime(nullptr);
  ASSERT_EQ(kemoServerBackupCfgDb(), 0);
  std::vector<std::string> first = names(m_dir);
  ASSERT_EQ(first.size(), 1u);
  const std::string prefix = "backup-PQX_Storage_5600-V20170937-T";
  EXPECT_EQ(first[0].compare(0, prefix.size(), prefix), 0) << first[0];
  EXPECT_EQ(first[0].substr(first[0].size() - 4), ".tgz");
  struct stat st {};
  ASSERT_EQ(stat((m_dir + "/" + first[0]).c_str(), &st), 0);
  // The mask drops the file type bits but keeps set-id and sticky bits in the comparison. 0550 is
  // read and execute for owner and group, nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0550u);
  EXPECT_EQ(newestBackup(), m_dir + "/" + first[0]);

  char product[KEMO_CFGDB_NAME_SIZE] = {};
  uint32_t version = 0;
  uint64_t time = 0;
  ASSERT_EQ(getCfgdbBackupInfo(product, &version, &time), 0);
  EXPECT_STREQ(product, "QX Storage 5600") << "the record keeps the blanks";
  EXPECT_EQ(version, 20170937u);
  EXPECT_GE(time, before);
  char parsed[KEMO_CFGDB_NAME_SIZE] = {};
  uint32_t parsedVersion = 0;
  uint64_t parsedTime = 0;
  // Cross-checks the two sources: the name alone must give the same product, version and time as
  // the record in memory.
  ASSERT_EQ(getCfgdbBackupInfoFromFilename(first[0].c_str(), parsed, &parsedVersion, &parsedTime), 0);
  EXPECT_STREQ(parsed, "QX Storage 5600");
  EXPECT_EQ(parsedVersion, 20170937u);
  EXPECT_EQ(parsedTime, time);

  // The package holds the staging directory with the configuration database
  // only.
  std::string out = m_root.join("out");
  ASSERT_EQ(DRUK_CmdMkdir(out.c_str()), 0);
  ASSERT_EQ(DRUK_CmdTar((m_dir + "/" + first[0]).c_str(), out.c_str(), 1), 0);
  // Members carry the staging directory's full path, so below out the root and the staging path
  // appear once more. other_db is hosted too but must be missing here.
  EXPECT_EQ(names(out + m_root.path() + KEMO_CFGDB_STAGING_DIR), (std::vector<std::string>{"cfg_a"}));
  EXPECT_EQ(rowsOf(out + m_root.path() + KEMO_CFGDB_STAGING_DIR + "/cfg_a"), 2);

  // A second backup (within the same second or not) replaces the first.
  ASSERT_EQ(kemoServerBackupCfgDb(), 0);
  std::vector<std::string> second = names(m_dir);
  ASSERT_EQ(second.size(), 1u);
  // The name counts in whole seconds, so two quick backups could otherwise collide; the second
  // name has to differ even then.
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(newestBackup(), m_dir + "/" + second[0]);
}

TEST_F(CfgBackup, FileNameParsing) {
  struct Case {
    const char *name;
    int32_t result;
    const char *product;
    uint32_t version;
    uint64_t time;
  };
  // The first name splits into "backup", "PQX_Storage", "V20170937" and "T1700000000"; "tgz"
  // follows the last separator and is dropped. "N3" passes because only P, V and T tokens are
  // counted. Without ".tgz" the text "T12" is itself the last one, which leaves two counted tokens
  // instead of three.
  const Case cases[] = {
      {"backup-PQX_Storage-V20170937-T1700000000.tgz", 0, "QX Storage", 20170937, 1700000000},
      {"/QIR/brisel_data/kemo/cfgdb_backup/backup-PAB-V20160101-T12.tgz", 0, "AB", 20160101, 12},
      {"backup-PAB-V20170937-T12-N3.tgz", 0, "AB", 20170937, 12},
      {"backup-PAB--V20170937-T12.tgz", -1, "", 0, 0},  // empty token
      {"backup-PAB-.V20170937-T12.tgz", -1, "", 0, 0},
      {"backup-P-V20170937-T12.tgz", -1, "", 0, 0},  // a one-character token
      {"backup-PAB-V20170937.tgz", -1, "", 0, 0},    // no time
      {"backup-PAB-PCD-V1-T12.tgz", -1, "", 0, 0},   // four P, V, T tokens
      {"backup-PAB-V20170937-T12", -1, "", 0, 0},    // the last text is no token
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char product[KEMO_CFGDB_NAME_SIZE] = {};
    uint32_t version = 0;
    uint64_t time = 0;
    ASSERT_EQ(getCfgdbBackupInfoFromFilename(c.name, product, &version, &time), c.result);
    // The expected product, version and time of a failing case are fillers and are not compared.
    if (c.result != 0) continue;
    EXPECT_STREQ(product, c.product);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(time, c.time);
  }
}

// ---- restore ---------------------------------------------------------------------------

class CfgRestore : public CfgBackup {
 protected:
  void SetUp() override {
    CfgBackup::SetUp();
    // Both databases hold one row when the backup is taken, so the package keeps 1 while the live
    // files grow to 3.
    m_a = host("cfg_a", 4, KEMO_CFGDB_DB_TYPE, 1);
    m_b = host("cfg_b", 5, KEMO_CFGDB_DB_TYPE, 1);
    ASSERT_EQ(kemoServerBackupCfgDb(), 0);
    m_backup = newestBackup();
    // After the backup both databases gain rows: a restore brings 1 back.
    reqtest::execOnFile(m_a, "INSERT INTO v VALUES(2); INSERT INTO v VALUES(3);");
    reqtest::execOnFile(m_b, "INSERT INTO v VALUES(2); INSERT INTO v VALUES(3);");
    // The fetch leaves the copies in the staging directory, where the restore picks them up. The
    // source node is this node itself.
    ASSERT_EQ(prepareCfgDbBackupFile(m_backup.c_str(), getLocalNodeId()), 0);
    m_staging = m_root.path() + KEMO_CFGDB_STAGING_DIR;
    ASSERT_EQ(names(m_staging), (std::vector<std::string>{"cfg_a", "cfg_b"}));
  }
  std::string m_a, m_b, m_backup, m_staging;
};

TEST_F(CfgRestore, RestoreBringsTheBackupBackAndStartsEveryDatabase) {
  ASSERT_EQ(kemoServerRestoreCfgDb(m_backup.c_str()), 0);
  EXPECT_EQ(rowsOf(m_a), 1);
  EXPECT_EQ(rowsOf(m_b), 1);
  // cfg_a is stopped before cfg_b; the failure table relies on this order when the stop of cfg_b
  // fails.
  EXPECT_EQ(m_rec.stops, (std::vector<std::string>{"cfg_a", "cfg_b"}));
  EXPECT_EQ(m_rec.starts, (std::vector<std::string>{"cfg_a", "cfg_b"}));
  EXPECT_EQ(names(m_root.path() + KEMO_STORE_PATH), (std::vector<std::string>{"cfg_a_3", "cfg_b_3"}))
      << "nothing moved aside stays";
  EXPECT_FALSE(exists(m_staging));
  EXPECT_FALSE(exists(m_root.path() + KEMO_CFGDB_WORK_DIR));
}

TEST_F(CfgRestore, FailuresKeepTheLiveFilesAndStartTheDatabasesAgain) {
  struct Case {
    const char *what;
    std::string failStop;
    bool breakLiveB;     // saving fails: cfg_b's live file is gone
    bool breakStagingB;  // moving fails: cfg_b's copy is not a database
    std::string failStart;
    std::vector<std::string> starts;
  };
  // If cfg_b cannot be stopped, only cfg_a was, so only cfg_a starts again. Saving and moving
  // begin after both stops, so a failure there starts both. A failing start of cfg_b is still
  // recorded, and the restored files stay in place.
  const Case cases[] = {
      {"stop", "cfg_b", false, false, "", {"cfg_a"}},
      {"save", "", true, false, "", {"cfg_a", "cfg_b"}},
      {"move", "", false, true, "", {"cfg_a", "cfg_b"}},
      {"start", "", false, false, "cfg_b", {"cfg_a", "cfg_b"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each restore uses up the staging directory, even a failed one, so every case fetches the
    // same package again.
    ASSERT_EQ(prepareCfgDbBackupFile(m_backup.c_str(), getLocalNodeId()), 0);
    // Assigns into the existing member, so s_rec stays valid.
    m_rec = Recorder{};
    m_rec.failStop = c.failStop;
    m_rec.failStart = c.failStart;
    std::string movedB = m_b + ".saved";
    // Renamed inside its own directory, so the live path is missing during the restore. It is put
    // back before the rows are counted.
    if (c.breakLiveB) {
      ASSERT_EQ(rename(m_b.c_str(), movedB.c_str()), 0);
    }
    if (c.breakStagingB) {
      // Opening with "w" truncates the copy, so cfg_b's staged file has no SQLite header while
      // cfg_a's copy stays good.
      FILE *f = fopen((m_staging + "/cfg_b").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("not a database at all, not a database at all", f);
      fclose(f);
    }
    EXPECT_NE(kemoServerRestoreCfgDb(m_backup.c_str()), 0);
    if (c.breakLiveB) {
      ASSERT_EQ(rename(movedB.c_str(), m_b.c_str()), 0);
    }
    if (c.failStart.empty()) {
      // In the move case cfg_a's own copy is valid, so 3 rows show that one bad copy keeps the
      // whole set from being replaced.
      EXPECT_EQ(rowsOf(m_a), 3) << "cfg_a keeps its live file";
      EXPECT_EQ(rowsOf(m_b), 3) << "cfg_b keeps its live file";
    } else {
      EXPECT_EQ(rowsOf(m_a), 1) << "the files were restored; only the start failed";
    }
    EXPECT_EQ(m_rec.starts, c.starts) << "what was stopped runs again";
    // Only the generation directories may remain; anything saved beside them during the restore
    // would show up here.
    EXPECT_EQ(names(m_root.path() + KEMO_STORE_PATH), (std::vector<std::string>{"cfg_a_3", "cfg_b_3"}));
    EXPECT_FALSE(exists(m_staging));
    if (!c.failStart.empty()) {
      // Put the newer rows back for the next case.
      reqtest::execOnFile(m_a, "INSERT INTO v VALUES(2); INSERT INTO v VALUES(3);");
      reqtest::execOnFile(m_b, "INSERT INTO v VALUES(2); INSERT INTO v VALUES(3);");
    }
  }
}

// The refusal comes before the first stop, yet the staging directory is removed, so a later
// attempt needs a new fetch.
TEST_F(CfgRestore, RestoreOutsideStateThreeChangesNothing) {
  (void)setKemoServState(KEMO_READY_STATE);
  EXPECT_EQ(kemoServerRestoreCfgDb(m_backup.c_str()), -1);
  EXPECT_TRUE(m_rec.stops.empty());
  EXPECT_EQ(rowsOf(m_a), 3);
  EXPECT_FALSE(exists(m_staging));
}

// The set-up has already fetched once, so the staging directory is removed first; otherwise the
// checks for its absence would see the old one.
TEST_F(CfgRestore, FetchRefusesPathsOutsideTheBackupDirectoryAndUnexpectedMembers) {
  // A path elsewhere is not fetched.
  ASSERT_EQ(DRUK_CmdRm(m_staging.c_str(), 0), 0);
  // A copy of a good package under a well-formed name, so its directory is the only reason left
  // for the refusal.
  std::string elsewhere = m_root.join("backup-PAB-V20170937-T12.tgz");
  ASSERT_EQ(DRUK_CmdCp(m_backup.c_str(), elsewhere.c_str(), 0), 0);
  EXPECT_EQ(prepareCfgDbBackupFile(elsewhere.c_str(), getLocalNodeId()), -1);
  EXPECT_FALSE(exists(m_staging)) << "a refused fetch leaves no staging directory";

  // A package with a link member, or a file outside the staging directory,
  // is refused before anything is unpacked.
  struct Case {
    const char *what;
    bool link;
  };
  for (const Case &c : {Case{"link", true}, Case{"other file", false}}) {
    SCOPED_TRACE(c.what);
    std::string src = m_root.join(std::string("pkg_") + (c.link ? "l" : "f"));
    std::string inner = src + m_root.path() + KEMO_CFGDB_STAGING_DIR;
    ASSERT_EQ(DRUK_CmdMkdir(inner.c_str()), 0);
    // cfg_a is a valid member in both cases; only the second member, link or stray file, can cause
    // the refusal.
    reqtest::execOnFile(inner + "/cfg_a", "CREATE TABLE v(x);");
    if (c.link) {
      ASSERT_EQ(symlink("/etc/passwd", (inner + "/cfg_b").c_str()), 0);
    } else {
      reqtest::execOnFile(src + "/stray", "CREATE TABLE v(x);");
    }
    // Members named as the server names them: the staging path without "/".
    std::string rel = (m_root.path() + KEMO_CFGDB_STAGING_DIR).substr(1);
    // Placed in the backup directory with a parsable name, so the path check passes and the
    // members decide.
    std::string bad = m_dir + "/backup-PAB-V20170937-T13.tgz";
    // For the link case the conditional yields null, which ends the argument list right after the
    // staging path. Otherwise "stray" is packed as a further member and the last null ends the
    // list.
    const char *const argv[] = {
        "/bin/tar", "-czf", bad.c_str(), "-C", src.c_str(), rel.c_str(), c.link ? nullptr : "stray", nullptr};
    ASSERT_EQ(DRUK_Execute(argv, nullptr, DRUK_OUT_STDOUT), 0);
    EXPECT_EQ(prepareCfgDbBackupFile(bad.c_str(), getLocalNodeId()), -1);
    EXPECT_FALSE(exists(m_staging));
    (void)DRUK_CmdRm(bad.c_str(), 0);
  }
}

// ---- the master's restore task ------------------------------------------------------------

struct TaskSent {
  uint16_t node;
  uint64_t opcode;
  KemoAckCallback callback;
  void *userData;
};
// Commands in the order they were sent; taskAck addresses them by this index.
std::vector<TaskSent> s_taskSent;
std::vector<std::pair<int32_t, uint64_t>> s_taskAnswers;

// Reports success without sending anything. The callback and its data are kept, so the task waits
// until the test acknowledges.
int32_t recordSend(uint16_t node, ArchiveObj *, uint64_t opcode, KemoAckCallback callback, void *userData) {
  s_taskSent.push_back({node, opcode, callback, userData});
  return 0;
}
void recordAnswer(int32_t result, void *message, uint64_t opcode) {
  s_taskAnswers.emplace_back(result, opcode);
  // The answer takes over the request message and has to free it, which is why request() allocates
  // with the matching function.
  freeRemoteProcessMsg(message);
}

// Acknowledges command i as its node would.
void taskAck(size_t i, int32_t result) {
  // A copy, not a reference: the callback may send the next commands, and their push_back can move
  // the vector's elements.
  TaskSent s = s_taskSent.at(i);
  ArchiveObj *reply = newArchiveObj(1, 5);
  EXPECT_EQ(OArchiveStartObjOper(reply, s.opcode), 0);
  EXPECT_EQ(OArchiveImportAck(reply, static_cast<int16_t>(s.node), result), 0);
  (void)s.callback(0, reply, s.userData);
}

class CfgRestoreTask : public CfgBackup {
 protected:
  void SetUp() override {
    CfgBackup::SetUp();
    host("cfg_a", 4, KEMO_CFGDB_DB_TYPE, 1);
    ASSERT_EQ(kemoServerBackupCfgDb(), 0);
    // Node 0 is also masterId below, so this process acts as the master, which opcode 79 requires.
    ASSERT_EQ(platformConfTestSet("node_id", "0"), 0);
    KemoClsInfo info{};
    info.masterId = 0;
    info.slaveId = 1;
    // 0xB is 1 + 2 + 8, the bits 0, 1 and 3.
    info.nodeMap = 0xB;  // nodes 0, 1 and 3; node 3 is outside the work map
    info.epoch = 1;
    kemoClsInfoTestSet(&info);
    // Both vectors are static and outlive a test, so they are emptied here.
    s_taskSent.clear();
    s_taskAnswers.clear();
    importTaskTestSetSend(recordSend);
    importTaskTestSetReply(recordAnswer);
  }
  void TearDown() override {
    importTaskTestSetSend(nullptr);
    importTaskTestSetReply(nullptr);
    CfgBackup::TearDown();
  }
  static void *request() {
    void *message = allocRemoteProcessMsg(8);
    memset(message, 0, 8);
    return message;
  }
  static std::vector<std::pair<uint16_t, uint64_t>> sent() {
    std::vector<std::pair<uint16_t, uint64_t>> out;
    for (const TaskSent &s : s_taskSent) out.emplace_back(s.node, s.opcode);
    return out;
  }
};

using NodeCmds = std::vector<std::pair<uint16_t, uint64_t>>;

// Fetch and then restore go to every node of the node map, each row once
// every node answered; one answer 56 at the end, and a failed fetch ends the
// task without a restore. A second restore is refused while one runs.
TEST_F(CfgRestoreTask, EveryNodeOfTheMapFetchesThenRestoresAndTheClientGetsOneAnswer) {
  ASSERT_EQ(procKemoRestoreCfgdbReq(request(), 8), 0);
  EXPECT_EQ(sent(), (NodeCmds{{0, 81}, {1, 81}, {3, 81}}));
  // The refusal adds nothing to s_taskAnswers; the check for a single answer below would fail
  // otherwise.
  EXPECT_EQ(procKemoRestoreCfgdbReq(request(), 8), -1) << "one restore at a time";
  taskAck(0, 0);
  taskAck(1, 0);
  EXPECT_EQ(s_taskSent.size(), 3u) << "no restore before the last fetch answered";
  // The third acknowledgement completes the fetch row, and the three restore commands are sent
  // from within this callback.
  taskAck(2, 0);
  EXPECT_EQ(sent(), (NodeCmds{{0, 81}, {1, 81}, {3, 81}, {0, 82}, {1, 82}, {3, 82}}));
  // Entries 3 to 5 are the restore commands; 0 to 2 were the fetches.
  for (size_t i = 3; i < 6; i++) taskAck(i, 0);
  EXPECT_EQ(s_taskAnswers, (std::vector<std::pair<int32_t, uint64_t>>{{0, 56}}));

  // Clears only the commands, so indexes start at 0 again, while the answers add up over both
  // restores.
  s_taskSent.clear();
  ASSERT_EQ(procKemoRestoreCfgdbReq(request(), 8), 0) << "the next restore runs";
  taskAck(0, 0);
  // Node 1 fails and node 3 still answers 0 afterwards; the client must get -1, so a later 0 does
  // not overwrite an earlier error.
  taskAck(1, -1);
  taskAck(2, 0);
  EXPECT_EQ(sent(), (NodeCmds{{0, 81}, {1, 81}, {3, 81}})) << "no restore after a failed fetch";
  EXPECT_EQ(s_taskAnswers, (std::vector<std::pair<int32_t, uint64_t>>{{0, 56}, {-1, 56}}));
}

}  // namespace
