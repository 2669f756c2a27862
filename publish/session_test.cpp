// Client sessions through the real bus and the session thread: the decision
// table for one join or keep, the time-out under a clock seam, epoch renewal
// and checks, the answer on a role other than master, and the fini. Every
// wait is a condition wait with a deadline; "no answer" is the send's own
// time-out of one second.
#include "publish/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "instance/inst_manager.h"
#include "messaging/pub_payload.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_test_bus.h"
#include "publish/pub_manager.h"
#include "publish/pub_registry.h"
#include "publish/sub_request.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

namespace {

using servtest::Addr;

std::atomic<uint64_t> s_nowMs{1000000};
uint64_t fakeNowMs(void) { return s_nowMs.load(); }

// Clients whose subscriptions were removed (a session went down), by sid.
std::mutex s_downLock;
std::vector<uint16_t> s_downs;

void onDelSub(const char *site, uint16_t nodeId, uint16_t sid) {
  std::lock_guard<std::mutex> guard(s_downLock);
  if (strcmp(site, RPM_LOCAL_SITE) == 0 && nodeId == 0) {
    s_downs.push_back(sid);
  }
}

size_t downsOf(uint16_t sid) {
  std::lock_guard<std::mutex> guard(s_downLock);
  size_t n = 0;
  for (uint16_t s : s_downs) {
    n += s == sid ? 1 : 0;
  }
  return n;
}

// Subscriptions of the client (local site, 0, sid) in the registry.
constexpr int32_t kSubDb = 9;
const char *const kSubTables[] = {"users", "groups"};

void subscribeClient(uint16_t sid) {
  std::lock_guard<std::mutex> guard(g_pubMutex);
  for (const char *table : kSubTables) {
    SubInfo sub{};
    sub.nodeId = 0;
    sub.sid = sid;
    sub.dbId = kSubDb;
    sub.dbPubVersion = 5;
    sub.tableName = table;
    sub.tablePubVersion = 5;
    snprintf(sub.site, sizeof(sub.site), "%s", RPM_LOCAL_SITE);
    sub.dbName = KEMO_DB_DEFAULT_NAME;
    SubTableEntry *entry = kemoGetSubMgTabInfoByTab(kemoGetSubMgDbInfoByDbid(kSubDb, 5), table);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(kemoAddRegSubInfo(entry, &sub, true), 0);
  }
}

size_t subscriptionsOf(uint16_t sid) {
  std::lock_guard<std::mutex> guard(g_pubMutex);
  size_t n = 0;
  for (const char *table : kSubTables) {
    SubTableEntry *entry = kemoFindSubMgTabInfoByTab(kemoFindSubMgDbInfoByDbid(kSubDb), table);
    n += kemoFindSubInfobySid(entry, 0, sid, RPM_LOCAL_SITE) != nullptr ? 1 : 0;
  }
  return n;
}

struct Answer {
  bool answered = false;
  uint32_t result = 0;
  uint64_t epoch = 0;
};

SessionJoinReq joinReq(uint16_t cliEpoch) { return SessionJoinReq{cliEpoch, 0, KEMO_SESSION_TYPE_JOIN, 0}; }
SessionJoinReq keepReq(uint16_t checkEpoch, uint64_t epoch) {
  return SessionJoinReq{0, checkEpoch, KEMO_SESSION_TYPE_KEEP, epoch};
}

std::vector<uint8_t> bytesOfReq(const SessionJoinReq &req, uint32_t length) {
  std::vector<uint8_t> bytes(length, 0);
  memcpy(bytes.data(), &req, length < sizeof(req) ? length : sizeof(req));
  return bytes;
}

class SessionTest : public servtest::ServBusTest {
 protected:
  void SetUp() override {
    servtest::ServBusTest::SetUp();
    servtest::setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
    {
      std::lock_guard<std::mutex> guard(s_downLock);
      s_downs.clear();
    }
    pubTestSetDelSubHook(onDelSub);
    ASSERT_EQ(kemoInitSubRegister(), 0);
    kemoSessionTestSetClock(fakeNowMs);
    ASSERT_EQ(kemoServerSessionInit(), 0);
  }

  void TearDown() override {
    EXPECT_EQ(kemoServerSessionExit(), 0);
    kemoSessionTestSetClock(nullptr);
    {
      std::lock_guard<std::mutex> guard(g_pubMutex);
      (void)kemoExitSubRegister();
    }
    pubTestSetDelSubHook(nullptr);
    servtest::ServBusTest::TearDown();
  }

  Answer waitAnswer(servtest::Call &call) {
    Answer a;
    EXPECT_TRUE(servtest::waitCall(call));
    if (call.result != 0) {
      EXPECT_EQ(call.result, RPM_ERR_TIMEOUT);
      return a;
    }
    a.answered = true;
    EXPECT_EQ(call.opcode, KEMO_SESSION_OPCODE_JOIN);
    EXPECT_EQ(call.payload.size(), sizeof(SessionAck));
    if (call.payload.size() == sizeof(SessionAck)) {
      SessionAck ack;
      memcpy(&ack, call.payload.data(), sizeof(ack));
      EXPECT_EQ(ack.reserved, 0);
      EXPECT_EQ(ack.version, 1);
      a.result = ack.result;
      a.epoch = ack.sessionEpoch;
    }
    return a;
  }

  // Sends req (its first length bytes, zero-padded) from client (0, sid) to
  // the server and returns its answer; a request the server leaves
  // unanswered times out after timeout seconds.
  Answer send(uint16_t sid, const SessionJoinReq &req, uint32_t length = sizeof(SessionJoinReq),
              uint32_t timeout = 10) {
    servtest::Call &call = newCall();
    Addr client{0, sid, RPM_MODULE_CLIENT};
    EXPECT_EQ(servtest::sendBytes(client, servtest::kServer, KEMO_SESSION_OPCODE_JOIN,
                                  bytesOfReq(req, length), &call, timeout),
              0);
    return waitAnswer(call);
  }

  // The epoch the server holds for (0, sid), 0 without a session.
  static uint64_t heldEpoch(uint16_t sid) {
    uint64_t epoch = 0;
    return getKemoServSessionEpoch(RPM_LOCAL_SITE, 0, sid, &epoch) == 0 ? epoch : 0;
  }
};

// What a row's keep carries as its epoch.
enum class EpochArg { ANY, CURRENT, STALE };
// What the answer's epoch must be.
enum class EpochWant { NONE, ZERO, NEW, HELD };
// What the slot holds afterwards.
enum class After { NONE, SAME, ANSWERED };

struct TableRow {
  const char *name;
  uint16_t sid;
  bool before;  // a session exists first, joined with cliEpoch beforeCli
  uint16_t beforeCli;
  uint32_t type;
  uint16_t cliEpoch;
  uint16_t checkEpoch;
  EpochArg arg;
  uint32_t length;
  bool answered;
  uint32_t result;
  EpochWant epoch;
  size_t downs;
  After after;
};

TEST_F(SessionTest, OneMessageFollowsTheDecisionTable) {
  constexpr uint32_t J = KEMO_SESSION_TYPE_JOIN;
  constexpr uint32_t K = KEMO_SESSION_TYPE_KEEP;
  constexpr uint32_t L = sizeof(SessionJoinReq);
  const TableRow rows[] = {
      {"join, sid 200", 200, false, 0, J, 7, 0, EpochArg::ANY, L, false, 0, EpochWant::NONE, 0, After::NONE},
      {"join, same cliEpoch", 11, true, 7, J, 7, 0, EpochArg::ANY, L, false, 0, EpochWant::NONE, 0,
       After::SAME},
      {"join, other cliEpoch", 12, true, 7, J, 8, 0, EpochArg::ANY, L, true, 2, EpochWant::ZERO, 1,
       After::NONE},
      {"join, cliEpoch 0 twice", 13, true, 0, J, 0, 0, EpochArg::ANY, L, true, 2, EpochWant::ZERO, 1,
       After::NONE},
      {"join, no session", 14, false, 0, J, 7, 0, EpochArg::ANY, L, true, 1, EpochWant::NEW, 0,
       After::ANSWERED},
      {"keep, sid 200", 200, false, 0, K, 0, 0, EpochArg::ANY, L, false, 0, EpochWant::NONE, 0, After::NONE},
      {"keep, unchecked", 16, true, 7, K, 0, 0, EpochArg::STALE, L, true, 4, EpochWant::HELD, 0, After::SAME},
      {"keep, unchecked, none", 17, false, 0, K, 0, 0, EpochArg::ANY, L, true, 2, EpochWant::ZERO, 0,
       After::NONE},
      {"keep, checked, equal", 18, true, 7, K, 0, 1, EpochArg::CURRENT, L, true, 4, EpochWant::HELD, 0,
       After::SAME},
      {"keep, checked, stale", 19, true, 7, K, 0, 1, EpochArg::STALE, L, true, 2, EpochWant::ZERO, 1,
       After::NONE},
      {"keep, checked, none", 20, false, 0, K, 0, 1, EpochArg::ANY, L, true, 2, EpochWant::ZERO, 0,
       After::NONE},
      {"other type", 21, true, 7, 5, 0, 0, EpochArg::ANY, L, false, 0, EpochWant::NONE, 0, After::SAME},
      {"15 bytes", 22, false, 0, J, 7, 0, EpochArg::ANY, 15, false, 0, EpochWant::NONE, 0, After::NONE},
      {"17 bytes", 23, true, 7, K, 0, 0, EpochArg::ANY, 17, false, 0, EpochWant::NONE, 0, After::SAME},
  };
  for (const TableRow &row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t held = 0;
    if (row.before) {
      Answer joined = send(row.sid, joinReq(row.beforeCli));
      ASSERT_TRUE(joined.answered);
      ASSERT_EQ(joined.result, KEMO_SESSION_JOINED);
      held = joined.epoch;
      ASSERT_NE(held, 0u);
      ASSERT_EQ(heldEpoch(row.sid), held);
    }
    // The client and a neighbour (another sid) hold subscriptions; only a
    // session that goes down takes the client's with it.
    subscribeClient(row.sid);
    subscribeClient(row.sid + 100);
    SessionJoinReq req{row.cliEpoch, row.checkEpoch, row.type, 12345};
    if (row.arg == EpochArg::CURRENT) {
      req.sessionEpoch = held;
    } else if (row.arg == EpochArg::STALE) {
      req.sessionEpoch = held + 1;
    }
    Answer got = send(row.sid, req, row.length, row.answered ? 10 : 1);
    EXPECT_EQ(got.answered, row.answered);
    if (row.answered) {
      EXPECT_EQ(got.result, row.result);
      switch (row.epoch) {
        case EpochWant::ZERO:
          EXPECT_EQ(got.epoch, 0u);
          break;
        case EpochWant::NEW:
          EXPECT_NE(got.epoch, 0u);
          EXPECT_NE(got.epoch, held);
          break;
        case EpochWant::HELD:
          EXPECT_EQ(got.epoch, held);
          break;
        case EpochWant::NONE:
          break;
      }
    }
    EXPECT_EQ(downsOf(row.sid), row.downs);
    EXPECT_EQ(subscriptionsOf(row.sid), row.downs == 0 ? 2u : 0u);
    EXPECT_EQ(subscriptionsOf(row.sid + 100), 2u);
    switch (row.after) {
      case After::NONE:
        EXPECT_EQ(heldEpoch(row.sid), 0u);
        break;
      case After::SAME:
        EXPECT_EQ(heldEpoch(row.sid), held);
        break;
      case After::ANSWERED:
        EXPECT_EQ(heldEpoch(row.sid), got.epoch);
        break;
    }
  }
  // A join with another cliEpoch resets; the next join makes a new session.
  Answer again = send(12, joinReq(8));
  EXPECT_EQ(again.result, KEMO_SESSION_JOINED);
  EXPECT_NE(again.epoch, 0u);
}

TEST_F(SessionTest, SessionNotKeptForMoreThan5999MsTimesOut) {
  constexpr uint16_t sid = 30;
  Answer joined = send(sid, joinReq(3));
  ASSERT_EQ(joined.result, KEMO_SESSION_JOINED);
  subscribeClient(sid);
  const uint64_t t0 = s_nowMs.load();
  // {clock after the join, keep first, result of a keep after the check}
  struct Step {
    uint64_t at;
    uint32_t result;
  };
  const Step steps[] = {
      {t0 + 5999, KEMO_SESSION_KEPT},                 // exactly 5999 ms: kept, and the keep counts from here
      {t0 + 5999 + 5999, KEMO_SESSION_KEPT},          // again at the limit since that keep
      {t0 + 5999 + 5999 + 6000, KEMO_SESSION_RESET},  // 6000 ms since the last keep: lost
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.at - t0);
    s_nowMs.store(step.at);
    ASSERT_EQ(kemoSessionTestQueueCheck(), 0);
    Answer kept = send(sid, keepReq(1, joined.epoch));
    EXPECT_EQ(kept.result, step.result);
    EXPECT_EQ(subscriptionsOf(sid), step.result == KEMO_SESSION_KEPT ? 2u : 0u);
  }
  EXPECT_EQ(downsOf(sid), 1u);
  EXPECT_EQ(servtest::logCount("KEMO_SESSION_SERV: session (site=local stie QX-2,nid=0,sid=30,pid="), 1u);
  EXPECT_EQ(servtest::logCount(") timeout."), 1u);
}

TEST_F(SessionTest, RenewedEpochResetsCheckedKeepsAndFailsOldResubscriptions) {
  constexpr uint16_t sid = 40;
  Answer first = send(sid, joinReq(9));
  ASSERT_EQ(first.result, KEMO_SESSION_JOINED);
  EXPECT_EQ(checkSessionEpoch(RPM_LOCAL_SITE, 0, sid, first.epoch), 0);
  EXPECT_EQ(checkSessionEpoch(RPM_LOCAL_SITE, 0, sid, 0), 0);
  EXPECT_EQ(checkSessionEpoch(RPM_LOCAL_SITE, 0, sid, first.epoch + 1), -1);
  EXPECT_EQ(checkSessionEpoch(RPM_LOCAL_SITE, 0, sid + 1, first.epoch), -1);
  EXPECT_EQ(checkSessionEpoch("another site", 0, sid, first.epoch), -1);

  renewKemoServAllSessionEpoch();
  uint64_t renewed = heldEpoch(sid);
  EXPECT_NE(renewed, 0u);
  EXPECT_NE(renewed, first.epoch);
  EXPECT_EQ(checkSessionEpoch(RPM_LOCAL_SITE, 0, sid, first.epoch), -1);
  EXPECT_EQ(downsOf(sid), 0u);  // renewal alone ends no session

  Answer kept = send(sid, keepReq(1, first.epoch));
  EXPECT_EQ(kept.result, KEMO_SESSION_RESET);
  EXPECT_EQ(kept.epoch, 0u);
  EXPECT_EQ(downsOf(sid), 1u);

  Answer second = send(sid, joinReq(9));
  EXPECT_EQ(second.result, KEMO_SESSION_JOINED);
  EXPECT_NE(second.epoch, first.epoch);
  EXPECT_EQ(checkSessionEpoch(RPM_LOCAL_SITE, 0, sid, first.epoch), -1);
  EXPECT_EQ(checkSessionEpoch(RPM_LOCAL_SITE, 0, sid, second.epoch), 0);

  // On any role but master every session holds epoch 0.
  setKemoServRole(KEMO_SERV_SLAVE_ROLE);
  setKemoServAllSessionEpoch(newKemoServSessionEpoch());
  EXPECT_EQ(heldEpoch(sid), 0u);
  uint64_t epoch = 1;
  EXPECT_EQ(getKemoServSessionEpoch(RPM_LOCAL_SITE, 0, sid, &epoch), 0);
  EXPECT_EQ(epoch, 0u);
  EXPECT_EQ(getKemoServSessionEpoch(RPM_LOCAL_SITE, 16, 0, &epoch), -1);
  EXPECT_EQ(getKemoServSessionEpoch(RPM_LOCAL_SITE, 0, 200, &epoch), -1);
}

// A message taken while master and handled after the role was lost answers
// reset, with the client's epoch when it has one.
TEST_F(SessionTest, MessageHandledOffMasterAnswersReset) {
  constexpr uint16_t sid = 50;
  Answer joined = send(sid, joinReq(4));
  ASSERT_EQ(joined.result, KEMO_SESSION_JOINED);
  struct Case {
    uint16_t sid;
    SessionJoinReq req;
    uint64_t epoch;
  };
  const Case cases[] = {
      {sid, keepReq(1, joined.epoch), joined.epoch},
      {sid + 1, joinReq(4), 0},
  };
  for (const Case &c : cases) {
    setKemoServRole(KEMO_SERV_MASTER_ROLE);
    servtest::Call &call = newCall();
    ASSERT_EQ(servtest::sendBytes(Addr{0, c.sid, RPM_MODULE_CLIENT}, servtest::kCapture,
                                  KEMO_SESSION_OPCODE_JOIN, bytesOfReq(c.req, sizeof(c.req)), &call),
              0);
    void *request = servtest::nextCaptured();
    ASSERT_NE(request, nullptr);
    setKemoServRole(KEMO_SERV_STANDBY_ROLE);
    ASSERT_EQ(kemoServerSessionJoinEnque(request, sizeof(SessionJoinReq)), 0);
    Answer got = waitAnswer(call);
    EXPECT_TRUE(got.answered);
    EXPECT_EQ(got.result, KEMO_SESSION_RESET);
    EXPECT_EQ(got.epoch, c.epoch);
  }
  EXPECT_EQ(heldEpoch(sid + 1), 0u);
  EXPECT_EQ(downsOf(sid), 0u);
}

// The fini stops both threads and frees the sessions; the destroy that the
// session thread and the manage worker run may follow it; a later init
// starts afresh.
TEST_F(SessionTest, FiniThenDestroyThenInitAgain) {
  Answer joined = send(60, joinReq(1));
  ASSERT_EQ(joined.result, KEMO_SESSION_JOINED);
  EXPECT_EQ(kemoServerSessionExit(), 0);
  EXPECT_EQ(g_servHandOffs.sessionJoin.load(), nullptr);
  kemoServerSessionDestroy();
  EXPECT_EQ(heldEpoch(60), 0u);
  void *message = allocRemoteProcessMsg(sizeof(SessionJoinReq));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(kemoServerSessionJoinEnque(message, sizeof(SessionJoinReq)), -1);
  freeRemoteProcessMsg(message);
  ASSERT_EQ(kemoServerSessionInit(), 0);
  Answer again = send(60, joinReq(1));
  EXPECT_EQ(again.result, KEMO_SESSION_JOINED);
}

// Each resubscription entry passes its database checks, then the session
// epoch: 0 or the client's current epoch pass on to the registration (which
// cannot be made yet and fails), any other epoch gives 92 and stops the
// message; an entry naming another client than its sender is refused.
TEST_F(SessionTest, ResubscriptionEntriesCarryTheSessionEpoch) {
  instTestReset();
  DbInstElement *db = createDbInst(4, KEMO_DB_STORE_DISK, "cfg_type", "db4", 0, 0);
  ASSERT_NE(db, nullptr);
  db->inst.instState = KEMO_DB_INST_READY;
  ASSERT_EQ(addInstToDbList(db), 0);
  constexpr uint16_t sid = 70;
  Answer joined = send(sid, joinReq(2));
  ASSERT_EQ(joined.result, KEMO_SESSION_JOINED);
  struct Entry {
    uint16_t sid;
    uint64_t epoch;
  };
  struct Case {
    const char *name;
    std::vector<Entry> entries;
    int32_t result;
    size_t registrations;  // entries that reached the registration
  };
  const Case cases[] = {
      {"epoch 0", {{sid, 0}}, -1, 1},
      {"current epoch", {{sid, joined.epoch}}, -1, 1},
      {"stale epoch first", {{sid, joined.epoch + 1}, {sid, joined.epoch}}, 92, 0},
      {"another client", {{sid + 1, 0}}, -1, 0},
  };
  const std::string registration = "KEMO_PUB_SERV:Reg sub info (site=local stie QX-2,table=users,nid=0,sid=";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    servtest::refillLogBuckets();
    servtest::Call &call = newCall();
    ASSERT_EQ(servtest::sendBytes(Addr{0, sid, RPM_MODULE_CLIENT}, servtest::kCapture, 11, {}, &call), 0);
    void *request = servtest::nextCaptured();
    ASSERT_NE(request, nullptr);
    ArchivePtr archive(createArchiveObj());
    for (const Entry &e : c.entries) {
      SubInfo sub{};
      sub.nodeId = 0;
      sub.sid = e.sid;
      sub.dbId = 4;
      sub.dbPubVersion = 3;
      sub.tableName = "users";
      sub.tablePubVersion = 2;
      sub.dbName = KEMO_DB_DEFAULT_NAME;
      ASSERT_EQ(OArchiveStartObjOper(archive.get(), 11), ARCHIVE_OK);
      ASSERT_EQ(OArchiveSubinfo(archive.get(), sub), 0);
      ASSERT_EQ(OArchiveSessionEpoch(archive.get(), e.epoch), 0);
    }
    size_t before = servtest::logCount(registration);
    EXPECT_EQ(kemoProcessAddAllRegSubInfo(request, archive.get()), c.result);
    EXPECT_EQ(servtest::logCount(registration) - before, c.registrations);
    freeRemoteProcessMsg(request);
  }
  instTestReset();
}

TEST(SessionEpochTest, NodeIdInTheTopBitsAndEveryEpochNew) {
  TestTmpDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string conf = dir.join("kemo_platform.conf");
  FILE *f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "node_id = 5\nbus_dir = %s\n", dir.path().c_str());
  fclose(f);
  setenv(PLATFORM_CONF_ENV, conf.c_str(), 1);
  platformConfTestReset();
  ASSERT_EQ(getLocalNodeId(), 5);
  uint64_t previous = 0;
  for (int i = 0; i < 100; ++i) {
    uint64_t epoch = newKemoServSessionEpoch();
    EXPECT_EQ(epoch >> 48, 5u);
    EXPECT_NE(epoch, previous);
    previous = epoch;
  }
  platformConfTestReset();
  unsetenv(PLATFORM_CONF_ENV);
}

}  // namespace
