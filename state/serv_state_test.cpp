// Server state, role and run mode: the master gate over states, roles and
// opcodes, the run-mode setter's refusals, role assignment from the node ids,
// the values at process start, and the state line's dependence on the
// start-work print flag.
#include "state/serv_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "state/cls_info.h"
#include "state/serv_test_log.h"
#include "state/start_print.h"
#include "syslib/cluster/platform_conf.h"

namespace {

// State, role and run mode are process-wide, so they are reset before and after each test to keep
// one test's values out of the next. The tear-down also undoes the fake print clock and the
// platform configuration that single tests install.
class ServState : public testing::Test {
 protected:
  void SetUp() override { servStateTestReset(); }
  void TearDown() override {
    servStateTestReset();
    startPrintTestSetClock(nullptr);
    platformConfTestReset();
  }
  // Built before SetUp and destroyed after TearDown, so it captures the log for the whole of a
  // test.
  ServLogCapture m_log;
};

// A fresh process (the check runs in a re-executed copy of this program):
// state 0, role 0, run mode 7, full run mode, print flag 1, no master or
// slave and epoch 0.
TEST(ServStateAtProcessStart, HoldsTheInitialValues) {
  // A plain fork would inherit whatever earlier tests left in the globals; re-executing the
  // program gives truly initial values.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The locals start with values other than the expected ones (0 against 0xFFFF, 1 against 0), so
  // a getter that writes nothing makes the check fail. The child reports its verdict through the
  // exit code alone.
  EXPECT_EXIT(
      {
        uint16_t master = 0;
        uint16_t slave = 0;
        uint32_t epoch = 1;
        (void)getKemoClsMasterId(&master);
        (void)getKemoClsSlaveId(&slave);
        (void)getKemoClsEpoch(&epoch);
        bool fresh = getKemoServState() == KEMO_UNINIT_STATE && getKemoServRole() == 0 &&
                     getKemoServRunMode() == KEMO_RUN_MODE_NONE &&
                     getKemoServFullRunMode() == KEMO_FULL_RUN_MODE && isKemoStartWorkCanPrint() &&
                     master == 0xFFFF && slave == 0xFFFF && epoch == 0;
        std::exit(fresh ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// One question to the master gate: the opcode, the state and role set beforehand, and the expected
// return of 0, 81 or 86.
struct GateCase {
  uint64_t opcode;
  uint16_t state;
  uint16_t role;
  int32_t expected;
};

TEST_F(ServState, MasterGatePassesExemptOpcodesAndOnlyAWorkingMasterOtherwise) {
  const GateCase cases[] = {
      {62, KEMO_INITING_STATE, KEMO_SERV_STANDBY_ROLE, 0},  // status query while initialising
      {45, KEMO_NORMAL_STATE, KEMO_SERV_SLAVE_ROLE, 86},    // set request on a working slave
      {45, KEMO_NORMAL_STATE, KEMO_SERV_STANDBY_ROLE, 86},
      {45, KEMO_NORMAL_STATE, 0, 86},
      {45, KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE, 0},
      {45, KEMO_UPGRADE_STATE, KEMO_SERV_MASTER_ROLE, 0},  // upgrade state is a working state
      {25, KEMO_READY_STATE, KEMO_SERV_MASTER_ROLE, 81},   // scan when ready but not working
      {25, KEMO_UNINIT_STATE, KEMO_SERV_MASTER_ROLE, 81},
      {25, KEMO_INITING_STATE, KEMO_SERV_MASTER_ROLE, 81},
      {25, KEMO_ABNORMAL_STATE, KEMO_SERV_MASTER_ROLE, 81},
      {25, KEMO_RECONF_STATE, KEMO_SERV_MASTER_ROLE, 81},
      {63, KEMO_ABNORMAL_STATE, 0, 81},  // neighbours of exempt opcodes are not exempt
      {61, KEMO_ABNORMAL_STATE, 0, 81},
      {56, KEMO_ABNORMAL_STATE, 0, 81},
      {84, KEMO_ABNORMAL_STATE, 0, 81},
      {57 + (1ULL << 32), KEMO_ABNORMAL_STATE, 0, 81},  // the whole 64-bit opcode counts
  };
  for (const GateCase &c : cases) {
    // Names the row in a failure message, since all rows share the same assertion line.
    SCOPED_TRACE("opcode " + std::to_string(c.opcode) + " state " + std::to_string(c.state) + " role " +
                 std::to_string(c.role));
    (void)setKemoServState(c.state);
    setKemoServRole(c.role);
    m_log.advanceSeconds(60);  // past the state line's bucket
    EXPECT_EQ(checkKemoMasterState(c.opcode), c.expected);
  }
  // Repeats the exempt list by hand, so that dropping an opcode from the gate's table makes this
  // loop fail.
  for (uint64_t exempt : {57, 58, 59, 60, 62, 64, 65, 77, 81, 82, 83}) {
    // As a slave, a normal opcode would get 81 in the first two states and 86 in the normal state,
    // so a 0 can come only from the exemption.
    for (uint16_t state : {KEMO_UNINIT_STATE, KEMO_ABNORMAL_STATE, KEMO_NORMAL_STATE}) {
      (void)setKemoServState(state);
      setKemoServRole(KEMO_SERV_SLAVE_ROLE);
      EXPECT_EQ(checkKemoMasterState(exempt), 0) << "exempt opcode " << exempt << " state " << state;
    }
  }
}

TEST_F(ServState, MasterGateLogsTheRoleOfANonMaster) {
  (void)setKemoServState(KEMO_NORMAL_STATE);
  setKemoServRole(KEMO_SERV_SLAVE_ROLE);
  // Drops the lines written by the two setters, leaving only what the gate logs.
  m_log.clear();
  EXPECT_EQ(checkKemoMasterState(45), 86);
  EXPECT_EQ(m_log.count("KEMO serv master role is 2, return error."), 1u);
}

TEST_F(ServState, MasterGateStateLineIsWrittenOnceIn20Seconds) {
  (void)setKemoServState(KEMO_READY_STATE);
  m_log.clear();
  // The first of the five calls writes the line and the other four are suppressed. The return
  // value must be 81 each time, since the limit applies to the log and not to the refusal.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(checkKemoMasterState(25), 81);
  }
  EXPECT_EQ(m_log.count("KEMO serv state is 2, return error."), 1u);
  // Still inside the 20-second window, so the next call is the fifth to be suppressed.
  m_log.advanceSeconds(19);
  EXPECT_EQ(checkKemoMasterState(25), 81);
  EXPECT_EQ(m_log.count("KEMO serv state is 2, return error."), 1u);
  // 19 + 1 = 20 s: the window is over and the line appears again, together with the count of what
  // was held back, 4 + 1 = 5.
  m_log.advanceSeconds(1);
  EXPECT_EQ(checkKemoMasterState(25), 81);
  EXPECT_EQ(m_log.count("KEMO serv state is 2, return error."), 2u);
  EXPECT_EQ(m_log.count("5 messages suppressed. checkKemoMasterState,line="), 1u);
}

TEST_F(ServState, RunModeSetterKeepsThePreviousModeForValuesAbove6) {
  EXPECT_EQ(getKemoServRunMode(), KEMO_RUN_MODE_NONE);
  // Mode 7 is the initial value but cannot be set. Since the stored value is 7 either way, only
  // the error line checked below shows that the call was refused.
  setKemoServRunMode(KEMO_RUN_MODE_NONE);
  EXPECT_EQ(getKemoServRunMode(), KEMO_RUN_MODE_NONE);
  EXPECT_EQ(m_log.count("KEMO_STATE:Set KEMO server run mode(7) error."), 1u);
  // Covers the whole accepted range. Each mode must be stored and logged exactly once.
  for (uint32_t mode = 0; mode <= 6; mode++) {
    setKemoServRunMode(mode);
    EXPECT_EQ(getKemoServRunMode(), mode);
    EXPECT_EQ(m_log.count("KEMO_STATE:Set KEMO server run mode(" + std::to_string(mode) + ") successful."),
              1u);
  }
  // Stores a mode that differs from all the bad values, so that an overwrite would show.
  setKemoServRunMode(KEMO_RUN_MODE_WRITE_BACK);
  // 7 is the first value past the limit. The two large ones would be negative as signed numbers
  // and would pass a signed comparison with 6, so they prove that the check is unsigned.
  for (uint32_t bad : {7u, 8u, 0x80000000u, 0xFFFFFFFFu}) {
    setKemoServRunMode(bad);
    EXPECT_EQ(getKemoServRunMode(), KEMO_RUN_MODE_WRITE_BACK) << bad;
  }
  // The setter prints the mode as a signed number, so 0xFFFFFFFF appears as -1.
  EXPECT_EQ(m_log.count("KEMO_STATE:Set KEMO server run mode(-1) error."), 1u);
}

TEST_F(ServState, StateAndRoleKeepTheLow16Bits) {
  // 0x10003 loses its upper half when stored, which leaves 3, the normal state.
  EXPECT_EQ(setKemoServState(0x10000 | KEMO_NORMAL_STATE), 0);
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
  setKemoServRole(0x20000 | KEMO_SERV_MASTER_ROLE);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_MASTER_ROLE);
  // The log shows the argument before narrowing: 0x20001 is 131073, although the stored role is 1.
  EXPECT_EQ(m_log.count("Set KEMO server master role(131073) successful."), 1u);
  EXPECT_FALSE(isKemoServOnUpgrade());
  (void)setKemoServState(KEMO_UPGRADE_STATE);
  EXPECT_TRUE(isKemoServOnUpgrade());
}

TEST_F(ServState, StateLineOnlyWhileStartWorkMayPrint) {
  // Freezes the clock at 0, so that the six starts below all happen at the same moment.
  startPrintTestSetClock(+[]() -> uint64_t { return 0; });
  (void)setKemoServState(KEMO_RECONF_STATE);
  EXPECT_EQ(m_log.count("KEMO_STATE_CHANGE:Set KEMO server state(5) successful."), 1u);
  // Six starts with no time passing between them are enough to turn the print flag off; the
  // assertion after the loop makes sure of it before the silent case is tried.
  for (int start = 0; start < 6; start++) {
    updateKemoStartWorkPrintFlag();
  }
  ASSERT_FALSE(isKemoStartWorkCanPrint());
  (void)setKemoServState(KEMO_NORMAL_STATE);
  // The flag silences only the log line; the state itself must still change.
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
  EXPECT_EQ(m_log.count("KEMO_STATE_CHANGE:Set KEMO server state(3) successful."), 0u);
}

// The master and slave ids handed to assignKemoServRole and the role that node 2 must get from
// them.
struct RoleCase {
  uint16_t masterId;
  uint16_t slaveId;
  uint16_t role;
};

TEST_F(ServState, RoleFollowsTheLocalNodeId) {
  // Makes the local node number 2, against which all the ids below are compared.
  ASSERT_EQ(platformConfTestSet("node_id", "2"), 0);
  const RoleCase cases[] = {
      {2, 1, KEMO_SERV_MASTER_ROLE},
      {2, 2, KEMO_SERV_MASTER_ROLE},
      {1, 2, KEMO_SERV_SLAVE_ROLE},
      {0, 1, KEMO_SERV_STANDBY_ROLE},
      {0xFFFF, 0xFFFF, KEMO_SERV_STANDBY_ROLE},
  };
  // With 2/2 the local node matches both ids and must become master, because the master id is
  // compared first. With 0xFFFF/0xFFFF it matches neither and becomes standby.
  for (const RoleCase &c : cases) {
    assignKemoServRole(c.masterId, c.slaveId);
    EXPECT_EQ(getKemoServRole(), c.role) << c.masterId << "/" << c.slaveId;
  }
  // Separate deployment: every node that is not the master is a slave.
  assignServRoleWithMasterId(1);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_SLAVE_ROLE);
  // 0xFFFF, the master id of a fresh process, matches no local node here. This function knows no
  // standby role, so the result is slave, whereas assignKemoServRole would give standby.
  assignServRoleWithMasterId(0xFFFF);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_SLAVE_ROLE);
  assignServRoleWithMasterId(2);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_MASTER_ROLE);
  // Starts from the master role set just above, so the change to slave is visible; the standby
  // call then changes it again.
  EXPECT_EQ(setKemoServSlaveRole(), 0);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_SLAVE_ROLE);
  EXPECT_EQ(setKemoServStandbyRole(), 0);
  EXPECT_EQ(getKemoServRole(), KEMO_SERV_STANDBY_ROLE);
}

// Needs no fixture, as isMasterOrSlave looks only at its argument. The value 0x101 has 1 in its
// low byte and must still be refused, which shows that the whole 16-bit role is compared.
TEST(ServRole, MasterOrSlaveIsRoleOneOrTwo) {
  const struct {
    uint16_t role;
    bool expected;
  } cases[] = {{0, false},
               {KEMO_SERV_MASTER_ROLE, true},
               {KEMO_SERV_SLAVE_ROLE, true},
               {KEMO_SERV_STANDBY_ROLE, false},
               {0x101, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(isMasterOrSlave(c.role), c.expected) << c.role;
  }
}

}  // namespace
