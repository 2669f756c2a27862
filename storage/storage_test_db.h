// Test support of the storage tests: a private catalogue of small library
// tables (type "t_lib"), the storage operations registered, and a business
// database of that type (id 7) registered with a disk pool on a file in a
// private directory, its tables created through the instance manager's
// hand-off. Used by one test thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/inst_conn.h"
#include "instance/inst_handoff.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "messaging/dbctl_payload.h"
#include "messaging/payload_test_util.h"
#include "platform/kemo_mem.h"
#include "platform/test_tmpdir.h"
#include "storage/req_dispatch.h"
#include "storage/schema_manager.h"
#include "storage/sqlite_ops.h"
#include "storage/storage_handoff.h"
#include "storage/table_schema.h"
#include "syslib/vask/vask.h"

constexpr int32_t kTestDbId = 7;
constexpr const char *kTestDbType = "t_lib";
constexpr uint64_t kTestRealVersion = 5;

// T: case-insensitive string key, composite a+b, unique c, single d, a
// struct; U: UINT64 key; N: INT32 key; S: case-sensitive string key.
inline std::string testCatalogue() {
  return "catalogue 1\n"
         "type t_lib priority=2\n"
         "table T key=k case=insensitive\n"
         "column k type=string size=64\n"
         "column a type=int32 size=4 index=composite\n"
         "column b type=int32 size=4 index=composite\n"
         "column c type=uint64 size=8 index=unique\n"
         "column d type=string size=32 index=single\n"
         "column s type=struct size=16\n"
         "table U key=id\n"
         "column id type=uint64 size=8\n"
         "column v type=string size=64 index=single\n"
         "column n type=int64 size=8\n"
         "table N key=n\n"
         "column n type=int32 size=4\n"
         "column x type=int64 size=8\n"
         "table S key=k\n"
         "column k type=string size=64\n"
         "column v type=string size=64\n"
         "column w type=blob size=64\n";
}

struct FieldSpec {
  std::string name;
  uint16_t type;
  uint32_t size;
  uint64_t attribute;
  uint16_t existType;
};

// A table-upgrade request of database 7: operation 96, then 97 with the
// fields blob.
inline ArchivePtr upgradeRequest(const char *table, const char *key, uint64_t attribute, uint16_t existType,
                                 const std::vector<FieldSpec> &fields) {
  ArchivePtr blobArchive(createArchiveObjWithItemNum(5));
  for (const FieldSpec &f : fields) {
    EXPECT_EQ(0, OArchiveUpgradeFieldInfo(blobArchive.get(), f.name.c_str(), f.type, f.size, f.attribute,
                                          f.existType));
  }
  void *blob = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(0, generateFieldsBlobFromArchive(blobArchive.get(), &blob, &length));
  ArchivePtr archive(createArchiveObj());
  EXPECT_EQ(0, OArchiveUpgradeTableCommonInfo(archive.get(), kTestDbId, 20170937));
  EXPECT_EQ(0, OArchiveUpgradeTableInfo(archive.get(), table, key, attribute, blob, length, existType));
  freeKemoMemSub(blob);
  return wire(archive.get());
}

class StorageDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    m_catalogue = m_dir.join("catalogue");
    writeTestFile(m_catalogue, testCatalogue());
    vaskTestSetCataloguePath(m_catalogue.c_str());
    ASSERT_EQ(0, initVASKManager());
    ASSERT_EQ(0, initSqlite());
    ASSERT_EQ(0, initKemoSchemaManager());
    instTestSetPathRoot(m_dir.path().c_str());
    m_path = m_dir.join("biz.db");
    hostDb();
  }
  void TearDown() override {
    reset();
    vaskTestReset();
  }
  static void reset() {
    instTestReset();
    instHandOffsTestClear();
    storageHandOffsTestClear();
    instTestSetPathRoot(nullptr);
    (void)destorySchemaOfDb();
    (void)finiKemoSchemaManager();
  }

  // Registers database 7 (disk, ready) on the file and creates its tables.
  void hostDb() {
    DbInstance inst{};
    snprintf(inst.dbName, sizeof(inst.dbName), "%s", "biz");
    snprintf(inst.dbType, sizeof(inst.dbType), "%s", kTestDbType);
    inst.dbId = kTestDbId;
    inst.paxosId = 41;
    inst.storeType = KEMO_DB_STORE_DISK;
    inst.startPriority = 2;
    inst.instState = KEMO_DB_INST_READY;
    inst.realDiskSnapshotVersion = kTestRealVersion;
    const char *paths[KEMO_DB_POOL_NUM] = {m_path.c_str(), nullptr, nullptr};
    ASSERT_EQ(0, instTestAddDbInst(&inst, paths));
    ASSERT_EQ(0, initDbTable(kTestDbId, kTestDbType, 0));
    DbProcReqContext *context = createDbProcReqContext(kTestDbId, 0);
    ASSERT_NE(nullptr, context);
    ASSERT_EQ(0, execDbDiskOp(KEMO_DISK_OP_INIT_SNAPSHOT, nullptr, context));
    destoryDbProcReqContext(context);
  }

  // Runs the archives as the requests of one write package of database 7;
  // every request's result, then the package's.
  static std::vector<int32_t> runPackage(const std::vector<ArchiveObj *> &archives) {
    KemoReqPackage package{};
    std::vector<DbDiskReq> reqs(archives.size());
    package.type = KEMO_REQ_PACKAGE_WRITE;
    package.dbId = kTestDbId;
    package.processorMode = 0;
    for (size_t i = 0; i < archives.size(); i++) {
      reqs[i].dbId = kTestDbId;
      reqs[i].version = kTestRealVersion + 1;
      reqs[i].source = KEMO_DISK_REQ_SOURCE_REPLICATED;
      reqs[i].reqType = KEMO_DISK_REQ_WRITE;
      reqs[i].requestArchive = archives[i];
      reqs[i].result = 12345;
      package.requests[package.count++] = &reqs[i];
    }
    int32_t ret = execDBWriteOp(&package);
    std::vector<int32_t> results;
    for (const DbDiskReq &req : reqs) results.push_back(req.result);
    results.push_back(ret);
    return results;
  }

  // The rows of query on the file, each row's columns joined by "|".
  std::vector<std::string> rows(const std::string &query) const {
    std::vector<std::string> out;
    sqlite3 *conn = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(m_path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(conn, query.c_str(), -1, &stmt, nullptr)) << query;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); i++) {
        const unsigned char *text = sqlite3_column_text(stmt, i);
        row += (i != 0 ? "|" : "") +
               std::string(text != nullptr ? reinterpret_cast<const char *>(text) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return out;
  }

  // Runs sql on the file through a connection of its own; the SQLite code.
  int execOnDb(const std::string &sql) const {
    sqlite3 *conn = nullptr;
    if (sqlite3_open(m_path.c_str(), &conn) != SQLITE_OK) return -1;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(conn);
    return rc;
  }

  TestTmpDir m_dir;
  std::string m_catalogue;
  std::string m_path;
};
