// Platform configuration: the parser's rules (table of texts), loading from the
// file named by KEMO_PLATFORM_CONF, the cluster-information calls over it, and
// the test override. Each test starts from a fresh, unloaded configuration.
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex s_linesLock;
std::vector<std::string> s_lines;

void captureLine(int, const char *line) {
  std::lock_guard<std::mutex> guard(s_linesLock);
  s_lines.push_back(line);
}

bool logged(const char *part) {
  std::lock_guard<std::mutex> guard(s_linesLock);
  for (const auto &l : s_lines) {
    if (l.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class PlatformConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kemo-conf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kemo_platform.conf";
    setenv(PLATFORM_CONF_ENV, path_.c_str(), 1);
    platformConfTestReset();
    platformConfTestSetLogSink(captureLine);
    std::lock_guard<std::mutex> guard(s_linesLock);
    s_lines.clear();
  }
  void TearDown() override {
    platformConfTestSetLogSink(nullptr);
    platformConfTestReset();
    unsetenv(PLATFORM_CONF_ENV);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void writeConf(const std::string &text) {
    FILE *f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    platformConfTestReset();
  }
  std::string dir_;
  std::string path_;
};

const char kFullConf[] =
    "# node 3 of the test cluster\n"
    "node_id = 3\n"
    "\n"
    "bus_dir=/run/kemo/bus\n"
    "  product_model =  5600  \n"
    "equipment_model = 17\r\n"
    "product_name = QX Storage 5600\n"
    "product_sn = 2102351A7B10\n";

}  // namespace

TEST_F(PlatformConfTest, ParsesEveryKeyWithBlanksCommentsAndCrLf) {
  PlatformConf conf;
  char err[256];
  uint32_t unknown = 99;
  ASSERT_EQ(platformConfParse(kFullConf, strlen(kFullConf), &conf, err, sizeof(err), &unknown), 0)
      << err;
  EXPECT_TRUE(conf.hasNodeId);
  EXPECT_EQ(conf.nodeId, 3);
  EXPECT_STREQ(conf.busDir, "/run/kemo/bus");
  EXPECT_EQ(conf.productModel, 5600u);
  EXPECT_EQ(conf.equipmentModel, 17);
  EXPECT_STREQ(conf.productName, "QX Storage 5600");
  EXPECT_STREQ(conf.productSn, "2102351A7B10");
  EXPECT_EQ(unknown, 0u);
}

TEST_F(PlatformConfTest, RefusesMalformedTexts) {
  const std::string name32(32, 'n');
  const std::string dir81 = "/" + std::string(80, 'd');
  struct Case {
    std::string text;
    const char *why;
  } cases[] = {
      {"node_id 3\n", "not \"key = value\""},
      {"node_id =\n", "empty key or value"},
      {"= 3\n", "empty key or value"},
      {"node_id = 8\n", "node_id must be 0-7"},
      {"node_id = -1\n", "node_id must be 0-7"},
      {"node_id = 1 2\n", "node_id must be 0-7"},
      {"node_id = 0x1\n", "node_id must be 0-7"},
      {"node_id = 1\nnode_id = 2\n", "given twice"},
      {"product_model = 4294967296\n", "unsigned 32-bit"},
      {"equipment_model = 65536\n", "unsigned 16-bit"},
      {"product_name = " + name32 + "\n", "at most 31 printable"},
      {"product_sn = a\tb\n", "at most 31 printable"},
      {"bus_dir = run/bus\n", "absolute path"},
      {"bus_dir = /run/../etc\n", "absolute path"},
      {"bus_dir = " + dir81 + "\n", "absolute path"},
      {"Node-Id = 1\n", "bad key"},
      {std::string("node_id = 1\0\n", 13), "holds a NUL"},
      {std::string(1100, '#') + "\n", "longer than"},
  };
  for (const auto &c : cases) {
    PlatformConf conf;
    char err[256] = "";
    EXPECT_EQ(platformConfParse(c.text.data(), c.text.size(), &conf, err, sizeof(err), nullptr), -1)
        << c.text;
    EXPECT_NE(strstr(err, c.why), nullptr) << c.text << " gave: " << err;
  }
}

TEST_F(PlatformConfTest, UnknownKeysAreSkippedAndCounted) {
  const char text[] = "node_id = 1\nengine_layout = 2x2\n";
  PlatformConf conf;
  char err[256];
  uint32_t unknown = 0;
  ASSERT_EQ(platformConfParse(text, strlen(text), &conf, err, sizeof(err), &unknown), 0);
  EXPECT_EQ(unknown, 1u);
  EXPECT_EQ(conf.nodeId, 1);
  EXPECT_TRUE(logged("unknown key engine_layout"));
}

TEST_F(PlatformConfTest, ClusterCallsReadTheFile) {
  writeConf(kFullConf);
  uint16_t node = 0;
  ASSERT_EQ(getCurrentNodeId(&node), 0);
  EXPECT_EQ(node, 3);
  EXPECT_EQ(getLocalNodeId(), 3);
  uint32_t model = 0;
  uint16_t equipment = 0;
  ASSERT_EQ(getClusterProductModel(&model), 0);
  ASSERT_EQ(getClusterEquipmentModel(&equipment), 0);
  EXPECT_EQ(model, 5600u);
  EXPECT_EQ(equipment, 17);
  char name[CLUSTER_PRODUCT_STR_SIZE];
  char sn[CLUSTER_PRODUCT_STR_SIZE];
  ASSERT_EQ(getClusterProductName(name, sizeof(name)), 0);
  ASSERT_EQ(getClusterProductSN(sn, sizeof(sn)), 0);
  EXPECT_STREQ(name, "QX Storage 5600");
  EXPECT_STREQ(sn, "2102351A7B10");
}

TEST_F(PlatformConfTest, MissingOrMalformedFileFailsEveryCall) {
  uint16_t node = 0;
  uint32_t model = 0;
  char sn[CLUSTER_PRODUCT_STR_SIZE] = "stale";
  EXPECT_EQ(getCurrentNodeId(&node), -1);
  EXPECT_EQ(getLocalNodeId(), CLUSTER_INVALID_ID);
  EXPECT_EQ(getClusterProductModel(&model), -1);
  EXPECT_EQ(getClusterProductSN(sn, sizeof(sn)), -1);
  EXPECT_STREQ(sn, "");
  EXPECT_TRUE(logged("cannot open"));

  writeConf("node_id = 9\n");
  EXPECT_EQ(getCurrentNodeId(&node), -1);
  EXPECT_TRUE(logged("refused: line 1: node_id must be 0-7"));
}

TEST_F(PlatformConfTest, AbsentKeysFailOnlyTheirOwnCalls) {
  writeConf("node_id = 0\n");
  EXPECT_EQ(getLocalNodeId(), 0);
  uint16_t equipment = 0;
  char name[CLUSTER_PRODUCT_STR_SIZE];
  EXPECT_EQ(getClusterEquipmentModel(&equipment), -1);
  EXPECT_EQ(getClusterProductName(name, sizeof(name)), -1);
}

TEST_F(PlatformConfTest, SerialThatDoesNotFitTheBufferIsAnError) {
  writeConf(kFullConf);
  char small[8] = "x";
  EXPECT_EQ(getClusterProductSN(small, sizeof(small)), -1);
  EXPECT_STREQ(small, "");
}

TEST_F(PlatformConfTest, TestOverrideChangesOneValueAndChecksIt) {
  writeConf(kFullConf);
  ASSERT_EQ(platformConfTestSet("node_id", "5"), 0);
  EXPECT_EQ(getLocalNodeId(), 5);
  char name[CLUSTER_PRODUCT_STR_SIZE];
  ASSERT_EQ(getClusterProductName(name, sizeof(name)), 0);
  EXPECT_STREQ(name, "QX Storage 5600");  // the file's other values stay
  EXPECT_EQ(platformConfTestSet("node_id", "12"), -1);
  EXPECT_EQ(platformConfTestSet("no_such_key", "1"), -1);
  EXPECT_EQ(getLocalNodeId(), 5);
}

TEST_F(PlatformConfTest, OverrideWorksWithoutAFile) {
  ASSERT_EQ(platformConfTestSet("product_sn", "SN-1"), 0);
  char sn[CLUSTER_PRODUCT_STR_SIZE];
  ASSERT_EQ(getClusterProductSN(sn, sizeof(sn)), 0);
  EXPECT_STREQ(sn, "SN-1");
  EXPECT_EQ(getLocalNodeId(), CLUSTER_INVALID_ID);
}

TEST(ClusterSid, SidIsUnknownUntilSet) {
  clusterTestResetLocalSid();
  EXPECT_EQ(getLocalSid(), CLUSTER_INVALID_ID);
  EXPECT_EQ(clusterSetLocalSid(CLUSTER_INVALID_ID), -1);
  ASSERT_EQ(clusterSetLocalSid(2), 0);
  EXPECT_EQ(getLocalSid(), 2);
  clusterTestResetLocalSid();
}
