// Dirty-flag matrix: the matrix each writer hands to the NVRAM adapter for a
// given cluster (master test, node map, write mode, features), the local
// writers' three attempts, and the adapter's failure passed back. The adapter
// and the sleep between attempts are replaced by recorders.
#include "state/dirty_flag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "state/cls_info.h"
#include "state/serv_test_log.h"
#include "state/start_feature.h"
#include "syslib/cluster/platform_conf.h"

namespace {

// Runs the real writers against a made-up cluster and looks at what reaches the adapter. SetUp
// clears the recorders and plugs them in, cluster() loads the record and the local node id, then a
// writer is called and s_written, s_sleeps and the captured log are compared with the expected
// values. s_failures makes the next calls fail and counts down with each one. These variables are
// shared by the tests, so loops clear them between cases.
std::vector<DirtyFlagMatrix> s_written;
int32_t s_failures = 0;  // the next calls that fail
// What each failing call returns; SetUp puts -1 back after a test that picked another value.
int32_t s_failResult = -1;
std::vector<uint32_t> s_sleeps;

int32_t recordWrite(const uint8_t *matrix) {
  DirtyFlagMatrix copy;
  memcpy(&copy, matrix, sizeof(copy));
  // Copied because the pointer leads to the writer's own local matrix. Recorded before the failure
  // is decided, so the size of s_written counts failed attempts too.
  s_written.push_back(copy);
  if (s_failures > 0) {
    s_failures--;
    return s_failResult;
  }
  return 0;
}

void recordSleep(uint32_t ticks) { s_sleeps.push_back(ticks); }

// A matrix from three rows of 8 digits, type 0 first ("00200000").
DirtyFlagMatrix rows(const char *type0, const char *type1, const char *type2) {
  DirtyFlagMatrix matrix{};
  const char *all[DIRTY_FLAG_TYPES] = {type0, type1, type2};
  for (uint32_t type = 0; type < DIRTY_FLAG_TYPES; type++) {
    for (uint32_t node = 0; node < DIRTY_FLAG_NODES; node++) {
      // Each string must have at least 8 digits, one per node from node 0: "00200000" sets node 2
      // to 2.
      matrix.flag[type][node] = static_cast<uint8_t>(all[type][node] - '0');
    }
  }
  return matrix;
}

// The reverse of rows, with a slash between types, so a mismatch prints as text such as
// 00202222/00000000/00000000. Readable for entries 0 to 9.
std::string show(const DirtyFlagMatrix &matrix) {
  std::string text;
  for (uint32_t type = 0; type < DIRTY_FLAG_TYPES; type++) {
    for (uint32_t node = 0; node < DIRTY_FLAG_NODES; node++) {
      text += static_cast<char>('0' + matrix.flag[type][node]);
    }
    text += type + 1 < DIRTY_FLAG_TYPES ? "/" : "";
  }
  return text;
}

class DirtyFlag : public testing::Test {
 protected:
  void SetUp() override {
    kemoClsInfoTestReset();
    platformConfTestReset();
    s_written.clear();
    s_sleeps.clear();
    s_failures = 0;
    s_failResult = -1;
    dirtyFlagTestSetWriter(recordWrite);
    dirtyFlagTestSetSleep(recordSleep);
  }
  void TearDown() override {
    // Null puts the normal adapter call and sleep back, so the recorders do not outlive the test.
    dirtyFlagTestSetWriter(nullptr);
    dirtyFlagTestSetSleep(nullptr);
    kemoClsInfoTestReset();
    platformConfTestReset();
  }
  // The cluster as the last configure left it, seen from node local.
  static void cluster(uint16_t local, uint16_t master, uint32_t nodeMap, uint16_t writeMode, uint64_t feature,
                      uint16_t upgradeStatus) {
    // 0xFFFF leaves node_id unset; the node then has no id only if the configuration was reset
    // beforehand.
    if (local != 0xFFFF) {
      ASSERT_EQ(platformConfTestSet("node_id", std::to_string(local).c_str()), 0);
    }
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.masterId = master;
    info.nodeMap = nodeMap;
    info.writeMode = writeMode;
    info.startWorkFeature = feature;
    info.upgradeStatus = upgradeStatus;
    kemoClsInfoTestSet(&info);
  }

  // One capture lasts for the whole test, so its counts add up over the cases of a loop.
  ServLogCapture m_log;
};

// written says whether the adapter is to be called at all, and expected is compared only then.
// write is a std::function so that plain functions and a lambda with fixed arguments fit in one
// table.
struct MatrixCase {
  const char *name;
  uint16_t local;
  uint16_t master;
  uint32_t nodeMap;
  uint16_t writeMode;
  uint64_t feature;
  uint16_t upgradeStatus;
  std::function<int32_t()> write;
  bool written;
  DirtyFlagMatrix expected;
};

TEST_F(DirtyFlag, WritersHandTheAdapterExactlyTheEntriesTheyMeanToSet) {
  const uint64_t nvram = KEMO_FEATURE_NVRAM;
  const uint64_t shareNvram = KEMO_FEATURE_SHARE_STOR | KEMO_FEATURE_NVRAM;
  // Map 0x0B is nodes 0, 1 and 3. Marking those gives "11010000"; marking the others of 0 to 7
  // gives "00202222". In write mode 2 the type 1 row turns from 1 to 2, so it reads "22020000"
  // while the other two rows stay valid.
  const MatrixCase cases[] = {
      {"fault nodes at the start of a write-back flow", 0, 0, 0x0B, 1, nvram, 0,
       setKemoNotOnlineNodeDirtyFlagInvalid, true, rows("00202222", "00000000", "00000000")},
      {"cluster valid at its end", 0, 0, 0x0B, 1, nvram, 0, setKemoOnlineNodeDirtyFlagValid, true,
       rows("11010000", "11010000", "11010000")},
      {"cluster valid at the end of a write-through flow", 0, 0, 0x0B, 2, nvram, 0,
       setKemoOnlineNodeDirtyFlagValid, true, rows("11010000", "22020000", "11010000")},
      {"all eight nodes: no fault node",
       0,
       0,
       0xFF,
       1,
       nvram,
       0,
       setKemoNotOnlineNodeDirtyFlagInvalid,
       false,
       {}},
      {"shared storage, NVRAM, write through, upgrade",
       0,
       0,
       0x0B,
       2,
       shareNvram,
       1,
       setKemoNotOnlineNodeDirtyFlagInvalid,
       false,
       {}},
      {"same without upgrade status", 0, 0, 0x0B, 2, shareNvram, 0, setKemoNotOnlineNodeDirtyFlagInvalid,
       true, rows("00202222", "00000000", "00000000")},
      {"not the master", 1, 0, 0x0B, 1, nvram, 0, setKemoOnlineNodeDirtyFlagValid, false, {}},
      {"no master and no local id",
       0xFFFF,
       0xFFFF,
       0x0B,
       1,
       nvram,
       0,
       setKemoOnlineNodeDirtyFlagValid,
       false,
       {}},
      {"NVRAM copies of the node map invalid", 3, 3, 0x0B, 1, nvram, 0, setKemoNvramDirtyFlagInvalid, true,
       rows("00000000", "22020000", "00000000")},
      {"local node's own flags, write through", 5, 0, 0x0B, 2, nvram, 0,
       [] { return setLocalKemoDirtyFalg(1, 2, 0); }, true, rows("00000100", "00000200", "00000000")},
  };
  for (const MatrixCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the node id of the case before; otherwise the case without a local id would inherit
    // one.
    platformConfTestReset();
    s_written.clear();
    cluster(c.local, c.master, c.nodeMap, c.writeMode, c.feature, c.upgradeStatus);
    // Writing nothing is also a success, so 0 is expected for the unwritten cases as well.
    EXPECT_EQ(c.write(), 0);
    if (!c.written) {
      EXPECT_TRUE(s_written.empty());
      continue;
    }
    ASSERT_EQ(s_written.size(), 1U);
    EXPECT_EQ(show(s_written[0]), show(c.expected));
  }
  EXPECT_EQ(m_log.count("KEMO_DIRTY:there is no fault node,no need to set dirty flag."), 1U);
  // Once from node 1 under master 0, once from the cluster without a master.
  EXPECT_EQ(m_log.count("the node is not master."), 2U);
}

TEST_F(DirtyFlag, MasterWriterTriesOnceAndPassesTheAdapterFailureBack) {
  cluster(0, 0, 0x3, 1, KEMO_FEATURE_NVRAM, 0);
  s_failures = 1;
  // Differs from -1, so the adapter's own result can be told from a general failure.
  s_failResult = -7;
  EXPECT_EQ(setKemoOnlineNodeDirtyFlagValid(), -7);
  EXPECT_EQ(s_written.size(), 1U);
  EXPECT_TRUE(s_sleeps.empty());
  EXPECT_EQ(m_log.count("set Kemo Dirty Flag Sync failed."), 1U);
}

struct RetryCase {
  int32_t failures;
  int32_t ret;
  size_t attempts;
};

TEST_F(DirtyFlag, LocalWriterTriesThreeTimesOneSecondApart) {
  // With 2 failures the third attempt succeeds: 3 writes, 2 sleeps, result 0. With 3 failures the
  // attempts run out: 3 writes, result -1, and 3 sleeps, since the writer also sleeps after its
  // last failure.
  const RetryCase cases[] = {{0, 0, 1}, {2, 0, 3}, {3, -1, 3}};
  for (const RetryCase &c : cases) {
    SCOPED_TRACE("failures " + std::to_string(c.failures));
    cluster(2, 0, 0x7, 1, KEMO_FEATURE_NVRAM, 0);
    s_written.clear();
    s_sleeps.clear();
    s_failures = c.failures;
    EXPECT_EQ(setLocalKemoDirtyFalg(1, 1, 1), c.ret);
    EXPECT_EQ(s_written.size(), c.attempts);
    EXPECT_EQ(s_sleeps, std::vector<uint32_t>(static_cast<size_t>(c.failures), 100U));
  }
  // Only the case with 3 failures ends in the error line; attempts that fail before a success do
  // not log it.
  EXPECT_EQ(m_log.count("set local nid kemo dirty flag error."), 1U);
}

TEST_F(DirtyFlag, LocalWriterRefusesANodeIdOutsideTheCluster) {
  cluster(0xFFFF, 0, 0x7, 1, KEMO_FEATURE_NVRAM, 0);  // no node id configured
  // The id is checked before the matrix is built, so the adapter is not called.
  EXPECT_EQ(setLocalKemoDirtyFalg(1, 1, 1), -1);
  EXPECT_TRUE(s_written.empty());
}

TEST_F(DirtyFlag, LocalEngineWriterSetsTheNodesOfItsEngine) {
  cluster(2, 0, 0xFF, 1, KEMO_FEATURE_NVRAM, 0);
  ASSERT_EQ(platformConfTestSet("engine_id", "1"), 0);
  ASSERT_EQ(platformConfTestSet("linked_num", "2"), 0);
  // Engine 1 times 2 nodes per engine starts at node 2 and ends before 4, so nodes 2 and 3 get
  // type 0 = 1 and type 1 = 2. Node 2 is not the master, which these writers do not ask for.
  EXPECT_EQ(setLocalEngineKemoDirtyFalg(), 0);
  ASSERT_EQ(s_written.size(), 1U);
  EXPECT_EQ(show(s_written[0]), show(rows("00110000", "00220000", "00000000")));
}

}  // namespace
