// Publication over the real bus, the manage workers and the service's own
// threads, with a scripted database log: the capture endpoint (node 0, sid 2)
// is the subscribing client, which reads every publication and notice and
// acknowledges it as a test case says. Checked: in-order delivery of every
// version touching the table under a random mix, the version notice on the
// 30th untouched version, catch-up from the log, the acknowledgement rules,
// gone and undecodable log entries, stale acknowledgements, the registry's
// removals, and resubscriptions through the request entry. Every wait is a
// condition wait with a deadline. The bus keeps no order between two sends,
// so each case has one message in flight at a time where order matters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "instance/inst_manager.h"
#include "messaging/manage_msg.h"
#include "messaging/manage_queue.h"
#include "messaging/pub_payload.h"
#include "messaging/serv_test_bus.h"
#include "publish/pub_ack.h"
#include "publish/pub_manager.h"
#include "publish/pub_registry.h"
#include "publish/sub_request.h"
#include "syslib/rpm/rpm.h"

namespace {

using servtest::Addr;

constexpr int32_t kDb = 5;
constexpr uint16_t kNode = 0;
constexpr uint16_t kSid = RPM_SERVER_SID;  // the capture endpoint
constexpr uint64_t kMarkerOp = 42;
constexpr uint32_t kMarkerTag = 99;
constexpr uint64_t kTableListOp = 40;

// ---- the scripted log ----------------------------------------------------------------------

struct FakeLog {
  std::mutex lock;
  std::map<uint64_t, std::vector<uint8_t>> entries;
  std::set<uint64_t> trimmed;
  uint64_t max = 0;
  uint64_t applied = 0;
};
FakeLog s_log;

int32_t fakeRead(int32_t dbId, uint64_t version, void **data, uint32_t *length) {
  std::lock_guard<std::mutex> guard(s_log.lock);
  if (dbId != kDb) return -1;
  if (s_log.trimmed.count(version) != 0) return PUB_LOG_TRIMMED;
  auto it = s_log.entries.find(version);
  if (it == s_log.entries.end()) return 120;
  *data = malloc(it->second.size());
  memcpy(*data, it->second.data(), it->second.size());
  *length = static_cast<uint32_t>(it->second.size());
  return 0;
}
void fakeFree(void *data) { free(data); }
int32_t fakeMax(int32_t dbId, uint64_t *version) {
  std::lock_guard<std::mutex> guard(s_log.lock);
  *version = s_log.max;
  return dbId == kDb ? 0 : -1;
}
int32_t fakeApplied(int32_t dbId, uint64_t *version) {
  std::lock_guard<std::mutex> guard(s_log.lock);
  *version = s_log.applied;
  return dbId == kDb ? 0 : -1;
}
const PubLogSource s_fakeSource = {fakeRead, fakeFree, fakeMax, fakeApplied};

// A write request as stored in the log: one row operation carrying the
// version as a marker, then the table list.
std::vector<uint8_t> writeEntry(uint64_t version, const std::vector<std::string> &tables) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), kMarkerOp);
  a->ops->putU64(a.get(), kMarkerTag, version);
  OArchiveStartObjOper(a.get(), kTableListOp);
  a->ops->putU32(a.get(), 13, static_cast<uint32_t>(tables.size()));
  std::vector<char> names(tables.size() * PUB_TABLE_NAME_SIZE, '\0');
  for (size_t i = 0; i < tables.size(); i++) {
    strncpy(&names[i * PUB_TABLE_NAME_SIZE], tables[i].c_str(), PUB_TABLE_NAME_SIZE - 1);
  }
  a->ops->putBlob(a.get(), 14, names.data(), static_cast<uint32_t>(names.size()));
  return archiveBytes(a.get());
}

// Puts version (entry bytes) into the log as decided and applied.
void logPut(uint64_t version, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> guard(s_log.lock);
  s_log.entries[version] = bytes;
  if (version > s_log.max) s_log.max = version;
  if (version > s_log.applied) s_log.applied = version;
}

// Commits the next version touching tables, as request completion does.
uint64_t commit(const std::vector<std::string> &tables) {
  uint64_t version = 0;
  {
    std::lock_guard<std::mutex> guard(s_log.lock);
    version = s_log.max + 1;
  }
  std::vector<uint8_t> bytes = writeEntry(version, tables);
  logPut(version, bytes);
  EXPECT_EQ(kemoputcontextToPubQueue(kDb, version, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  return version;
}

// ---- the client ------------------------------------------------------------------------------

// A request the client received: freed with its holder unless it was
// answered (an answer consumes it and sets the holder to null). A request
// never freed keeps its connection alive past the bus's end.
struct HeldMessage {
  void *p = nullptr;
  HeldMessage() = default;
  HeldMessage(const HeldMessage &) = delete;
  HeldMessage &operator=(const HeldMessage &) = delete;
  HeldMessage(HeldMessage &&o) noexcept : p(std::exchange(o.p, nullptr)) {}
  HeldMessage &operator=(HeldMessage &&o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~HeldMessage() {
    if (p != nullptr) freeRemoteProcessMsg(p);
  }
  HeldMessage &operator=(void *m) {  // takes m over; null: handed on
    p = m;
    return *this;
  }
  operator void *() const { return p; }
};

// One message the client received.
struct Received {
  HeldMessage message;
  uint64_t opcode = 0;
  ArchivePtr archive{nullptr};
  uint64_t version = 0;     // item 18 of operation 8 (16) or 69
  uint64_t confirmed = 0;   // item 17 of operation 8
  uint64_t marker = 0;      // the log entry's own operation
  std::string table;        // item 5
  uint32_t publishOps = 0;  // operations 8 in the message
  bool lastIsPublish = false;
};

Received receive() {
  Received r;
  r.message = servtest::nextCaptured();
  if (r.message == nullptr) return r;
  RpmInfo info{};
  EXPECT_EQ(getRpmInfo(r.message, &info), 0);
  r.opcode = info.opcode;
  r.archive.reset(deserArchiveObj(r.message, info.length));
  ArchiveObj *a = r.archive.get();
  if (a == nullptr) return r;
  uint64_t op = 0;
  while (IArchiveStartObjOper(a, &op) == 0) {
    r.lastIsPublish = op == PUB_OP_PUBLISH;
    const char *table = nullptr;
    if (op == PUB_OP_PUBLISH) {
      r.publishOps++;
      a->ops->getU64(a, PUB_TAG_VERSION, &r.version);
      a->ops->getU64(a, PUB_TAG_REGISTERED_VERSION, &r.confirmed);
      a->ops->getStr(a, PUB_TAG_TABLE, &table);
    } else if (op == PUB_OP_DB_VERSION) {
      a->ops->getU64(a, PUB_TAG_VERSION, &r.version);
      a->ops->getStr(a, PUB_TAG_TABLE, &table);
    } else if (op == kMarkerOp) {
      a->ops->getU64(a, kMarkerTag, &r.marker);
    }
    if (table != nullptr) r.table = table;
  }
  if (r.opcode == PUB_MSG_INVALID) {
    mvArchiveObjFristOperPos(a);
    const char *table = nullptr;
    int32_t dbId = 0;
    if (IArchivePubInvalidNotify(a, &dbId, &table) == 0) r.table = table;
  }
  return r;
}

void replyWith(Received &r, const ArchiveObj *reply) {
  std::vector<uint8_t> bytes = archiveBytes(reply);
  void *message = allocRemoteProcessMsg(static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(message, nullptr);
  memcpy(message, bytes.data(), bytes.size());
  ASSERT_EQ(replyAsycRpmACK(r.message, message, static_cast<uint32_t>(bytes.size())), 0);
  r.message = nullptr;
}

void ackResult(Received &r, int32_t result) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), r.opcode);
  a->ops->putI32(a.get(), PUB_TAG_RESULT, result);
  replyWith(r, a.get());
}

void ackGap(Received &r, int64_t version) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), PUB_ACK_OP_GAP);
  OArchiveRedoAck(a.get(), 0, version);
  replyWith(r, a.get());
}

// ---- the registry ------------------------------------------------------------------------------

SubInfo subInfoOf(const char *table, uint64_t vir, uint64_t rel, uint16_t sid = kSid, uint16_t node = kNode) {
  SubInfo s{};
  s.nodeId = node;
  s.sid = sid;
  s.dbId = kDb;
  s.dbPubVersion = vir;
  s.tablePubVersion = rel;
  s.tableName = table;
  s.dbName = KEMO_DB_DEFAULT_NAME;
  strncpy(s.site, RPM_LOCAL_SITE, SUB_SITE_SIZE - 1);
  return s;
}

// Registers (first) a subscriber; the database entry is made with lastPub.
void subscribe(const char *table, uint64_t vir, uint64_t rel, uint64_t lastPub, uint16_t sid = kSid,
               uint16_t node = kNode) {
  std::lock_guard<std::mutex> guard(g_pubMutex);
  SubInfo s = subInfoOf(table, vir, rel, sid, node);
  SubDbEntry *db = kemoGetSubMgDbInfoByDbid(kDb, lastPub);
  ASSERT_NE(db, nullptr);
  SubTableEntry *t = kemoGetSubMgTabInfoByTab(db, table);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(kemoAddRegSubInfo(t, &s, true), 0);
}

// A copy of the subscriber, or nullopt-like {false}.
struct SubState {
  bool found = false;
  RegSubEntry entry{};
};
SubState subscriber(const char *table, uint16_t sid = kSid, uint16_t node = kNode, int32_t dbId = kDb) {
  std::lock_guard<std::mutex> guard(g_pubMutex);
  SubState s;
  SubTableEntry *t = kemoFindSubMgTabInfoByTab(kemoFindSubMgDbInfoByDbid(dbId), table);
  RegSubEntry *e = kemoFindSubInfobySid(t, node, sid, RPM_LOCAL_SITE);
  if (e != nullptr) {
    s.found = true;
    s.entry = *e;
  }
  return s;
}

bool waitFor(const std::function<bool()> &condition) {
  auto deadline = std::chrono::steady_clock::now() + servtest::kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> lk(servtest::g_lock);
    servtest::g_cv.wait_for(lk, std::chrono::milliseconds(2));
  }
  return true;
}

bool idleAt(const char *table, uint64_t vir) {
  return waitFor([&] {
    SubState s = subscriber(table);
    return s.found && s.entry.status == PUB_SUB_IDLE && s.entry.virPubVersion == vir;
  });
}

class PubTest : public servtest::ServBusTest {
 protected:
  void SetUp() override {
    servtest::ServBusTest::SetUp();
    servtest::setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
    static std::once_flag manage;
    std::call_once(manage, [] { ASSERT_EQ(initServManageMsg(), 0); });
    clearLog();
    pubTestSetLogSource(&s_fakeSource);
    ASSERT_EQ(kemoInitPubMg(), 0);
  }

  static void clearLog() {
    std::lock_guard<std::mutex> guard(s_log.lock);
    s_log.entries.clear();
    s_log.trimmed.clear();
    s_log.max = 0;
    s_log.applied = 0;
  }

  // A fresh publication service and log between two cases of one test; what
  // the client had not read is dropped.
  static void resetPub() {
    ASSERT_EQ(kemoFinsPubMg(), 0);
    {
      std::lock_guard<std::mutex> guard(servtest::g_lock);
      for (void *message : servtest::g_captured) freeRemoteProcessMsg(message);
      servtest::g_captured.clear();
    }
    clearLog();
    ASSERT_EQ(kemoInitPubMg(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(kemoFinsPubMg(), 0);
    pubTestSetLogSource(nullptr);
    servtest::ServBusTest::TearDown();
  }
};

// ---- delivery ------------------------------------------------------------------------------

// Two writers commit a random mix touching A, B or both while the client
// acknowledges as it reads: every version touching A arrives once, in
// order, as the log entry's operations followed by exactly one operation 8
// for A whose item 17 is the last version the client confirmed.
TEST_F(PubTest, EveryVersionOfTheTableArrivesOnceInOrder) {
  subscribe("A", 0, 0, 0);
  constexpr int kPerWriter = 150;
  std::mutex commitLock;  // versions are decided one at a time
  std::vector<uint64_t> touchingA;
  auto writer = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kPerWriter; i++) {
      static const std::vector<std::string> kMixes[] = {{"A"}, {"B"}, {"A", "B"}, {"B"}, {"B", "A"}};
      const std::vector<std::string> &tables = kMixes[rng() % 5];
      std::lock_guard<std::mutex> guard(commitLock);
      uint64_t v = commit(tables);
      for (const std::string &t : tables) {
        if (t == "A") touchingA.push_back(v);
      }
    }
  };
  // The writers, then one last version touching A: the run ends when it
  // arrives.
  const uint64_t finalVersion = 2u * kPerWriter + 1;
  std::thread writers([&] {
    std::thread w1(writer, 7u);
    std::thread w2(writer, 11u);
    w1.join();
    w2.join();
    std::lock_guard<std::mutex> guard(commitLock);
    EXPECT_EQ(commit({"A"}), finalVersion);
    touchingA.push_back(finalVersion);
  });
  std::vector<uint64_t> got;
  uint64_t confirmed = 0;
  while (got.empty() || got.back() != finalVersion) {
    Received r = receive();
    if (r.message == nullptr) break;  // the deadline passed
    if (r.opcode == PUB_MSG_DB_VERSION) {
      EXPECT_EQ(r.table, "A");
      ackResult(r, 0);
      continue;
    }
    if (r.opcode != PUB_MSG_PUBLISH) {
      ADD_FAILURE() << "opcode " << r.opcode;
      continue;
    }
    EXPECT_EQ(r.publishOps, 1u);
    EXPECT_TRUE(r.lastIsPublish);
    EXPECT_EQ(r.marker, r.version);
    EXPECT_EQ(r.table, "A");
    EXPECT_EQ(r.confirmed, confirmed);
    got.push_back(r.version);
    confirmed = r.version;
    ackResult(r, 0);
  }
  writers.join();
  std::lock_guard<std::mutex> guard(commitLock);
  EXPECT_EQ(got, touchingA);
}

// An idle subscriber of a quiet table gets one notice on the 30th version in
// a row that did not touch it, then the next publication; the notice sets
// its count back.
TEST_F(PubTest, NoticeOnTheThirtiethUntouchedVersion) {
  subscribe("A", 0, 0, 0);
  commit({"A"});
  Received first = receive();
  ASSERT_EQ(first.opcode, PUB_MSG_PUBLISH);
  EXPECT_EQ(first.version, 1u);
  ackResult(first, 0);
  ASSERT_TRUE(idleAt("A", 1));
  for (int i = 0; i < 29; i++) commit({"B"});
  ASSERT_TRUE(waitFor([] { return subscriber("A").entry.syncSkipCount == 29; }));
  commit({"B"});
  uint64_t last = commit({"A"});
  // Two sends: the bus keeps no order between them.
  Received a = receive();
  Received b = receive();
  Received &notice = a.opcode == PUB_MSG_DB_VERSION ? a : b;
  Received &pub = a.opcode == PUB_MSG_DB_VERSION ? b : a;
  EXPECT_EQ(notice.opcode, PUB_MSG_DB_VERSION);
  EXPECT_EQ(notice.version, 31u);
  EXPECT_EQ(notice.table, "A");
  EXPECT_EQ(pub.opcode, PUB_MSG_PUBLISH);
  EXPECT_EQ(pub.version, last);
  EXPECT_EQ(pub.confirmed, 1u);
  if (notice.message != nullptr) ackResult(notice, 0);
  if (pub.message != nullptr) ackResult(pub, 0);
}

// Where a subscriber stands against the database decides what the next
// committed version sends it; versions missing before a job are read from the
// log (the job's own bytes are garbage here and never read).
TEST_F(PubTest, WhatAVersionSendsDependsOnWhereTheSubscriberStands) {
  struct Case {
    const char *name;
    uint64_t vir, rel, lastPub;
    uint64_t job;
    std::vector<std::vector<std::string>> log;  // versions 1..n
    uint64_t firstSent, confirmed;
  };
  const Case cases[] = {
      {"due version goes at once", 12, 12, 12, 13, std::vector<std::vector<std::string>>(13, {"A"}), 13, 12},
      {"behind: catch-up from vir+1", 9, 7, 12, 13, std::vector<std::vector<std::string>>(13, {"A"}), 10, 7},
      {"gap read from the log",
       10,
       10,
       10,
       13,
       {{"B"}, {"B"}, {"B"}, {"B"}, {"B"}, {"B"}, {"B"}, {"B"}, {"B"}, {"B"}, {"B"}, {"A"}, {"A"}},
       12,
       10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetPub();
    for (size_t i = 0; i < c.log.size(); i++) logPut(i + 1, writeEntry(i + 1, c.log[i]));
    subscribe("A", c.vir, c.rel, c.lastPub);
    std::vector<uint8_t> garbage(16, 0xee);
    if (c.job == c.lastPub + 1) garbage = writeEntry(c.job, c.log[c.job - 1]);
    ASSERT_EQ(kemoputcontextToPubQueue(kDb, c.job, garbage.data(), static_cast<uint32_t>(garbage.size())), 0);
    Received r = receive();
    ASSERT_EQ(r.opcode, PUB_MSG_PUBLISH);
    EXPECT_EQ(r.version, c.firstSent);
    EXPECT_EQ(r.marker, c.firstSent);
    EXPECT_EQ(r.confirmed, c.confirmed);
  }
}

// A subscriber with a publication in flight gets no other: the version due
// to it waits for its chain, which then delivers it once.
TEST_F(PubTest, APublishingSubscriberGetsTheDueVersionOnlyFromItsChain) {
  for (uint64_t v = 1; v <= 12; v++) logPut(v, writeEntry(v, {"A"}));
  subscribe("A", 12, 12, 12);
  {
    std::lock_guard<std::mutex> guard(g_pubMutex);
    kemoFindSubMgTabInfoByTab(kemoFindSubMgDbInfoByDbid(kDb), "A")->subscribers.front().status =
        PUB_SUB_PUBLISHING;
  }
  commit({"A"});  // 13, due but not sent
  ASSERT_TRUE(waitFor([] {
    std::lock_guard<std::mutex> guard(g_pubMutex);
    return kemoFindSubMgDbInfoByDbid(kDb)->lastPubVersion == 13;
  }));
  {
    // A marker from the server: with nothing else sent, it is the next message.
    std::lock_guard<std::mutex> guard(g_pubMutex);
    ASSERT_EQ(kemoPubInvalidNotify(kNode, kSid, kDb, "A", RPM_LOCAL_SITE), 0);
    kemoFindSubMgTabInfoByTab(kemoFindSubMgDbInfoByDbid(kDb), "A")->subscribers.front().status = PUB_SUB_IDLE;
  }
  Received marker = receive();
  EXPECT_EQ(marker.opcode, PUB_MSG_INVALID);
  commit({"A"});  // 14: the subscriber is behind, its catch-up starts at 13
  Received first = receive();
  EXPECT_EQ(first.version, 13u);
  ackResult(first, 0);
  Received second = receive();
  EXPECT_EQ(second.version, 14u);
  ackResult(second, 0);
}

// What the client's answer to a publication of version 3 does next (the
// log holds 1..5, all touching A).
TEST_F(PubTest, AcknowledgementsMoveTheSubscriberAsTheirKindSays) {
  struct Case {
    const char *name;
    std::function<void(Received &)> answer;
    uint64_t next;
  };
  const Case cases[] = {
      {"result 0", [](Received &r) { ackResult(r, 0); }, 4},
      {"non-zero result", [](Received &r) { ackResult(r, 7); }, 3},
      {"gap to a lower version", [](Received &r) { ackGap(r, 1); }, 2},
      {"gap below 0", [](Received &r) { ackGap(r, -1); }, 3},
      {"gap above the current version", [](Received &r) { ackGap(r, 6); }, 3},
      {"gap without its version",
       [](Received &r) {
         ArchivePtr a(createArchiveObj());
         OArchiveStartObjOper(a.get(), PUB_ACK_OP_GAP);
         a->ops->putI32(a.get(), PUB_TAG_RESULT, 0);
         replyWith(r, a.get());
       },
       3},
      {"no operation",
       [](Received &r) {
         ArchivePtr a(createArchiveObj());
         replyWith(r, a.get());
       },
       3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetPub();
    for (uint64_t v = 1; v <= 5; v++) logPut(v, writeEntry(v, {"A"}));
    subscribe("A", 2, 2, 5);
    {
      std::lock_guard<std::mutex> guard(g_pubMutex);
      RegSubEntry *s = kemoFindSubInfobySid(kemoFindSubMgTabInfoByTab(kemoFindSubMgDbInfoByDbid(kDb), "A"),
                                            kNode, kSid, RPM_LOCAL_SITE);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(procRegSubGapVersion(s, 5, kDb, "A"), 0);
    }
    Received r = receive();
    ASSERT_EQ(r.version, 3u);
    c.answer(r);
    Received next = receive();
    EXPECT_EQ(next.opcode, PUB_MSG_PUBLISH);
    EXPECT_EQ(next.version, c.next);
  }
}

// A version the subscriber needs is gone from the log, or its entry cannot
// be decoded: the client is told (84 {dbId, table}) and all its
// subscriptions of the database are gone, other clients' stay.
TEST_F(PubTest, AGoneOrUnreadableVersionCancelsTheClientsSubscriptions) {
  struct Case {
    const char *name;
    bool trimmed;
  };
  for (const Case &c : {Case{"trimmed", true}, Case{"undecodable", false}}) {
    SCOPED_TRACE(c.name);
    resetPub();
    for (uint64_t v = 1; v <= 3; v++) logPut(v, writeEntry(v, {"A"}));
    {
      std::lock_guard<std::mutex> guard(s_log.lock);
      if (c.trimmed) {
        s_log.trimmed.insert(2);
      } else {
        s_log.entries[2] = std::vector<uint8_t>(24, 0xab);
      }
    }
    subscribe("A", 1, 1, 1);
    subscribe("B", 1, 1, 1);
    subscribe("A", 4, 4, 1, 9);  // another client, not behind
    commit({"A"});
    Received r = receive();
    EXPECT_EQ(r.opcode, PUB_MSG_INVALID);
    EXPECT_EQ(r.table, "A");
    EXPECT_TRUE(waitFor([] { return !subscriber("A").found && !subscriber("B").found; }));
    EXPECT_TRUE(subscriber("A", 9).found);
  }
}

// An acknowledgement of a publication made before the client subscribed
// again is dropped: the new registration keeps its versions.
TEST_F(PubTest, AStaleAcknowledgementChangesNothing) {
  subscribe("A", 0, 0, 0);
  commit({"A"});
  Received r = receive();
  ASSERT_EQ(r.version, 1u);
  subscribe("A", 1, 1, 1);  // again, first: versions reset, new epoch
  size_t before = servtest::logCount("notify info reg is Deleted.");
  ackResult(r, 0);
  ASSERT_TRUE(servtest::waitLog("notify info reg is Deleted.", before + 1));
  SubState s = subscriber("A");
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.entry.virPubVersion, 1u);
  EXPECT_EQ(s.entry.status, PUB_SUB_IDLE);
  uint64_t v = commit({"A"});
  Received next = receive();
  EXPECT_EQ(next.version, v);
  EXPECT_EQ(next.confirmed, 1u);
}

// ---- the registry ------------------------------------------------------------------------------

TEST_F(PubTest, RegistryKeepsOneEntryPerClientAndPrunesEmptyLevels) {
  subscribe("A", 4, 3, 4);
  {
    std::lock_guard<std::mutex> guard(g_pubMutex);
    SubInfo again = subInfoOf("A", 8, 8);
    SubTableEntry *t = kemoFindSubMgTabInfoByTab(kemoFindSubMgDbInfoByDbid(kDb), "A");
    EXPECT_EQ(kemoAddRegSubInfo(t, &again, false), 11);
  }
  EXPECT_EQ(subscriber("A").entry.virPubVersion, 4u);
  subscribe("B", 4, 4, 4);
  subscribe("A", 4, 4, 4, 3);
  subscribe("A", 4, 4, 4, kSid, 1);
  ASSERT_EQ(kemoSyncProcessDelSubInfo(RPM_LOCAL_SITE, kNode, kSid), 0);
  EXPECT_FALSE(subscriber("A").found);
  EXPECT_FALSE(subscriber("B").found);
  EXPECT_TRUE(subscriber("A", 3).found);
  EXPECT_TRUE(subscriber("A", kSid, 1).found);
  ASSERT_EQ(kemoDelSubInfoByTable(kDb, "A"), 0);
  std::lock_guard<std::mutex> guard(g_pubMutex);
  EXPECT_EQ(kemoFindSubMgDbInfoByDbid(kDb), nullptr);
  // A new entry starts at the new request's version.
  EXPECT_EQ(kemoGetSubMgDbInfoByDbid(kDb, 40)->lastPubVersion, 40u);
}

// ---- resubscriptions through the request entry --------------------------------------------

// One entry of opcode 11 from the client (0, 7), and the answer: the version
// rules (1000 behind refused with 89, 999 accepted and caught up, ahead of
// the current version refused), the checks in order (a payload naming
// another client, a database the node does not host or that is in memory, a
// virtual id skipped, a stale session epoch).
// A subscribe is answered by where its database stands; one that cannot be
// read yet is retried through the conflict queue and then answered 4.
TEST_F(PubTest, SubscribeIsRefusedForADatabaseItCannotPublish) {
  constexpr uint16_t kClientSid = 7;
  manageQueueTestSetRetrySleep([](uint32_t) {});
  instTestReset();
  DbInstElement *mem = createDbInst(6, KEMO_DB_STORE_MEM, "cfg_type", "memdb", 0, 0);
  ASSERT_NE(mem, nullptr);
  mem->inst.instState = KEMO_DB_INST_READY;
  ASSERT_EQ(addInstToDbList(mem), 0);
  DbInstElement *starting = createDbInst(8, KEMO_DB_STORE_DISK, "cfg_type", "startdb", 0, 0);
  ASSERT_NE(starting, nullptr);
  starting->inst.instState = KEMO_DB_INST_CREATED;
  ASSERT_EQ(addInstToDbList(starting), 0);
  struct Case {
    const char *name;
    int32_t dbId;
    int32_t answer;
  };
  const Case cases[] = {
      {"database not hosted (its store type is unknown)", 77, 12},
      {"in-memory database", mem->inst.dbId, 12},
      {"database not readable yet", starting->inst.dbId, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SubInfo entry = subInfoOf("A", 0, 0, kClientSid);
    entry.dbId = c.dbId;
    ArchivePtr a(createArchiveObj());
    OArchiveStartObjOper(a.get(), PUB_OP_SUBSCRIBE);
    ASSERT_EQ(OArchiveSubinfo(a.get(), entry), 0);
    servtest::Call &call = newCall();
    ASSERT_EQ(servtest::sendBytes(Addr{0, kClientSid, RPM_MODULE_CLIENT}, servtest::kServer, PUB_OP_SUBSCRIBE,
                                  archiveBytes(a.get()), &call),
              0);
    ASSERT_TRUE(servtest::waitCall(call));
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.item1(), c.answer);
    EXPECT_FALSE(subscriber("A", kClientSid, 0, c.dbId).found);
  }
  manageQueueTestSetRetrySleep(nullptr);
  instTestReset();
}

TEST_F(PubTest, ResubscribeEntriesAreCheckedAndAnswered) {
  constexpr uint16_t kClientSid = 7;
  instTestReset();
  DbInstElement *disk = createDbInst(kDb, KEMO_DB_STORE_DISK, "cfg_type", "pubdb", 0, 0);
  ASSERT_NE(disk, nullptr);
  disk->inst.instState = KEMO_DB_INST_READY;
  ASSERT_EQ(addInstToDbList(disk), 0);
  DbInstElement *mem = createDbInst(6, KEMO_DB_STORE_MEM, "cfg_type", "memdb", 0, 0);
  ASSERT_NE(mem, nullptr);
  mem->inst.instState = KEMO_DB_INST_READY;
  ASSERT_EQ(addInstToDbList(mem), 0);
  int32_t memId = mem->inst.dbId;
  struct Case {
    const char *name;
    int32_t dbId;
    uint64_t dbPubVersion;
    uint16_t sidInPayload;
    uint64_t epoch;
    int32_t answer;
    bool registered;
    Addr sender = Addr{0, kClientSid, RPM_MODULE_CLIENT};
  };
  const Addr localServer{0, RPM_SERVER_SID, RPM_MODULE_SERVER};
  const Case cases[] = {
      {"1000 behind", kDb, 1000, kClientSid, 0, 89, false},
      {"999 behind", kDb, 1001, kClientSid, 0, 0, true},
      {"at the current version", kDb, 2000, kClientSid, 0, 0, true},
      {"ahead of the current version", kDb, 2001, kClientSid, 0, -1, false},
      {"payload names another client", kDb, 2000, kClientSid + 1, 0, -1, false},
      {"this node's server relays another client", kDb, 2000, kClientSid + 1, 0, 0, true, localServer},
      {"the server's sid from another module", kDb, 2000, kClientSid + 1, 0, -1, false,
       Addr{0, RPM_SERVER_SID, RPM_MODULE_CLIENT}},
      {"database not hosted", 77, 2000, kClientSid, 0, 12, false},
      {"in-memory database", memId, 2000, kClientSid, 0, 12, false},
      {"virtual id skipped", -100, 2000, kClientSid, 0, 0, false},
      {"stale session epoch", kDb, 2000, kClientSid, 12345, 92, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetPub();
    {
      std::lock_guard<std::mutex> guard(s_log.lock);
      s_log.max = 2000;
      s_log.applied = 2000;
    }
    SubInfo entry = subInfoOf("A", c.dbPubVersion, c.dbPubVersion, c.sidInPayload);
    entry.dbId = c.dbId;
    ArchivePtr a(createArchiveObj());
    OArchiveStartObjOper(a.get(), PUB_OP_ALL_SUBSCRIBE);
    ASSERT_EQ(OArchiveSubinfo(a.get(), entry), 0);
    ASSERT_EQ(OArchiveSessionEpoch(a.get(), c.epoch), 0);
    servtest::Call &call = newCall();
    ASSERT_EQ(
        servtest::sendBytes(c.sender, servtest::kServer, PUB_OP_ALL_SUBSCRIBE, archiveBytes(a.get()), &call),
        0);
    ASSERT_TRUE(servtest::waitCall(call));
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.item1(), c.answer);
    SubState s = subscriber("A", c.sidInPayload, 0, c.dbId);
    EXPECT_EQ(s.found, c.registered);
    if (s.found) {
      EXPECT_EQ(s.entry.relPubVersion, c.dbPubVersion);
    }
  }
  instTestReset();
}

}  // namespace
