// Tests of the metadata database's start and stop: which copy each form
// opens and writes (disk form; write-cache form in write back, write through
// and on a standby), a failure at each step of both forms leaving no static
// record (id -1), no registry record and no running instance, a recovery
// wait that fails stopping it all again, and the attribute bits. Real pools
// on files in a private tree; the storage operations and the Paxos wrapper
// are stand-ins that record what they ran.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "instance/cfg_db.h"
#include "instance/inst_fake_paxos.h"
#include "instance/inst_list.h"
#include "instance/inst_queue.h"
#include "instance/inst_test_support.h"
#include "instance/paxos_binding.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "platform/test_tmpdir.h"
#include "state/start_feature.h"
#include "syslib/vask/vask.h"

namespace {

using Ops = std::vector<std::pair<uint64_t, uint16_t>>;
// Storage operations in call order as (opcode, pool mode); mode 0 is the disk copy, 1 the NVRAM
// copy. The tests compare whole lists, so an extra, missing or swapped operation fails them.
Ops s_ops;
// fakeExec fails an operation when both this opcode and s_failMode match, so one copy can fail
// while the same operation on the other copy passes. Cases that break a Paxos step instead leave
// it 0.
uint64_t s_failOpcode = 0;
uint16_t s_failMode = 0;
uint64_t s_storedVersion = 0;
int s_contextToken = 0;
// fakeExec is not told the mode, so fakeCreate leaves it here. This works as long as each context
// is created right before the operation that uses it.
uint16_t s_lastMode = 0;

DbProcReqContext *fakeCreate(int32_t, uint16_t mode, sqlite3 *) {
  s_lastMode = mode;
  return reinterpret_cast<DbProcReqContext *>(&s_contextToken);
}
int32_t fakeExec(uint64_t opcode, const void *, DbProcReqContext *, void **result) {
  // Recorded before the failure check, so an operation that is made to fail still appears in the
  // list.
  s_ops.emplace_back(opcode, s_lastMode);
  if (opcode == s_failOpcode && s_lastMode == s_failMode) return 1;
  if (opcode == KEMO_DISK_OP_READ_SNAPSHOT) {
    auto *row = static_cast<DbSnapshotVersionRow *>(allocKemoMem(sizeof(DbSnapshotVersionRow)));
    row->version = s_storedVersion;
    row->schemaVersion = 20170937;
    *result = row;
  }
  return 0;
}
int32_t fakeDestroy(DbProcReqContext *) { return 0; }

uint32_t s_sleeps = 0;
// Adds up the requested seconds instead of sleeping, so a recovery wait that runs out costs no
// real time and its length can be checked.
void countSleep(uint32_t seconds) { s_sleeps += seconds; }

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class CfgDb : public InstTest {
 protected:
  void SetUp() override {
    InstTest::SetUp();
    ASSERT_FALSE(m_dir.path().empty());
    // Set before any database path is built, so that the store and NVRAM files land in the private
    // tree.
    instTestSetPathRoot(m_dir.path().c_str());
    std::string catalogue = m_dir.path() + "/catalogue";
    FILE *f = fopen(catalogue.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(
        "catalogue 1\ntype kemo_metadata priority=0 flags=read-cache,write-cache\ntable t key=x\n"
        "column x type=int32 size=4\n",
        f);
    fclose(f);
    // The catalogue must be written and its path set before initVASKManager runs.
    vaskTestSetCataloguePath(catalogue.c_str());
    ASSERT_EQ(initVASKManager(), 0);
    setServHandOff(g_instHandOffs.createContext, fakeCreate, true);
    setServHandOff(g_instHandOffs.execOp, fakeExec, true);
    setServHandOff(g_instHandOffs.destroyContext, fakeDestroy, true);
    m_paxos.install(true);
    paxosBindingTestSetSleep(countSleep);
    s_ops.clear();
    s_failOpcode = 0;
    s_storedVersion = 0;
    s_sleeps = 0;
    // The default is the disk form: no start feature, write mode 0, master role. Tests of the
    // write-cache form call setCluster again.
    setCluster(0, 0, KEMO_SERV_MASTER_ROLE);
  }
  void TearDown() override {
    (void)stopServCfgDb();
    paxosBindingTestSetSleep(nullptr);
    m_paxos.install(false);
    vaskTestReset();
    InstTest::TearDown();
  }

  static void setCluster(uint64_t feature, uint16_t writeMode, uint16_t role) {
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.startWorkFeature = feature;
    info.writeMode = writeMode;
    kemoClsInfoTestSet(&info);
    setKemoServRole(role);
    // The run mode numbers are crossed against the write modes: 0 stays 0, write back 1 becomes 2,
    // and write through 2 becomes 1.
    setKemoServRunMode(writeMode == 0 ? 0 : (writeMode == 1 ? 2 : 1));
  }

  static bool listed() {
    // The lookup needs the read lock; just the yes or no leaves this scope, not the record
    // pointer.
    InstReadGuard guard;
    return findInstByName(KEMO_CFG_DB_NAME) != nullptr;
  }

  // Nothing of the metadata database is left: static record, registry
  // record, Paxos instance.
  void expectNothingLeft(const std::string &what) {
    // Puts the step's name into each failure message, since the callers run this in loops.
    SCOPED_TRACE(what);
    EXPECT_EQ(getCfgDbId(), -1);
    EXPECT_EQ(getCfgDbPaxosId(), -1);
    EXPECT_FALSE(listed());
    EXPECT_TRUE(m_paxos.live.empty());
  }

  std::string storeFile() const {
    return m_dir.path() + "/QIR/kemo/store/kemo_metadata.db_0/kemo_metadata.db";
  }
  std::string nvramFile() const {
    return m_dir.path() + "/QIR/kemo/nvram/kemo_metadata.db_0/kemo_metadata.db";
  }

  TestTmpDir m_dir;
  FakePaxos m_paxos;
};

TEST_F(CfgDb, DiskFormWritesTheRowsOnTheDiskCopyAndBindsItsStartedInstance) {
  // A value that is not the default, so that reading 6 back proves the version came from the row
  // fakeExec returned.
  s_storedVersion = 6;
  ASSERT_EQ(startServCfgDb(), 0);
  // The tables come first because the rows go into them; the versions are read last.
  EXPECT_EQ(s_ops, (Ops{{KEMO_DISK_OP_CREATE_CFG_TABLES, 0},
                        {KEMO_DISK_OP_INIT_SNAPSHOT, 0},
                        {KEMO_DISK_OP_SET_DB_INFO, 0},
                        {KEMO_DISK_OP_READ_SNAPSHOT, 0}}));
  EXPECT_TRUE(exists(storeFile()));
  EXPECT_EQ(getCfgDbId(), 0);
  int32_t paxosId = getCfgDbPaxosId();
  EXPECT_NE(paxosId, -1);
  EXPECT_EQ(getCfgSnapshotVersion(), 6u);
  // The registry record and the static record must name the same Paxos instance.
  EXPECT_EQ(record(KEMO_CFG_DB_NAME).paxosId, paxosId);
  // The first five calls carry the instance's id 1; the schema upgrade and the check data follow
  // its start and are logged with 0.
  EXPECT_EQ(m_paxos.calls, (std::vector<std::string>{"create 1", "regcb 1", "conf 1", "init 1", "start 1",
                                                     "upgrade 0", "startOps 0"}));
  uint8_t canWrite = 0;
  EXPECT_EQ(checkDbInstCanWriteById(0, &canWrite), 0);
  EXPECT_EQ(canWrite, 1);

  EXPECT_EQ(stopServCfgDb(), 0);
  expectNothingLeft("after the stop");
  EXPECT_EQ(m_paxos.count("stop 1"), 1u);
  EXPECT_EQ(m_paxos.count("fini 1"), 1u);
}

TEST_F(CfgDb, FailureAtEachStepOfTheDiskFormLeavesNothing) {
  struct Case {
    const char *step;
    uint64_t failOpcode;
    const char *paxosOp;
    bool noPath;
  } cases[] = {
      {"disk pool", 0, nullptr, true},
      {"tables", KEMO_DISK_OP_CREATE_CFG_TABLES, nullptr, false},
      {"version row", KEMO_DISK_OP_INIT_SNAPSHOT, nullptr, false},
      {"id row", KEMO_DISK_OP_SET_DB_INFO, nullptr, false},
      {"read versions", KEMO_DISK_OP_READ_SNAPSHOT, nullptr, false},
      {"create instance", 0, "create", false},
      {"configure instance", 0, "conf", false},
      {"init instance", 0, "init", false},
      {"start instance", 0, "start", false},
      {"schema upgrade", 0, "upgrade", false},
      {"check data", 0, "startOps", false},
  };
  // The rounds share one process without a reset between them, so something left behind by one
  // failed start would also disturb the next.
  for (const Case &c : cases) {
    s_failOpcode = c.failOpcode;
    s_failMode = 0;
    // Drops the failure set by the previous round; otherwise an earlier Paxos step would fail
    // first.
    m_paxos.answer.clear();
    if (c.paxosOp != nullptr) m_paxos.answer[c.paxosOp] = -1;
    // A directory where the store file belongs: no connection opens.
    if (c.noPath) {
      ASSERT_EQ(kemoMkdir(storeFile().c_str()), 0);
    }
    EXPECT_EQ(startServCfgDb(), -1) << c.step;
    expectNothingLeft(c.step);
    if (c.noPath) {
      // The directory has to go, or the later cases would fail at the disk pool and never reach
      // their own step.
      ASSERT_EQ(rmdir(storeFile().c_str()), 0);
    }
  }
  // A recovery wait that runs out stops it all again.
  s_failOpcode = 0;
  m_paxos.answer.clear();
  // Keyed by the next id because the instance does not exist until the start creates it.
  m_paxos.committed[m_paxos.nextId] = 3;
  EXPECT_EQ(startServCfgDb(), -1);
  // The full 45 seconds were spent, so the start failed because the wait ran out and not at an
  // earlier step.
  EXPECT_EQ(s_sleeps, 45u);
  expectNothingLeft("recovery wait");
}

TEST_F(CfgDb, WriteCacheFormOpensTheNvramCopyFirstAndTheDiskCopyOnlyInWriteThroughOffAStandby) {
  struct Case {
    const char *what;
    uint16_t writeMode;
    uint16_t role;
    bool disk;
  } cases[] = {
      {"write back, master", 1, KEMO_SERV_MASTER_ROLE, false},
      {"write through, slave", 2, KEMO_SERV_SLAVE_ROLE, true},
      {"write through, standby", 2, KEMO_SERV_STANDBY_ROLE, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    setCluster(KEMO_FEATURE_NVRAM, c.writeMode, c.role);
    s_ops.clear();
    ASSERT_EQ(startServMirrorCfgDb(), 0);
    // The NVRAM copy gets its three operations first in each case; the same three on the disk copy
    // follow in write through off a standby.
    Ops expected = {
        {KEMO_DISK_OP_CREATE_CFG_TABLES, 1}, {KEMO_DISK_OP_INIT_SNAPSHOT, 1}, {KEMO_DISK_OP_SET_DB_INFO, 1}};
    if (c.disk) {
      expected.insert(expected.end(), {{KEMO_DISK_OP_CREATE_CFG_TABLES, 0},
                                       {KEMO_DISK_OP_INIT_SNAPSHOT, 0},
                                       {KEMO_DISK_OP_SET_DB_INFO, 0}});
    }
    expected.emplace_back(KEMO_DISK_OP_READ_SNAPSHOT, 1);  // the NVRAM copy answers
    EXPECT_EQ(s_ops, expected);
    EXPECT_TRUE(exists(nvramFile()));
    // The file shows whether the disk copy was opened. Each round removes it at its end, or the
    // write-through round's file would make the standby round fail.
    EXPECT_EQ(exists(storeFile()), c.disk);
    EXPECT_TRUE(listed());
    EXPECT_EQ(stopServCfgDb(), 0);
    expectNothingLeft("after the stop");
    (void)remove(storeFile().c_str());
  }
}

TEST_F(CfgDb, FailureAtEachStepOfTheWriteCacheFormLeavesNothing) {
  struct Case {
    const char *step;
    uint64_t failOpcode;
    uint16_t failMode;
    const char *paxosOp;
  } cases[] = {
      {"NVRAM tables", KEMO_DISK_OP_CREATE_CFG_TABLES, 1, nullptr},
      {"NVRAM version row", KEMO_DISK_OP_INIT_SNAPSHOT, 1, nullptr},
      {"NVRAM id row", KEMO_DISK_OP_SET_DB_INFO, 1, nullptr},
      {"disk tables (write through)", KEMO_DISK_OP_CREATE_CFG_TABLES, 0, nullptr},
      {"read versions", KEMO_DISK_OP_READ_SNAPSHOT, 1, nullptr},
      {"create instance", 0, 0, "create"},
      {"register callbacks", 0, 0, "regcb"},
      {"start instance (record already added)", 0, 0, "start"},
  };
  for (const Case &c : cases) {
    // Master in write through opens both copies, so the steps of the NVRAM copy and those of the
    // disk copy can be reached with one setting.
    setCluster(KEMO_FEATURE_NVRAM, 2, KEMO_SERV_MASTER_ROLE);
    s_failOpcode = c.failOpcode;
    s_failMode = c.failMode;
    m_paxos.answer.clear();
    if (c.paxosOp != nullptr) m_paxos.answer[c.paxosOp] = -1;
    EXPECT_EQ(startServMirrorCfgDb(), -1) << c.step;
    expectNothingLeft(c.step);
  }
}

TEST_F(CfgDb, ConfigAttributeBits) {
  uint64_t attr = 0;
  EXPECT_EQ(checkConfigAttributeBitMap(attr, 0), 0);
  setConfigAttributeBitMap(&attr, 0);
  EXPECT_EQ(attr, 1u);
  EXPECT_EQ(checkConfigAttributeBitMap(attr, 0), 1);
  setConfigAttributeBitMap(&attr, 9);
  // Bit 9 is 0x200 and bit 0 set before is 0x1, together 0x201: setting a bit keeps the others.
  EXPECT_EQ(attr, 0x201u);
  EXPECT_EQ(checkConfigAttributeBitMap(attr, 9), 1);
  EXPECT_EQ(checkConfigAttributeBitMap(attr, 8), 0);
}

}  // namespace
