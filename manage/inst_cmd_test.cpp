// Instance commands: the restart's retries through the monitor's queue (the
// test plays the monitor: every re-queued message is run again), its giving
// up after the fourth failure in a row (one answer, epoch 0, state 2) and the
// option check of the command tables. The restart row, the pause, the queue
// and the answer are replaced through the test seam.
#include "manage/inst_cmd.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "messaging/dbctl_payload.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "syslib/rpm/rpm.h"

namespace {

// One recorded fakeReply call. The message pointer is left out because fakeReply has freed it by
// the time a test looks.
struct Answer {
  int32_t result;
  uint64_t opcode;
};

// failuresLeft and queueResult are set by a test to steer the fakes; the other members record what
// the handler did with them.
struct Fake {
  int32_t failuresLeft = 0;  // restarts that fail before one succeeds (-1: all fail)
  int32_t restarts = 0;
  int32_t queueResult = 0;
  std::vector<uint32_t> sleeps;
  std::deque<std::pair<void *, uint32_t>> queued;
  std::vector<Answer> answers;
};
// The fakes are free functions without a context argument, so they reach the running test's Fake
// through this pointer, which SetUp sets and TearDown clears.
Fake *s_fake = nullptr;

int32_t fakeRestart(const char *name) {
  EXPECT_STREQ(name, "cfg_a");
  s_fake->restarts++;
  if (s_fake->failuresLeft == 0) return 0;
  // Only a positive count is used up: 1 gives one failure and then success, while -1 stays -1 and
  // keeps failing.
  if (s_fake->failuresLeft > 0) s_fake->failuresLeft--;
  return -1;
}
void fakeSleep(uint32_t ms) { s_fake->sleeps.push_back(ms); }
int32_t fakeQueue(void *message, uint32_t length) {
  // A refused message is not stored. It stays with the handler, which still has to answer it;
  // storing it as well would make TearDown free it a second time.
  if (s_fake->queueResult != 0) return s_fake->queueResult;
  s_fake->queued.emplace_back(message, length);
  return 0;
}
int32_t fakeReply(int32_t result, void *message, uint64_t opcode) {
  s_fake->answers.push_back({result, opcode});
  // The answer is the message's last use, so it is freed here. A second answer to one command
  // would free it twice.
  freeRemoteProcessMsg(message);
  return 0;
}

// An instance command message as the bus hands it over.
void *commandMessage(uint32_t option, uint64_t opcode, uint32_t *length) {
  // The archive is only needed to produce the bytes. The caller gets the message, which is later
  // freed by fakeReply or, if still queued, by TearDown.
  ArchiveObj *archive = createProcInstanceArch("cfg_a", option, opcode);
  EXPECT_NE(archive, nullptr);
  uint32_t size = 0;
  EXPECT_EQ(getArchiveObjLen(archive, &size), 0);
  void *message = allocRemoteProcessMsg(size);
  EXPECT_EQ(serArchiveObj(archive, message, size), 0);
  freeArchiveObj(archive);
  *length = size;
  return message;
}

class InstCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    s_fake = &m_fake;
    InstCmdTestCalls calls{fakeRestart, fakeSleep, fakeQueue, fakeReply};
    instCmdTestSetCalls(&calls);
    servStateTestReset();
    KemoClsInfo info = kemoClsInfoInitial(0);
    // A non-zero epoch, so that the 0 set on giving up can be told from an untouched one.
    info.epoch = 7;
    kemoClsInfoTestSet(&info);
    (void)setKemoServState(KEMO_NORMAL_STATE);
  }
  void TearDown() override {
    // Queued messages remain when a test ends early; answered ones were freed by fakeReply.
    for (auto &q : m_fake.queued) freeRemoteProcessMsg(q.first);
    instCmdTestSetCalls(nullptr);
    kemoClsInfoTestReset();
    servStateTestReset();
    s_fake = nullptr;
  }
  // Runs one restart command the way the monitor does: the first run, then
  // every run queued again, until nothing is queued.
  void runRestart() {
    uint32_t length = 0;
    void *message = commandMessage(KEMO_INST_CMD_SINGLE, 60, &length);
    (void)procKemoReStartInstanceReq(message, length);
    while (!m_fake.queued.empty()) {
      auto next = m_fake.queued.front();
      // Taken off before the run, since the run may queue the same message again.
      m_fake.queued.pop_front();
      EXPECT_EQ(next.first, message) << "the same message is queued again";
      EXPECT_EQ(next.second, length);
      (void)procKemoReStartInstanceReq(next.first, next.second);
    }
  }
  static uint32_t epoch() {
    uint32_t e = 0;
    (void)getKemoClsEpoch(&e);
    return e;
  }
  Fake m_fake;
};

TEST_F(InstCmd, RestartFailingFourTimesAnswersOnceThenLeavesTheCluster) {
  m_fake.failuresLeft = -1;
  runRestart();
  EXPECT_EQ(m_fake.restarts, 4) << "one try and three retries";
  EXPECT_EQ(m_fake.sleeps, (std::vector<uint32_t>{1000, 1000, 1000}));
  ASSERT_EQ(m_fake.answers.size(), 1u);
  EXPECT_EQ(m_fake.answers[0].opcode, 60u);
  EXPECT_EQ(m_fake.answers[0].result, -1);
  EXPECT_EQ(epoch(), 0u);
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
  EXPECT_EQ(instCmdTestRetryCount(), 0) << "the next command counts from 0";

  // The next command that fails once is retried again.
  KemoClsInfo info = kemoClsInfoInitial(0);
  // Giving up left epoch 0 and the ready state, so the node is put back first; 9 differs from the
  // 7 of SetUp.
  info.epoch = 9;
  kemoClsInfoTestSet(&info);
  (void)setKemoServState(KEMO_NORMAL_STATE);
  // Assigning to the member keeps its address, so s_fake stays valid.
  m_fake = Fake{};
  m_fake.failuresLeft = 1;
  runRestart();
  EXPECT_EQ(m_fake.restarts, 2);
  ASSERT_EQ(m_fake.answers.size(), 1u);
  EXPECT_EQ(m_fake.answers[0].result, 0);
  EXPECT_EQ(epoch(), 9u);
}

TEST_F(InstCmd, RestartPassingTheSecondTimeAnswersOnceWithSuccess) {
  m_fake.failuresLeft = 1;
  runRestart();
  EXPECT_EQ(m_fake.restarts, 2);
  EXPECT_EQ(m_fake.sleeps, (std::vector<uint32_t>{1000}));
  ASSERT_EQ(m_fake.answers.size(), 1u);
  EXPECT_EQ(m_fake.answers[0].opcode, 60u);
  EXPECT_EQ(m_fake.answers[0].result, 0);
  EXPECT_EQ(epoch(), 7u) << "the node stays in the cluster";
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
  EXPECT_EQ(instCmdTestRetryCount(), 0);
}

TEST_F(InstCmd, RestartThatCannotBeQueuedAgainAnswersTheQueueResult) {
  m_fake.failuresLeft = -1;
  // The first failure asks for a retry, the queue refuses it, and -5 rather than the restart's -1
  // is answered. The giving-up path is not taken, so the epoch stays 7.
  m_fake.queueResult = -5;
  runRestart();
  EXPECT_EQ(m_fake.restarts, 1);
  ASSERT_EQ(m_fake.answers.size(), 1u);
  EXPECT_EQ(m_fake.answers[0].result, -5);
  EXPECT_EQ(epoch(), 7u);
}

TEST_F(InstCmd, OptionsAboveOneAreRefusedAndEveryCommandIsAnsweredOnce) {
  struct Case {
    int32_t (*handler)(void *, uint32_t);
    uint64_t opcode;
    uint32_t option;
    int32_t result;
  };
  const Case cases[] = {
      {procKemoStartInstanceReq, 59, 1, 0},    {procKemoStartInstanceReq, 59, 2, -1},
      {procKemoStopInstanceReq, 58, 1, 0},     {procKemoStopInstanceReq, 58, 2, -1},
      {procImportWriteDirtyFlagReq, 83, 0, 0}, {procImportWriteDirtyFlagReq, 83, 7, -1},
      {procKemoReStartInstanceReq, 60, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " option " << c.option);
    // The cases share one fixture, so the previous answer must go before the count of one is
    // checked.
    m_fake.answers.clear();
    uint32_t length = 0;
    void *message = commandMessage(c.option, c.opcode, &length);
    // A handler has to return the same result it puts in its answer.
    EXPECT_EQ(c.handler(message, length), c.result);
    ASSERT_EQ(m_fake.answers.size(), 1u);
    EXPECT_EQ(m_fake.answers[0].opcode, c.opcode);
    EXPECT_EQ(m_fake.answers[0].result, c.result);
  }
  EXPECT_EQ(m_fake.restarts, 0) << "option 1 restarts no single database";
}

}  // namespace
