// Storage device partitions: the scripts each row runs with their exact
// argument vectors for separate and shared deployment and forced assembly,
// what a failing readiness check, assembly or mount leaves behind (events,
// dirty flag, configure bits), the healthy-device list, the grow node
// choice, the NVRAM renewal and the update script's variant. Scripts are
// replaced by a recorder that answers per script name.
#include "manage/device_partition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "messaging/serv_handoff.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/serv_test_log.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "syslib/cluster/event_proxy.h"
#include "syslib/cluster/platform_conf.h"
#include "transaction/paxos_module.h"

namespace {

using Argv = std::vector<std::string>;

// Stands in for the platform's script runner: keeps the argument vectors in call order and answers
// with an exit status chosen per script. Both containers are read and written under the lock.
struct ScriptRecorder {
  std::mutex lock;
  std::vector<Argv> runs;
  std::map<std::string, int32_t> status;  // by script name; 0 when absent
};
ScriptRecorder s_scripts;

// Copies the arguments up to the terminating null, so the record doesn't depend on the caller's
// buffers. The status is looked up by base name: "/QIR/script/kemo_mdadm_mount.sh" is found as
// "kemo_mdadm_mount.sh", and a name without an entry exits 0.
int32_t recordScript(const char *const argv[]) {
  Argv run;
  for (size_t i = 0; argv[i] != nullptr; i++) {
    run.push_back(argv[i]);
  }
  std::lock_guard<std::mutex> guard(s_scripts.lock);
  s_scripts.runs.push_back(run);
  std::string name = run[0].substr(run[0].rfind('/') + 1);
  auto it = s_scripts.status.find(name);
  return it != s_scripts.status.end() ? it->second : 0;
}

// Bits in the order they were reported; an empty vector means the row reported no success.
std::vector<uint64_t> s_confBits;
int32_t recordConfBit(uint64_t bit) {
  s_confBits.push_back(bit);
  return 0;
}
// The return value and the validity are set apart, so a case can make the query itself fail
// whatever validity it writes.
int32_t s_nvramValidAnswer = 0;
uint8_t s_nvramValid = 1;
int32_t answerNvramValid(uint8_t *valid) {
  *valid = s_nvramValid;
  return s_nvramValidAnswer;
}
std::vector<std::vector<uint8_t>> s_dirtyWrites;
int32_t recordDirty(const uint8_t *matrix) {
  // Takes a copy of the whole matrix, one entry per write, so a test can check both how many
  // writes happened and their bytes.
  s_dirtyWrites.emplace_back(matrix, matrix + DIRTY_FLAG_MATRIX_SIZE);
  return 0;
}

// A missing file reads as an empty string, the same as an empty one; tests that must tell them
// apart call stat.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DevicePartition : public ::testing::Test {
 protected:
  // Also called by hand at the head of table loops, with no TearDown in between, so it must undo
  // whatever the previous case left. Anything specific to a case has to be set after this call, or
  // it is overwritten.
  void SetUp() override {
    platformConfTestReset();
    // Local node 3 is the second node of engine 1 with two nodes per engine (1 x 2 + 1).
    // ld_health_1 is left out on purpose: the health query for sdb fails, which the healthy-list
    // test relies on.
    for (auto [key, value] : {std::pair{"node_id", "3"},
                              {"engine_id", "1"},
                              {"linked_num", "2"},
                              {"product_model", "5600"},
                              {"equipment_model", "17"},
                              {"engine_location", "CTE1"},
                              {"ld_name_0", "sda"},
                              {"ld_health_0", "1"},
                              {"ld_name_1", "sdb"}}) {
      ASSERT_EQ(platformConfTestSet(key, value), 0) << key;
    }
    m_devices = m_dir.join("devices.list");
    m_healthy = m_dir.join("healthy_devices.list");
    m_nvram = m_dir.join("nvram");
    (void)mkdir(m_nvram.c_str(), 0755);
    // The temporary directory outlives the repeated calls, so files written by one case are still
    // there in the next unless the test rewrites them.
    devicePartitionTestSetPaths(m_devices.c_str(), m_healthy.c_str(), m_nvram.c_str());
    devicePartitionTestSetRunner(recordScript);
    // Clears the conversion flag, which otherwise stays set and would change the script
    // updateSoftRaid picks in later cases.
    devicePartitionTestReset();
    {
      std::lock_guard<std::mutex> guard(s_scripts.lock);
      s_scripts.runs.clear();
      s_scripts.status.clear();
    }
    s_confBits.clear();
    s_dirtyWrites.clear();
    s_nvramValidAnswer = 0;
    s_nvramValid = 1;
    setServHandOff(g_devHandOffs.addConfOperSuccResult, recordConfBit, true);
    setServHandOff(g_devHandOffs.checkLocalNvramValid, answerNvramValid, true);
    dirtyFlagTestSetWriter(recordDirty);
    clusterEventsTestReset();
    // Default is separate deployment without an upgrade; under it the RAID start runs three
    // scripts and no grow.
    setServerStartWorkFeature(KEMO_FEATURE_SEP_DEPLOY);
    setUpgradeStatus(0);
  }
  void TearDown() override {
    // Null puts the real runner and the built-in paths back, so nothing points at this fixture's
    // recorder or strings once it is destroyed.
    devicePartitionTestSetRunner(nullptr);
    devicePartitionTestSetPaths(nullptr, nullptr, nullptr);
    setServHandOff(g_devHandOffs.addConfOperSuccResult, recordConfBit, false);
    setServHandOff(g_devHandOffs.checkLocalNvramValid, answerNvramValid, false);
    dirtyFlagTestSetWriter(nullptr);
    paxosModuleTestSetNvramScript(nullptr);
    platformConfTestReset();
  }
  static std::vector<Argv> runs() {
    // Returns a copy made under the lock, so callers compare it without holding the lock.
    std::lock_guard<std::mutex> guard(s_scripts.lock);
    return s_scripts.runs;
  }
  // The status holds for all later runs of that script until the next SetUp, so call it after
  // SetUp.
  static void failScript(const std::string &name, int32_t status) {
    std::lock_guard<std::mutex> guard(s_scripts.lock);
    s_scripts.status[name] = status;
  }

  TestTmpDir m_dir;
  std::string m_devices, m_healthy, m_nvram;
  ServLogCapture m_log;
};

// The directory is spelled out instead of taken from KEMO_SCRIPT_DIR, so a change of that constant
// shows up as a failed comparison.
std::string script(const char *name) { return std::string("/QIR/script/") + name; }

TEST_F(DevicePartition, RaidStartRunsCheckAdminAndMountWithTheirArguments) {
  struct Case {
    const char *name;
    uint64_t feature;
    const char *check;
    const char *admin;
    int forceFlag;
    const char *mountMode;
  };
  // Shared storage changes the check and assembly scripts but not the mount script. Forced
  // assembly keeps the script names and changes two arguments: the last flag of the assembly and
  // the mount mode.
  const Case cases[] = {
      {"separate", KEMO_FEATURE_SEP_DEPLOY, "kemo_check_device.sh", "kemo_mdadm_admin.sh", 0, "SAFE"},
      {"shared", KEMO_FEATURE_SHARE_STOR, "kemo_check_device_share.sh", "kemo_mdadm_admin_share.sh", 0,
       "SAFE"},
      {"forced assembly", KEMO_FEATURE_SEP_DEPLOY | KEMO_FEATURE_FORCE_RAID_ASSEMBLY, "kemo_check_device.sh",
       "kemo_mdadm_admin.sh", 1, "FORCE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    setServerStartWorkFeature(c.feature);
    ASSERT_EQ(startKemoDevicePartition(), 0);
    // Three fields joined by colons: whether start work may print, a constant 1, and the force
    // flag. With printing off and assembly forced this is "0:1:1". The first is queried because
    // the fixture doesn't fix it.
    std::string flags =
        std::to_string(isKemoStartWorkCanPrint() ? 1 : 0) + ":1:" + std::to_string(c.forceFlag);
    // Comparing whole vectors checks order and count as well as arguments: readiness check, then
    // assembly, then mount. The check gets the device list as its last argument.
    std::vector<Argv> expected = {
        {script(c.check), "5600", "17", "1", "2", "3", m_devices},
        {script(c.admin), "/dev/md200", "/QIR/kemo/store", "5600", "17", "1", "2", "3", flags},
        {script("kemo_mdadm_mount.sh"), "/dev/md200", "/QIR/kemo/store", "MOUNT", "NODELAY", c.mountMode},
    };
    EXPECT_EQ(runs(), expected);
    // The RAID bit must be reported exactly once, after a start that succeeded.
    EXPECT_EQ(s_confBits, std::vector<uint64_t>{KEMO_CONF_RESULT_RAID});
  }
}

TEST_F(DevicePartition, FailedStepsFailTheRowAndReportWhatTheMonitorNeeds) {
  struct Case {
    const char *name;
    const char *failing;
    uint64_t feature;
    size_t scriptsRun;
    bool errorEvent;
    uint32_t eventCode;
    uint32_t eventLength;
    bool dirtyInvalid;
  };
  // A failing step ends the row, so scriptsRun is the position of the failing script: 1 check, 2
  // assembly, 3 mount. A failed mount raises no error event, and of these failures only a forced
  // assembly marks the dirty flag invalid.
  const Case cases[] = {
      {"devices not ready", "kemo_check_device.sh", KEMO_FEATURE_SEP_DEPLOY, 1, true, 1, 10, false},
      {"assembly fails", "kemo_mdadm_admin.sh", KEMO_FEATURE_SEP_DEPLOY, 2, true, 0, 0, false},
      {"forced assembly fails", "kemo_mdadm_admin.sh",
       KEMO_FEATURE_SEP_DEPLOY | KEMO_FEATURE_FORCE_RAID_ASSEMBLY, 2, true, 0, 0, true},
      {"mount fails", "kemo_mdadm_mount.sh", KEMO_FEATURE_SEP_DEPLOY, 3, false, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    setServerStartWorkFeature(c.feature);
    failScript(c.failing, 2);
    EXPECT_NE(startKemoDevicePartition(), 0);
    EXPECT_EQ(runs().size(), c.scriptsRun);
    EXPECT_TRUE(s_confBits.empty());
    // 99 matches no expected value, so an event that left code or length unwritten would not pass
    // as 0.
    uint32_t code = 99, length = 99;
    EXPECT_EQ(clusterEventsTestLastErrorEvent(&code, &length), c.errorEvent);
    if (c.errorEvent) {
      EXPECT_EQ(code, c.eventCode);
      EXPECT_EQ(length, c.eventLength);
    }
    if (c.dirtyInvalid) {
      ASSERT_EQ(s_dirtyWrites.size(), 1U);
      std::vector<uint8_t> expected(DIRTY_FLAG_MATRIX_SIZE, 0);
      // The matrix has one row of DIRTY_FLAG_NODES bytes per type; the expected byte is in the DB
      // row at column 3, the local node. The other bytes must stay 0.
      expected[KEMO_DIRTY_TYPE_DB * DIRTY_FLAG_NODES + 3] = DIRTY_FLAG_INVALID;
      EXPECT_EQ(s_dirtyWrites[0], expected);
    } else {
      EXPECT_TRUE(s_dirtyWrites.empty());
    }
  }
}

TEST_F(DevicePartition, HealthyListHoldsHealthyNamedDevicesCutAtWholeEntries) {
  // Length chosen for the cut: "/dev/" plus a 30-character name plus a space is 36 characters.
  // Seven entries take 252 of the 256 allowed; an eighth would need 288.
  std::string thirty(30, 'x');
  struct Case {
    const char *name;
    std::string devices;
    std::vector<std::pair<std::string, std::string>> conf;
    std::string expected;  // the file afterwards
  };
  std::vector<std::pair<std::string, std::string>> ten;
  std::string seven;
  std::string tenLines;
  // Ids 2 to 11 stay clear of the fixture's sda and sdb. The names differ in their last letter,
  // 'c' to 'l', and the first seven ids (2 to 8) form the expected text.
  for (int i = 2; i < 12; i++) {
    std::string name = thirty.substr(0, 29) + static_cast<char>('a' + i);
    ten.push_back({"ld_name_" + std::to_string(i), name});
    tenLines += std::to_string(i) + "\n";
    if (i < 9) {
      seven += "/dev/" + name + " ";
    }
  }
  // Entries follow the order of the device list, not of the ids, and each ends in a space before
  // the closing line feed. A device whose health can't be queried counts as healthy; one without a
  // configured name is skipped. With no entry to write, the old file is kept.
  const Case cases[] = {
      {"healthy and failed health query", "0\n1\n", {}, "/dev/sda /dev/sdb \n"},
      {"unhealthy left out", "0\n1\n", {{"ld_health_1", "0"}}, "/dev/sda \n"},
      {"last line without line feed", "1\n0", {}, "/dev/sdb /dev/sda \n"},
      {"unnamed and malformed ids skipped", "7\nsda\n0x1\n\n1\n", {}, "/dev/sdb \n"},
      {"nothing healthy leaves the file", "7\n", {}, "old\n"},
      {"cut at whole entries", tenLines, ten, seven + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto &[key, value] : c.conf) {
      ASSERT_EQ(platformConfTestSet(key.c_str(), value.c_str()), 0) << key;
    }
    writeTestFile(m_devices, c.devices);
    (void)unlink(m_healthy.c_str());
    // The old text and the 0600 mode are both markers: a list that was left alone keeps them, a
    // rewritten one has new text and mode 0660.
    writeTestFile(m_healthy, "old\n", 0600);
    exportHealthyDevicesList();
    EXPECT_EQ(readFile(m_healthy), c.expected);
    struct stat st {};
    ASSERT_EQ(stat(m_healthy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected == "old\n" ? 0600U : 0660U);
  }
  // Checks the expectation itself: the seven entries must fit the limit, or the cut case would
  // prove nothing.
  EXPECT_LE(seven.size(), KEMO_HEALTHY_LIST_MAX);
}

TEST_F(DevicePartition, GrowChoosesTheLowestFlaggedNodeOfTheEngineElseTheLocalOne) {
  struct Case {
    uint16_t engine, linked;
    uint32_t map;
    uint16_t expected;
  };
  // Engine 1 with two nodes covers bits 2 and 3, so 0xC gives 2 while 0x3 belongs to engine 0.
  // Engine 4 with eight nodes starts at node 32, beyond a 32-bit map, and 0xFFFF x 8 = 524280
  // doesn't even fit 16 bits. Local node 7 lies outside all the engine ranges used, so it can't be
  // mistaken for a match.
  const Case cases[] = {
      {1, 2, 0x8, 3},               // the engine's second node
      {1, 2, 0xC, 2},               // lowest of two
      {1, 2, 0x3, 7},               // bits of another engine only: local
      {0, 4, 0x0, 7},               // no bit
      {3, 8, 0x80000000U, 31},      // the map's last bit
      {4, 8, 0xFFFFFFFFU, 7},       // ids past the map's width have no bit
      {0xFFFF, 8, 0xFFFFFFFFU, 7},  // a far engine
  };
  for (const Case &c : cases) {
    EXPECT_EQ(choiseNodeIdGrowRaid(c.engine, c.linked, c.map, 7), c.expected)
        << c.engine << "x" << c.linked << " map " << c.map;
  }
}

TEST_F(DevicePartition, GrowRunsOnlyForAnUpgradingSharedNodeWithAFlagMap) {
  struct Case {
    const char *name;
    uint64_t feature;
    uint16_t upgrade;
    uint32_t raidFlag;
    bool grows;
  };
  // The first case meets all three conditions; each of the others drops exactly one of them.
  const Case cases[] = {
      {"upgrading shared node", KEMO_FEATURE_SHARE_STOR, 1, 0x4, true},
      {"no upgrade", KEMO_FEATURE_SHARE_STOR, 0, 0x4, false},
      {"separate deployment", KEMO_FEATURE_SEP_DEPLOY, 1, 0x4, false},
      {"empty flag map", KEMO_FEATURE_SHARE_STOR, 1, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    setServerStartWorkFeature(c.feature);
    setUpgradeStatus(c.upgrade);
    {
      // The flag map is shared cluster state, so it is set under its lock, and before the start
      // that reads it.
      std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
      g_kemoClsInfo.raidFlag = c.raidFlag;
    }
    ASSERT_EQ(startKemoDevicePartition(), 0);
    std::vector<Argv> all = runs();
    // Flag map 0x4 is bit 2, the first node of engine 1, so the node argument after the linked
    // number is 2 and not the local node 3.
    Argv grow = {script("kemo_mdadm_separation_to_share.sh"), "/dev/md200", "5600", "1", "2", "2", "1"};
    // The grow must come second, after the readiness check and before assembly. The size test
    // comes first so that the element is compared only when four scripts ran.
    EXPECT_EQ(all.size() == 4 && all[1] == grow, c.grows);
    EXPECT_EQ(all.size(), c.grows ? 4U : 3U);
  }
  // TearDown restores neither the upgrade status nor the flag map, so both are cleared here for
  // the tests that follow.
  setUpgradeStatus(0);
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  g_kemoClsInfo.raidFlag = 0;
}

TEST_F(DevicePartition, NvramStartEmptiesAnInvalidCopyAndKeepsAValidOne) {
  // The NVRAM mount is checked with a real shell script instead of the recorder. It writes its
  // arguments one per line to a file, replacing the previous run's, and exits with the number held
  // in "rc".
  std::string mountScript = m_dir.join("nvram_mount.sh");
  std::string argsFile = m_dir.join("nvram_args");
  writeTestFile(mountScript,
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + argsFile + "\nexit $(cat " + m_dir.join("rc") + ")\n",
                0755);
  paxosModuleTestSetNvramScript(mountScript.c_str());
  struct Case {
    const char *name;
    const char *rc;
    uint64_t feature;
    int32_t validAnswer;
    uint8_t valid;
    int32_t result;
    bool emptied;
    const char *how;
  };
  // Emptying needs a successful mount and a readable answer of invalid. After a failed mount the
  // files stay although the copy is invalid, and an unknown validity fails the row without
  // deleting anything.
  const Case cases[] = {
      {"valid copy kept", "0", 0, 0, 1, 0, false, "SAFE"},
      {"invalid copy emptied", "0", 0, 0, 0, 0, true, "SAFE"},
      {"forced mount", "0", KEMO_FEATURE_FORCE_NVRAM_MOUNT, 0, 0, 0, true, "FORCE"},
      {"validity unknown", "0", 0, -1, 0, -1, false, "SAFE"},
      {"mount fails", "3", 0, 0, 0, -1, false, "SAFE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    paxosModuleTestSetNvramScript(mountScript.c_str());
    writeTestFile(m_dir.join("rc"), std::string(c.rc) + "\n");
    setServerStartWorkFeature(KEMO_FEATURE_SEP_DEPLOY | KEMO_FEATURE_NVRAM | c.feature);
    // Refilled for each case, since an earlier one may have emptied the directory. A plain file, a
    // dot file and a subdirectory are used because all three kinds must go.
    writeTestFile(m_nvram + "/kemo_metadata.db", "x");
    writeTestFile(m_nvram + "/.hidden", "x");
    (void)mkdir((m_nvram + "/sub").c_str(), 0755);
    s_nvramValidAnswer = c.validAnswer;
    s_nvramValid = c.valid;
    EXPECT_EQ(startKemoNvramPartition(), c.result);
    EXPECT_EQ(readFile(argsFile), std::string("/dev/nvram_adapter\n/QIR/kemo/nvram\nMOUNT\n") + c.how + "\n");
    struct stat st {};
    EXPECT_EQ(stat(m_nvram.c_str(), &st), 0) << "the mount point stays";
    // A stat that fails means the entry is gone, so the comparison is true exactly when it was
    // removed.
    EXPECT_EQ(stat((m_nvram + "/kemo_metadata.db").c_str(), &st) != 0, c.emptied);
    EXPECT_EQ(stat((m_nvram + "/.hidden").c_str(), &st) != 0, c.emptied);
    EXPECT_EQ(stat((m_nvram + "/sub").c_str(), &st) != 0, c.emptied);
    EXPECT_EQ(s_confBits,
              c.result == 0 ? std::vector<uint64_t>{KEMO_CONF_RESULT_NVRAM} : std::vector<uint64_t>{});
  }
  // The stop runs under the last case's features, which have no forced mount, hence SAFE. Its
  // result follows the script's exit status.
  writeTestFile(m_dir.join("rc"), "0\n");
  EXPECT_EQ(stopKemoNvramPartition(), 0);
  EXPECT_EQ(readFile(argsFile), "/dev/nvram_adapter\n/QIR/kemo/nvram\nUNMOUNT\nSAFE\n");
  writeTestFile(m_dir.join("rc"), "1\n");
  EXPECT_EQ(stopKemoNvramPartition(), -1);
}

TEST_F(DevicePartition, UpdateUsesTheShareScriptOnlyOnSharedStorageBeforeConversion) {
  struct Case {
    const char *name;
    uint64_t feature;
    bool converted;
    const char *script;
  };
  // The share script needs both shared storage and a conversion that hasn't happened yet; once the
  // flag is set, a shared node uses the same script as a separate one.
  const Case cases[] = {
      {"separate", KEMO_FEATURE_SEP_DEPLOY, false, "kemo_mdadm_update.sh"},
      {"shared", KEMO_FEATURE_SHARE_STOR, false, "kemo_mdadm_update_share.sh"},
      {"shared after conversion", KEMO_FEATURE_SHARE_STOR, true, "kemo_mdadm_update.sh"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    setServerStartWorkFeature(c.feature);
    if (c.converted) {
      setUpdateRaidFlag();
    }
    // "NULL" is ordinary text handed through as the device name, not a null pointer.
    EXPECT_EQ(updateSoftRaid(true, false, 9, "NULL"), 0);
    EXPECT_EQ(updateSoftRaid(false, true, 1, "sdb"), 0);
    // After the direction come logic id, model, engine, linked number, device name, local node and
    // the risk-recovery flag as 0 or 1.
    std::vector<Argv> expected = {
        {script(c.script), "/dev/md200", "DISK_OUT", "9", "5600", "1", "2", "NULL", "3", "0"},
        {script(c.script), "/dev/md200", "DISK_IN", "1", "5600", "1", "2", "sdb", "3", "1"},
    };
    EXPECT_EQ(runs(), expected);
  }
  // The last case left the node converted, so the plain update script is the one that runs and has
  // to be made to fail.
  failScript("kemo_mdadm_update.sh", 1);
  EXPECT_EQ(updateSoftRaid(true, false, 9, "NULL"), -1);
}

TEST_F(DevicePartition, UnmountClearAndConversionScripts) {
  EXPECT_EQ(stopKemoDevicePartition(), 0);
  EXPECT_EQ(clearRaidSuperblock(), 0);
  EXPECT_EQ(procKemoUpdateRaid(), 0);
  // The RAID unmount passes the word UMOUNT and no mode, unlike the NVRAM stop, which passes
  // UNMOUNT and SAFE. The clear script gets no RAID device, just the cluster numbers.
  std::vector<Argv> expected = {
      {script("kemo_mdadm_mount.sh"), "/dev/md200", "/QIR/kemo/store", "UMOUNT"},
      {script("kemo_mdadm_clear_raid.sh"), "5600", "1", "2", "3"},
      {script("kemo_mdadm_share_to_separation.sh"), "/dev/md200", "5600", "1", "2", "3"},
  };
  EXPECT_EQ(runs(), expected);
  for (const char *name :
       {"kemo_mdadm_mount.sh", "kemo_mdadm_clear_raid.sh", "kemo_mdadm_share_to_separation.sh"}) {
    // Set after the comparison above, because the failing calls below add their own runs to the
    // record.
    failScript(name, 1);
  }
  EXPECT_EQ(stopKemoDevicePartition(), -1);
  EXPECT_EQ(clearRaidSuperblock(), -1);
  EXPECT_EQ(procKemoUpdateRaid(), -1);
  // The log carries the script's own exit status, 1, while the caller gets -1, and the command is
  // logged as its arguments joined by spaces.
  EXPECT_TRUE(
      m_log.contains("KEMO_UPGRADE: KEMO clear soft raid device failed, ret(1), cmd(/QIR/script/"
                     "kemo_mdadm_clear_raid.sh 5600 1 2 3)."));
}

}  // namespace
