// Test support of the conflict-index tests: a fixture that puts the unit
// list, the registry, the schema list, the hand-offs and the catalogue back
// to their process-start form around each test, a small catalogue, real
// SQLite files registered as databases, and builders of operations. One test
// thread (the tests that race units start their own threads).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <string>

#include "instance/inst_handoff.h"
#include "instance/inst_manager.h"
#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "storage/table_schema.h"
#include "syslib/vask/vask.h"
#include "transaction/conflict_index.h"
#include "transaction/op_check.h"
#include "transaction/trans_handoff.h"

constexpr uint32_t kServiceSchema = 20170937;  // the schema version a request is taken in with
constexpr int32_t kDiskDb = 5;

class CheckTest : public testing::Test {
 protected:
  void SetUp() override {
    reset();
    std::string path = m_dir.path() + "/test.catalogue";
    std::ofstream out(path);
    out << "catalogue 1\n"
           "type kemo_metadata priority=0\n"
           "table db_instance_record key=db_file_name\n"
           "column id type=int32 size=4\ncolumn db_file_name type=string size=32\n"
           "type t_disk priority=2\n"
           "table kv key=k\ncolumn k type=string size=64\ncolumn v type=int64 size=8\ncolumn w type=int64 "
           "size=8\n"
           "table ci key=k case=insensitive\ncolumn k type=string size=64\n"
           "table nums key=n\ncolumn n type=uint64 size=8\n"
           "table t3 key=k\ncolumn k type=string size=64\n"
           "type t_new priority=3\n"
           "table hv key=k version=30000000\ncolumn k type=string size=64\n"
           "table hw key=k version=30000000\ncolumn k type=string size=64\n"
           "type t_mix priority=3\n"
           "table mh key=k version=30000000\ncolumn k type=string size=64\n"
           "table ml key=k\ncolumn k type=string size=64\n";
    out.close();
    vaskTestSetCataloguePath(path.c_str());
    ASSERT_EQ(initVASKManager(), 0);
  }
  void TearDown() override { reset(); }

  static void reset() {
    releaseDBCheckUnitList();
    instTestReset();
    instHandOffsTestClear();
    transHandOffsTestClear();
    schemaTestClear();
    kemoClsInfoTestReset();
    vaskTestReset();
  }

  // A database file at name holding the statements sql; its path.
  std::string dbFile(const std::string &name, const std::string &sql) {
    std::string path = m_dir.path() + "/" + name;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    return path;
  }

  // Registers database dbId (its disk pool on file, when given) with a unit.
  void addDb(int32_t dbId, const char *name, const char *type, const std::string &file,
             int32_t storeType = KEMO_DB_STORE_DISK, const char *viewTables = "", int32_t refCount = 0) {
    DbInstance record = {};
    strncpy(record.dbName, name, sizeof(record.dbName) - 1);
    strncpy(record.dbType, type, sizeof(record.dbType) - 1);
    strncpy(record.viewTables, viewTables, sizeof(record.viewTables) - 1);
    record.dbId = dbId;
    record.paxosId = -1;
    record.storeType = storeType;
    record.refCount = refCount;
    record.instState = KEMO_DB_INST_READY;
    const char *paths[KEMO_DB_POOL_NUM] = {file.empty() ? nullptr : file.c_str(), nullptr, nullptr};
    ASSERT_EQ(instTestAddDbInst(&record, paths), 0);
  }

  // The metadata database (id 0) registered on a file of recorded names, with its unit.
  void addMetaDb(const std::string &names) {
    std::string sql =
        "CREATE TABLE db_instance_record(id INTEGER, db_file_name TEXT, kemo_resverved_version INTEGER);";
    if (!names.empty()) sql += "INSERT INTO db_instance_record VALUES " + names + ";";
    addDb(KEMO_CFG_DB_ID, KEMO_CFG_DB_NAME, KEMO_CFG_DB_TYPE, dbFile("meta.db", sql));
    ASSERT_EQ(addDBCheckUnitToList(KEMO_CFG_DB_ID), 0);
  }

  TestTmpDir m_dir;
};

// An operation owning its data, as the ops queue takes it.
inline OpsInfo *newOp(uint64_t opCode, uint64_t serverSn, int32_t dbId, void *data,
                      uint32_t schemaVersion = kServiceSchema) {
  auto *op = static_cast<OpsInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(OpsInfo))));
  op->opCode = opCode;
  op->serverSn = serverSn;
  op->schemaVersion = schemaVersion;
  op->dbId = dbId;
  op->data = data;
  return op;
}

// A column operation on table/key/column writing value (its strings are the caller's).
inline SetItem *newItem(const char *table, const char *key, const char *column, int64_t value = 0) {
  auto *item = static_cast<SetItem *>(allocKemoMem(static_cast<int32_t>(sizeof(SetItem))));
  item->table = table;
  item->key = key;
  item->column = column;
  item->tableLen = static_cast<uint16_t>(strlen(table));
  item->keyLen = static_cast<uint16_t>(strlen(key));
  item->columnLen = static_cast<uint16_t>(column != nullptr ? strlen(column) : 0);
  item->cell.type = KEMO_VALUE_INT64;
  item->cell.value.i64 = value;
  item->objDesc = findObjectDescByObjName(table);
  return item;
}

inline DbOpInfo *newDbOp(const char *name, const char *type = "t_disk", int32_t dbId = -1,
                         int32_t storeType = KEMO_DB_STORE_DISK, const char *parent = "",
                         int32_t virMode = 0) {
  auto *info = static_cast<DbOpInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(DbOpInfo))));
  info->dbId = dbId;
  strncpy(info->dbName, name, sizeof(info->dbName) - 1);
  strncpy(info->dbType, type, sizeof(info->dbType) - 1);
  info->storeType = storeType;
  strncpy(info->parentDbName, parent, sizeof(info->parentDbName) - 1);
  info->virDbMode = virMode;
  return info;
}

// The node of key in the database's index: its state and owner, or absent.
struct NodeView {
  bool present;
  uint32_t procState;
  uint64_t serverSn;
  uint64_t version;
};

inline NodeView nodeOf(int32_t dbId, const char *key) {
  std::shared_ptr<DbHashTable> index = getCheckHashTable(dbId);
  if (index == nullptr) return {false, 0, 0, 0};
  std::lock_guard<std::mutex> guard(index->lock);
  DbHashNode *node = lookupHashTable(index.get(), key);
  if (node == nullptr) return {false, 0, 0, 0};
  return {true, node->procState, node->serverSn, node->version};
}
