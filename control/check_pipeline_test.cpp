// The check pipeline on real threads (server control's workers): requests go
// in through the intake and come out as replies, proposals or local requests,
// all seen through the pipeline's test seams; the retry thread runs on a test
// clock that each 50 ms wait moves on. Conflict-index state is read back
// after each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/db_worker.h"
#include "messaging/dbctl_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "platform/kemo_dbg.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "storage/table_schema.h"
#include "syslib/paxos/paxos.h"
#include "syslib/queue/slow_timer.h"
#include "syslib/rpm/rpm.h"
#include "syslib/statemachine/statemachine.h"
#include "transaction/check_handler.h"
#include "transaction/check_ops.h"
#include "transaction/check_test_support.h"
#include "transaction/conflict_load.h"
#include "transaction/req_ctrl.h"
#include "transaction/resolution.h"

namespace {

using namespace std::chrono_literals;
// Real-time limit on one wait, taken from steady_clock and not from the test clock. A condition
// that comes true ends the wait early, so the full 30 s pass only when a test is failing.
constexpr auto kWait = 30s;

// The message pointer is kept only as a value: recordReply frees the buffer right after storing
// it, so it must not be dereferenced.
struct Reply {
  void *message;
  int32_t code;
};
// serverSn and dbId are read out of the proposal's context, while instance is the number the
// pipeline passed to the propose seam. Comparing them shows whether a database's write went to its
// own Paxos instance.
struct Proposal {
  uint64_t serverSn;
  int32_t instance;
  int32_t dbId;
};
struct LocalReq {
  int32_t dbId;
  uint64_t serverSn;
  uint32_t reqType;
  uint32_t source;
};
// One entry per observe call, so a request that is retried leaves several entries with the same
// serverSn and a growing retryCount.
struct Outcome {
  uint64_t serverSn;
  int32_t retryCount;
  int32_t result;
  uint64_t nowNs;
};

// What the pipeline did, under one mutex with one condition variable.
struct Recorder {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Reply> replies;
  std::vector<Proposal> proposals;
  std::vector<LocalReq> locals;
  std::vector<Outcome> outcomes;
  std::vector<void *> contexts;  // proposals hold the archives their queued operations point into
  // A nonzero value makes recordProposal refuse with that code before it stores or frees anything.
  int32_t proposeResult = 0;
  // The same switch for recordLocal: while it is nonzero the message and both archives stay with
  // the caller.
  int32_t localResult = 0;

  // Woken by each record, and every 5 ms for conditions outside the recorder.
  template <typename Pred>
  bool waitFor(Pred pred) {
    // The predicate runs with the lock held, so it can read g_rec's vectors directly. It must not
    // call replies() or proposedSn(), which take the same non-recursive mutex.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    std::unique_lock<std::mutex> lk(lock);
    while (!pred()) {
      // The time is looked at only after the predicate has failed, so a condition that comes true
      // during the last wait still counts as success.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Waiting releases the mutex, which lets the pipeline's threads record. The 5 ms timeout
      // matters for predicates on queue lengths or conflict nodes, whose changes do not notify
      // this condition variable.
      cv.wait_for(lk, 5ms);
    }
    return true;
  }
  void clear() {
    {
      // The inner scope ends this lock before clearResults takes it again; holding it across that
      // call would deadlock.
      std::lock_guard<std::mutex> guard(lock);
      for (void *context : contexts) checkTestFreeProposal(context);
      contexts.clear();
    }
    clearResults();
  }
  // What was seen so far; the proposals stay held.
  void clearResults() {
    // The scripted results go back to 0 too, so a failure set for one step does not reach the
    // next. Since contexts are kept, positions in proposals and contexts no longer match after
    // this call.
    std::lock_guard<std::mutex> guard(lock);
    replies.clear();
    proposals.clear();
    locals.clear();
    outcomes.clear();
    proposeResult = 0;
    localResult = 0;
  }
};
Recorder g_rec;
// Test time in nanoseconds, starting at 1 s. SetUp does not reset it, so tests can rely only on
// differences between readings.
std::atomic<uint64_t> g_nowNs{1000000000ULL};

// Takes over the message as a real sender would and frees it here, keeping just the pointer value
// and the code.
void recordReply(void *message, int32_t code) {
  std::lock_guard<std::mutex> guard(g_rec.lock);
  g_rec.replies.push_back({message, code});
  freeRemoteProcessMsg(message);
  g_rec.cv.notify_all();
}

// On success the message is freed but the context is kept, so contexts.back() belongs to the
// newest proposal. On refusal neither is touched and the caller still owns both.
int32_t recordProposal(int32_t instance, void *message, uint32_t, void *context) {
  std::lock_guard<std::mutex> guard(g_rec.lock);
  if (g_rec.proposeResult != 0) return g_rec.proposeResult;
  g_rec.proposals.push_back({checkTestProposalSn(context), instance, checkTestProposalDb(context)});
  g_rec.contexts.push_back(context);
  freeRemoteProcessMsg(message);
  g_rec.cv.notify_all();
  return 0;
}

// Stands in for the database request queue: on success it owns the message and both archives and
// frees them at once, so nothing is executed. The Resolution argument is ignored.
int32_t recordLocal(int32_t dbId, uint64_t serverSn, uint64_t, ArchiveObj *requestArchive,
                    ArchiveObj *transactionArchive, void *message, uint32_t, uint32_t reqType,
                    uint32_t source, Resolution *) {
  std::lock_guard<std::mutex> guard(g_rec.lock);
  if (g_rec.localResult != 0) return g_rec.localResult;
  g_rec.locals.push_back({dbId, serverSn, reqType, source});
  // Either archive may be absent, so each is checked before it is freed.
  if (requestArchive != nullptr) freeArchiveObj(requestArchive);
  if (transactionArchive != nullptr) freeArchiveObj(transactionArchive);
  freeRemoteProcessMsg(message);
  g_rec.cv.notify_all();
  return 0;
}

// One tick counts as 10 ms of test time: 5 ticks add 5 * 10,000,000 = 50,000,000 ns. The real
// sleep is only 1 ms, so many retries pass quickly without the calling thread spinning.
void testSleep(uint32_t ticks) {
  g_nowNs.fetch_add(static_cast<uint64_t>(ticks) * 10000000ULL);
  std::this_thread::sleep_for(1ms);
}

uint64_t testClock(void) { return g_nowNs.load(); }

// Called with the result of a check, including KEMO_CHECK_BUSY, so tests can see attempts that
// produce no reply and no proposal.
void observe(uint64_t serverSn, int32_t retryCount, int32_t result, uint64_t nowNs) {
  std::lock_guard<std::mutex> guard(g_rec.lock);
  g_rec.outcomes.push_back({serverSn, retryCount, result, nowNs});
  g_rec.cv.notify_all();
}

// The initialisers are positional: reply, proposal, sleep, clock, outcome. Local requests are not
// among them; SetUp redirects those through g_servHandOffs.dbReqQueue.
constexpr CheckTestSeams kSeams = {recordReply, recordProposal, testSleep, testClock, observe};

// A message holding archive's bytes (archive freed).
void *messageOf(ArchiveObj *archive) {
  // The length has to be known before the buffer can be allocated, so the archive is measured
  // first and serialised second. The caller ends up owning only the returned message.
  uint32_t length = 0;
  EXPECT_EQ(getArchiveObjLen(archive, &length), 0);
  void *message = allocRemoteProcessMsg(length);
  EXPECT_EQ(serArchiveObj(archive, message, length), 0);
  freeArchiveObj(archive);
  return message;
}

// In these tests opcode 42 inserts a row and 43 updates one. The column may be null, but table and
// key are passed to strlen and must not be.
struct Row {
  uint64_t opcode;
  const char *table;
  const char *key;
  const char *column;
};

// A write to dbId (no operation 38 when dbId is KEMO_ALL_DB_ID) with an
// optional serial id and rows.
void *writeMsg(int32_t dbId, const std::vector<Row> &rows, const SerialId *serial = nullptr) {
  ArchiveObj *archive = createArchiveObj();
  // KEMO_ALL_DB_ID is used here as a marker for leaving the database out, which lets a test see
  // where a write without one is sent.
  if (dbId != KEMO_ALL_DB_ID) {
    EXPECT_EQ(addSetDBIdToArch(archive, dbId), 0);
  }
  if (serial != nullptr) {
    EXPECT_EQ(addSetSeriIdToArch(archive, serial), 0);
  }
  for (const Row &row : rows) {
    SetItem item = {};
    item.table = row.table;
    item.key = row.key;
    item.column = row.column;
    item.tableLen = static_cast<uint16_t>(strlen(row.table));
    item.keyLen = static_cast<uint16_t>(strlen(row.key));
    // A null column gets length 0 instead of being passed to strlen.
    item.columnLen = static_cast<uint16_t>(row.column != nullptr ? strlen(row.column) : 0);
    item.cell.type = KEMO_VALUE_INT64;
    // Each row carries the integer 1; the tests look at keys, tables and claims, not at the stored
    // value.
    item.cell.value.i64 = 1;
    EXPECT_EQ(addSetOpToArch(archive, &item, row.opcode), 0);
  }
  return messageOf(archive);
}

// Reads the length back from the message itself, so callers need not carry it from messageOf to
// the intake.
uint32_t lengthOf(void *message) {
  RpmInfo info = {};
  EXPECT_EQ(getRpmInfo(message, &info), 0);
  return info.length;
}

// Once the intake accepts, the message belongs to the pipeline; if it refuses, the message is
// freed here. Either way the caller must not use it after this call.
int32_t submit(void *message, int32_t reqType) {
  int32_t ret = addRequestIntoCheckQueue(message, lengthOf(message), reqType);
  if (ret != 0) freeRemoteProcessMsg(message);
  return ret;
}

// Shares Paxos instance 11 with kDiskDb, so a proposal's instance cannot tell the two apart; the
// processor number does, 1 here against 0 there.
constexpr int32_t kCacheDb = 6;
constexpr int32_t kViewDb = 7;
constexpr int32_t kMemDb = -2;
constexpr int32_t kWcDb = 8;
constexpr int32_t kNotReadyDb = 9;
// Never registered by SetUp, so requests for it meet a database the server does not know.
constexpr int32_t kUnknownDb = 42;
// Differs from kMetaPaxos so that a proposal's instance shows whether a write was routed to the
// disk database or to database 0.
constexpr int32_t kDiskPaxos = 11;
constexpr int32_t kMetaPaxos = 9;

class CheckPipelineTest : public CheckTest {
 protected:
  // Runs once for the whole suite, before the first SetUp sets a server state.
  static void SetUpTestSuite() { ASSERT_EQ(StateMachineInit(), 0); }

  void SetUp() override {
    CheckTest::SetUp();
    g_rec.clear();
    reqCtrlTestReset();
    // Serial numbers start again at 1 for each test; several tests check for the exact numbers 1,
    // 2 and 3.
    checkTestResetSn();
    KemoClsInfo info = kemoClsInfoInitial(0);
    // A nonzero epoch, so that a fall to 0 after a failed proposal or write can be seen.
    info.epoch = 5;
    kemoClsInfoTestSet(&info);
    (void)setKemoServState(KEMO_NORMAL_STATE);
    setServHandOff(g_servHandOffs.dbReqQueue, recordLocal, true);
    // Seams and hand-offs are installed before initCheckHandler, so no request can reach the real
    // reply, proposal or queue code.
    checkTestSetSeams(&kSeams);
    regDbProcessorWorkers();
    ASSERT_EQ(initCheckHandler(), 0);  // a fresh unit list: the databases' units come after it
    std::string meta = dbFile("meta.db",
                              "CREATE TABLE db_instance_record(id INTEGER, db_file_name TEXT, "
                              "kemo_resverved_version INTEGER);"
                              "INSERT INTO db_instance_record VALUES (5,'disk5',1);");
    reg(KEMO_CFG_DB_ID, KEMO_CFG_DB_NAME, KEMO_CFG_DB_TYPE, meta, KEMO_DB_STORE_DISK, kMetaPaxos);
    // Stored rows decide the key checks: inserting "a" must fail because it exists, updating "zz"
    // must fail because it does not, and "b" can be updated.
    std::string disk = dbFile("disk5.db",
                              "CREATE TABLE kv(k TEXT, v INTEGER, w INTEGER, kemo_resverved_version INTEGER);"
                              "INSERT INTO kv VALUES ('a',1,1,1),('b',1,1,1);"
                              "CREATE TABLE t3(k TEXT, kemo_resverved_version INTEGER);");
    reg(kDiskDb, "disk5", "t_disk", disk, KEMO_DB_STORE_DISK, kDiskPaxos);
    // The second file makes reg mark the database as supporting a cache, which is what sends its
    // writes to processor 1 in the outcome test.
    reg(kCacheDb, "cache6", "t_disk", dbFile("cache6.db", "CREATE TABLE kv(k TEXT);"), KEMO_DB_STORE_DISK,
        kDiskPaxos, KEMO_DB_INST_READY, dbFile("cache6c.db", "CREATE TABLE kv(k TEXT);"));
    reg(kViewDb, "view7", "t_disk", "", KEMO_DB_STORE_VIEW, -1);
    // An in-memory database has no Paxos instance, hence -1; its writes are expected as local
    // requests and not as proposals.
    reg(kMemDb, "mem2", "t_disk",
        dbFile("mem2.db",
               "CREATE TABLE kv(k TEXT, v INTEGER, w INTEGER, "
               "kemo_resverved_version INTEGER);"),
        KEMO_DB_STORE_MEM, -1);
    // Registered but still recovering, so its requests come back busy and go through the retry
    // path.
    reg(kNotReadyDb, "nr9", "t_disk", "", KEMO_DB_STORE_DISK, kDiskPaxos, KEMO_DB_INST_RECOVERING);
  }

  void TearDown() override {
    (void)exitCheckHandler();
    // The conflict list is drained, and the seams are removed further down, only after
    // exitCheckHandler has been called.
    checkTestDrainConflict();
    checkTestFailIntake(false);
    checkTestSetSeams(nullptr);
    setServHandOff(g_servHandOffs.dbReqQueue, recordLocal, false);
    reqCtrlTestReset();
    CheckTest::TearDown();
    // Held proposals are freed last, after the base class has torn down, because queued operations
    // may still point into their archives.
    g_rec.clear();
  }

  // A registered database with its check unit (pools on the given files).
  void reg(int32_t dbId, const char *name, const char *type, const std::string &disk, int32_t storeType,
           int32_t paxosId, uint8_t state = KEMO_DB_INST_READY, const std::string &cache = "",
           uint8_t writeCache = 0) {
    // The record starts zeroed and the copies stop one byte short of each array, so names stay
    // terminated even if they are cut.
    DbInstance record = {};
    strncpy(record.dbName, name, sizeof(record.dbName) - 1);
    strncpy(record.dbType, type, sizeof(record.dbType) - 1);
    record.dbId = dbId;
    record.paxosId = paxosId;
    record.storeType = storeType;
    record.instState = state;
    record.isSupportCache = cache.empty() ? 0 : 1;
    record.isSupportWriteCache = writeCache;
    const char *file = disk.empty() ? nullptr : disk.c_str();
    // Anything that is not a disk store counts as memory here, views included.
    bool memory = storeType != KEMO_DB_STORE_DISK;
    // The slots are disk, cache and memory. kCacheDb fills the first two, kMemDb only the third,
    // and the view, which has no file, leaves all three null.
    const char *paths[KEMO_DB_POOL_NUM] = {memory ? nullptr : file, cache.empty() ? nullptr : cache.c_str(),
                                           memory ? file : nullptr};
    // The instance is registered first, then its check unit, then its table information. A failed
    // ASSERT leaves only this helper; SetUp carries on with the next database.
    ASSERT_EQ(instTestAddDbInst(&record, paths), 0);
    ASSERT_EQ(addDBCheckUnitToList(dbId), 0);
    ASSERT_EQ(loadDBInfo(type, dbId), 0);
  }

  static uint32_t opsOf(int32_t dbId) {
    uint32_t n = 0;
    EXPECT_EQ(getOpsNumFromOpsQueue(dbId, &n), 0);
    return n;
  }

  // Takes the recorder's lock, so it must not be called while a test holds g_rec.lock.
  static size_t replies() {
    std::lock_guard<std::mutex> guard(g_rec.lock);
    return g_rec.replies.size();
  }
  // Also locks the recorder. at() throws if no such proposal exists, so wait for the proposal
  // first.
  static uint64_t proposedSn(size_t i) {
    std::lock_guard<std::mutex> guard(g_rec.lock);
    return g_rec.proposals.at(i).serverSn;
  }
};

// One request, one final outcome: the code of the reply, the proposal or the
// local request, and the processor that checked it.
struct OutcomeCase {
  const char *name;
  int32_t reqType;
  // A function and not a finished message, because the pipeline consumes messages: each is built
  // only when its case is submitted.
  std::function<void *()> message;
  enum { kReply, kPropose, kLocal } kind;
  int32_t code;       // reply code; for a proposal its instance; for a local request its database
  int32_t processor;  // -1: never reaches a processor
  // This field and localSource are compared only for kLocal cases.
  uint32_t localType = 0;
  uint32_t localSource = 0;
};

TEST_F(CheckPipelineTest, EachRequestEndsInItsOneOutcome) {
  const OutcomeCase cases[] = {
      {"write to a disk database is proposed on its instance", KEMO_CHECK_REQ_SET,
       [] {
         return writeMsg(kDiskDb, {{42, "kv", "new", "v"}});
       },
       OutcomeCase::kPropose, kDiskPaxos, 0},
      {"write without operation 38 goes to database 0", KEMO_CHECK_REQ_SET,
       [] { return writeMsg(KEMO_ALL_DB_ID, {}); }, OutcomeCase::kPropose, kMetaPaxos, 0},
      {"write to a cache database is checked by processor 1", KEMO_CHECK_REQ_SET,
       [] { return writeMsg(kCacheDb, {}); }, OutcomeCase::kPropose, kDiskPaxos, 1},
      {"write to an in-memory database is queued locally by processor 2", KEMO_CHECK_REQ_SET,
       [] {
         return writeMsg(kMemDb, {{42, "kv", "m", "v"}});
       },
       OutcomeCase::kLocal, kMemDb, 2, KEMO_DISK_REQ_WRITE, 0},
      {"unregistered database: 3 from processor 2", KEMO_CHECK_REQ_SET,
       [] { return writeMsg(kUnknownDb, {}); }, OutcomeCase::kReply, 3, 2},
      {"unknown table: 12", KEMO_CHECK_REQ_SET,
       [] {
         return writeMsg(kDiskDb, {{42, "nosuch", "k", "v"}});
       },
       OutcomeCase::kReply, 12, 0},
      {"update of a missing key: 6", KEMO_CHECK_REQ_SET,
       [] {
         // "zz" is not among the rows SetUp stored, so there is nothing to update.
         return writeMsg(kDiskDb, {{43, "kv", "zz", "v"}});
       },
       OutcomeCase::kReply, 6, 0},
      {"insert of an existing key: 5", KEMO_CHECK_REQ_SET,
       [] {
         // "a" is stored by SetUp, so the insert collides with an existing row.
         return writeMsg(kDiskDb, {{42, "kv", "a", "v"}});
       },
       OutcomeCase::kReply, 5, 0},
      {"delete of an unregistered name: 3 before any processor", KEMO_CHECK_REQ_DELETE_DB,
       [] { return messageOf(deleteDbDesArch("nosuchdb")); }, OutcomeCase::kReply, 3, -1},
      {"flush of a disk database: 14", KEMO_CHECK_REQ_FLUSH_VIEW_DB,
       [] { return messageOf(flushDbDesArch(kDiskDb)); }, OutcomeCase::kReply, 14, 0},
      {"create of an in-memory database: local write on database 0, source 2", KEMO_CHECK_REQ_CREATE_DB,
       [] { return messageOf(createDbDesArch("newmem", "t_disk", KEMO_DB_STORE_MEM, "", 0, "", 0)); },
       OutcomeCase::kLocal, KEMO_CFG_DB_ID, 0, KEMO_DISK_REQ_WRITE, KEMO_DB_STORE_MEM},
      {"create of an unregistered type: -1", KEMO_CHECK_REQ_CREATE_DB,
       [] { return messageOf(createDbDesArch("newx", "t_none", 0, "", 0, "", 0)); }, OutcomeCase::kReply, -1,
       0},
      {"scan of a readable database: read on it", KEMO_CHECK_REQ_SCAN_NOT_READY,
       [] { return messageOf(createDbIdDesArch(kDiskDb, 25)); }, OutcomeCase::kLocal, kDiskDb, 0,
       KEMO_DISK_REQ_READ, 0},
      {"open of a readable database: read on database 0", KEMO_CHECK_REQ_OPEN_NOT_READY,
       [] { return messageOf(openDbDesArch("disk5")); }, OutcomeCase::kLocal, KEMO_CFG_DB_ID, 0,
       KEMO_DISK_REQ_READ, 0},
  };
  for (const OutcomeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier results must go, or the wait below would end at once on the previous case's outcome.
    // Proposals from earlier cases stay held because their operations are still queued.
    g_rec.clearResults();
    // The plus sign turns the captureless lambda into a plain function pointer, which is what the
    // hand-off stores.
    setServHandOff(
        g_transHandOffs.servStartState, +[]() -> uint8_t { return 1; }, true);
    int32_t before = checkTestLastProcessor();
    // Read before submitting, since this is the number the intake will give to the request.
    uint64_t sn = checkTestNextSn();
    ASSERT_EQ(submit(c.message(), c.reqType), 0);
    ASSERT_TRUE(g_rec.waitFor(
        [&] { return !g_rec.replies.empty() || !g_rec.proposals.empty() || !g_rec.locals.empty(); }));
    // Held for the whole switch because the vectors are read directly, so replies() and
    // proposedSn() cannot be used here.
    std::lock_guard<std::mutex> guard(g_rec.lock);
    switch (c.kind) {
      case OutcomeCase::kReply:
        ASSERT_EQ(g_rec.replies.size(), 1u);
        EXPECT_EQ(g_rec.replies[0].code, c.code);
        EXPECT_TRUE(g_rec.proposals.empty() && g_rec.locals.empty());
        break;
      case OutcomeCase::kPropose:
        ASSERT_EQ(g_rec.proposals.size(), 1u);
        EXPECT_EQ(g_rec.proposals[0].instance, c.code);
        EXPECT_EQ(g_rec.proposals[0].serverSn, sn);
        EXPECT_TRUE(g_rec.replies.empty() && g_rec.locals.empty());
        break;
      case OutcomeCase::kLocal:
        ASSERT_EQ(g_rec.locals.size(), 1u);
        EXPECT_EQ(g_rec.locals[0].dbId, c.code);
        EXPECT_EQ(g_rec.locals[0].serverSn, sn);
        EXPECT_EQ(g_rec.locals[0].reqType, c.localType);
        EXPECT_EQ(g_rec.locals[0].source, c.localSource);
        EXPECT_TRUE(g_rec.replies.empty() && g_rec.proposals.empty());
        break;
    }
    if (c.processor >= 0) {
      EXPECT_EQ(checkTestLastProcessor(), c.processor);
    } else {
      // A request answered before any processor must leave the last processor number as it was
      // before the submit.
      EXPECT_EQ(checkTestLastProcessor(), before);
    }
  }
}

TEST_F(CheckPipelineTest, FirstSnIsOneAndARefusedIntakeLeavesAGap) {
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "x1", "v"}}), KEMO_CHECK_REQ_SET), 0);
  checkTestFailIntake(true);
  void *refused = writeMsg(kDiskDb, {{42, "kv", "x2", "v"}});
  // Calls the intake directly, not through submit, because the refusal is expected and the test
  // itself must free the message.
  EXPECT_EQ(addRequestIntoCheckQueue(refused, lengthOf(refused), KEMO_CHECK_REQ_SET), -1);
  freeRemoteProcessMsg(refused);  // the caller keeps a refused message
  checkTestFailIntake(false);
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "x3", "v"}}), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.proposals.size() == 2; }));
  std::lock_guard<std::mutex> guard(g_rec.lock);
  // The refused request used up number 2, so the two accepted ones carry 1 and 3.
  EXPECT_EQ(g_rec.proposals[0].serverSn, 1u);
  EXPECT_EQ(g_rec.proposals[1].serverSn, 3u);
}

TEST_F(CheckPipelineTest, BusyRequestIsParked160TimesAtLeast50msApartThenDroppedUnanswered) {
  uint64_t sn = checkTestNextSn();
  ASSERT_EQ(submit(writeMsg(kNotReadyDb, {}), KEMO_CHECK_REQ_SET), 0);
  // One outcome for the first check plus one for each retry, with retryCount running from 0 to
  // KEMO_CHECK_RETRY_MAX.
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.outcomes.size() == KEMO_CHECK_RETRY_MAX + 1; }));
  // The drop is the last outcome: nothing more comes and nothing stays parked.
  EXPECT_TRUE(g_rec.waitFor([] { return checkTestConflictNum() == 0; }));
  std::lock_guard<std::mutex> guard(g_rec.lock);
  for (size_t i = 0; i < g_rec.outcomes.size(); ++i) {
    const Outcome &o = g_rec.outcomes[i];
    EXPECT_EQ(o.serverSn, sn);
    EXPECT_EQ(o.result, KEMO_CHECK_BUSY);
    EXPECT_EQ(o.retryCount, static_cast<int32_t>(i));
    // The first check has no predecessor to compare with. The gap is 50,000,000 ns, which is five
    // ticks of testSleep.
    if (i > 0) {
      EXPECT_GE(o.nowNs - g_rec.outcomes[i - 1].nowNs, 50000000ULL) << i;
    }
  }
  EXPECT_TRUE(g_rec.replies.empty());
  EXPECT_TRUE(g_rec.proposals.empty());
}

TEST_F(CheckPipelineTest, ResendOfACommittedSerialIdIsAnsweredOkOnlyForItsSender) {
  SerialId mine = {};  // the test's messages come from node 0, instance 0
  mine.counter = 77;
  SerialId other = mine;
  // Same counter but another node: only the sender's identity separates the two serial ids.
  other.nodeId = 3;
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "r1", "v"}}, &mine), KEMO_CHECK_REQ_SET), 0);
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "r2", "v"}}, &other), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.proposals.size() == 2; }));
  // Reports each write as applied, with 0 as the SQLite result. This commit is what makes the
  // serial id known, so that a later resend can be answered without a proposal.
  ASSERT_EQ(kemoServUpdateReqCheck(0, kDiskDb, proposedSn(0)), 0);
  ASSERT_EQ(kemoServUpdateReqCheck(0, kDiskDb, proposedSn(1)), 0);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|r1").present);  // committed: no claim left

  // The same sender's resend: OK, nothing proposed. A request naming another
  // sender's serial id is checked as new and proposed.
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "r1", "v"}}, &mine), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.replies.size() == 1; }));
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "r2", "v"}}, &other), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.proposals.size() == 3; }));
  std::lock_guard<std::mutex> guard(g_rec.lock);
  // Still one reply after the third proposal: the request with the foreign serial id was not
  // answered as a resend.
  ASSERT_EQ(g_rec.replies.size(), 1u);
  EXPECT_EQ(g_rec.replies[0].code, 0);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|r1").present);
}

TEST_F(CheckPipelineTest, AFailingThirdRowLeavesNoClaimOfTheFirstTwo) {
  // The first two rows pass, a new key and an update of the stored "a"; the third updates a
  // missing key and refuses the whole request with 6.
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "n1", "v"}, {43, "kv", "a", "v"}, {43, "kv", "zz", "v"}}),
                   KEMO_CHECK_REQ_SET),
            0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.replies.size() == 1 && g_rec.replies[0].code == 6; }));
  EXPECT_EQ(opsOf(kDiskDb), 0u);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|n1").present);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|a").present);
}

TEST_F(CheckPipelineTest, CommitAndRollbackTakeTheirOwnOperationsWhereverTheyStand) {
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "p1", "v"}}), KEMO_CHECK_REQ_SET), 0);
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "p2", "v"}, {43, "kv", "b", "v"}}), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.proposals.size() == 2; }));
  // One operation from the first request and two from the second.
  ASSERT_EQ(opsOf(kDiskDb), 3u);
  // The second commits while the first's operation stands in front of it.
  ASSERT_EQ(kemoServUpdateReqCheck(0, kDiskDb, proposedSn(1)), 0);
  // Only the second request's two operations leave: 3 - 2 = 1, although the remaining one stands
  // ahead of them.
  EXPECT_EQ(opsOf(kDiskDb), 1u);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|p2").present);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|b").present);
  EXPECT_EQ(nodeOf(kDiskDb, "KEMO_KEY|kv|p1").procState, KEMO_PROC_REQ_DOING);
  // A later request queues behind the first; the first is then rolled back.
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "p3", "v"}}), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.proposals.size() == 3; }));
  rollbackOpsInHashTable(kDiskDb, proposedSn(0), false);
  // The queue held p1 and p3. Rolling back the first request removes p1 from the front and leaves
  // p3 with its claim intact.
  EXPECT_EQ(opsOf(kDiskDb), 1u);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|p1").present);
  EXPECT_EQ(nodeOf(kDiskDb, "KEMO_KEY|kv|p3").procState, KEMO_PROC_REQ_DOING);
}

// An own proposal the Paxos library answers 301 or 302 ends unanswered with
// its claims released; a working server falls back to ready with epoch 0, a
// server being reconfigured keeps its state.
TEST_F(CheckPipelineTest, AFailedOwnProposalLeavesNoClaimAndNoReply) {
  struct Case {
    const char *key;
    // The state set just before the callback; stateAfter and epochAfter are what must be found
    // once it returns.
    uint16_t state;
    uint32_t result;
    uint16_t stateAfter;
    uint32_t epochAfter;
  } cases[] = {
      {"f1", KEMO_NORMAL_STATE, PAXOS_PROPOSE_ROLLBACK, KEMO_READY_STATE, 0},
      {"f2", KEMO_RECONF_STATE, PAXOS_PROPOSE_ROLLBACK, KEMO_RECONF_STATE, 5},
      {"f3", KEMO_UPGRADE_STATE, PAXOS_PROPOSE_UNCOMMITTED, KEMO_READY_STATE, 0},
  };
  // Counts proposals across the cases, because g_rec is not cleared between them. It is also
  // passed to the callback as its second argument.
  size_t proposed = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // Set again for each case, since a case that falls back to ready leaves the epoch at 0.
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.epoch = 5;
    kemoClsInfoTestSet(&info);
    (void)setKemoServState(KEMO_NORMAL_STATE);
    ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", c.key, "v"}}), KEMO_CHECK_REQ_SET), 0);
    ASSERT_TRUE(g_rec.waitFor([&] { return g_rec.proposals.size() == proposed + 1; }));
    proposed++;
    void *context = nullptr;
    {
      std::lock_guard<std::mutex> guard(g_rec.lock);
      // Taken off the list under the lock, or g_rec.clear() would free the same context a second
      // time in TearDown.
      context = g_rec.contexts.back();
      g_rec.contexts.pop_back();  // the callback frees it
    }
    std::string key = std::string("KEMO_KEY|kv|") + c.key;
    ASSERT_EQ(nodeOf(kDiskDb, key.c_str()).procState, KEMO_PROC_REQ_DOING);
    (void)setKemoServState(c.state);
    // Built anew because recordProposal already freed the message that was proposed.
    void *message = writeMsg(kDiskDb, {{42, "kv", c.key, "v"}});
    EXPECT_EQ(processPaxosPropose(kDiskPaxos, proposed, c.result, message, lengthOf(message), context), -1);
    EXPECT_EQ(opsOf(kDiskDb), 0u);
    EXPECT_FALSE(nodeOf(kDiskDb, key.c_str()).present);
    EXPECT_EQ(getKemoServState(), c.stateAfter);
    // 99 is neither expected value, so a call that left the variable unwritten would be noticed.
    uint32_t epoch = 99;
    ASSERT_EQ(getKemoClsEpoch(&epoch), 0);
    EXPECT_EQ(epoch, c.epochAfter);
    EXPECT_EQ(replies(), 0u);
  }
}

TEST_F(CheckPipelineTest, RequestsHandedOverDuringASuspensionAreCheckedInOrderOnResume) {
  ASSERT_EQ(hangAllCheckProcessor(), 0);
  for (const char *key : {"s1", "s2", "s3"}) {
    ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", key, "v"}}), KEMO_CHECK_REQ_SET), 0);
  }
  // Waits until all three requests have reached processor 0; resuming earlier would not show that
  // they were held.
  ASSERT_TRUE(g_rec.waitFor([] { return checkTestProcessorQueued(0) == 3; }));
  EXPECT_TRUE(g_rec.outcomes.empty());
  ASSERT_EQ(wakeupAllCheckProcessor(), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.proposals.size() == 3; }));
  std::lock_guard<std::mutex> guard(g_rec.lock);
  // The numbers were given out at intake, so finding 1, 2, 3 here proves the order survived the
  // suspension.
  EXPECT_EQ(g_rec.proposals[0].serverSn, 1u);
  EXPECT_EQ(g_rec.proposals[1].serverSn, 2u);
  EXPECT_EQ(g_rec.proposals[2].serverSn, 3u);
}

TEST_F(CheckPipelineTest, FullOpsQueueRefusesARowWithMinusOneAndADeleteWith3) {
  // Fills the queues of both the disk database and database 0, so that neither the row write nor
  // the delete finds room.
  for (uint32_t i = 0; i < KEMO_OPS_QUEUE_SIZE - 1; ++i) {
    ASSERT_EQ(addOpToOpsQueue(getCheckOpsQueue(kDiskDb).get(),
                              newOp(KEMO_OP_FLUSH_DB, 900000 + i, kDiskDb, allocKemoMem(8))),
              0);
    ASSERT_EQ(addOpToOpsQueue(getCheckOpsQueue(KEMO_CFG_DB_ID).get(),
                              newOp(KEMO_OP_FLUSH_DB, 900000 + i, KEMO_CFG_DB_ID, allocKemoMem(8))),
              0);
  }
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "f1", "v"}}), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.replies.size() == 1; }));
  // Submitted only after the first reply has arrived, which fixes the order of the two codes
  // checked below.
  ASSERT_EQ(submit(messageOf(deleteDbDesArch("disk5")), KEMO_CHECK_REQ_DELETE_DB), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.replies.size() == 2; }));
  std::lock_guard<std::mutex> guard(g_rec.lock);
  EXPECT_EQ(g_rec.replies[0].code, -1);
  EXPECT_EQ(g_rec.replies[1].code, 3);
}

TEST_F(CheckPipelineTest, AFailedSqliteWriteCommitsNothingAndDropsTheServerToReady) {
  SerialId id = {};
  id.counter = 5;
  ASSERT_EQ(submit(writeMsg(kDiskDb, {{42, "kv", "w1", "v"}}, &id), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.proposals.size() == 1; }));
  ASSERT_EQ(opsOf(kDiskDb), 1u);
  // Passes an I/O error as the result of the write. The call itself still returns 0; the failure
  // shows in the server state, the epoch and the serial id.
  ASSERT_EQ(kemoServUpdateReqCheck(SQLITE_IOERR, kDiskDb, proposedSn(0)), 0);
  EXPECT_EQ(opsOf(kDiskDb), 0u);
  // The operation has left the queue but its key stays claimed, unlike after a commit, where the
  // node is gone.
  EXPECT_EQ(nodeOf(kDiskDb, "KEMO_KEY|kv|w1").procState, KEMO_PROC_REQ_DOING);  // not applied
  // Starts at 1 so that the expected 0 must have been written by checkResultInfo.
  uint8_t done = 1;
  ASSERT_EQ(checkResultInfo(kDiskDb, &id, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
  uint32_t epoch = 1;
  ASSERT_EQ(getKemoClsEpoch(&epoch), 0);
  EXPECT_EQ(epoch, 0u);
}

TEST_F(CheckPipelineTest, ALocalSubmitThatFailsReleasesItsClaims) {
  {
    std::lock_guard<std::mutex> guard(g_rec.lock);
    // Set under the lock because the pipeline's threads read it in recordLocal, which will now
    // return 87 without taking the message.
    g_rec.localResult = 87;
  }
  ASSERT_EQ(submit(writeMsg(kMemDb, {{42, "kv", "m1", "v"}}), KEMO_CHECK_REQ_SET), 0);
  ASSERT_TRUE(g_rec.waitFor([] { return g_rec.outcomes.size() == 1; }));
  // The failed hand-off drops the request from the ops list, then rolls its
  // claims back: wait for both.
  EXPECT_TRUE(g_rec.waitFor([] { return opsOf(kMemDb) == 0 && !nodeOf(kMemDb, "KEMO_KEY|kv|m1").present; }));
  EXPECT_FALSE(nodeOf(kMemDb, "KEMO_KEY|kv|m1").present);
  EXPECT_EQ(replies(), 0u);
}

// ---- table upgrade ----

struct UpTable {
  const char *name;
  const char *key;
  std::vector<std::pair<const char *, uint16_t>> fields;  // name, type (size 64)
};

// Each table's fields are collected in an archive of their own, turned into a blob, and placed as
// one value in the outer archive.
void *upgradeMsg(int32_t dbId, uint64_t attribute, const std::vector<UpTable> &tables) {
  ArchiveObj *archive = createArchiveObj();
  EXPECT_EQ(OArchiveUpgradeTableCommonInfo(archive, dbId, attribute), 0);
  for (const UpTable &t : tables) {
    ArchiveObj *fields = createArchiveObj();
    for (const auto &f : t.fields)
      EXPECT_EQ(OArchiveUpgradeFieldInfo(fields, f.first, f.second, 64, 0, 0), 0);
    void *blob = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(generateFieldsBlobFromArchive(fields, &blob, &length), 0);
    freeArchiveObj(fields);
    EXPECT_EQ(OArchiveUpgradeTableInfo(archive, t.name, t.key, 0, blob, length, 0), 0);
    // Freed before messageOf serialises the outer archive, so this relies on
    // OArchiveUpgradeTableInfo having taken its own copy of the blob.
    freeKemoMemSub(blob);
  }
  return messageOf(archive);
}

void simulateUpgrade(const char *source) {
  // Writable arrays, because the command takes its arguments as char pointers and string literals
  // could not be passed.
  char name[] = "simulate_online_upgrade";
  char on[] = "on";
  char off[] = "off";
  char version[32] = {};
  strncpy(version, source != nullptr ? source : "", sizeof(version) - 1);
  // A null source switches the simulation off. Three arguments are passed in both cases, the
  // version then being empty.
  char *argv[] = {name, source != nullptr ? on : off, version};
  (void)kemoDiagCmdSimulateOnlineUpgrade(3, argv);
}

TEST_F(CheckPipelineTest, TableUpgradeOutcomes) {
  // Stored schema of kv: key k, fields k and v (type 3).
  ASSERT_EQ(schemaTestAddField(kDiskDb, "kv", "k", 3, 64), 0);
  ASSERT_EQ(schemaTestAddField(kDiskDb, "kv", "v", 3, 64), 0);
  ASSERT_EQ(schemaTestSetKey(kDiskDb, "kv", "k"), 0);
  struct Case {
    const char *name;
    const char *source;  // simulated upgrade source release, or none
    // With bit 0 set a table that is not stored may be created; without it such a table is refused
    // with 18.
    uint64_t attribute;
    // The unchanged case lists only k although v is stored too, so a field left out of the request
    // does not count as a change.
    std::vector<UpTable> tables;
    int32_t reply;  // -2: proposed
    // Nodes that must be gone afterwards, which shows that a refused request took back what its
    // earlier tables had claimed.
    std::vector<const char *> absentKeys;
  } cases[] = {
      {"every table unchanged: OK, nothing proposed", nullptr, 0, {{"kv", "k", {{"k", 3}}}}, 0, {}},
      {"a new field: proposed", nullptr, 0, {{"kv", "k", {{"k", 3}, {"v", 3}, {"nw", 3}}}}, -2, {}},
      {"source release on the black list: 17", "G410L006W20", 0, {{"kv", "k", {{"nw", 3}}}}, 17, {}},
      {"unknown table without bit 0: 18", nullptr, 0, {{"fresh", "a", {{"a", 3}}}}, 18, {"KEMO_TABLE|fresh"}},
      {"key change: -1", nullptr, 0, {{"kv", "v", {{"k", 3}, {"nw", 3}}}}, -1, {"KEMO_COLUMN|kv|nw"}},
      {"type change: -1", nullptr, 0, {{"kv", "k", {{"k", 9}, {"nw", 3}}}}, -1, {}},
      {"a failing third table takes back the first two",
       nullptr,
       1,
       {{"new1", "a", {{"a", 3}}}, {"new2", "b", {{"b", 3}}}, {"kv", "v", {{"nw", 3}}}},
       -1,
       {"KEMO_TABLE|new1", "KEMO_COLUMN|new1|a", "KEMO_COLUMN|new1|kemo_resverved_version", "KEMO_TABLE|new2",
        "KEMO_COLUMN|new2|b"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_rec.clearResults();
    // Switched on before the submit because the check reads it on another thread, and off again
    // only once the outcome is in.
    simulateUpgrade(c.source);
    uint64_t sn = checkTestNextSn();
    ASSERT_EQ(submit(upgradeMsg(kDiskDb, c.attribute, c.tables), KEMO_CHECK_REQ_UPGRADE_TABLE), 0);
    ASSERT_TRUE(g_rec.waitFor([] { return !g_rec.replies.empty() || !g_rec.proposals.empty(); }));
    simulateUpgrade(nullptr);
    if (c.reply == -2) {
      ASSERT_EQ(replies(), 0u);
      EXPECT_EQ(proposedSn(0), sn);
      // The unchanged fields k and v get an operation as well as the new field nw: 1 + 1 + 1 = 3.
      EXPECT_EQ(opsOf(kDiskDb), 3u);  // one field operation each
      EXPECT_EQ(nodeOf(kDiskDb, "KEMO_COLUMN|kv|nw").procState, KEMO_PROC_REQ_DOING);
      // The proposal is undone by hand so that the next case starts with an empty queue and
      // without a claim on nw.
      rollbackOpsInHashTable(kDiskDb, sn, false);
      EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_COLUMN|kv|nw").present);
      // The rollback removes the new field but returns the stored one to its settled state.
      EXPECT_EQ(nodeOf(kDiskDb, "KEMO_COLUMN|kv|k").procState, KEMO_PROC_REQ_DONE);
    } else {
      std::lock_guard<std::mutex> guard(g_rec.lock);
      ASSERT_EQ(g_rec.replies.size(), 1u);
      EXPECT_EQ(g_rec.replies[0].code, c.reply);
      EXPECT_TRUE(g_rec.proposals.empty());
    }
    EXPECT_EQ(opsOf(kDiskDb), 0u);
    for (const char *key : c.absentKeys) EXPECT_FALSE(nodeOf(kDiskDb, key).present) << key;
    EXPECT_EQ(nodeOf(kDiskDb, "KEMO_TABLE|kv").procState, KEMO_PROC_REQ_DONE);
  }
}

// ---- admission control ----

class ReqCtrlTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // The admission state is global, so it is reset both before and after each test. No pipeline
    // is started here; the tests call the admission functions directly.
    reqCtrlTestReset();
  }
  void TearDown() override {
    reqCtrlTestReset();
    CLUSTER_SLOWTIMER_TestSetClock(nullptr);
    CheckTest::TearDown();
  }
  void reg(int32_t dbId, int32_t storeType, uint8_t writeCache, uint64_t version) {
    DbInstance record = {};
    snprintf(record.dbName, sizeof(record.dbName), "db%d", dbId);
    strncpy(record.dbType, "t_disk", sizeof(record.dbType) - 1);
    record.dbId = dbId;
    record.storeType = storeType;
    record.instState = KEMO_DB_INST_READY;
    record.isSupportWriteCache = writeCache;
    // The snapshot version is the base from which the cycle window counts its bound for a disk
    // database.
    record.realDiskSnapshotVersion = version;
    // No files at all: these tests need only the instance record and the operation queue, not the
    // database contents.
    const char *paths[KEMO_DB_POOL_NUM] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(instTestAddDbInst(&record, paths), 0);
    ASSERT_EQ(addDBCheckUnitToList(dbId), 0);
  }
  static void queueOps(int32_t dbId, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      // Numbers restart at 1 on each call, so two calls for one database queue repeated serial
      // numbers; only the queue's length matters here.
      ASSERT_EQ(addOpToOpsQueue(getCheckOpsQueue(dbId).get(),
                                newOp(KEMO_OP_FLUSH_DB, i + 1, dbId, allocKemoMem(8))),
                0);
    }
  }
};

std::atomic<uint64_t> g_timerMs{1000};
uint64_t timerClock(void) { return g_timerMs.load(); }

TEST_F(ReqCtrlTest, CycleWindowHoldsMetadataAndBoundsEachDiskDatabase) {
  reg(1, KEMO_DB_STORE_DISK, 0, 40);                    // bound 40 + 1000
  reg(2, KEMO_DB_STORE_DISK, 1, 70);                    // write cache: bound 70 + 200
  reg(3, KEMO_DB_STORE_VIEW, 0, 0);                     // never held by the window
  reg(-2, KEMO_DB_STORE_MEM, 0, 0);                     // never held by the window
  EXPECT_FALSE(isKemoServNeedCtrlReq(KEMO_CFG_DB_ID));  // no strategy: nothing is held
  // Installed before the window starts, so that its timer begins at the test's 1000 ms.
  CLUSTER_SLOWTIMER_TestSetClock(timerClock);
  ASSERT_EQ(startCycleReqCtrl(), 0);
  int32_t timer = reqCtrlTestTimerId();
  ASSERT_NE(timer, -1);
  ASSERT_EQ(startCycleReqCtrl(), 0);  // a second start keeps the one timer
  EXPECT_EQ(reqCtrlTestTimerId(), timer);

  struct {
    int32_t dbId;
    // Operations added by this case on top of earlier ones. Database 1 gets 999 and then 1 more,
    // and is held at 1000; database 2 turns from free at 199 to held at 200.
    uint32_t queued;
    bool held;
  } cases[] = {{KEMO_CFG_DB_ID, 0, true},
               {1, 999, false},
               {1, 1, true},
               {2, 199, false},
               {2, 1, true},
               {3, 0, false},
               {-2, 0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "db " << c.dbId << " +" << c.queued);
    if (c.dbId > 0 && c.dbId < 3) queueOps(c.dbId, c.queued);
    EXPECT_EQ(isKemoServNeedCtrlReq(c.dbId), c.held);
  }
  // A create is held through the metadata database's operation: 87.
  EXPECT_EQ(checkTransItem(1, nullptr, KEMO_OP_CREATE_DB, KEMO_CFG_DB_ID, kServiceSchema), KEMO_CHECK_BUSY);

  // The window ends with its timer.
  g_timerMs.fetch_add(6000);
  CLUSTER_SLOWTIMER_TestSync();
  EXPECT_EQ(reqCtrlTestTimerId(), -1);
  EXPECT_FALSE(checkReqCtrlInfo(KEMO_REQ_CTRL_CYCLE));
  // Database 1 still has its 1000 operations queued, so it is the end of the window and not a
  // shorter queue that lets it through.
  EXPECT_FALSE(isKemoServNeedCtrlReq(1));
  EXPECT_EQ(stopCycleReqCtrl(), 0);  // no timer: only logs and clears
}

TEST_F(ReqCtrlTest, LoadLimitHoldsEveryWriteWhileTenAreInFlight) {
  reg(1, KEMO_DB_STORE_DISK, 1, 0);
  reg(4, KEMO_DB_STORE_DISK, 0, 0);
  startCurReqCtrl(10);
  // Ten different serial numbers on a write-cache database bring the count exactly to the limit.
  for (uint64_t sn = 1; sn <= 10; ++sn) addCurTotalReqNum(1, sn);
  addCurTotalReqNum(4, 11);  // not a write-cache database: not counted
  addCurTotalReqNum(1, 10);  // counted once
  EXPECT_EQ(getCurTotalReqNum(), 10);
  // Database 4 added nothing to the count and is held all the same: the limit covers the whole
  // server.
  EXPECT_TRUE(isKemoServNeedCtrlReq(4));
  reduceCurTotalReqNum(1, 99);  // never counted: nothing released
  EXPECT_TRUE(isKemoServNeedCtrlReq(4));
  reduceCurTotalReqNum(1, 3);
  // The second release of number 3 finds nothing to release, so the count is 10 - 1 = 9 and not 8.
  reduceCurTotalReqNum(1, 3);
  EXPECT_EQ(getCurTotalReqNum(), 9);
  // Nine in flight is below the limit of ten, so writes pass again.
  EXPECT_FALSE(isKemoServNeedCtrlReq(4));
  clearCurTotalReqNum();
  EXPECT_EQ(getCurTotalReqNum(), 0);
}

}  // namespace
