// Tests of database start and stop over a storage layer that answers the
// registry's operations on real files (the "dbId" row is read from the
// file), with every path below a private root: stale generations removed
// by exact name, malformed copies removed only where a valid copy exists
// elsewhere, a failing start removing every business record, the stop of
// all databases, and the run-time start and stop on a standby and while the
// server is being configured.
#include <sqlite3.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "instance/inst_conn.h"
#include "instance/inst_fake_paxos.h"
#include "instance/inst_lifecycle.h"
#include "instance/inst_runtime.h"
#include "instance/inst_test_support.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "platform/test_tmpdir.h"
#include "state/dirty_flag.h"
#include "state/start_feature.h"
#include "syslib/cluster/platform_conf.h"

namespace {

// The storage layer as the registry sees it: op 86 reads db_info_tbl from
// the context's own connection; the others succeed (op 5 hands back
// version 9); tables fail for the ids in failTables.
struct FakeCtx {
  int32_t dbId;
  sqlite3 *conn;
};
std::set<int32_t> s_failTables;
std::vector<int32_t> s_tablesMade;
bool s_singleNode = true;

DbProcReqContext *fakeCreate(int32_t dbId, uint16_t, sqlite3 *conn) {
  return reinterpret_cast<DbProcReqContext *>(new FakeCtx{dbId, conn});
}

int32_t fakeExec(uint64_t opcode, const void *input, DbProcReqContext *context, void **result) {
  auto *ctx = reinterpret_cast<FakeCtx *>(context);
  if (opcode == KEMO_DISK_OP_READ_SNAPSHOT) {
    auto *row = static_cast<DbSnapshotVersionRow *>(allocKemoMem(sizeof(DbSnapshotVersionRow)));
    row->version = 9;
    row->schemaVersion = 20170937;
    *result = row;
  }
  if (opcode != KEMO_DISK_OP_READ_DB_INFO) return 0;
  sqlite3_stmt *st = nullptr;
  if (ctx->conn == nullptr ||
      sqlite3_prepare_v2(ctx->conn, "SELECT value FROM db_info_tbl WHERE key = ?1;", -1, &st, nullptr) != 0) {
    return -1;
  }
  sqlite3_bind_text(st, 1, static_cast<const char *>(input), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) {
    auto *value = static_cast<char *>(allocKemoMem(KEMO_DB_INFO_SIZE));
    memset(value, 0, KEMO_DB_INFO_SIZE);
    snprintf(value, KEMO_DB_INFO_SIZE, "%s", reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    *result = value;
  }
  sqlite3_finalize(st);
  return 0;
}

int32_t fakeDestroy(DbProcReqContext *context) {
  delete reinterpret_cast<FakeCtx *>(context);
  return 0;
}

int32_t fakeTables(int32_t dbId, const char *, uint16_t) {
  s_tablesMade.push_back(dbId);
  return s_failTables.count(dbId) != 0 ? -1 : 0;
}

bool fakeSingleNode(int32_t) { return s_singleNode; }

std::vector<uint8_t> s_dirtyWrite;
int32_t captureDirty(const uint8_t *matrix) {
  s_dirtyWrite.assign(matrix, matrix + DIRTY_FLAG_MATRIX_SIZE);
  return 0;
}

void makeDbFile(const std::string &path, const char *dbIdRow) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE t(x);";
  if (dbIdRow != nullptr) {
    sql += std::string("CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value nvarchar(256));") +
           "INSERT INTO db_info_tbl VALUES('dbId','" + dbIdRow + "');";
  }
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

class InstLifecycle : public InstTest {
 protected:
  void SetUp() override {
    InstTest::SetUp();
    ASSERT_FALSE(m_root.path().empty());
    instTestSetPathRoot(m_root.path().c_str());
    s_failTables.clear();
    s_tablesMade.clear();
    s_singleNode = true;
    s_dirtyWrite.clear();
    InstHandOffs &h = g_instHandOffs;
    setServHandOff(h.createContext, fakeCreate, true);
    setServHandOff(h.execOp, fakeExec, true);
    setServHandOff(h.destroyContext, fakeDestroy, true);
    setServHandOff(h.initDbTable, fakeTables, true);
    setServHandOff(h.isSingleNodeMode, fakeSingleNode, true);
    dirtyFlagTestSetWriter(captureDirty);
    ASSERT_EQ(platformConfTestSet("node_id", "0"), 0);
    setKemoServRunMode(0);
  }
  void TearDown() override {
    dirtyFlagTestSetWriter(nullptr);
    platformConfTestReset();
    InstTest::TearDown();
  }

  std::string path(const std::string &rel) const { return m_root.path() + rel; }
  void mkdirs(const std::string &rel) const { ASSERT_EQ(kemoMkdir(path(rel).c_str()), 0) << rel; }
  bool exists(const std::string &rel) const { return testPathExists(path(rel)); }

  // The cluster: start feature, write mode, slave, node map and type-0 flags.
  static void cluster(uint64_t feature, uint16_t writeMode, uint16_t slave, uint32_t nodeMap,
                      std::vector<uint8_t> dbFlags, uint8_t localNvramFlag = 1) {
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.startWorkFeature = feature;
    info.writeMode = writeMode;
    info.masterId = 0;
    info.slaveId = slave;
    info.nodeMap = nodeMap;
    for (size_t n = 0; n < dbFlags.size(); n++) info.dirtyFlags.flag[KEMO_DIRTY_TYPE_DB][n] = dbFlags[n];
    info.dirtyFlags.flag[KEMO_DIRTY_TYPE_NVRAM][0] = localNvramFlag;
    kemoClsInfoTestSet(&info);
  }

  // A registered record of priority with the given capabilities.
  static int32_t addDb(const char *name, int32_t dbId, uint8_t priority,
                       int32_t storeType = KEMO_DB_STORE_DISK, uint8_t starting = 0) {
    DbInstElement *element = createDbInst(dbId, storeType, "cfg_type", name, 0, 0);
    EXPECT_NE(element, nullptr);
    if (element == nullptr) return -1;
    element->inst.startPriority = priority;
    element->inst.isStarting = starting;
    EXPECT_EQ(addInstToDbList(element), 0);
    return element->inst.dbId;
  }

  static size_t businessCount() {
    list_head all;
    EXPECT_EQ(getAllDBInsts(&all), 0);
    size_t n = 0;
    list_head *pos = nullptr;
    list_for_each(pos, &all) n += list_entry(pos, DbInstElement, list)->inst.dbId != 0 ? 1 : 0;
    freeInstElementList(&all);
    return n;
  }

  TestTmpDir m_root;
};

// ---- stale files ----------------------------------------------------------------------

// A record of id 12 loses every generation of its name in store and NVRAM
// when its file names another id; a file of its own id, a file without
// db_info_tbl (older release) and, while the local NVRAM copy's state is
// unknown, any file stay. Other names that begin like it always stay.
TEST_F(InstLifecycle, StaleGenerationsGoOnlyWhenTheFileNamesAnotherDatabase) {
  struct Case {
    const char *label;
    const char *fileId;  // null: no db_info_tbl
    uint64_t feature;
    int32_t result;
    bool removed;
  } cases[] = {
      {"older database", "7", 0, 0, true},
      {"own id", "12", 0, 0, false},
      {"old release", nullptr, 0, 0, false},
      {"nvram state unknown", "7", KEMO_FEATURE_NVRAM, -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    (void)DRUK_CmdRm(path("/QIR").c_str(), 0);
    cluster(c.feature, 0, 1, 0x3, {1, 1}, /*localNvramFlag=*/0);
    mkdirs("/QIR/kemo/store/cfg_0");
    mkdirs("/QIR/kemo/store/cfg_3/x");
    mkdirs("/QIR/kemo/nvram/cfg_1");
    mkdirs("/QIR/kemo/store/cfg_a_0");
    mkdirs("/QIR/kemo/store/cfgb_0");
    makeDbFile(path("/QIR/kemo/store/cfg_0/cfg"), c.fileId);
    DbInstance inst = {};
    snprintf(inst.dbName, sizeof(inst.dbName), "cfg");
    inst.dbId = 12;
    inst.storeType = KEMO_DB_STORE_DISK;
    EXPECT_EQ(cleanExpiredDbFile(&inst), c.result);
    for (const char *gen : {"/QIR/kemo/store/cfg_0", "/QIR/kemo/store/cfg_3", "/QIR/kemo/nvram/cfg_1"}) {
      EXPECT_EQ(exists(gen), !c.removed) << gen;
    }
    EXPECT_TRUE(exists("/QIR/kemo/store/cfg_a_0"));
    EXPECT_TRUE(exists("/QIR/kemo/store/cfgb_0"));
  }
}

// ---- malformed files --------------------------------------------------------------------

// At stop, a malformed copy goes only when another node holds a valid one;
// exactly the database's files ("-wal", "-shm", "-journal"), never its
// Paxos log or a file that merely begins with its name; in write back only
// the NVRAM copy (and the local copy is then marked invalid); a name with
// "*" is a name, not a pattern.
TEST_F(InstLifecycle, MalformedCopiesGoOnlyWhereAValidCopyExistsElsewhere) {
  struct Case {
    const char *label;
    const char *name;
    bool malformed;
    uint64_t feature;
    uint16_t writeMode;
    bool writeCache;
    bool singleNode;
    std::vector<uint8_t> dbFlags;  // nodes 0, 1, 2 (slave 2)
    bool storeRemoved;
    bool nvramRemoved;
  } cases[] = {
      {"one work node", "db", true, 0, 0, false, true, {}, false, false},
      {"two work nodes", "db", true, 0, 0, false, false, {}, true, false},
      {"not malformed", "db", false, 0, 0, false, false, {}, false, false},
      {"name with a star", "d*", true, 0, 0, false, false, {}, true, false},
      {"write back: any valid node", "db", true, KEMO_FEATURE_NVRAM, 1, true, true, {0, 1, 0}, false, true},
      {"write back: none valid", "db", true, KEMO_FEATURE_NVRAM, 1, true, true, {1, 0, 0}, false, false},
      {"shared read cache: other node only",
       "db",
       true,
       KEMO_FEATURE_NVRAM,
       2,
       false,
       true,
       {0, 1, 0},
       false,
       false},
      {"shared read cache: valid slave",
       "db",
       true,
       KEMO_FEATURE_NVRAM,
       2,
       false,
       true,
       {0, 0, 1},
       true,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    s_singleNode = c.singleNode;
    s_dirtyWrite.clear();
    cluster(c.feature, c.writeMode, 2, 0x7, c.dbFlags);
    const std::string name = c.name;
    const std::string files[] = {name, name + "-wal", name + "-shm", name + "-journal"};
    const std::string kept[] = {"paxos_" + name, name + "x", "x" + name};
    for (const char *base : {"/QIR/kemo/store/", "/QIR/kemo/nvram/"}) {
      std::string dir = std::string(base) + name + "_0";
      mkdirs(dir);
      if (c.malformed) {
        writeTestFile(path(dir + "/" + name), std::string(4096, 'z'));
      } else {
        makeDbFile(path(dir + "/" + name), "5");
      }
      for (const std::string &f : files) {
        if (f != name) writeTestFile(path(dir + "/" + f), "");
      }
      for (const std::string &f : kept) writeTestFile(path(dir + "/" + f), "k");
    }
    DbInstance inst = {};
    snprintf(inst.dbName, sizeof(inst.dbName), "%s", c.name);
    inst.dbId = 5;
    inst.isSupportWriteCache = c.writeCache ? 1 : 0;
    inst.mediaType = c.writeCache ? KEMO_DB_MEDIA_NVRAM : KEMO_DB_MEDIA_READ_CACHE;
    removeMalformedOnStop(&inst, true);
    for (const char *base : {"/QIR/kemo/store/", "/QIR/kemo/nvram/"}) {
      bool removed = std::string(base).find("store") != std::string::npos ? c.storeRemoved : c.nvramRemoved;
      std::string dir = std::string(base) + name + "_0";
      for (const std::string &f : files) EXPECT_EQ(exists(dir + "/" + f), !removed) << dir << "/" << f;
      for (const std::string &f : kept) EXPECT_TRUE(exists(dir + "/" + f)) << dir << "/" << f;
    }
    // A removed write-back copy marks this node's copy (node 0) invalid.
    bool marked = c.nvramRemoved && c.writeMode == 1;
    ASSERT_EQ(s_dirtyWrite.size(), marked ? DIRTY_FLAG_MATRIX_SIZE : 0u);
    if (marked) {
      EXPECT_EQ(s_dirtyWrite[0], 2);
    }
    for (const char *base : {"/QIR/kemo/store/", "/QIR/kemo/nvram/"}) {
      ASSERT_EQ(DRUK_CmdRm(path(std::string(base) + name + "_0").c_str(), 0), 0);
    }
  }
}

// A recorded Paxos log-file fault removes exactly the database's Paxos log
// (with the library's temporary files) from its store and NVRAM
// directories when a valid copy exists elsewhere, and is forgotten; without
// a valid copy the log stays, and the fault is forgotten all the same.
int32_t s_faultRecorded = 0;
int s_faultsDeleted = 0;
int32_t fakeFaultRecorded(int32_t, int32_t, uint32_t type) { return type == 7 ? s_faultRecorded : 0; }
int32_t fakeFaultDelete(int32_t, int32_t, uint32_t type) {
  s_faultsDeleted += type == 7 ? 1 : 0;
  return 0;
}

TEST_F(InstLifecycle, APaxosLogFaultRemovesExactlyThePaxosLog) {
  setServHandOff(g_instHandOffs.isExceptionRecorded, fakeFaultRecorded, true);
  setServHandOff(g_instHandOffs.deleteException, fakeFaultDelete, true);
  struct Case {
    const char *label;
    int32_t recorded;
    bool singleNode;
    bool removed;
    int deleted;
  } cases[] = {
      {"fault, valid copy elsewhere", 1, false, true, 1},
      {"fault, no valid copy", 1, true, false, 1},
      {"no fault", 0, false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    s_faultRecorded = c.recorded;
    s_faultsDeleted = 0;
    s_singleNode = c.singleNode;
    const char *logs[] = {"paxos_db", "paxos_db.tmp"};
    const char *kept[] = {"db", "paxos_dbx", "paxos_other"};
    for (const char *base : {"/QIR/kemo/store/db_0/", "/QIR/kemo/nvram/db_0/"}) {
      mkdirs(base);
      for (const char *f : logs) writeTestFile(path(std::string(base) + f), "l");
      for (const char *f : kept) writeTestFile(path(std::string(base) + f), "k");
    }
    DbInstance inst = {};
    snprintf(inst.dbName, sizeof(inst.dbName), "db");
    inst.dbId = 5;
    inst.paxosId = 3;
    removePaxosLogOnFault(&inst);
    EXPECT_EQ(s_faultsDeleted, c.deleted);
    for (const char *base : {"/QIR/kemo/store/db_0/", "/QIR/kemo/nvram/db_0/"}) {
      for (const char *f : logs) EXPECT_EQ(exists(std::string(base) + f), !c.removed) << base << f;
      for (const char *f : kept) EXPECT_TRUE(exists(std::string(base) + f)) << base << f;
    }
  }
}

// ---- per-priority start and the stop of all databases -----------------------------------

// One database of priority 2 whose tables fail removes every business
// record, of every priority; the metadata database's record stays.
TEST_F(InstLifecycle, AFailingDatabaseStartRemovesEveryBusinessRecord) {
  DbInstance meta = {};
  snprintf(meta.dbName, sizeof(meta.dbName), "kemo_metadata.db");
  ASSERT_EQ(instTestAddDbInst(&meta, nullptr), 0);
  addDb("p2_a", 21, 2);
  addDb("p2_b", 22, 2);
  addDb("p2_c", 23, 2);
  addDb("p3_a", 31, 3);
  s_failTables = {23};
  DbgLogCapture log;
  EXPECT_EQ(startDbInstance(2), -1);
  EXPECT_EQ(s_tablesMade, (std::vector<int32_t>{21, 22, 23}));
  EXPECT_TRUE(log.contains("init db(23) type(cfg_type)table failed"));
  EXPECT_EQ(businessCount(), 0u);
  EXPECT_EQ(isDbInstExistByName("kemo_metadata.db"), 1);

  // The same start without the failure, and a database still starting.
  s_failTables.clear();
  s_tablesMade.clear();
  addDb("p2_a", 21, 2);
  addDb("p2_new", 24, 2, KEMO_DB_STORE_DISK, /*starting=*/1);
  EXPECT_EQ(startDbInstance(2), 0);
  EXPECT_EQ(s_tablesMade, (std::vector<int32_t>{21}));
  EXPECT_TRUE(
      log.contains("Db id:24,name"
                   "p2_new is starting."));
  EXPECT_EQ(record("p2_a").realSnapshotVersion, 9u);
  EXPECT_EQ(record("p2_a").connReady[0], 1);
}

// The stop of all databases closes every pool and queue but keeps the
// records; the state stop makes them not ready and no longer starting; the
// next in-memory database takes -2 again.
TEST_F(InstLifecycle, StopOfAllDatabasesKeepsRecordsAndResetsTheInMemoryIds) {
  addDb("disk", 21, 2, KEMO_DB_STORE_DISK, /*starting=*/1);
  EXPECT_EQ(addDb("dd_database1", 0, 2, KEMO_DB_STORE_MEM), -2);
  EXPECT_EQ(addDb("dd_database2", 0, 2, KEMO_DB_STORE_MEM), -3);
  EXPECT_EQ(initConnDiskOfAllInst(4, 2), 0);  // a record still starting is passed over
  EXPECT_EQ(record("disk").connReady[0], 0);
  EXPECT_EQ(setAllDbInstReady(2), 0);
  EXPECT_EQ(record("disk").instState, KEMO_DB_INST_CREATED);  // starting: passed over

  EXPECT_EQ(stopDbInstance(), 0);
  EXPECT_EQ(setAllDbInstNotReady(), 0);
  DbInstance disk = record("disk");
  EXPECT_EQ(disk.instState, KEMO_DB_INST_NOT_READY);
  EXPECT_EQ(disk.isStarting, 0);
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    EXPECT_EQ(disk.connReady[mode], 0);
    EXPECT_EQ(disk.writeQueue[mode], nullptr);
  }
  EXPECT_EQ(businessCount(), 3u);
  EXPECT_EQ(addDb("dd_database3", 0, 2, KEMO_DB_STORE_MEM), -2);
  EXPECT_EQ(setAllDbInstReady(2), 0);
  EXPECT_EQ(record("disk").instState, KEMO_DB_INST_READY);
}

// ---- run time -----------------------------------------------------------------------------

// A standby keeps no disk database without a write-cache copy: the record
// goes with its line and the result is success. While the server is being
// configured (state 5) a master prepares the file but starts no Paxos
// instance; while it works, it does.
TEST_F(InstLifecycle, RunTimeStartOnAStandbyAndBeforeTheServerWorks) {
  FakePaxos paxos;
  paxos.install(true);
  struct Case {
    const char *label;
    uint16_t role;
    uint32_t state;
    bool kept;
    size_t paxosCreated;
  } cases[] = {
      {"standby", KEMO_SERV_STANDBY_ROLE, KEMO_NORMAL_STATE, false, 0},
      {"configuring master", KEMO_SERV_MASTER_ROLE, 5, true, 0},
      {"working master", KEMO_SERV_MASTER_ROLE, KEMO_NORMAL_STATE, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    instTestSetPathRoot(m_root.path().c_str());
    InstHandOffs &h = g_instHandOffs;
    setServHandOff(h.createContext, fakeCreate, true);
    setServHandOff(h.execOp, fakeExec, true);
    setServHandOff(h.destroyContext, fakeDestroy, true);
    setServHandOff(h.initDbTable, fakeTables, true);
    paxos.install(true);
    paxos.calls.clear();
    setKemoServRunMode(0);
    setKemoServRole(c.role);
    ASSERT_EQ(setKemoServState(c.state), 0);
    addDb("rt", 40, 2, KEMO_DB_STORE_DISK, 1);
    DbInstance copy = record("rt");
    DbgLogCapture log;
    EXPECT_EQ(startDiskDbInst(&copy), 0);
    EXPECT_EQ(isDbInstExistByName("rt"), c.kept ? 1 : 0);
    EXPECT_EQ(log.contains("KEMO server standby node only create write cache instance."), !c.kept);
    EXPECT_EQ(paxos.count("create"), c.paxosCreated);
    if (c.kept) {
      EXPECT_EQ(record("rt").paxosId != -1, c.paxosCreated == 1);
      EXPECT_TRUE(exists("/QIR/kemo/store/rt_0/rt"));
      (void)stopDiskDbInst("rt");
      EXPECT_FALSE(exists("/QIR/kemo/store/rt_0"));
    }
  }
  paxos.install(false);
}

// DB management: a stop by name makes the database state 0, stops and
// finalises its Paxos instance (id -1 after) and closes its pools, the record
// staying; a start by name opens the disk pool, reads the versions and
// starts a new instance, the state left to the caller.
TEST_F(InstLifecycle, StopAndStartByNameKeepTheRecord) {
  FakePaxos paxos;
  paxos.install(true);
  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  addDb("byname", 70, 2);
  ASSERT_EQ(startDbInstanceByName("byname"), 0);
  DbInstance started = record("byname");
  EXPECT_EQ(started.connReady[0], 1);
  EXPECT_NE(started.paxosId, -1);
  EXPECT_EQ(started.snapshotVersion, 9u);
  EXPECT_EQ(paxos.count("start "), 1u);
  setDbInstState(70, KEMO_DB_INST_READY);

  ASSERT_EQ(stopDbInstanceByName("byname"), 0);
  DbInstance stopped = record("byname");
  EXPECT_EQ(stopped.instState, KEMO_DB_INST_CREATED);
  EXPECT_EQ(stopped.paxosId, -1);
  EXPECT_EQ(stopped.connReady[0], 0);
  EXPECT_EQ(paxos.count("stop " + std::to_string(started.paxosId)), 1u);
  EXPECT_EQ(paxos.count("fini " + std::to_string(started.paxosId)), 1u);
  EXPECT_EQ(stopDbInstanceByName("nothing"), -1);
  EXPECT_EQ(startDbInstanceByName("nothing"), -1);
  paxos.install(false);
}

// A start by name whose Paxos instance cannot be made fails and closes the
// disk pool it opened; a database already running keeps its own pool and
// instance.
TEST_F(InstLifecycle, FailedStartByNameClosesOnlyThePoolItOpened) {
  struct Case {
    const char *name;
    int32_t dbId;
    bool running;
    uint8_t poolAfter;
  };
  const Case cases[] = {{"fresh", 71, false, 0}, {"running", 72, true, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakePaxos paxos;
    paxos.install(true);
    setKemoServRole(KEMO_SERV_MASTER_ROLE);
    addDb(c.name, c.dbId, 2);
    if (c.running) {
      ASSERT_EQ(startDbInstanceByName(c.name), 0);
    }
    const int32_t paxosBefore = record(c.name).paxosId;
    paxos.answer["create"] = -1;
    EXPECT_EQ(startDbInstanceByName(c.name), -1);
    EXPECT_EQ(record(c.name).connReady[0], c.poolAfter);
    EXPECT_EQ(record(c.name).paxosId, paxosBefore);
    EXPECT_EQ(c.running, paxosBefore != -1);
    paxos.install(false);
  }
}

// Deleting a write-cache database on a standby removes its NVRAM-side
// directory only; on a master its store and cache directories too.
TEST_F(InstLifecycle, RunTimeDeleteRemovesTheDirectoriesItsNodeKeeps) {
  for (uint16_t role : {KEMO_SERV_STANDBY_ROLE, KEMO_SERV_MASTER_ROLE}) {
    SCOPED_TRACE(role);
    cluster(KEMO_FEATURE_NVRAM, 1, 2, 0x7, {1, 1, 1});
    setKemoServRole(role);
    setKemoServRunMode(1);  // a write-cache run mode: the NVRAM kind lives in the NVRAM base
    DbInstElement *element = createDbInst(50, KEMO_DB_STORE_DISK, "test_p1_wc", "wc", 0, 0);
    ASSERT_NE(element, nullptr);
    element->inst.isSupportWriteCache = 1;
    ASSERT_EQ(addInstToDbList(element), 0);
    mkdirs("/QIR/kemo/store/wc_0");
    mkdirs("/QIR/kemo/nvram/wc_0");
    mkdirs("/QIR/kemo/cache/wc");
    EXPECT_EQ(stopDiskDbInst("wc"), 0);
    EXPECT_EQ(isDbInstExistByName("wc"), 0);
    EXPECT_FALSE(exists("/QIR/kemo/nvram/wc_0"));
    bool disk = role == KEMO_SERV_MASTER_ROLE;
    EXPECT_EQ(exists("/QIR/kemo/store/wc_0"), !disk);
    EXPECT_EQ(exists("/QIR/kemo/cache/wc"), !disk);
    (void)DRUK_CmdRm(path("/QIR/kemo/store/wc_0").c_str(), 0);
    (void)DRUK_CmdRm(path("/QIR/kemo/cache/wc").c_str(), 0);
  }
}

}  // namespace
