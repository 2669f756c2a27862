// The library's calls over the core with real log files, worker threads and
// an in-process transport: a few nodes' instances live in this one process
// and talk through a queue served by its own thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "syslib/paxos/paxos.h"
#include "syslib/paxos/paxos_log.h"
#include "syslib/paxos/paxos_msg.h"
#include "syslib/paxos/paxos_transport.h"

namespace {

constexpr uint32_t kCluster = 21;
// Per thread on purpose: Recorder::add reads it on whichever thread runs the callback, so a
// delivery thread sees false while the test thread is inside a call.
thread_local bool t_inApiCall = false;

// Marks the calling thread as inside an API call for the duration of one.
template <typename F>
auto api(F f) {
  // A callback that f runs synchronously sees the flag set and is reported by Recorder::add. Calls
  // must not nest, because the inner one would clear the flag while the outer is still running.
  t_inApiCall = true;
  auto r = f();
  t_inApiCall = false;
  return r;
}

// One shape for several callbacks; fields a callback has no value for are stored as 0 or empty.
// The context is the small integer a test passed as a pointer, kept as a number so that it can be
// compared.
struct Record {
  std::string kind;  // "own", "res", "notice", "fault", "consult"
  uint64_t version;
  int64_t result;
  std::string value;
  uintptr_t context;
};

// Everything the callbacks saw, per instance, under one lock.
struct Recorder {
  // Guards records and persisted. count and of do not lock it themselves, so they can be used in a
  // waitFor predicate, which runs with it held; locking it again there would be an error.
  std::mutex m;
  std::condition_variable cv;
  std::map<int32_t, std::vector<Record>> records;
  std::map<int32_t, uint64_t> persisted;
  // Sticky: once set it stays set until the fixture goes, and TearDown turns it into a failure.
  bool inApiCallback = false;
  std::thread::id testThread;

  // Runs on the thread that delivered the callback. Every added record wakes waitFor, which then
  // evaluates its predicate again.
  void add(int32_t id, Record r) {
    std::lock_guard<std::mutex> g(m);
    // Two checks are needed: the flag catches a callback run inside a call wrapped in api(), the
    // thread id one run inside a call the test makes directly, such as paxosDestroy.
    if (t_inApiCall || std::this_thread::get_id() == testThread) inApiCallback = true;
    records[id].push_back(std::move(r));
    cv.notify_all();
  }
  // Returns the predicate's last value, so a false result means the condition still did not hold
  // after 20 seconds. The predicate must not block or take m.
  bool waitFor(const std::function<bool()> &done) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), done);
  }
  // An id with no records yet counts as 0, because the map lookup creates an empty list for it.
  size_t count(int32_t id, const std::string &kind) {
    size_t n = 0;
    for (const Record &r : records[id]) n += r.kind == kind;
    return n;
  }
  // Returns copies in order of arrival, which is what the tests compare against version order.
  std::vector<Record> of(int32_t id, const std::string &kind) {
    std::vector<Record> out;
    for (const Record &r : records[id]) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
};

// The callbacks are plain function pointers, and several carry no context argument, so they reach
// the recorder of the running test through this global.
Recorder *g_rec = nullptr;
// The instance whose result of "a" proposes "b" from inside the callback, as
// a server with one write in flight does.
std::atomic<int32_t> g_chainFrom{-1};

// Frees the message because it belongs to the callee again at this point. It must therefore come
// from malloc, as it does in PaxosApi::propose and in the chained proposal below.
int32_t onPropose(int32_t id, uint64_t version, uint32_t result, void *message, uint32_t length, void *ctx) {
  std::string value(static_cast<char *>(message), length);
  free(message);
  // Read on the delivery thread while the test thread may write it, hence the atomic.
  if (id == g_chainFrom.load() && result == PAXOS_OK && value == "a") {
    void *next = malloc(1);
    memcpy(next, "b", 1);
    // The library owns the message once the call is accepted; after a refusal it is still ours to
    // free.
    if (paxosProposeValue(id, next, 1, reinterpret_cast<void *>(2)) != PAXOS_OK) free(next);
  }
  // Recorded after the chained proposal, so a test that sees the result of "a" knows that "b" has
  // already been proposed.
  g_rec->add(id,
             Record{"own", version, static_cast<int32_t>(result), value, reinterpret_cast<uintptr_t>(ctx)});
  return 0;
}
// The value belongs to the library's allocator, so it is copied out first and then released with
// paxosFreeProposal, not free.
int32_t onResolution(int32_t id, uint64_t version, uint32_t result, void *value, uint32_t length, void *) {
  std::string text(static_cast<char *>(value), length);
  paxosFreeProposal(value);
  g_rec->add(id, Record{"res", version, result, text, 0});
  return 0;
}
// Fills both version slots, so the applied and persisted versions are equal here, and 0 for an id
// no test has set. It takes the recorder's lock: a test that held that lock while calling
// paxosRemoveLogs would deadlock, since that call waits for this callback.
int32_t onPersisted(int32_t id, uint64_t *version) {
  std::lock_guard<std::mutex> g(g_rec->m);
  *version = g_rec->persisted[id];
  return 0;
}
int32_t onConsult(int32_t id, int32_t reason) {
  g_rec->add(id, Record{"consult", 0, reason, "", 0});
  return 0;
}
// Answering 0 keeps an instance without a quorum retrying, so its proposals stay pending until the
// test stops it.
int32_t onStopRetry(int32_t) { return 0; }
void onLogFault(int32_t id) { g_rec->add(id, Record{"fault", 0, 0, "", 0}); }
int32_t onNotice(int32_t id, uint32_t result, void *ctx) {
  g_rec->add(id, Record{"notice", 0, static_cast<int32_t>(result), "", reinterpret_cast<uintptr_t>(ctx)});
  return 0;
}

// Positional: the order must match the slots of PaxosCallbacks.
constexpr PaxosCallbacks kCallbacks = {onPropose, onResolution, onPersisted, onPersisted,
                                       onConsult, onStopRetry,  onLogFault};

// The in-process transport: a queue served by its own thread.
struct Net {
  // Guards q, quit and cut, which the sending threads, the queue's thread and the test share.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::tuple<uint8_t, uint8_t, std::vector<uint8_t>>> q;
  bool quit = false;
  bool cut[8][8] = {};
  std::thread t;

  // Copies the bytes, because they are handed over later on another thread, after the caller's
  // buffer may be gone.
  static int32_t send(void *ctx, uint8_t from, uint8_t to, const uint8_t *bytes, size_t length) {
    auto *net = static_cast<Net *>(ctx);
    std::lock_guard<std::mutex> g(net->m);
    // A cut link reports success, so the sender experiences a lost message rather than a transport
    // error. The test is made at sending time: a message queued before the cut is still delivered.
    if (net->cut[from][to]) return 0;
    net->q.emplace_back(from, to, std::vector<uint8_t>(bytes, bytes + length));
    net->cv.notify_one();
    return 0;
  }
  void start() {
    t = std::thread([this] {
      std::unique_lock<std::mutex> g(m);
      for (;;) {
        cv.wait(g, [this] { return quit || !q.empty(); });
        // Checked before the queue is looked at, so messages still waiting when stop is called are
        // dropped.
        if (quit) return;
        auto [from, to, bytes] = std::move(q.front());
        q.pop_front();
        // Delivery runs without the lock, because send takes the same mutex: a reply sent from
        // within the receive call would otherwise deadlock, and other senders would be held up.
        g.unlock();
        paxosTransportReceive(from, bytes.data(), bytes.size());
        g.lock();
      }
    });
    PaxosTransport transport{&Net::send, this};
    paxosSetTransport(&transport);
  }
  void stop() {
    // The transport is withdrawn before the thread is told to quit. The join is required, since
    // destroying a std::thread that is still joinable ends the process.
    paxosSetTransport(nullptr);
    {
      std::lock_guard<std::mutex> g(m);
      quit = true;
      cv.notify_one();
    }
    t.join();
  }
  // Cuts or restores both directions: isolate(0, true) sets cut[0][0..7] and cut[0..7][0], while
  // the links among the other nodes keep working.
  void isolate(uint8_t node, bool on) {
    std::lock_guard<std::mutex> g(m);
    for (int i = 0; i < 8; i++) {
      cut[node][i] = on;
      cut[i][node] = on;
    }
  }
};

class PaxosApi : public ::testing::Test {
 protected:
  // The recorder is in place before the library starts, because the callbacks dereference g_rec
  // without a check.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/paxos_api_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rec_.testThread = std::this_thread::get_id();
    g_rec = &rec_;
    // The record of paxosRemoveLogs calls and its forced result are process-wide and would
    // otherwise carry over from an earlier test.
    paxosTestReset();
    ASSERT_EQ(paxosGlobalInit(), PAXOS_OK);
    net_.start();
  }
  void TearDown() override {
    // A test that ended early on a failed assertion may have left the gate closed; it is opened
    // first so that no sync is still held there during shutdown.
    paxosLogTestGateSyncs(false);
    paxosGlobalDestroy();
    net_.stop();
    EXPECT_FALSE(rec_.inApiCallback) << "a callback ran inside an API call or on the caller's thread";
    g_rec = nullptr;
    std::string cmd = "rm -rf -- '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // The paths depend on the node number alone, so a second instance made for the same node within
  // a test finds the log of the first. Both paths are filled in whichever one is chosen.
  PaxosLogConf logConf(int node, bool nvram = false) {
    PaxosLogConf conf{};
    std::string disk = dir_ + "/disk_paxos_db" + std::to_string(node);
    std::string nv = dir_ + "/nvram_paxos_db" + std::to_string(node);
    // The structure starts zeroed and at most 255 characters are copied, so the path stays
    // terminated.
    strncpy(conf.diskLogPath, disk.c_str(), sizeof(conf.diskLogPath) - 1);
    strncpy(conf.nvramLogPath, nv.c_str(), sizeof(conf.nvramLogPath) - 1);
    conf.writeCacheLog = nvram ? 1 : 0;
    conf.tuning[0] = 20;  // fast resends for tests
    return conf;
  }

  // Creates, configures and initialises node `self`'s instance of the cluster.
  int32_t make(int self, int master, uint8_t members, bool nvram = false) {
    // members is a bit mask of node ids: 0x07 means nodes 0, 1 and 2. The checks here are EXPECT,
    // because a fatal ASSERT cannot be used in a function that returns a value.
    int32_t id = -1;
    EXPECT_EQ(paxosCreate(&id), PAXOS_OK);
    EXPECT_EQ(paxosRegisterCb(id, kCallbacks), PAXOS_OK);
    PaxosPeer peers[8] = {};
    uint32_t count = 0;
    PaxosInitParam param{};
    param.clusterId = kCluster;
    for (int n = 0; n < 8; n++) {
      if ((members & (1 << n)) == 0) continue;
      peers[count] =
          PaxosPeer{static_cast<uint16_t>(n), PAXOS_PEER_SID, PAXOS_PEER_MODULE, 0, static_cast<uint32_t>(n)};
      // Left null when the node is not in the mask, which is how the parameter expresses "not a
      // member".
      if (n == self) param.selfMember = &peers[count];
      if (n == master) param.masterMember = &peers[count];
      count++;
    }
    // Pointing at a local array is enough, since the library copies the membership during the
    // call.
    param.members = peers;
    param.memberCount = count;
    param.notMaster = self == master ? 0 : 1;
    // The membership has to be set first: paxosInit on an unconfigured instance returns
    // PAXOS_ERR_STATE.
    EXPECT_EQ(paxosConf(id, param), PAXOS_OK);
    EXPECT_EQ(paxosInit(id, logConf(self, nvram)), PAXOS_OK);
    return id;
  }

  void startAndWait(const std::vector<int32_t> &ids) {
    for (int32_t id : ids)
      EXPECT_EQ(api([&] { return paxosStart(id, onNotice, reinterpret_cast<void *>(1)); }), 0);
    // Waiting begins after every instance has been asked to start, so that members of one cluster
    // can answer each other.
    ASSERT_TRUE(rec_.waitFor([&] {
      for (int32_t id : ids) {
        if (rec_.count(id, "notice") == 0) return false;
      }
      return true;
    }));
    std::lock_guard<std::mutex> g(rec_.m);
    // Looks at the first notice, so the start must be the first asynchronous call made on the
    // instance.
    for (int32_t id : ids) EXPECT_EQ(rec_.of(id, "notice")[0].result, PAXOS_OK);
  }

  int32_t propose(int32_t id, const std::string &value, uintptr_t ctx) {
    // Allocated with malloc because onPropose releases it with free.
    void *message = malloc(value.size());
    memcpy(message, value.data(), value.size());
    int32_t ret = api([&] {
      return paxosProposeValue(id, message, static_cast<uint32_t>(value.size()),
                               reinterpret_cast<void *>(ctx));
    });
    // A refused proposal produces no callback, so the message would leak if it were not freed
    // here.
    if (ret != PAXOS_OK) free(message);
    return ret;
  }

  // Versions applied by an instance: its own successes and resolutions.
  size_t applied(int32_t id) { return rec_.count(id, "res") + rec_.count(id, "own"); }

  std::string dir_;
  Recorder rec_;
  Net net_;
};

}  // namespace

TEST_F(PaxosApi, ThreeNodesApplyEveryVersionInOrder) {
  std::vector<int32_t> ids = {make(0, 0, 0x07), make(1, 0, 0x07), make(2, 0, 0x07)};
  startAndWait(ids);
  // The context equals the number in the value, which lets the loop below tie version, context and
  // text together: the first result must be version 1, context 1, "value1".
  for (uintptr_t k = 1; k <= 20; k++) ASSERT_EQ(propose(ids[0], "value" + std::to_string(k), k), PAXOS_OK);
  ASSERT_TRUE(
      rec_.waitFor([&] { return applied(ids[0]) == 20 && applied(ids[1]) == 20 && applied(ids[2]) == 20; }));
  std::lock_guard<std::mutex> g(rec_.m);
  std::vector<Record> own = rec_.of(ids[0], "own");
  ASSERT_EQ(own.size(), 20u);
  for (size_t i = 0; i < own.size(); i++) {
    EXPECT_EQ(own[i].version, i + 1);
    EXPECT_EQ(own[i].result, PAXOS_OK);
    EXPECT_EQ(own[i].context, i + 1);
    EXPECT_EQ(own[i].value, "value" + std::to_string(i + 1));
  }
  for (int n = 1; n < 3; n++) {
    std::vector<Record> res = rec_.of(ids[n], "res");
    for (size_t i = 0; i < res.size(); i++) {
      EXPECT_EQ(res[i].version, i + 1);
      EXPECT_EQ(res[i].value, "value" + std::to_string(i + 1));
    }
  }
  void *data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(paxosReadLog(ids[2], 7, &data, &length), PAXOS_OK);
  EXPECT_EQ(std::string(static_cast<char *>(data), length), "value7");
  paxosFreeLogUsedMemory(data);
  // One past the last decided version, so the answer is "not decided yet" rather than "trimmed".
  EXPECT_EQ(paxosReadLog(ids[2], 21, &data, &length), PAXOS_ERR_NOT_DECIDED);
  uint64_t max = 0;
  ASSERT_EQ(paxosGetMaxVersion(ids[1], &max), PAXOS_OK);
  EXPECT_EQ(max, 20u);
  EXPECT_EQ(propose(ids[1], "on a follower", 99), PAXOS_ERR_NOT_LEADER);
}

TEST_F(PaxosApi, StopFailsPendingProposalsNewestFirstBeforeItsNotice) {
  std::vector<int32_t> ids = {make(0, 0, 0x07), make(1, 0, 0x07), make(2, 0, 0x07)};
  startAndWait(ids);
  // Alone, node 0 is one of three members and short of the quorum of two, so the three proposals
  // below cannot be decided.
  net_.isolate(0, true);
  for (uintptr_t k = 1; k <= 3; k++) ASSERT_EQ(propose(ids[0], "lost" + std::to_string(k), k), PAXOS_OK);
  ASSERT_EQ(api([&] { return paxosStop(ids[0], onNotice, reinterpret_cast<void *>(2)); }), PAXOS_OK);
  // The first notice is that of the start, the second that of the stop.
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(ids[0], "notice") == 2; }));
  std::lock_guard<std::mutex> g(rec_.m);
  std::vector<Record> all = rec_.records[ids[0]];
  ASSERT_EQ(all.size(), 5u);  // start notice, three failures, stop notice
  for (size_t i = 1; i <= 3; i++) {
    EXPECT_EQ(all[i].kind, "own");
    EXPECT_EQ(all[i].result, PAXOS_PROPOSE_UNCOMMITTED);
    // Newest first: i = 1, 2, 3 must show contexts 3, 2, 1.
    EXPECT_EQ(all[i].context, 4 - i);
  }
  EXPECT_EQ(all[4].kind, "notice");
  EXPECT_EQ(all[4].context, 2u);
}

TEST_F(PaxosApi, TheLogSurvivesDestroyAndRedeliversAboveThePersistedVersion) {
  int32_t id = make(0, 0, 0x01);
  startAndWait({id});
  for (uintptr_t k = 1; k <= 5; k++) ASSERT_EQ(propose(id, "v" + std::to_string(k), k), PAXOS_OK);
  ASSERT_TRUE(rec_.waitFor([&] { return applied(id) == 5; }));
  ASSERT_EQ(paxosDestroy(id), PAXOS_OK);
  EXPECT_EQ(paxosDestroy(id), PAXOS_ERR_NO_INSTANCE);

  int32_t again = make(0, 0, 0x01);
  uint64_t max = 0;
  // Asked before the start: the decided versions are already known once paxosInit has opened the
  // log.
  ASSERT_EQ(paxosGetMaxVersion(again, &max), PAXOS_OK);
  EXPECT_EQ(max, 5u);
  {
    std::lock_guard<std::mutex> g(rec_.m);
    // Set under the new instance's id and before the start, so that delivery resumes at version 4;
    // left at 0, the instance would be told that the database holds nothing.
    rec_.persisted[again] = 3;
  }
  startAndWait({again});
  // These were proposed by this node, but in an earlier term, so they arrive as resolutions and
  // not as own results.
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(again, "res") == 2; }));
  std::lock_guard<std::mutex> g(rec_.m);
  std::vector<Record> res = rec_.of(again, "res");
  EXPECT_EQ(res[0].version, 4u);
  EXPECT_EQ(res[0].value, "v4");
  EXPECT_EQ(res[1].version, 5u);
}

// A decided value is handed over as soon as its entry is durable on a quorum
// (here: this one member): never before, and without waiting for the sync of
// its COMMIT record or of records appended after it (under load a sync of
// later records is always running).
TEST_F(PaxosApi, ADecidedValueIsDeliveredOnceDurableWithoutWaitingForTheNextSync) {
  int32_t id = make(0, 0, 0x01);
  startAndWait({id});
  // A value decided and delivered first: everything the start appended is
  // durable, so the gate below sees only the syncs of this test's values.
  ASSERT_EQ(propose(id, "settle", 9), PAXOS_OK);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(id, "own") == 1; }));
  paxosLogTestGateSyncs(true);
  ASSERT_EQ(propose(id, "first", 1), PAXOS_OK);
  ASSERT_TRUE(paxosLogTestWaitSyncs(1, 20000));  // the sync of "first" waits at the gate
  // Proposed while the sync of "first" is held, so this entry has to wait for a later sync.
  ASSERT_EQ(propose(id, "second", 2), PAXOS_OK);
  {
    std::lock_guard<std::mutex> g(rec_.m);
    // The one result so far is that of "settle".
    EXPECT_EQ(rec_.count(id, "own"), 1u) << "\"first\" was delivered before its entry was durable";
  }
  paxosLogTestAllowSyncs(1);                     // "first" durable and decided; its commit record appended
  ASSERT_TRUE(paxosLogTestWaitSyncs(2, 20000));  // "second" and that commit record wait at the gate
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(id, "own") == 2; }))
      << "the decided value waited for the sync of its commit record or of later records";
  {
    std::lock_guard<std::mutex> g(rec_.m);
    EXPECT_EQ(rec_.count(id, "own"), 2u) << "\"second\" was delivered before its entry was durable";
  }
  paxosLogTestGateSyncs(false);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(id, "own") == 3; }));
  std::lock_guard<std::mutex> g(rec_.m);
  std::vector<Record> own = rec_.of(id, "own");
  // "settle" took version 1, so "first" is version 2 and "second" version 3.
  EXPECT_EQ(own[1].version, 2u);
  EXPECT_EQ(own[1].value, "first");
  EXPECT_EQ(own[2].version, 3u);
  EXPECT_EQ(own[2].value, "second");
}

// A value proposed from a result callback joins the sync that follows that
// callback: with one write in flight, each write costs one sync of the log.
TEST_F(PaxosApi, AProposalFromACallbackJoinsTheNextSync) {
  int32_t id = make(0, 0, 0x01);
  startAndWait({id});
  ASSERT_EQ(propose(id, "settle", 9), PAXOS_OK);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(id, "own") == 1; }));
  // Set after "settle" has been delivered and before "a" is proposed, so that the result callback
  // of "a" finds it.
  g_chainFrom = id;
  paxosLogTestGateSyncs(true);
  ASSERT_EQ(propose(id, "a", 1), PAXOS_OK);
  ASSERT_TRUE(paxosLogTestWaitSyncs(1, 20000));  // "a"
  paxosLogTestAllowSyncs(1);
  ASSERT_TRUE(paxosLogTestWaitSyncs(2, 20000));  // "b", proposed by the result of "a", and a's commit record
  paxosLogTestAllowSyncs(1);
  // Two syncs have been let through since the gate closed. If "b" needed a third, it would stay
  // held at the gate and this wait would time out.
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(id, "own") == 3; }))
      << "\"b\" waited for a sync after the one that followed its proposal";
  paxosLogTestGateSyncs(false);
  // Cleared because the global outlives the test, and a later instance could have the same id.
  g_chainFrom = -1;
  std::lock_guard<std::mutex> g(rec_.m);
  std::vector<Record> own = rec_.of(id, "own");
  EXPECT_EQ(own[2].version, 3u);
  EXPECT_EQ(own[2].value, "b");
}

TEST_F(PaxosApi, WriteCacheMovesCarryTheLogBetweenItsPaths) {
  int32_t id = make(0, 0, 0x01);
  startAndWait({id});
  ASSERT_EQ(propose(id, "before", 1), PAXOS_OK);
  ASSERT_TRUE(rec_.waitFor([&] { return applied(id) == 1; }));
  PaxosLogConf conf = logConf(0);
  struct stat st;
  // Moves the log to NVRAM and then back, so the test ends with the file on disk.
  for (bool toNvram : {true, false}) {
    size_t notices = rec_.count(id, "notice");
    // The move is requested without waiting for the notice of this call, so the instance must
    // accept both in a row.
    ASSERT_EQ(api([&] { return paxosThreadHung(id, onNotice, nullptr); }), PAXOS_OK);
    auto move = toNvram ? paxosDiskToNvram : paxosNvramToDisk;
    ASSERT_EQ(api([&] { return move(id, onNotice, nullptr); }), PAXOS_OK);
    // One notice for the hung call and one for the move.
    ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(id, "notice") == notices + 2; }));
    EXPECT_EQ(stat(toNvram ? conf.nvramLogPath : conf.diskLogPath, &st), 0);
    // The file must be gone from its old path: the log is moved, not duplicated.
    EXPECT_NE(stat(toNvram ? conf.diskLogPath : conf.nvramLogPath, &st), 0);
  }
  ASSERT_EQ(propose(id, "after", 2), PAXOS_OK);
  ASSERT_TRUE(rec_.waitFor([&] { return applied(id) == 2; }));
  ASSERT_EQ(paxosDestroy(id), PAXOS_OK);
  // The log now lives on disk; an instance configured for NVRAM takes it along.
  int32_t again = make(0, 0, 0x01, true);
  uint64_t max = 0;
  ASSERT_EQ(paxosGetMaxVersion(again, &max), PAXOS_OK);
  // "before" and "after" are both there, so the log kept its versions through the two moves and
  // the change of path at initialisation.
  EXPECT_EQ(max, 2u);
  EXPECT_EQ(stat(conf.nvramLogPath, &st), 0);
}

TEST_F(PaxosApi, CopiesEveryMatchingLogFile) {
  std::string src = dir_ + "/nv";
  std::string dst = dir_ + "/store";
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
  for (const char *name : {"paxos_a.db", "paxos_b.db", "other.db"}) {
    FILE *f = fopen((src + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Each file holds its own name, so the check below would notice contents that ended up under
    // the wrong name.
    fputs(name, f);
    fclose(f);
  }
  ASSERT_EQ(paxosCpNvramDBToDisk((src + "/paxos_*.db").c_str(), (dst + "/paxos_*.db").c_str()), PAXOS_OK);
  for (const char *name : {"paxos_a.db", "paxos_b.db"}) {
    FILE *f = fopen((dst + "/" + name).c_str(), "r");
    ASSERT_NE(f, nullptr) << name;
    char buf[32] = {};
    ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
    fclose(f);
    EXPECT_STREQ(buf, name);
  }
  struct stat st;
  EXPECT_NE(stat((dst + "/other.db").c_str(), &st), 0);
  // A pattern that matches nothing is a success, not an error.
  EXPECT_EQ(paxosCpNvramDBToDisk((src + "/none_*.db").c_str(), (dst + "/none_*.db").c_str()), PAXOS_OK);
  EXPECT_EQ(paxosCpNvramDBToDisk(nullptr, "x"), PAXOS_ERR_INVALID);
}

TEST_F(PaxosApi, DamagedLogIsRefusedAndReported) {
  std::vector<uint8_t> bytes;
  paxosLogEncodeHeader(kCluster, &bytes);
  PaxosLogRecord r{};
  r.type = PAXOS_REC_PROMISE;
  r.ballot = paxosBallot(1, 0);
  paxosLogEncodeRecord(r, &bytes);
  size_t firstEnd = bytes.size();
  paxosLogEncodeRecord(r, &bytes);
  // Flips one bit in the last byte of the first record. The intact record after it makes this
  // damage before the tail, which is the case that must be refused.
  bytes[firstEnd - 1] ^= 1;  // the first record fails its check, the second is good
  PaxosLogConf conf = logConf(0);
  FILE *f = fopen(conf.diskLogPath, "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);

  // Built by hand because make() expects paxosInit to succeed.
  int32_t id = -1;
  ASSERT_EQ(paxosCreate(&id), PAXOS_OK);
  ASSERT_EQ(paxosRegisterCb(id, kCallbacks), PAXOS_OK);
  PaxosPeer peer{0, PAXOS_PEER_SID, PAXOS_PEER_MODULE, 0, 0};
  PaxosInitParam param{kCluster, 1, &peer, &peer, &peer, 0};
  ASSERT_EQ(paxosConf(id, param), PAXOS_OK);
  // Wrapped in api() so that a fault callback run inside paxosInit itself would fail the test; it
  // has to arrive on the delivery thread.
  EXPECT_EQ(api([&] { return paxosInit(id, conf); }), PAXOS_ERR_LOG_CORRUPT);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.count(id, "fault") == 1; }));
  EXPECT_EQ(paxosStart(id, onNotice, nullptr), PAXOS_ERR_STATE);
}

TEST_F(PaxosApi, CallsRefuseBadArgumentsAndStates) {
  int32_t id = -1;
  ASSERT_EQ(paxosCreate(&id), PAXOS_OK);
  // Both entries name node 0, which makes the pair a duplicate when two are counted. When one is
  // counted, &peers[1] lies outside the list although its node id matches.
  PaxosPeer peers[2] = {{0, 2, 1037, 0, 0}, {0, 2, 1037, 0, 0}};
  struct Case {
    const char *what;
    PaxosInitParam param;
  } cases[] = {
      {"no members", {kCluster, 0, peers, nullptr, nullptr, 1}},
      {"node twice", {kCluster, 2, peers, &peers[0], &peers[0], 0}},
      {"self outside the members", {kCluster, 1, peers, &peers[1], &peers[0], 0}},
      {"too many members", {kCluster, 9, peers, &peers[0], &peers[0], 0}},
  };
  // The count of 9 exceeds the limit of 8 nodes and also the two entries present, so it has to be
  // refused before the entries are read.
  for (const Case &c : cases) EXPECT_EQ(paxosConf(id, c.param), PAXOS_ERR_INVALID) << c.what;
  // None of the refused memberships above may have left the instance configured.
  EXPECT_EQ(paxosInit(id, logConf(0)), PAXOS_ERR_STATE);  // not configured
  EXPECT_EQ(paxosStart(id, onNotice, nullptr), PAXOS_ERR_STATE);
  EXPECT_EQ(paxosStart(12345, onNotice, nullptr), PAXOS_ERR_NO_INSTANCE);
  EXPECT_EQ(paxosDestroy(12345), PAXOS_ERR_NO_INSTANCE);
  // Node ids end at 7. The instance is not configured either, yet the bad argument is what gets
  // reported.
  PaxosNodeFaultEvent fault{9, 2, 1037, {0, 0}, 9};
  EXPECT_EQ(paxosProcClusterEvent(id, &fault, PAXOS_CLUSTER_EVENT_NODE_FAULT, onNotice, nullptr),
            PAXOS_ERR_INVALID);
  void *data = nullptr;
  EXPECT_EQ(paxosReadLog(id, 1, &data, nullptr), PAXOS_ERR_INVALID);
}

// A peer cannot speak for another node: a message whose sender field is not
// the node it came from is dropped.
TEST_F(PaxosApi, MessagesClaimingAnotherSenderAreDropped) {
  // With two members the quorum is both, so the proposal below succeeds only if node 1 still
  // accepts the master.
  std::vector<int32_t> ids = {make(0, 0, 0x03), make(1, 0, 0x03)};
  startAndWait(ids);
  PaxosMsg forged{};
  forged.type = PAXOS_MSG_PREPARE;
  forged.from = 0;  // the master
  forged.to = 1;
  forged.clusterId = kCluster;
  // Far above the ballot of a freshly started master, so a promise to it would shut the real
  // master out.
  forged.ballot = paxosBallot(1000, 0);
  forged.version = 1;
  std::vector<uint8_t> bytes;
  paxosMsgEncode(forged, &bytes);
  // Handed in directly, past the queue, with node 5 as the origin while the message claims node 0.
  paxosTransportReceive(5, bytes.data(), bytes.size());
  // Had node 1 promised the forged ballot, it would refuse the master now.
  ASSERT_EQ(propose(ids[0], "still fine", 1), PAXOS_OK);
  ASSERT_TRUE(rec_.waitFor([&] { return applied(ids[0]) == 1 && applied(ids[1]) == 1; }));
  std::lock_guard<std::mutex> g(rec_.m);
  EXPECT_EQ(rec_.of(ids[0], "own")[0].result, PAXOS_OK);
}

TEST_F(PaxosApi, RemoveLogsTrimsBelowThePersistedVersion) {
  int32_t id = make(0, 0, 0x01);
  PaxosLogConf conf = logConf(0);
  conf.tuning[2] = 1;  // keep one version below the persisted one
  // make() cannot set the tuning, so its instance is replaced by one set up by hand with the
  // changed settings.
  ASSERT_EQ(paxosDestroy(id), PAXOS_OK);
  id = -1;
  ASSERT_EQ(paxosCreate(&id), PAXOS_OK);
  ASSERT_EQ(paxosRegisterCb(id, kCallbacks), PAXOS_OK);
  PaxosPeer peer{0, PAXOS_PEER_SID, PAXOS_PEER_MODULE, 0, 0};
  ASSERT_EQ(paxosConf(id, PaxosInitParam{kCluster, 1, &peer, &peer, &peer, 0}), PAXOS_OK);
  ASSERT_EQ(paxosInit(id, conf), PAXOS_OK);
  {
    std::lock_guard<std::mutex> g(rec_.m);
    rec_.persisted[id] = 0;
  }
  startAndWait({id});
  for (uintptr_t k = 1; k <= 4; k++) ASSERT_EQ(propose(id, "v", k), PAXOS_OK);
  ASSERT_TRUE(rec_.waitFor([&] { return applied(id) == 4; }));
  EXPECT_EQ(paxosRemoveLogs(id), PAXOS_NOTHING_TO_REMOVE);  // the database holds nothing yet
  {
    std::lock_guard<std::mutex> g(rec_.m);
    // The lock is released before paxosRemoveLogs is called, because onPersisted needs it to
    // answer.
    rec_.persisted[id] = 4;
  }
  struct stat before;
  ASSERT_EQ(stat(conf.diskLogPath, &before), 0);
  // With persisted version 4 and one version kept, versions 1 to 3 go and 4 stays, as the two
  // reads below show.
  EXPECT_EQ(paxosRemoveLogs(id), PAXOS_OK);
  struct stat after;
  ASSERT_EQ(stat(conf.diskLogPath, &after), 0);
  EXPECT_LT(after.st_size, before.st_size);  // the trimmed versions left the file
  void *data = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(paxosReadLog(id, 3, &data, &length), PAXOS_ERR_VERSION_TRIMMED);
  ASSERT_EQ(paxosReadLog(id, 4, &data, &length), PAXOS_OK);
  paxosFreeLogUsedMemory(data);
  // Nothing new has been persisted since the last trim, so a repeated call finds no version to
  // remove.
  EXPECT_EQ(paxosRemoveLogs(id), PAXOS_NOTHING_TO_REMOVE);
  // The record kept for the tests of callers.
  int32_t seen[8] = {};
  EXPECT_GE(paxosTestRemoveLogsCalls(seen, 8), 2u);
  EXPECT_EQ(seen[0], id);
  paxosTestSetRemoveLogsResult(77);
  // The forced result replaces the real one until paxosTestReset clears it.
  EXPECT_EQ(paxosRemoveLogs(id), 77);
  paxosTestReset();
  // With capacity 0 nothing is copied, so a null array is accepted and just the count comes back.
  EXPECT_EQ(paxosTestRemoveLogsCalls(nullptr, 0), 0u);
  EXPECT_EQ(paxosRemoveLogs(12345), PAXOS_ERR_NO_INSTANCE);
}
