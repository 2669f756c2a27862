// The request entry over the real bus: the master gate (refused requests are
// freed unanswered, exempt opcodes reach their handlers in every state), the
// sender check of server-to-server opcodes, the virtual-DB step's refusal of a
// compressed write, unknown opcodes, handler failures turned into error
// replies, the slow-handler line, and a mixed load from many threads (run
// under ASan: every message freed exactly once).
#include "messaging/serv_rpm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "messaging/serv_test_bus.h"

namespace {

using namespace servtest;

constexpr uint64_t kUnknownOpcode = 200;
constexpr uint32_t kShortTimeout = 1;  // seconds; for requests that get no reply

class ServRpmTest : public ServBusTest {};

TEST(ServRpmTables, RowsAreUniqueAndComplete) {
  for (uint32_t i = 0; i < KEMO_RPM_REQ_TABLE_ROWS; i++) {
    EXPECT_NE(g_serverRpmReqTable[i].handler, nullptr) << i;
    EXPECT_EQ(findServRpmReqEntry(g_serverRpmReqTable[i].opcode), &g_serverRpmReqTable[i]) << i;
  }
  for (uint32_t i = 0; i < KEMO_RPM_ACK_TABLE_ROWS; i++) {
    EXPECT_NE(g_serverRpmReqAckTable[i].ackFunc, nullptr) << i;
    EXPECT_EQ(findServRpmAckEntry(g_serverRpmReqAckTable[i].opcode), &g_serverRpmReqAckTable[i]) << i;
  }
  EXPECT_EQ(findServRpmReqEntry(kUnknownOpcode), nullptr);
  EXPECT_EQ(findServRpmAckEntry(kUnknownOpcode), nullptr);
}

TEST_F(ServRpmTest, UnknownOpcodeOnWorkingMasterGetsErrorReply82) {
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  Call &call = newCall();
  ASSERT_EQ(sendBytes(kClient, kServer, kUnknownOpcode, emptyPayload(kUnknownOpcode), &call), 0);
  ASSERT_TRUE(waitCall(call));
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.opcode, KEMO_ERROR_REPLY_OPCODE);
  EXPECT_EQ(call.firstOperation(), KEMO_ERROR_REPLY_OPCODE);
  EXPECT_EQ(call.item1(), KEMO_ERR_UNKNOWN_OPCODE);
  EXPECT_EQ(logCount("KEMO Server handle client req fail, unknown commond (200)."), 1u);
}

// Refused by the gate: no reply (the sender's send times out) and the gate's code logged.
TEST_F(ServRpmTest, GateRefusalIsFreedWithoutReply) {
  struct Case {
    uint16_t state;
    uint16_t role;
    uint64_t opcode;
    const char *line;
  };
  const Case cases[] = {
      {KEMO_NORMAL_STATE, KEMO_SERV_SLAVE_ROLE, kUnknownOpcode,
       "KEMO server state is not normal(86), opCode is (200)."},
      {KEMO_READY_STATE, KEMO_SERV_MASTER_ROLE, 25, "KEMO server state is not normal(81), opCode is (25)."},
      {KEMO_UPGRADE_STATE, KEMO_SERV_STANDBY_ROLE, 45,
       "KEMO server state is not normal(86), opCode is (45)."},
  };
  for (const Case &c : cases) {
    refillLogBuckets();
    setServer(c.state, c.role);
    Call &call = newCall();
    ASSERT_EQ(sendBytes(kClient, kServer, c.opcode, emptyPayload(c.opcode), &call, kShortTimeout), 0);
    ASSERT_TRUE(waitCall(call));
    EXPECT_EQ(call.result, RPM_ERR_TIMEOUT) << c.line;
    EXPECT_EQ(logCount(c.line), 1u) << c.line;
  }
}

// The exempt opcodes pass the gate of a standby that is not working yet: each
// reaches its handler, whose hand-over fails while its queue does not exist;
// the error reply is then suppressed (state 2), so no reply either.
TEST_F(ServRpmTest, ExemptOpcodesPassTheGateInEveryState) {
  setServer(KEMO_READY_STATE, KEMO_SERV_STANDBY_ROLE, 0, 0x1);
  const uint64_t exempt[] = {57, 58, 59, 60, 64, 65, 77, 81, 82, 83};
  std::vector<std::unique_ptr<Call>> calls;
  for (uint64_t opcode : exempt) {
    calls.push_back(std::make_unique<Call>());
    ASSERT_EQ(sendBytes(kServer, kServer, opcode, emptyPayload(opcode), calls.back().get(), kShortTimeout),
              0);
  }
  for (const auto &call : calls) {
    ASSERT_TRUE(waitCall(*call));
    EXPECT_EQ(call->result, RPM_ERR_TIMEOUT);
  }
  EXPECT_EQ(logCount("KEMO server state is not normal"), 0u);
  // Nine go to the DB management queue, 60 to the cluster monitor.
  EXPECT_EQ(logCount("KEMO db manage req queue is null."), 9u);
  EXPECT_EQ(logCount("KEMO server proc restart db inst req to queue failed."), 1u);
  EXPECT_EQ(logCount("KEMO Server status is not normal or upgrade, do not send ack to client."), 10u);

  // A standby answers the status query with 4, in any state.
  Call &status = newCall();
  ASSERT_EQ(sendBytes(kClient, kServer, 62, emptyPayload(62), &status), 0);
  ASSERT_TRUE(waitCall(status));
  EXPECT_EQ(status.result, 0);
  EXPECT_EQ(status.opcode, 62u);
  ArchivePtr reply = status.archive();
  ASSERT_NE(reply, nullptr);
  uint16_t value = 0;
  reply->ops->getU16(reply.get(), 1, &value);
  EXPECT_EQ(reply->ops->status(reply.get()), 0);
  EXPECT_EQ(value, 4);
}

TEST_F(ServRpmTest, CompressedWriteIsRefusedWithMinusOneBeforeItsHandler) {
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  Call &compressed = newCall();
  ASSERT_EQ(sendBytes(kClient, kServer, 45, emptyPayload(45), &compressed, 10,
                      RPM_FLAG_ORDINARY | RPM_FLAG_COMPRESSED),
            0);
  ASSERT_TRUE(waitCall(compressed));
  EXPECT_EQ(compressed.opcode, KEMO_ERROR_REPLY_OPCODE);
  EXPECT_EQ(compressed.item1(), -1);
  EXPECT_EQ(logCount("Add set request info to check queue fail."), 0u);

  // The same write uncompressed reaches its handler (whose queue refuses it).
  Call &plain = newCall();
  ASSERT_EQ(sendBytes(kClient, kServer, 45, emptyPayload(45), &plain), 0);
  ASSERT_TRUE(waitCall(plain));
  EXPECT_EQ(plain.item1(), -1);
  EXPECT_EQ(logCount("Add set request info to check queue fail."), 1u);
}

// Server-to-server opcodes: commands only from the master's server, the
// snapshot-sync report only from a server of the cluster. Accepted ones reach
// their handler (the DB management queue, which refuses for now); refused ones
// get an error reply without reaching it.
TEST_F(ServRpmTest, ServerToServerOpcodesCheckTheirSender) {
  struct Case {
    uint64_t opcode;
    Addr src;
    uint16_t masterId;
    uint32_t nodeMap;
    bool accepted;
  };
  const Case cases[] = {
      {58, kServer, 0, 0x1, true},
      {58, kClient, 0, 0x1, false},                        // a client endpoint
      {58, Addr{0, 5, RPM_MODULE_SERVER}, 0, 0x1, false},  // module of a server, other instance
      {58, kServer, 1, 0x3, false},                        // not the master
      {58, kServer, KEMO_CLS_INVALID_NODE, 0x1, false},    // no master known
      {81, kClient, 0, 0x1, false},
      {83, kServer, 0, 0x1, true},
      {64, kServer, 1, 0x3, true},   // a report to the master
      {64, kServer, 1, 0x2, false},  // from outside the node map
      {64, Addr{0, RPM_SERVER_SID, RPM_MODULE_PAXOS}, 1, 0x3, false},
  };
  for (const Case &c : cases) {
    refillLogBuckets();
    setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE, c.masterId, c.nodeMap);
    size_t handled = logCount("KEMO db manage req queue is null.");
    Call &call = newCall();
    ASSERT_EQ(sendBytes(c.src, kServer, c.opcode, emptyPayload(c.opcode), &call), 0);
    ASSERT_TRUE(waitCall(call));
    EXPECT_EQ(call.opcode, KEMO_ERROR_REPLY_OPCODE) << c.opcode;
    EXPECT_EQ(call.item1(), -1) << c.opcode;
    EXPECT_EQ(logCount("KEMO db manage req queue is null.") - handled, c.accepted ? 1u : 0u)
        << c.opcode << " from " << c.src.node << "." << c.src.sid << "." << c.src.module;
  }
  EXPECT_GE(logCount("KEMO server refuse msg(58) from (0,7,1036)"), 1u);
}

// A handler's non-zero result is the code of the error reply.
TEST_F(ServRpmTest, HandlerFailureIsAnsweredWithItsCode) {
  struct Case {
    const char *what;
    uint64_t opcode;
    std::vector<uint8_t> payload;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"create db: check queue", 18, emptyPayload(18), -1},
      {"delete db: check queue", 23, emptyPayload(23), -1},
      {"flush view db: check queue", 72, emptyPayload(72), -1},
      {"table upgrade: check queue", 95, emptyPayload(95), -1},
      {"subscribe: manage queue", 9, emptyPayload(9), -1},
      {"unsubscribe: manage queue", 14, emptyPayload(14), -1},
      {"resubscribe all: manage queue", 11, emptyPayload(11), -1},
      {"export: DB management queue", 55, emptyPayload(55), -1},
      {"schema version: DB management queue", 88, emptyPayload(88), -1},
      {"session join: session queue", 66, emptyPayload(66), -1},
      {"restart instance: monitor queue", 60, emptyPayload(60), -1},
      {"lock import: monitor queue", 93, emptyPayload(93), -1},
      {"unlock import: monitor queue", 94, emptyPayload(94), -1},
      {"scan of a database that does not exist", 25, dbIdPayload(26, 12345), 3},
      {"close of a database that does not exist", 22, dbIdPayload(22, 12345), 3},
      // An empty registry counts as every database readable.
      {"scan of all databases: no read queue", 25, dbIdPayload(26, -1), 3},
      {"scan without a database id", 25, emptyPayload(26), -1},
      {"scan that is no archive", 25, std::vector<uint8_t>{1, 2, 3}, -1},
      {"open of a name no database has", 48, namePayload(48, "nosuch"), 3},
      {"open without a name", 48, emptyPayload(48), -1},
  };
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  for (const Case &c : cases) {
    Call &call = newCall();
    ASSERT_EQ(sendBytes(kServer, kServer, c.opcode, c.payload, &call), 0) << c.what;
    ASSERT_TRUE(waitCall(call)) << c.what;
    EXPECT_EQ(call.result, 0) << c.what;
    EXPECT_EQ(call.opcode, KEMO_ERROR_REPLY_OPCODE) << c.what;
    EXPECT_EQ(call.item1(), c.code) << c.what;
  }
  EXPECT_GE(logCount("KEMO server handle client req fail.ret:-1"), 1u);
  EXPECT_EQ(logCount("db(12345) is not exist."), 2u);
  EXPECT_EQ(logCount("db(nosuch) is not exist."), 1u);
}

// Handlers are timed with a clock the test steps: each request reads it twice.
std::atomic<uint64_t> s_fakeNow{0};
std::atomic<uint64_t> s_fakeStep{0};
uint64_t fakeClock(void) { return s_fakeNow.fetch_add(s_fakeStep.load()); }

TEST_F(ServRpmTest, HandlerSlowerThanOneSecondIsLogged) {
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  servRpmTestSetClock(fakeClock);
  struct Case {
    uint64_t stepNs;
    size_t lines;
  };
  const Case cases[] = {{1000000000ULL, 0}, {1500000000ULL, 1}};
  for (const Case &c : cases) {
    s_fakeStep.store(c.stepNs);
    Call &call = newCall();
    ASSERT_EQ(sendBytes(kClient, kServer, 18, emptyPayload(18), &call), 0);
    ASSERT_TRUE(waitCall(call));
    EXPECT_EQ(logCount("KEMO_SLOW: KEMO server handle KEMO Create db req msg cost time: 1500000 us"),
              c.lines);
    EXPECT_EQ(logCount("KEMO_SLOW:"), c.lines);
  }
  servRpmTestSetClock(nullptr);
}

#ifdef KEMO_TEST_HOOKS
TEST_F(ServRpmTest, TestOpcodeSetsStateAndRoleFromThisNodeOnly) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), KEMO_TEST_OPCODE_SET_STATE);
  a->ops->putU16(a.get(), 1, KEMO_UPGRADE_STATE);
  a->ops->putU16(a.get(), 2, KEMO_SERV_MASTER_ROLE);
  Call &call = newCall();
  ASSERT_EQ(sendBytes(kClient, kServer, KEMO_TEST_OPCODE_SET_STATE, archiveBytes(a.get()), &call), 0);
  ASSERT_TRUE(waitCall(call));
  EXPECT_EQ(call.item1(), 0);
  EXPECT_EQ(getKemoServState(), KEMO_UPGRADE_STATE);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_MASTER_ROLE);
}
#endif

// Many threads send a mix of requests that end every way the entry knows:
// answered, error replies of handlers and of the entry, compressed writes,
// unreadable payloads, refusals of the gate while the state flips. Every send
// completes once; ASan reports any message lost or freed twice.
TEST_F(ServRpmTest, MixedLoadFromManyThreadsEndsEveryMessageOnce) {
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  struct Kind {
    uint64_t opcode;
    std::vector<uint8_t> payload;
    uint16_t flags;
  };
  const std::vector<Kind> kinds = {
      {62, emptyPayload(62), RPM_FLAG_ORDINARY},
      {kUnknownOpcode, emptyPayload(kUnknownOpcode), RPM_FLAG_ORDINARY},
      {45, emptyPayload(45), RPM_FLAG_ORDINARY | RPM_FLAG_COMPRESSED},
      {45, emptyPayload(45), RPM_FLAG_ORDINARY},
      {25, dbIdPayload(26, 12345), RPM_FLAG_ORDINARY},
      {25, std::vector<uint8_t>{9, 9, 9}, RPM_FLAG_ORDINARY},
      {48, namePayload(48, "kemo"), RPM_FLAG_ORDINARY},
      {58, emptyPayload(58), RPM_FLAG_ORDINARY},
      {93, emptyPayload(93), RPM_FLAG_ORDINARY},
      {9, emptyPayload(9), RPM_FLAG_ORDINARY},
  };
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  std::vector<std::unique_ptr<Call>> calls(kThreads * kPerThread);
  for (auto &call : calls) {
    call = std::make_unique<Call>();
  }
  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    bool working = true;
    while (flipping.load()) {
      working = !working;
      (void)setKemoServState(working ? KEMO_NORMAL_STATE : KEMO_READY_STATE);
      std::this_thread::yield();
    }
    (void)setKemoServState(KEMO_NORMAL_STATE);
  });
  std::vector<std::thread> senders;
  std::atomic<int> refusedSends{0};
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        const Kind &kind = kinds[static_cast<size_t>(t + i) % kinds.size()];
        Addr src = (i % 3 == 0) ? kClient : kServer;
        if (sendBytes(src, kServer, kind.opcode, kind.payload,
                      calls[static_cast<size_t>(t * kPerThread + i)].get(), 2, kind.flags) != 0) {
          refusedSends.fetch_add(1);
        }
      }
    });
  }
  for (std::thread &s : senders) {
    s.join();
  }
  EXPECT_EQ(refusedSends.load(), 0);
  for (const auto &call : calls) {
    ASSERT_TRUE(waitCall(*call));
    EXPECT_TRUE(call->result == 0 || call->result == RPM_ERR_TIMEOUT) << call->result;
    if (call->result == 0) {
      EXPECT_TRUE(call->opcode == KEMO_ERROR_REPLY_OPCODE || call->opcode == 62u) << call->opcode;
    }
  }
  flipping.store(false);
  flipper.join();
}

}  // namespace
