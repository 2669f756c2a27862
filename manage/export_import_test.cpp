// Export and import: the master's import task driven through its send and
// answer seams (acknowledgements delivered by the test, also from several
// threads at once), and a node's package fetch from a package on this node
// (tar by argument vector) with the serial, member and integrity checks. The
// server's directories lie below a private root.
#include "manage/export_import.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/inst_path.h"
#include "manage/import_task.h"
#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "platform/druk_os.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/start_feature.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/rpm/rpm.h"
#include "syslib/vask/vask.h"

namespace {

// PackageFetchTest sets this as the cluster's own serial. The case tables there spell the same
// digits out in their "SN=" strings, so changing the constant alone makes the "same serial" rows
// fail.
constexpr const char *kSerial = "2102350KEMO0000001";

// ---- the task's seams ----------------------------------------------------------------------

struct Sent {
  uint16_t node;
  uint64_t opcode;
  // Callback and user data are kept so that ack() can later complete the command just as the bus
  // would.
  KemoAckCallback callback;
  void *userData;
};

struct Answer {
  int32_t result;
  // The request message itself, not a copy. Once recorded here it belongs to the test, and
  // TearDown frees it.
  void *message;
  uint64_t opcode;
};

// Guards the three vectors below, which the test and acknowledging threads both touch. It is not
// recursive, so it must not be held while a task callback runs, because that callback may re-enter
// fakeSend or fakeReply.
std::mutex s_lock;
std::condition_variable s_changed;
std::vector<Sent> s_sent;
std::vector<Answer> s_answers;
std::vector<uint16_t> s_unreachable;  // fetch commands to these nodes fail at once

// Records the command instead of transmitting it and reports success, so the task then waits for
// an ack(). The archive is ignored: these tests check only the target node and the opcode.
int32_t fakeSend(uint16_t node, ArchiveObj *, uint64_t opcode, KemoAckCallback callback, void *userData) {
  std::lock_guard<std::mutex> guard(s_lock);
  for (uint16_t n : s_unreachable) {
    // Only fetch commands (57) fail, so lock and unlock still reach node 0 even when it is listed.
    // A failed send is not recorded and therefore takes no index in s_sent.
    if (n == node && opcode == 57) return -1;
  }
  s_sent.push_back({node, opcode, callback, userData});
  s_changed.notify_all();
  return 0;
}

void fakeReply(int32_t result, void *message, uint64_t opcode) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_answers.push_back({result, message, opcode});
  s_changed.notify_all();
}

// Waits until count commands were sent; false after the deadline.
bool waitSent(size_t count) {
  std::unique_lock<std::mutex> lock(s_lock);
  // The predicate is checked before waiting, so a command sent earlier is not missed. It tests for
  // "at least", so a surplus command passes here and needs a separate check of the size.
  return s_changed.wait_for(lock, std::chrono::seconds(30), [&] { return s_sent.size() >= count; });
}

std::vector<std::pair<uint16_t, uint64_t>> sentSoFar() {
  std::lock_guard<std::mutex> guard(s_lock);
  std::vector<std::pair<uint16_t, uint64_t>> out;
  for (const Sent &s : s_sent) out.emplace_back(s.node, s.opcode);
  return out;
}

// Returns a copy so that the lock is released before the caller runs the callback. A bad index
// throws from at() rather than reading past the end.
Sent sentAt(size_t i) {
  std::lock_guard<std::mutex> guard(s_lock);
  return s_sent.at(i);
}

// Builds the reply of one node: the opcode of the command being answered, then the node number and
// its result.
ArchiveObj *nodeAck(uint64_t opcode, int16_t node, int32_t result) {
  ArchiveObj *a = newArchiveObj(1, 5);
  EXPECT_EQ(OArchiveStartObjOper(a, opcode), 0);
  EXPECT_EQ(OArchiveImportAck(a, node, result), 0);
  return a;
}

// Acknowledges command i as its node would: status 0 with (node, result), or
// a bus failure status without an archive.
void ack(size_t i, int32_t result, int32_t status = 0) {
  Sent s = sentAt(i);
  ArchiveObj *reply = nullptr;
  if (status == 0) {
    // The write command (45) is answered with a bare result, while the other commands carry the
    // node number as well.
    reply = s.opcode == 45 ? createAckArchive(result, 45)
                           : nodeAck(s.opcode, static_cast<int16_t>(s.node), result);
  }
  (void)s.callback(status, reply, s.userData);
}

// Overwritten by each importRequest call, so a message has to be handed to the handler before the
// next one is built.
uint32_t s_requestLength = 0;  // of the last importRequest

// The import request a client on node 0 sends: a message as the bus would
// hand it to the handler (its length in s_requestLength).
void *importRequest(const char *name, uint32_t option) {
  ArchiveObj *a = createDbInfoArch("/tmp/pkg.tgz", name, option, 56);
  uint32_t length = 0;
  EXPECT_EQ(getArchiveObjLen(a, &length), 0);
  void *message = allocRemoteProcessMsg(length);
  EXPECT_EQ(serArchiveObj(a, message, length), 0);
  freeArchiveObj(a);
  s_requestLength = length;
  return message;
}

class ImportTaskTest : public ::testing::Test {
 protected:
  // Two tests also call this directly, once per case or round, so it has to restore a full
  // starting state and not rely on a fresh fixture object.
  void SetUp() override {
    instTestSetPathRoot(m_root.path().c_str());
    ASSERT_EQ(platformConfTestSet("node_id", "0"), 0);
    KemoClsInfo info{};
    info.masterId = 0;
    info.slaveId = 1;
    // Bits 0 to 2 are set, which is why the fetch, stop and restart steps each send three
    // commands.
    info.nodeMap = 0x7;  // nodes 0, 1, 2
    info.epoch = 1;
    info.startWorkFeature = 8;  // separate deployment: every node holds every database
    kemoClsInfoTestSet(&info);
    importTaskTestSetSend(fakeSend);
    importTaskTestSetReply(fakeReply);
    std::lock_guard<std::mutex> guard(s_lock);
    // Emptying the list makes command indices start at 0 again for each case or round.
    s_sent.clear();
    s_answers.clear();
    s_unreachable.clear();
  }
  void TearDown() override {
    importTaskTestSetSend(nullptr);
    importTaskTestSetReply(nullptr);
    std::lock_guard<std::mutex> guard(s_lock);
    // Frees the request messages that fakeReply collected. The clear after it matters because the
    // looping tests call TearDown themselves and the framework calls it once more, which would
    // otherwise free the same messages twice.
    for (const Answer &a : s_answers) freeRemoteProcessMsg(a.message);
    s_answers.clear();
    instTestSetPathRoot(nullptr);
    platformConfTestReset();
  }

  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_answers;
  }

  TestTmpDir m_root;
};

using Cmds = std::vector<std::pair<uint16_t, uint64_t>>;

// Command indices in this run are 0 lock (93), 1 to 3 fetch (57), 4 write (45), 5 to 7 stop (58),
// 8 to 10 restart (60) and 11 unlock (94), which gives 1+3+1+3+3+1 = 12 commands. Each waitSent
// count below is the total up to the end of a step.
TEST_F(ImportTaskTest, SingleImportRunsLockFetchWriteStopRestartUnlockAndAnswersOnce) {
  void *message = importRequest("cfg_db", 0);
  ASSERT_EQ(procKemoImportReq(message, s_requestLength), 0);
  ASSERT_TRUE(waitSent(1));
  EXPECT_EQ(sentSoFar(), (Cmds{{0, 93}}));
  ack(0, 0);
  ASSERT_TRUE(waitSent(4));
  // The whole list is compared in order, so this also fixes that nodes are asked in ascending
  // order.
  EXPECT_EQ(sentSoFar(), (Cmds{{0, 93}, {0, 57}, {1, 57}, {2, 57}}));
  for (size_t i = 1; i <= 3; i++) ack(i, 0);
  ASSERT_TRUE(waitSent(5));
  // The write goes to the master alone, unlike the fetch before it and the stop after it.
  EXPECT_EQ(sentSoFar().back(), (std::pair<uint16_t, uint64_t>{0, 45}));
  ack(4, 0);
  // Every node stops the database before any node restarts it.
  ASSERT_TRUE(waitSent(8));
  for (size_t i = 5; i <= 7; i++) EXPECT_EQ(sentSoFar()[i].second, 58u);
  ack(5, 0);
  ack(6, 0);
  EXPECT_EQ(sentSoFar().size(), 8u) << "no restart before the last node stopped";
  ack(7, 0);
  ASSERT_TRUE(waitSent(11));
  for (size_t i = 8; i <= 10; i++) EXPECT_EQ(sentSoFar()[i].second, 60u);
  for (size_t i = 8; i <= 10; i++) ack(i, 0);
  ASSERT_TRUE(waitSent(12));
  EXPECT_EQ(sentSoFar().back(), (std::pair<uint16_t, uint64_t>{0, 94}));
  // The client's answer is held back until the unlock has been acknowledged, so a reported result
  // means that the lock step has been undone.
  EXPECT_TRUE(answers().empty());
  ack(11, 0);
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].result, 0);
  EXPECT_EQ(answers()[0].opcode, 56u);
  // The reply is made on the original request message, so the task has to keep that message alive
  // through all its steps.
  EXPECT_EQ(answers()[0].message, message);
  EXPECT_EQ(sentSoFar().size(), 12u);
}

// A node that cannot stop the database: no node restarts it, the import is
// unlocked and the failure answered.
TEST_F(ImportTaskTest, AFailedStopRestartsNothingAndAnswersTheFailure) {
  void *message = importRequest("cfg_db", 0);
  ASSERT_EQ(procKemoImportReq(message, s_requestLength), 0);
  ASSERT_TRUE(waitSent(1));
  ack(0, 0);
  ASSERT_TRUE(waitSent(4));
  for (size_t i = 1; i <= 3; i++) ack(i, 0);
  ASSERT_TRUE(waitSent(5));
  ack(4, 0);
  ASSERT_TRUE(waitSent(8));
  ack(5, 0);
  // The failure sits between two successes, so the good result of node 2 that follows must not
  // overwrite it.
  ack(6, -1);
  ack(7, 0);
  ASSERT_TRUE(waitSent(9));
  EXPECT_EQ(sentSoFar().back(), (std::pair<uint16_t, uint64_t>{0, 94}));
  ack(8, 0);
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].result, -1);
  // The nine are one lock, three fetches, one write, three stops and the unlock.
  EXPECT_EQ(sentSoFar().size(), 9u) << "no restart";
}

// A failure after the lock: the task skips to "unlock import", then answers
// the failure once; nothing after the failed step is sent.
TEST_F(ImportTaskTest, FailedStepsAfterTheLockStillUnlockAndAnswerTheFailure) {
  struct Case {
    const char *what;
    std::vector<uint16_t> unreachable;   // fetch sends to these fail at once
    // Entry i answers command 1 + i, since index 0 is the lock. The status list below must have
    // the same length.
    std::vector<int32_t> fetchResults;   // per reachable fetch command: node result
    std::vector<int32_t> fetchStatuses;  // bus status of that acknowledgement
    int32_t expected;
  };
  // With node 1 unreachable, only nodes 0 and 2 are recorded, at indices 1 and 2, and the unlock
  // follows at 3. A bus status of 5 is passed on as the answer itself, while a node's refusal
  // gives -1. When all three sends fail no acknowledgement can arrive, so the task has to move on
  // to the unlock by itself.
  const Case cases[] = {
      {"other serial: every node refuses", {}, {-1, -1, -1}, {0, 0, 0}, -1},
      {"node 1 killed before the fetch", {1}, {0, 0}, {0, 0}, -1},
      {"a node does not answer in time", {}, {0, 0, 0}, {0, 5, 0}, 5},
      {"every fetch send fails", {0, 1, 2}, {}, {}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    void *message = importRequest("cfg_db", 0);
    ASSERT_EQ(procKemoImportReq(message, s_requestLength), 0);
    ASSERT_TRUE(waitSent(1));
    {
      // Set after SetUp, which clears the list, and in its own block so that the lock is free
      // again before ack(0) makes the task call fakeSend.
      std::lock_guard<std::mutex> guard(s_lock);
      s_unreachable = c.unreachable;
    }
    ack(0, 0);  // locked
    size_t fetches = c.fetchResults.size();
    ASSERT_TRUE(waitSent(1 + fetches));
    for (size_t i = 0; i < fetches; i++) ack(1 + i, c.fetchResults[i], c.fetchStatuses[i]);
    // This is the wait that counts when no fetch could be sent: the earlier one asks for a single
    // command, which the lock already satisfies.
    ASSERT_TRUE(waitSent(2 + fetches));
    EXPECT_EQ(sentSoFar().back(), (std::pair<uint16_t, uint64_t>{0, 94})) << "unlock runs";
    EXPECT_TRUE(answers().empty());
    ack(1 + fetches, 0);  // unlocked
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].result, c.expected);
    EXPECT_EQ(sentSoFar().size(), 2 + fetches) << "no write and no restart";
    TearDown();
  }
}

// Nothing was locked, so no unlock is due, and the failure is answered directly from the lock's
// acknowledgement.
TEST_F(ImportTaskTest, AFailedLockEndsTheTaskWithoutFetchOrUnlock) {
  void *message = importRequest("cfg_db", 0);
  ASSERT_EQ(procKemoImportReq(message, s_requestLength), 0);
  ASSERT_TRUE(waitSent(1));
  ack(0, -1);
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].result, -1);
  EXPECT_EQ(sentSoFar(), (Cmds{{0, 93}}));
}

TEST_F(ImportTaskTest, ASecondImportIsRefusedWhileOneRunsAndAcceptedAfterIt) {
  void *first = importRequest("cfg_db", 0);
  ASSERT_EQ(procKemoImportReq(first, s_requestLength), 0);
  ASSERT_TRUE(waitSent(1));
  void *second = importRequest("cfg_db", 0);
  EXPECT_EQ(procKemoImportReq(second, s_requestLength), -1);  // answered with an error and freed
  EXPECT_EQ(sentSoFar().size(), 1u);
  // Failing the lock is the shortest way to end the first task, which must also clear the running
  // flag for the third request.
  ack(0, -1);
  // The refused request does not show up here: its error does not pass through the reply seam, so
  // the single answer belongs to the first import.
  ASSERT_EQ(answers().size(), 1u);
  void *third = importRequest("cfg_db", 0);
  ASSERT_EQ(procKemoImportReq(third, s_requestLength), 0);
  ASSERT_TRUE(waitSent(2));
  // The command list was not cleared in between, so index 1 is the lock of the third request.
  ack(1, -1);
  EXPECT_EQ(answers().size(), 2u);
}

// The refusal is the handler's own return value. The request never becomes a task, so neither the
// send seam nor the reply seam sees it.
TEST_F(ImportTaskTest, ASingleImportOfTheMetadataDatabaseIsRefusedBeforeAnyCommand) {
  void *message = importRequest("kemo_metadata.db", 0);
  EXPECT_EQ(procKemoImportReq(message, s_requestLength), -1);
  EXPECT_TRUE(sentSoFar().empty());
  EXPECT_TRUE(answers().empty());
}

// Nodes acknowledge from several threads at once: exactly one of them moves
// the task on, every time.
TEST_F(ImportTaskTest, ConcurrentAcknowledgementsMoveTheTaskOnExactlyOnce) {
  // Repeated because the order in which the three threads arrive differs from run to run.
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    SetUp();
    void *message = importRequest("cfg_db", 0);
    ASSERT_EQ(procKemoImportReq(message, s_requestLength), 0);
    ASSERT_TRUE(waitSent(1));
    ack(0, 0);
    ASSERT_TRUE(waitSent(4));
    std::vector<std::thread> nodes;
    // The index is captured by value because the loop changes it while threads are starting.
    // Command 2 is the one that fails, and its result has to survive whichever thread comes last.
    for (size_t i = 1; i <= 3; i++) nodes.emplace_back([i] { ack(i, i == 2 ? -1 : 0); });
    for (std::thread &t : nodes) t.join();
    ASSERT_TRUE(waitSent(5));
    // The threads are joined, so their callbacks have returned. Had two of them moved the task on,
    // a second unlock would make this six.
    EXPECT_EQ(sentSoFar().size(), 5u);
    EXPECT_EQ(sentSoFar().back().second, 94u);
    ack(4, 0);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].result, -1);
    TearDown();
  }
}

// ---- a node's package fetch -------------------------------------------------------------------

int run(std::vector<std::string> args) {
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return DRUK_Execute(argv.data(), nullptr, DRUK_OUT_BOTH);
}

// A failed assertion leaves only this helper, not the calling test, which then carries on with a
// missing or incomplete database.
void makeDb(const std::string &path, const char *sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The temporary stream is closed at the end of the statement, so the content is on file before the
// caller packs or reads it. An existing file is replaced.
void writeFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A missing directory gives an empty list, just like an empty one, which lets callers check that
// nothing was placed even if the directory was never made. The order of readdir is unspecified, so
// lists with several names need sorting before comparison.
std::vector<std::string> entriesOf(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

class PackageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instTestSetPathRoot(m_root.path().c_str());
    ASSERT_EQ(platformConfTestSet("node_id", "0"), 0);
    ASSERT_EQ(platformConfTestSet("product_sn", kSerial), 0);
    m_stage = m_other.join("stage");
    ASSERT_EQ(mkdir(m_stage.c_str(), 0700), 0);
    // Spelled with the private root in front because the tests read the directory directly, not
    // through the server's path functions.
    m_store = m_root.path() + "/QIR/kemo/store";
  }
  void TearDown() override {
    instTestSetPathRoot(nullptr);
    platformConfTestReset();
  }

  // Packs the named staging files into pkg.tgz (members without directory).
  std::string pack(const std::vector<std::string> &members) {
    std::string package = m_other.join("pkg.tgz");
    // Changing into the staging directory stores the members under bare names, as the top-level
    // rule for packages demands, and "--" keeps a member name from being read as an option. The
    // same pkg.tgz is overwritten on each call.
    std::vector<std::string> args = {"/bin/tar", "-czf", package, "-C", m_stage, "--"};
    args.insert(args.end(), members.begin(), members.end());
    EXPECT_EQ(run(args), 0);
    return package;
  }

  TestTmpDir m_root;
  TestTmpDir m_other;  // the client's side
  std::string m_stage;
  std::string m_store;
};

TEST_F(PackageFetchTest, PackagesAreRefusedOrPlacedAsTheirChecksSay) {
  struct Case {
    const char *what;
    const char *serialFile;  // null: none in the package
    bool link;               // a symbolic link member
    bool dotDot;             // a member named "../cfg_db"
    bool garbage;            // the database file is not a database
    uint32_t option;
    int32_t expected;
  };
  // The line feed row fails because getSaveProductSN keeps everything after "SN=", so
  // "2102350KEMO0000001\n" differs from the cluster's serial. The last row differs from the first
  // only in option 1, which needs the metadata database in the package.
  const Case cases[] = {
      {"same serial", "SN=2102350KEMO0000001", false, false, false, 0, 0},
      {"no serial file passes", nullptr, false, false, false, 0, 0},
      {"other serial", "SN=2102350KEMO0000002", false, false, false, 0, -1},
      {"serial with a line feed", "SN=2102350KEMO0000001\n", false, false, false, 0, -1},
      {"link member", "SN=2102350KEMO0000001", true, false, false, 0, -1},
      {"dot-dot member", "SN=2102350KEMO0000001", false, true, false, 0, -1},
      {"not a database", "SN=2102350KEMO0000001", false, false, true, 0, -1},
      {"all databases without the metadata database", "SN=2102350KEMO0000001", false, false, false, 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    (void)DRUK_CmdRm(m_stage.c_str(), 0);
    // Starting from an empty staging directory keeps the link or serial file of an earlier row
    // from affecting this one.
    ASSERT_EQ(mkdir(m_stage.c_str(), 0700), 0);
    (void)DRUK_CmdRm(m_store.c_str(), 0);
    std::vector<std::string> members = {"cfg_db"};
    if (c.garbage) {
      writeFile(m_stage + "/cfg_db", "not a database at all, just text that is long enough to be read");
    } else {
      makeDb(m_stage + "/cfg_db", "CREATE TABLE t(k TEXT PRIMARY KEY, v INT); INSERT INTO t VALUES('a', 1);");
    }
    if (c.serialFile != nullptr) {
      writeFile(m_stage + "/ExportProductSN.ini", c.serialFile);
      members.push_back("ExportProductSN.ini");
    }
    if (c.link) {
      // By default tar stores the link itself rather than the file it points to, so the package
      // really holds a member that is not a regular file.
      ASSERT_EQ(symlink("/etc/passwd", (m_stage + "/evil").c_str()), 0);
      members.push_back("evil");
    }
    std::string package = pack(members);
    if (c.dotDot) {
      // Replaces the package just made. The transform turns "cfg_db" into "../cfg_db", and -P
      // stops tar from stripping that prefix. The new package has this one member and no serial
      // file.
      ASSERT_EQ(run({"/bin/tar", "-czPf", package, "--transform=s,^,../,", "-C", m_stage, "--", "cfg_db"}),
                0);
    }
    EXPECT_EQ(prepareImportDbFile(0, package.c_str(), "cfg_db", c.option), c.expected);
    std::vector<std::string> placed = entriesOf(m_store);
    if (c.expected == 0) {
      // The store was removed before this row, so the database gets generation 0, a directory
      // "cfg_db_0" holding the file under its plain name.
      ASSERT_EQ(placed, std::vector<std::string>{"cfg_db_0"});
      EXPECT_EQ(entriesOf(m_store + "/cfg_db_0"), std::vector<std::string>{"cfg_db"});
    } else {
      EXPECT_TRUE(placed.empty()) << placed.size();
    }
    struct stat st {};
    // Uses lstat so that a link would be found even if its target did not exist.
    EXPECT_NE(lstat((m_root.path() + "/QIR/brisel_data/kemo_import/evil").c_str(), &st), 0) << "no link made";
    // This is where "../cfg_db" would land when unpacked in the import directory, one level up.
    EXPECT_NE(lstat((m_root.path() + "/QIR/brisel_data/cfg_db").c_str(), &st), 0) << "nothing outside";
  }
}

// Where the package's own metadata database says so: an NVRAM copy of a
// write-cache type when the NVRAM feature is on, and in an all-database
// package only the types that support import and export.
TEST_F(PackageFetchTest, PlacingFollowsThePackageTypesAndTheNvramFeature) {
  std::string catalogue = m_other.join("types.catalogue");
  // Three types cover the combinations: wc_type has both flags, plain_type may be imported but has
  // no write cache, and closed_type has neither.
  writeFile(
      catalogue,
      "catalogue 1\n"
      "type wc_type priority=2 flags=write-cache,import-export\ntable t1 key=k\ncolumn k type=string size=8\n"
      "type plain_type priority=2 flags=import-export\ntable t2 key=k\ncolumn k type=string size=8\n"
      "type closed_type priority=2\ntable t3 key=k\ncolumn k type=string size=8\n");
  // The path has to be set before initVASKManager, which loads the types from it.
  vaskTestSetCataloguePath(catalogue.c_str());
  ASSERT_EQ(initVASKManager(), 0);
  for (const char *name : {"wdb", "pdb", "cdb"}) makeDb(m_stage + "/" + name, "CREATE TABLE x(k TEXT);");
  // These rows tie each database file to its type: wdb to wc_type, pdb to plain_type and cdb to
  // closed_type. Placing depends on them, since the file names say nothing about the type.
  makeDb(
      m_stage + "/kemo_metadata.db",
      "CREATE TABLE db_instance_record(db_type TEXT, db_file_name TEXT);"
      "INSERT INTO db_instance_record VALUES('wc_type','wdb'),('plain_type','pdb'),('closed_type','cdb');");
  writeFile(m_stage + "/ExportProductSN.ini", std::string("SN=") + kSerial);
  std::string package = pack({"wdb", "pdb", "cdb", "kemo_metadata.db", "ExportProductSN.ini"});
  std::string nvram = m_root.path() + "/QIR/kemo/nvram";

  struct Case {
    const char *what;
    uint64_t feature;
    uint32_t option;
    const char *name;
    std::vector<std::string> store;
    std::vector<std::string> nvram;
  };
  // The NVRAM copy comes in addition to the one in the store and needs both the feature and a
  // write-cache type. With option 1, cdb is left out because closed_type lacks the import-export
  // flag, and the import still succeeds.
  const Case cases[] = {
      {"write-cache type with NVRAM", KEMO_FEATURE_NVRAM, 0, "wdb", {"wdb_0"}, {"wdb_0"}},
      {"write-cache type without NVRAM", 8, 0, "wdb", {"wdb_0"}, {}},
      {"plain type with NVRAM", KEMO_FEATURE_NVRAM, 0, "pdb", {"pdb_0"}, {}},
      {"all: the importable types only", 8, 1, "kemo", {"pdb_0", "wdb_0"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    (void)DRUK_CmdRm(m_store.c_str(), 0);
    (void)DRUK_CmdRm(nvram.c_str(), 0);
    KemoClsInfo info{};
    info.startWorkFeature = c.feature;
    kemoClsInfoTestSet(&info);
    ASSERT_EQ(prepareImportDbFile(0, package.c_str(), c.name, c.option), 0);
    std::vector<std::string> placed = entriesOf(m_store);
    // Directory order is unspecified, and the expected lists are written in alphabetical order.
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, c.store);
    EXPECT_EQ(entriesOf(nvram), c.nvram);
  }
  vaskTestReset();
}

TEST_F(PackageFetchTest, ClientPathsMustBeCanonicalAbsolutePaths) {
  struct Case {
    const char *path;
    bool safe;
  };
  // "/a" is the shortest accepted form here. "/" alone has an empty component, and "/tmp/-rf" is
  // refused because a component starting with "-" could be taken for an option.
  const Case cases[] = {
      {"/tmp/out/pkg.tgz", true}, {"/a", true},        {"tmp/pkg.tgz", false},
      {"/tmp/../etc/x", false},   {"/tmp/./x", false}, {"/tmp//x", false},
      {"/tmp/x/", false},         {"/tmp/-rf", false}, {"/", false},
      {"/tmp/a\nb", false},       {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(isClientPathSafe(c.path), c.safe) << c.path;
  // The length is 301 characters, over the 256-byte limit, while the path is otherwise well
  // formed, so only its length can cause the refusal.
  std::string longPath = "/" + std::string(300, 'a');
  EXPECT_FALSE(isClientPathSafe(longPath.c_str()));
}

TEST_F(PackageFetchTest, TheSerialFileIsWrittenAsSnAndReadBackFromTheImportDirectory) {
  std::string base = m_root.path() + "/QIR/brisel_data";
  ASSERT_EQ(run({"/bin/mkdir", "-p", "--", base + "/kemo_export", base + "/kemo_import"}), 0);
  ASSERT_EQ(saveCurProductSN(kSerial, base.c_str()), 0);
  std::string file = base + "/kemo_export/ExportProductSN.ini";
  std::ifstream in(file);
  // Reads the raw bytes to the end of the file, so an added line end would make the comparison
  // fail.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::string("SN=") + kSerial);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    const char *content;  // null: no file
    int32_t ret;
    const char *serial;
  };
  // A file that has no "SN=" line is an error, while a missing file is not. "SN=" with nothing
  // after it is a valid empty serial, and "NAME=x\nSN=Q7\n" shows that earlier lines are skipped.
  const Case cases[] = {
      {"SN=ABC", 0, "ABC"},      {"SN=", 0, ""},
      {"SN=ABC\n", 0, "ABC\n"},  {"NAME=x\nSN=Q7\n", 0, "Q7\n"},
      {"NAME=x\n", -1, nullptr}, {nullptr, 0, kSerial},  // an old package: the cluster's own serial
  };
  std::string imported = base + "/kemo_import/ExportProductSN.ini";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "(none)");
    (void)unlink(imported.c_str());
    if (c.content != nullptr) writeFile(imported, c.content);
    // Prefilled so that a call returning 0 without writing a serial is noticed, even where the
    // expected serial is empty.
    char out[KEMO_SERIAL_FILE_SN_SIZE] = "untouched";
    EXPECT_EQ(getSaveProductSN(out), c.ret);
    if (c.serial != nullptr) {
      EXPECT_STREQ(out, c.serial);
    }
  }
}

}  // namespace
