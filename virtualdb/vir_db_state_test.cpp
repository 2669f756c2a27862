// The virtual-DB state machine: every rule of the transition table (which
// action runs and which state follows, for every state and every event,
// events 0 and 35 included), failed and missing actions, the end of a
// deletion, the serial id a context carries across events, and the two
// event threads with their queues.
#include "virtualdb/vir_db_state.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "virtualdb/vir_db_info.h"

namespace {

using A = VirDbAction;
// Records are made under this id alone; -150, used further down, has none on purpose, to reach the
// branch for an unknown database.
constexpr int32_t kStateDbId = -100;

// What the fakes saw, for the table test and the thread test.
std::mutex s_stateLock;
std::condition_variable s_stateChanged;
// Guarded by s_stateLock together with s_actionResult, because the event threads run the fakes in
// the later tests while the test thread reads.
std::vector<std::pair<int, uint16_t>> s_seen;  // action, event of the context
int32_t s_actionResult = 0;

// An action slot takes a plain function pointer that can carry no data, so each action gets its
// own instance. N is the enum value and tells afterwards which slot ran.
template <int N>
int32_t fake(VirDbOperContext *context) {
  int32_t result = 0;
  {
    // The inner block ends the lock before the wake-up, so a woken test thread need not wait for
    // it again. The event is copied here because the context is freed below.
    std::lock_guard<std::mutex> guard(s_stateLock);
    s_seen.emplace_back(N, context->event);
    result = s_actionResult;
  }
  s_stateChanged.notify_all();
  freeVirDbOperContext(context);  // an action owns its context in every case
  return result;
}

// Expands to one setVirDbAction call per value, 0 to Count-1, so an action added to the enum gets
// a fake without a change here.
template <int... N>
void fillAll(std::integer_sequence<int, N...>) {
  (setVirDbAction(static_cast<A>(N), fake<N>), ...);
}

// The slots outlive a single test; without this a fake would still be in place for whatever runs
// next in the process.
void clearAll() {
  for (int i = 0; i < static_cast<int>(A::Count); i++) setVirDbAction(static_cast<A>(i), nullptr);
}

class VirDbStateTest : public ::testing::Test {
 protected:
  // Only the registry is set up here, no event threads: most tests call virDbEventTrigger on their
  // own thread, and those that post to the queues run initVirDbOperHandleModule themselves.
  void SetUp() override {
    ASSERT_EQ(0, initVirDbInfoModule());
    fillAll(std::make_integer_sequence<int, static_cast<int>(A::Count)>());
    std::lock_guard<std::mutex> guard(s_stateLock);
    s_seen.clear();
    s_actionResult = 0;
  }
  // The event threads are joined first, so no action is running when the slots are emptied and the
  // registry goes away.
  void TearDown() override {
    (void)exitVirDbOperHandleModule();
    clearAll();
    (void)exitVirDbInfoModule();
  }
  // The first call creates the record and later calls only change its status. One write lock spans
  // lookup, insertion and update, as the list functions are called with the lock held.
  static void setRecord(uint32_t status) {
    writeLockVirDbInfoList();
    if (getVirDbInfoByDbId(kStateDbId) == nullptr) {
      auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
      memset(info, 0, sizeof(*info));
      info->virDbId = kStateDbId;
      (void)snprintf(info->virDbName, sizeof(info->virDbName), "vdb");
      (void)snprintf(info->dbType, sizeof(info->dbType), "t");
      (void)addVirDbInfoToList(info);
    }
    (void)updateVirDbStatus(kStateDbId, static_cast<uint16_t>(status));
    unLockVirDbInfoList();
  }
  // Gives -1 when there is no record, which cannot be mistaken for one of the statuses 0 to 4.
  static int32_t state() {
    uint32_t status = 0;
    return getStatObjState(kStateDbId, &status) == 0 ? static_cast<int32_t>(status) : -1;
  }
  // Hands over the calls and empties the list, so each call reports only what ran since the one
  // before; the table test needs this to count one action per event.
  static std::vector<std::pair<int, uint16_t>> seen() {
    std::lock_guard<std::mutex> guard(s_stateLock);
    std::vector<std::pair<int, uint16_t>> copy = s_seen;
    s_seen.clear();
    return copy;
  }
};

// The expected table is written out in full rather than taken from the implementation, so a
// changed rule has to be changed here as well.
TEST_F(VirDbStateTest, EveryRuleRunsItsActionAndSetsItsState) {
  struct Rule {
    A action;
    int32_t next;
  };
  // state -> event -> rule, as the operations of a virtual database run.
  const std::map<uint32_t, std::map<uint16_t, Rule>> rules = {
      {0,
       {{1, {A::InsertVirMetadbRecord, 0}},
        {3, {A::InsertVirMetadbRecordFail, 4}},
        {2, {A::InsertVirMetadbRecordSucc, 1}}}},
      {1,
       {{33, {A::CreateTables, 1}},
        {4, {A::CreateTables, 1}},
        {5, {A::CreateTablesFail, 1}},
        {6, {A::CreateTablesSucc, 1}},
        {7, {A::SetVirMetadbRecordCreated, 1}},
        {8, {A::SetVirMetadbRecordCreatedFail, 1}},
        {9, {A::SetVirMetadbRecordCreatedSucc, 2}}}},
      {2,
       {{16, {A::OpenVirDb, 2}},
        {17, {A::CloseVirDb, 2}},
        {18, {A::ReadVirDb, 2}},
        {19, {A::ReadVirDbSucc, 2}},
        {20, {A::ReadVirDbFail, 2}},
        {21, {A::WriteVirDb, 2}},
        {22, {A::WriteVirDbSucc, 2}},
        {23, {A::WriteVirDbFail, 2}},
        {24, {A::RegSubVirDb, 2}},
        {25, {A::RegSubVirDbSucc, 2}},
        {26, {A::RegSubVirDbFail, 2}},
        {27, {A::DelSubVirDb, 2}},
        {28, {A::DelSubVirDbSucc, 2}},
        {29, {A::DelSubVirDbFail, 2}},
        {30, {A::SyncSubVirDb, 2}},
        {31, {A::SyncSubVirDbSucc, 2}},
        {32, {A::SyncSubVirDbFail, 2}}}},
      {3,
       {{33, {A::DeleteTables, 3}},
        {7, {A::SetVirMetadbRecordDeleting, 3}},
        {8, {A::SetVirMetadbRecordDeletingFail, 3}},
        {9, {A::SetVirMetadbRecordDeletingSucc, 3}},
        {10, {A::DeleteTables, 3}},
        {11, {A::DeleteTablesFail, 3}},
        {12, {A::DeleteTablesSucc, 3}},
        {13, {A::DeleteVirMetadbRecord, 3}},
        {14, {A::DeleteVirMetadbRecordFail, 3}},
        {15, {A::DeleteVirMetadbRecordSucc, 4}},
        {19, {A::ReadVirDbSucc, 3}},
        {22, {A::WriteVirDbSucc, 3}}}},
      {4, {}},
  };
  // Five states by 36 events make 180 pairs, one of which is skipped. The status is set anew for
  // each pair, so a transition such as 0 to 1 by event 2 does not leak into the next one.
  for (uint32_t from = 0; from <= 4; from++) {
    for (uint16_t event = 0; event <= 35; event++) {
      SCOPED_TRACE("state " + std::to_string(from) + " event " + std::to_string(event));
      // This pair runs the built-in action, which removes the record and returns -1, so none of
      // the three outcomes checked below fits it. In the other states event 34 has no rule and is
      // dropped.
      if (from == 4 && event == 34) continue;  // the end of a deletion, below
      setRecord(from);
      VirDbOperContext *context = createVirDbOperContext(nullptr, 0, kStateDbId, event);
      ASSERT_NE(context, nullptr);
      int32_t ret = virDbEventTrigger(kStateDbId, event, context);
      std::vector<std::pair<int, uint16_t>> ran = seen();
      auto rule = rules.at(from).find(event);
      // 0 and 35 lie just outside the range 1 to 34 and are refused with -1, whereas an event
      // inside the range that has no rule in this state is dropped with 0.
      if (event == 0 || event == 35) {
        EXPECT_EQ(-1, ret);
        EXPECT_TRUE(ran.empty());
        EXPECT_EQ(static_cast<int32_t>(from), state());
      } else if (rule == rules.at(from).end()) {
        EXPECT_EQ(0, ret) << "an event without a rule is dropped";
        EXPECT_TRUE(ran.empty());
        EXPECT_EQ(static_cast<int32_t>(from), state());
      } else {
        EXPECT_EQ(0, ret);
        ASSERT_EQ(1u, ran.size());
        EXPECT_EQ(static_cast<int>(rule->second.action), ran[0].first);
        EXPECT_EQ(rule->second.next, state());
      }
    }
  }
}

TEST_F(VirDbStateTest, AFailedOrMissingActionLeavesTheState) {
  setRecord(KEMO_VIR_DB_STATUS_INIT);
  s_actionResult = -1;
  DbgLogCapture log;
  // Event 2 in state 0 would lead to state 1. As the action fails, the state stays 0 and the log
  // line names the 1 that was not reached.
  EXPECT_EQ(-1, virDbEventTrigger(kStateDbId, 2, createVirDbOperContext(nullptr, 0, kStateDbId, 2)));
  EXPECT_EQ(1u, seen().size());
  EXPECT_EQ(0, state());
  EXPECT_TRUE(log.contains("KEMO_VIR: trigger event(2),execte state(0) action failed,next state is (1)"));

  setVirDbAction(A::InsertVirMetadbRecordSucc, nullptr);
  // With the slot empty the same event counts as dropped: 0 instead of -1, and the trigger
  // consumes the context because no action did.
  EXPECT_EQ(0, virDbEventTrigger(kStateDbId, 2, createVirDbOperContext(nullptr, 0, kStateDbId, 2)));
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(0, state());
  EXPECT_TRUE(log.contains("ignore event(2),rule or action is NULL"));

  EXPECT_EQ(-1, virDbEventTrigger(-150, 1, createVirDbOperContext(nullptr, 0, -150, 1)));
  EXPECT_TRUE(log.contains("KEMO_VIR: get stateObj(-150) state failed,event(1)."));
}

TEST_F(VirDbStateTest, TheEndOfADeletionDropsTheRecord) {
  setRecord(KEMO_VIR_DB_STATUS_DELETING);
  // Event 15 moves the status from 3 to 4 with the record still there; only event 34 in state 4
  // takes the record out.
  EXPECT_EQ(0, virDbEventTrigger(kStateDbId, 15, createVirDbOperContext(nullptr, 0, kStateDbId, 15)));
  EXPECT_EQ(static_cast<int32_t>(KEMO_VIR_DB_STATUS_DELETED), state());
  EXPECT_EQ(-1, virDbEventTrigger(kStateDbId, 34, createVirDbOperContext(nullptr, 0, kStateDbId, 34)))
      << "the action reports failure: there is no state left to set";
  EXPECT_EQ(-1, state());
  EXPECT_EQ(0, getVirDbInfoCount());
}

// A step that posts itself again (a transport failure), then the next step.
std::vector<SerialId> s_ids;
// Run 1 posts event 4 again, run 2 posts event 7, and run 3 posts nothing and ends the context.
// That gives three recorded ids: two for the same step and one for the next.
int32_t repostingStep(VirDbOperContext *context) {
  std::lock_guard<std::mutex> guard(s_stateLock);
  s_ids.push_back(context->serialId);
  uint16_t next = s_ids.size() == 1 ? 4 : 7;
  // On the third run the size test short-circuits the post. A refused post leaves the context with
  // the caller, so both cases free it here.
  if (s_ids.size() == 3 || addVirDbOperEvent(context->virDbId, next, context) != 0) {
    freeVirDbOperContext(context);
  }
  s_stateChanged.notify_all();
  return 0;
}

TEST_F(VirDbStateTest, AContextGetsAFreshSerialIdOnlyWhenItsEventChanges) {
  VirDbOperContext *context = createVirDbOperContext(nullptr, 0, kStateDbId, 1);
  ASSERT_NE(context, nullptr);
  // Kept as a copy, because a successful post replaces the id inside the context.
  SerialId first = context->serialId;
  EXPECT_EQ(-1, addVirDbOperEvent(kStateDbId, 4, context)) << "no queue before the init row";
  EXPECT_EQ(1, compareKEMOSeriId(&first, &context->serialId)) << "a refused post leaves the context alone";
  EXPECT_EQ(1, context->event);

  setRecord(KEMO_VIR_DB_STATUS_CREATING);
  setVirDbAction(A::CreateTables, repostingStep);
  setVirDbAction(A::SetVirMetadbRecordCreated, repostingStep);
  s_ids.clear();
  ASSERT_EQ(0, initVirDbOperHandleModule());
  // The context was made with event 1, so posting 4 gives it a new id. The step's 4 after 4 keeps
  // that id, and 7 after 4 changes it again.
  ASSERT_EQ(0, addVirDbOperEvent(kStateDbId, 4, context));
  std::unique_lock<std::mutex> guard(s_stateLock);
  // The lock stays held after the wait, so the comparisons below read s_ids while no step can
  // change it. compareKEMOSeriId gives 1 for equal ids.
  ASSERT_TRUE(s_stateChanged.wait_for(guard, std::chrono::seconds(10), [] { return s_ids.size() == 3; }));
  EXPECT_EQ(0, compareKEMOSeriId(&first, &s_ids[0])) << "posted with a new event";
  EXPECT_EQ(1, compareKEMOSeriId(&s_ids[0], &s_ids[1])) << "the same step again keeps its id";
  EXPECT_EQ(0, compareKEMOSeriId(&s_ids[1], &s_ids[2]));
}

TEST_F(VirDbStateTest, BothQueuesRunTheirEventsInOrderOnTheirThreads) {
  setRecord(KEMO_VIR_DB_STATUS_CREATED);
  ASSERT_EQ(0, initVirDbOperHandleModule());
  VirDbOperContext *context = createVirDbOperContext(nullptr, 0, kStateDbId, KEMO_VIR_EVENT_SCAN);
  ASSERT_EQ(0, addVirDbOperEvent(kStateDbId, KEMO_VIR_EVENT_SCAN, context));
  std::vector<uint16_t> posted = {KEMO_VIR_EVENT_SUBSCRIBE,   KEMO_VIR_EVENT_OPEN,
                                  KEMO_VIR_EVENT_UNSUBSCRIBE, KEMO_VIR_EVENT_WRITE,
                                  KEMO_VIR_EVENT_RESUBSCRIBE, KEMO_VIR_EVENT_CLOSE};
  for (uint16_t event : posted) {
    // The contexts are made with event 0 and the post stores the real one; the fakes record the
    // event from the context, so a post that did not store it would show up as 0.
    ASSERT_EQ(0, addVirDbOperEvent(kStateDbId, event, createVirDbOperContext(nullptr, 0, kStateDbId, 0)));
  }
  std::unique_lock<std::mutex> guard(s_stateLock);
  ASSERT_TRUE(s_stateChanged.wait_for(guard, std::chrono::seconds(10), [] { return s_seen.size() == 7; }));
  std::vector<uint16_t> ordinary;
  std::vector<uint16_t> sub;
  // The two threads interleave freely, so only the order within each queue can be checked. Events
  // 24 to 32 belong to the subscription queue and the rest to the other.
  for (const auto &[action, event] : s_seen) (event >= 24 && event <= 32 ? sub : ordinary).push_back(event);
  guard.unlock();
  EXPECT_EQ((std::vector<uint16_t>{18, 16, 21, 17}), ordinary);
  EXPECT_EQ((std::vector<uint16_t>{24, 27, 30}), sub);
  // The last fake may signal before its trigger has stored the next state. That does not matter
  // here, since the rules used all lead from state 2 back to state 2.
  EXPECT_EQ(static_cast<int32_t>(KEMO_VIR_DB_STATUS_CREATED), state());
}

}  // namespace
