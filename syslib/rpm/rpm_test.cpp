// The bus in one process: an echo endpoint (0, 2, 1035) and a client endpoint
// (0, 2, 1036) over a temporary bus directory. Covers replies and opcodes,
// completions exactly once (unreachable, time-out, lost peer, teardown, many
// threads), second replies, sites, malformed frames, untrusted peers and the
// fault seams. Waits are condition waits with generous bounds.
#include "syslib/rpm/rpm.h"
#include "syslib/rpm/rpm_frame.h"
#include "syslib/rpm/rpm_test_util.h"

#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/slog/slog.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Both endpoints share node 0 and the same sid and differ only in the module id. Node 0 has to
// agree with the node_id that SetUp writes to the configuration, since joining as another node is
// refused.
constexpr RpmAddr kServer{0, RPM_SERVER_SID, RPM_MODULE_SERVER};
constexpr RpmAddr kClient{0, RPM_SERVER_SID, RPM_MODULE_CLIENT};

// Opcodes the echo endpoint treats specially.
constexpr uint64_t kOpErrorReply = 46;  // setRpmOpcode(47), then reply
constexpr uint64_t kOpHold = 99;        // keep the request, no reply
constexpr uint64_t kOpTwoReplies = 98;  // reply to the request and to a copy of its head
constexpr uint64_t kOpSite = 97;        // reply with the sender's site, through its site
constexpr uint64_t kOpNested = 95;      // send a request to itself, wait, then reply
constexpr uint64_t kOpWrongSite = 94;   // reply through a site that is not the request's

// ---- log capture -----------------------------------------------------------
std::mutex s_logLock;
std::condition_variable s_logCv;
// Guarded by s_logLock. Lines pile up until clearLog or the next SetUp, so a wait can also be met
// by a line logged before the wait began.
std::vector<std::string> s_logLines;

// Copies the line into a string of its own, so nothing here depends on how long the caller's
// buffer lives.
void captureLog(int, const char *line) {
  std::lock_guard<std::mutex> guard(s_logLock);
  s_logLines.push_back(line);
  s_logCv.notify_all();
}

// Needed between cases that expect the same text: without it a line from the case before would
// satisfy the next waitLog.
void clearLog() {
  std::lock_guard<std::mutex> guard(s_logLock);
  s_logLines.clear();
}

// Returns true as soon as one kept line contains part, and false at the limit. The match is not
// consumed, so several waits may look for different parts of the same line.
bool waitLog(const std::string &part, std::chrono::milliseconds limit = 10s) {
  std::unique_lock<std::mutex> lk(s_logLock);
  return s_logCv.wait_for(lk, limit, [&] {
    for (const auto &l : s_logLines) {
      if (l.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

// ---- the bus's clock -------------------------------------------------------
// The bus on a test clock while one lives: time moves only when the test
// moves it, and each move returns once the bus's timer has looked at it.
std::atomic<uint64_t> s_clockMs{0};

uint64_t testClock() { return s_clockMs.load(); }

class BusClock {
 public:
  // Starts at the real monotonic time, so deadlines set before stay in order.
  BusClock() {
    // The start is stored in s_clockMs before the clock is installed, so the bus cannot read a
    // zero or left-over time in between.
    s_startMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
    s_clockMs.store(s_startMs);
    rpmTestSetClock(testClock);
  }
  // Runs when the test body ends, before TearDown, so the fixture's rpmTeardown no longer works on
  // the frozen clock.
  ~BusClock() { rpmTestSetClock(nullptr); }
  // A copy would take the clock away from the bus in its destructor while the first object still
  // lives.
  BusClock(const BusClock &) = delete;
  BusClock &operator=(const BusClock &) = delete;
  // The argument is an offset from the start, not a step: moveTo(999ms) followed by moveTo(1000ms)
  // advances the bus by one millisecond.
  void moveTo(std::chrono::milliseconds sinceStart) {
    s_clockMs.store(s_startMs + static_cast<uint64_t>(sinceStart.count()));
    rpmTestTimerSync();
  }
  static std::chrono::milliseconds sinceStart(uint64_t clockMs) {
    return std::chrono::milliseconds(clockMs - s_startMs);
  }

 private:
  // Static, so that sinceStart can turn a Record's clockMs into an offset without the object at
  // hand. Each new BusClock overwrites it, so offsets are only meaningful for the latest one.
  static inline uint64_t s_startMs = 0;
};

// ---- one send and its completion -------------------------------------------
struct Record {
  // Raised last in onComplete, so whoever sees it above zero may read the other fields. Tests for
  // exactly one completion compare it with 1, since waitDone is content with one or more.
  std::atomic<int> calls{0};
  // Keeps this starting value until a completion writes it, so a record that was not completed
  // does not look like the success value 0.
  int32_t result = -12345;
  RpmInfo info{};
  std::string payload;
  uint64_t clockMs = 0;  // the bus's test clock when the completion ran
};

// This lock and condition variable serve completions, handler counts and hook events together.
// Waiters have different predicates, hence notify_all everywhere: waking just one could wake the
// wrong one.
std::mutex s_doneLock;
std::condition_variable s_doneCv;
// Not reset between tests. A user samples it before sending and works with the difference.
std::atomic<uint64_t> s_doneCount{0};

// The context is the Record that sendTo was given. When a reply comes along, its head and payload
// are copied out and the message is freed here, so a test owns nothing but its Record.
void onComplete(int32_t result, void *reply, void *context) {
  auto *rec = static_cast<Record *>(context);
  rec->result = result;
  if (reply != nullptr) {
    getRpmInfo(reply, &rec->info);
    // The size comes from the head, not from a terminator: payloads may be empty or hold zero
    // bytes, as the large binary ones do.
    rec->payload.assign(static_cast<char *>(reply), rec->info.length);
    freeRemoteProcessMsg(reply);
  }
  rec->clockMs = s_clockMs.load();
  {
    // Counting under the lock closes the gap between a waiter's check and its sleep; otherwise the
    // notification could fall in that gap and be lost until the limit.
    std::lock_guard<std::mutex> guard(s_doneLock);
    rec->calls.fetch_add(1);
    s_doneCount.fetch_add(1);
  }
  // Once the lock is released a waiting test may return and destroy its Record, so nothing from
  // here on touches rec.
  s_doneCv.notify_all();
}

bool waitDone(const Record &rec, std::chrono::milliseconds limit = 10s) {
  std::unique_lock<std::mutex> lk(s_doneLock);
  return s_doneCv.wait_for(lk, limit, [&] { return rec.calls.load() > 0; });
}

// Waits until count more completions than before have run (at most 60 s).
bool waitCompletions(uint64_t before, size_t count) {
  std::unique_lock<std::mutex> lk(s_doneLock);
  // Compares the difference with count: with before at 500 and count at 10000 it returns true once
  // the counter reaches 10500. It counts completions of all sends, so callers check each Record
  // afterwards.
  return s_doneCv.wait_for(lk, 60s,
                           [&] { return s_doneCount.load() - before >= static_cast<uint64_t>(count); });
}

// The completion pair carries a raw pointer to rec, so rec must outlive the completion of an
// accepted send. After the send call m is not touched again here, whatever the result. Without a
// site the plain send function is used.
int sendTo(RpmAddr src, RpmAddr dst, uint64_t opcode, const std::string &payload, uint32_t timeout,
           Record *rec, const char *site = nullptr) {
  RpmHead h = rpmTestHead(src, dst, opcode, static_cast<uint32_t>(payload.size()), timeout);
  RpmCompletionPair pair{onComplete, rec};
  void *m = rpmTestMsg(payload);
  if (site == nullptr) {
    return sendRemoteProcessMsg(&h, m, &pair);
  }
  return sendRemoteProcessMsgWithSite(site, &h, m, &pair);
}

// ---- the echo endpoint -----------------------------------------------------
struct SeenRequest {
  RpmInfo info;
  std::string site;
};

// Guards s_held and s_seen, which handler calls fill while the test thread reads or empties them.
std::mutex s_echoLock;
// Requests kept by kOpHold. Whoever takes a message out has to free it or reply to it, exactly
// once.
std::vector<void *> s_held;
std::vector<SeenRequest> s_seen;
std::atomic<int> s_echoCalls{0};
// Holds the latest reply result only and is not reset by SetUp, so read it after waitEchoDone has
// shown that the handler of interest returned.
std::atomic<int> s_lastReplyResult{0};

// The reply uses up the request, so callers must read, copy or change the request before they call
// this.
void replyWith(void *request, const std::string &payload) {
  s_lastReplyResult.store(
      replyAsycRpmACK(request, rpmTestMsg(payload), static_cast<uint32_t>(payload.size())));
}

void echoHandlerBody(void *message);

// Counts handled requests only after the handler's reply call returned, so
// that tests can look at s_lastReplyResult.
std::atomic<int> s_echoDone{0};
void echoHandler(void *message) {
  // The body is a separate function so that its early returns, and an ASSERT that leaves it, still
  // come back here to be counted.
  echoHandlerBody(message);
  {
    std::lock_guard<std::mutex> guard(s_doneLock);
    s_echoDone.fetch_add(1);
  }
  s_doneCv.notify_all();
}

// n is the total since SetUp, not the number of further calls: a test that already waited for 2
// waits for 3 after its next request.
bool waitEchoDone(int n) {
  std::unique_lock<std::mutex> lk(s_doneLock);
  return s_doneCv.wait_for(lk, 10s, [&] { return s_echoDone.load() >= n; });
}

// Each opcode case either replies to the message or parks it in s_held, which settles who frees
// it. s_echoCalls rises on entry and s_echoDone after the return, so the first tells that a
// request arrived and the second that it was dealt with.
void echoHandlerBody(void *message) {
  s_echoCalls.fetch_add(1);
  RpmInfo info{};
  char site[RPM_SITE_NAME_LEN] = {};
  ASSERT_EQ(getRpmInfo(message, &info), 0);
  ASSERT_EQ(getRPMSiteInfoFromRpmMsg(message, site), 0);
  // Copied out first, because the reply below releases the request together with its payload.
  std::string payload(static_cast<char *>(message), info.length);
  {
    std::lock_guard<std::mutex> guard(s_echoLock);
    s_seen.push_back(SeenRequest{info, site});
  }
  switch (info.opcode) {
    case kOpErrorReply:
      // The opcode has to be changed before the reply, which takes its opcode from the request: a
      // request sent as 46 comes back as 47.
      setRpmOpcode(message, 47);
      replyWith(message, payload);
      return;
    // The sender's completion stays pending after this, until its time-out, a late reply made by a
    // test, or the teardown.
    case kOpHold: {
      std::lock_guard<std::mutex> guard(s_echoLock);
      s_held.push_back(message);
      return;
    }
    case kOpTwoReplies: {
      // The copy must be made before the first reply, which uses up the original. An empty message
      // is enough, since only the head decides where a reply goes and which send it answers.
      void *copy = allocRemoteProcessMsg(0);
      copyRpmHead(copy, message);
      replyWith(message, "first");
      replyWith(copy, "second");
      return;
    }
    case kOpSite:
      // A local request gets the plain reply call. For a request from another site the same name
      // goes out as the route and as the payload, so the sender can check both.
      if (strcmp(site, RPM_LOCAL_SITE) == 0) {
        replyWith(message, site);
      } else {
        s_lastReplyResult.store(
            replyAsycRpmACKWithSite(site, message, rpmTestMsg(site), static_cast<uint32_t>(strlen(site))));
      }
      return;
    case kOpWrongSite:
      // No test registers a site of this name, so it differs from the site of the request. The
      // call returns -1 and the sender is left to its time-out.
      s_lastReplyResult.store(replyAsycRpmACKWithSite("QX-8", message, rpmTestMsg("x"), 1));
      return;
    // The handler blocks here until this same endpoint has handled the inner request and its
    // completion has run, which works only if the bus does not need this thread for either. The
    // inner time-out of 5 s is shorter than waitDone's 10 s, so the completion is due before the
    // record on this stack goes away.
    case kOpNested: {
      Record inner;
      int rc = sendTo(kServer, kServer, 12, "inner", 5, &inner);
      bool done = rc == 0 && waitDone(inner);
      replyWith(message, done && inner.result == 0 ? "nested:" + inner.payload : "nested failed");
      return;
    }
    default:
      replyWith(message, payload);
      return;
  }
}

std::atomic<int> s_clientCalls{0};
// Frees what it gets and does not reply, which makes it fit for reports and for endpoints that
// merely have to exist.
void clientHandler(void *message) {
  freeRemoteProcessMsg(message);
  {
    std::lock_guard<std::mutex> guard(s_doneLock);
    s_clientCalls.fetch_add(1);
  }
  s_doneCv.notify_all();
}

// Clearing the list makes a second call harmless: the hook test frees held messages itself and
// TearDown calls this again.
void freeHeld() {
  std::lock_guard<std::mutex> guard(s_echoLock);
  for (void *m : s_held) {
    freeRemoteProcessMsg(m);
  }
  s_held.clear();
}

// ---- fixture ---------------------------------------------------------------
class RpmBus : public ::testing::Test {
 protected:
  // The order matters. The configuration file and its environment variable must be in place before
  // the cached configuration is reset, and the log sink, the uid and the counters before the bus
  // starts and its threads can use them.
  void SetUp() override {
    char tmpl[] = "/tmp/kemo-rpm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    busDir_ = dir_ + "/bus";
    ASSERT_EQ(mkdir(busDir_.c_str(), 0700), 0);
    // The umask can take bits away from mkdir's mode, so chmod sets exactly 0700. The bus refuses
    // to join over a directory of mode 0755.
    ASSERT_EQ(chmod(busDir_.c_str(), 0700), 0);
    confPath_ = dir_ + "/kemo_platform.conf";
    writeConf(0);
    setenv(PLATFORM_CONF_ENV, confPath_.c_str(), 1);
    platformConfTestReset();
    // Makes the uid that runs the tests the trusted one, so that the suite also works without
    // root.
    rpmTestSetTrustedUid(geteuid());
    slogTestSetSink(captureLog);
    {
      std::lock_guard<std::mutex> guard(s_logLock);
      s_logLines.clear();
    }
    {
      std::lock_guard<std::mutex> guard(s_echoLock);
      s_seen.clear();
    }
    s_echoCalls.store(0);
    s_echoDone.store(0);
    s_clientCalls.store(0);
    if (startBus_) {
      // Three steps in a fixed order: join, start the threads, register handlers. The bus refuses
      // a step whose predecessor has not run, as JoinRefusesAWrongNodeOrAnUnsafeBusDirectory
      // checks.
      ASSERT_EQ(messageInit(0, RPM_SERVER_SID), 0);
      ASSERT_EQ(initRemoteProcessMsgClientWithQueueSize(20480), 0);
      ASSERT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_SERVER, echoHandler), 0);
      ASSERT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_CLIENT, clientHandler), 0);
    }
  }
  void TearDown() override {
    // Comes first, so that the bus has stopped before its held messages, seams, configuration and
    // directory are taken away.
    rpmTeardown();
    freeHeld();
    // The seams belong to the process, not to the fixture. Switching them off here also covers a
    // test that stopped halfway, which would otherwise disturb the next one.
    rpmTestDropReplies(30, false);
    rpmTestDelayReplies(31, 0);
    rpmTestBlackHole(kServer.nodeId, kServer.sid, kServer.moduleId, false);
    slogTestSetSink(nullptr);
    rpmTestSetTrustedUid(0);
    platformConfTestReset();
    unsetenv(PLATFORM_CONF_ENV);
    std::string cmd = "rm -rf -- '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void writeConf(int node) {
    FILE *f = fopen(confPath_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "node_id = %d\nbus_dir = %s\n", node, busDir_.c_str());
    fclose(f);
  }
  // Asks the bus for the socket path instead of building it, so tests can connect to an endpoint
  // by hand or put a file of their own where an endpoint would be.
  std::string endpointPath(RpmAddr a, const char *site = RPM_LOCAL_SITE) {
    char path[108];
    EXPECT_EQ(rpmTestEndpointPath(site, a.nodeId, a.sid, a.moduleId, path, sizeof(path)), 0);
    return path;
  }

  // Read by SetUp, so a derived fixture has to change it in its constructor; the test body would
  // be too late.
  bool startBus_ = true;
  std::string dir_;
  std::string busDir_;
  std::string confPath_;
};

// A raw stream connection to a socket path, or -1.
int rawConnect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is left out of the copy, so the path stays terminated.
  strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes fd within the limit (reads and discards).
bool peerCloses(int fd, int limitMs = 10000) {
  // One deadline for the whole call: a peer that keeps sending does not extend it, since each
  // round waits only for what is left.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) {
      // A poll that timed out or was interrupted goes round again, and the check of the time left
      // ends the loop.
      continue;
    }
    char buf[512];
    ssize_t r = read(fd, buf, sizeof(buf));
    // An error counts as closed too: a peer that closes with unread bytes in its queue shows up as
    // a connection reset rather than as a plain end of stream.
    if (r <= 0) {
      return true;
    }
  }
}

// Builds a head that the endpoint accepts when src and dst fit the connection; the malformed cases
// start from it and spoil one thing. The length is only what the head claims, so the caller must
// append that many bytes.
RpmFrameHead rawRequest(RpmAddr src, RpmAddr dst, uint32_t length) {
  RpmFrameHead h{};
  h.kind = RPM_KIND_REQUEST;
  h.opcode = 12;
  // The same number in each raw request. The tests tell raw replies apart by connection and
  // payload, not by this id.
  h.corrId = 1;
  h.length = length;
  h.timeout = 5;
  h.src = src;
  h.dst = dst;
  h.flags = RPM_FLAG_ORDINARY;
  h.srcPid = static_cast<uint32_t>(getpid());
  strcpy(h.srcSite, RPM_LOCAL_SITE);
  strcpy(h.dstSite, RPM_LOCAL_SITE);
  return h;
}

// Does not compare h.length with the payload, so a caller can build a frame whose head and bytes
// disagree.
std::string encoded(const RpmFrameHead &h, const std::string &payload = "") {
  uint8_t b[RPM_FRAME_HEAD_SIZE];
  rpmFrameEncode(&h, b);
  return std::string(reinterpret_cast<char *>(b), sizeof(b)) + payload;
}

}  // namespace

TEST_F(RpmBus, ReplyCarriesTheRequestOpcodeOrTheOneSetOnIt) {
  struct Case {
    RpmAddr src;
    uint64_t opcode;
    std::string payload;
    uint64_t replyOpcode;
  } cases[] = {
      {kClient, 12, "hello", 12},
      {kClient, kOpErrorReply, "refused", 47},
      {kClient, 13, "", 13},
      {kServer, 14, "to myself", 14},  // an endpoint sending to itself
      {kClient, 15, std::string(300000, 'z'), 15},
  };
  // One request at a time, each completed before the next is sent. That is why s_seen[0] below is
  // sure to be the first case.
  for (const auto &c : cases) {
    Record rec;
    ASSERT_EQ(sendTo(c.src, kServer, c.opcode, c.payload, 5, &rec), 0);
    ASSERT_TRUE(waitDone(rec)) << c.opcode;
    EXPECT_EQ(rec.result, 0);
    EXPECT_EQ(rec.info.opcode, c.replyOpcode);
    EXPECT_EQ(rec.info.length, c.payload.size());
    // Compared inside EXPECT_TRUE, so a mismatch names the opcode instead of printing 300000
    // characters.
    EXPECT_TRUE(rec.payload == c.payload) << c.opcode;
    EXPECT_EQ(rec.info.srcModuleId, RPM_MODULE_SERVER);
    EXPECT_EQ(rec.info.flags, RPM_FLAG_ORDINARY);
  }
  std::lock_guard<std::mutex> guard(s_echoLock);
  ASSERT_EQ(s_seen.size(), 5u);
  EXPECT_EQ(s_seen[0].info.srcModuleId, RPM_MODULE_CLIENT);
  EXPECT_EQ(s_seen[0].info.srcPid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(s_seen[0].info.dstModuleId, RPM_MODULE_SERVER);
  EXPECT_EQ(s_seen[0].site, RPM_LOCAL_SITE);
  EXPECT_EQ(getLocalSid(), RPM_SERVER_SID);
}

// The send itself returns 0 here and the failure arrives through the completion. A refused send,
// as in the next test, returns -1 and its completion must not run.
TEST_F(RpmBus, UnreachableEndpointOrSiteCompletesOnceWithAnError) {
  Record noModule, noSite, noNode;
  ASSERT_EQ(sendTo(kClient, RpmAddr{0, 2, 4000}, 12, "x", 5, &noModule), 0);
  ASSERT_EQ(sendTo(kClient, kServer, 12, "x", 5, &noSite, "QX-404"), 0);
  ASSERT_EQ(sendTo(kClient, RpmAddr{3, 2, 1035}, 12, "x", 5, &noNode), 0);
  for (Record *r : {&noModule, &noSite, &noNode}) {
    ASSERT_TRUE(waitDone(*r, 2s));  // at once, not after the time-out
    EXPECT_EQ(r->result, RPM_ERR_UNREACHABLE);
  }
  EXPECT_TRUE(waitLog("unreachable"));
  // One more round trip through the completion pool: nothing else arrived.
  Record probe;
  ASSERT_EQ(sendTo(kClient, kServer, 12, "p", 5, &probe), 0);
  ASSERT_TRUE(waitDone(probe));
  for (Record *r : {&noModule, &noSite, &noNode}) {
    EXPECT_EQ(r->calls.load(), 1);
  }
}

TEST_F(RpmBus, SendRefusedAtOnceCallsNothing) {
  struct Case {
    const char *name;
    std::function<int(Record *)> send;
    const char *why;
  } cases[] = {
      {"zero time-out", [](Record *r) { return sendTo(kClient, kServer, 12, "x", 0, r); }, "zero time-out"},
      {"source on another node",
       [](Record *r) {
         return sendTo(RpmAddr{1, 2, 1036}, kServer, 12, "x", 5, r);
       },
       "source node is not this node"},
      {"destination node 16",
       [](Record *r) {
         // Node 3 in the test above passes the range check and fails later as unreachable; node 16
         // is refused before anything is sent.
         return sendTo(kClient, RpmAddr{16, 2, 1035}, 12, "x", 5, r);
       },
       "destination node out of range"},
      {"length beyond the message",
       [](Record *r) {
         // The head claims 10 bytes while the message holds the 5 of "short", so sending it would
         // read past the payload.
         RpmHead h = rpmTestHead(kClient, kServer, 12, 10, 5);
         RpmCompletionPair pair{onComplete, r};
         return sendRemoteProcessMsg(&h, rpmTestMsg("short"), &pair);
       },
       "length beyond the message"},
      {"no completion",
       [](Record *) {
         RpmHead h = rpmTestHead(kClient, kServer, 12, 1, 5);
         return sendRemoteProcessMsg(&h, rpmTestMsg("x"), nullptr);
       },
       "no completion function"},
      {"bad site",
       [](Record *r) { return sendTo(kClient, kServer, 12, "x", 5, r, std::string(40, 's').c_str()); },
       "bad site name"},
      {"test seam",
       [](Record *r) {
         // Works for one send only, which is why the probe after the loop succeeds.
         rpmTestFailNextSend();
         return sendTo(kClient, kServer, 12, "x", 5, r);
       },
       "failed by the test seam"},
  };
  // Sized once and not grown afterwards. Records hold atomics and cannot be moved, and the bus may
  // keep pointers to them.
  std::vector<Record> recs(sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < recs.size(); i++) {
    EXPECT_EQ(cases[i].send(&recs[i]), -1) << cases[i].name;
    // The log is not cleared between cases. That is enough here because the seven reasons are all
    // different texts.
    EXPECT_TRUE(waitLog(cases[i].why, 1s)) << cases[i].name;
  }
  Record probe;
  ASSERT_EQ(sendTo(kClient, kServer, 12, "p", 5, &probe), 0);
  ASSERT_TRUE(waitDone(probe));
  EXPECT_EQ(probe.result, 0);
  for (size_t i = 0; i < recs.size(); i++) {
    EXPECT_EQ(recs[i].calls.load(), 0) << cases[i].name;
  }
  // Only the probe reached the handler, so the refused sends left no trace at the receiving end
  // either.
  EXPECT_EQ(s_echoCalls.load(), 1);
}

TEST_F(RpmBus, TimeOutCompletesOnceAndALateReplyIsDropped) {
  BusClock clock;
  Record rec;
  ASSERT_EQ(sendTo(kClient, kServer, kOpHold, "wait", 1, &rec), 0);
  // Without this wait the clock could move before the request arrived, and the test would no
  // longer show a time-out of a request that is being held.
  ASSERT_TRUE(waitEchoDone(1));  // the request is held
  clock.moveTo(999ms);
  Record probe;  // a round trip, so that a completion posted too early has run
  ASSERT_EQ(sendTo(kClient, kServer, 12, "p", 5, &probe), 0);
  ASSERT_TRUE(waitDone(probe));
  EXPECT_EQ(rec.calls.load(), 0);
  clock.moveTo(1000ms);
  ASSERT_TRUE(waitDone(rec, 10s));
  EXPECT_EQ(rec.result, RPM_ERR_TIMEOUT);
  // Exact equality is possible because the clock stands still between moves: the completion ran
  // while it showed 1000 ms, the whole time-out of 1 s.
  EXPECT_EQ(BusClock::sinceStart(rec.clockMs), 1000ms);
  EXPECT_TRUE(waitLog("timed out"));
  void *held = nullptr;
  {
    std::lock_guard<std::mutex> guard(s_echoLock);
    ASSERT_EQ(s_held.size(), 1u);
    held = s_held[0];
    // Taken out of the list because the reply below uses the message up; left in, freeHeld would
    // free it a second time.
    s_held.clear();
  }
  replyWith(held, "late");
  // Sending the late reply succeeds for the replier. It is dropped on the side of the sender,
  // whose send has already completed.
  EXPECT_EQ(s_lastReplyResult.load(), 0);
  EXPECT_TRUE(waitLog("dropped: no send waits for it"));
  EXPECT_EQ(rec.calls.load(), 1);
}

TEST_F(RpmBus, SecondReplyToTheSameRequestIsDropped) {
  Record rec;
  ASSERT_EQ(sendTo(kClient, kServer, kOpTwoReplies, "twice", 5, &rec), 0);
  ASSERT_TRUE(waitDone(rec));
  EXPECT_EQ(rec.result, 0);
  EXPECT_EQ(rec.payload, "first");
  EXPECT_EQ(rec.info.opcode, kOpTwoReplies);
  // Waiting for this line first means that the second reply has arrived by the time the count
  // below is read.
  EXPECT_TRUE(waitLog("dropped: no send waits for it"));
  EXPECT_EQ(rec.calls.load(), 1);
}

// ---- the message hook ------------------------------------------------------
struct HookEvent {
  RpmTestMsgEvent event;
  uint64_t opcode;
};
std::vector<HookEvent> s_hookEvents;  // under s_doneLock

// Events of different requests can mix, so the opcode is kept with each event and the waiter picks
// its own by it.
void recordHook(RpmTestMsgEvent event, uint64_t corrId, uint64_t opcode) {
  (void)corrId;
  {
    std::lock_guard<std::mutex> guard(s_doneLock);
    s_hookEvents.push_back({event, opcode});
  }
  s_doneCv.notify_all();
}

// The events of opcode once there are count of them (fewer at the limit).
std::vector<RpmTestMsgEvent> waitHookEvents(uint64_t opcode, size_t count) {
  std::vector<RpmTestMsgEvent> events;
  std::unique_lock<std::mutex> lk(s_doneLock);
  s_doneCv.wait_for(lk, 10s, [&] {
    // The predicate runs again on each wake-up, so the list is rebuilt from the start; otherwise
    // earlier events would be counted twice.
    events.clear();
    for (const HookEvent &e : s_hookEvents) {
      if (e.opcode == opcode) events.push_back(e.event);
    }
    return events.size() >= count;
  });
  return events;
}

// The hook follows a received request to its end: answered (its reply frees
// it), answered twice through a copy of its head (two holders, two replies),
// or held and freed without a reply.
TEST_F(RpmBus, MessageHookFollowsEachRequestToItsEnd) {
  using E = RpmTestMsgEvent;
  struct Case {
    const char *name;
    uint64_t opcode;
    std::vector<E> events;
  };
  // For two replies the second HELD belongs to the copy. Each of the two holders then gives
  // REPLIED and RELEASED, which makes 2 + 2 * 2 = 6 events.
  const Case cases[] = {
      {"answered", 12, {E::HELD, E::REPLIED, E::RELEASED}},
      {"answered twice", kOpTwoReplies, {E::HELD, E::HELD, E::REPLIED, E::RELEASED, E::REPLIED, E::RELEASED}},
      {"freed unanswered", kOpHold, {E::HELD, E::RELEASED}},
  };
  rpmTestSetMsgHook(recordHook);
  int handled = 0;
  for (const Case &c : cases) {
    {
      std::lock_guard<std::mutex> guard(s_doneLock);
      s_hookEvents.clear();
    }
    Record rec;
    // This test runs on the real clock, so the time-out is kept at 1 s: the held request is freed
    // unanswered and its send completes only when that second is over.
    ASSERT_EQ(sendTo(kClient, kServer, c.opcode, "x", 1, &rec), 0) << c.name;
    ASSERT_TRUE(waitEchoDone(++handled)) << c.name;
    // Must come after waitEchoDone, or the handler might not have parked the message yet. In the
    // two answered cases the list is empty and this does nothing.
    freeHeld();
    // Also keeps rec alive until its completion has written to it, before the loop body ends.
    ASSERT_TRUE(waitDone(rec)) << c.name;
    EXPECT_EQ(waitHookEvents(c.opcode, c.events.size()), c.events) << c.name;
  }
  rpmTestSetMsgHook(nullptr);
}

TEST_F(RpmBus, TenThousandRequestsFromEightThreadsCompleteExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;
  std::vector<Record> recs(kThreads * kPerThread);
  std::atomic<int> refused{0};
  // Sampled before the first thread starts, so that no early completion is missed in the count.
  uint64_t before = s_doneCount.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Gives each send its own slot without locking. Thread 3 with i = 10 gets n = 3760 and
        // opcode 23, and the check at the end finds the same: 20 + 3760 / 1250 = 23.
        int n = t * kPerThread + i;
        if (sendTo(kClient, kServer, 20 + static_cast<uint64_t>(t), std::to_string(n), 30,
                   &recs[static_cast<size_t>(n)]) != 0) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  // Checked before the wait: a refused send brings no completion, so the wait below would run its
  // full 60 s for nothing.
  ASSERT_EQ(refused.load(), 0);
  ASSERT_TRUE(waitCompletions(before, recs.size()));
  for (size_t n = 0; n < recs.size(); n++) {
    // The total alone could hide one send completed twice and another not at all; the count of
    // each record shows it.
    ASSERT_EQ(recs[n].calls.load(), 1) << n;
    ASSERT_EQ(recs[n].result, 0) << n;
    ASSERT_EQ(recs[n].payload, std::to_string(n));
    ASSERT_EQ(recs[n].info.opcode, 20 + n / kPerThread);
  }
  EXPECT_EQ(s_echoCalls.load(), kThreads * kPerThread);
}

// Large messages reuse freed blocks: every payload must come back whole and
// its own, whatever block it travelled in, with several senders at once; and a
// new message is zero-filled even when its block held another one.
TEST_F(RpmBus, LargePayloadsOfManySizesComeBackIntact) {
  // One byte below, at and above 64 KiB, at and above 1 MiB, and sizes between and beyond, so that
  // a mistake at either boundary shows.
  const uint32_t sizes[] = {64 * 1024 - 1, 64 * 1024,       64 * 1024 + 1,      200 * 1024,
                            1024 * 1024,   1024 * 1024 + 1, 3 * 1024 * 1024 + 5};
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  // Three rounds of seven sizes give 21 messages for each thread and 84 in all.
  const size_t perThread = kRounds * (sizeof(sizes) / sizeof(sizes[0]));
  std::vector<std::string> sent(kThreads * perThread);
  std::vector<Record> recs(sent.size());
  for (size_t n = 0; n < sent.size(); n++) {
    sent[n].resize(sizes[n % (sizeof(sizes) / sizeof(sizes[0]))]);
    // The bytes depend on the position and on the message. Messages of equal size are a multiple
    // of 7 apart in n, which shifts each byte by at least 49 >> 3 = 6, so a payload swapped with
    // another of its size cannot pass.
    for (size_t i = 0; i < sent[n].size(); i++) sent[n][i] = static_cast<char>((i * 131 + n * 7) >> 3);
  }
  uint64_t before = s_doneCount.load();
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < perThread; i++) {
        size_t n = static_cast<size_t>(t) * perThread + i;
        if (sendTo(kClient, kServer, 30, sent[n], 30, &recs[n]) != 0) refused.fetch_add(1);
      }
    });
  }
  for (auto &t : threads) t.join();
  ASSERT_EQ(refused.load(), 0);
  ASSERT_TRUE(waitCompletions(before, recs.size()));
  for (size_t n = 0; n < recs.size(); n++) {
    ASSERT_EQ(recs[n].calls.load(), 1) << n;
    ASSERT_EQ(recs[n].result, 0) << n;
    ASSERT_EQ(recs[n].info.length, sent[n].size()) << n;
    ASSERT_TRUE(recs[n].payload == sent[n]) << n;
  }
  for (uint32_t size : sizes) {
    // Fills a block with 'u' and frees it, so that the next allocation of the same size has a
    // chance to get a dirty block.
    void *used = rpmTestMsg(std::string(size, 'u'));
    ASSERT_NE(used, nullptr);
    freeRemoteProcessMsg(used);
    auto *fresh = static_cast<const uint8_t *>(allocRemoteProcessMsg(size));
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(std::all_of(fresh, fresh + size, [](uint8_t b) { return b == 0; })) << size;
    RpmInfo info{};
    ASSERT_EQ(getRpmInfo(fresh, &info), 0);
    EXPECT_EQ(info.length, size);
    freeRemoteProcessMsg(const_cast<uint8_t *>(fresh));
  }
}

// The inner request "inner" is echoed by the default case, and the outer handler puts "nested:"
// before it. The outer time-out of 10 s leaves room for the inner one of 5 s.
TEST_F(RpmBus, HandlerMayWaitForACompletion) {
  Record rec;
  ASSERT_EQ(sendTo(kClient, kServer, kOpNested, "", 10, &rec), 0);
  ASSERT_TRUE(waitDone(rec));
  EXPECT_EQ(rec.result, 0);
  EXPECT_EQ(rec.payload, "nested:inner");
}

TEST_F(RpmBus, MalformedFramesAreRefusedLoggedAndHarmless) {
  std::string path = endpointPath(kServer);
  RpmFrameHead good = rawRequest(kClient, kServer, 2);
  RpmFrameHead reply = good;
  reply.kind = RPM_KIND_REPLY;
  reply.timeout = 0;
  // Well formed, but it names the client endpoint while the connection goes to the server's
  // socket.
  RpmFrameHead elsewhere = rawRequest(kClient, RpmAddr{0, 2, 1036}, 2);
  // Sound on its own; it is refused only because the frame before it on the same connection came
  // from another sid.
  RpmFrameHead otherSender = rawRequest(RpmAddr{0, 5, 1036}, kServer, 2);
  std::string badMagic = encoded(good, "ok");
  badMagic[0] = 'X';
  std::string longPayload = encoded(good, "ok");
  // This byte is the top one of the length, so the 2 in the head becomes 0x10000002. The head must
  // be refused by itself, since that many bytes do not follow.
  longPayload[27] = 0x10;  // 256 MiB
  struct Case {
    const char *name;
    std::string bytes;
    const char *why;
  } cases[] = {
      {"bad magic", badMagic, "bad magic"},
      {"payload too long", longPayload, "payload too long"},
      {"reply to an endpoint", encoded(reply, "ok"), "reply on a request connection"},
      {"another endpoint", encoded(elsewhere, "ok"), "addressed to another endpoint"},
      {"sender changes", encoded(good, "ok") + encoded(otherSender, "ok"),
       "sender changed on the connection"},
      {"garbage", std::string(200, '\xff'), "bad magic"},
  };
  for (const auto &c : cases) {
    // Each case expects the same "bad frame" line, so the line of the case before has to go first.
    clearLog();
    int fd = rawConnect(path);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(peerCloses(fd)) << c.name;
    close(fd);
    EXPECT_TRUE(waitLog(std::string("bad frame on inbound connection of ") + RPM_LOCAL_SITE + "/0.2.1035"))
        << c.name;
    EXPECT_TRUE(waitLog(c.why)) << c.name;
  }
  // A short head followed by the end of the connection is no frame at all.
  int fd = rawConnect(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "KRPM", 4, MSG_NOSIGNAL), 4);
  close(fd);
  Record rec;
  ASSERT_EQ(sendTo(kClient, kServer, 12, "still here", 5, &rec), 0);
  ASSERT_TRUE(waitDone(rec));
  EXPECT_EQ(rec.result, 0);
  EXPECT_EQ(s_echoCalls.load(), 2);  // "sender changes" delivered its first, sound frame
}

TEST_F(RpmBus, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to uid 65534";
  }
  std::string path = endpointPath(kServer);
  // Let the unprivileged child reach the socket; the endpoint must refuse it
  // on its own.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  // Both directories need the search bit for others before the child can reach the socket. The bus
  // joined in SetUp, when the mode was still 0700, so this change does not prevent the join.
  ASSERT_EQ(chmod(busDir_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  // Built before the fork. In the child of a threaded process another thread may have held the
  // heap lock, so the child does not allocate.
  std::string frame = encoded(rawRequest(kClient, kServer, 2), "hi");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(2);
    }
    int fd = rawConnect(path);
    if (fd < 0) {
      _exit(3);
    }
    // The endpoint may close before the frame is written: no SIGPIPE.
    ssize_t w = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    (void)w;
    // The exit codes tell the parent what happened: 2 could not drop the user, 3 could not
    // connect, 4 the connection stayed open, 0 it was closed. _exit skips the exit handlers
    // inherited from the test process.
    _exit(peerCloses(fd) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(waitLog("from uid 65534"));
  EXPECT_EQ(s_echoCalls.load(), 0);
}

TEST_F(RpmBus, LostPeerFailsItsPendingSendAtOnce) {
  // A fake endpoint that takes the request and then goes away.
  RpmAddr fake{0, 2, 2000};
  std::string path = endpointPath(fake);
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  // The socket must listen before the send, or the send would complete as unreachable instead of
  // losing a peer it had reached.
  ASSERT_EQ(listen(lfd, 4), 0);
  Record rec;
  ASSERT_EQ(sendTo(kClient, fake, 12, "anyone?", 30, &rec), 0);
  int cfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  char head[RPM_FRAME_HEAD_SIZE];
  // Reading the whole head proves that the bus has written the request, so the send is pending
  // when the connection goes away.
  ASSERT_EQ(recv(cfd, head, sizeof(head), MSG_WAITALL), static_cast<ssize_t>(sizeof(head)));
  close(cfd);
  close(lfd);
  unlink(path.c_str());
  ASSERT_TRUE(waitDone(rec, 5s));  // long before the 30 s time-out
  EXPECT_EQ(rec.result, RPM_ERR_PEER_GONE);
  EXPECT_EQ(rec.calls.load(), 1);
}

TEST_F(RpmBus, OtherSitesAreEndpointsOfTheirOwn) {
  // The module id is already registered at the local site. It may be used again because the site
  // is part of an endpoint's identity.
  ASSERT_EQ(rpmTestRegisterAtSite("QX-9", RPM_MODULE_SERVER, echoHandler), 0);
  ASSERT_EQ(rpmTestRegisterAtSite("QX-9", 1040, clientHandler), 0);
  // Local site to the other site's server: the request shows the local site.
  Record toRemote;
  ASSERT_EQ(sendTo(kClient, kServer, kOpSite, "", 5, &toRemote, "QX-9"), 0);
  ASSERT_TRUE(waitDone(toRemote));
  EXPECT_EQ(toRemote.result, 0);
  EXPECT_EQ(toRemote.payload, RPM_LOCAL_SITE);
  // From an endpoint of site QX-9 to the local server: answered through QX-9.
  Record fromRemote;
  ASSERT_EQ(sendTo(RpmAddr{0, 2, 1040}, kServer, kOpSite, "", 5, &fromRemote), 0);
  ASSERT_TRUE(waitDone(fromRemote));
  EXPECT_EQ(fromRemote.result, 0);
  EXPECT_EQ(fromRemote.payload, "QX-9");
  // A completion can run before the handler's reply call has returned, so the result is read only
  // after both handlers are done.
  ASSERT_TRUE(waitEchoDone(2));
  EXPECT_EQ(s_lastReplyResult.load(), 0);
  // A reply through a site that is not the request's is refused.
  BusClock clock;
  Record wrong;
  ASSERT_EQ(sendTo(kClient, kServer, kOpWrongSite, "", 1, &wrong), 0);
  ASSERT_TRUE(waitEchoDone(3));
  // The refused reply leaves the send pending, so only the clock can complete it. It moves after
  // the handler is done, which rules out that the time-out came before the reply was tried.
  clock.moveTo(1000ms);
  ASSERT_TRUE(waitDone(wrong));
  EXPECT_EQ(wrong.result, RPM_ERR_TIMEOUT);
  EXPECT_EQ(s_lastReplyResult.load(), -1);
  EXPECT_TRUE(waitLog("site is not the request's"));
}

TEST_F(RpmBus, FaultSeamsDropDelayAndBlackHole) {
  BusClock clock;
  // The seams go by opcode: replies to 30 are dropped, those to 31 wait 300 ms and those to 32
  // pass untouched.
  rpmTestDropReplies(30, true);
  rpmTestDelayReplies(31, 300);
  Record dropped, delayed, plain;
  ASSERT_EQ(sendTo(kClient, kServer, 30, "d", 1, &dropped), 0);
  // A time-out of 5 s, well beyond the 300 ms delay, so the delayed reply still finds its send
  // waiting.
  ASSERT_EQ(sendTo(kClient, kServer, 31, "l", 5, &delayed), 0);
  ASSERT_EQ(sendTo(kClient, kServer, 32, "p", 5, &plain), 0);
  ASSERT_TRUE(waitEchoDone(3));  // every reply is sent, dropped or held back
  ASSERT_TRUE(waitDone(plain));
  EXPECT_EQ(plain.result, 0);
  clock.moveTo(299ms);
  EXPECT_EQ(delayed.calls.load(), 0);
  clock.moveTo(300ms);
  ASSERT_TRUE(waitDone(delayed));
  EXPECT_EQ(delayed.result, 0);
  EXPECT_EQ(delayed.payload, "l");
  EXPECT_EQ(BusClock::sinceStart(delayed.clockMs), 300ms);
  EXPECT_EQ(dropped.calls.load(), 0);
  clock.moveTo(1000ms);
  ASSERT_TRUE(waitDone(dropped));
  EXPECT_EQ(dropped.result, RPM_ERR_TIMEOUT);

  rpmTestBlackHole(kServer.nodeId, kServer.sid, kServer.moduleId, true);
  int callsBefore = s_echoCalls.load();
  Record vanished;
  ASSERT_EQ(sendTo(kClient, kServer, 12, "v", 1, &vanished), 0);
  // The clock stood at 1000 ms when this request was sent, so its time-out of 1 s falls due at
  // 2000 ms and not a millisecond earlier.
  clock.moveTo(1999ms);
  EXPECT_EQ(vanished.calls.load(), 0);
  clock.moveTo(2000ms);
  ASSERT_TRUE(waitDone(vanished));
  EXPECT_EQ(vanished.result, RPM_ERR_TIMEOUT);
  // The black hole swallows the request itself, not just the reply: the handler was not called
  // again.
  EXPECT_EQ(s_echoCalls.load(), callsBefore);
}

TEST_F(RpmBus, ReportsReachTheHandlerAndCannotBeAnswered) {
  // A report carries a zero time-out because nothing waits for it; a request with zero is refused.
  RpmHead h = rpmTestHead(kServer, kClient, 70, 4, 0);
  ASSERT_EQ(sendRemoteReportMsg(&h, rpmTestMsg("note")), 0);
  // The client endpoint frees reports; an echo endpoint would try to reply.
  RpmHead toEcho = rpmTestHead(kClient, kServer, 71, 1, 0);
  ASSERT_EQ(sendRemoteReportMsg(&toEcho, rpmTestMsg("r")), 0);
  ASSERT_TRUE(waitEchoDone(1));
  EXPECT_TRUE(waitLog("not a request from the bus"));
  // The echo endpoint tries to reply as it does to any ordinary request, and the call fails
  // because a report has no send to answer.
  EXPECT_EQ(s_lastReplyResult.load(), -1);
  {
    std::unique_lock<std::mutex> lk(s_doneLock);
    ASSERT_TRUE(s_doneCv.wait_for(lk, 10s, [] { return s_clientCalls.load() == 1; }));
  }
}

TEST_F(RpmBus, TeardownCompletesPendingSendsWithShutdown) {
  Record rec;
  std::string socketPath = endpointPath(kServer);
  ASSERT_EQ(sendTo(kClient, kServer, kOpHold, "held", 30, &rec), 0);
  rpmTeardown();
  // Read without waiting: pending completions must have run by the time rpmTeardown returns.
  // TearDown calls it again later, so a second call has to do no harm.
  EXPECT_EQ(rec.calls.load(), 1);
  EXPECT_EQ(rec.result, RPM_ERR_SHUTDOWN);
  struct stat st;
  EXPECT_NE(lstat(socketPath.c_str(), &st), 0);  // socket removed
  Record after;
  EXPECT_EQ(sendTo(kClient, kServer, 12, "x", 5, &after), -1);
  EXPECT_EQ(after.calls.load(), 0);
}

TEST_F(RpmBus, MessagePointersAreChecked) {
  alignas(16) static uint8_t notAMessage[256] = {};
  // Points into the middle of a zeroed, aligned array, so a check that looks for a head just
  // before the pointer still reads memory that belongs to the test.
  void *fake = notAMessage + 128;
  RpmInfo info{};
  char site[RPM_SITE_NAME_LEN];
  EXPECT_EQ(getRpmInfo(fake, &info), -1);
  EXPECT_EQ(setRpmOpcode(fake, 1), -1);
  EXPECT_EQ(getRPMSiteInfoFromRpmMsg(fake, site), -1);
  EXPECT_TRUE(waitLog("is not a live message"));
  RpmHead h = rpmTestHead(kClient, kServer, 12, 0, 5);
  Record rec;
  RpmCompletionPair pair{onComplete, &rec};
  EXPECT_EQ(sendRemoteProcessMsg(&h, fake, &pair), -1);
  EXPECT_EQ(allocRemoteProcessMsg(RPM_MAX_PAYLOAD + 1), nullptr);
  void *local = allocRemoteProcessMsg(8);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(getRPMSiteInfoFromRpmMsg(local, site), -1);                // never came from the bus
  EXPECT_EQ(replyAsycRpmACK(local, allocRemoteProcessMsg(1), 1), -1);  // consumes both
  EXPECT_TRUE(waitLog("not a request from the bus"));
  RpmHead attr{};
  EXPECT_EQ(setRpmAttr(&attr, 1), 0);
  EXPECT_EQ(attr.flags, 1);
  EXPECT_EQ(setRpmAttr(&attr, 8), -1);
  EXPECT_EQ(setRpmAttr(nullptr, 1), -1);
}

TEST_F(RpmBus, EndpointNamesAreGuarded) {
  EXPECT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_SERVER, echoHandler), -1);  // registered
  EXPECT_EQ(registerRPMHandleFuncByPID(1050, nullptr), -1);
  // A socket left by a dead process is replaced; any other file is not.
  std::string stale = endpointPath(RpmAddr{0, 2, 1051});
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, stale.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  // Closing a bound socket does not remove its file. What stays is a path on which nobody listens,
  // just as a dead process leaves it.
  close(fd);
  EXPECT_EQ(registerRPMHandleFuncByPID(1051, clientHandler), 0);
  std::string plain = endpointPath(RpmAddr{0, 2, 1052});
  FILE *f = fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(registerRPMHandleFuncByPID(1052, clientHandler), -1);
  EXPECT_TRUE(waitLog("is in use or not a socket"));
}

class RpmJoin : public RpmBus {
 protected:
  // The test framework constructs the fixture before it calls SetUp, so the join is skipped and
  // the test can make each step itself.
  RpmJoin() { startBus_ = false; }
};

TEST_F(RpmJoin, JoinRefusesAWrongNodeOrAnUnsafeBusDirectory) {
  // The steps build on each other: each cause is put right before the next is set up, so each
  // refused messageInit has one reason only.
  EXPECT_EQ(messageInit(1, 2), -1);  // the configuration says node 0
  EXPECT_TRUE(waitLog("node 1 is not this node"));
  EXPECT_EQ(initRemoteProcessMsgClientWithQueueSize(16), -1);  // not joined
  ASSERT_EQ(chmod(busDir_.c_str(), 0755), 0);
  EXPECT_EQ(messageInit(0, 2), -1);
  EXPECT_TRUE(waitLog("mode 0755, must be"));
  ASSERT_EQ(chmod(busDir_.c_str(), 0700), 0);
  std::string link = dir_ + "/link";
  // The link leads to a directory that would be accepted by its own name. It is refused because
  // the check looks at the link itself.
  ASSERT_EQ(symlink(busDir_.c_str(), link.c_str()), 0);
  ASSERT_EQ(platformConfTestSet("bus_dir", link.c_str()), 0);
  EXPECT_EQ(messageInit(0, 2), -1);
  EXPECT_TRUE(waitLog("is not a directory"));
  ASSERT_EQ(platformConfTestSet("bus_dir", busDir_.c_str()), 0);
  // Now the directory's owner is not the trusted uid, while its mode and type are in order.
  rpmTestSetTrustedUid(geteuid() + 1);
  EXPECT_EQ(messageInit(0, 2), -1);
  rpmTestSetTrustedUid(geteuid());
  EXPECT_EQ(messageInit(0, 2), 0);
  EXPECT_EQ(messageInit(0, 2), 0);                                            // the same again
  EXPECT_EQ(messageInit(0, 3), -1);                                           // another identity
  EXPECT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_SERVER, echoHandler), -1);  // no threads yet
  EXPECT_EQ(initRemoteProcessMsgClientWithQueueSize(0), -1);
  EXPECT_EQ(initRemoteProcessMsgClientWithQueueSize(16), 0);
  EXPECT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_SERVER, echoHandler), 0);
}

// ---- bus cuts ----------------------------------------------------------------
namespace {

// Writes the bus's cuts file whole and renames it into place, as the
// launcher does.
void writeCuts(const std::string &busDir, const std::string &text) {
  // The temporary file lies in the same directory, so the rename replaces the old file in one step
  // and the bus reads either the old text or the new, not half of one.
  std::string tmp = busDir + "/.bus-cuts.new";
  FILE *f = fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
  ASSERT_EQ(rename(tmp.c_str(), (busDir + "/bus-cuts").c_str()), 0);
}

// One whole frame from fd within the limit: its head and payload.
bool readFrame(int fd, RpmFrameHead *h, std::string *payload, int limitMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  std::string bytes;
  for (;;) {
    if (bytes.size() >= RPM_FRAME_HEAD_SIZE) {
      // The decoder returns a reason on failure and null on success. The head is decoded again
      // after each read until the payload is complete.
      if (rpmFrameDecode(reinterpret_cast<const uint8_t *>(bytes.data()), h) != nullptr) {
        return false;
      }
      // A payload of 6 bytes needs the head size plus 6 here. Anything beyond that is lost with
      // the local buffer, so this suits connections that carry one frame at a time.
      if (bytes.size() >= RPM_FRAME_HEAD_SIZE + h->length) {
        *payload = bytes.substr(RPM_FRAME_HEAD_SIZE, h->length);
        return true;
      }
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      return false;
    }
    char buf[512];
    ssize_t r = read(fd, buf, sizeof(buf));
    if (r <= 0) {
      return false;
    }
    bytes.append(buf, static_cast<size_t>(r));
  }
}

// A request from a raw connection of another node to our server: true when
// its echo comes back on that connection.
bool echoedOn(int fd, RpmAddr from, const std::string &text) {
  std::string frame = encoded(rawRequest(from, kServer, static_cast<uint32_t>(text.size())), text);
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return false;
  }
  RpmFrameHead h{};
  std::string payload;
  // A connection that stays silent costs the full 10 s of readFrame before this returns false; a
  // closed one returns at once.
  return readFrame(fd, &h, &payload) && h.kind == RPM_KIND_REPLY && payload == text;
}

// A listening socket standing in for an endpoint of another node.
int fakeEndpoint(const std::string &path) {
  // Non-blocking, so that an accept cannot hang if a connection is gone again after poll reported
  // it. A sender can connect through the backlog before anybody accepts.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next connection to a fake endpoint within the limit, or -1.
int acceptWithin(int lfd, int limitMs) {
  pollfd p{lfd, POLLIN, 0};
  // With a limit of 0 this only asks whether a connection is already queued, which is how the test
  // shows that none was made.
  if (poll(&p, 1, limitMs) <= 0) {
    return -1;
  }
  return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

TEST_F(RpmBus, CutsFileDropsFramesBothWaysWithTheCutNodeOnlyUntilHealed) {
  BusClock clock;
  const RpmAddr node1Client{1, 5, 1036};
  const RpmAddr node2Client{2, 5, 1036};
  const RpmAddr node1Server{1, 2, 1035};
  std::string serverPath = endpointPath(kServer);
  // Stands ready before any send to node 1. Without a listener those sends could complete as
  // unreachable, and a time-out would prove nothing about the cut.
  int node1Listener = fakeEndpoint(endpointPath(node1Server));
  ASSERT_GE(node1Listener, 0);

  // Several live connections from node 1, busy when the cut comes: each is
  // closed, none of them after the bus let go of it.
  std::vector<int> before;
  for (int i = 0; i < 8; i++) {
    before.push_back(rawConnect(serverPath));
    ASSERT_GE(before.back(), 0);
    ASSERT_TRUE(echoedOn(before.back(), node1Client, "before"));
  }
  std::string busy = encoded(rawRequest(node1Client, kServer, 4), "busy");

  // Lines that do not name this node, or do not read, cut nothing.
  writeCuts(busDir_, "2 3\nnot a pair\n1 0\n");
  for (int fd : before) {
    (void)send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(waitLog("rpm: bus cut from nodes 1 (was none)"));
  EXPECT_TRUE(waitLog("line 2 ignored"));
  for (int fd : before) {
    EXPECT_TRUE(peerCloses(fd));  // the connections from the cut node are closed
    close(fd);
  }

  int fromNode1 = rawConnect(serverPath);
  ASSERT_GE(fromNode1, 0);
  // Its 18 characters are its mark: a SeenRequest keeps the length but not the payload, so the
  // loop at the end looks for this size.
  const std::string dropped = "dropped on the cut";  // a length no other request has
  EXPECT_FALSE(echoedOn(fromNode1, node1Client, dropped));
  close(fromNode1);

  int fromNode2 = rawConnect(serverPath);
  ASSERT_GE(fromNode2, 0);
  // Node 2 appears in the cuts file, but paired with node 3, so its traffic with this node goes
  // on.
  EXPECT_TRUE(echoedOn(fromNode2, node2Client, "node 2 is not cut"));
  close(fromNode2);

  Record toNode1, sameNode;
  ASSERT_EQ(sendTo(kClient, node1Server, 12, "vanishes", 1, &toNode1), 0);
  ASSERT_EQ(sendTo(kClient, kServer, 12, "same node", 5, &sameNode), 0);
  ASSERT_TRUE(waitDone(sameNode));
  EXPECT_EQ(sameNode.result, 0);
  clock.moveTo(1000ms);
  ASSERT_TRUE(waitDone(toNode1));
  // A cut looks like silence, not like a missing endpoint: the sender gets a time-out and no hint
  // that the bus dropped the frame.
  EXPECT_EQ(toNode1.result, RPM_ERR_TIMEOUT);
  EXPECT_EQ(acceptWithin(node1Listener, 0), -1);  // not even a connection was made

  // A bus joined while the cut stands reads it at once.
  rpmTeardown();
  ASSERT_EQ(messageInit(0, RPM_SERVER_SID), 0);
  ASSERT_EQ(initRemoteProcessMsgClientWithQueueSize(1024), 0);
  ASSERT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_SERVER, echoHandler), 0);
  Record afterJoin;
  ASSERT_EQ(sendTo(kClient, node1Server, 12, "vanishes too", 1, &afterJoin), 0);
  // The second send was made with the clock at 1000 ms, and the test clock stayed in place across
  // the new join, so its 1 s ends at 2000 ms.
  clock.moveTo(2000ms);
  ASSERT_TRUE(waitDone(afterJoin));
  EXPECT_EQ(afterJoin.result, RPM_ERR_TIMEOUT);
  EXPECT_EQ(acceptWithin(node1Listener, 0), -1);

  clearLog();
  writeCuts(busDir_, "");
  // The bus picks the file up in its own time. This line marks the moment it has done so; a send
  // before it could still be dropped.
  ASSERT_TRUE(waitLog("rpm: bus cut from nodes none (was 1)"));
  int healed = rawConnect(endpointPath(kServer));
  ASSERT_GE(healed, 0);
  EXPECT_TRUE(echoedOn(healed, node1Client, "healed"));
  close(healed);
  Record reaches;
  ASSERT_EQ(sendTo(kClient, node1Server, 12, "reaches", 5, &reaches), 0);
  int taken = acceptWithin(node1Listener, 10000);
  ASSERT_GE(taken, 0);
  RpmFrameHead h{};
  std::string payload;
  EXPECT_TRUE(readFrame(taken, &h, &payload));
  EXPECT_EQ(payload, "reaches");
  // The fake endpoint does not reply and the clock stands still, so the 5 s would not run out.
  // Closing the connection is what completes the send, and rec must be complete before the test
  // ends.
  close(taken);
  ASSERT_TRUE(waitDone(reaches));
  {
    std::lock_guard<std::mutex> guard(s_echoLock);
    for (const SeenRequest &s : s_seen) {
      EXPECT_NE(s.info.length, dropped.size()) << "a frame of the cut node reached the handler";
    }
  }
  close(node1Listener);
}
