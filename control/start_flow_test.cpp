// Start-work tactics and run-mode flows: which run mode and which flow each
// role, write mode and NVRAM validity choose (every flow's rows against the
// row catalogue), a start that runs its rows in order, a failing row undone in
// reverse with state 2 (and epoch 0 through configure), the DB-service
// roll-back at a failing priority, the stop with every processor suspended,
// the states stop, repair and sync leave, the separate-deployment switch to
// the short flow and the conversion flow's undo. The rows of the subsystems
// not built yet only log, so the runners' own lines show what ran.
#include "control/start_flow.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/flow_step_test_util.h"
#include "control/housekeeping.h"
#include "control/monitor_adaptor.h"
#include "control/upgrade.h"
#include "control/write_cache.h"
#include "instance/cfg_db.h"
#include "instance/inst_fake_paxos.h"
#include "instance/inst_lifecycle.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/paxos_binding.h"
#include "manage/backup.h"
#include "manage/device_partition.h"
#include "messaging/result_payload.h"
#include "messaging/serv_handoff.h"
#include "platform/kemo_util.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/serv_state.h"
#include "state/serv_test_log.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "storage/db_processor.h"
#include "storage/sqlite_ops.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "transaction/check_handler.h"
#include "transaction/nvram_sync.h"
#include "transaction/paxos_module.h"
#include "transaction/snapshot_sync.h"
#include "transaction/snapshot_sync_test_support.h"
#include "virtualdb/vir_manager.h"

namespace {

// Two settings must agree on this number: SetUp stores it as node_id, and record() uses it to pick
// the slot of the type-1 dirty flag. If they differed, the nvramFlag of a case would land in a
// slot the validity check does not read.
constexpr uint16_t kLocalNode = 1;
constexpr uint64_t kNoNvram = KEMO_FEATURE_CRC;  // a valid word without NVRAM or separate deployment
constexpr uint64_t kNvram = KEMO_FEATURE_NVRAM;
constexpr uint64_t kSepDeploy = KEMO_FEATURE_SEP_DEPLOY;

// ---- the row catalogue of the run-mode flows ---------------------------------------
struct RowSpec {
  // A name alone does not identify a row: "sync db snapshot" stands at S5, S24 and S30 with
  // differing functions. That is why expectCurrentFlow compares both function pointers as well as
  // the text.
  const char *name;
  FlowStartFunc start;
  // A null stop means the row has nothing to undo. Such rows leave no stop line, so the expected
  // stop lists in the tests skip their positions.
  FlowStopFunc stop;
};

// Index = the row's code S1..S40.
const RowSpec kRows[] = {
    {"", nullptr, nullptr},
    {"mount md200", startKemoDevicePartition, stopKemoDevicePartition},
    {"sync meta db snapshot", startKemoMetadataCheck, stopKemoMetaDataManager},
    {"proc work meta db", startServCfgDb, stopServCfgDb},
    {"load db instance", startLoadAllDbInst, stopLoadAllDbInst},
    {"sync db snapshot", startKemoSnapshotCheck, stopKemoSnapshotManager},
    {"set kemo state ok", setKemoStateNormal, nullptr},
    {"prc db service", startKemoDbServ, stopKemoDbServ},
    {"proc delete log", startHandleLogDelete, stopHandleLogDelete},
    {"vir db upgrade", startVirManagerRecover, stopVirManagerRecover},
    {"start virManager ok", startVirManagerModule, stopVirManagerModule},
    {"proc kemo backup", startDbBackup, stopDbBackup},
    {"set fault node dirty invalid", setKemoNotOnlineNodeDirtyFlagInvalid, nullptr},
    {"mount nvram dev", startKemoNvramPartition, stopKemoNvramPartition},
    {"sync meta db to nvram", startKemoSyncMetaDbSnap, nullptr},
    {"set dbSnapshot Epoch", setKemoDbSnapShotEpoch, nullptr},
    {"sync meta db to disk", loadMetaDbFromNvramToDisk, nullptr},
    {"proc work meta db", startServMirrorCfgDb, stopServCfgDb},
    {"load mirror db instance", startLoadMirrorInst, stopLoadMirrorInst},
    {"sync mirror db snap", startKemoSyncMirrDbSnap, nullptr},
    {"start mirror db snap", startKemoMirrSnapCheck, stopKemoSnapshotManager},
    {"sync mirror db to disk", loadMirrDbFromNvramToDisk, nullptr},
    {"proc mirror db", startServMirrorDb, stopKemoDbServ},
    {"load non mirror instance", startLoadNonMirrorInst, nullptr},
    {"sync db snapshot", startKemoNonMirrSnapCheck, nullptr},
    {"prc db service", startServNonMirrorDb, nullptr},
    {"set kemo dirty", setKemoOnlineNodeDirtyFlagValid, nullptr},
    {"sync mirror db snap", startKemoMirrSnapCheck, stopKemoSnapshotManager},
    {"load non mirror instance", startLoadNonMirrorInst, stopKemoDbServ},
    {"cfg write through", processCfgWriteThrough, stopServCfgDb},
    {"sync db snapshot", startKemoNonMirrSnapCheck, stopKemoSnapshotManager},
    {"prc db service", startServNonMirrorDb, stopKemoDbServ},
    {"cfg write through", processCfgWriteThrough, nullptr},
    {"proc mirror db", startServMirrorDb, stopKemoDbMirrorServ},
    {"recover db instance", recoverSeparateKemoServ, stopSeparateKemoServ},
    {"start virManager ok", startVirManagerSeparateRecover, stopVirManagerRecover},
    {"clear raid superblock", clearRaidSuperblock, nullptr},
    {"set serv role", setKemoServSlaveRole, setKemoServStandbyRole},
    {"cfg write through", processCfgWriteThrough, processCfgWriteBackInStartSep},
    {"Mirror write through", processKemoWriteThrough, processKemoWriteBack},
    {"load non mirror instance", startLoadNonMirrorInst, destoryNonMirrorInst},
};

using Flow = std::vector<int>;
// Codes run from 1 while flow positions run from 0, so position i holds code i+1 here. Position 5
// is S6, which has no stop and is therefore absent from the stop lists; position 6 is S7, the DB
// services.
const Flow kDiskFlow = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The DB services start in two halves: S22 takes the mirror table at priority 1 and S25 takes
// priorities 2 to 5. S25 has no stop, because the stop of S22 already walks the whole 11-row
// table. In the same way the stop of S20 serves S24.
const Flow kWtFlow = {12, 13, 1, 14, 15, 2, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 8, 9, 6, 10, 11, 26};
// S1 comes after S22, so the mirror databases are started before md200 is mounted. S22, S28 and
// S31 share stopKemoDbServ, and S17 and S29 share stopServCfgDb, so one full stop calls these
// functions repeatedly and they have to tolerate that.
const Flow kWbFlow = {12, 13, 15, 2, 17, 18, 27, 22, 1, 28, 29, 30, 31, 8, 9, 6, 10, 11, 26};
// The flow for an invalid NVRAM differs from kWbFlow by mounting md200 early and adding S14, which
// syncs the metadata database to NVRAM. It uses S32 rather than S29 for the write-through step:
// the start is the same, but S17 alone carries the stop of the metadata database.
const Flow kWbRenewFlow = {12, 13, 1, 14, 15, 2, 17, 32, 18, 19, 20, 22, 23, 30, 25, 8, 9, 6, 10, 11, 26};
// S1 is missing, so this standby flow does not mount md200, and no row starts priorities 2 to 5.
// S33 therefore stops just the mirror table, where S22 would stop the 11-row one.
const Flow kMirrWbFlow = {12, 13, 15, 2, 17, 18, 27, 33, 6, 8, 26};
const Flow kSeparateStartFlow = {12, 15, 2, 3, 4, 5, 7, 8, 9, 6, 10, 11, 26};
// S6 sits at position 1, so the working state is set before the databases are recovered at
// position 2. Positions 2 to 5 have stops, and positions 0, 1 and 6 have none.
const Flow kSeparateRecoverFlow = {12, 6, 34, 35, 10, 11, 26};
// The flow adds to a running standby what kMirrWbFlow leaves out: md200, the non-mirror instances
// and priorities 2 to 5. The stops of S37, S38 and S39 each set back what their start switched, so
// undoing them in reverse restores the role and both write modes.
const Flow kConvertFlow = {36, 1, 37, 38, 39, 40, 24, 25};
// Expected after a reset when the run mode has no flow: the getter then gives null and 0 rows, and
// the comparison loop does not run.
const Flow kNoFlow = {};

// The current flow, row by row, against the catalogue.
void expectCurrentFlow(const Flow &expected) {
  const FlowStep *flow = nullptr;
  uint32_t rows = 0;
  getKemoCurStartFlow(&flow, &rows);
  // The count is asserted before the loop because the flow's own row count is used to index
  // expected, which would be read past its end if the flow were longer. A failed ASSERT leaves
  // this helper but not the calling test, which goes on with its next check.
  ASSERT_EQ(rows, expected.size());
  for (uint32_t i = 0; i < rows; i++) {
    const RowSpec &spec = kRows[expected[i]];
    SCOPED_TRACE("row " + std::to_string(i) + " S" + std::to_string(expected[i]));
    EXPECT_STREQ(flow[i].name, spec.name);
    EXPECT_EQ(flow[i].start, spec.start);
    EXPECT_EQ(flow[i].stop, spec.stop);
  }
}

// The result is compared with what named() builds, so an entry reads like "0(mount md200)". The
// marker decides which runner's lines count: the conversion logs its starts under KEMO_UPGRADE, so
// its tests call this directly and not startedRows().
std::vector<std::string> rowsLogged(const std::string &marker, const std::string &tail) {
  return flowRowsLogged(ServLogCapture::texts(), marker, tail);
}

std::vector<std::string> startedRows() {
  return rowsLogged("KEMO_START_STOP:kemo start work flow step ", "is success");
}

std::vector<std::string> stoppedRows() {
  // The marker includes the colon after KEMO_START_STOP, which keeps out the table stops logged
  // under KEMO_START_STOP_DBSERVICE. Rows undone by a failed conversion use this same marker and
  // are found here too.
  return rowsLogged("KEMO_START_STOP:kemo server stop step ", "exec success");
}

// "index(name)" for the given rows of a flow.
std::vector<std::string> named(const Flow &flow, const std::vector<int> &indexes) {
  // The indexes are positions in the flow, not S codes. Position 4 of kDiskFlow holds code 5, so
  // it becomes "4(sync db snapshot)".
  std::vector<std::string> rows;
  for (int index : indexes) {
    rows.push_back(std::to_string(index) + "(" + kRows[flow[index]].name + ")");
  }
  return rows;
}

// Rows 0 .. count-1.
std::vector<int> firstRows(int count) {
  // Doubles as the list of rows that succeed before a failing one: with row 3 failing,
  // firstRows(3) gives 0, 1, 2, and with row 0 failing the list is empty.
  std::vector<int> indexes;
  for (int i = 0; i < count; i++) {
    indexes.push_back(i);
  }
  return indexes;
}

// Position of the first line holding part, after position from; -1 when none.
int lineAt(const std::string &part, int from = -1) {
  std::vector<std::string> lines = ServLogCapture::texts();
  // The search begins one line after from, so passing the previous result proves order and not
  // mere presence. A miss gives -1, which makes the next search start at the top again; callers
  // therefore have to check each position in the chain, the first against 0 and the others against
  // their predecessor.
  for (int i = from + 1; i < static_cast<int>(lines.size()); i++) {
    if (lines[i].find(part) != std::string::npos) {
      return i;
    }
  }
  return -1;
}

// The value is not set back between tests, so the clock the print limiter sees moves only forward,
// by 3600 for each refill.
uint64_t s_printClockSeconds = 0;
uint64_t printClock(void) { return s_printClockSeconds; }
// An hour later: the print bucket is full again, so every start prints.
void refillPrint(void) { s_printClockSeconds += 3600; }

int32_t acceptDirtyFlags(const uint8_t *) { return 0; }
void noSleep(uint32_t) {}
int32_t acceptScript(const char *const[]) { return 0; }
// The virtual DB manager's own create and delete requests, answered done.
int32_t answerVirDbRequest(uint16_t, ArchiveObj *, uint64_t opcode,
                           int32_t (*callback)(int32_t, ArchiveObj *, void *), void *userData, uint32_t) {
  // The callback runs before the send returns, with result 0 and an acknowledgement carrying the
  // request's own opcode. What the callback returns becomes the result of the send, so a failure
  // while handling the answer still reaches the sender.
  return callback(0, createAckArchive(0, opcode), userData);
}

// The cluster numbers the partition scripts are given.
void setPartitionConf() {
  for (const char *key : {"product_model", "equipment_model", "engine_id", "linked_num"}) {
    ASSERT_EQ(platformConfTestSet(key, "1"), 0) << key;
  }
}

// The partition rows' handover to this folder, as "init monitor adaptor" makes it.
void setDevHandOffsForTest(bool on) {
  // SetUp passes true and TearDown passes false, so both hand-offs are made and taken back as a
  // pair.
  setServHandOff(g_devHandOffs.checkLocalNvramValid, checkKemoLocalNvramValid, on);
  setServHandOff(g_devHandOffs.addConfOperSuccResult, addConfOperSuccResult, on);
}

class StartFlow : public testing::Test {
 protected:
  void SetUp() override {
    // The resets come before any setting is made, since a later platformConfTestReset would drop
    // node_id and the partition values again. They also make a test independent of what ran before
    // it in the same process.
    servStateTestReset();
    kemoClsInfoTestReset();
    monAdaptorTestReset();
    platformConfTestReset();
    sysInfoTestReset();
    clearCKemoWriteThroughInfo();
    startFlowTestReset();
    instTestReset();
    // The metadata database starts for real in a private tree, its Paxos
    // instance through a stand-in of the wrapper.
    ASSERT_FALSE(m_root.path().empty());
    // The path root has to be in place before a test starts the metadata database, or its files
    // would be looked for outside the private tree.
    instTestSetPathRoot(m_root.path().c_str());
    ASSERT_EQ(initSqlite(), 0);
    m_paxos.install(true);
    (void)initKemoServerFeature();
    refillPrint();
    startPrintTestSetClock(printClock);
    dirtyFlagTestSetWriter(acceptDirtyFlags);
    dirtyFlagTestSetSleep(noSleep);
    ASSERT_EQ(platformConfTestSet("node_id", std::to_string(kLocalNode).c_str()), 0);
    // The partition scripts succeed; their files live in the private tree.
    setPartitionConf();
    m_devicesList = m_root.join("devices.list");
    m_healthyList = m_root.join("healthy_devices.list");
    m_nvramDev = m_root.join("nvram_dev");
    (void)mkdir(m_nvramDev.c_str(), 0700);
    devicePartitionTestSetRunner(acceptScript);
    devicePartitionTestSetPaths(m_devicesList.c_str(), m_healthyList.c_str(), m_nvramDev.c_str());
    paxosModuleTestSetNvramScript("/bin/true");
    setDevHandOffsForTest(true);
    virManagerTestSetSend(answerVirDbRequest);
    snapshottest::setAgreeingCluster(true);
    (void)setKemoServState(KEMO_READY_STATE);
    // A test begins in state 2 as a standby, so a state or role it finds later was set by the
    // operation under test. The log is cleared last, which keeps the lines of this preparation out
    // of the counts.
    setKemoServRole(KEMO_SERV_STANDBY_ROLE);
    ServLogCapture::clear();
  }
  void TearDown() override {
    // The switches undone here are process-wide, and the framework runs TearDown even when an
    // ASSERT has ended the test early. A hook enabled by a test therefore needs its counterpart
    // here, or a failure halfway would spill into the following tests.
    virManagerTestSetSend(nullptr);
    startFlowTestReset();
    dbProcessorTestFailHang(false);
    checkHandlerTestFailHang(false);
    paxosModuleTestAcceptWriteCtrl(false);
    writeCacheTestSetDirs(nullptr, nullptr);
    writeCacheTestFailRow(-1);
    instTestReset();
    m_paxos.install(false);
    instHandOffsTestClear();
    instTestSetPathRoot(nullptr);
    monAdaptorTestReset();
    servStateTestReset();
    kemoClsInfoTestReset();
    platformConfTestReset();
    sysInfoTestReset();
    startPrintTestSetClock(nullptr);
    dirtyFlagTestSetWriter(nullptr);
    dirtyFlagTestSetSleep(nullptr);
    devicePartitionTestSetRunner(nullptr);
    devicePartitionTestSetPaths(nullptr, nullptr, nullptr);
    paxosModuleTestSetNvramScript(nullptr);
    setDevHandOffsForTest(false);
    snapshottest::setAgreeingCluster(false);
    (void)destoryServerFeature();
  }

  // The cluster record as a configure leaves it: this node's type-1 dirty
  // flag is nvramFlag.
  static KemoClsInfo record(uint64_t feature, uint16_t writeMode, uint8_t nvramFlag = 1,
                            uint16_t master = kLocalNode, uint16_t slave = 2) {
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.masterId = master;
    info.slaveId = slave;
    info.nodeMap = 0x7;
    // The failed-start test relies on this being nonzero: epoch 9 after a configure means the
    // start succeeded, and 0 means it was reset so that the monitor configures again.
    info.epoch = 9;
    info.writeMode = writeMode;
    info.startWorkFeature = feature;
    // Sets this node's slot and leaves the other nodes' flags at their initial values. In the
    // cases below, 0 stands for never set, 1 for valid and 2 for invalid.
    info.dirtyFlags.flag[KEMO_DIRTY_TYPE_NVRAM][kLocalNode] = nvramFlag;
    return info;
  }
  // Places the record directly, so nothing starts and the test decides when the tactics or the
  // start run; configure() takes the whole path through the monitor adaptor instead. The role is
  // set separately because the record names this node as master even in the slave and standby
  // cases, and the tactics go by the role.
  static void setCluster(uint64_t feature, uint16_t writeMode, uint8_t nvramFlag, uint16_t role) {
    KemoClsInfo info = record(feature, writeMode, nvramFlag);
    kemoClsInfoTestSet(&info);
    setKemoServRole(role);
  }
  // Takes the record by value, so the caller's copy stays as it was for a second configure. The
  // role follows from the record here: SetUp leaves a standby, and after a configure with this
  // node as masterId it is master.
  static int32_t configure(KemoClsInfo info) { return monConfKemoServ(&info, sizeof(info)); }

  ServLogCapture m_log;
  TestTmpDir m_root;
  std::string m_devicesList, m_healthyList, m_nvramDev;
  FakePaxos m_paxos;
};

// ---- tactics and flow lookup ------------------------------------------------------

struct TacticsCase {
  const char *what;
  uint64_t feature;
  uint16_t role;
  uint16_t writeMode;
  uint8_t nvramFlag;      // this node's type-1 dirty flag
  // Mode 7 has no flow, so a mode chosen by the tactics always shows as a change from it. The
  // failing cases begin at 2 instead, so that finding mode 2 and kWbFlow afterwards shows that
  // neither was touched.
  uint32_t previousMode;  // run mode before the tactics
  int32_t result;
  uint32_t runMode;  // after the tactics
  const Flow *flow;  // the flow looked up afterwards
  const char *line;  // a line the tactics log, or ""
};

TEST_F(StartFlow, TacticsChooseTheRunModeAndItsFlowByRoleWriteModeAndNvramValidity) {
  // Without NVRAM the role and write mode make no difference and the mode is 0. With it, a master
  // on write mode 1 gets 2 or 3 depending on validity, while write mode 2 gives 1 either way. A
  // standby gets 4 for write modes 1 and 2 without its flag being read, so flag 0 does not fail
  // it, though the same flag fails a master with -1.
  const TacticsCase cases[] = {
      {"master without NVRAM", kNoNvram, 1, 2, 0, 7, 0, 0, &kDiskFlow, "ractics=0"},
      {"standby without NVRAM", kNoNvram, 3, 1, 0, 7, 0, 0, &kDiskFlow, ""},
      {"separate deployment, full run mode", kSepDeploy, 2, 0, 0, 7, 0, 0, &kDiskFlow, ""},
      {"master, write back, NVRAM valid", kNvram, 1, 1, 1, 7, 0, 2, &kWbFlow,
       "KEMO_START_STOP: nvram valid, nvram"},
      {"master, write back, NVRAM invalid", kNvram, 1, 1, 2, 7, 0, 3, &kWbRenewFlow,
       "KEMO_START_STOP: nvram invalid, renew nvram"},
      {"slave, write through, NVRAM valid", kNvram, 2, 2, 1, 7, 0, 1, &kWtFlow, ""},
      {"slave, write through, NVRAM invalid", kNvram, 2, 2, 2, 7, 0, 1, &kWtFlow, ""},
      {"master, no write mode", kNvram, 1, 0, 1, 7, 0, 0, &kDiskFlow, ""},
      {"standby, write back, flag never set: not checked", kNvram, 3, 1, 0, 7, 0, 4, &kMirrWbFlow, ""},
      {"standby, write through", kNvram, 3, 2, 1, 7, 0, 4, &kMirrWbFlow, ""},
      {"standby, no write mode: previous mode stays", kNvram, 3, 0, 0, 2, 0, 2, &kWbFlow,
       "KEMO_STATE:Set KEMO server run mode(7) error."},
      {"standby, no write mode, no mode ever chosen", kNvram, 3, 0, 0, 7, 0, 7, &kNoFlow,
       "Run mode error:7 ."},
      {"master, NVRAM flag never set", kNvram, 1, 1, 0, 2, -1, 2, &kWbFlow,
       "KEMO_START_STOP: node id(1) nvram init."},
      {"master, write mode 3", kNvram, 1, 3, 1, 2, -1, 2, &kWbFlow,
       "KEMO_START_STOP: get kemo fru status(3) failed."},
      {"role 0", kNvram, 0, 1, 1, 2, -1, 2, &kWbFlow, "KEMO_START_STOP: role(0) invalid."},
  };
  for (const TacticsCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the flow of the previous case. A lookup for a mode without a flow keeps the current
    // one, so without this reset the case expecting kNoFlow would find the flow of the case before
    // it.
    startFlowTestReset();
    servStateTestReset();
    setKemoServRunMode(c.previousMode);
    (void)getKemoServerStartFlow();
    setCluster(c.feature, c.writeMode, c.nvramFlag, c.role);
    ServLogCapture::clear();
    EXPECT_EQ(setKemoStartRactics(), c.result);
    EXPECT_EQ(getKemoServRunMode(), c.runMode);
    (void)getKemoServerStartFlow();
    // The lookup just before this may fail, as it does for mode 7, so its result is ignored and
    // the flow it leaves is checked instead.
    expectCurrentFlow(*c.flow);
    if (c.line[0] != '\0') {
      EXPECT_GE(ServLogCapture::count(c.line), 1u);
    }
  }
}

TEST_F(StartFlow, LookupFindsTheFlowOfEveryRunModeAndTheShortFlowInSimpleRunMode) {
  // The short flow needs both conditions, separate deployment and fullRunMode 0. The case without
  // the feature but with flag 0 still gets kDiskFlow, and the last case shows that the run mode is
  // then ignored: mode 6 gives the short flow and not the conversion.
  struct LookupCase {
    uint64_t feature;
    uint8_t fullRunMode;
    uint32_t runMode;
    const Flow *flow;
  } cases[] = {
      {kNoNvram, 1, 0, &kDiskFlow},
      {kNoNvram, 1, 1, &kWtFlow},
      {kNoNvram, 1, 2, &kWbFlow},
      {kNoNvram, 1, 3, &kWbRenewFlow},
      {kNoNvram, 1, 4, &kMirrWbFlow},
      {kNoNvram, 1, 5, &kSeparateStartFlow},
      {kNoNvram, 1, 6, &kConvertFlow},
      {kNoNvram, 0, 0, &kDiskFlow},
      {kSepDeploy, 1, 0, &kDiskFlow},
      {kSepDeploy, 0, 0, &kSeparateRecoverFlow},
      {kSepDeploy, 0, 6, &kSeparateRecoverFlow},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE("feature " + std::to_string(c.feature) + " full " + std::to_string(c.fullRunMode) +
                 " mode " + std::to_string(c.runMode));
    setCluster(c.feature, 0, 0, KEMO_SERV_MASTER_ROLE);
    setKemoServFullRunMode(c.fullRunMode);
    setKemoServRunMode(c.runMode);
    EXPECT_EQ(getKemoServerStartFlow(), 0);
    expectCurrentFlow(*c.flow);
  }
}

TEST_F(StartFlow, LocalNvramValidityComesFromTheLastConfiguresTypeOneFlag) {
  // The value 9 is one the function does not produce, so finding it after flag 0 shows that a
  // failed check leaves the output alone. Flag 3 counts as valid, so validity is not simply flag
  // 1.
  struct NvramCase {
    uint8_t flag;
    int32_t result;
    uint8_t valid;
  } cases[] = {{0, -1, 9}, {1, 0, 1}, {2, 0, 0}, {3, 0, 1}};
  for (const NvramCase &c : cases) {
    SCOPED_TRACE("flag " + std::to_string(c.flag));
    setCluster(kNvram, 1, c.flag, KEMO_SERV_MASTER_ROLE);
    uint8_t valid = 9;
    EXPECT_EQ(checkKemoLocalNvramValid(&valid), c.result);
    EXPECT_EQ(valid, c.valid);
  }
  // The record still holds flag 3 for node 1 from the last case. Getting -1 now proves that the
  // slot is chosen by the configured node_id.
  ASSERT_EQ(platformConfTestSet("node_id", "7"), 0);
  uint8_t valid = 9;
  EXPECT_EQ(checkKemoLocalNvramValid(&valid), -1);  // flag of node 7 never set
}

// ---- start ----------------------------------------------------------------------

TEST_F(StartFlow, StartRunsEveryRowInOrderAndEveryDbServiceRowPerPriority) {
  setCluster(kNoNvram, 0, 0, KEMO_SERV_MASTER_ROLE);
  (void)setKemoServState(KEMO_RECONF_STATE);
  ASSERT_EQ(startWorkKemoServ(), 0);
  EXPECT_EQ(startedRows(), named(kDiskFlow, firstRows(11)));
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);  // row "set kemo state ok"
  EXPECT_EQ(getServStartState(), 1);
  EXPECT_TRUE(isDbBackupRunning());
  for (unsigned priority = 1; priority <= 5; priority++) {
    // The 11-row table is run once per priority, so a full start logs 55 row successes, 11 for
    // each of the priorities 1 to 5.
    EXPECT_EQ(ServLogCapture::count("of priority:" + std::to_string(priority) + " is success"), 11u);
  }
  EXPECT_EQ(ServLogCapture::count("KEMO_START_STOP:kemo server all start work flow exec success."), 1u);
}

// The row "set kemo state ok" and the monitor's configure leave the same
// working state: 6 only while the cluster's online upgrade is unfinished; a
// failed upgrade query fails and changes nothing.
TEST_F(StartFlow, WorkingStateFollowsTheClusterOnlineUpgrade) {
  struct Case {
    // A null pointer leaves the key unset. Whether the upgrade has finished matters only once
    // online_upgrade is "1": with both keys unset the state becomes 3, but "1" without
    // sys_upgrade_finish fails.
    const char *onlineUpgrade;  // nullptr: not known
    const char *upgradeFinish;
    int32_t result;
    uint16_t state;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, KEMO_NORMAL_STATE}, {"0", "0", 0, KEMO_NORMAL_STATE},
      {"1", "0", 0, KEMO_UPGRADE_STATE},        {"1", "1", 0, KEMO_NORMAL_STATE},
      {"1", nullptr, -1, KEMO_RECONF_STATE},
  };
  using Setter = int32_t (*)(void);
  const Setter setters[] = {setKemoServWorkingState, setKemoStateNormal};
  for (const Case &c : cases) {
    for (Setter set : setters) {
      SCOPED_TRACE(std::string(c.onlineUpgrade != nullptr ? c.onlineUpgrade : "-") + "/" +
                   (c.upgradeFinish != nullptr ? c.upgradeFinish : "-") +
                   (set == setKemoStateNormal ? " row" : " working state"));
      // The reset removes keys that the previous case set, since a null in this case must mean
      // absent. It removes node_id too, which is why that is set again right after.
      platformConfTestReset();
      ASSERT_EQ(platformConfTestSet("node_id", std::to_string(kLocalNode).c_str()), 0);
      if (c.onlineUpgrade != nullptr) {
        ASSERT_EQ(platformConfTestSet("online_upgrade", c.onlineUpgrade), 0);
      }
      if (c.upgradeFinish != nullptr) {
        ASSERT_EQ(platformConfTestSet("sys_upgrade_finish", c.upgradeFinish), 0);
      }
      (void)setKemoServState(KEMO_RECONF_STATE);
      ServLogCapture::clear();
      EXPECT_EQ(set(), c.result);
      // The state was put to KEMO_RECONF_STATE before the call, a value no successful case
      // expects. Finding it again after the failed query shows that the state was not written.
      EXPECT_EQ(getKemoServState(), c.state);
      EXPECT_EQ(ServLogCapture::count("KEMO_STATE_START:get sys finish fail:-1."), c.result != 0 ? 1u : 0u);
    }
  }

  // A configure during an unfinished online upgrade leaves state 6.
  platformConfTestReset();
  ASSERT_EQ(platformConfTestSet("node_id", std::to_string(kLocalNode).c_str()), 0);
  ASSERT_EQ(platformConfTestSet("online_upgrade", "1"), 0);
  ASSERT_EQ(platformConfTestSet("sys_upgrade_finish", "0"), 0);
  // The reset above also dropped the partition settings. A configure runs the whole start,
  // including the row that mounts md200, so they have to be back before it.
  setPartitionConf();
  EXPECT_EQ(configure(record(kNoNvram, 0)), 0);
  EXPECT_EQ(getKemoServState(), KEMO_UPGRADE_STATE);
}

struct FailCase {
  int32_t row;
  std::vector<int> undone;  // rows whose stop runs, in order
};

TEST_F(StartFlow, FailingRowUndoesTheRowsBeforeItLastFirstAndLeavesStateTwo) {
  // The failing row's own stop is not called, as its start did not succeed: a failure at row 3
  // undoes 2, 1, 0. A row that fails halfway must therefore clean up after itself.
  const FailCase cases[] = {
      {0, {}},
      {3, {2, 1, 0}},
      {6, {4, 3, 2, 1, 0}},  // row 5 "set kemo state ok" has no stop
      {10, {9, 8, 7, 6, 4, 3, 2, 1, 0}},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE("failing row " + std::to_string(c.row));
    // A failed start leaves the start flag at 1. Without this reset the next case would first stop
    // the old flow, and those stops would mix with the undo being checked.
    startFlowTestReset();
    // Each case runs a start of its own, and the print limit would otherwise suppress the lines of
    // the later ones that the checks count.
    refillPrint();
    setCluster(kNoNvram, 0, 0, KEMO_SERV_MASTER_ROLE);
    (void)setKemoServState(KEMO_RECONF_STATE);
    startFlowTestFailRow(c.row, 1);
    ServLogCapture::clear();
    EXPECT_EQ(startWorkKemoServ(), -1);
    EXPECT_EQ(startedRows(), named(kDiskFlow, firstRows(c.row)));
    EXPECT_EQ(ServLogCapture::count("kemo server start work flow step " + std::to_string(c.row) + "(" +
                                    kRows[kDiskFlow[c.row]].name + ") exec fail"),
              1u);
    EXPECT_EQ(stoppedRows(), named(kDiskFlow, c.undone));
    EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
    // In full run mode the next stop or start runs every stop again.
    EXPECT_EQ(getServStartState(), 1);
    EXPECT_EQ(getSeparateStartWork(), 0);
  }
}

TEST_F(StartFlow, FailedStartThroughConfigureResetsTheEpochSoTheMonitorConfiguresAgain) {
  // The failure is good for one run, so the second configure below passes row 4 without the hook
  // being reset.
  startFlowTestFailRow(4, 1);
  EXPECT_EQ(configure(record(kNoNvram, 0)), -1);
  // Starts at 99 so that the 0 checked below must have come from the getter.
  uint32_t epoch = 99;
  ASSERT_EQ(getKemoClsEpoch(&epoch), 0);
  EXPECT_EQ(epoch, 0u);
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);

  // The next configure stops what the failed start left and starts again.
  ServLogCapture::clear();
  EXPECT_EQ(configure(record(kNoNvram, 0)), 0);
  // The stop covers the whole flow, although the failed start reached only rows 0 to 3 and had
  // already undone them. Stop functions must therefore accept a row that is not running, whether
  // it never started or was stopped before.
  EXPECT_EQ(stoppedRows(), named(kDiskFlow, {10, 9, 8, 7, 6, 4, 3, 2, 1, 0}));
  EXPECT_EQ(startedRows(), named(kDiskFlow, firstRows(11)));
  ASSERT_EQ(getKemoClsEpoch(&epoch), 0);
  EXPECT_EQ(epoch, 9u);
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
}

TEST_F(StartFlow, DbServiceFailureAtPriorityThreeStopsTheDatabasesThenUndoesTheEarlierRows) {
  setCluster(kNoNvram, 0, 0, KEMO_SERV_MASTER_ROLE);
  startFlowTestFailDbServRow(4, 3);  // "proc paxos instance of db" at priority 3
  EXPECT_EQ(startWorkKemoServ(), -1);
  EXPECT_EQ(ServLogCapture::count("of priority:1 is success"), 11u);
  EXPECT_EQ(ServLogCapture::count("of priority:2 is success"), 11u);
  // Rows 0 to 3 of the table succeed before row 4 fails, hence 4. Priorities 1 and 2 had completed
  // their 11 rows, and priority 4 must not be tried.
  EXPECT_EQ(ServLogCapture::count("of priority:3 is success"), 4u);
  EXPECT_EQ(ServLogCapture::count("of priority:4"), 0u);
  // The chain follows the failure outwards: the table row fails, the table's stops run from row 10
  // down to 0, the priority is reported as failed, and then row 6 of the flow fails. The databases
  // of priorities 1 and 2 are thus down before the outer flow begins its own undo.
  int failed =
      lineAt("kemo server start work flow step 4(proc paxos instance of db) of priority:3 exec fail.");
  int dbStop = lineAt("KEMO_START_STOP_DBSERVICE:kemo server stop step 10(set db inst ready)", failed);
  int dbStopLast = lineAt("KEMO_START_STOP_DBSERVICE:kemo server stop step 0(proc db instance)", dbStop);
  int priorityFail = lineAt("db start work flow of priority:3 exec fail.", dbStopLast);
  int flowFail = lineAt("kemo server start work flow step 6(prc db service) exec fail", priorityFail);
  EXPECT_GE(failed, 0);
  EXPECT_GT(dbStop, failed);
  EXPECT_GT(dbStopLast, dbStop);
  EXPECT_GT(priorityFail, dbStopLast);
  EXPECT_GT(flowFail, priorityFail);
  // Row 6 is absent because the DB-service runner has already stopped what it started, and row 5
  // because it has no stop.
  EXPECT_EQ(stoppedRows(), named(kDiskFlow, {4, 3, 2, 1, 0}));
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
}

TEST_F(StartFlow, SecondStartStopsTheFirstFlowBeforeChoosingAgain) {
  setCluster(kNoNvram, 0, 0, KEMO_SERV_MASTER_ROLE);
  ASSERT_EQ(startWorkKemoServ(), 0);
  ServLogCapture::clear();
  // As a configure leaves it: the master decides the versions as a starting
  // cluster, not as one that works.
  (void)setKemoServState(KEMO_RECONF_STATE);
  ASSERT_EQ(startWorkKemoServ(), 0);
  // Row 0 is the last to stop and the first to start. Finding its stop before its start therefore
  // shows that the old flow was fully down before the new one began.
  int restart = lineAt("KEMO_START_STOP:KEMO serv may started, need to stop work.");
  int lastStop = lineAt("kemo server stop step 0(mount md200)", restart);
  int firstStart = lineAt("kemo start work flow step 0(mount md200) is success", lastStop);
  EXPECT_GE(restart, 0);
  EXPECT_GT(lastStop, restart);
  EXPECT_GT(firstStart, lastStop);
  EXPECT_EQ(startedRows(), named(kDiskFlow, firstRows(11)));
}

// ---- stop ------------------------------------------------------------------------

TEST_F(StartFlow, StopRunsEveryStopWithAllProcessorsSuspended) {
  setCluster(kNoNvram, 0, 0, KEMO_SERV_MASTER_ROLE);
  ASSERT_EQ(startWorkKemoServ(), 0);
  ServLogCapture::clear();
  ASSERT_EQ(stopWorkKemoServ(), 0);
  EXPECT_EQ(stoppedRows(), named(kDiskFlow, {10, 9, 8, 7, 6, 4, 3, 2, 1, 0}));
  // The check processors are suspended first, then the DB processors, and processor 17 has to
  // report success before the first stop runs. Resuming takes the reverse order, DB processors
  // before check processors, and waits for the stop of row 0. Stops that ran outside this span
  // could meet a processor still working on what they tear down.
  int hangCheck = lineAt("KEMO_CHECK: begin suspend processor(0).");
  int hangDb = lineAt("KEMO_WRITE_CTRL: begin suspend processor(0).", hangCheck);
  int hungDb = lineAt("KEMO_WRITE_CTRL: suspend processor(17) success.", hangDb);
  int firstStop = lineAt("kemo server stop step 10(proc kemo backup)", hungDb);
  int lastStop = lineAt("kemo server stop step 0(mount md200)", firstStop);
  int wakeDb = lineAt("KEMO_WRITE_CTRL: resume processor 17 success.", lastStop);
  int wakeCheck = lineAt("KEMO_CHECK: begin resume processor 0.", wakeDb);
  EXPECT_GE(hangCheck, 0);
  EXPECT_GT(hangDb, hangCheck);
  EXPECT_GT(hungDb, hangDb);
  EXPECT_GT(firstStop, hungDb);
  EXPECT_GT(lastStop, firstStop);
  EXPECT_GT(wakeDb, lastStop);
  EXPECT_GT(wakeCheck, wakeDb);
  EXPECT_EQ(getServStartState(), 0);
  EXPECT_FALSE(isDbBackupRunning());

  // Nothing started: nothing to stop, no processor touched.
  ServLogCapture::clear();
  // The second stop succeeds because the start flag is 0. It returns before the suspension, so an
  // unneeded stop does not hold up any processor.
  EXPECT_EQ(stopWorkKemoServ(), 0);
  EXPECT_EQ(ServLogCapture::count("KEMO_START_STOP:KEMO serv may not start, need not to stop work."), 1u);
  EXPECT_EQ(ServLogCapture::count("suspend all"), 0u);
  EXPECT_EQ(ServLogCapture::count("KEMO_CHECK: begin suspend"), 0u);
}

TEST_F(StartFlow, StopThatCannotSuspendTheProcessorsRunsNoStopAndResumesTheCheckProcessors) {
  setCluster(kNoNvram, 0, 0, KEMO_SERV_MASTER_ROLE);
  ASSERT_EQ(startWorkKemoServ(), 0);
  ServLogCapture::clear();
  // The check processors are already suspended when the DB processors refuse, so the failing stop
  // must resume them, or the checks would stay halted.
  dbProcessorTestFailHang(true);
  EXPECT_EQ(stopWorkKemoServ(), -1);
  EXPECT_TRUE(stoppedRows().empty());
  // The flag stays at 1 because no stop has run, so a later stop still finds the flow to take
  // down.
  EXPECT_EQ(getServStartState(), 1);
  EXPECT_EQ(ServLogCapture::count("KEMO_CHECK: begin resume processor 0."), 1u);

  dbProcessorTestFailHang(false);
  // Here the first group refuses, so the DB processors are not even asked.
  checkHandlerTestFailHang(true);
  ServLogCapture::clear();
  EXPECT_EQ(stopWorkKemoServ(), -1);
  EXPECT_EQ(ServLogCapture::count("KEMO_WRITE_CTRL: begin suspend processor"), 0u);
  EXPECT_TRUE(stoppedRows().empty());
  EXPECT_EQ(getServStartState(), 1);
}

// ---- stop, repair and sync through the monitor adaptor ---------------------------

TEST_F(StartFlow, StopRepairAndSyncLeaveTheStatesOfTheMonitorOperations) {
  struct OperationCase {
    const char *what;
    bool abnormal;  // state 4 when the operation arrives
    int operation;  // 0 stop, 1 repair, 2 sync
    uint16_t state;
    // The configure at the top of each pass makes this node master. A standby role at the end is
    // therefore the work of stop or repair, while sync keeps the master role.
    uint16_t role;
  } cases[] = {
      {"stop", false, 0, KEMO_READY_STATE, KEMO_SERV_STANDBY_ROLE},
      {"stop in state 4 keeps it", true, 0, KEMO_ABNORMAL_STATE, KEMO_SERV_STANDBY_ROLE},
      {"repair", false, 1, KEMO_READY_STATE, KEMO_SERV_STANDBY_ROLE},
      {"repair leaves state 4", true, 1, KEMO_READY_STATE, KEMO_SERV_STANDBY_ROLE},
      {"sync waits for the next configure", false, 2, KEMO_RECONF_STATE, KEMO_SERV_MASTER_ROLE},
  };
  for (const OperationCase &c : cases) {
    SCOPED_TRACE(c.what);
    startFlowTestReset();
    refillPrint();
    // A full start is needed in each pass, because the operation before it left the flow stopped
    // and there would be nothing to stop.
    ASSERT_EQ(configure(record(kNoNvram, 0)), 0);
    ASSERT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
    if (c.abnormal) {
      (void)setKemoServState(KEMO_ABNORMAL_STATE);
    }
    ServLogCapture::clear();
    KemoClsInfo info = record(kNoNvram, 0);
    char name[] = "md200";
    switch (c.operation) {
      case 0:
        EXPECT_EQ(monStopKemoServ(nullptr, 0), 0);
        break;
      case 1:
        // The length passed is 5, the characters of the name without the terminating zero.
        EXPECT_EQ(procRepairMdFs(name, sizeof(name) - 1), 0);
        break;
      default:
        EXPECT_EQ(monSyncKemoServ(&info, sizeof(info)), 0);
        break;
    }
    EXPECT_EQ(stoppedRows(), named(kDiskFlow, {10, 9, 8, 7, 6, 4, 3, 2, 1, 0}));
    // Sync receives a full record yet starts nothing; it stops the flow and leaves the start to a
    // later configure.
    EXPECT_TRUE(startedRows().empty());
    EXPECT_EQ(getServStartState(), 0);
    EXPECT_EQ(getKemoServState(), c.state);
    EXPECT_EQ(getKemoServRole(), c.role);
  }
}

// ---- separate deployment --------------------------------------------------------

TEST_F(StartFlow, SeparateDeploymentRunsTheFullFlowOnceThenTheShortFlow) {
  ASSERT_EQ(configure(record(kSepDeploy, 0)), 0);
  EXPECT_EQ(startedRows(), named(kDiskFlow, firstRows(11)));
  EXPECT_EQ(ServLogCapture::count("KEMO_START_STOP: set simple runmode."), 1u);
  EXPECT_EQ(getKemoServFullRunMode(), KEMO_SIMPLE_RUN_MODE);
  // Set by the finished full start. Together with simple run mode, it makes the next configure
  // take the short flow.
  EXPECT_EQ(getSeparateStartWork(), 1);

  // The next configure (no initFlag, same write mode) stops with the short
  // flow's stops and runs the short flow.
  ServLogCapture::clear();
  ASSERT_EQ(configure(record(kSepDeploy, 0)), 0);
  // The running rows came from the full flow, but the current flow is the short one by now, so its
  // four stops are the ones that run. The positions are 5, 4, 3 and 2, since the other three rows
  // have no stop.
  EXPECT_EQ(stoppedRows(), named(kSeparateRecoverFlow, {5, 4, 3, 2}));
  EXPECT_EQ(startedRows(), named(kSeparateRecoverFlow, firstRows(7)));
  // The recover runner covers priorities 0 to 5, one more than a normal start, which begins at 1.
  // The two checks take the ends of that range.
  EXPECT_EQ(ServLogCapture::count("restart paoxs instance) of priority:0 is success"), 1u);
  EXPECT_EQ(ServLogCapture::count("restart paoxs instance) of priority:5 is success"), 1u);

  // initFlag forces the full flow again.
  ServLogCapture::clear();
  KemoClsInfo full = record(kSepDeploy, 0);
  // Same feature and write mode as before, so initFlag alone accounts for the return to the full
  // flow.
  full.initFlag = 1;
  ASSERT_EQ(configure(full), 0);
  EXPECT_EQ(startedRows(), named(kDiskFlow, firstRows(11)));
}

// ---- start separation ------------------------------------------------------------

// A metadata database registered with its NVRAM copy, so that the row "cfg
// write through" can move it to write through.
class StartSeparation : public StartFlow {
 protected:
  void SetUp() override {
    // The base set-up goes first: its resets would otherwise wipe the instance registered below,
    // and m_root must already be the path root when the disk copy is placed in it.
    StartFlow::SetUp();
    ASSERT_FALSE(m_dir.path().empty());
    std::string nvram = m_dir.join("nvram");
    std::string store = m_dir.join("store");
    ASSERT_EQ(mkdir(nvram.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((nvram + "/kemo_metadata.db_0").c_str(), 0700), 0);
    sqlite3 *db = nullptr;
    // A real SQLite file with one table, so the move to write through has a database to work on.
    // It is closed again before the conversion uses it.
    ASSERT_EQ(sqlite3_open((nvram + "/kemo_metadata.db_0/kemo_metadata.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x INTEGER);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The disk copy that the load rows read after the move to write through:
    // the metadata tables, no database yet.
    std::string disk = m_root.path() + "/QIR/kemo/store/kemo_metadata.db_0";
    // The path lies several levels below the root, and plain mkdir would create just the last of
    // them.
    ASSERT_EQ(kemoMkdir(disk.c_str()), 0);
    ASSERT_EQ(sqlite3_open((disk + "/kemo_metadata.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE db_instance_record(id integer primary key, db_store_type INTEGER, "
                           "db_type text, db_file_name text, import_seq integer, is_support_export INTEGER, "
                           "config_attribute INTEGER);"
                           "CREATE TABLE view_info_record(db_file_name text, src_db_name text, view_mode "
                           "integer, view_tables text);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    writeCacheTestSetDirs(nvram.c_str(), store.c_str());
    DbInstance meta{};
    strcpy(meta.dbName, "kemo_metadata.db");
    strcpy(meta.dbType, "kemo_metadata");
    meta.dbId = 0;
    meta.paxosId = 3;
    // The Paxos id 3 registered here has to match the one given to setCfgDbPaxosId, and the undo
    // test looks for it in the write-control lines.
    ASSERT_EQ(instTestAddDbInst(&meta, nullptr), 0);
    // The load rows read the database records of the working metadata
    // database (none here).
    ASSERT_EQ(createCfgDbInst(), 0);
    setCfgDbPaxosId(3);
    // Without this the write-control requests of the conversion would not be accepted. The base
    // TearDown turns it off again, along with the write-cache directories.
    paxosModuleTestAcceptWriteCtrl(true);
  }

  TestTmpDir m_dir;
};

TEST_F(StartSeparation, FailureAtLoadNonMirrorInstanceUndoesTheRowsBeforeItAndLeavesMirrorMode) {
  setCluster(kNvram, KEMO_WRITE_MODE_BACK, 1, KEMO_SERV_STANDBY_ROLE);
  // Position 5 is S40, the first row after both write modes have been switched, so the undo has to
  // take back the role, the two modes and the mount.
  startFlowTestFailRow(5, 1);
  EXPECT_EQ(procStartSeparation(), -1);
  EXPECT_EQ(rowsLogged("KEMO_UPGRADE:kemo start work flow step ", "is success"),
            named(kConvertFlow, firstRows(5)));
  EXPECT_EQ(
      ServLogCapture::count("KEMO_UPGRADE:kemo server start work flow step 5(load non mirror instance) exec "
                            "fail"),
      1u);
  // Row 0, S36, has no stop, so the list ends at 1. The stop of row 2 is what puts the role back
  // to standby, as checked below.
  EXPECT_EQ(stoppedRows(), named(kConvertFlow, {4, 3, 2, 1}));
  // The metadata database went back to write back, its Paxos log to NVRAM.
  // Forward to write through and back to write back.
  EXPECT_EQ(ServLogCapture::count("(notify paxos) exec success."), 2u);
  // Hang and move, each way, for the metadata database's instance.
  EXPECT_EQ(ServLogCapture::count("paxos(paxos id = 3) notice kemo server write ctrl result(ret=0)"), 4u);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_STANDBY_ROLE);
  EXPECT_EQ(getKemoServRunMode(), KEMO_RUN_MODE_MIRROR_WRITE_BACK);
}

TEST_F(StartSeparation, SuccessLeavesTheRunModeOfTheWriteModeAndASlave) {
  setCluster(kNvram, KEMO_WRITE_MODE_BACK, 1, KEMO_SERV_STANDBY_ROLE);
  EXPECT_EQ(procStartSeparation(), 0);
  EXPECT_EQ(rowsLogged("KEMO_UPGRADE:kemo start work flow step ", "is success"),
            named(kConvertFlow, firstRows(8)));
  // The slave role comes from row 2 of the flow, S37, and stays because nothing was undone.
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_SLAVE_ROLE);
  // The run mode follows the write mode of the record: write back gives the mode of a master or
  // slave with valid NVRAM, in place of the standby's mirror mode.
  EXPECT_EQ(getKemoServRunMode(), KEMO_RUN_MODE_WRITE_BACK);
  EXPECT_EQ(getServStartState(), 0);  // the conversion is no start
}

}  // namespace
