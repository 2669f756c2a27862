// Platform configuration: the parser's rules (table of texts), loading from the
// file named by KEMO_PLATFORM_CONF, the cluster-information calls over it, and
// the test override. Each test starts from a fresh, unloaded configuration.
#include "syslib/cluster/platform_conf.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/slog/slog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards s_lines, since the sink may be called from whichever thread logs.
std::mutex s_linesLock;
std::vector<std::string> s_lines;

// Installed as the log sink by SetUp. It ignores the first argument, so the tests can match the
// text of a line but not what came with it.
void captureLine(int, const char *line) {
  std::lock_guard<std::mutex> guard(s_linesLock);
  s_lines.push_back(line);
}

// True when a line captured since SetUp contains part. Lines are not removed by a match, so a test
// that checks two loads has to look for texts that differ.
bool logged(const char *part) {
  std::lock_guard<std::mutex> guard(s_linesLock);
  for (const auto &l : s_lines) {
    if (l.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Gives each test its own directory and points KEMO_PLATFORM_CONF at a file in it that does not
// exist yet. A test that never calls writeConf therefore runs against a missing file.
class PlatformConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array rather than a string literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/kemo-conf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kemo_platform.conf";
    setenv(PLATFORM_CONF_ENV, path_.c_str(), 1);
    // The loaded configuration belongs to the process, so without this a test would see values
    // left over from code that ran before it.
    platformConfTestReset();
    slogTestSetSink(captureLine);
    std::lock_guard<std::mutex> guard(s_linesLock);
    s_lines.clear();
  }
  void TearDown() override {
    // Unhooks the sink first, so that nothing logged during the rest of the teardown is captured.
    slogTestSetSink(nullptr);
    platformConfTestReset();
    unsetenv(PLATFORM_CONF_ENV);
    // The file has to go before the directory, as rmdir removes empty directories only. In tests
    // that wrote no file the unlink fails, which does not matter.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void writeConf(const std::string &text) {
    FILE *f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Needed because a load, good or failed, is remembered. After it, the next call that needs the
    // configuration reads the new text.
    platformConfTestReset();
  }
  std::string dir_;
  std::string path_;
};

// Mixes the accepted layouts in one text: a comment, an empty line, '=' with and without blanks,
// blanks around the whole line, a CRLF ending, and a value with blanks inside.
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
  // Starts at 99 so that the final 0 shows that the parser wrote the count.
  uint32_t unknown = 99;
  ASSERT_EQ(platformConfParse(kFullConf, strlen(kFullConf), &conf, err, sizeof(err), &unknown), 0) << err;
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
  // Both texts are one character over their limits: 32 against 31 for product strings, and a slash
  // plus 80 letters, 81 in all, against 80 for bus_dir.
  const std::string name32(32, 'n');
  const std::string dir81 = "/" + std::string(80, 'd');
  // One broken rule for each text, with a part of the message it must give. Limits are tried with
  // the first value outside them: 8 for node_id, 65536 for 16 bits and 4294967296 for 32 bits. The
  // NUL case passes its length, 13, because a string built without it would end at the NUL. The
  // line of 1100 '#' shows that length is checked before comments are skipped.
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
    // Passing null for the count also covers callers that do not want it.
    EXPECT_EQ(platformConfParse(c.text.data(), c.text.size(), &conf, err, sizeof(err), nullptr), -1)
        << c.text;
    EXPECT_NE(strstr(err, c.why), nullptr) << c.text << " gave: " << err;
  }
}

TEST_F(PlatformConfTest, UnknownKeysAreSkippedAndCounted) {
  // engine_layout has valid key characters but no branch in applyKey, so the parse succeeds and
  // node_id is still taken.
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
  // This first call causes the load; the calls after it are answered from the configuration kept
  // in memory.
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
  // Filled beforehand to show that a failing call empties the buffer instead of leaving old text
  // that could be taken for a serial number.
  char sn[CLUSTER_PRODUCT_STR_SIZE] = "stale";
  EXPECT_EQ(getCurrentNodeId(&node), -1);
  EXPECT_EQ(getLocalNodeId(), CLUSTER_INVALID_ID);
  EXPECT_EQ(getClusterProductModel(&model), -1);
  EXPECT_EQ(getClusterProductSN(sn, sizeof(sn)), -1);
  EXPECT_STREQ(sn, "");
  EXPECT_TRUE(logged("cannot open"));

  // writeConf also clears the remembered failure from the missing file; without that the new text
  // would never be read.
  writeConf("node_id = 9\n");
  EXPECT_EQ(getCurrentNodeId(&node), -1);
  // The expected text is built in three steps: applyKey gives the range, the parser adds the line
  // number, and the loader adds "refused".
  EXPECT_TRUE(logged("refused: line 1: node_id must be 0-7"));
}

TEST_F(PlatformConfTest, AbsentKeysFailOnlyTheirOwnCalls) {
  // Node 0 is a real id, so it also shows that a given 0 is told apart from an absent key by its
  // flag and not by its value.
  writeConf("node_id = 0\n");
  EXPECT_EQ(getLocalNodeId(), 0);
  uint16_t equipment = 0;
  char name[CLUSTER_PRODUCT_STR_SIZE];
  EXPECT_EQ(getClusterEquipmentModel(&equipment), -1);
  EXPECT_EQ(getClusterProductName(name, sizeof(name)), -1);
}

TEST_F(PlatformConfTest, SerialThatDoesNotFitTheBufferIsAnError) {
  writeConf(kFullConf);
  // The serial number has 12 characters and needs 13 bytes with its NUL, so 8 are too few. The
  // call must fail with an empty buffer and not return the first 7 characters.
  char small[8] = "x";
  EXPECT_EQ(getClusterProductSN(small, sizeof(small)), -1);
  EXPECT_STREQ(small, "");
}

TEST_F(PlatformConfTest, TestOverrideChangesOneValueAndChecksIt) {
  writeConf(kFullConf);
  // writeConf left nothing loaded, so this call loads the file first and then changes one value in
  // it.
  ASSERT_EQ(platformConfTestSet("node_id", "5"), 0);
  EXPECT_EQ(getLocalNodeId(), 5);
  char name[CLUSTER_PRODUCT_STR_SIZE];
  ASSERT_EQ(getClusterProductName(name, sizeof(name)), 0);
  EXPECT_STREQ(name, "QX Storage 5600");  // the file's other values stay
  // 12 is over the limit of 7 and the next key does not exist. Both attempts work on a copy, so
  // the node id is still 5 afterwards.
  EXPECT_EQ(platformConfTestSet("node_id", "12"), -1);
  EXPECT_EQ(platformConfTestSet("no_such_key", "1"), -1);
  EXPECT_EQ(getLocalNodeId(), 5);
}

TEST_F(PlatformConfTest, OverrideWorksWithoutAFile) {
  // There is no file here: the load fails, and the value goes into an empty configuration that
  // then counts as loaded.
  ASSERT_EQ(platformConfTestSet("product_sn", "SN-1"), 0);
  char sn[CLUSTER_PRODUCT_STR_SIZE];
  ASSERT_EQ(getClusterProductSN(sn, sizeof(sn)), 0);
  EXPECT_STREQ(sn, "SN-1");
  // node_id was never given, so its call reports the invalid id although a configuration is
  // loaded.
  EXPECT_EQ(getLocalNodeId(), CLUSTER_INVALID_ID);
}

TEST_F(PlatformConfTest, PlatformValuesOfTheClusterInformationCalls) {
  // Leaves some keys out on purpose: offline_upgrade, the health of device 15 and the node
  // addresses are read below as absent values.
  writeConf(
      "node_id = 3\nengine_id = 1\nlinked_num = 2\nengine_location = CTE1\n"
      "start_work_feature = 24\nnvram_state = 2\nonline_upgrade = 1\n"
      "upgrade_src_version = G410L006W00SPC1\nsys_upgrade_finish = 0\n"
      "ld_name_3 = sdc\nld_health_3 = 0\nld_name_15 = md-x_1\n");
  uint16_t u16 = 0;
  ASSERT_EQ(getClusterEngineId(&u16), 0);
  EXPECT_EQ(u16, 1);
  ASSERT_EQ(getClusterLinkedNum(&u16), 0);
  EXPECT_EQ(u16, 2);
  char text[CLUSTER_UPGRADE_VERSION_SIZE];
  ASSERT_EQ(getEngineLocationInfo(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "CTE1");
  uint64_t feature = 0;
  ASSERT_EQ(handleGetSysInfo(&feature, SYS_INFO_START_WORK_FEATURE, 0, 0, 20), 0);
  EXPECT_EQ(feature, 24u);
  EXPECT_EQ(handleGetSysInfo(&feature, 3, 0, 0, 20), -1);
  ASSERT_EQ(getNvramState(&u16), 0);
  EXPECT_EQ(u16, 2);
  // Neither 0 nor 1, so a call that returned success without writing the flag would be noticed.
  uint32_t flag = 9;
  ASSERT_EQ(getClusterOnlineUpgradeState(&flag), 0);
  EXPECT_EQ(flag, 1u);
  // Only online_upgrade is in the file, and it is enough for this call to give 1.
  ASSERT_EQ(getClusterOnlineAndOfflineUpgradeState(&flag), 0);
  EXPECT_EQ(flag, 1u);
  ASSERT_EQ(getClusterUpgradeSrcVersion(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "G410L006W00SPC1");
  // Starts as the opposite of the expected answer, so the false below must come from the call.
  bool finished = true;
  ASSERT_EQ(isSysUpgradeFinish(&finished), 0);
  EXPECT_FALSE(finished);
  char name[CLUSTER_DEVICE_NAME_SIZE];
  ASSERT_EQ(getBDMDeviceNameByLogicId(3, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "sdc");
  // 15 is the highest device id, and the name uses a hyphen, an underscore and a digit, which the
  // name check allows.
  ASSERT_EQ(getBDMDeviceNameByLogicId(15, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "md-x_1");
  EXPECT_EQ(getBDMDeviceNameByLogicId(4, name, sizeof(name)), -1);  // not configured
  // One past the last device, so this is refused for its id and not for a missing name.
  EXPECT_EQ(getBDMDeviceNameByLogicId(16, name, sizeof(name)), -1);
  ASSERT_EQ(getLdDeviceHealthyInfo(3, &flag), 0);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(getLdDeviceHealthyInfo(15, &flag), -1);  // health not given
  ClusterNodeIpInfo ips;
  // No address is configured for node 7, so the default pair comes back, its last number being the
  // node id plus one: 8.
  ASSERT_EQ(getClusterNodeIpInfoByNid(7, &ips), 0);
  EXPECT_STREQ(ips.ip[0], "192.168.10.8");
  EXPECT_STREQ(ips.ip[1], "192.168.20.8");
  EXPECT_EQ(getClusterNodeIpInfoByNid(8, &ips), -1);
}

TEST_F(PlatformConfTest, RefusesBadPlatformValues) {
  // linked_num is tried on both sides of its range, since 0 is a valid number and is refused by a
  // separate check. The device names show that a slash, a dot, a leading hyphen and a blank are
  // each refused.
  struct Case {
    const char *text;
    const char *why;
  } cases[] = {
      {"linked_num = 0\n", "linked_num must be 1-8"},   {"linked_num = 9\n", "linked_num must be 1-8"},
      {"engine_id = 8\n", "engine_id must be"},         {"online_upgrade = 2\n", "must be 0 or 1"},
      {"ld_health_2 = yes\n", "must be 0 or 1"},        {"ld_name_1 = ../sda\n", "letters, digits"},
      {"ld_name_1 = -sda\n", "letters, digits"},        {"ld_name_1 = sd a\n", "letters, digits"},
      {"start_work_feature = 0x8\n", "decimal number"}, {"ld_name_1 = sda\nld_name_1 = sdb\n", "given twice"},
  };
  for (const auto &c : cases) {
    PlatformConf conf;
    char err[256] = "";
    EXPECT_EQ(platformConfParse(c.text, strlen(c.text), &conf, err, sizeof(err), nullptr), -1) << c.text;
    EXPECT_NE(strstr(err, c.why), nullptr) << c.text << " gave: " << err;
  }
  // Device ids beyond 15 or with a leading zero are no device keys.
  const char unknown[] = "ld_name_16 = sda\nld_name_01 = sda\n";
  PlatformConf conf;
  char err[256];
  uint32_t count = 0;
  // The parse must succeed: an id outside the accepted form makes the key unknown, which is
  // counted but is not an error.
  ASSERT_EQ(platformConfParse(unknown, strlen(unknown), &conf, err, sizeof(err), &count), 0) << err;
  EXPECT_EQ(count, 2u);
}

TEST_F(PlatformConfTest, NodeAddressesAndBusTransportAreConfigured) {
  // Names nodes 2 and 7 only, so that node 3 can show below that configured and default addresses
  // exist side by side.
  writeConf(
      "node_id = 1\nnode_addr_2 = 10.0.1.3,10.0.2.3\nnode_addr_7 = 172.16.0.8,172.17.0.8\n"
      "bus_transport = tcp\nbus_port_base = 31000\nbus_key_file = /etc/kemo/cluster.key\n"
      "clsmon_addr = 10.0.1.254,10.0.2.254\nclsmon_port = 30999\n");
  ClusterNodeIpInfo ips;
  ASSERT_EQ(getClusterNodeIpInfoByNid(2, &ips), 0);
  EXPECT_STREQ(ips.ip[0], "10.0.1.3");
  EXPECT_STREQ(ips.ip[1], "10.0.2.3");
  ASSERT_EQ(getClusterNodeIpInfoByNid(7, &ips), 0);
  EXPECT_STREQ(ips.ip[0], "172.16.0.8");
  EXPECT_STREQ(ips.ip[1], "172.17.0.8");
  // The default pair again ends in the node id plus one, so node 3 gets .4 on both networks.
  ASSERT_EQ(getClusterNodeIpInfoByNid(3, &ips), 0);  // not named: the default pair
  EXPECT_STREQ(ips.ip[0], "192.168.10.4");
  EXPECT_STREQ(ips.ip[1], "192.168.20.4");
  PlatformConf conf;
  ASSERT_EQ(platformConfGet(&conf), 0);
  EXPECT_EQ(conf.busTransport, PlatformBusTransport::Tcp);
  EXPECT_TRUE(conf.hasBusPortBase);
  EXPECT_EQ(conf.busPortBase, 31000);
  EXPECT_STREQ(conf.busKeyFile, "/etc/kemo/cluster.key");
  EXPECT_STREQ(conf.clsmonAddr[0], "10.0.1.254");
  EXPECT_STREQ(conf.clsmonAddr[1], "10.0.2.254");
  EXPECT_TRUE(conf.hasClsmonPort);
  EXPECT_EQ(conf.clsmonPort, 30999);
  // The bus and the monitor's link read these once: they cannot change at
  // run time.
  EXPECT_EQ(platformConfOverride("clsmon_addr", "10.0.3.254,10.0.4.254"), -1);
  // The value would pass in a file, so the refusal comes from the key itself; the same is true of
  // the calls that follow.
  EXPECT_EQ(platformConfOverride("clsmon_port", "1000"), -1);
  EXPECT_EQ(platformConfOverride("bus_transport", "dir"), -1);
  EXPECT_EQ(platformConfOverride("bus_key_file", "/tmp/other.key"), -1);
  EXPECT_EQ(platformConfOverride("bus_port_base", "1000"), -1);
  // Without the keys: the shared bus directory, no key.
  char err[256];
  const char plain[] = "node_id = 1\n";
  // conf still holds the tcp settings from above. The parser replaces the whole structure, so none
  // of them may remain in the checks below.
  ASSERT_EQ(platformConfParse(plain, strlen(plain), &conf, err, sizeof(err), nullptr), 0) << err;
  EXPECT_EQ(conf.busTransport, PlatformBusTransport::SharedDir);
  EXPECT_FALSE(conf.hasBusPortBase);
  EXPECT_STREQ(conf.busKeyFile, "");
  EXPECT_STREQ(conf.clsmonAddr[0], "");
  EXPECT_FALSE(conf.hasClsmonPort);
}

TEST_F(PlatformConfTest, RefusesBadNodeAddressesAndBusKeys) {
  // The address texts fail in turn for a missing half, equal halves, a number over 255, a leading
  // zero, a blank after the comma, host names, and a third address. Names are never looked up. The
  // ports are tried at 0 and above 65535, and the last text shows that a repeated key is refused
  // even when both values are valid.
  struct Case {
    const char *text;
    const char *why;
  } cases[] = {
      {"node_addr_1 = 10.0.0.2\n", "two different IPv4"},
      {"node_addr_1 = 10.0.0.2,10.0.0.2\n", "two different IPv4"},
      {"node_addr_1 = 10.0.0.2,10.0.0.256\n", "two different IPv4"},
      {"node_addr_1 = 10.0.0.02,10.0.1.2\n", "two different IPv4"},
      {"node_addr_1 = 10.0.0.2, 10.0.1.2\n", "two different IPv4"},
      {"node_addr_1 = host1,host2\n", "two different IPv4"},
      {"node_addr_1 = 10.0.0.2,10.0.1.2,10.0.2.2\n", "two different IPv4"},
      {"clsmon_addr = 10.0.0.254\n", "two different IPv4"},
      {"clsmon_addr = 10.0.0.254,10.0.0.254\n", "two different IPv4"},
      {"clsmon_port = 0\n", "clsmon_port must be"},
      {"clsmon_port = 70000\n", "clsmon_port must be"},
      {"bus_transport = udp\n", "dir or tcp"},
      {"bus_port_base = 0\n", "bus_port_base must be"},
      {"bus_port_base = 65536\n", "bus_port_base must be"},
      {"bus_key_file = cluster.key\n", "absolute path"},
      {"bus_key_file = /etc/../key\n", "absolute path"},
      {"bus_transport = tcp\nbus_transport = dir\n", "given twice"},
  };
  for (const auto &c : cases) {
    PlatformConf conf;
    char err[256] = "";
    EXPECT_EQ(platformConfParse(c.text, strlen(c.text), &conf, err, sizeof(err), nullptr), -1) << c.text;
    EXPECT_NE(strstr(err, c.why), nullptr) << c.text << " gave: " << err;
  }
  // Node ids beyond 7 or with a leading zero are no address keys.
  const char unknown[] = "node_addr_8 = 10.0.0.9,10.0.1.9\nnode_addr_01 = 10.0.0.2,10.0.1.2\n";
  PlatformConf conf;
  char err[256];
  uint32_t count = 0;
  // As with device names, an id that is out of range or has a leading zero makes the key unknown,
  // even though the addresses are well formed.
  ASSERT_EQ(platformConfParse(unknown, strlen(unknown), &conf, err, sizeof(err), &count), 0) << err;
  EXPECT_EQ(count, 2u);
}

TEST_F(PlatformConfTest, RunTimeOverrideKeepsTheNodesIdentity) {
  writeConf(kFullConf);
  // The file does not hold online_upgrade, so this shows that an override can add a value as well
  // as replace one. It is also the call that loads the file.
  ASSERT_EQ(platformConfOverride("online_upgrade", "1"), 0);
  uint32_t flag = 0;
  ASSERT_EQ(getClusterOnlineUpgradeState(&flag), 0);
  EXPECT_EQ(flag, 1u);
  // 5 is a valid node id, so the key is what gets refused here, as it is for bus_dir in the next
  // call. For nvram_state it is the value, as signs are not accepted.
  EXPECT_EQ(platformConfOverride("node_id", "5"), -1);
  EXPECT_EQ(platformConfOverride("bus_dir", "/tmp"), -1);
  EXPECT_EQ(platformConfOverride("nvram_state", "-1"), -1);
  EXPECT_EQ(getLocalNodeId(), 3);
}

TEST(NodeBitmap, SetAndCheckBitsWithinTheBitmapOnly) {
  uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE] = {};
  struct Case {
    uint32_t node;
    // 511 is the last node the bitmap holds and 512 the first it refuses. A refused node must also
    // read as not set, which the loop checks with the same table.
    int setResult;
  } cases[] = {{0, 0}, {3, 0}, {8, 0}, {511, 0}, {512, -1}};
  for (const auto &c : cases) {
    EXPECT_EQ(setNodeBitmap(bitmap, c.node), c.setResult) << c.node;
    EXPECT_EQ(checkNodeBitmap(bitmap, c.node), c.setResult == 0 ? 1 : 0) << c.node;
  }
  // Node n is bit n % 8 of byte n / 8: nodes 0 and 3 give 1 + 8 = 0x09 in byte 0, and node 8 gives
  // 0x01 in byte 1.
  EXPECT_EQ(bitmap[0], 0x09);  // nodes 0 and 3: the first bytes read as the u32 node map
  EXPECT_EQ(bitmap[1], 0x01);
  EXPECT_EQ(checkNodeBitmap(bitmap, 1), 0);
  EXPECT_EQ(checkNodeBitmap(nullptr, 0), 0);
  EXPECT_EQ(setNodeBitmap(nullptr, 0), -1);
  // The constant has bits 0 and 63 set, so 63 is found and 1 is not. 64 is past the end of the map
  // and must give 0 even when every bit is set.
  EXPECT_EQ(checkNodeMap(0x8000000000000001ull, 63), 1);
  EXPECT_EQ(checkNodeMap(0x8000000000000001ull, 1), 0);
  EXPECT_EQ(checkNodeMap(~0ull, 64), 0);
}

TEST(ClusterSid, SidIsUnknownUntilSet) {
  // The sid is kept for the whole process, so it is cleared here in case something set it earlier,
  // and again at the end for the tests that follow.
  clusterTestResetLocalSid();
  EXPECT_EQ(getLocalSid(), CLUSTER_INVALID_ID);
  // The invalid id stands for "not set" in getLocalSid, so it cannot be stored as a sid.
  EXPECT_EQ(clusterSetLocalSid(CLUSTER_INVALID_ID), -1);
  ASSERT_EQ(clusterSetLocalSid(2), 0);
  EXPECT_EQ(getLocalSid(), 2);
  clusterTestResetLocalSid();
}
