// Tests of the connection pools: a pool of four lends four and refuses the
// fifth, a fifth return is closed, a standby keeps no read-cache copy while a
// write-cache database still gets its NVRAM copy, a read-cache copy is a copy
// of the store files (never an empty file), closing the disk pools of a
// priority frees the writes queued for the disk copy, and the second-stage
// write decision. Real SQLite files in a private tree; the storage layer is a
// fake that records the operations it ran.
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "instance/inst_conn.h"
#include "instance/inst_list.h"
#include "instance/inst_queue.h"
#include "instance/inst_test_support.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "platform/test_tmpdir.h"
#include "state/start_feature.h"
#include "syslib/queue/cluster_queue.h"
#include "syslib/vask/vask.h"

namespace {

std::vector<std::pair<uint64_t, uint16_t>> s_ops;  // opcode, mode
int s_contextToken = 0;
uint16_t s_lastMode = 0;

DbProcReqContext *fakeCreate(int32_t, uint16_t mode, sqlite3 *) {
  s_lastMode = mode;
  return reinterpret_cast<DbProcReqContext *>(&s_contextToken);
}
int32_t fakeExec(uint64_t opcode, const void *, DbProcReqContext *, void **) {
  s_ops.emplace_back(opcode, s_lastMode);
  return 0;
}
int32_t fakeDestroy(DbProcReqContext *) { return 0; }

bool pathExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
int32_t fakeTables(int32_t, const char *, uint16_t mode) {
  s_ops.emplace_back(46, mode);
  return 0;
}

class InstConn : public InstTest {
 protected:
  void SetUp() override {
    InstTest::SetUp();
    ASSERT_FALSE(m_dir.path().empty());
    instTestSetPathRoot(m_dir.path().c_str());
    setKemoServRunMode(0);
    s_ops.clear();
    setServHandOff(g_instHandOffs.createContext, fakeCreate, true);
    setServHandOff(g_instHandOffs.execOp, fakeExec, true);
    setServHandOff(g_instHandOffs.destroyContext, fakeDestroy, true);
    setServHandOff(g_instHandOffs.initDbTable, fakeTables, true);
    // A type with read cache and write cache: a read-cache database without
    // the NVRAM feature, a write-cache database with it.
    std::string catalogue = m_dir.path() + "/catalogue";
    FILE *f = fopen(catalogue.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(
        "catalogue 1\ntype cached priority=1 flags=read-cache,write-cache\ntable t key=x\n"
        "column x type=int32 size=4\n",
        f);
    fclose(f);
    vaskTestSetCataloguePath(catalogue.c_str());
    ASSERT_EQ(initVASKManager(), 0);
  }
  void TearDown() override {
    vaskTestReset();
    InstTest::TearDown();
  }

  static void setFeature(uint64_t feature, uint16_t writeMode) {
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.startWorkFeature = feature;
    info.writeMode = writeMode;
    kemoClsInfoTestSet(&info);
  }

  // A registered disk database of type in the private tree (its store file
  // exists with one row when withFile).
  int32_t addDb(const char *name, int32_t dbId, const char *type, bool withFile) {
    DbInstElement *element = createDbInst(dbId, KEMO_DB_STORE_DISK, type, name, 0, 0);
    EXPECT_NE(element, nullptr);
    if (element == nullptr) return -1;
    EXPECT_EQ(addInstToDbList(element), 0);
    if (withFile) {
      std::string dir = m_dir.path() + "/QIR/kemo/store/" + name + "_0";
      EXPECT_EQ(kemoMkdir(dir.c_str()), 0);
      sqlite3 *db = nullptr;
      EXPECT_EQ(sqlite3_open((dir + "/" + name).c_str(), &db), SQLITE_OK);
      EXPECT_EQ(
          sqlite3_exec(
              db, "CREATE TABLE IF NOT EXISTS t(x INTEGER PRIMARY KEY); INSERT OR REPLACE INTO t VALUES(7);",
              nullptr, nullptr, nullptr),
          SQLITE_OK);
      sqlite3_close(db);
    }
    return dbId;
  }

  // Runs fn on the live record of dbId under the registry's read lock.
  template <typename Fn>
  static auto onRecord(int32_t dbId, Fn fn) {
    InstReadGuard guard;
    return fn(findInstById(dbId));
  }

  TestTmpDir m_dir;
};

TEST_F(InstConn, PoolOfFourLendsFourRefusesTheFifthAndClosesAFifthReturn) {
  ASSERT_EQ(addDb("pool.db", 31, "cfg_type", true), 31);
  ASSERT_EQ(onRecord(31, [](DbInstance *inst) { return initConnDiskOfInst(inst, 4); }), 0);
  std::vector<sqlite3 *> lent;
  for (int i = 0; i < 4; i++) {
    sqlite3 *conn = getDbConnOfDbInstance(31, 0);
    ASSERT_NE(conn, nullptr) << "borrow " << i;
    lent.push_back(conn);
  }
  EXPECT_EQ(getDbConnOfDbInstance(31, 0), nullptr) << "the fifth borrow never waits";
  EXPECT_EQ(getDbConnOfDbInstance(31, 3), nullptr) << "no pool of mode 3";
  for (sqlite3 *conn : lent) addDbConnToDbInst(31, conn, 0);
  EXPECT_EQ(onRecord(31, [](DbInstance *inst) { return inst->connPool[0].idleCount; }), 4);
  // A fifth connection returned to the full pool is closed, not kept.
  sqlite3 *extra = createSqliteConn((m_dir.path() + "/QIR/kemo/store/pool.db_0/pool.db").c_str());
  ASSERT_NE(extra, nullptr);
  addDbConnToDbInst(31, extra, 0);
  EXPECT_EQ(onRecord(31, [](DbInstance *inst) { return inst->connPool[0].idleCount; }), 4);
  EXPECT_EQ(onRecord(31, [](DbInstance *inst) { return finiConnDiskOfInst(inst); }), 0);
  EXPECT_EQ(getDbConnOfDbInstance(31, 0), nullptr) << "closed pool lends nothing";
}

TEST_F(InstConn, StandbyKeepsNoReadCacheCopyButAWriteCacheDatabaseGetsItsNvramCopy) {
  struct Case {
    uint16_t role;
    uint64_t feature;
    bool readCacheOpened;
  } cases[] = {
      {KEMO_SERV_MASTER_ROLE, 0, true}, {KEMO_SERV_SLAVE_ROLE, 0, true}, {KEMO_SERV_STANDBY_ROLE, 0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE("role " + std::to_string(c.role));
    reset();
    instTestSetPathRoot(m_dir.path().c_str());
    setServHandOff(g_instHandOffs.createContext, fakeCreate, true);
    setServHandOff(g_instHandOffs.execOp, fakeExec, true);
    setServHandOff(g_instHandOffs.destroyContext, fakeDestroy, true);
    setServHandOff(g_instHandOffs.initDbTable, fakeTables, true);
    setFeature(c.feature, 0);
    setKemoServRunMode(0);
    setKemoServRole(c.role);
    ASSERT_EQ(addDb("read.db", 41, "cached", true), 41);  // read cache without NVRAM
    ASSERT_EQ(onRecord(41, [](DbInstance *inst) { return initConnCacheOfInst(inst, 4); }), 0);
    EXPECT_EQ(onRecord(41, [](DbInstance *inst) { return inst->connReady[1]; }), c.readCacheOpened ? 1 : 0);
    if (c.readCacheOpened) {
      // The copy holds the store file's row: never an empty file.
      sqlite3 *conn = getDbConnOfDbInstance(41, 1);
      ASSERT_NE(conn, nullptr);
      int value = 0;
      ASSERT_EQ(sqlite3_exec(
                    conn, "SELECT x FROM t;",
                    [](void *out, int, char **row, char **) {
                      *static_cast<int *>(out) = atoi(row[0]);
                      return 0;
                    },
                    &value, nullptr),
                SQLITE_OK);
      EXPECT_EQ(value, 7);
      addDbConnToDbInst(41, conn, 1);
    }
  }
  // With the NVRAM feature the same type is a write-cache database: the
  // standby opens its NVRAM copy and writes its tables, version and id rows
  // there (mode 1).
  reset();
  instTestSetPathRoot(m_dir.path().c_str());
  setServHandOff(g_instHandOffs.createContext, fakeCreate, true);
  setServHandOff(g_instHandOffs.execOp, fakeExec, true);
  setServHandOff(g_instHandOffs.destroyContext, fakeDestroy, true);
  setServHandOff(g_instHandOffs.initDbTable, fakeTables, true);
  s_ops.clear();
  setFeature(KEMO_FEATURE_NVRAM, 1);
  setKemoServRunMode(2);  // write back: the NVRAM base is its own
  setKemoServRole(KEMO_SERV_STANDBY_ROLE);
  ASSERT_EQ(addDb("write.db", 42, "cached", false), 42);
  ASSERT_EQ(onRecord(42, [](DbInstance *inst) { return initConnCacheOfInst(inst, 4); }), 0);
  EXPECT_EQ(onRecord(42, [](DbInstance *inst) { return inst->connReady[1]; }), 0)
      << "not a read-cache database";
  ASSERT_EQ(onRecord(42, [](DbInstance *inst) { return initConnWriteCacheOfInst(inst, 4); }), 0);
  EXPECT_EQ(onRecord(42, [](DbInstance *inst) { return inst->connReady[1]; }), 1);
  EXPECT_TRUE(pathExists(m_dir.path() + "/QIR/kemo/nvram/write.db_0/write.db"));
  EXPECT_FALSE(pathExists(m_dir.path() + "/QIR/kemo/store/write.db_0"));
  using Ops = std::vector<std::pair<uint64_t, uint16_t>>;
  EXPECT_EQ(s_ops, (Ops{{46, 1}, {KEMO_DISK_OP_INIT_SNAPSHOT, 1}, {KEMO_DISK_OP_SET_DB_INFO, 1}}));
}

TEST_F(InstConn, ReadCacheCopyWithoutAStoreFileFailsTheOpenAndLeavesNoCopy) {
  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  ASSERT_EQ(addDb("gone.db", 43, "cached", false), 43);
  EXPECT_EQ(onRecord(43, [](DbInstance *inst) { return initConnCacheOfInst(inst, 4); }), -1);
  EXPECT_EQ(onRecord(43, [](DbInstance *inst) { return inst->connReady[1]; }), 0);
  EXPECT_FALSE(pathExists(m_dir.path() + "/QIR/kemo/cache/gone.db/gone.db")) << "an empty copy was made";
}

TEST_F(InstConn, ClosingTheDiskPoolsOfAPriorityFreesTheWritesQueuedForTheDiskCopy) {
  ASSERT_EQ(addDb("queued.db", 51, "cfg_type", true), 51);
  ASSERT_EQ(onRecord(51, [](DbInstance *inst) { return initConnDiskOfInst(inst, 4); }), 0);
  for (int i = 0; i < 10; i++) {
    DbDiskReq *request = createDbDiskReq();
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(addDbReqToInstanceQueue(51, request, KEMO_DISK_REQ_WRITE, 0), 0);
  }
  uint8_t priority = onRecord(51, [](DbInstance *inst) { return inst->startPriority; });
  EXPECT_EQ(finiConnDiskOfAllInst(priority), 0);
  EXPECT_EQ(onRecord(51, [](DbInstance *inst) { return inst->connReady[0]; }), 0);
  uint32_t left = onRecord(51, [](DbInstance *inst) {
    uint32_t n = 0;
    void *element = nullptr;
    while (CLUSTER_QUEUE_FetchNoWait(inst->writeQueue[0], &element) == CLUSTER_QUEUE_OK) n++;
    return n;
  });
  EXPECT_EQ(left, 0u);
  // Opening it again by name leaves a usable pool.
  ASSERT_EQ(initConnDiskOfInstByName("queued.db", 4), 0);
  sqlite3 *conn = getDbConnOfDbInstance(51, 0);
  EXPECT_NE(conn, nullptr);
  addDbConnToDbInst(51, conn, 0);
}

TEST_F(InstConn, SecondStageDiskWriteOnlyForCacheWritesOutsideAStandby) {
  ASSERT_EQ(addDb("plain.db", 61, "cached", true), 61);  // read cache (no NVRAM yet)
  ASSERT_EQ(onRecord(61, [](DbInstance *inst) { return initConnDiskOfInst(inst, 4); }), 0);
  struct Case {
    const char *what;
    int32_t dbId;
    uint16_t mode;
    uint16_t role;
    uint16_t writeMode;
    bool writeCache;
    bool diskOpen;
    uint8_t expected;
  } cases[] = {
      {"invalid id", -1, 1, KEMO_SERV_MASTER_ROLE, 2, false, true, 0},
      {"standby", 61, 1, KEMO_SERV_STANDBY_ROLE, 2, false, true, 0},
      {"disk-mode write", 61, 0, KEMO_SERV_MASTER_ROLE, 2, false, true, 0},
      {"memory write", 61, 2, KEMO_SERV_MASTER_ROLE, 2, false, true, 0},
      {"read cache, disk open", 61, 1, KEMO_SERV_SLAVE_ROLE, 0, false, true, 1},
      {"read cache, disk closed", 61, 1, KEMO_SERV_MASTER_ROLE, 0, false, false, 0},
      {"write cache, write back, disk open", 61, 1, KEMO_SERV_MASTER_ROLE, 1, true, true, 0},
      {"write cache, write through, disk open", 61, 1, KEMO_SERV_MASTER_ROLE, 2, true, true, 1},
      {"write cache, write through, disk closed", 61, 1, KEMO_SERV_MASTER_ROLE, 2, true, false, 0},
      {"not registered", 99, 1, KEMO_SERV_MASTER_ROLE, 2, false, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    setFeature(0, c.writeMode);
    setKemoServRole(c.role);
    {
      InstWriteGuard guard;
      DbInstance *inst = findInstById(61);
      inst->isSupportWriteCache = c.writeCache ? 1 : 0;
      inst->connReady[0] = c.diskOpen ? 1 : 0;  // the pool itself stays open
    }
    EXPECT_EQ(isNeedWriteDisk(c.dbId, c.mode), c.expected);
  }
  InstWriteGuard guard;
  findInstById(61)->connReady[0] = 1;
}

}  // namespace
