// Cluster-info accessors: the node bitmaps derived from the record (node map,
// working nodes, fault nodes) with ids that do not belong to the cluster, the
// work-node counts per media type, and the engine count's refusal of an
// unknown nodes-per-engine count.
#include "state/cls_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "state/start_feature.h"
#include "syslib/cluster/platform_conf.h"

namespace {

// Checks the answers derived from the record by loading a made-up cluster and calling the
// accessors on it. Each test goes through cluster(), which replaces the whole record, feature word
// included, so the accessors' feature tests follow the case. Two tests loop over tables; the
// engine test also changes a platform setting, which is why TearDown resets the configuration as
// well as the record.
class ClsInfo : public testing::Test {
 protected:
  void SetUp() override { kemoClsInfoTestReset(); }
  void TearDown() override {
    kemoClsInfoTestReset();
    platformConfTestReset();
  }
  static void cluster(uint16_t master, uint16_t slave, uint32_t nodeMap, uint64_t feature) {
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.masterId = master;
    info.slaveId = slave;
    info.nodeMap = nodeMap;
    info.startWorkFeature = feature;
    kemoClsInfoTestSet(&info);
  }
};

// The bitmap's first 8 bytes as hex; the rest must be 0.
std::string firstBytes(const uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]) {
  for (uint32_t i = 8; i < CLUSTER_NODE_BITMAP_SIZE; i++) {
    EXPECT_EQ(bitmap[i], 0) << "byte " << i;
  }
  // Sixteen digits and the terminating zero; each snprintf writes two digits and a zero that the
  // next one overwrites.
  char text[17];
  for (uint32_t i = 0; i < 8; i++) {
    snprintf(text + 2 * i, 3, "%02x", bitmap[i]);
  }
  return text;
}

typedef int32_t (*BitmapAccessor)(uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]);

struct BitmapCase {
  const char *name;
  BitmapAccessor accessor;
  uint16_t master;
  uint16_t slave;
  uint32_t nodeMap;
  uint64_t feature;
  const char *expected;
};

TEST_F(ClsInfo, NodeBitmapsHoldOnlyTheClusterNodes) {
  // Map 0x0B is nodes 0, 1 and 3, so the fault nodes are 2 and 4 to 7: 0x04 + 0xF0 = 0xF4.
  const BitmapCase cases[] = {
      {"node map as little-endian bytes", getKemoClsNodeMap, 0, 1, 0x01020304, 0, "0403020100000000"},
      {"work map with NVRAM is the node map", getKemoClsWorkMap, 0, 1, 0x0B, KEMO_FEATURE_NVRAM,
       "0b00000000000000"},
      {"work map without NVRAM: master and slave", getKemoClsWorkMap, 1, 3, 0xFF, 0, "0a00000000000000"},
      {"no master, no slave", getKemoClsWorkMap, 0xFFFF, 0xFFFF, 0xFF, 0, "0000000000000000"},
      {"ids beyond the cluster set no bit", getKemoClsWorkMap, 9, 600, 0xFF, 0, "0000000000000000"},
      {"fault nodes are the others of 0-7", getKemoFaultNodeMap, 0, 1, 0x0B, 0, "f400000000000000"},
  };
  for (const BitmapCase &c : cases) {
    SCOPED_TRACE(c.name);
    cluster(c.master, c.slave, c.nodeMap, c.feature);
    uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE];
    // Filled with junk, so a byte that the accessor fails to clear shows up in the comparison.
    memset(bitmap, 0xAA, sizeof(bitmap));
    ASSERT_EQ(c.accessor(bitmap), 0);
    EXPECT_EQ(firstBytes(bitmap), c.expected);
  }
}

struct WorkNumCase {
  uint64_t feature;
  uint16_t master;
  uint16_t slave;
  uint32_t mediaType;
  int32_t ret;
  uint32_t count;
};

TEST_F(ClsInfo, WorkNodeNumberFollowsMediaTypeAndDeployment) {
  // Map 0x13 is nodes 0, 1 and 4, hence 3 wherever the map decides; otherwise the ids other than
  // 0xFFFF are counted.
  const WorkNumCase cases[] = {
      {0, 0, 1, KEMO_MEDIA_DISK, 0, 2},
      {0, 0, 0xFFFF, KEMO_MEDIA_READ_CACHE, 0, 1},
      {0, 0xFFFF, 0xFFFF, KEMO_MEDIA_DISK, 0, 0},
      {0, 0, 1, KEMO_MEDIA_NVRAM, 0, 3},  // the node map 0x13
      {KEMO_FEATURE_SEP_DEPLOY, 0, 1, KEMO_MEDIA_DISK, 0, 3},
      {0, 0, 1, 3, -1, 99},  // unknown media type: count untouched
  };
  for (const WorkNumCase &c : cases) {
    cluster(c.master, c.slave, 0x13, c.feature);
    uint32_t count = 99;
    EXPECT_EQ(getKemoWorkNodeNum(c.mediaType, &count), c.ret);
    EXPECT_EQ(count, c.count) << "media " << c.mediaType << " feature " << c.feature;
  }
  // The record of the last case is still loaded, so this counts the same map 0x13.
  uint32_t nodes = 0;
  ASSERT_EQ(getKemoClsNodeNum(&nodes), 0);
  EXPECT_EQ(nodes, 3U);
}

TEST_F(ClsInfo, EngineNodeNumberCountsTheEngineNodesOfTheMapAndNeedsALinkedNum) {
  cluster(0, 1, 0x3C, 0);  // nodes 2 to 5
  uint32_t count = 99;
  ASSERT_EQ(platformConfTestSet("linked_num", "2"), 0);
  // With two nodes per engine, engine 1 is nodes 2 and 3; nodes 4 and 5 of the map are engine 2.
  EXPECT_EQ(getKemoClsEngineNodeNum(1, &count), 0);
  EXPECT_EQ(count, 2U);
  platformConfTestReset();  // no nodes-per-engine count
  // Set back to 99, so that an untouched count can be told from the earlier 2.
  count = 99;
  EXPECT_EQ(getKemoClsEngineNodeNum(1, &count), -1);
  EXPECT_EQ(count, 99U);
}

}  // namespace
