// The conflict index, its key builders, the ops queue ring, the result queue,
// the in-flight list and the unit list, including units removed while
// other threads use them.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "syslib/queue/cluster_queue.h"
#include "transaction/check_test_support.h"

namespace {

// Checks the conflict index through its own functions: hashing and chains, key strings, the
// operation ring, remembered requests, in-flight writes and the unit list. A test that needs a
// unit first adds the one of kDiskDb and then takes shared holders to its members. Tests that
// touch the index directly lock it themselves, because insert, lookup and remove expect that of
// the caller, while the queue and list functions lock inside. The last test combines these calls
// with a thread that keeps removing the unit.
class ConflictIndexTest : public CheckTest {};

TEST_F(ConflictIndexTest, HashOfAbcFallsInBucket963) {
  // From 5381: times 33 plus 97 is 177670, times 33 plus 98 is 5863208, times 33 plus 99 is
  // 193485963; the remainder by 5000 is 963.
  EXPECT_EQ(hastHashTableStr("abc"), 193485963u);
  EXPECT_EQ(hastHashTableStr("abc") % KEMO_HASH_BUCKET_NUM, 963u);
  // Bytes above 127 count as unsigned.
  EXPECT_EQ(hastHashTableStr("\xff"), 5381u * 33 + 255);
}

TEST_F(ConflictIndexTest, AKeyInsertedTwiceIsShadowedByTheNewerNode) {
  ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
  std::shared_ptr<DbHashTable> index = getCheckHashTable(kDiskDb);
  ASSERT_NE(index, nullptr);
  // Declared after the holder, so it is destroyed first: the mutex is unlocked before the table
  // that contains it can be freed.
  std::lock_guard<std::mutex> guard(index->lock);
  DbHashValue first = {1, 0, KEMO_PROC_REQ_DONE};
  DbHashValue second = {2, 0, KEMO_PROC_REQ_DOING};
  ASSERT_EQ(insertDBHashTable(index.get(), "KEMO_KEY|kv|a", &first), 0);
  // Insertion does not look for an equal key, so this makes a second node in front of the first,
  // and lookup now meets serverSn 2.
  ASSERT_EQ(insertDBHashTable(index.get(), "KEMO_KEY|kv|a", &second), 0);
  EXPECT_EQ(index->nodeNum, 2u);
  EXPECT_EQ(lookupHashTable(index.get(), "KEMO_KEY|kv|a")->serverSn, 2u);
  setHashNodeProcState(index.get(), "KEMO_KEY|kv|a", KEMO_PROC_REQ_DONE);
  // Removal takes one node per call and uncovers the older one; a key inserted twice needs two
  // removals before it is gone.
  removeDBHashTable(index.get(), "KEMO_KEY|kv|a");
  DbHashNode *left = lookupHashTable(index.get(), "KEMO_KEY|kv|a");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->serverSn, 1u);
  EXPECT_EQ(index->nodeNum, 1u);
  removeDBHashTable(index.get(), "KEMO_KEY|kv|a");
  EXPECT_EQ(isElementExist(index.get(), "KEMO_KEY|kv|a"), 0);
}

TEST_F(ConflictIndexTest, NodeCountIsLoggedAtInfoAbove50000OnWholeThousands) {
  ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
  std::shared_ptr<DbHashTable> index = getCheckHashTable(kDiskDb);
  std::lock_guard<std::mutex> guard(index->lock);
  DbHashValue value = {0, 0, KEMO_PROC_REQ_DONE};
  // The bound is inclusive: 51001 nodes, k0 to k51000, so that a single removal lands on the whole
  // thousand 51000.
  for (int i = 0; i <= 51000; i++) {
    ASSERT_EQ(insertDBHashTable(index.get(), ("k" + std::to_string(i)).c_str(), &value), 0);
  }
  // Capture starts after the fill, so lines logged by the insertions cannot count below.
  DbgLogCaptureOnTestClock log;
  removeDBHashTable(index.get(), "k51000");  // 51000 left
  int infoLines = 0;
  for (const CapturedLine &line : log.lines()) {
    if (line.text.find("[INFO][KEMO server hash table node num = 51000]") != std::string::npos) {
      infoLines++;
    }
  }
  EXPECT_EQ(infoLines, 1);
  // Goes from 51000 down to 50000, a whole thousand that is not above 50000: the limit itself must
  // stay out of the INFO lines.
  for (int i = 0; i < 1000; i++) removeDBHashTable(index.get(), ("k" + std::to_string(i)).c_str());
  EXPECT_EQ(index->nodeNum, 50000u);
  for (const CapturedLine &line : log.lines()) {
    EXPECT_EQ(line.text.find("[INFO][KEMO server hash table node num = 50000]"), std::string::npos);
  }
}

TEST_F(ConflictIndexTest, KeyBuildersJoinWithBarsAndRefuseWhatDoesNotFit) {
  struct Case {
    int kind;  // 0 table, 1 column, 2 row key, 3 database name
    std::string a, b;
    int ret;
    std::string key;
  };
  // The prefix has 11 characters, so 340 remain; the key is then 351 long and fills the 352-byte
  // buffer with its terminator. One more character must be refused.
  std::string fits(351 - strlen("KEMO_TABLE|"), 't');
  std::vector<Case> cases = {
      {0, "kv", "", 0, "KEMO_TABLE|kv"},        {1, "kv", "v", 0, "KEMO_COLUMN|kv|v"},
      {2, "kv", "a|b", 0, "KEMO_KEY|kv|a|b"},   {3, "db1", "", 0, "KEMO_KEY|db_instance_record|db1"},
      {0, fits, "", 0, "KEMO_TABLE|" + fits},   {0, fits + "t", "", -1, ""},
      {2, "kv", std::string(400, 'x'), -1, ""},
  };
  for (const Case &c : cases) {
    // Zeroed for each case because the builders append to what the buffer holds; a leftover key
    // would end up in front of the next one.
    char buf[KEMO_KEY_STR_SIZE] = {};
    int32_t ret = c.kind == 0   ? generateTableStr(buf, c.a.c_str())
                  : c.kind == 1 ? generateColumnStr(buf, c.a.c_str(), c.b.c_str())
                  : c.kind == 2 ? generateKeyStr(buf, c.a.c_str(), c.b.c_str())
                                : generateDbNameKeyStr(buf, c.a.c_str());
    EXPECT_EQ(ret, c.ret) << c.a;
    EXPECT_EQ(std::string(buf), c.key) << c.a;
  }
}

// ---- ops queue ----------------------------------------------------------------------------

class OpsQueueTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
    // Kept for the whole test, so the ring stays alive whatever happens to the unit list.
    m_queue = getCheckOpsQueue(kDiskDb);
    ASSERT_NE(m_queue, nullptr);
  }
  // Numbers the operations 1 to n in order of arrival, so a serverSn read back tells which
  // position was taken. A failed ASSERT leaves this helper, not the calling test.
  void fill(uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
      ASSERT_EQ(addOpToOpsQueue(m_queue.get(), newOp(42, i + 1, kDiskDb, nullptr)), 0);
  }
  uint32_t count() {
    uint32_t n = 0;
    // EXPECT and not ASSERT, since a fatal assertion returns void and cannot stand in a function
    // with a result.
    EXPECT_EQ(getOpsNumFromOpsQueue(kDiskDb, &n), 0);
    return n;
  }
  std::shared_ptr<OpsQueue> m_queue;
};

TEST_F(OpsQueueTest, Holds20000AndRefusesThe20001stWith87) {
  fill(20000);
  EXPECT_EQ(count(), 20000u);
  EXPECT_EQ(kemoOpsQueueAvail(kDiskDb), 0);
  DbgLogCaptureOnTestClock log;
  OpsInfo *extra = newOp(42, 20001, kDiskDb, nullptr);
  // A refused operation still belongs to the caller, which is why the test frees it.
  EXPECT_EQ(addOpToOpsQueue(m_queue.get(), extra), 87);
  EXPECT_TRUE(log.contains("The ops queue is full."));
  freeOpsInfo(extra);
  // Fetching hands the operation over to the caller and makes room for one more, so the queue is
  // available again.
  OpsInfo *first = fetchFirstOpFromOpsQueue(m_queue.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->serverSn, 1u);
  freeOpsInfo(first);
  EXPECT_EQ(kemoOpsQueueAvail(kDiskDb), 1);
}

TEST_F(OpsQueueTest, TailWrapsToSlot0AndFetchLastTakesSlot20000) {
  fill(20000);
  freeOpsInfo(fetchFirstOpFromOpsQueue(m_queue.get()));
  // The 20000 adds left the tail at slot 20000. The fetch freed slot 0, so this add fills slot
  // 20000 and the tail moves on to 0.
  ASSERT_EQ(addOpToOpsQueue(m_queue.get(), newOp(42, 99999, kDiskDb, nullptr)), 0);
  EXPECT_EQ(m_queue->tail, 0u);
  EXPECT_EQ(count(), 20000u);
  EXPECT_EQ(kemoOpsQueueAvail(kDiskDb), 0);
  EXPECT_EQ(readLastOpFromOpsQueue(m_queue.get())->serverSn, 99999u);
  // Steps the tail back across the wrap, from 0 to 20000. The read just before left the operation
  // in place, so both calls see 99999.
  OpsInfo *last = fetchLastOpFromOpsQueue(m_queue.get());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->serverSn, 99999u);
  EXPECT_EQ(m_queue->tail, 20000u);
  freeOpsInfo(last);
  // Operations 2 to 20000 remain: one was fetched at the front, 99999 at the back.
  EXPECT_EQ(readFirstOpFromOpsQueue(m_queue.get())->serverSn, 2u);
  EXPECT_EQ(readLastOpFromOpsQueue(m_queue.get())->serverSn, 20000u);
}

TEST_F(OpsQueueTest, EmptyQueueGivesNoneAndOnlyFetchLastLogs) {
  DbgLogCaptureOnTestClock log;
  EXPECT_EQ(fetchFirstOpFromOpsQueue(m_queue.get()), nullptr);
  EXPECT_EQ(log.count("The ops queue is empty."), 0u);
  EXPECT_EQ(fetchLastOpFromOpsQueue(m_queue.get()), nullptr);
  EXPECT_EQ(log.count("The ops queue is empty."), 1u);
  EXPECT_EQ(readFirstOpFromOpsQueue(m_queue.get()), nullptr);
  EXPECT_EQ(addOpToOpsQueue(m_queue.get(), nullptr), -1);
  EXPECT_EQ(count(), 0u);
  uint32_t n = 0;
  // Database 77 has no unit: the count fails with -1, while the availability question simply
  // answers no.
  EXPECT_EQ(getOpsNumFromOpsQueue(77, &n), -1);
  EXPECT_EQ(kemoOpsQueueAvail(77), 0);
}

TEST_F(OpsQueueTest, AQueueWithoutItsMagicIsRefused) {
  // A queue of its own, so that spoiling the magic does not touch the one in the unit.
  OpsQueue *queue = createOpsQueue();
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(addOpToOpsQueue(queue, newOp(42, 1, kDiskDb, nullptr)), 0);
  queue->magic = 0;
  DbgLogCaptureOnTestClock log;
  EXPECT_EQ(readFirstOpFromOpsQueue(queue), nullptr);
  EXPECT_EQ(addOpToOpsQueue(queue, nullptr), -1);
  EXPECT_TRUE(log.contains("The ops queue is invalid."));
  // Put back before the destroy call, which must again be given a valid queue.
  queue->magic = KEMO_OPS_QUEUE_MAGIC;
  destoryOpsQueue(queue);  // frees the operation left in it
}

// ---- result queue, status, in-flight list ----------------------------------------------------

SerialId serial(uint32_t counter) {
  // Ids built here differ in the counter alone, so telling two of them apart depends on comparing
  // that field.
  SerialId id = {};
  id.nodeId = 1;
  id.sid = 2;
  id.time = 100;
  id.counter = counter;
  return id;
}

TEST_F(ConflictIndexTest, ResultQueueKeepsTheLatest1000AndAnswersDoneAfterCommit) {
  ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
  for (uint32_t i = 1; i <= 1000; i++) {
    SerialId id = serial(i);
    ASSERT_EQ(addInfoToResultQueue(kDiskDb, i, &id), 0);
  }
  SerialId oldest = serial(1);
  // The commit side marks an entry by serverSn, the check side finds it by serial id; the entry
  // stored above ties the two together.
  ASSERT_EQ(updateResultInfo(kDiskDb, 1), -1);  // found: the walk stopped there
  uint8_t done = 0;
  ASSERT_EQ(checkResultInfo(kDiskDb, &oldest, &done), 0);
  EXPECT_EQ(done, 1);
  SerialId newest = serial(1001);
  // Entry 1001 pushes out the oldest one, so the count stays at 1000.
  ASSERT_EQ(addInfoToResultQueue(kDiskDb, 1001, &newest), 0);
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(getCheckResultQueue(kDiskDb).get()), 1000u);
  // done still holds 1 from the earlier check, so reading 0 proves that the call writes its output
  // for an unknown id too. A caller cannot tell a dropped request from one not yet committed.
  ASSERT_EQ(checkResultInfo(kDiskDb, &oldest, &done), 0);
  EXPECT_EQ(done, 0);  // dropped
  ASSERT_EQ(checkResultInfo(kDiskDb, &newest, &done), 0);
  EXPECT_EQ(done, 0);  // not yet committed
  ASSERT_EQ(updateResultInfo(kDiskDb, 1001), -1);
  ASSERT_EQ(checkResultInfo(kDiskDb, &newest, &done), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(addInfoToResultQueue(kDiskDb, 1002, nullptr), 0);
  EXPECT_EQ(addInfoToResultQueue(77, 1, &newest), -1);
  EXPECT_EQ(checkResultInfo(77, &newest, &done), -1);
}

TEST_F(ConflictIndexTest, UnitStatusAndDuplicateUnits) {
  // Starts at 9 to show that the status is set to 0 even when no unit is found.
  uint32_t status = 9;
  EXPECT_EQ(getCheckUnitStatus(kDiskDb, &status), 3);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(getCheckUnitStatus(kDiskDb, nullptr), -1);
  EXPECT_EQ(setCheckUnitStatus(kDiskDb, 1), 3);
  ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
  EXPECT_EQ(setCheckUnitStatus(kDiskDb, 2), -1);
  EXPECT_EQ(setCheckUnitStatus(kDiskDb, 1), 0);
  EXPECT_EQ(addDBCheckUnitToList(kDiskDb), -1);
  EXPECT_EQ(getCheckUnitStatus(kDiskDb, &status), 0);
  EXPECT_EQ(status, 1u);  // the first unit is untouched
  EXPECT_EQ(checkUnitTestListed(), 1u);
  EXPECT_EQ(removeDBCheckUnitFromList(kDiskDb), 0);
  // Removing an absent unit also succeeds, so callers may repeat the call.
  EXPECT_EQ(removeDBCheckUnitFromList(kDiskDb), 0);
  EXPECT_EQ(isHashTableExist(kDiskDb), 0);
  // No holder was taken in this test, so removal from the list frees the unit at once.
  EXPECT_EQ(checkUnitTestAlive(), 0u);
}

TEST_F(ConflictIndexTest, InFlightListIsUniqueBySn) {
  EXPECT_EQ(addDbSetReqToList(kDiskDb, 1), 3);
  EXPECT_EQ(delDbSetReqToList(kDiskDb, 1), -1);
  ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
  EXPECT_EQ(addDbSetReqToList(kDiskDb, 1), 0);
  EXPECT_EQ(addDbSetReqToList(kDiskDb, 1), 0);  // refused inside, still 0
  EXPECT_EQ(addDbSetReqToList(kDiskDb, 2), 0);
  EXPECT_EQ(getDbReqList(kDiskDb)->reqNum, 2u);
  EXPECT_EQ(delDbSetReqToList(kDiskDb, 1), 0);
  EXPECT_EQ(delDbSetReqToList(kDiskDb, 1), 0);  // unlisted: only logged
  EXPECT_EQ(getDbReqList(kDiskDb)->reqNum, 1u);
}

// Units removed and made again while other threads use their index, ops
// queue and in-flight list: every holder keeps working on a live unit and
// every unit is freed once the last holder lets go.
TEST_F(ConflictIndexTest, UnitsRemovedWhileInUseStayAliveUntilReleased) {
  ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> rounds{0};
  auto user = [&] {
    while (!stop.load()) {
      std::shared_ptr<DbHashTable> index = getCheckHashTable(kDiskDb);
      std::shared_ptr<OpsQueue> queue = getCheckOpsQueue(kDiskDb);
      // The unit may be missing between a removal and the next add, so the thread tries again. The
      // two holders can also come from different units, and each works by itself.
      if (index == nullptr || queue == nullptr) continue;
      {
        // The inner block ends the index lock before the calls below reach the unit list, whose
        // lock must not be taken with an index lock held.
        std::lock_guard<std::mutex> guard(index->lock);
        DbHashValue value = {1, 1, KEMO_PROC_REQ_DOING};
        (void)insertDBHashTable(index.get(), "KEMO_KEY|kv|x", &value);
        // Inserted and removed in one hold of the lock, so the other thread cannot see this node
        // in the same index.
        removeDBHashTable(index.get(), "KEMO_KEY|kv|x");
      }
      (void)addOpToOpsQueue(queue.get(), newOp(42, 1, kDiskDb, nullptr));
      // May take the other thread's operation; whoever fetches it owns it and frees it.
      freeOpsInfo(fetchLastOpFromOpsQueue(queue.get()));
      (void)addDbSetReqToList(kDiskDb, 7);
      (void)delDbSetReqToList(kDiskDb, 7);
      rounds.fetch_add(1);
    }
  };
  std::thread a(user);
  std::thread b(user);
  // The last pass, 299, adds a unit and does not release the list, so the threads have a unit to
  // finish their rounds on.
  for (int i = 0; i < 300; i++) {
    (void)removeDBCheckUnitFromList(kDiskDb);
    (void)addDBCheckUnitToList(kDiskDb);
    if (i % 50 == 0) releaseDBCheckUnitList();
  }
  // Let the users finish some rounds against the final units before stopping.
  uint32_t seen = rounds.load();
  // Bounds the wait, so that stuck threads show up as a failed round count below.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rounds.load() < seen + 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop.store(true);
  a.join();
  b.join();
  EXPECT_GE(rounds.load(), seen + 20);
  // Both threads have ended and dropped their holders, so the list is the last owner and nothing
  // may stay alive after this.
  releaseDBCheckUnitList();
  EXPECT_EQ(checkUnitTestAlive(), 0u);
}

}  // namespace
