// System tests of NVRAM clusters (start-work feature 4) of real kemo servers
// under the cluster monitor, through the launcher as users run it: a new
// cluster starts with valid dirty flags, master and slave run the flow of
// their write mode and the standby the mirror flow, the monitor's write-back
// and write-through orders run the switch tables on every node, and a node
// whose NVRAM copy is marked invalid (ctl dirty) starts with the renew flow.
// Waits are the monitor's own ("up" waits until the cluster serves), bounded
// polls of its op log and inotify waits on the nodes' logs; no sleeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/flow_step_test_util.h"
#include "tests/system_test_util.h"

namespace {

constexpr const char *kNvramFeature = "4";
constexpr const char *kStartRow = "KEMO_START_STOP:kemo start work flow step ";
constexpr const char *kSwitchRow = "KEMO_WRITE_CTRL:kemo server write ctrl flow step ";

using Rows = std::vector<std::string>;

const Rows kWriteThroughFlow = {"0(set fault node dirty invalid)",
                                "1(mount nvram dev)",
                                "2(mount md200)",
                                "3(sync meta db to nvram)",
                                "4(set dbSnapshot Epoch)",
                                "5(sync meta db snapshot)",
                                "6(sync meta db to disk)",
                                "7(proc work meta db)",
                                "8(load mirror db instance)",
                                "9(sync mirror db snap)",
                                "10(start mirror db snap)",
                                "11(sync mirror db to disk)",
                                "12(proc mirror db)",
                                "13(load non mirror instance)",
                                "14(sync db snapshot)",
                                "15(prc db service)",
                                "16(proc delete log)",
                                "17(vir db upgrade)",
                                "18(set kemo state ok)",
                                "19(start virManager ok)",
                                "20(proc kemo backup)",
                                "21(set kemo dirty)"};
const Rows kWriteBackFlow = {"0(set fault node dirty invalid)",
                             "1(mount nvram dev)",
                             "2(set dbSnapshot Epoch)",
                             "3(sync meta db snapshot)",
                             "4(proc work meta db)",
                             "5(load mirror db instance)",
                             "6(sync mirror db snap)",
                             "7(proc mirror db)",
                             "8(mount md200)",
                             "9(load non mirror instance)",
                             "10(cfg write through)",
                             "11(sync db snapshot)",
                             "12(prc db service)",
                             "13(proc delete log)",
                             "14(vir db upgrade)",
                             "15(set kemo state ok)",
                             "16(start virManager ok)",
                             "17(proc kemo backup)",
                             "18(set kemo dirty)"};
const Rows kWriteBackRenewFlow = {"0(set fault node dirty invalid)",
                                  "1(mount nvram dev)",
                                  "2(mount md200)",
                                  "3(sync meta db to nvram)",
                                  "4(set dbSnapshot Epoch)",
                                  "5(sync meta db snapshot)",
                                  "6(proc work meta db)",
                                  "7(cfg write through)",
                                  "8(load mirror db instance)",
                                  "9(sync mirror db snap)",
                                  "10(start mirror db snap)",
                                  "11(proc mirror db)",
                                  "12(load non mirror instance)",
                                  "13(sync db snapshot)",
                                  "14(prc db service)",
                                  "15(proc delete log)",
                                  "16(vir db upgrade)",
                                  "17(set kemo state ok)",
                                  "18(start virManager ok)",
                                  "19(proc kemo backup)",
                                  "20(set kemo dirty)"};
const Rows kMirrorWriteBackFlow = {"0(set fault node dirty invalid)",
                                   "1(mount nvram dev)",
                                   "2(set dbSnapshot Epoch)",
                                   "3(sync meta db snapshot)",
                                   "4(proc work meta db)",
                                   "5(load mirror db instance)",
                                   "6(sync mirror db snap)",
                                   "7(proc mirror db)",
                                   "8(set kemo state ok)",
                                   "9(proc delete log)",
                                   "10(set kemo dirty)"};

// The whole-server switch tables: rows that run, rows without a start.
const Rows kToWriteBackRan = {"0(hung instance)", "1(hang io)",        "2(set serv write back)",
                              "3(notify paxos)",  "5(fini disk conn)", "7(recovery instance)",
                              "8(recovery io)",   "9(set dirty flag)"};
const Rows kToWriteBackPassed = {"4(init snapshot)", "6(sync db to nvram)"};
const Rows kToWriteThroughRan = {"0(hung instance)",
                                 "1(hung io)",
                                 "2(set serv write through)",
                                 "3(sync db to disk)",
                                 "4(notify paxos)",
                                 "5(init disk conn)",
                                 "6(init snapshot)",
                                 "7(recovery instance)",
                                 "8(recovery io)",
                                 "9(set local node dirty flag)"};

// The metadata database's own switch to write through (start row "cfg write through").
const Rows kCfgToWriteThroughRan = {"0(hung instance)", "1(hung io)",        "2(sync db to disk)",
                                    "3(notify paxos)",  "4(init disk conn)", "5(init snapshot version)",
                                    "6(recovery io)"};

// Lines of lines from the count-th (1-based) one holding part on.
std::vector<std::string> linesFrom(const std::vector<std::string> &lines, const std::string &part,
                                   size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(part) != std::string::npos && ++seen == count) {
      return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
    }
  }
  return {};
}

class NvramSystem : public ClusterTest {
 protected:
  std::string dirty() { return statusLinesWith(ctl({"status"}), "cluster ").at(0)["dirty"]; }

  // Waits until every run that a ctl reply names ("run=N ...") is done with
  // result 0 in the monitor's op log.
  bool runsSucceeded(const std::string &reply) {
    std::vector<StatusFields> runs = statusLinesWith(reply, "run=");
    if (runs.empty()) {
      ADD_FAILURE() << "no run in: " << reply;
      return false;
    }
    return pollUntil([&] {
      std::vector<StatusFields> log = statusLinesWith(ctl({"oplog"}), "run=");
      for (const StatusFields &run : runs) {
        bool done = false;
        for (const StatusFields &entry : log) {
          done = done ||
                 (entry.at("run") == run.at("run") && entry.at("done") == "1" && entry.at("result") == "0");
        }
        if (!done) {
          return false;
        }
      }
      return true;
    });
  }
};

TEST_F(NvramSystem, WriteThroughClusterServesAndEveryNodeSwitchesToWriteBackAndBack) {
  ASSERT_EQ(up(3, kNvramFeature, {"--write-mode", "2"}), 0);
  // After the master's last row: the cluster's copies valid, its NVRAM
  // copies invalid (write through), the database copies of nodes 3-7 invalid.
  EXPECT_EQ(dirty(), "111222222220000011100000");
  const char *modes[] = {"role=1,fru=2,ractics=1", "role=2,fru=2,ractics=1", "role=3,fru=2,ractics=4"};
  const Rows *flows[] = {&kWriteThroughFlow, &kWriteThroughFlow, &kMirrorWriteBackFlow};
  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::vector<std::string> lines = nodeLog(id);
    EXPECT_EQ(countLinesWith(lines, std::string("KEMO_START_STOP: start mode (") + modes[id]), 1u);
    EXPECT_EQ(flowRowsLogged(lines, kStartRow, "is success"), *flows[id]);
    EXPECT_EQ(countLinesWith(lines, "KEMO_STATE_START:KEMO server conf success."), 1u);
  }

  ASSERT_TRUE(runsSucceeded(ctl({"order", "write-back"})));
  for (int id : {0, 1}) {
    SCOPED_TRACE("node " + std::to_string(id));
    ASSERT_TRUE(logCountReaches(id, "KEMO_WRITE_CTRL: del write through info 1", 1));
    std::vector<std::string> lines = nodeLog(id);
    EXPECT_EQ(countLinesWith(lines, "KEMO_WRITE_CTRL: kemo serv process write back."), 1u);
    EXPECT_EQ(flowRowsLogged(lines, kSwitchRow, "exec success."), kToWriteBackRan);
    EXPECT_EQ(flowRowsLogged(lines, kSwitchRow, "is NULL, pass it."), kToWriteBackPassed);
  }
  // The standby runs in mirror write back already: only its local flags.
  ASSERT_TRUE(logCountReaches(2, "KEMO_WRITE_CTRL: del write through info 1", 1));
  EXPECT_EQ(logCount(2, "KEMO_WRITE_CTRL: cur mode has changed to write back, no need to change."), 1u);
  EXPECT_EQ(flowRowsLogged(nodeLog(2), kSwitchRow, "exec success."), Rows{"0(set dirty flag)"});
  EXPECT_EQ(dirty(), "111222221110000011100000");  // every NVRAM copy valid

  ASSERT_TRUE(runsSucceeded(ctl({"order", "write-through"})));
  for (int id : {0, 1}) {
    SCOPED_TRACE("node " + std::to_string(id));
    ASSERT_TRUE(logCountReaches(id, "KEMO_WRITE_CTRL: add write through info 1", 2));
    std::vector<std::string> lines =
        linesFrom(nodeLog(id), "KEMO_WRITE_CTRL: kemo serv process write through.", 1);
    EXPECT_EQ(flowRowsLogged(lines, kSwitchRow, "exec success."), kToWriteThroughRan);
  }
  ASSERT_TRUE(logCountReaches(2, "KEMO_WRITE_CTRL: add write through info 1", 2));
  EXPECT_EQ(logCount(2, "KEMO_WRITE_CTRL: morrior node no need to write through."), 1u);
  EXPECT_EQ(dirty(), "111222222210000011100000");  // master's and slave's NVRAM copies invalid
  StatusFields c = statusLinesWith(ctl({"status"}), "cluster ").at(0);
  EXPECT_EQ(c["writemode"], "2");
  EXPECT_EQ(c["serving"], "1");
}

TEST_F(NvramSystem, WriteBackClusterStartsAndANodeWithAnInvalidNvramCopyRenewsIt) {
  ASSERT_EQ(up(3, kNvramFeature, {"--write-mode", "1"}), 0);
  EXPECT_EQ(dirty(), "111222221110000011100000");
  const char *modes[] = {"role=1,fru=1,ractics=2", "role=2,fru=1,ractics=2", "role=3,fru=1,ractics=4"};
  const Rows *flows[] = {&kWriteBackFlow, &kWriteBackFlow, &kMirrorWriteBackFlow};
  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::vector<std::string> lines = nodeLog(id);
    EXPECT_EQ(countLinesWith(lines, std::string("KEMO_START_STOP: start mode (") + modes[id]), 1u);
    EXPECT_EQ(flowRowsLogged(lines, kStartRow, "is success"), *flows[id]);
  }
  // The metadata database started on its NVRAM copy; "cfg write through" moves it to write through on
  // master and slave, its Paxos log from NVRAM to the store included.
  for (int id : {0, 1}) {
    SCOPED_TRACE("node " + std::to_string(id));
    EXPECT_EQ(logCount(id, "KEMO_WRITE_CACHE:cfg db to write through, not hosted yet."), 0u);
    EXPECT_EQ(flowRowsLogged(nodeLog(id), kSwitchRow, "exec success."), kCfgToWriteThroughRan);
    EXPECT_TRUE(
        pathExists(m_run.nodePath(id, "QIR/devices/md200/kemo_metadata.db_0/paxos_kemo_metadata.db")));
    EXPECT_FALSE(pathExists(
        m_run.nodePath(id, "QIR/devices/nvram_adapter/kemo_metadata.db_0/paxos_kemo_metadata.db")));
  }

  // The slave's NVRAM copy marked invalid: its next start renews it.
  ctl({"dirty", "1", "1", "2"});
  ASSERT_TRUE(runsSucceeded(ctl({"op", "1", "configure"})));
  ASSERT_TRUE(logCountReaches(1, "KEMO_STATE_START:KEMO server conf success.", 2));
  std::vector<std::string> second = linesFrom(nodeLog(1), "KEMO_CONF:KEMO server receive a conf msg", 2);
  // Asked by the tactics, by the row "mount nvram dev", which empties the copy, and by the row
  // "sync meta db to nvram", which then takes the store copy.
  EXPECT_EQ(countLinesWith(second, "KEMO_START_STOP: nvram invalid, renew nvram."), 3u);
  EXPECT_EQ(countLinesWith(second, "clear nvram kemo file(/QIR/kemo/nvram/*) successully."), 1u);
  EXPECT_EQ(countLinesWith(second, "KEMO_START_STOP: start mode (role=2,fru=1,ractics=3"), 1u);
  EXPECT_EQ(flowRowsLogged(second, kStartRow, "is success"), kWriteBackRenewFlow);
}

}  // namespace
