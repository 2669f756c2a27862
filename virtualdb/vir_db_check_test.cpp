// Request interception and checks: which requests the manager takes (and
// what it records of them), every check result, and a busy request retried
// through the conflict queue 40 times, 200 ms apart on a fake clock, then
// answered 4. Catalogue: type t serves virtual databases, type plain does
// not; an ordinary database "ord" and real databases of t and DLMDB exist.
#include "virtualdb/vir_db_check.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "instance/inst_manager.h"
#include "messaging/dbctl_payload.h"
#include "messaging/pub_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "state/serv_state.h"
#include "syslib/rpm/rpm.h"
#include "syslib/vask/vask.h"
#include "virtualdb/vir_ctrl.h"

namespace {

// Sizes the archive first, then serializes it into a message of that length. The archive is freed
// here, so each one serves a single call, and the returned message belongs to the caller until
// checkMsgOperateVirDb takes it. The checks are EXPECT because gtest's ASSERT cannot be used in a
// function that returns a value.
void *messageOf(ArchiveObj *archive) {
  uint32_t length = 0;
  EXPECT_EQ(ARCHIVE_OK, getArchiveObjLen(archive, &length));
  void *message = allocRemoteProcessMsg(length);
  EXPECT_EQ(ARCHIVE_OK, serArchiveObj(archive, message, length));
  freeArchiveObj(archive);
  return message;
}

uint32_t lengthOf(void *message) {
  RpmInfo info{};
  EXPECT_EQ(0, getRpmInfo(message, &info));
  return info.length;
}

// The sender getRpmInfo reports for the test's own messages.
RpmInfo sender() {
  // A one-byte message is allocated just to be asked who sent it, then freed; the info is returned
  // by value.
  void *message = allocRemoteProcessMsg(1);
  RpmInfo info{};
  EXPECT_EQ(0, getRpmInfo(message, &info));
  freeRemoteProcessMsg(message);
  return info;
}

// Builds one operation per target, each with the same opcode. With nodeShift 0 the entries carry
// the sender's own node and sid; with 1 the node alone differs, which is what the case "subscribe
// for another node" needs.
ArchiveObj *subArchive(const std::vector<std::pair<int32_t, const char *>> &targets, uint64_t opcode,
                       uint16_t nodeShift = 0) {
  RpmInfo from = sender();
  ArchiveObj *archive = createArchiveObj();
  for (const auto &[dbId, name] : targets) {
    SubInfo info{};
    // The sum is computed as int and cast back, so 65535 with a shift of 1 wraps to 0 and still
    // differs from the sender's node.
    info.nodeId = static_cast<uint16_t>(from.srcNodeId + nodeShift);
    info.sid = from.srcSid;
    info.dbId = dbId;
    info.dbName = name;
    info.tableName = "cfg";
    EXPECT_EQ(0, OArchiveStartObjOper(archive, opcode));
    EXPECT_EQ(0, OArchiveSubinfo(archive, info));
  }
  return archive;
}

// The fixture sets up the catalogue, the instances, the registry and the control module, but
// neither starts the check module nor sets the manager status to normal. A test that needs the
// queues calls initVirDbCheckModule itself; one that needs passing checks calls
// setVirManagerStatusNormal first.
class VirDbCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_catalogue = m_dir.join("catalogue");
    // Only "plain" lacks the virtual-db flag. DLMDB is a second flagged type, so tests can show
    // that a limit or refusal for t leaves it unaffected.
    writeTestFile(m_catalogue,
                  "catalogue 1\n"
                  "type t priority=2 flags=virtual-db\n"
                  "table cfg key=k\n"
                  "column k type=string size=64\n"
                  "type plain priority=2\n"
                  "table pl key=k\n"
                  "column k type=string size=64\n"
                  "type DLMDB priority=2 flags=virtual-db\n"
                  "table dl key=k\n"
                  "column k type=string size=64\n");
    vaskTestSetCataloguePath(m_catalogue.c_str());
    ASSERT_EQ(0, initVASKManager());
    instTestReset();
    // "ord" has a flagged type but option 0, so its name must still count as ordinary. Ids 5 and 6
    // give t and DLMDB a real database each; "plain" has none, and creating for it is answered 87.
    addDb(3, "ord", "t", 0);
    addDb(5, "realdb_t_1", "t", KEMO_DB_VIR_OPTION_REAL);
    addDb(6, "realdb_DLMDB_1", "DLMDB", KEMO_DB_VIR_OPTION_REAL);
    ASSERT_EQ(0, initVirDbInfoModule());
    ASSERT_EQ(0, initVirDbCtrlModule());
    (void)setKemoServState(3);
  }
  void TearDown() override {
    (void)exitVirDbCheckModule();
    // The hooks go back to their defaults after the module's exit has joined the threads, so the
    // conflict thread is no longer running when its pause function changes.
    virDbCheckTestSetThreads(true);
    virDbCheckTestSetPause(nullptr);
    (void)exitVirDbCtrlModule();
    (void)exitVirDbInfoModule();
    instTestReset();
    servStateTestReset();
    (void)kemoVASKExit();
    vaskTestSetCataloguePath(nullptr);
  }
  static void addDb(int32_t dbId, const char *name, const char *type, uint32_t virOption) {
    DbInstance inst{};
    (void)snprintf(inst.dbName, sizeof(inst.dbName), "%s", name);
    (void)snprintf(inst.dbType, sizeof(inst.dbType), "%s", type);
    inst.dbId = dbId;
    inst.paxosId = -1;
    inst.virOption = virOption;
    ASSERT_EQ(0, instTestAddDbInst(&inst, nullptr));
  }
  // Puts a record straight into the registry with a chosen status, bypassing the create request.
  // The real database id is 5 whatever the type, and the fields not set here stay 0.
  static void addVirDb(int32_t id, const char *name, uint32_t status, const char *type = "t") {
    auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
    ASSERT_NE(info, nullptr);
    memset(info, 0, sizeof(*info));
    info->virDbId = id;
    (void)snprintf(info->virDbName, sizeof(info->virDbName), "%s", name);
    (void)snprintf(info->dbType, sizeof(info->dbType), "%s", type);
    info->realDbId = 5;
    info->status = status;
    writeLockVirDbInfoList();
    ASSERT_EQ(0, addVirDbInfoToList(info));
    unLockVirDbInfoList();
  }
  // Runs the check on the calling thread with a request on the stack that has no message, so the
  // result code can be tested without queues. filled receives dbId as the check left it, which
  // shows whether a name was resolved to an id.
  static int32_t check(uint16_t type, const char *name, int32_t dbId = 0, const char *dbType = "t",
                       int32_t *filled = nullptr) {
    VirDbCheckReq req{};
    req.reqType = type;
    req.dbId = dbId;
    (void)snprintf(req.dbName, sizeof(req.dbName), "%s", name);
    (void)snprintf(req.dbType, sizeof(req.dbType), "%s", dbType);
    int32_t ret = runVirDbCheck(&req);
    if (filled != nullptr) *filled = req.dbId;
    return ret;
  }
  // Copies the status while the read lock is held, so the record's pointer is not used after
  // unlocking. 99 means that there is no record.
  static uint32_t status(int32_t id) {
    readLockVirDbInfoList();
    const VirDbInfo *info = getVirDbInfoByDbId(id);
    uint32_t value = info == nullptr ? 99 : info->status;
    unLockVirDbInfoList();
    return value;
  }

  TestTmpDir m_dir;
  // As a member, the string outlives the pointer given to vaskTestSetCataloguePath, which TearDown
  // replaces with null.
  std::string m_catalogue;
};

// The registry is empty here and "vdb" is never created, yet requests naming it are taken:
// interception separates virtual from ordinary, and whether the database exists is left to the
// later check.
TEST_F(VirDbCheckTest, RequestsForVirtualDatabasesAreTakenWithWhatTheyName) {
  // Must come before the init, which would otherwise start the check thread and let it empty the
  // queue before virDbCheckTestTake looks.
  virDbCheckTestSetThreads(false);
  ASSERT_EQ(0, initVirDbCheckModule());
  auto scan = [](std::vector<int32_t> ids) {
    ArchiveObj *a = createArchiveObj();
    (void)addScanIsolationLevelToArch(a, 0);
    for (int32_t id : ids) (void)addScanDbIdToArchive(a, id);
    (void)addScanExecToArch(a);
    return a;
  };
  auto write = [](std::vector<int32_t> ids) {
    ArchiveObj *a = createArchiveObj();
    for (int32_t id : ids) (void)addSetDBIdToArch(a, id);
    return a;
  };
  // dbId and dbName are compared only for taken requests. The payload is a function because
  // messageOf frees the archive, so each case builds its own when it runs.
  struct Case {
    const char *what;
    uint32_t opcode;
    std::function<ArchiveObj *()> payload;
    int32_t ret;
    bool taken;
    int32_t dbId;
    const char *dbName;
  };
  const Case cases[] = {
      {"create, mode 1", 18, [] { return createDbDesArch("vdb", "t", 0, nullptr, 0, nullptr, 1); }, 0, true,
       0, "vdb"},
      {"create, mode 0", 18, [] { return createDbDesArch("vdb", "t", 0, nullptr, 0, nullptr, 0); }, 0, false,
       0, ""},
      {"create of a real database", 18, [] { return createDbDesArch("r", "t", 0, nullptr, 0, nullptr, 2); },
       0, false, 0, ""},
      {"create of a view", 18, [] { return createDbDesArch("v", "t", 1, "ord", 0, "cfg", 1); }, 0, false, 0,
       ""},
      {"create of a type without the flag", 18,
       [] { return createDbDesArch("p", "plain", 0, nullptr, 0, nullptr, 1); }, 0, false, 0, ""},
      {"create of an unknown type", 18,
       [] { return createDbDesArch("p", "none", 0, nullptr, 0, nullptr, 1); }, -1, false, 0, ""},
      {"delete of a virtual name", 23, [] { return deleteDbDesArch("vdb"); }, 0, true, 0, "vdb"},
      {"delete of an ordinary name", 23, [] { return deleteDbDesArch("ord"); }, 0, false, 0, ""},
      {"open of a virtual name", 48, [] { return openDbDesArch("vdb"); }, 0, true, 0, "vdb"},
      {"open of an ordinary name", 48, [] { return openDbDesArch("ord"); }, 0, false, 0, ""},
      {"close of a virtual id", 22, [] { return closeDbDesArch(-100); }, 0, true, -100, ""},
      {"close of an ordinary id", 22, [] { return closeDbDesArch(3); }, 0, false, 0, ""},
      {"scan", 25,
       [&] {
         // The first id decides: -101 comes before 3, so the scan is taken and recorded with -101.
         return scan({-101, 3});
       },
       0, true, -101, ""},
      {"scan of an ordinary database", 25,
       [&] {
         // The same ids in reverse order: 3 comes first, so the scan stays ordinary despite -101.
         return scan({3, -101});
       },
       0, false, 0, ""},
      {"scan without operation 26", 25, [&] { return scan({}); }, 0, false, 0, ""},
      {"write", 45, [&] { return write({-102}); }, 0, true, -102, ""},
      {"write without operation 38", 45, [&] { return write({}); }, 0, false, 0, ""},
      {"subscribe by id", 9,
       [] {
         return subArchive({{-100, KEMO_DB_DEFAULT_NAME}}, 9);
       },
       0, true, -100, KEMO_DB_DEFAULT_NAME},
      {"subscribe by a virtual name", 9,
       [] {
         // With id 888888 the name decides. The record keeps 888888; the check replaces it later
         // with the id found for the name.
         return subArchive({{888888, "vdb"}}, 9);
       },
       0, true, 888888, "vdb"},
      {"subscribe by an ordinary name", 9,
       [] {
         return subArchive({{888888, "ord"}}, 9);
       },
       0, false, 0, ""},
      {"subscribe for another node", 9,
       [] {
         return subArchive({{-100, "x"}}, 9, 1);
       },
       -1, false, 0, ""},
      {"unsubscribe", 14,
       [] {
         return subArchive({{-103, "x"}}, 14);
       },
       0, true, -103, "x"},
      {"resubscribe, taken whole with its first virtual entry", 11,
       [] {
         // Unlike a scan, this looks past ordinary entries: 3 is skipped, -104 is the first
         // virtual one and is recorded with "b", and -105 is not recorded.
         return subArchive({{3, "a"}, {-104, "b"}, {888888, "ord"}, {-105, "c"}}, 11);
       },
       0, true, -104, "b"},
      {"resubscribe of ordinary databases", 11,
       [] {
         return subArchive({{3, "a"}, {888888, "ord"}}, 11);
       },
       0, false, 0, ""},
      {"operation 26 as a message", 26, [] { return closeDbDesArch(-100); }, 0, false, 0, ""},
      {"operation 38 as a message", 38, [] { return closeDbDesArch(-100); }, 0, false, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    void *message = messageOf(c.payload());
    // 7 is neither valid answer, so the comparison below fails if a path leaves taken unset.
    uint8_t taken = 7;
    EXPECT_EQ(c.ret, checkMsgOperateVirDb(message, lengthOf(message), c.opcode, &taken));
    EXPECT_EQ(c.taken ? 1 : 0, taken);
    VirDbCheckReq *req = virDbCheckTestTake();
    if (!c.taken) {
      EXPECT_EQ(nullptr, req);
      // Without taken the message is still the caller's, also when the result is -1.
      freeRemoteProcessMsg(message);
      continue;
    }
    ASSERT_NE(nullptr, req);
    EXPECT_EQ(c.opcode, req->reqType);
    EXPECT_EQ(message, req->msg);
    EXPECT_EQ(c.dbId, req->dbId);
    EXPECT_STREQ(c.dbName, req->dbName);
    // The message and its record are separate allocations. With the threads off the test frees
    // both, the message first because its pointer is in the record.
    freeRemoteProcessMsg(req->msg);
    freeKemoMemSub(req);
  }
}

// The steps build on each other: "vdb" gets id -100 in the first create, and the later sections
// move that same record through its states, so their order matters.
TEST_F(VirDbCheckTest, EveryCheckAnswersWithItsCode) {
  // Status 0 (start): everything is busy.
  EXPECT_EQ(87, check(25, "", -100));
  EXPECT_EQ(87, check(18, "vdb"));
  ASSERT_EQ(0, setVirManagerStatusNormal());

  int32_t id = 0;
  EXPECT_EQ(0, check(18, "vdb", 0, "t", &id));
  EXPECT_EQ(-100, id);
  EXPECT_EQ(KEMO_VIR_DB_STATUS_INIT, status(-100));
  EXPECT_EQ(87, check(18, "vdb")) << "still being created";
  EXPECT_EQ(2, check(18, "ord")) << "the name of an ordinary database";
  EXPECT_EQ(87, check(18, "vdb2", 0, "plain")) << "no real database of the type yet";

  // The check leaves the new record at INIT, so the test moves it on by hand.
  writeLockVirDbInfoList();
  (void)updateVirDbStatus(-100, KEMO_VIR_DB_STATUS_CREATED);
  unLockVirDbInfoList();
  EXPECT_EQ(2, check(18, "vdb"));
  for (uint16_t type : {22, 25, 45}) EXPECT_EQ(0, check(type, "", -100)) << type;
  for (uint16_t type : {22, 25, 45}) EXPECT_EQ(3, check(type, "", -150)) << type;
  // The request starts with dbId 0 and an empty type, so the -100 below comes from the lookup by
  // name.
  EXPECT_EQ(0, check(48, "vdb", 0, "", &id));
  EXPECT_EQ(-100, id);
  EXPECT_EQ(3, check(48, "nothere"));
  EXPECT_EQ(0, check(9, "vdb", 888888, "", &id));
  EXPECT_EQ(-100, id);
  // An unknown id gets a code that depends on the request: 10 for type 9, 15 for type 14, 3 for
  // type 11.
  EXPECT_EQ(10, check(9, "", -150));
  EXPECT_EQ(15, check(14, "", -150));
  EXPECT_EQ(3, check(11, "", -150));
  EXPECT_EQ(0, check(14, "", -100));
  EXPECT_EQ(0, check(11, "", -100));
  EXPECT_EQ(-1, check(46, "vdb")) << "a request type without a check";

  addVirDb(-120, "lost_type", KEMO_VIR_DB_STATUS_CREATED, "gone");
  EXPECT_EQ(3, check(48, "lost_type")) << "its type is not in the catalogue";
  addVirDb(-121, "creating", KEMO_VIR_DB_STATUS_CREATING);
  for (uint16_t type : {22, 25, 45, 9, 14, 11}) EXPECT_EQ(87, check(type, "", -121)) << type;
  EXPECT_EQ(87, check(48, "creating"));

  // Recover: readable, not writable.
  ASSERT_EQ(0, initVirDbCtrlModule());
  // This write to -100 returned 0 above, so the 87 comes from the manager's status and not from
  // the database.
  EXPECT_EQ(87, check(45, "", -100));
  ASSERT_EQ(0, setVirManagerStatusNormal());

  // Delete: DELETING at once, busy until gone, then unknown.
  EXPECT_EQ(0, check(23, "vdb"));
  EXPECT_EQ(KEMO_VIR_DB_STATUS_DELETING, status(-100));
  EXPECT_EQ(87, check(23, "vdb"));
  EXPECT_EQ(87, check(25, "", -100));
  writeLockVirDbInfoList();
  (void)delVirDbInfoFromList(-100);
  unLockVirDbInfoList();
  EXPECT_EQ(3, check(23, "vdb"));

  // Upgrade: creates refused but for DLMDB, deletes fail.
  (void)setKemoServState(6);
  EXPECT_EQ(88, check(18, "vdb3"));
  EXPECT_EQ(0, check(18, "vdb4", 0, "DLMDB"));
  // "vdb4" was registered by the line before, so -1 is not the answer for an unknown name, which
  // would be 3.
  EXPECT_EQ(-1, check(23, "vdb4"));
}

TEST_F(VirDbCheckTest, ATypeFullAt256GetsSixteen) {
  ASSERT_EQ(0, setVirManagerStatusNormal());
  // With 256 records the ids run from -100 to -355. The limit counts per type, so DLMDB still
  // accepts a create.
  for (int32_t i = 0; i < KEMO_VIR_DB_MAX_NUM; i++) {
    addVirDb(-100 - i, ("v" + std::to_string(i)).c_str(), KEMO_VIR_DB_STATUS_CREATED);
  }
  EXPECT_EQ(16, check(18, "one_more"));
  EXPECT_EQ(0, check(18, "one_more", 0, "DLMDB"));
}

// Without the state machine's queues no event can be queued: a create and a
// delete that passed their checks leave no half state behind.
TEST_F(VirDbCheckTest, APassedRequestWhoseEventCannotBeQueuedIsUndone) {
  ASSERT_EQ(0, setVirManagerStatusNormal());
  addVirDb(-130, "gone_soon", KEMO_VIR_DB_STATUS_CREATED);
  struct Case {
    uint16_t type;
    const char *name;
    int32_t id;
    uint32_t after;  // 99: no record
  };
  const Case cases[] = {{18, "fresh", -131, 99}, {23, "gone_soon", -130, KEMO_VIR_DB_STATUS_CREATED}};
  for (const Case &c : cases) {
    // Allocated rather than on the stack, because startCheckOpsFromVirDbCheckQueue frees the
    // record.
    auto *req = static_cast<VirDbCheckReq *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbCheckReq))));
    ASSERT_NE(req, nullptr);
    memset(req, 0, sizeof(*req));
    req->reqType = c.type;
    (void)snprintf(req->dbName, sizeof(req->dbName), "%s", c.name);
    (void)snprintf(req->dbType, sizeof(req->dbType), "t");
    req->msg = allocRemoteProcessMsg(8);
    req->msgLen = 8;
    DbgLogCapture log;
    startCheckOpsFromVirDbCheckQueue(req);  // answers the message and frees the record
    EXPECT_TRUE(log.contains("oper queue failed")) << c.name;
    // The failed create must leave no record (99), and the failed delete must return from DELETING
    // to CREATED.
    EXPECT_EQ(c.after, status(c.id)) << c.name;
  }
}

std::atomic<uint64_t> s_fakeMs{0};
// Lets fakePause return while the conflict queue is empty; without it the join in
// exitVirDbCheckModule would wait forever.
std::atomic<bool> s_stopPause{false};
// The conflict thread's pause on a fake clock: time moves on by the pause
// once a request waits in the conflict queue.
void fakePause(uint32_t milliseconds) {
  while (!s_stopPause.load() && virDbCheckTestConflictCount() == 0) std::this_thread::yield();
  s_fakeMs += milliseconds;
}

// The manager is never set to normal, so each check of the scan answers 87. One first check and 40
// retries make 41 checks, and 40 pauses of 200 ms make 8000 ms on the fake clock.
TEST_F(VirDbCheckTest, ABusyRequestIsCheckedFortyOneTimes200msApartThenAnsweredFour) {
  s_fakeMs = 0;
  s_stopPause = false;
  virDbCheckTestSetPause(fakePause);
  // The drop line is rate-limited: an hour later its bucket is full again.
  static uint64_t s_logClock = 0;
  // The clock value is static, so repeating the test in one process moves it on again: 3600 s in
  // nanoseconds the first time, 7200 s the second.
  s_logClock += 3600ULL * 1000000000ULL;
  DBG_TestSetClock(s_logClock);
  DbgLogCapture log;
  ASSERT_EQ(0, initVirDbCheckModule());
  ArchiveObj *archive = createArchiveObj();
  ASSERT_EQ(0, addScanDbIdToArchive(archive, -100));
  void *message = messageOf(archive);
  uint8_t taken = 0;
  ASSERT_EQ(0, checkMsgOperateVirDb(message, lengthOf(message), 25, &taken));
  ASSERT_EQ(1, taken);
  // The deadline uses real time and only keeps a failing run from hanging; the 200 ms pauses are
  // counted on the fake clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!log.contains("KEMO_VIR: req will be dropped dbId:-100 ; ret:87") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(log.contains("KEMO_VIR: req will be dropped dbId:-100 ; ret:87"));
  // The value is stable by now: once the request is dropped the conflict queue is empty, and
  // fakePause adds nothing until s_stopPause is set.
  EXPECT_EQ(40u * KEMO_VIR_CONFLICT_PAUSE_MS, s_fakeMs.load()) << "40 passes of the conflict thread";
  EXPECT_EQ(0u, virDbCheckTestConflictCount());
  s_stopPause = true;
  ASSERT_EQ(0, exitVirDbCheckModule());
  DBG_TestUseRealClock();
}

}  // namespace
