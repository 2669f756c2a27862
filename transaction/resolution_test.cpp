// Resolution handling against the real Paxos library in this process: a
// one-node instance with its log in a temporary directory holds the decided
// values, a hosted database (real file, its queues, no processor running)
// receives the writes, and the resolution thread applies what the two value
// callbacks queue. The tests read back what went onto the database's write
// queues, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/inst_manager.h"
#include "instance/inst_queue.h"
#include "platform/kemo_mem.h"
#include "platform/test_tmpdir.h"
#include "state/serv_state.h"
#include "storage/req_complete.h"
#include "storage/req_test_support.h"
#include "storage/storage_handoff.h"
#include "syslib/paxos/paxos.h"
#include "syslib/rpm/rpm.h"
#include "transaction/check_handler.h"
#include "transaction/resolution.h"

namespace {

constexpr int32_t kDb = 5;
constexpr uint64_t kMarker = 1000;  // version v's value holds one operation of opcode kMarker + v
constexpr auto kWait = std::chrono::seconds(30);

// What the filler instance's callbacks saw.
struct Filler {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t decided = 0;
  bool started = false;
};
Filler g_filler;

int32_t fillerOwn(int32_t, uint64_t version, uint32_t result, void *message, uint32_t, void *) {
  free(message);
  std::lock_guard<std::mutex> guard(g_filler.lock);
  if (result == 0) g_filler.decided = version;
  g_filler.cv.notify_all();
  return 0;
}
int32_t fillerOther(int32_t, uint64_t, uint32_t, void *value, uint32_t, void *) {
  paxosFreeProposal(value);
  return 0;
}
int32_t fillerVersion(int32_t, uint64_t *version) {
  *version = 0;
  return 0;
}
int32_t fillerConsult(int32_t, int32_t) { return 0; }
int32_t fillerStopRetry(int32_t) { return 0; }
void fillerFault(int32_t) {}
int32_t fillerNotice(int32_t, uint32_t result, void *) {
  std::lock_guard<std::mutex> guard(g_filler.lock);
  g_filler.started = result == 0;
  g_filler.cv.notify_all();
  return 0;
}

// The serialised operations of version v.
std::string valueOf(uint64_t v) {
  ArchiveObj *archive = createArchiveObj();
  EXPECT_EQ(OArchiveStartObjOper(archive, kMarker + v), 0);
  uint32_t length = 0;
  EXPECT_EQ(getArchiveObjLen(archive, &length), 0);
  std::string bytes(length, '\0');
  EXPECT_EQ(serArchiveObj(archive, bytes.data(), length), 0);
  freeArchiveObj(archive);
  return bytes;
}

uint64_t markerOf(ArchiveObj *archive) {
  uint64_t opcode = 0;
  mvArchiveObjFristOperPos(archive);
  EXPECT_EQ(IArchiveStartObjOper(archive, &opcode), 0);
  return opcode - kMarker;
}

// Counts the calls of the completion's report to the check pipeline.
struct Commits {
  std::mutex lock;
  std::vector<std::pair<int32_t, uint64_t>> seen;  // (result, SN)
};
Commits g_commits;
int32_t recordCommit(int32_t result, int32_t, uint64_t serverSn) {
  std::lock_guard<std::mutex> guard(g_commits.lock);
  g_commits.seen.push_back({result, serverSn});
  return 0;
}

class Resolutions : public testing::Test {
 protected:
  void SetUp() override {
    reqtest::resetRequestPath();
    setCfgDbPaxosId(-1);
    {
      std::lock_guard<std::mutex> guard(g_filler.lock);
      g_filler.decided = 0;
      g_filler.started = false;
    }
    {
      std::lock_guard<std::mutex> guard(g_commits.lock);
      g_commits.seen.clear();
    }
    ASSERT_EQ(paxosGlobalInit(), PAXOS_OK);
    ASSERT_EQ(paxosCreate(&paxos_), PAXOS_OK);
    ASSERT_EQ(paxosRegisterCb(paxos_, PaxosCallbacks{fillerOwn, fillerOther, fillerVersion, fillerVersion,
                                                     fillerConsult, fillerStopRetry, fillerFault}),
              PAXOS_OK);
    PaxosPeer self{0, PAXOS_PEER_SID, PAXOS_PEER_MODULE, 0, 0};
    PaxosInitParam param{};
    param.clusterId = kDb;
    param.memberCount = 1;
    param.members = &self;
    param.selfMember = &self;
    param.masterMember = &self;
    ASSERT_EQ(paxosConf(paxos_, param), PAXOS_OK);
    PaxosLogConf conf{};
    snprintf(conf.diskLogPath, sizeof(conf.diskLogPath), "%s/paxos_db", dir_.path().c_str());
    snprintf(conf.nvramLogPath, sizeof(conf.nvramLogPath), "%s/nvram_paxos_db", dir_.path().c_str());
    conf.tuning[0] = 20;
    ASSERT_EQ(paxosInit(paxos_, conf), PAXOS_OK);
    ASSERT_EQ(paxosStart(paxos_, fillerNotice, nullptr), PAXOS_OK);
    std::unique_lock<std::mutex> guard(g_filler.lock);
    ASSERT_TRUE(g_filler.cv.wait_for(guard, kWait, [] { return g_filler.started; }));
  }

  void TearDown() override {
    resolutionTestHold(false);
    if (handlerUp_) (void)exitResolutionHandler();
    setServHandOff(g_storageHandOffs.updateReqCheck, recordCommit, false);
    (void)paxosDestroy(paxos_);
    (void)paxosGlobalDestroy();
    reqtest::resetRequestPath();
  }

  // Decides the values of versions up to `upTo` in the log.
  void decideUpTo(uint64_t upTo) {
    uint64_t next = 0;
    {
      std::lock_guard<std::mutex> guard(g_filler.lock);
      next = g_filler.decided + 1;
    }
    for (uint64_t v = next; v <= upTo; v++) {
      std::string bytes = valueOf(v);
      void *value = malloc(bytes.size());
      memcpy(value, bytes.data(), bytes.size());
      ASSERT_EQ(paxosProposeValue(paxos_, value, static_cast<uint32_t>(bytes.size()), nullptr), PAXOS_OK);
    }
    std::unique_lock<std::mutex> guard(g_filler.lock);
    ASSERT_TRUE(g_filler.cv.wait_for(guard, kWait, [&] { return g_filler.decided >= upTo; }));
  }

  // Hosts the database on this instance at snapshot version `snapshot` and
  // starts resolution handling.
  void host(uint64_t snapshot, bool cache = false) {
    std::string disk = dir_.path() + "/db5";
    std::string copy = cache ? dir_.path() + "/db5_cache" : "";
    reqtest::hostDb(kDb, paxos_, disk, copy, cache);
    for (uint64_t i = 0; i < snapshot; i++) ASSERT_EQ(setDbSnapshotVersion(paxos_), 0);
    ASSERT_EQ(initResolutionHandler(), 0);
    handlerUp_ = true;
    base_ = resolutionTestHandled();
  }

  static uint64_t snapshot(int32_t paxos) {
    uint64_t version = 0;
    EXPECT_EQ(getDbSnapshotVersion(paxos, &version), 0);
    return version;
  }

  // Waits until the thread finished n passes since the handler started.
  bool handled(uint64_t n) const {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (resolutionTestHandled() < base_ + n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A decided value of another node, as the library hands it over.
  static int32_t other(int32_t paxos, uint64_t v) {
    std::string bytes = valueOf(v);
    void *value = malloc(bytes.size());
    memcpy(value, bytes.data(), bytes.size());
    return processPaxosResolution(paxos, v, 0, value, static_cast<uint32_t>(bytes.size()), nullptr);
  }

  // This node's own decided proposal of version v with server SN sn.
  static int32_t own(int32_t paxos, uint64_t v, uint64_t sn, uint32_t result = 0) {
    std::string bytes = valueOf(v);
    void *message = allocRemoteProcessMsg(static_cast<uint32_t>(bytes.size()));
    memcpy(message, bytes.data(), bytes.size());
    auto *context = static_cast<ProposalContext *>(allocKemoMem(sizeof(ProposalContext)));
    context->serverSn = sn;
    context->dbId = kDb;
    context->reqArchive = createArchiveObj();
    return processPaxosPropose(paxos, v, result, message, static_cast<uint32_t>(bytes.size()), context);
  }

  // Takes every request on the database's write queue of mode.
  static std::vector<DbDiskReq *> takeWrites(uint16_t mode = KEMO_PROC_MODE_DISK) {
    DbDiskReq *out[64] = {};
    uint32_t n = fetchDbReqFromInstanceQueue(kDb, KEMO_DISK_REQ_WRITE, mode, out, 64);
    return std::vector<DbDiskReq *>(out, out + n);
  }

  struct Seen {
    uint64_t version;
    uint64_t marker;
    uint64_t serverSn;
    bool message;
    bool transactionArchive;
    bool operator==(const Seen &) const = default;
    friend void PrintTo(const Seen &s, std::ostream *os) {
      *os << "{v" << s.version << " op" << s.marker << " sn" << s.serverSn << (s.message ? " msg" : "")
          << (s.transactionArchive ? " trans" : "") << "}";
    }
  };
  static std::vector<Seen> describe(const std::vector<DbDiskReq *> &requests) {
    std::vector<Seen> seen;
    for (DbDiskReq *r : requests) {
      seen.push_back({r->version, markerOf(r->requestArchive), r->serverSn, r->message != nullptr,
                      r->transactionArchive != nullptr});
    }
    return seen;
  }
  static void freeAll(const std::vector<DbDiskReq *> &requests) {
    for (DbDiskReq *r : requests) destoryDbDiskReq(r);
  }

  TestTmpDir dir_;
  int32_t paxos_ = -1;
  bool handlerUp_ = false;
  uint64_t base_ = 0;
};

TEST_F(Resolutions, AGapIsReadFromTheLogAndQueuedInOrderBeforeTheResolution) {
  decideUpTo(9);
  host(5);
  ASSERT_EQ(other(paxos_, 9), 0);
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(snapshot(paxos_), 9u);
  std::vector<DbDiskReq *> writes = takeWrites();
  EXPECT_EQ(describe(writes), (std::vector<Seen>{{6, 6, 0, false, false},
                                                 {7, 7, 0, false, false},
                                                 {8, 8, 0, false, false},
                                                 {9, 9, 0, false, false}}));
  freeAll(writes);
}

TEST_F(Resolutions, AnOwnVersionDroppedOnAFailedGapReadStillCommitsItsSnWhenReadBackLater) {
  decideUpTo(6);  // 7 is not decided yet: its read fails
  host(5);
  ASSERT_EQ(own(paxos_, 9, 42), 0);
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(snapshot(paxos_), 6u) << "6 stays queued and counted";
  std::vector<DbDiskReq *> first = takeWrites();
  EXPECT_EQ(describe(first), (std::vector<Seen>{{6, 6, 0, false, false}})) << "9 is dropped unanswered";
  freeAll(first);
  EXPECT_EQ(resolutionTestKeptOwn(), 1u);

  decideUpTo(10);
  ASSERT_EQ(other(paxos_, 10), 0);
  ASSERT_TRUE(handled(2));
  EXPECT_EQ(snapshot(paxos_), 10u);
  std::vector<DbDiskReq *> second = takeWrites();
  // The read-back 9 carries its own SN (and the archive its operations
  // point into); the others carry none, not the SN of what found the gap.
  ASSERT_EQ(describe(second), (std::vector<Seen>{{7, 7, 0, false, false},
                                                 {8, 8, 0, false, false},
                                                 {9, 9, 42, false, true},
                                                 {10, 10, 0, false, false}}));
  EXPECT_EQ(resolutionTestKeptOwn(), 0u);

  // Their completion: only 9 ends a request of the check pipeline, its own.
  setServHandOff(g_storageHandOffs.updateReqCheck, recordCommit, true);
  for (DbDiskReq *r : second) {
    r->result = 0;
    (void)handleDbRequestStep1Done(r);
  }
  {
    std::lock_guard<std::mutex> guard(g_commits.lock);
    EXPECT_EQ(g_commits.seen, (std::vector<std::pair<int32_t, uint64_t>>{{0, 42}}));
  }
  freeAll(second);
}

TEST_F(Resolutions, RepeatsAndEverythingInTheAbnormalStateAreDropped) {
  decideUpTo(7);
  host(5);
  ASSERT_EQ(other(paxos_, 5), 0);    // a repeat
  ASSERT_EQ(own(paxos_, 4, 43), 0);  // a stale own version: released, not kept
  ASSERT_TRUE(handled(2));
  EXPECT_EQ(resolutionTestKeptOwn(), 0u);
  ASSERT_EQ(setKemoServState(KEMO_ABNORMAL_STATE), 0);
  ASSERT_EQ(other(paxos_, 6), 0);
  ASSERT_EQ(own(paxos_, 6, 44), 0);
  ASSERT_TRUE(handled(4));
  EXPECT_EQ(snapshot(paxos_), 5u);
  EXPECT_TRUE(takeWrites().empty());
  EXPECT_EQ(resolutionTestKeptOwn(), 1u);

  // Back at work, the next version reads the dropped own one back with its SN.
  ASSERT_EQ(setKemoServState(KEMO_NORMAL_STATE), 0);
  ASSERT_EQ(other(paxos_, 7), 0);
  ASSERT_TRUE(handled(5));
  std::vector<DbDiskReq *> writes = takeWrites();
  EXPECT_EQ(describe(writes), (std::vector<Seen>{{6, 6, 44, false, true}, {7, 7, 0, false, false}}));
  freeAll(writes);
}

TEST_F(Resolutions, AFullQueueRefusesTheNextResolutionAndFreesWhatWasBuilt) {
  host(0);
  resolutionTestHold(true);
  // An instance no database is bound to: the held ones are dropped quickly later.
  constexpr int32_t kNoDb = 9999;
  for (uint32_t i = 0; i < KEMO_RESOLUTION_QUEUE_SIZE; i++) ASSERT_EQ(other(kNoDb, i + 1), 0);
  EXPECT_EQ(resolutionTestQueued(), KEMO_RESOLUTION_QUEUE_SIZE);
  EXPECT_EQ(other(kNoDb, 20000), -1);
  EXPECT_EQ(own(kNoDb, 20001, 50), -1) << "an own proposal takes the failure path";
  EXPECT_EQ(resolutionTestQueued(), KEMO_RESOLUTION_QUEUE_SIZE);
  resolutionTestHold(false);
  ASSERT_TRUE(handled(KEMO_RESOLUTION_QUEUE_SIZE));
  EXPECT_EQ(resolutionTestQueued(), 0u);
}

TEST_F(Resolutions, ADiskQueueAtThreeAndAVersionOfSixQueueFourAndFiveForTheDiskCopy) {
  decideUpTo(6);
  host(6, true);
  for (int i = 0; i < 3; i++) ASSERT_EQ(setDbSnapshotVersionOfDiskQueue(kDb), 0);
  ASSERT_EQ(processResolutionGapOfCache(kDb, 6, 77, KEMO_PROC_MODE_DISK), 0);
  uint64_t queued = 0;
  ASSERT_EQ(getDbSnapshotVersionOfDiskQueue(kDb, &queued), 0);
  EXPECT_EQ(queued, 5u);
  std::vector<DbDiskReq *> writes = takeWrites(KEMO_PROC_MODE_DISK);
  EXPECT_EQ(describe(writes), (std::vector<Seen>{{4, 4, 0, false, false}, {5, 5, 0, false, false}}));
  for (DbDiskReq *r : writes) {
    EXPECT_EQ(r->done, handleDbRequestStep2Done);
    EXPECT_EQ(r->source, 0u);
  }
  freeAll(writes);
  EXPECT_TRUE(takeWrites(KEMO_PROC_MODE_CACHE).empty());
}

}  // namespace
