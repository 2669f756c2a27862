// Tests of the thread processor: replay of counted notifications, refused
// control events, control events overtaking data, finish answering every
// waiting poster and tearing down first, idempotent destroy. The barrier is a
// blocking data post: it queues at the tail and returns once every data event
// before it has been handled.
#include "control/thread_processor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/dbg_log.h"
#include "syslib/statemachine/statemachine.h"

namespace {

struct Owner {
  ThreadProcessor tp;  // first, as owners embed it
  std::mutex lock;
  std::condition_variable cv;
  int runs = 0;
  bool gateClosed = false;
  bool inHandler = false;
};
static_assert(std::is_standard_layout_v<Owner>);

int32_t ownerHandler(ThreadProcessor *processor) {
  Owner *owner = reinterpret_cast<Owner *>(processor);
  std::unique_lock<std::mutex> guard(owner->lock);
  owner->runs++;
  owner->inHandler = true;
  owner->cv.notify_all();
  owner->cv.wait(guard, [owner]() { return !owner->gateClosed; });
  owner->inHandler = false;
  return 0;
}

std::mutex s_logLock;
std::vector<std::string> s_logLines;

void captureLog(int, const char *text) {
  std::lock_guard<std::mutex> guard(s_logLock);
  s_logLines.emplace_back(text);
}

size_t logCount(const std::string &part) {
  std::lock_guard<std::mutex> guard(s_logLock);
  size_t n = 0;
  for (const std::string &line : s_logLines) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class ThreadProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(s_logLock);
      s_logLines.clear();
    }
    DBG_TestSetSyslogSink(captureLog);
    ASSERT_EQ(0, StateMachineInit());
    threadProcessorTestFailAllocs(0, 0);
    m_owner = new Owner();
    ASSERT_EQ(0, initThreadProcessor(&m_owner->tp, ownerHandler));
  }

  void TearDown() override {
    threadProcessorTestFailAllocs(0, 0);
    if (m_owner != nullptr) {
      openGate();
      if (!m_finished) {
        EXPECT_EQ(0, finiThreadProcessor(&m_owner->tp));
      }
      delete m_owner;
    }
    DBG_TestSetSyslogSink(nullptr);
  }

 public:
  ThreadProcessor *tp() { return &m_owner->tp; }

 protected:
  int32_t barrier() { return postEventToThreadProcessor(tp(), PROCESSOR_DATA_EVENT); }
  int runs() {
    std::lock_guard<std::mutex> guard(m_owner->lock);
    return m_owner->runs;
  }
  void closeGate() {
    std::lock_guard<std::mutex> guard(m_owner->lock);
    m_owner->gateClosed = true;
  }
  void openGate() {
    std::lock_guard<std::mutex> guard(m_owner->lock);
    m_owner->gateClosed = false;
    m_owner->cv.notify_all();
  }
  void waitInHandler() {
    std::unique_lock<std::mutex> guard(m_owner->lock);
    m_owner->cv.wait(guard, [this]() { return m_owner->inHandler; });
  }
  // Events are queued by other threads; this waits until `count` are.
  void waitQueued(uint32_t count) {
    while (threadProcessorTestQueuedEvents(tp()) < count) std::this_thread::yield();
  }
  // Runs a blocking operation on a thread of its own; its result lands in *result.
  std::thread post(std::function<int32_t()> op, int32_t *result) {
    return std::thread([op, result]() { *result = op(); });
  }

  Owner *m_owner = nullptr;
  bool m_finished = false;
};

TEST_F(ThreadProcessorTest, ResumeReplaysTheNotificationsCountedWhileSuspended) {
  struct Case {
    int notifications;
    int expectRuns;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {5, 5}};
  ASSERT_EQ(0, startThreadProcessor(tp()));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.notifications);
    int before = runs();
    ASSERT_EQ(0, suspendThreadProcessor(tp()));
    for (int i = 0; i + 1 < c.notifications; i++) ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
    if (c.notifications > 0) {
      ASSERT_EQ(0, barrier());  // the last notification: all are counted now
    }
    EXPECT_EQ(before, runs());
    ASSERT_EQ(0, resumeThreadProcessor(tp()));
    ASSERT_EQ(0, barrier());
    EXPECT_EQ(before + c.expectRuns + 1, runs());
  }
}

TEST_F(ThreadProcessorTest, ControlEventWithoutRuleIsRefusedAndChangesNothing) {
  ASSERT_EQ(0, startThreadProcessor(tp()));
  EXPECT_NE(0, startThreadProcessor(tp()));   // start while RUNNING
  EXPECT_NE(0, resumeThreadProcessor(tp()));  // resume while RUNNING
  ASSERT_EQ(0, barrier());                    // still RUNNING: the handler runs
  EXPECT_EQ(1, runs());
  ASSERT_EQ(0, suspendThreadProcessor(tp()));
  EXPECT_NE(0, suspendThreadProcessor(tp()));  // second suspend
  EXPECT_NE(0, startThreadProcessor(tp()));
  ASSERT_EQ(0, barrier());  // still SUSPEND: only counted
  EXPECT_EQ(1, runs());
  ASSERT_EQ(0, resumeThreadProcessor(tp()));
  ASSERT_EQ(0, barrier());
  EXPECT_EQ(3, runs());
}

TEST_F(ThreadProcessorTest, NotificationBeforeStartIsLoggedAndNeverRuns) {
  ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  EXPECT_NE(0, barrier());
  ASSERT_EQ(0, startThreadProcessor(tp()));
  ASSERT_EQ(0, barrier());
  EXPECT_EQ(1, runs());
  EXPECT_EQ(2u, logCount("handle event(4) failed."));
}

TEST_F(ThreadProcessorTest, SuspendOvertakesQueuedDataEvents) {
  ASSERT_EQ(0, startThreadProcessor(tp()));
  closeGate();
  ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  waitInHandler();
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  int32_t suspended = -99;
  std::thread poster = post([this]() { return suspendThreadProcessor(tp()); }, &suspended);
  waitQueued(4);
  openGate();
  poster.join();
  ASSERT_EQ(0, suspended);
  ASSERT_EQ(0, barrier());  // the three queued data events were consumed while suspended
  EXPECT_EQ(1, runs());
  ASSERT_EQ(0, resumeThreadProcessor(tp()));
  ASSERT_EQ(0, barrier());
  EXPECT_EQ(1 + 4 + 1, runs());
}

TEST_F(ThreadProcessorTest, LaterControlEventIsHandledFirst) {
  ASSERT_EQ(0, startThreadProcessor(tp()));
  closeGate();
  ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  waitInHandler();
  int32_t resumed = -99;
  int32_t suspended = -99;
  std::thread first = post([this]() { return resumeThreadProcessor(tp()); }, &resumed);
  waitQueued(1);
  std::thread second = post([this]() { return suspendThreadProcessor(tp()); }, &suspended);
  waitQueued(2);
  openGate();
  first.join();
  second.join();
  EXPECT_EQ(0, suspended);  // handled first, in RUNNING
  EXPECT_EQ(0, resumed);    // then the resume, in SUSPEND
  ASSERT_EQ(0, barrier());
  EXPECT_EQ(1 + 1 + 1, runs());  // the resume replayed once
}

TEST_F(ThreadProcessorTest, FinishAnswersEveryDroppedPosterAndTearsDownBeforeAnswering) {
  ASSERT_EQ(0, startThreadProcessor(tp()));
  closeGate();
  ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  waitInHandler();
  int32_t suspended = -99;
  int32_t resumed = -99;
  int32_t finished = -99;
  std::thread t1 = post([this]() { return suspendThreadProcessor(tp()); }, &suspended);
  waitQueued(1);
  std::thread t2 = post([this]() { return resumeThreadProcessor(tp()); }, &resumed);
  waitQueued(2);
  ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  std::thread t3 = post([this]() { return finiThreadProcessor(tp()); }, &finished);
  waitQueued(5);
  openGate();
  t3.join();
  t1.join();
  t2.join();
  EXPECT_EQ(0, finished);
  EXPECT_EQ(-1, suspended);
  EXPECT_EQ(-1, resumed);
  EXPECT_EQ(1, runs());  // the queued data events were dropped
  m_finished = true;
  // Torn down: later posts fail at once instead of waiting for ever, and a
  // second teardown does nothing.
  EXPECT_EQ(-1, notifyThreadProcessorHandleData(tp()));
  EXPECT_EQ(-1, startThreadProcessor(tp()));
  destoryThreadProcessor(tp());
  // The worker no longer touches the record: freeing it now is safe (the
  // address sanitizer build checks this).
  delete m_owner;
  m_owner = nullptr;
}

TEST_F(ThreadProcessorTest, FinishIsAcceptedInEveryState) {
  struct Case {
    const char *name;
    std::function<void(ThreadProcessorTest *)> reach;
  } cases[] = {
      {"INIT", [](ThreadProcessorTest *) {}},
      {"RUNNING", [](ThreadProcessorTest *t) { ASSERT_EQ(0, startThreadProcessor(t->tp())); }},
      {"SUSPEND",
       [](ThreadProcessorTest *t) {
         ASSERT_EQ(0, startThreadProcessor(t->tp()));
         ASSERT_EQ(0, suspendThreadProcessor(t->tp()));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.reach(this);
    EXPECT_EQ(0, finiThreadProcessor(tp()));
    EXPECT_EQ(-1, notifyThreadProcessorHandleData(tp()));
    delete m_owner;
    m_owner = new Owner();
    ASSERT_EQ(0, initThreadProcessor(&m_owner->tp, ownerHandler));
  }
}

TEST_F(ThreadProcessorTest, FailedResumeReplayQueuesNothingAndStaysSuspended) {
  ASSERT_EQ(0, startThreadProcessor(tp()));
  ASSERT_EQ(0, suspendThreadProcessor(tp()));
  ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  ASSERT_EQ(0, notifyThreadProcessorHandleData(tp()));
  ASSERT_EQ(0, barrier());  // three counted
  // The resume's wait context, its event and the first replay succeed; the second replay fails.
  threadProcessorTestFailAllocs(3, 1);
  EXPECT_EQ(-1, resumeThreadProcessor(tp()));
  threadProcessorTestFailAllocs(0, 0);
  EXPECT_EQ(1u, logCount("notify Process handle fail,ret:-1."));
  ASSERT_EQ(0, barrier());  // still suspended: counted, now four
  EXPECT_EQ(0, runs());
  ASSERT_EQ(0, resumeThreadProcessor(tp()));
  ASSERT_EQ(0, barrier());
  EXPECT_EQ(4 + 1, runs());
}

TEST_F(ThreadProcessorTest, AllocationFailuresOfPostsQueueNothing) {
  ASSERT_EQ(0, startThreadProcessor(tp()));
  threadProcessorTestFailAllocs(0, 1);  // the data event
  EXPECT_EQ(-1, notifyThreadProcessorHandleData(tp()));
  threadProcessorTestFailAllocs(0, 1);  // the wait context
  EXPECT_EQ(-1, suspendThreadProcessor(tp()));
  EXPECT_EQ(1u, logCount("create start thread processor sync context failed."));
  threadProcessorTestFailAllocs(1, 1);  // the event behind the wait context
  EXPECT_EQ(-1, suspendThreadProcessor(tp()));
  EXPECT_EQ(0u, threadProcessorTestQueuedEvents(tp()));
  ASSERT_EQ(0, barrier());  // still RUNNING
  EXPECT_EQ(1, runs());
}

TEST(ThreadProcessorSetup, InitFailuresLeaveNothingBehind) {
  ASSERT_EQ(0, StateMachineInit());
  EXPECT_EQ(-1, initThreadProcessor(nullptr, ownerHandler));

  // No state machine left: the processor is torn down again, and tearing it
  // down once more (as its owner would) does nothing.
  std::vector<uint16_t> taken;
  uint16_t number = 0;
  while (newStateMachine(&number) == 0) taken.push_back(number);
  Owner owner;
  EXPECT_EQ(-1, initThreadProcessor(&owner.tp, ownerHandler));
  for (uint16_t n : taken) freeStateMachine(n);
  EXPECT_EQ(-1, notifyThreadProcessorHandleData(&owner.tp));
  destoryThreadProcessor(&owner.tp);

  // A record that was never set up, and null, are ignored too.
  Owner blank{};
  destoryThreadProcessor(&blank.tp);
  destoryThreadProcessor(nullptr);
  EXPECT_EQ(-1, notifyThreadProcessorHandleData(&blank.tp));
}

}  // namespace
