// System tests of the storage devices on the launcher's stand-in scripts:
// the start mounts the store (check, assembly and mount scripts with their
// arguments, plain or "_share") and it outlives kill and start; a failing
// readiness check fails the configure with error-code event 1 until the
// check passes; a failing forced assembly sends event 0 and marks the node's
// NVRAM flag invalid; disk events of the monitor run the update script, one
// per RAID tick, held while the node does not work; the RAID update converts
// once; an invalid NVRAM copy is emptied; file-system fault notices of the
// injector queue a repair only for the exact device names. Waits are the
// launcher's and the nodes' logs, never sleeps.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

using Argv = std::vector<std::string>;

class DevicePartitionSystem : public ClusterTest {
 protected:
  // The values script NAME logged on node, one per argument, in order.
  std::vector<std::string> scriptValues(int node, const std::string &name) const {
    std::vector<std::string> out;
    const std::string tag = " " + name + ": ";
    for (const std::string &line : nodeLog(node)) {
      size_t at = line.find(tag);
      if (at != std::string::npos) {
        out.push_back(line.substr(at + tag.size()));
      }
    }
    return out;
  }
  // How often script name ran on node with exactly args (it logs one line per
  // argument; runs of one script do not overlap).
  size_t runsWith(int node, const std::string &name, const Argv &args) const {
    std::vector<std::string> values = scriptValues(node, name);
    size_t count = 0;
    for (size_t i = 0; i + args.size() <= values.size(); i++) {
      if (std::equal(args.begin(), args.end(), values.begin() + static_cast<long>(i))) {
        count++;
        i += args.size() - 1;
      }
    }
    return count;
  }
  bool waitRun(int node, const std::string &name, const Argv &args, size_t count = 1) {
    return waitForNodeLog(
        m_run.path(), node, [&] { return runsWith(node, name, args) >= count; }, 0, scaledSeconds(60));
  }
  // Makes script name of node end with status (-1: removes the control file).
  void scriptStatus(int node, const std::string &name, int status) {
    std::string dir = m_run.nodePath(node, "QIR/script/ctl");
    (void)mkdir(dir.c_str(), 0755);
    if (status < 0) {
      (void)unlink((dir + "/" + name).c_str());
    } else {
      std::ofstream(dir + "/" + name) << status << "\n";
    }
  }
  std::string execOut(int node, const Argv &command) {
    Argv args = {"exec", std::to_string(node), "--"};
    args.insert(args.end(), command.begin(), command.end());
    std::string out;
    EXPECT_EQ(launcher(args, &out), 0) << out;
    return out;
  }
};

// A disk event payload: logical id, partition type.
std::string payload(uint32_t id, uint32_t type) {
  char hex[41];
  snprintf(hex, sizeof(hex), "%02x%02x%02x%02x0000000000000000%02x%02x%02x%02x00000000", id & 0xff,
           (id >> 8) & 0xff, (id >> 16) & 0xff, id >> 24, type & 0xff, (type >> 8) & 0xff,
           (type >> 16) & 0xff, type >> 24);
  return hex;
}

TEST_F(DevicePartitionSystem, StartMountsTheStoreWhichOutlivesKillAndStart) {
  ASSERT_EQ(up(3), 0);
  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::string n = std::to_string(id), g = std::to_string(id / 2);
    EXPECT_EQ(runsWith(id, "kemo_mdadm_mount.sh", {"/dev/md200", "/QIR/kemo/store", "UMOUNT"}), 1u)
        << "the unmount before the init flow";
    EXPECT_EQ(runsWith(id, "kemo_check_device.sh",
                       {"1", "1", g, "2", n, "/QIR/data/Infrastructure/kemo/tmp/devices.list"}),
              1u);
    std::vector<std::string> admin = scriptValues(id, "kemo_mdadm_admin.sh");
    ASSERT_EQ(admin.size(), 8u);
    EXPECT_EQ(Argv(admin.begin(), admin.begin() + 7),
              (Argv{"/dev/md200", "/QIR/kemo/store", "1", "1", g, "2", n}));
    EXPECT_TRUE(admin[7] == "0:1:0" || admin[7] == "1:1:0") << admin[7];
    EXPECT_EQ(
        runsWith(id, "kemo_mdadm_mount.sh", {"/dev/md200", "/QIR/kemo/store", "MOUNT", "NODELAY", "SAFE"}),
        1u);
    EXPECT_EQ(readFile(m_run.nodePath(id, "QIR/data/Infrastructure/kemo/tmp/devices.list")), "0\n1\n");
    EXPECT_EQ(readFile(m_run.nodePath(id, "QIR/data/Infrastructure/kemo/tmp/healthy_devices.list")),
              "/dev/sda /dev/sdb \n");
    std::string mounts = execOut(id, {"findmnt", "-n", "-o", "TARGET,SOURCE", "/QIR/kemo/store"});
    EXPECT_NE(mounts.find("/QIR/devices/md200"), std::string::npos) << mounts;
    EXPECT_TRUE(pathExists(m_run.nodePath(id, "QIR/devices/md200/kemo_metadata.db_0/kemo_metadata.db")));
  }
  EXPECT_EQ(node(0)["role"], "master");

  // What the store holds comes back with the mount after kill and start.
  std::ofstream(m_run.nodePath(2, "QIR/devices/md200/marker")) << "kept\n";
  ASSERT_EQ(launcher({"kill", "2"}), 0);
  std::string out;
  ASSERT_EQ(launcher({"start", "2"}, &out, scaledSeconds(150)), 0) << out;
  EXPECT_EQ(execOut(2, {"cat", "/QIR/kemo/store/marker"}), "kept\n");
  EXPECT_EQ(runsWith(2, "kemo_mdadm_mount.sh", {"/dev/md200", "/QIR/kemo/store", "MOUNT", "NODELAY", "SAFE"}),
            2u);
  EXPECT_TRUE(pathExists(m_run.nodePath(2, "QIR/devices/md200/kemo_metadata.db_0/kemo_metadata.db")));
}

TEST_F(DevicePartitionSystem, SharedStorageRunsTheShareScriptsUntilTheRaidUpdateConverts) {
  ASSERT_EQ(up(3, "2"), 0);
  for (int id : {0, 1}) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::string n = std::to_string(id);
    EXPECT_EQ(runsWith(id, "kemo_check_device_share.sh",
                       {"1", "1", "0", "2", n, "/QIR/data/Infrastructure/kemo/tmp/devices.list"}),
              1u);
    EXPECT_EQ(scriptValues(id, "kemo_check_device.sh").size(), 0u);
    EXPECT_EQ(scriptValues(id, "kemo_mdadm_admin_share.sh").size(), 8u);
    EXPECT_EQ(
        runsWith(id, "kemo_mdadm_mount.sh", {"/dev/md200", "/QIR/kemo/store", "MOUNT", "NODELAY", "SAFE"}),
        1u);
  }
  Argv outShare = {"/dev/md200", "DISK_OUT", "1", "1", "0", "2", "NULL", "1", "0"};
  ctl({"event", "3", payload(1, 3), "node=1"});
  ASSERT_TRUE(waitRun(1, "kemo_mdadm_update_share.sh", outShare));

  // A standby needs no conversion; the slave converts, then updates plainly.
  ctl({"op", "2", "raid-update"});
  ctl({"op", "1", "raid-update"});
  ASSERT_TRUE(pollUntil([&] {
    std::string log = ctl({"oplog"});
    return log.find("node=1 op=raid-update queued=0 token=0 done=1 result=0") != std::string::npos &&
           log.find("node=2 op=raid-update queued=0 token=0 done=1 result=0") != std::string::npos;
  }));
  EXPECT_EQ(runsWith(1, "kemo_mdadm_share_to_separation.sh", {"/dev/md200", "1", "0", "2", "1"}), 1u);
  EXPECT_EQ(scriptValues(2, "kemo_mdadm_share_to_separation.sh").size(), 0u);
  ctl({"event", "3", payload(1, 3), "node=1"});
  ASSERT_TRUE(waitRun(1, "kemo_mdadm_update.sh", outShare));
  EXPECT_EQ(runsWith(1, "kemo_mdadm_update_share.sh", outShare), 1u);
}

// A node's first start runs the whole flow (later configures of a separately
// deployed node run the short one): kill the node, then start it while a
// script fails; the launcher's start waits until the node serves.
TEST_F(DevicePartitionSystem, FailingCheckFailsTheStartWithEventOneUntilItPasses) {
  ASSERT_EQ(up(2), 0);
  const Argv mount = {"/dev/md200", "/QIR/kemo/store", "MOUNT", "NODELAY", "SAFE"};
  ASSERT_EQ(launcher({"kill", "1"}), 0);
  scriptStatus(1, "kemo_check_device.sh", 1);
  pid_t start = startLauncher({"--run", m_run.path(), "start", "1"}, m_run.path() + "/start-1.txt");
  ASSERT_TRUE(pollUntil([&] {
    return ctl({"events"}).find("error-code node=1 id=1 length=10 text=\"CTE0;\"") != std::string::npos;
  }));
  ASSERT_TRUE(logCountReaches(1, "check raid partition failed.ret:-1", 1));
  EXPECT_NE(ctl({"oplog"}).find("node=1 op=configure queued=0 token=0 done=1 result=-1"), std::string::npos);
  EXPECT_EQ(runsWith(1, "kemo_mdadm_mount.sh", mount), 1u) << "no mount while the check fails";
  scriptStatus(1, "kemo_check_device.sh", -1);
  EXPECT_EQ(waitLauncher(start, scaledSeconds(150)), 0) << readFile(m_run.path() + "/start-1.txt");
  EXPECT_EQ(runsWith(1, "kemo_mdadm_mount.sh", mount), 2u);

  // A forced assembly that fails: event 0 and this node's database copy flag invalid.
  ASSERT_EQ(launcher({"kill", "1"}), 0);
  ctl({"set", "start_work_feature", "72"});
  scriptStatus(1, "kemo_mdadm_admin.sh", 3);
  start = startLauncher({"--run", m_run.path(), "start", "1"}, m_run.path() + "/start-1.txt");
  ASSERT_TRUE(pollUntil(
      [&] { return ctl({"events"}).find("error-code node=1 id=0 length=0") != std::string::npos; }));
  ASSERT_TRUE(pollUntil([&] {
    std::vector<StatusFields> cluster = statusLinesWith(ctl({"status"}), "cluster ");
    return !cluster.empty() && cluster[0]["dirty"].size() == 24 && cluster[0]["dirty"][1] == '2';
  }));
  // The node's log lines reach its file after the flag changed: wait for
  // the forced run's last argument.
  EXPECT_TRUE(pollUntil([&] {
    std::vector<std::string> admin = scriptValues(1, "kemo_mdadm_admin.sh");
    return admin.size() >= 8 && admin.back().size() > 1 && admin.back().substr(1) == ":1:1";
  })) << "forced";
  EXPECT_EQ(runsWith(1, "kemo_mdadm_mount.sh", mount), 2u);
  scriptStatus(1, "kemo_mdadm_admin.sh", -1);
  EXPECT_EQ(waitLauncher(start, scaledSeconds(150)), 0) << readFile(m_run.path() + "/start-1.txt");
}

TEST_F(DevicePartitionSystem, DiskEventsRunTheUpdateScriptOnePerTickAndWaitWhileTheNodeDoesNotWork) {
  ASSERT_EQ(up(2), 0);
  // Ignored: another partition type, a short payload (ids 9 and 11 name them).
  ctl({"event", "3", payload(9, 2), "node=1"});
  ctl({"event", "3", payload(11, 3).substr(0, 38), "node=1"});
  ctl({"event", "3", payload(1, 3), "node=1"});
  ctl({"event", "2", payload(1, 3), "node=1"});
  ctl({"event", "164", payload(0, 3), "node=1"});
  const std::string update = "kemo_mdadm_update.sh";
  // Three events, three ticks 2 s apart: the server's monotonic stamps.
  std::vector<double> stamps;
  auto handled = [&] {
    stamps.clear();
    for (const std::string &line : nodeLog(1)) {
      if (line.find("KEMO process DISK EVENT with (") != std::string::npos &&
          line.find("successful") != std::string::npos) {
        stamps.push_back(std::stod(line.substr(line.find('[') + 1)));
      }
    }
    return stamps.size() >= 3;
  };
  ASSERT_TRUE(waitForNodeLog(m_run.path(), 1, handled, 0, scaledSeconds(60)));
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_GE(stamps[2] - stamps[0], 3.0);
  EXPECT_EQ(runsWith(1, update, {"/dev/md200", "DISK_IN", "0", "1", "0", "2", "sda", "1", "1"}), 1u);
  EXPECT_EQ(runsWith(1, update, {"/dev/md200", "DISK_OUT", "1", "1", "0", "2", "NULL", "1", "0"}), 1u);
  EXPECT_EQ(runsWith(1, update, {"/dev/md200", "DISK_IN", "1", "1", "0", "2", "sdb", "1", "0"}), 1u);
  EXPECT_EQ(scriptValues(1, update).size(), 27u) << "the ignored events ran nothing";
  EXPECT_EQ(scriptValues(0, update).size(), 0u) << "events went to node 1 only";

  // Held while the node does not work: its configure fails, the event waits.
  ctl({"fail", "1", "configure", "1000"});
  ctl({"op", "1", "stop"});
  ctl({"event", "6", payload(1, 3), "node=1"});
  ASSERT_TRUE(logCountReaches(1, "KEMO state is not normal, do not handle disk event", 1));
  EXPECT_EQ(runsWith(1, update, {"/dev/md200", "DISK_OUT", "1", "1", "0", "2", "NULL", "1", "0"}), 1u);
  ctl({"fail", "1", "configure", "0"});
  ASSERT_TRUE(waitRun(1, update, {"/dev/md200", "DISK_OUT", "1", "1", "0", "2", "NULL", "1", "0"}, 2));
}

TEST_F(DevicePartitionSystem, InvalidNvramCopyIsEmptiedAfterMountingAValidOneKept) {
  // NVRAM without separate deployment: every configure runs the whole flow.
  ASSERT_EQ(up(2, "4", {"--write-mode", "1"}), 0);
  EXPECT_EQ(runsWith(1, "kemo_nvram_mount.sh", {"/dev/nvram_adapter", "/QIR/kemo/nvram", "MOUNT", "SAFE"}),
            1u);
  std::string mounts = execOut(1, {"findmnt", "-n", "-o", "SOURCE", "/QIR/kemo/nvram"});
  EXPECT_NE(mounts.find("/QIR/devices/nvram_adapter"), std::string::npos) << mounts;
  struct Case {
    const char *flag;
    bool kept;
  };
  for (const Case &c : {Case{"1", true}, Case{"2", false}}) {
    SCOPED_TRACE(std::string("NVRAM flag ") + c.flag);
    std::string marker = m_run.nodePath(1, "QIR/devices/nvram_adapter/marker");
    std::ofstream(marker) << "x\n";
    const std::string confDone = "KEMO_STATE_START:KEMO server conf success.";
    const std::string cleared = "clear nvram kemo file(/QIR/kemo/nvram/*) successully.";
    size_t starts = logCount(1, confDone), clears = logCount(1, cleared);
    size_t mounts =
        runsWith(1, "kemo_nvram_mount.sh", {"/dev/nvram_adapter", "/QIR/kemo/nvram", "MOUNT", "SAFE"});
    ctl({"dirty", "1", "1", c.flag});
    ctl({"op", "1", "configure"});
    ASSERT_TRUE(logCountReaches(1, confDone, starts + 1));
    EXPECT_EQ(runsWith(1, "kemo_nvram_mount.sh", {"/dev/nvram_adapter", "/QIR/kemo/nvram", "MOUNT", "SAFE"}),
              mounts + 1);
    EXPECT_EQ(logCount(1, cleared), clears + (c.kept ? 0 : 1));
    EXPECT_EQ(pathExists(marker), c.kept);
  }
}

TEST_F(DevicePartitionSystem, FaultNoticesQueueARepairOnlyForTheExactDeviceName) {
  ASSERT_EQ(up(2), 0);
  const std::string injector = buildProgram("tools/kemo-fsfault");
  for (const Argv &bad : {Argv{"md20"}, Argv{"md2000"}, Argv{"--uid", "65534", "md200"},
                          Argv{"--length", "71", "md200"}, Argv{"sda"}}) {
    Argv command = {injector};
    command.insert(command.end(), bad.begin(), bad.end());
    (void)execOut(1, command);
  }
  (void)execOut(1, {injector, "md200"});
  ASSERT_TRUE(
      pollUntil([&] { return ctl({"oplog"}).find("node=1 op=repair-fs queued=17") != std::string::npos; }));
  ASSERT_TRUE(logCountReaches(1, "KEMO fix the filesystem (md200) fault begin.", 1));
  std::string log = ctl({"oplog"});
  size_t repairs = 0;
  for (size_t at = log.find("op=repair-fs"); at != std::string::npos; at = log.find("op=repair-fs", at + 1)) {
    repairs++;
  }
  EXPECT_EQ(repairs, 1u) << log;
  EXPECT_EQ(logCount(1, "KEMO fix the filesystem ("), 2u) << "one repair: its begin and end lines";
}

}  // namespace
