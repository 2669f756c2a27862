// The monitor client, the event proxy and the daemon in one process over a
// socket in a private directory: configure and heartbeat, queued operations
// and their results, dirty flags, events, values set at run time, heartbeats
// while an operation blocks, and malformed records refused on both sides.
// Then the same over TCP with the cluster key (nodes that share nothing but
// a network): the right key serves, another key or a node claimed from
// another node's address is refused and logged once. Every wait is on a
// condition (a condition variable the fake server signals, the daemon's
// own "wait serving", a connection the daemon closes), bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/clsmon_wire.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/dirty_flags.h"
#include "syslib/cluster/event_proxy.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/seclink/seclink.h"
#include "syslib/seclink/seclink_test_util.h"
#include "tools/clustermon/clustermon_daemon.h"

namespace {

// Runs a real daemon on a thread of the fixture and lets the process's own client and event proxy
// talk to it, with FakeServer behind the client's operations. Tests give orders through ctl and
// look at the outcome from several sides: the calls FakeServer recorded, the daemon's status and
// logs, and the cluster information's getters. The callbacks reach the recorded state through
// g_fake under its lock, and waitFake sleeps until they change it. SetUp sets g_fake before a
// client starts, and TearDown shuts the client down before clearing it. Some tests write raw
// frames to play a peer or the daemon themselves.
constexpr auto kWait = std::chrono::seconds(20);

// The fake server: what its operations saw, under one lock.
struct FakeServer {
  std::mutex lock;
  std::condition_variable cv;
  // epoch and state are what fakeHeartbeat reports. A configure sets epoch from its record and
  // state from 1 to 2, which is how a test sees in the daemon's status that the node took it.
  uint32_t epoch = 0;
  uint32_t state = 1;
  ClsMonRecord lastConf{};
  // Indexed by slot number, and slots start at 1, hence the extra element; entry 0 stays unused.
  uint32_t calls[CLS_MON_KEMO_OPER_NUM + 1] = {};
  std::string lastArg[CLS_MON_KEMO_OPER_NUM + 1];
  uint32_t heartbeats = 0;
  bool blockRaid = false;  // raid-update waits until released
  bool unregReturned = false;
  // Starts as true, the failing value, so the unregister test cannot pass unless the operation
  // really ran to its end and stored false.
  bool unregReturnedSeenByOp = true;
  std::vector<std::string> completions;
  std::vector<std::string> events;
};

// The operations are plain function pointers without a context argument, so they find the
// fixture's state through this global.
FakeServer *g_fake = nullptr;

template <uint32_t Slot>
int32_t fakeOp(void *data, uint32_t length) {
  // The call does not say which slot it is for, so each slot gets its own instance of the template
  // and Slot tells them apart.
  std::unique_lock<std::mutex> guard(g_fake->lock);
  g_fake->calls[Slot]++;
  g_fake->lastArg[Slot].assign(static_cast<const char *>(data != nullptr ? data : ""), length);
  if (Slot == CLS_MON_OP_CONFIGURE && length == sizeof(ClsMonRecord)) {
    memcpy(&g_fake->lastConf, data, sizeof(ClsMonRecord));
    g_fake->epoch = g_fake->lastConf.epoch;
    g_fake->state = 2;
  }
  if (Slot == CLS_MON_OP_RAID_UPDATE) {
    // The waiting test is woken first, so that it sees the call counted while the operation is
    // still held. The wait gives up the lock, which lets heartbeats and the test itself go on
    // meanwhile.
    g_fake->cv.notify_all();
    g_fake->cv.wait(guard, [] { return !g_fake->blockRaid; });
    g_fake->unregReturnedSeenByOp = g_fake->unregReturned;
  }
  g_fake->cv.notify_all();
  return 0;
}

int32_t fakeHeartbeat(void *data, uint32_t length) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  if (length != sizeof(ClsMonHbInfo)) {
    return -1;
  }
  ClsMonHbInfo hb;
  memset(&hb, 0, sizeof(hb));
  hb.localNodeId = 0;
  hb.epoch = g_fake->epoch;
  hb.stateCode = g_fake->state;
  hb.roleCode = 1;
  memcpy(data, &hb, sizeof(hb));
  g_fake->heartbeats++;
  g_fake->cv.notify_all();
  return 0;
}

// The 7 has no meaning of its own. It lets a test recognise this function's answer as detail=7 in
// the op log, while other operations show 0.
int32_t fakeDetail(uint64_t operation, uint64_t *detail) {
  *detail = operation == CLS_MON_OP_CONFIGURE ? 7 : 0;
  return 0;
}

int32_t fakeCompletion(int32_t result, void *message, uint64_t opcode) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  g_fake->completions.push_back(std::to_string(opcode) + ":" + std::to_string(result) + ":" +
                                static_cast<const char *>(message));
  g_fake->cv.notify_all();
  return 0;
}

// Writes an event as handler:id:length, plus the first four bytes as a number when there are that
// many. The bytes 07 00 00 00 01 of event 53 give a:53:5:7 on a little-endian machine; an empty
// event 145 gives b:145:0.
void recordEvent(const char *who, uint32_t id, const void *data, uint32_t length) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  std::string text = std::string(who) + ":" + std::to_string(id) + ":" + std::to_string(length);
  if (length >= 4) {
    uint32_t first;
    memcpy(&first, data, sizeof(first));
    text += ":" + std::to_string(first);
  }
  g_fake->events.push_back(text);
  g_fake->cv.notify_all();
}

void eventA(uint32_t id, const void *data, uint32_t length) { recordEvent("a", id, data, length); }
void eventB(uint32_t id, const void *data, uint32_t length) { recordEvent("b", id, data, length); }

// Slot n sits at index n - 1, so the heartbeat, slot 6, is oper[5]. Indexes not set here stay null
// from the memset.
KemoMonOperSet fakeOps() {
  KemoMonOperSet set;
  memset(&set, 0, sizeof(set));
  set.oper[0] = fakeOp<1>;
  set.oper[1] = fakeOp<2>;
  set.oper[2] = fakeOp<3>;
  set.oper[3] = fakeOp<4>;
  set.oper[4] = fakeOp<5>;
  set.oper[5] = fakeHeartbeat;
  set.oper[6] = fakeOp<7>;
  set.oper[7] = fakeOp<8>;
  set.oper[8] = fakeOp<9>;
  set.oper[9] = fakeOp<10>;
  set.oper[10] = fakeOp<11>;
  set.oper[11] = fakeOp<12>;
  set.oper[15] = fakeOp<16>;
  set.oper[20] = fakeOp<21>;
  return set;
}

std::string readText(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[256];
  ssize_t n = 0;
  while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) {
    close(fd);
  }
  return text;
}

// pred runs with the lock held, so it may read g_fake freely but must not take the lock itself.
// The result is false when the time is up and pred still does not hold.
bool waitFake(const std::function<bool()> &pred) {
  std::unique_lock<std::mutex> guard(g_fake->lock);
  return g_fake->cv.wait_for(guard, kWait, pred);
}

// Gives each test its own directory, socket, log and running daemon for a cluster of node 0 alone.
// The client and the proxy are not started here, because some tests first point them elsewhere or
// need neither.
class MonitorRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory with mode 0700 for the current user, which is what
    // checkSocketDir demands of the socket's directory.
    char tmpl[] = "/tmp/kemo-clsmon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/" + CLSMON_SOCKET_NAME;
    log_ = open((dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(log_, 0);
    platformConfTestReset();
    ASSERT_EQ(platformConfTestSet("node_id", "0"), 0);
    fake_ = new FakeServer();
    g_fake = fake_;

    memset(&cfg_, 0, sizeof(cfg_));
    cfg_.socketPath = socket_.c_str();
    // One expected node and no formation wait, so the cluster can form as soon as node 0
    // registers. The loss time-out is 100 heartbeat intervals, which keeps a slow machine from
    // losing the node by accident.
    cfg_.expectedMap = 0x1;
    cfg_.hbIntervalMs = 20;
    cfg_.lossTimeoutMs = 2000;
    cfg_.formWaitMs = 0;
    cfg_.retryMs = 50;
    cfg_.trustedUid = getuid();
    cfg_.logFd = log_;
    startDaemon();
  }

  void startDaemon() {
    daemon_ = monDaemonCreate(&cfg_);
    ASSERT_NE(daemon_, nullptr);
    thread_ = std::thread([this] { monDaemonRun(daemon_); });
  }

  // The join must come between the two calls: the loop still uses the daemon until monDaemonRun
  // has returned, and monDaemonDestroy frees it.
  void stopDaemon() {
    monDaemonStop(daemon_);
    thread_.join();
    monDaemonDestroy(daemon_);
    daemon_ = nullptr;
  }

  void TearDown() override {
    (void)exitEventProxy();
    // Before g_fake is cleared below, since a heartbeat or an operation arriving later would go
    // through a null pointer.
    clsMonTestShutdown();
    if (daemon_ != nullptr) {
      stopDaemon();
    }
    unlink((dir_ + "/state").c_str());
    g_fake = nullptr;
    delete fake_;
    platformConfTestReset();
    close(log_);
    unlink((dir_ + "/daemon.log").c_str());
    rmdir(dir_.c_str());
  }

  void startClient() {
    // Path and trusted user are set before the client is initialised, so it does not try the
    // default ones. socket_ is read at this moment, which the TCP test makes use of.
    clsMonTestSetSocketPath(socket_.c_str());
    clsMonTestSetTrustedUid(getuid());
    ASSERT_EQ(initClsMonCli(), 0);
    ASSERT_EQ(initKemoMon(), 0);
    KemoMonOperSet ops = fakeOps();
    ASSERT_EQ(regKemoMonOperSet(CLS_MON_KEMO_SERVICE, &ops), 0);
    ASSERT_EQ(regGetKemoOperDetailFunc(fakeDetail), 0);
  }

  void startProxy() {
    eventProxyTestSetSocketPath(socket_.c_str());
    eventProxyTestSetTrustedUid(getuid());
    ASSERT_EQ(initEventProxy(5), 0);
  }

  // One control request; its text in *out.
  // The proxy connects on its own: true once it has (the daemon is pinged
  // meanwhile, at most 2000 times).
  bool proxyConnects() {
    // Each ping is a full round trip to the daemon, so it paces the loop without a sleep. A
    // failing ping ends the wait early.
    for (int i = 0; i < 2000 && !eventProxyTestConnected(); i++) {
      std::string ignored;
      if (ctl({"ping"}, &ignored) != 0) return false;
    }
    return eventProxyTestConnected();
  }

  // Runs one control request and returns its exit status. The reply goes to a descriptor, so a
  // temporary file catches it and is read back from the start. The 30 s limit is longer than the
  // 20 s that serve asks the daemon to wait, so the daemon's own answer comes first.
  int ctl(std::vector<const char *> words, std::string *out = nullptr) {
    char path[] = "/tmp/kemo-clsmon-out-XXXXXX";
    int fd = mkstemp(path);
    int status =
        monControlRequest(socket_.c_str(), getuid(), static_cast<int>(words.size()), words.data(), 30000, fd);
    if (out != nullptr) {
      out->clear();
      char buf[4096];
      lseek(fd, 0, SEEK_SET);
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out->append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    unlink(path);
    return status;
  }

  void serve() {
    std::string text;
    // A failed ASSERT in a helper leaves only the helper, so the calling test goes on with its
    // failure already recorded.
    ASSERT_EQ(ctl({"wait", "serving", "timeout=20"}, &text), 0) << text;
  }

  std::string dir_;
  std::string socket_;
  int log_ = -1;
  FakeServer *fake_ = nullptr;
  MonDaemonConfig cfg_;
  MonDaemon *daemon_ = nullptr;
  std::thread thread_;
};

TEST_F(MonitorRoundTrip, NodeIsConfiguredAndItsHeartbeatsShowTheEpoch) {
  startClient();
  serve();
  {
    std::lock_guard<std::mutex> guard(fake_->lock);
    EXPECT_EQ(fake_->calls[CLS_MON_OP_CONFIGURE], 1u);
    EXPECT_EQ(fake_->lastConf.masterId, 0);
    // No slave is 0xFFFF in the record, while the status text below shows it as -1.
    EXPECT_EQ(fake_->lastConf.slaveId, 0xFFFF);
    EXPECT_EQ(fake_->lastConf.nodeMap, 1u);
    EXPECT_EQ(fake_->lastConf.epoch, 1u);
  }
  std::string status;
  ASSERT_EQ(ctl({"status"}, &status), 0);
  EXPECT_NE(status.find("cluster formed=1 epoch=1 master=0 slave=-1 nodemap=0x1 online=0x1"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("node=0 expected=1 connected=1"), std::string::npos) << status;
  EXPECT_NE(status.find("role=master applied=1 inflight=none hb_epoch=1 hb_state=2"), std::string::npos)
      << status;
  std::string oplog;
  ASSERT_EQ(ctl({"oplog"}, &oplog), 0);
  EXPECT_NE(oplog.find("node=0 op=configure queued=0 token=0 done=1 result=0 detail=7"), std::string::npos)
      << oplog;
  // The monitor's view reached the cluster information.
  uint16_t master = 0xABCD;
  // master starts as 0xABCD so that the 0 expected below must have been written by the call.
  ASSERT_EQ(getClusterMasterId(&master), 0);
  EXPECT_EQ(master, 0);
  uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE];
  ASSERT_EQ(getOnlineManagerNodeMap(bitmap), 0);
  EXPECT_EQ(checkNodeBitmap(bitmap, 0), 1);
  EXPECT_EQ(checkNodeBitmap(bitmap, 1), 0);
}

TEST_F(MonitorRoundTrip, QueuedOperationsRunOnTheNodeAndTheirResultsAreRecorded) {
  startClient();
  serve();
  char message[] = "lock-request";
  void *lockCtx = createClsAsynContext(93, fakeCompletion, message);
  ASSERT_NE(lockCtx, nullptr);
  ASSERT_EQ(addClsMonOpToQueue(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_IMPORT_LOCK, lockCtx, 0), 0);
  char device[] = "md200";
  ASSERT_EQ(addClsMonOpToQueue(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_REPAIR_FS, device, 0), 0);
  ASSERT_EQ(addClsMonOpToQueue(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_WRITE_BACK, nullptr, 0), 0);
  char restart[] = "restart-message";
  // The length of 16 covers the 15 characters and the NUL, and the comparison below expects the
  // NUL to arrive too.
  ASSERT_EQ(addClsMonOpToQueue(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_RESTART_INSTANCE, restart, 16), 0);
  ASSERT_TRUE(waitFake([] {
    return g_fake->completions.size() == 1 && g_fake->calls[CLS_MON_OP_REPAIR_FS] == 1 &&
           g_fake->calls[CLS_MON_OP_WRITE_BACK] == 1 && g_fake->calls[CLS_MON_OP_RESTART_INSTANCE] == 1;
  }));
  {
    std::lock_guard<std::mutex> guard(fake_->lock);
    EXPECT_EQ(fake_->completions[0], "93:0:lock-request");
    EXPECT_EQ(fake_->lastArg[CLS_MON_OP_REPAIR_FS], "md200");
    uint64_t number = 0;
    // The caller queued null, yet the operation gets an eight-byte number as its argument, so the
    // size is checked before the copy.
    ASSERT_EQ(fake_->lastArg[CLS_MON_OP_WRITE_BACK].size(), sizeof(number));
    memcpy(&number, fake_->lastArg[CLS_MON_OP_WRITE_BACK].data(), sizeof(number));
    EXPECT_EQ(number, 28u);
    EXPECT_EQ(fake_->lastArg[CLS_MON_OP_RESTART_INSTANCE], std::string(restart, 16));
  }
  // An injected failure reaches the completion.
  ASSERT_EQ(ctl({"fail", "0", "import-unlock", "1"}), 0);
  // The daemon fails this run without sending it to the node, and the count of 1 is then used up.
  // The completion must still be called once, with -1.
  void *unlockCtx = createClsAsynContext(94, fakeCompletion, message);
  ASSERT_EQ(addClsMonOpToQueue(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_IMPORT_UNLOCK, unlockCtx, 0), 0);
  ASSERT_TRUE(waitFake([] { return g_fake->completions.size() == 2; }));
  EXPECT_EQ(fake_->completions[1], "94:-1:lock-request");
  std::string oplog;
  ASSERT_EQ(ctl({"oplog"}, &oplog), 0);
  EXPECT_NE(oplog.find("op=import-lock queued=42 token=1 done=1 result=0"), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("op=repair-fs queued=17 token=2 done=1 result=0"), std::string::npos) << oplog;
  // Tokens count the node's queued operations: the four queued above took 1 to 4, so this one has
  // 5. The failed run is marked injected=1 and keeps detail 0.
  EXPECT_NE(oplog.find("op=import-unlock queued=43 token=5 done=1 result=-1 detail=0 injected=1"),
            std::string::npos)
      << oplog;
}

TEST_F(MonitorRoundTrip, BadQueuedArgumentsAreRefusedAndStayTheCallers) {
  startClient();
  alignas(16) char bad[] = "md200/../x";  // aligned: also read as a context
  struct Case {
    uint32_t service;
    uint32_t operation;
    void *data;
    uint32_t length;
  } cases[] = {
      {CLS_MON_KEMO_SERVICE, 17, bad, 0},      // not a device name
      {CLS_MON_KEMO_SERVICE, 17, nullptr, 0},  // no name
      {CLS_MON_KEMO_SERVICE, 42, bad, 0},      // not a context
      {CLS_MON_KEMO_SERVICE, 41, nullptr, 3},  // no message
      {CLS_MON_KEMO_SERVICE, 5, nullptr, 0},   // not an operation that can be queued
      {1074, 2, nullptr, 0},                   // another service
  };
  // bad is an array on the stack that several cases share, so a refusal must neither free it nor
  // change it.
  for (const Case &c : cases) {
    EXPECT_EQ(addClsMonOpToQueue(c.service, 0, c.operation, c.data, c.length), -1) << c.operation;
  }
  uint8_t matrix[DIRTY_FLAG_MATRIX_SIZE] = {};
  // Flags run from 0 to 2, so a single 3 must have the whole matrix refused.
  matrix[5] = 3;
  EXPECT_EQ(setKemoDirtyFlagSync(matrix), -1);
  EXPECT_EQ(sendKemoOperToKemo(0, nullptr, CLS_MON_OP_CONFIGURE), -1);
}

TEST_F(MonitorRoundTrip, DirtyFlagsAreStoredAndSentWithTheNextConfigure) {
  startClient();
  serve();
  uint8_t matrix[DIRTY_FLAG_MATRIX_SIZE] = {};
  matrix[0] = DIRTY_FLAG_VALID;
  matrix[9] = DIRTY_FLAG_INVALID;
  ASSERT_EQ(setKemoDirtyFlagSync(matrix), 0);
  uint8_t second[DIRTY_FLAG_MATRIX_SIZE] = {};
  second[9] = DIRTY_FLAG_VALID;  // 0 entries leave the stored ones alone
  ASSERT_EQ(setKemoDirtyFlagSync(second), 0);
  // No state path is configured, so the flags began as 0. The first matrix put 1 at index 0 and 2
  // at index 9; the second changed index 9 to 1 and, with its 0 there, left index 0 alone.
  std::string status;
  ASSERT_EQ(ctl({"status"}, &status), 0);
  EXPECT_NE(status.find("dirty=100000000100000000000000"), std::string::npos) << status;
  ASSERT_EQ(ctl({"op", "0", "configure"}), 0);
  ASSERT_TRUE(waitFake([] { return g_fake->calls[CLS_MON_OP_CONFIGURE] == 2; }));
  EXPECT_EQ(fake_->lastConf.dirtyFlags[0], 1);
  EXPECT_EQ(fake_->lastConf.dirtyFlags[9], 1);
  EXPECT_EQ(fake_->lastConf.dirtyFlags[1], 0);
}

// A new cluster (no state file yet) starts with every expected node's flags
// valid; the state file keeps the flags for a restarted daemon, which then
// sets nothing anew.
TEST_F(MonitorRoundTrip, NewClusterStartsWithValidDirtyFlagsThatTheStateFileKeeps) {
  stopDaemon();
  std::string state = dir_ + "/state";
  cfg_.statePath = state.c_str();
  startDaemon();
  std::string status;
  // Index is type * 8 + node, so node 0 is valid at 0, 8 and 16 and the seven unexpected nodes
  // stay 0.
  ASSERT_EQ(ctl({"status"}, &status), 0);
  EXPECT_NE(status.find("dirty=100000001000000010000000"), std::string::npos) << status;
  // The arguments are node, type and flag: 0 1 2 writes a 2 at index 8. The three calls after it
  // are each one step out of range, with type 3, node 8 and flag 3.
  ASSERT_EQ(ctl({"dirty", "0", "1", "2"}, &status), 0) << status;
  EXPECT_EQ(ctl({"dirty", "0", "3", "1"}), 2);
  EXPECT_EQ(ctl({"dirty", "8", "1", "1"}), 2);
  EXPECT_EQ(ctl({"dirty", "0", "1", "3"}), 2);
  stopDaemon();
  // The epoch is still 0 because no client was started, so the cluster never formed.
  EXPECT_EQ(readText(state), "epoch=0\ndirty=100000002000000010000000\n");
  startDaemon();
  ASSERT_EQ(ctl({"status"}, &status), 0);
  EXPECT_NE(status.find("dirty=100000002000000010000000"), std::string::npos) << status;
}

TEST_F(MonitorRoundTrip, EventsReachTheRegisteredHandlersInOrder) {
  startClient();
  startProxy();
  ASSERT_EQ(regEventProxyNotify(EVENT_ONLINE_UPGRADE, eventA), 0);
  ASSERT_EQ(regEventProxyNotify(EVENT_KEMO_MASTER_CHANGE, eventB), 0);
  serve();
  // The proxy connects on its own; an event sent before that would be lost.
  ASSERT_TRUE(proxyConnects());
  // The payload is given in hex: 0700000001 is the five bytes 07 00 00 00 01. The next event comes
  // from the node's client instead, and both must arrive in the order sent.
  ASSERT_EQ(ctl({"event", "53", "0700000001"}), 0);
  ASSERT_EQ(sendKemoClusterSysEvent(EVENT_KEMO_MASTER_CHANGE), 0);
  ASSERT_TRUE(waitFake([] { return g_fake->events.size() == 2; }));
  EXPECT_EQ(fake_->events[0], "a:53:5:7");
  EXPECT_EQ(fake_->events[1], "b:145:0");
  // A removed handler gets nothing; the one after it still does.
  ASSERT_EQ(unRegEventProxyNotify(EVENT_ONLINE_UPGRADE, eventA), 0);
  EXPECT_EQ(unRegEventProxyNotify(EVENT_ONLINE_UPGRADE, eventA), -1);
  ASSERT_EQ(ctl({"event", "53", "01000000"}), 0);
  // Sent after the event whose handler was removed. When it arrives as the third record, the one
  // before it has been passed over, so no wait for something not happening is needed.
  ASSERT_EQ(ctl({"event", "145"}), 0);
  ASSERT_TRUE(waitFake([] { return g_fake->events.size() == 3; }));
  EXPECT_EQ(fake_->events[2], "b:145:0");
  // Error-code events of the server reach the daemon's event log.
  ASSERT_EQ(sendKemoErrorCodeEvent(1, "E01;", 4), 0);
  std::string events;
  // The error code takes its own way to the daemon and nothing here waits for it, so the event log
  // is asked again until it shows up.
  for (int i = 0; i < 2000 && events.find("error-code node=0 id=1 length=4") == std::string::npos; i++) {
    ASSERT_EQ(ctl({"events"}, &events), 0);
  }
  EXPECT_NE(events.find("error-code node=0 id=1 length=4"), std::string::npos) << events;
}

TEST_F(MonitorRoundTrip, HeartbeatsGoOnWhileAnOperationBlocksAndUnregisterWaitsForIt) {
  startClient();
  serve();
  {
    std::lock_guard<std::mutex> guard(fake_->lock);
    fake_->blockRaid = true;
  }
  // Returns once the operation is ordered, not when it has ended; otherwise the blocked operation
  // would hold the test here.
  ASSERT_EQ(ctl({"op", "0", "raid-update"}), 0);
  ASSERT_TRUE(waitFake([] { return g_fake->calls[CLS_MON_OP_RAID_UPDATE] == 1; }));
  uint32_t before;
  {
    std::lock_guard<std::mutex> guard(fake_->lock);
    before = fake_->heartbeats;
  }
  // Five more heartbeats while raid-update is still held show that they do not wait for the
  // operation to finish.
  ASSERT_TRUE(waitFake([before] { return g_fake->heartbeats >= before + 5; }));
  // On a thread of its own, since the call is expected to block until raid-update ends, and only
  // this test can release it.
  std::thread unreg([this] {
    EXPECT_EQ(unregKemoMonOperSet(), 0);
    std::lock_guard<std::mutex> guard(fake_->lock);
    fake_->unregReturned = true;
  });
  // The daemon learns of the unregistration before the operation ends.
  std::string status;
  for (int i = 0;
       i < 2000 && status.find("node=0 expected=1 connected=1 events=0 registered=0") == std::string::npos;
       i++) {
    ASSERT_EQ(ctl({"status"}, &status), 0);
  }
  ASSERT_NE(status.find("registered=0"), std::string::npos) << status;
  {
    std::lock_guard<std::mutex> guard(fake_->lock);
    fake_->blockRaid = false;
    fake_->cv.notify_all();
  }
  unreg.join();
  EXPECT_FALSE(fake_->unregReturnedSeenByOp);
}

TEST_F(MonitorRoundTrip, ValuesSetAtTheDaemonReachTheNodesConfiguration) {
  startClient();
  serve();
  uint32_t inProgress = 9;
  // Nothing has set the value yet, so the getter fails. The later 0 can then only come from the
  // value sent by the daemon.
  EXPECT_EQ(getClusterOnlineUpgradeState(&inProgress), -1);
  ASSERT_EQ(ctl({"set", "online_upgrade", "1"}), 0);
  // Not every key may be set from the daemon. The last line of the test checks that the node kept
  // its own number.
  EXPECT_NE(ctl({"set", "node_id", "3"}), 0);
  ASSERT_EQ(ctl({"op", "0", "check"}), 0);  // ordered after the value on the same connection
  ASSERT_TRUE(waitFake([] { return g_fake->calls[CLS_MON_OP_CHECK] == 1; }));
  ASSERT_EQ(getClusterOnlineUpgradeState(&inProgress), 0);
  EXPECT_EQ(inProgress, 1u);
  EXPECT_EQ(getLocalNodeId(), 0);
}

// A daemon of the test's own that sends malformed operations: the client
// refuses them without calling the server and answers -1.
TEST_F(MonitorRoundTrip, ClientRefusesOperationsWithMalformedArguments) {
  std::string fakePath = dir_ + "/fake.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, fakePath.c_str(), fakePath.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  clsMonTestSetSocketPath(fakePath.c_str());
  clsMonTestSetTrustedUid(getuid());
  ASSERT_EQ(initClsMonCli(), 0);
  ASSERT_EQ(initKemoMon(), 0);
  KemoMonOperSet ops = fakeOps();
  ASSERT_EQ(regKemoMonOperSet(CLS_MON_KEMO_SERVICE, &ops), 0);
  // The listener's backlog lets the client's connect succeed before this accept, so initialising
  // and registering above can run on the same thread.
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t shortRecord[10] = {};
  uint8_t name[3] = {'m', 0, 'd'};
  uint64_t number = 20;
  struct Sent {
    uint32_t slot;
    const void *data;
    uint32_t length;
  } sent[] = {
      {CLS_MON_OP_CONFIGURE, shortRecord, sizeof(shortRecord)},  // record too short
      {CLS_MON_OP_LEASE_ILLEGAL, &number, 8},                    // one byte expected
      {CLS_MON_OP_REPAIR_FS, name, sizeof(name)},                // NUL inside the name
      {CLS_MON_OP_WRITE_BACK, &number, 4},                       // eight bytes expected
      {CLS_MON_OP_CHECK, &number, 8},                            // takes nothing
      {CLS_MON_OP_RESTART_INSTANCE, nullptr, 0},                 // runs only when queued
      {99, nullptr, 0},                                          // no such slot
  };
  // The frames are written without waiting for answers, and the run numbers 100 to 106 keep them
  // distinct.
  for (uint32_t i = 0; i < sizeof(sent) / sizeof(sent[0]); i++) {
    ASSERT_EQ(clsMonWriteFrame(fd, CLSMON_RUN_OP, sent[i].slot, 100 + i, 0, sent[i].data, sent[i].length), 0);
  }
  // Read until every run has been answered (hello and register come first).
  ClsMonReader *reader = new ClsMonReader;
  clsMonReaderInit(reader);
  uint32_t answered = 0;
  bool allFailed = true;
  while (answered < sizeof(sent) / sizeof(sent[0])) {
    size_t room = 0;
    uint8_t *space = clsMonReaderSpace(reader, &room);
    ssize_t n = recv(fd, space, room, 0);
    ASSERT_GT(n, 0);
    clsMonReaderCommit(reader, static_cast<size_t>(n));
    ClsMonHead head;
    const uint8_t *payload;
    const char *why;
    while (clsMonReaderNext(reader, &head, &payload, &why) == 1) {
      // The hello, the registration and whatever else the client sends are skipped; only results
      // count towards the seven.
      if (head.type == CLSMON_OP_RESULT) {
        answered++;
        allFailed = allFailed && head.value == -1;
      }
    }
  }
  delete reader;
  EXPECT_TRUE(allFailed);
  std::lock_guard<std::mutex> guard(fake_->lock);
  // A result of -1 alone could also come from an operation that ran and failed, so the counters
  // must show that none was called.
  for (uint32_t slot = 1; slot <= CLS_MON_KEMO_OPER_NUM; slot++) {
    EXPECT_EQ(fake_->calls[slot], 0u) << slot;
  }
  close(fd);
  close(listener);
  unlink(fakePath.c_str());
}

// Garbage on the daemon's socket closes that connection only, and a second
// client claiming a node that is connected is refused.
TEST_F(MonitorRoundTrip, DaemonDropsMalformedPeersAndKeepsServing) {
  startClient();
  serve();
  int raw = clsMonConnect(socket_.c_str(), getuid());
  ASSERT_GE(raw, 0);
  // The text is shorter than 64 characters and the rest of the array is zero, so the daemon gets
  // 64 bytes that form no valid frame.
  const char garbage[64] = "this is not a frame of the cluster monitor protocol at all";
  ASSERT_EQ(write(raw, garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
  char byte;
  EXPECT_EQ(read(raw, &byte, 1), 0);  // closed by the daemon
  close(raw);

  int twin = clsMonConnect(socket_.c_str(), getuid());
  ASSERT_GE(twin, 0);
  ClsMonHello hello;
  memset(&hello, 0, sizeof(hello));
  hello.role = CLSMON_ROLE_CLIENT;
  hello.nodeId = 0;
  ASSERT_EQ(clsMonWriteFrame(twin, CLSMON_HELLO, 0, 0, 0, &hello, sizeof(hello)), 0);
  // The hello itself is well formed; it is refused because node 0 already has a client. A read of
  // 0 means the daemon closed the connection.
  EXPECT_EQ(read(twin, &byte, 1), 0);
  close(twin);

  std::string text;
  EXPECT_EQ(ctl({"wait", "serving", "timeout=20"}, &text), 0) << text;
}

// ---- over TCP ------------------------------------------------------------------
// Node 0 at 127.A.B.10 and .20, node 1 at .11 and .21, the daemon at .19
// and .29 (seclinktest::addr), all on loopback.
constexpr uint16_t kMonPort = 27990;

size_t countOf(const std::string &text, const std::string &part) {
  size_t n = 0;
  // The search goes on one character after each match, so overlapping matches count as well.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    n++;
  }
  return n;
}

class MonitorOverTcp : public MonitorRoundTrip {
 protected:
  void SetUp() override {
    MonitorRoundTrip::SetUp();
    // A failed ASSERT in the base SetUp only ends that function, so going on here would use a
    // daemon that may not exist.
    if (HasFatalFailure()) {
      return;
    }
    // The base fixture's daemon serves only the Unix socket. It is stopped and started again once
    // the configuration file and the key exist, since they are read at creation.
    stopDaemon();
    key_ = std::string(SECLINK_KEY_SIZE, '\0');
    randombytes_buf(key_.data(), key_.size());
    seclinktest::writeFile(dir_ + "/cluster.key", key_, 0600);
    std::vector<std::pair<std::string, std::string>> values = {
        {"bus_transport", "tcp"},
        {"bus_key_file", dir_ + "/cluster.key"},
        {"node_addr_0", seclinktest::addr(1, 0) + "," + seclinktest::addr(2, 0)},
        {"node_addr_1", seclinktest::addr(1, 1) + "," + seclinktest::addr(2, 1)},
        {"clsmon_addr", seclinktest::addr(1, 9) + "," + seclinktest::addr(2, 9)},
        {"clsmon_port", std::to_string(kMonPort)}};
    // The same settings go to two places: the file that the daemon reads, and this process's own
    // configuration, which the client and the proxy use.
    std::string text = "node_id = 0\n";
    for (const auto &kv : values) {
      text += kv.first + " = " + kv.second + "\n";
      ASSERT_EQ(platformConfTestSet(kv.first.c_str(), kv.second.c_str()), 0) << kv.first;
    }
    tcpConf_ = dir_ + "/daemon.conf";
    seclinktest::writeFile(tcpConf_, text, 0600);
    cfg_.tcpConfPath = tcpConf_.c_str();
    startDaemon();
  }

  // A raw peer: from ourIp, claiming node, proving key. The socket with the
  // session open, or -1 when the daemon refused (*why).
  int rawPeer(const std::string &ourIp, uint16_t node, const std::string &key, SecLinkSession *s,
              const char **why) {
    // The dial binds to ourIp because the daemon compares the source address with the claimed
    // node's. A dial that fails and a refused handshake both give -1, with the reason in *why.
    int err = 0;
    uint64_t deadline = secLinkMonoMs() + 10000;
    int fd = secLinkDial(ourIp.c_str(), seclinktest::addr(1, 9).c_str(), kMonPort, deadline, why, &err);
    if (fd >= 0 && secLinkClientHandshake(fd, reinterpret_cast<const uint8_t *>(key.data()), node,
                                          SECLINK_NO_NODE, deadline, s, why) != 0) {
      close(fd);
      fd = -1;
    }
    return fd;
  }

  std::string daemonLog() { return readText(dir_ + "/daemon.log"); }

  std::string key_;
  std::string tcpConf_;
};

// The node's client and event proxy reach the daemon only over TCP here:
// their Unix socket path leads nowhere.
TEST_F(MonitorOverTcp, ClientAndProxyWithTheKeyAreServedOverTcp) {
  std::string daemonSocket = socket_;
  // Only the client and the proxy get this path, as both read socket_ when they start. The daemon
  // keeps its own copy of the real path, and socket_ is restored before the first ctl, which needs
  // it.
  socket_ = dir_ + "/no-such.sock";
  startClient();
  startProxy();
  socket_ = daemonSocket;
  ASSERT_EQ(regEventProxyNotify(EVENT_ONLINE_UPGRADE, eventA), 0);
  serve();
  ASSERT_TRUE(proxyConnects());
  ASSERT_EQ(ctl({"event", "53", "0700000001"}), 0);
  ASSERT_TRUE(waitFake([] { return g_fake->events.size() == 1; }));
  EXPECT_EQ(fake_->events[0], "a:53:5:7");
  std::string status;
  ASSERT_EQ(ctl({"status"}, &status), 0);
  EXPECT_NE(status.find("node=0 expected=1 connected=1"), std::string::npos) << status;
  {
    std::lock_guard<std::mutex> guard(fake_->lock);
    EXPECT_EQ(fake_->calls[CLS_MON_OP_CONFIGURE], 1u);
  }
  // Requests and their acknowledgements go both ways through the sealed link.
  uint8_t matrix[DIRTY_FLAG_MATRIX_SIZE] = {};
  matrix[9] = DIRTY_FLAG_INVALID;
  ASSERT_EQ(setKemoDirtyFlagSync(matrix), 0);
  ASSERT_EQ(ctl({"status"}, &status), 0);
  // This daemon also started with all flags 0, so only index 9 shows the 2.
  EXPECT_NE(status.find("dirty=000000000200000000000000"), std::string::npos) << status;
  std::string log = daemonLog();
  EXPECT_NE(log.find("listening on " + seclinktest::addr(1, 9) + ":" + std::to_string(kMonPort)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

TEST_F(MonitorOverTcp, PeerWithAnotherKeyIsRefusedAndLoggedOnce) {
  std::string other(SECLINK_KEY_SIZE, '\0');
  randombytes_buf(other.data(), other.size());
  // Three attempts from one address for one reason must leave a single line in the log.
  for (int i = 0; i < 3; i++) {
    SecLinkSession s;
    const char *why = nullptr;
    // The daemon closes the connection once it has checked (and logged).
    EXPECT_LT(rawPeer(seclinktest::addr(1, 0), 0, other, &s, &why), 0);
  }
  std::string log = daemonLog();
  EXPECT_EQ(countOf(log, "refused: it does not prove the cluster key (logged once a minute)"), 1u) << log;
  // The beginning of the real key serves as a probe that key bytes do not end up in the log.
  EXPECT_EQ(countOf(log, key_.substr(0, 8)), 0u);
  // The daemon goes on serving; the right key still gets in.
  SecLinkSession s;
  const char *why = nullptr;
  // Same address as the refused attempts: a refusal closes that connection and does not bar the
  // address.
  int fd = rawPeer(seclinktest::addr(1, 0), 0, key_, &s, &why);
  EXPECT_GE(fd, 0) << why;
  if (fd >= 0) {
    close(fd);
  }
  std::string text;
  EXPECT_EQ(ctl({"ping"}, &text), 0) << text;
}

TEST_F(MonitorOverTcp, ANodeClaimedFromAnotherAddressOrHelloIsRefused) {
  // Node 0 claimed from node 1's address: refused before any proof.
  SecLinkSession s;
  const char *why = nullptr;
  // The key is the right one, so the refusal can only be due to the address.
  EXPECT_LT(rawPeer(seclinktest::addr(1, 1), 0, key_, &s, &why), 0);
  // Proven as node 1 from its own address, then a hello as node 0: closed.
  SecLinkSession t;
  int fd = rawPeer(seclinktest::addr(1, 1), 1, key_, &t, &why);
  ASSERT_GE(fd, 0) << why;
  ClsMonHello hello;
  memset(&hello, 0, sizeof(hello));
  hello.role = CLSMON_ROLE_CLIENT;
  hello.nodeId = 0;
  std::vector<uint8_t> wire(CLSMON_SEALED_MAX);
  // The frame is sealed correctly with node 1's session, so it gets past the handshake and the
  // seal; what is wrong is the node number inside the hello.
  size_t n = clsMonSealFrame(&t, CLSMON_HELLO, 0, 0, 0, &hello, sizeof(hello), wire.data());
  ASSERT_TRUE(secLinkSendAll(fd, wire.data(), n, secLinkMonoMs() + 10000));
  uint8_t byte;
  EXPECT_FALSE(secLinkRecvAll(fd, &byte, 1, secLinkMonoMs() + 20000));  // closed by the daemon
  // Receiving also fails when the time runs out. Ruling out ETIMEDOUT shows that the daemon ended
  // the connection.
  EXPECT_NE(errno, ETIMEDOUT);
  close(fd);
  std::string log = daemonLog();
  EXPECT_EQ(countOf(log, "(claims node 0) refused: the node it claims has not that address"), 1u) << log;
  EXPECT_EQ(countOf(log, "says hello as node 0"), 1u) << log;
  std::string status;
  ASSERT_EQ(ctl({"status"}, &status), 0);
  // Neither attempt may have made the daemon take node 0 as connected.
  EXPECT_EQ(status.find("node=0 expected=1 connected=1"), std::string::npos) << status;
}

}  // namespace
