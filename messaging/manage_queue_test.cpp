// Manage-message queues and query replies. Without the bus: the busy path
// counted attempt by attempt (passes run by the test, the retry sleep
// replaced), a full queue refusing as a failure, records the dispatch does not
// know, acknowledgements never retried, and a dropped snapshot acknowledgement
// waking its reporter. Over the real bus: the answers of the subscription
// handlers and of every query reply, and the worker threads of the init row.
// The subsystems the queues call are replaced by scripted fakes.
#include "messaging/manage_queue.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/dbctl_payload.h"
#include "messaging/manage_msg.h"
#include "messaging/payload_test_util.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_reply.h"
#include "messaging/serv_test_bus.h"
#include "messaging/wait_context.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "state/serv_state.h"
#include "state/serv_test_log.h"
#include "syslib/rpm/rpm.h"

namespace {

// ---- scripted subsystems ------------------------------------------------------------------

// What a fake handler does with a request it does not report busy.
enum class Answer { None, Ok };

// Script and tally for the fakes. The lock covers `results`, `otherwise` and `calls` in
// nextResult; the other fields are plain, so a test whose worker threads are running must set them
// before it queues the request that uses them.
struct Fake {
  std::mutex lock;
  std::deque<int32_t> results;  // next results of the request and ack handlers; empty: `otherwise`
  int32_t otherwise = 0;
  // Looked at by fakeSub only when its result is 0. Ok replies under `answerOpcode`, None just
  // frees the request.
  Answer answer = Answer::None;
  uint64_t answerOpcode = 0;
  int calls = 0;
  int versionCalls = 0;
  bool versionsEqual = true;
  int32_t backupResult = 0;
  int32_t cfgdbResult = 0;
  int32_t filesResult = 0;
  int sleeps = 0;
  uint32_t sleepTicks = 0;
};
// The running fixture's m_fake. The hand-offs take no context argument, so this is how the fakes
// find their script. They dereference it unchecked, so it has to be set while they are registered.
Fake *s_fake = nullptr;

// Counts the call, then takes the next scripted result, or `otherwise` once the script is used up.
// With results {4, 4, 4} and `otherwise` 0, calls one to three report busy and the fourth returns
// 0.
int32_t nextResult() {
  std::lock_guard<std::mutex> guard(s_fake->lock);
  s_fake->calls++;
  if (s_fake->results.empty()) {
    return s_fake->otherwise;
  }
  int32_t result = s_fake->results.front();
  s_fake->results.pop_front();
  return result;
}

// A subscription handler: 0 means it answered (and so consumed) the request.
int32_t fakeSub(void *message, ArchiveObj *archive) {
  (void)archive;
  int32_t result = nextResult();
  // Any other result leaves the message alone: a busy one is needed for the next attempt, and a
  // failed one is still to be answered by the caller.
  if (result == 0) {
    if (s_fake->answer == Answer::Ok) {
      servReplyProcessResult(0, message, s_fake->answerOpcode);
    } else {
      freeRemoteProcessMsg(message);
    }
  }
  return result;
}

// An acknowledgement handler takes over what it is given, except when it
// (wrongly) reports busy.
int32_t fakeAck(int32_t result, ArchiveObj *reply, void *userData) {
  (void)result;
  int32_t ret = nextResult();
  if (ret != MANAGE_MSG_BUSY) {
    freeArchiveObj(reply);
    // The user data is released as library memory, so a test using this fake has to pass null or a
    // block from allocKemoMem, not the address of a local.
    if (userData != nullptr) {
      freeKemoMemSub(userData);
    }
  }
  return ret;
}

// Hands out a fresh heap copy that nothing here frees, so it passes to the caller. On a scripted
// failure `*text` is not written.
int32_t fakeFiles(char **text) {
  if (s_fake->filesResult != 0) {
    return s_fake->filesResult;
  }
  // An array rather than a pointer, so sizeof counts the terminating zero and the copy below is a
  // complete string.
  const char listing[] = "fileId:0, fileName:kemo_backup_1\n";
  *text = static_cast<char *>(allocKemoMem(sizeof(listing)));
  memcpy(*text, listing, sizeof(listing));
  return 0;
}

int32_t fakeBackup(void) { return s_fake->backupResult; }

// Needs room for 7 bytes at `name`, six characters and the terminator. On a scripted failure none
// of the three outputs is written.
int32_t fakeCfgdbInfo(char *name, uint32_t *schemaVersion, uint64_t *time) {
  if (s_fake->cfgdbResult != 0) {
    return s_fake->cfgdbResult;
  }
  strcpy(name, "Prod A");
  *schemaVersion = 20170937;
  *time = 1700000000;
  return 0;
}

// Counts without the lock, so the tally is meant for tests that call the query reply on their own
// thread.
bool fakeVersionsEqual(void) {
  s_fake->versionCalls++;
  return s_fake->versionsEqual;
}

// Returns at once and records the request. The counters are not locked, so this fits passes run by
// the test itself; the worker test uses noSleep.
void fakeSleep(uint32_t ticks) {
  s_fake->sleeps++;
  s_fake->sleepTicks = ticks;
}

// Touches no shared state because the conflict worker's thread runs it.
void noSleep(uint32_t ticks) { (void)ticks; }

// Handler calls so far, read under the fake's lock (workers write them).
int callsSoFar() {
  std::lock_guard<std::mutex> guard(s_fake->lock);
  return s_fake->calls;
}

// The fakes stand in for the subsystems' registered hand-offs.
void registerFakes() {
  // The three subscription slots share fakeSub and the three acknowledgement slots share fakeAck,
  // so `calls` adds up all of them. A test tells handlers apart by the opcode it queues, not by
  // the count.
  ServHandOffs &h = g_servHandOffs;
  h.regSub.store(fakeSub);
  h.delSub.store(fakeSub);
  h.addAllRegSub.store(fakeSub);
  h.regPubInfoAck.store(fakeAck);
  h.syncSnapshotAck.store(fakeAck);
  h.syncDbVersAck.store(fakeAck);
  h.getAllBackupFiles.store(fakeFiles);
  h.backupCfgDb.store(fakeBackup);
  h.getCfgdbBackupInfo.store(fakeCfgdbInfo);
  h.versionsEqual.store(fakeVersionsEqual);
}

// A request message as the bus would hand it over, with an archive payload.
void *requestMessage(uint64_t opcode) {
  // The archive lives only in this function, so its bytes are copied into a message of the kind
  // that freeRemoteProcessMsg releases. Whoever gets the message owns it until a queue or handler
  // takes it.
  ArchivePtr archive(createArchiveObj());
  OArchiveStartObjOper(archive.get(), opcode);
  archive->ops->putU16(archive.get(), 15, 0);
  std::vector<uint8_t> bytes = archiveBytes(archive.get());
  void *message = allocRemoteProcessMsg(static_cast<uint32_t>(bytes.size()));
  memcpy(message, bytes.data(), bytes.size());
  return message;
}

// Asks the RPM library for the length, so tests queue the payload size recorded for the message
// instead of repeating it.
uint32_t lengthOf(void *message) {
  RpmInfo info{};
  getRpmInfo(message, &info);
  return info.length;
}

// ---- the queues, passes run by the test ------------------------------------------------------

class ManageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script has to be in place before the fakes are registered, since they use it without a
    // check.
    s_fake = &m_fake;
    registerFakes();
    manageQueueTestSetRetrySleep(fakeSleep);
    // No workers are started, so each pass runs on the test's thread and the counters can be read
    // without the lock.
    ASSERT_EQ(manageQueueTestInitQueues(), 0);
    // Not working: a request dropped here is freed instead of answered.
    servStateTestReset();
    setKemoServState(KEMO_READY_STATE);
  }
  void TearDown() override {
    // Queued records are released first, while the test's server state still decides whether their
    // messages are freed or answered. The hand-offs are cleared before s_fake becomes null, so no
    // registered fake is left with a null script.
    manageQueueTestDestroyQueues();
    manageQueueTestSetRetrySleep(nullptr);
    servHandOffsTestClear();
    servStateTestReset();
    s_fake = nullptr;
  }

  // Not used by name: the tests read the captured lines through the static functions of
  // ServLogCapture.
  ServLogCapture m_log;
  Fake m_fake;
};

// The first attempt is made by the manage pass, the others by conflict passes. With 15 busy
// answers, that is 1 call plus 15 passes, the last of which gets 0: 16 calls. With 39 it is 1 + 39
// = 40 calls and the last still succeeds. With 40, the 40th conflict pass calls no handler and
// drops the record, so 40 passes still give 40 calls.
TEST_F(ManageQueueTest, BusyRequestIsTriedFortyTimesThenDropped) {
  struct Case {
    int busy;   // attempts that find the database busy before it is ready
    int calls;  // handler calls in all
    int conflictPasses;
    bool dropped;
  } cases[] = {
      {0, 1, 0, false},    {1, 2, 1, false},   {15, 16, 15, false},
      {39, 40, 39, false}, {40, 40, 40, true}, {1000, 40, 40, true},
  };
  for (const Case &c : cases) {
    ServLogCapture::clear();
    // For 40, the script holds exactly 40 busy answers and then turns to 0, so a 41st call would
    // succeed and show up in the count. For 1000, the script is capped at 40 and `otherwise` keeps
    // the database busy for good.
    m_fake.results.assign(static_cast<size_t>(std::min(c.busy, 40)), MANAGE_MSG_BUSY);
    m_fake.otherwise = c.busy > 40 ? MANAGE_MSG_BUSY : 0;
    m_fake.calls = 0;
    m_fake.sleeps = 0;
    void *message = requestMessage(MANAGE_OP_REG_SUB);
    // From here the queue owns the message, which is why each case builds a new one.
    ASSERT_EQ(addManageMsgToQueue(MANAGE_OP_REG_SUB, message, lengthOf(message), 0, nullptr, nullptr), 0);
    startProcManagerMsg();
    for (int pass = 0; pass < c.conflictPasses; pass++) {
      startProcManagerConflictMsg();
    }
    EXPECT_EQ(m_fake.calls, c.calls) << c.busy;
    // The pass that drops the record has slept too, so sleeps follow the passes and not the
    // handler calls.
    EXPECT_EQ(m_fake.sleeps, c.conflictPasses) << c.busy;
    EXPECT_EQ(fetchManagerConflictMsgFromQueue(), nullptr) << c.busy;
    EXPECT_EQ(ServLogCapture::count("KEMO server proc client Reg retry for max times."), c.dropped ? 1u : 0u);
  }
  EXPECT_EQ(m_fake.sleepTicks, 20u);  // 200 ms before every conflict fetch
}

// Both add functions are held to the same rule: the 10001st record is refused with -1 and one log
// line, and the reply and context stay with the caller.
TEST_F(ManageQueueTest, FullQueueRefusesAndLeavesEverythingWithTheProducer) {
  struct Case {
    const char *line;
    int32_t (*add)(uint64_t, void *, uint32_t, int32_t, ArchiveObj *, void *);
  } cases[] = {
      {"Add manage msg to queue failed, opCode=64.", addManageMsgToQueue},
      {"Add manage msg ack to queue failed, opCode=64.", addManageMsgAckToQueue},
  };
  for (const Case &c : cases) {
    // The fillers carry no pointers, so they only take up room. No pass is run; TearDown releases
    // them.
    for (uint32_t i = 0; i < MANAGE_QUEUE_CAPACITY; i++) {
      ASSERT_EQ(c.add(MANAGE_OP_PUB_ACK, nullptr, 0, 0, nullptr, nullptr), 0) << i;
    }
    ArchiveObj *reply = createArchiveObj();
    SyncContext *context = allocSyncContext();
    EXPECT_EQ(c.add(MANAGE_OP_SYNC_SNAPSHOT_ACK, nullptr, 0, 0, reply, context), -1);
    EXPECT_EQ(ServLogCapture::count(c.line), 1u);
    // Still the producer's: freeing them here must be their only free.
    freeArchiveObj(reply);
    freeSyncContext(context);
  }
}

TEST_F(ManageQueueTest, BusyRequestThatCannotEnterTheConflictQueueIsDropped) {
  for (uint32_t i = 0; i < MANAGE_QUEUE_CAPACITY; i++) {
    // The conflict queue takes over the record itself, so each filler is its own heap block,
    // released when the queues are destroyed.
    ManageMsg *filler = static_cast<ManageMsg *>(allocKemoMem(sizeof(ManageMsg)));
    ASSERT_EQ(addManageConflictMsgToQueue(filler), 0);
  }
  m_fake.otherwise = MANAGE_MSG_BUSY;
  void *message = requestMessage(MANAGE_OP_DEL_SUB);
  ASSERT_EQ(addManageMsgToQueue(MANAGE_OP_DEL_SUB, message, lengthOf(message), 0, nullptr, nullptr), 0);
  startProcManagerMsg();
  // One attempt and no more. Retries is raised before the record is queued, so the refused add
  // already reports 1.
  EXPECT_EQ(m_fake.calls, 1);
  EXPECT_EQ(ServLogCapture::count("Add manage msg to queue failed, retryTimes=1."), 1u);
  // The record does not go back to the manage queue either, which would retry it without the 200
  // ms wait.
  EXPECT_EQ(fetchManagerMsgFromQueue(), nullptr);
}

// 12 is not among the opcodes of the dispatch. The record carries a message, a reply and user data
// at once, so the release has to deal with all three kinds of pointer.
TEST_F(ManageQueueTest, RecordWithUnknownOpcodeIsLoggedAndReleased) {
  void *message = requestMessage(12);
  void *userData = allocKemoMem(16);
  ASSERT_EQ(addManageMsgToQueue(12, message, lengthOf(message), 0, createArchiveObj(), userData), 0);
  startProcManagerMsg();
  EXPECT_EQ(m_fake.calls, 0);
  EXPECT_EQ(ServLogCapture::count("KEMO server proc manager msg failed, opcoede = 12"), 1u);
  EXPECT_EQ(fetchManagerConflictMsgFromQueue(), nullptr);
}

// The handler reports busy, which would send a record of the manage queue to the conflict queue.
// Here it must end after one call, with both the conflict and the acknowledgement queue empty.
TEST_F(ManageQueueTest, AcknowledgementIsNeverRetried) {
  m_fake.otherwise = MANAGE_MSG_BUSY;
  ArchiveObj *reply = createArchiveObj();
  void *context = allocKemoMem(32);
  ASSERT_EQ(addManageMsgAckToQueue(MANAGE_OP_PUB_ACK, nullptr, 0, 0, reply, context), 0);
  startProcManagerMsgAck();
  EXPECT_EQ(m_fake.calls, 1);
  EXPECT_EQ(fetchManagerConflictMsgFromQueue(), nullptr);
  EXPECT_EQ(fetchManagerMsgAckFromQueue(), nullptr);
  // The handler kept them by answering busy; nobody else frees them.
  freeArchiveObj(reply);
  freeKemoMemSub(context);
}

// The snapshot acknowledgement travels through the manage queue, so unlike the publication
// acknowledgement it is retried. Its reporter waits on the context, so dropping the record has to
// post that context with a failure or the wait would not end.
TEST_F(ManageQueueTest, DroppedSnapshotAcknowledgementWakesItsReporterWithMinusOne) {
  m_fake.otherwise = MANAGE_MSG_BUSY;
  SyncContext *context = allocSyncContext();
  ASSERT_NE(context, nullptr);
  // Set to success first, so the -1 checked below can only come from the drop.
  context->result = 0;
  ASSERT_EQ(addManageMsgToQueue(MANAGE_OP_SYNC_SNAPSHOT_ACK, nullptr, 0, 0, createArchiveObj(), context), 0);
  startProcManagerMsg();
  // 39 of these passes call the handler, which with the manage pass makes 40 calls; the last pass
  // drops the record.
  for (uint64_t pass = 0; pass < MANAGE_MSG_MAX_RETRIES; pass++) {
    startProcManagerConflictMsg();
  }
  EXPECT_EQ(m_fake.calls, 40);
  // The result is read only after the wait has returned. The context still belongs to the
  // reporter, which frees it.
  ASSERT_EQ(waitSyncContext(context), 0);
  EXPECT_EQ(context->result, -1);
  freeSyncContext(context);
}

TEST_F(ManageQueueTest, UnreadableRequestsAreReleasedWithoutReachingTheHandler) {
  int32_t (*handlers[])(void *, uint32_t) = {procKemoRegSubMsg, procKemoDelSubMsg, procKemoAddAllRegMsg};
  for (auto handler : handlers) {
    EXPECT_EQ(handler(nullptr, 0), -1);
    void *garbage = allocRemoteProcessMsg(5);
    memset(garbage, 0xA5, 5);
    EXPECT_EQ(handler(garbage, 5), -1);  // the message is gone: freed, as the state is not working
  }
  // No call was counted, so the payload is decoded before the hand-off is reached.
  EXPECT_EQ(m_fake.calls, 0);
  EXPECT_EQ(procKemoServManageMsg(nullptr), -1);
}

TEST_F(ManageQueueTest, AddingWithoutQueuesFails) {
  manageQueueTestDestroyQueues();
  EXPECT_EQ(addManageMsgToQueue(MANAGE_OP_REG_SUB, nullptr, 0, 0, nullptr, nullptr), -1);
  EXPECT_EQ(addManageMsgAckToQueue(MANAGE_OP_PUB_ACK, nullptr, 0, 0, nullptr, nullptr), -1);
  // A local is good enough here: a refused add leaves the record with the caller, so nothing tries
  // to free it.
  ManageMsg record{};
  EXPECT_EQ(addManageConflictMsgToQueue(&record), -1);
  // The manage and conflict adds log the same text, hence 2; the acknowledgement add has a line of
  // its own.
  EXPECT_EQ(ServLogCapture::count("KEMO manage msg queue is null."), 2u);
  EXPECT_EQ(ServLogCapture::count("KEMO manage msg ack queue is null."), 1u);
  // Recreated so that TearDown finds the queues as SetUp left them.
  ASSERT_EQ(manageQueueTestInitQueues(), 0);
}

// What the publication's acknowledgement hand-off was given.
std::atomic<int> s_pubAckCalls{0};
std::atomic<int32_t> s_pubAckResult{0};
std::atomic<void *> s_pubAckContext{nullptr};

// Frees the reply but, unlike fakeAck, leaves the user data alone, because the test passes the
// address of a local variable.
int32_t recordPubAck(int32_t result, ArchiveObj *reply, void *userData) {
  s_pubAckResult = result;
  s_pubAckContext = userData;
  s_pubAckCalls++;
  freeArchiveObj(reply);
  return 0;
}

TEST_F(ManageQueueTest, APublicationAckTheQueueRefusesGoesBackAsLost) {
  // Without a queue the add has to fail, which forces procKemoPubInfoAck to deal with the
  // acknowledgement itself.
  manageQueueTestDestroyQueues();
  g_servHandOffs.regPubInfoAck.store(recordPubAck);
  s_pubAckCalls = 0;
  int context = 0;
  ArchiveObj *reply = createArchiveObj();
  ASSERT_NE(reply, nullptr);
  // The acknowledgement came in with result 0. As it cannot be queued, the hand-off is called
  // directly with -1 and the same context, so the publication learns of the loss instead of
  // waiting for it.
  EXPECT_EQ(procKemoPubInfoAck(0, reply, &context), -1);
  EXPECT_EQ(s_pubAckCalls.load(), 1);
  EXPECT_EQ(s_pubAckResult.load(), -1);
  EXPECT_EQ(s_pubAckContext.load(), &context);
  g_servHandOffs.regPubInfoAck.store(fakeAck);
  ASSERT_EQ(manageQueueTestInitQueues(), 0);
}

// ---- over the bus ------------------------------------------------------------------------

using namespace servtest;

// Here the request comes over the real bus and the handlers run on the test's thread, so what is
// checked is the reply the client receives. The bus is set up before the fakes and taken down
// after them.
class ManageBusTest : public ServBusTest {
 protected:
  void SetUp() override {
    ServBusTest::SetUp();
    s_fake = &m_fake;
    registerFakes();
  }
  void TearDown() override {
    servHandOffsTestClear();
    s_fake = nullptr;
    ServBusTest::TearDown();
  }

  // Sends a request of opcode from the client to the capture endpoint and
  // gives the request as the server would hold it.
  void *request(uint64_t opcode, const std::vector<uint8_t> &bytes, Call *call) {
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_EQ(sendBytes(kClient, kCapture, opcode, bytes, call), 0);
    return nextCaptured();
  }

  Fake m_fake;
};

// A readable request that fails is answered under its own reply operation: 10 for registration, 14
// for deletion, 11 for register-all. Deletion turns the handler's 7 into -1, while the other two
// pass their code on. An unreadable request gets operation 47 with -1.
TEST_F(ManageBusTest, SubscriptionFailuresAreAnsweredUnderTheirOperation) {
  // In this working state a failed request is answered; in the ready state used by ManageQueueTest
  // it would just be freed.
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  struct Case {
    uint64_t opcode;
    int32_t (*handler)(void *, uint32_t);
    bool garbage;
    int32_t handlerResult;
    int32_t returned;
    uint64_t replyOperation;
    int32_t code;
  } cases[] = {
      {MANAGE_OP_REG_SUB, procKemoRegSubMsg, false, 3, 3, 10, 3},
      {MANAGE_OP_DEL_SUB, procKemoDelSubMsg, false, 7, -1, 14, -1},
      {MANAGE_OP_ADD_ALL_REG, procKemoAddAllRegMsg, false, 5, 5, 11, 5},
      {MANAGE_OP_REG_SUB, procKemoRegSubMsg, true, 0, -1, 47, -1},
      {MANAGE_OP_ADD_ALL_REG, procKemoAddAllRegMsg, true, 0, -1, 47, -1},
  };
  for (const Case &c : cases) {
    // Assigning replaces the whole script. The unreadable rows never reach the handler, so their
    // unused 0 would otherwise be taken by the next case.
    m_fake.results = {c.handlerResult};
    Call &call = newCall();
    std::vector<uint8_t> bytes = c.garbage ? std::vector<uint8_t>{1, 2, 3} : emptyPayload(c.opcode);
    void *message = request(c.opcode, bytes, &call);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(c.handler(message, lengthOf(message)), c.returned) << c.opcode;
    ASSERT_TRUE(waitCall(call));
    // The call itself succeeds even when the operation failed; the failure code travels inside the
    // reply.
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.firstOperation(), c.replyOperation) << c.opcode;
    EXPECT_EQ(call.item1(), c.code) << c.opcode;
  }
}

// Any role but master is answered with 4 whatever the state: the slave in the normal state gives
// 4, where the master in that state gives 3.
TEST_F(ManageBusTest, StatusReplyGivesTheStateOnlyOnTheMaster) {
  struct Case {
    uint16_t role;
    uint16_t state;
    uint16_t value;
  } cases[] = {
      {KEMO_SERV_SLAVE_ROLE, KEMO_NORMAL_STATE, 4},
      {KEMO_SERV_MASTER_ROLE, KEMO_UPGRADE_STATE, 6},
      {KEMO_SERV_MASTER_ROLE, KEMO_NORMAL_STATE, 3},
      {KEMO_SERV_STANDBY_ROLE, KEMO_READY_STATE, 4},
  };
  for (const Case &c : cases) {
    setServer(c.state, c.role);
    Call &call = newCall();
    void *message = request(DBCTL_OP_STATUS, emptyPayload(DBCTL_OP_STATUS), &call);
    ASSERT_EQ(procClientQueryKemoStatus(message), 0);
    ASSERT_TRUE(waitCall(call));
    ArchivePtr reply = call.archive();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(call.firstOperation(), DBCTL_OP_STATUS);
    uint16_t value = 0;
    EXPECT_EQ(IArchiveKemoStatusDes(reply.get(), &value), 0);
    EXPECT_EQ(value, c.value) << c.role << "/" << c.state;
  }
}

// The standby row scripts unequal versions yet expects 1 and no version call, so its answer cannot
// have come from the check. Master and slave each ask once and report 0 for unequal and 1 for
// equal.
TEST_F(ManageBusTest, LogStatusAsksTheVersionsOnlyOnMasterOrSlave) {
  struct Case {
    uint16_t role;
    bool equal;
    int32_t value;
    int versionCalls;
  } cases[] = {
      {KEMO_SERV_STANDBY_ROLE, false, 1, 0},
      {KEMO_SERV_MASTER_ROLE, false, 0, 1},
      {KEMO_SERV_SLAVE_ROLE, true, 1, 1},
  };
  for (const Case &c : cases) {
    setServer(KEMO_NORMAL_STATE, c.role);
    m_fake.versionsEqual = c.equal;
    m_fake.versionCalls = 0;
    Call &call = newCall();
    void *message = request(DBCTL_OP_VERSION_STATE, emptyPayload(DBCTL_OP_VERSION_STATE), &call);
    EXPECT_EQ(procQueryLogStatusReq(message), 0);
    ASSERT_TRUE(waitCall(call));
    ArchivePtr reply = call.archive();
    ASSERT_NE(reply, nullptr);
    int32_t value = -1;
    EXPECT_EQ(IArchiveQueryVersionState(reply.get(), &value), 0);
    EXPECT_EQ(value, c.value) << c.role;
    EXPECT_EQ(m_fake.versionCalls, c.versionCalls) << c.role;
  }
}

TEST_F(ManageBusTest, SchemaVersionAndActivePingReplies) {
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  Call schemaCall;
  void *message = request(88, emptyPayload(88), &schemaCall);
  // The reply carries the server's current time, so the clock is read on both sides of the call
  // and the answer has to lie between them, ends included.
  uint64_t before = DRUK_GetTime(nullptr);
  EXPECT_EQ(procKemoGetSchemaVersion(message), 0);
  uint64_t after = DRUK_GetTime(nullptr);
  ASSERT_TRUE(waitCall(schemaCall));
  ArchivePtr reply = schemaCall.archive();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(schemaCall.firstOperation(), DBCTL_OP_SCHEMA_VERSION);
  uint32_t version = 0;
  uint64_t time = 0;
  ASSERT_EQ(IArchiveKemoSchemaVersionDes(reply.get(), &version, &time), 0);
  EXPECT_EQ(version, 20170937u);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);

  Call pingCall;
  message = request(DBCTL_OP_ACTIVE_PING, emptyPayload(DBCTL_OP_ACTIVE_PING), &pingCall);
  EXPECT_EQ(procKemoActivePingReq(message, lengthOf(message)), 0);
  ASSERT_TRUE(waitCall(pingCall));
  reply = pingCall.archive();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(pingCall.firstOperation(), DBCTL_OP_ACTIVE_PING);
  // Starts at -1 so that the 0 checked below must have been read from the reply.
  int32_t value = -1;
  ASSERT_EQ(IArchiveKemoActivePingState(reply.get(), &value), 0);
  EXPECT_EQ(value, 0);
}

TEST_F(ManageBusTest, MetadataBackupRepliesAndTheirFailures) {
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  // Backup: OK under the request's opcode, or an error reply with the code.
  struct BackupCase {
    int32_t result;
    uint64_t replyOpcode;
    int32_t code;
  } backups[] = {{0, 78, 0}, {2, 47, 2}};
  for (const BackupCase &c : backups) {
    m_fake.backupResult = c.result;
    Call &call = newCall();
    void *message = request(78, emptyPayload(78), &call);
    EXPECT_EQ(procKemoBackupCfgdb(message, lengthOf(message)), c.result);
    ASSERT_TRUE(waitCall(call));
    // The opcode of the reply message and the operation inside its payload are separate values and
    // have to agree, for success (78) and for failure (47) alike.
    EXPECT_EQ(call.opcode, c.replyOpcode);
    EXPECT_EQ(call.firstOperation(), c.replyOpcode);
    EXPECT_EQ(call.item1(), c.code);
  }

  Call infoCall;
  void *message = request(80, emptyPayload(80), &infoCall);
  EXPECT_EQ(procKemoGetCfgdbBackup(message, lengthOf(message)), 0);
  ASSERT_TRUE(waitCall(infoCall));
  ArchivePtr reply = infoCall.archive();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(infoCall.firstOperation(), DBCTL_OP_CFGDB_BACKUP);
  const char *name = nullptr;
  uint32_t version = 0;
  uint64_t time = 0;
  ASSERT_EQ(IArchiveKemoCfgdbBackupDes(reply.get(), &name, &version, &time), 0);
  EXPECT_STREQ(name, "Prod A");
  EXPECT_EQ(version, 20170937u);
  EXPECT_EQ(time, 1700000000u);

  // Information that cannot be read still ends the request: an error reply.
  m_fake.cfgdbResult = -1;
  Call failCall;
  message = request(80, emptyPayload(80), &failCall);
  // The failure is both returned and sent to the client, since the thread that calls this in the
  // server ignores the result.
  EXPECT_EQ(procKemoGetCfgdbBackup(message, lengthOf(message)), -1);
  ASSERT_TRUE(waitCall(failCall));
  EXPECT_EQ(failCall.opcode, KEMO_ERROR_REPLY_OPCODE);
  EXPECT_EQ(failCall.item1(), -1);
  EXPECT_EQ(logCount("KEMO server get backup files info fail."), 1u);
}

TEST_F(ManageBusTest, BackupFilesOnlyFromTheMaster) {
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  Call &call = newCall();
  void *message = request(DBCTL_OP_BACKUP_FILES, emptyPayload(DBCTL_OP_BACKUP_FILES), &call);
  EXPECT_EQ(procClientQueryKemoBackupFiles(message), 0);
  ASSERT_TRUE(waitCall(call));
  ArchivePtr reply = call.archive();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(call.firstOperation(), DBCTL_OP_BACKUP_FILES);
  const char *text = nullptr;
  ASSERT_EQ(IArchiveKemoBackupFilesDes(reply.get(), &text), 0);
  EXPECT_STREQ(text, "fileId:0, fileName:kemo_backup_1\n");

  // Not the master any more, or no list: the request is left to the entry,
  // which answers it with the returned code.
  struct Case {
    uint16_t role;
    int32_t filesResult;
    int32_t returned;
  } cases[] = {{KEMO_SERV_SLAVE_ROLE, 0, KEMO_ERR_NOT_MASTER}, {KEMO_SERV_MASTER_ROLE, -1, -1}};
  // In the slave row the file list would succeed, so the refusal can only come from the role; in
  // the master row only the list fails.
  for (const Case &c : cases) {
    setServer(KEMO_NORMAL_STATE, c.role);
    m_fake.filesResult = c.filesResult;
    Call &refused = newCall();
    message = request(DBCTL_OP_BACKUP_FILES, emptyPayload(DBCTL_OP_BACKUP_FILES), &refused);
    int32_t ret = procClientQueryKemoBackupFiles(message);
    EXPECT_EQ(ret, c.returned);
    // Plays the part of the request entry. It works only if the refused call left the message
    // untouched, as a consumed request could not be answered here.
    ASSERT_EQ(servReplyErrorMsg(message, ret), 0);
    ASSERT_TRUE(waitCall(refused));
    EXPECT_EQ(refused.item1(), c.returned);
  }
}

// The init row's workers: a busy subscription is answered once its database
// is ready; one that stays busy gets the busy code after its 40 attempts.
TEST_F(ManageBusTest, WorkersRetryBusyRequestsUntilAnsweredOrDropped) {
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  // Replaced before the workers start, so that no retry really sleeps; the busy request below
  // would otherwise spend about 8 seconds in 200 ms waits.
  manageQueueTestSetRetrySleep(noSleep);
  ASSERT_EQ(initServManageMsg(), 0);

  // Set without the lock: the workers wait for a post and do not reach the fake until the first
  // request is queued. Three busy answers and then 0 make the 4 calls checked below.
  m_fake.results = {MANAGE_MSG_BUSY, MANAGE_MSG_BUSY, MANAGE_MSG_BUSY};
  m_fake.otherwise = 0;
  // The client waits for a reply, so the fake has to answer; with None it would free the request.
  m_fake.answer = Answer::Ok;
  m_fake.answerOpcode = MANAGE_OP_REG_SUB_REPLY;
  Call &ready = newCall();
  void *message = request(MANAGE_OP_REG_SUB, emptyPayload(MANAGE_OP_REG_SUB), &ready);
  ASSERT_EQ(addManageMsgToQueue(MANAGE_OP_REG_SUB, message, lengthOf(message), 0, nullptr, nullptr), 0);
  ASSERT_TRUE(waitCall(ready));
  EXPECT_EQ(ready.firstOperation(), MANAGE_OP_REG_SUB_REPLY);
  EXPECT_EQ(ready.item1(), 0);
  // The count is settled by now, because fakeSub counts its call before it sends the reply.
  EXPECT_EQ(callsSoFar(), 4);

  {
    // The workers have used the fake by this point, so changes to its script and count now go
    // through the lock. The three scripted results are used up, which leaves `otherwise` to
    // decide.
    std::lock_guard<std::mutex> guard(m_fake.lock);
    m_fake.otherwise = MANAGE_MSG_BUSY;
    m_fake.calls = 0;
  }
  Call &busy = newCall();
  message = request(MANAGE_OP_DEL_SUB, emptyPayload(MANAGE_OP_DEL_SUB), &busy);
  ASSERT_EQ(addManageMsgToQueue(MANAGE_OP_DEL_SUB, message, lengthOf(message), 0, nullptr, nullptr), 0);
  ASSERT_TRUE(waitCall(busy));
  // The dropped request is not lost to its client: in the working state it is answered with an
  // error reply that carries the busy code.
  EXPECT_EQ(busy.opcode, KEMO_ERROR_REPLY_OPCODE);
  EXPECT_EQ(busy.item1(), MANAGE_MSG_BUSY);
  EXPECT_EQ(callsSoFar(), 40);
  EXPECT_EQ(logCount("KEMO server proc client Reg retry for max times."), 1u);

  // The workers must have left their loops before the queues and semaphores they wait on are
  // destroyed, and before TearDown takes the fake away.
  manageQueueTestStopWorkers();
  EXPECT_EQ(logCount("KEMO db req process thread has been exited !"), 1u);
  EXPECT_EQ(logCount("Proc conflict thread has been exited !"), 1u);
  EXPECT_EQ(logCount("Proc ack thread has been exited !"), 1u);
  manageQueueTestDestroyQueues();
  // Restored last, when no conflict worker is left that could be calling the replaced sleep.
  manageQueueTestSetRetrySleep(nullptr);
}

}  // namespace
