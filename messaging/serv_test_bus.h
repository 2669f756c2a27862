// Test support for the request entry and reply tests: the real bus in a
// temporary directory with this process as node 0 (the server endpoint is
// registered by the init row), a capture endpoint (0, 2, 1036) that keeps the
// requests sent to it, client sends with their completions, and a capture of
// the server's log lines. Sinks and completions run on bus threads; every
// shared record is guarded by one mutex with a condition variable.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/payload_test_util.h"
#include "messaging/serv_msg.h"
#include "platform/dbg_log.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/rpm/rpm.h"

namespace servtest {

using namespace std::chrono_literals;

constexpr uint16_t kCaptureModule = RPM_MODULE_CLIENT;
constexpr auto kWaitLimit = 20s;

inline std::mutex g_lock;
inline std::condition_variable g_cv;
inline std::vector<std::string> g_logLines;
inline std::deque<void *> g_captured;  // requests that reached the capture endpoint
inline uint64_t g_logClockNs = 1000ULL * 1000000000ULL;

inline void logSink(int priority, const char *text) {
  (void)priority;
  std::lock_guard<std::mutex> guard(g_lock);
  g_logLines.emplace_back(text);
  g_cv.notify_all();
}

inline void captureHandler(void *message) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_captured.push_back(message);
  g_cv.notify_all();
}

// Lines holding part, so far.
inline size_t logCount(const std::string &part) {
  std::lock_guard<std::mutex> guard(g_lock);
  size_t n = 0;
  for (const std::string &line : g_logLines) {
    n += line.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

inline bool waitLog(const std::string &part, size_t count = 1) {
  std::unique_lock<std::mutex> lk(g_lock);
  return g_cv.wait_for(lk, kWaitLimit, [&] {
    size_t n = 0;
    for (const std::string &line : g_logLines) {
      n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n >= count;
  });
}

// Moves the logging core's clock an hour on: rate-limited sites refill.
inline void refillLogBuckets() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_logClockNs += 3600ULL * 1000000000ULL;
  DBG_TestSetClock(g_logClockNs);
}

// The next request that reached the capture endpoint, or null.
inline void *nextCaptured() {
  std::unique_lock<std::mutex> lk(g_lock);
  if (!g_cv.wait_for(lk, kWaitLimit, [] { return !g_captured.empty(); })) {
    return nullptr;
  }
  void *message = g_captured.front();
  g_captured.pop_front();
  return message;
}

// One send of a client and its completion.
struct Call {
  bool done = false;
  int32_t result = -12345;
  uint64_t opcode = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> payload;

  // The reply's archive (null when there was none or it is unreadable).
  ArchivePtr archive() const {
    if (payload.empty()) {
      return ArchivePtr(nullptr);
    }
    return ArchivePtr(deserArchiveObj(payload.data(), static_cast<uint32_t>(payload.size())));
  }
  // Item 1 (i32) of the reply's first operation, the code of acknowledgements
  // and error replies.
  int32_t item1() const {
    ArchivePtr a = archive();
    int32_t value = -99999;
    if (a != nullptr) {
      a->ops->getI32(a.get(), 1, &value);
      EXPECT_EQ(a->ops->status(a.get()), 0);
    }
    return value;
  }
  uint64_t firstOperation() const {
    ArchivePtr a = archive();
    uint64_t opcode = 0;
    if (a != nullptr) {
      mvArchiveObjFristOperPos(a.get());
      EXPECT_EQ(IArchiveStartObjOper(a.get(), &opcode), 0);
    }
    return opcode;
  }
};

inline void onCallDone(int32_t result, void *reply, void *context) {
  auto *call = static_cast<Call *>(context);
  std::lock_guard<std::mutex> guard(g_lock);
  call->result = result;
  if (reply != nullptr) {
    RpmInfo info{};
    if (getRpmInfo(reply, &info) == 0) {
      call->opcode = info.opcode;
      call->flags = info.flags;
      const auto *bytes = static_cast<const uint8_t *>(reply);
      call->payload.assign(bytes, bytes + info.length);
    }
    freeRemoteProcessMsg(reply);
  }
  call->done = true;
  g_cv.notify_all();
}

inline bool waitCall(const Call &call) {
  std::unique_lock<std::mutex> lk(g_lock);
  return g_cv.wait_for(lk, kWaitLimit, [&] { return call.done; });
}

struct Addr {
  uint16_t node;
  uint16_t sid;
  uint16_t module;
};
constexpr Addr kServer{0, RPM_SERVER_SID, RPM_MODULE_SERVER};
constexpr Addr kClient{0, 7, RPM_MODULE_CLIENT};
constexpr Addr kCapture{0, RPM_SERVER_SID, kCaptureModule};

// Sends the bytes of archive (may be null: empty payload) from src to dst.
inline int sendBytes(Addr src, Addr dst, uint64_t opcode, const std::vector<uint8_t> &bytes, Call *call,
                     uint32_t timeout = 10, uint16_t flags = RPM_FLAG_ORDINARY, const char *site = nullptr) {
  void *message = allocRemoteProcessMsg(static_cast<uint32_t>(bytes.size()));
  if (message == nullptr) {
    return -1;
  }
  if (!bytes.empty()) {
    memcpy(message, bytes.data(), bytes.size());
  }
  RpmHead head{};
  head.srcNodeId = src.node;
  head.srcSid = src.sid;
  head.srcModuleId = src.module;
  head.dstNodeId = dst.node;
  head.dstSid = dst.sid;
  head.dstModuleId = dst.module;
  head.timeout = timeout;
  head.opcode = opcode;
  head.length = static_cast<uint32_t>(bytes.size());
  head.flags = flags;
  RpmCompletionPair pair{onCallDone, call};
  return site == nullptr ? sendRemoteProcessMsg(&head, message, &pair)
                         : sendRemoteProcessMsgWithSite(site, &head, message, &pair);
}

inline std::vector<uint8_t> bytesOf(const ArchiveObj *archive) {
  return archive == nullptr ? std::vector<uint8_t>() : archiveBytes(archive);
}

// An archive of one operation holding item 21 (i32) = dbId, or item 20
// (string) = name: the first operation of scans, closes and opens.
inline std::vector<uint8_t> dbIdPayload(uint64_t opcode, int32_t dbId) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), opcode);
  a->ops->putI32(a.get(), 21, dbId);
  return archiveBytes(a.get());
}

inline std::vector<uint8_t> namePayload(uint64_t opcode, const char *name) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), opcode);
  a->ops->putStr(a.get(), 20, name);
  return archiveBytes(a.get());
}

inline std::vector<uint8_t> emptyPayload(uint64_t opcode) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), opcode);
  return archiveBytes(a.get());
}

// Server state, role and the cluster view as a configure would leave them.
inline void setServer(uint16_t state, uint16_t role, uint16_t masterId = 0, uint32_t nodeMap = 0x1) {
  (void)setKemoServState(state);
  setKemoServRole(role);
  KemoClsInfo info{};
  info.masterId = masterId;
  info.slaveId = KEMO_CLS_INVALID_NODE;
  info.nodeMap = nodeMap;
  info.epoch = 1;
  kemoClsInfoTestSet(&info);
}

// The bus with the server's entry registered through its init row, and the
// capture endpoint.
class ServBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    std::string bus = m_dir.join("bus");
    ASSERT_EQ(mkdir(bus.c_str(), 0700), 0);
    std::string conf = m_dir.join("kemo_platform.conf");
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "node_id = 0\nbus_dir = %s\n", bus.c_str());
    fclose(f);
    setenv(PLATFORM_CONF_ENV, conf.c_str(), 1);
    platformConfTestReset();
    rpmTestSetTrustedUid(geteuid());
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_logLines.clear();
      g_captured.clear();
    }
    DBG_TestSetSyslogSink(logSink);
    refillLogBuckets();
    servStateTestReset();
    kemoClsInfoTestReset();
    ASSERT_EQ(initServerMsgModule(), 0);
    ASSERT_EQ(registerRPMHandleFuncByPID(kCaptureModule, captureHandler), 0);
  }

  // A call record for one send. It lives as long as the fixture, past the
  // bus's teardown, which completes every send still pending into it.
  Call &newCall() { return m_calls.emplace_back(); }

  void TearDown() override {
    // Requests still held by the capture endpoint must not outlive the bus.
    {
      std::lock_guard<std::mutex> guard(g_lock);
      for (void *message : g_captured) {
        freeRemoteProcessMsg(message);
      }
      g_captured.clear();
    }
    rpmTeardown();
    {
      std::lock_guard<std::mutex> guard(g_lock);
      for (void *message : g_captured) {
        freeRemoteProcessMsg(message);
      }
      g_captured.clear();
    }
    DBG_TestSetSyslogSink(nullptr);
    DBG_TestUseRealClock();
    servStateTestReset();
    kemoClsInfoTestReset();
    rpmTestSetTrustedUid(0);
    platformConfTestReset();
    unsetenv(PLATFORM_CONF_ENV);
  }

  TestTmpDir m_dir;
  std::deque<Call> m_calls;
};

}  // namespace servtest
