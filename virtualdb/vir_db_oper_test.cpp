// The virtual-DB operations on the real state machine, with the own node's
// server played by the test: what each creation and deletion step writes,
// how each answer moves the virtual database on (a key that exists or is
// missing counts as done, a refusal leaves it for the next start), and a
// step that was not answered sent again, with the same serial id, no sooner
// than the pause.
#include "virtualdb/vir_db_oper.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "instance/inst_manager.h"
#include "messaging/result_payload.h"
#include "messaging/set_payload.h"
#include "platform/kemo_mem.h"
#include "platform/test_tmpdir.h"
#include "syslib/vask/vask.h"
#include "transaction/op_check.h"
#include "virtualdb/vir_db_info.h"
#include "virtualdb/vir_db_state.h"

namespace {

// The ids reappear in the expected request texts: 4 and 7 lead each text as the database written
// to, and -100 is the row key and, without its sign, part of table names such as T_100_0.
constexpr int32_t kMetaDbId = 4;
constexpr int32_t kRealDbId = 7;
constexpr int32_t kVirDbId = -100;

// One request the operations sent, as the test's server sees it.
struct Sent {
  std::string text;  // "dbId|op:table:key:column:schema|..."
  SerialId serialId;
  std::chrono::steady_clock::time_point at;
  // The callback and userData are kept so that a test can answer later, from its own thread. Until
  // then userData is the operation's context, which only this entry refers to.
  int32_t (*callback)(int32_t, ArchiveObj *, void *);
  void *userData;
};

// Guards s_sent, which the event threads fill through fakeSend while the test thread takes from
// it.
std::mutex s_lock;
std::condition_variable s_changed;
std::deque<Sent> s_sent;

// Walks the archive from its first operation and turns it into one comparable line. A request for
// table T_100_0 with no key or column and schema T, under opcode 89, becomes "|89:T_100_0:::T"; a
// schema equal to the table is left out, as in "|44:vir_db_record:-100:".
std::string describe(ArchiveObj *archive, SerialId *serialId) {
  std::string text;
  mvArchiveObjFristOperPos(archive);
  uint64_t opcode = 0;
  while (IArchiveStartObjOper(archive, &opcode) == 0) {
    if (opcode == SET_OP_DBID) {
      int32_t dbId = 0;
      EXPECT_EQ(0, getSetDBIdFromArch(archive, &dbId));
      text += std::to_string(dbId);
    } else if (opcode == SET_OP_SERIID) {
      const SerialId *id = nullptr;
      EXPECT_EQ(0, getSetSeriIdFromArch(archive, &id));
      if (id != nullptr) memcpy(serialId, id, sizeof(*serialId));
    } else if (opcode == SET_OP_TABLE_NAMES) {
      // Only the presence of the table names is noted, as a fixed mark; the names themselves are
      // not compared.
      text += "|40";
    } else {
      SetItem item{};
      EXPECT_EQ(0, getSetOpFromArch(archive, &item));
      std::string table = item.table ? item.table : "";
      std::string schema = item.schema ? item.schema : "";  // the table when the request has none
      text += "|" + std::to_string(opcode) + ":" + table + ":" + (item.key ? item.key : "") + ":" +
              (item.column ? item.column : "") + (schema != table ? ":" + schema : "");
    }
  }
  return text;
}

// Returning 0 tells the action that its request is on its way, so the context stays with the
// pending request until the callback runs. The archive is read during the call, and only copies go
// into s_sent.
int32_t fakeSend(uint16_t, ArchiveObj *archive, uint64_t opcode,
                 int32_t (*callback)(int32_t, ArchiveObj *, void *), void *userData, uint32_t) {
  EXPECT_EQ(45u, opcode);
  Sent sent{};
  sent.text = describe(archive, &sent.serialId);
  sent.at = std::chrono::steady_clock::now();
  sent.callback = callback;
  sent.userData = userData;
  {
    std::lock_guard<std::mutex> guard(s_lock);
    s_sent.push_back(sent);
  }
  // Wakes nextSent, and also cuts short the polling pause in statusBecomes, which waits on the
  // same condition.
  s_changed.notify_all();
  return 0;
}

class VirDbOperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_catalogue = m_dir.join("catalogue");
    // Type tv has the two tables T and U, which is why every create or drop request expected below
    // names two tables.
    writeTestFile(m_catalogue,
                  "catalogue 1\n"
                  "type kemo_vir_metadata priority=2 flags=read-cache\n"
                  "table vir_db_record key=dbid\n"
                  "column dbid type=string size=16\n"
                  "type tv priority=2 flags=virtual-db,real-db\n"
                  "table T key=k\n"
                  "column k type=string size=64\n"
                  "table U key=k\n"
                  "column k type=string size=64\n");
    vaskTestSetCataloguePath(m_catalogue.c_str());
    ASSERT_EQ(0, initVASKManager());
    instTestReset();
    addDb(kMetaDbId, KEMO_VIR_METADB_NAME, "kemo_vir_metadata", 0);
    addDb(kRealDbId, "realdb_tv_0", "tv", KEMO_DB_VIR_OPTION_REAL);
    ASSERT_EQ(0, initVirDbInfoModule());
    ASSERT_EQ(0, initVirDbOperHandleModule());
    // The slots are filled and the send replaced before a test posts its first event, so no step
    // is ignored for an empty slot and none goes to the server's own send.
    regVirDbOperActions(true);
    virDbOperTestSetSend(fakeSend);
    std::lock_guard<std::mutex> guard(s_lock);
    s_sent.clear();
  }
  void TearDown() override {
    // Whatever is still waiting for an answer is answered as lost.
    (void)exitVirDbOperHandleModule();
    // The exit above has joined the event threads, so no action on them can meet an emptied slot
    // or the restored send.
    regVirDbOperActions(false);
    virDbOperTestSetSend(nullptr);
    {
      std::lock_guard<std::mutex> guard(s_lock);
      // No callback will run for these requests, so their contexts are freed here directly,
      // without a reply.
      for (Sent &sent : s_sent) freeVirDbOperContext(static_cast<VirDbOperContext *>(sent.userData));
      s_sent.clear();
    }
    (void)exitVirDbInfoModule();
    instTestReset();
    (void)kemoVASKExit();
    vaskTestSetCataloguePath(nullptr);
  }
  // A fatal assertion in this and the other void helpers ends only the helper; the test body
  // carries on.
  static void addDb(int32_t dbId, const char *name, const char *type, uint32_t virOption) {
    DbInstance inst{};
    (void)snprintf(inst.dbName, sizeof(inst.dbName), "%s", name);
    (void)snprintf(inst.dbType, sizeof(inst.dbType), "%s", type);
    inst.dbId = dbId;
    inst.paxosId = -1;
    inst.virOption = virOption;
    ASSERT_EQ(0, instTestAddDbInst(&inst, nullptr));
  }
  // Puts the record into the registry directly in the wanted status, so that a test can begin at
  // any step without running the earlier ones.
  static void addVirDb(uint32_t status) {
    auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
    ASSERT_NE(info, nullptr);
    memset(info, 0, sizeof(*info));
    info->virDbId = kVirDbId;
    (void)snprintf(info->virDbName, sizeof(info->virDbName), "v1");
    (void)snprintf(info->dbType, sizeof(info->dbType), "tv");
    info->realDbId = kRealDbId;
    (void)snprintf(info->realDbName, sizeof(info->realDbName), "realdb_tv_0");
    info->status = status;
    writeLockVirDbInfoList();
    ASSERT_EQ(0, addVirDbInfoToList(info));
    unLockVirDbInfoList();
  }
  static void post(uint16_t event) {
    // The context is made for the same event it is queued with, so queuing leaves its serial id
    // alone. With no client message there is nobody to reply to when it is dropped.
    VirDbOperContext *context = createVirDbOperContext(nullptr, 0, kVirDbId, event);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(0, addVirDbOperEvent(kVirDbId, event, context));
  }
  // The next request sent, waited for (10 s); false when none came.
  static bool nextSent(Sent *out) {
    std::unique_lock<std::mutex> guard(s_lock);
    if (!s_changed.wait_for(guard, std::chrono::seconds(10), [] { return !s_sent.empty(); })) return false;
    *out = s_sent.front();
    // Taking an entry out makes the caller responsible for answering it: TearDown frees only the
    // contexts of requests still in s_sent.
    s_sent.pop_front();
    return true;
  }
  // Answers a request: result, or not at all (a transport failure).
  static void answer(const Sent &sent, int32_t result, bool lost = false) {
    // The two forms reach the callback differently: a lost request is transport result -1 with no
    // archive, a refusal is transport result 0 with the code inside the archive. Either way the
    // callback takes over the context, so a Sent must be answered only once.
    if (lost) {
      (void)sent.callback(-1, nullptr, sent.userData);
    } else {
      (void)sent.callback(0, createAckArchive(result, 45), sent.userData);
    }
  }
  // The status of the record (-1: none), once it is want or after 10 s.
  static int32_t statusBecomes(int32_t want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int32_t status = -1;
    // A status change signals nothing, so the registry is polled about every 5 ms. The last status
    // read is returned even after the deadline, which lets the caller's EXPECT show the wrong
    // value.
    do {
      uint32_t state = 0;
      status = getStatObjState(kVirDbId, &state) == 0 ? static_cast<int32_t>(state) : -1;
      if (status == want) break;
      std::unique_lock<std::mutex> guard(s_lock);
      s_changed.wait_for(guard, std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return status;
  }

  TestTmpDir m_dir;
  std::string m_catalogue;
};

const std::string kInsert =
    "4|42:vir_db_record:-100:dbName|42:vir_db_record:-100:status|42:vir_db_record:-100:realDbId"
    "|42:vir_db_record:-100:realDbName|42:vir_db_record:-100:dbType|42:vir_db_record:-100:sn|40";
const std::string kCreateTables = "7|89:T_100_0:::T|89:U_100_0:::U|40";
// The written value is not part of the text, so this one string covers both marking the row
// created and marking it deleting.
const std::string kStatus = "4|43:vir_db_record:-100:status|40";
const std::string kDeleteTables = "7|90:T_100_0:::T|90:U_100_0:::U|40";
const std::string kDeleteRow = "4|44:vir_db_record:-100:|40";

TEST_F(VirDbOperTest, ACreationWritesItsRowItsTablesAndItsStatusAndALostStepIsResentAfterThePause) {
  addVirDb(KEMO_VIR_DB_STATUS_INIT);
  post(KEMO_VIR_EVENT_CREATE);
  Sent first{};
  ASSERT_TRUE(nextSent(&first));
  EXPECT_EQ(kInsert, first.text);
  answer(first, 0, true);
  Sent again{};
  ASSERT_TRUE(nextSent(&again));
  EXPECT_EQ(kInsert, again.text);
  // The comparison yields 1 for equal ids and 0 for different ones, unlike memcmp.
  EXPECT_EQ(1, compareKEMOSeriId(&first.serialId, &again.serialId)) << "a resent step keeps its serial id";
  // Both times are taken in fakeSend, so the span also includes the time until the loss was
  // reported; only the lower bound of 200 ms is checked.
  EXPECT_GE(again.at - first.at, std::chrono::milliseconds(KEMO_VIR_RESEND_PAUSE_MS));
  answer(again, 5);  // the first copy was written after all

  Sent tables{};
  ASSERT_TRUE(nextSent(&tables));
  EXPECT_EQ(kCreateTables, tables.text);
  EXPECT_EQ(0, compareKEMOSeriId(&first.serialId, &tables.serialId)) << "each step has its own serial id";
  EXPECT_EQ(static_cast<int32_t>(KEMO_VIR_DB_STATUS_CREATING), statusBecomes(KEMO_VIR_DB_STATUS_CREATING));
  answer(tables, 5);  // tables already there

  Sent status{};
  ASSERT_TRUE(nextSent(&status));
  EXPECT_EQ(kStatus, status.text);
  answer(status, 0);
  // The status is written on the event thread some time after the answer, so it has to be waited
  // for.
  EXPECT_EQ(static_cast<int32_t>(KEMO_VIR_DB_STATUS_CREATED), statusBecomes(KEMO_VIR_DB_STATUS_CREATED));
}

// Code 6 on the drop and on the row delete means already gone and must let the deletion go on to
// its next step.
TEST_F(VirDbOperTest, ADeletionMarksTheRowDropsTheTablesAndRemovesTheRecord) {
  addVirDb(KEMO_VIR_DB_STATUS_DELETING);
  post(KEMO_VIR_EVENT_SET_STATUS);
  const struct {
    const std::string &text;
    int32_t result;
  } steps[] = {{kStatus, 0}, {kDeleteTables, 6}, {kDeleteRow, 6}};
  for (const auto &step : steps) {
    Sent sent{};
    ASSERT_TRUE(nextSent(&sent)) << step.text;
    EXPECT_EQ(step.text, sent.text);
    answer(sent, step.result);
  }
  EXPECT_EQ(-1, statusBecomes(-1)) << "the finish event removed the record";
}

// Each case answers the earlier steps with 0 and the last with 3. A refused row leaves no record,
// since nothing was written; a later refusal leaves status 1 (creating) or 3 (deleting), from
// which a resume event starts again at the table step.
TEST_F(VirDbOperTest, ARefusedStepEndsTheOperationWhereTheNextStartFindsIt) {
  struct Case {
    const char *name;
    uint32_t status;
    uint16_t event;
    std::vector<std::string> answered;  // steps answered 0 before the refused one
    std::string refused;
    int32_t after;  // the status then, -1 for no record
  };
  const Case cases[] = {
      {"row refused", KEMO_VIR_DB_STATUS_INIT, KEMO_VIR_EVENT_CREATE, {}, kInsert, -1},
      {"tables refused", KEMO_VIR_DB_STATUS_INIT, KEMO_VIR_EVENT_CREATE, {kInsert}, kCreateTables, 1},
      {"resumed tables refused", KEMO_VIR_DB_STATUS_CREATING, KEMO_VIR_EVENT_RESUME, {}, kCreateTables, 1},
      {"status refused", KEMO_VIR_DB_STATUS_CREATING, 4, {kCreateTables}, kStatus, 1},
      {"drop refused", KEMO_VIR_DB_STATUS_DELETING, KEMO_VIR_EVENT_RESUME, {}, kDeleteTables, 3},
      {"row delete refused",
       KEMO_VIR_DB_STATUS_DELETING,
       KEMO_VIR_EVENT_RESUME,
       {kDeleteTables},
       kDeleteRow,
       3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one id, and most of them leave their record behind, so it is removed before
    // the next is added. The first case finds none, hence the ignored result.
    writeLockVirDbInfoList();
    (void)delVirDbInfoFromList(kVirDbId);
    unLockVirDbInfoList();
    addVirDb(c.status);
    post(c.event);
    for (const std::string &step : c.answered) {
      Sent sent{};
      ASSERT_TRUE(nextSent(&sent));
      EXPECT_EQ(step, sent.text);
      answer(sent, 0);
    }
    Sent sent{};
    ASSERT_TRUE(nextSent(&sent));
    EXPECT_EQ(c.refused, sent.text);
    answer(sent, 3);
    EXPECT_EQ(c.after, statusBecomes(c.after));
    // Nothing more is sent for it: the next request would be the next step.
    std::unique_lock<std::mutex> guard(s_lock);
    // 300 ms is longer than the 200 ms resend pause, so a refusal wrongly handled as a lost
    // request would show up here too.
    EXPECT_FALSE(s_changed.wait_for(guard, std::chrono::milliseconds(300), [] { return !s_sent.empty(); }));
  }
}

}  // namespace
