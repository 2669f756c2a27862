// Test support of the request path (dispatch, processors, completion):
// database files holding only their version row, hosted databases with
// queues and pools on them, and requests whose archives hold no operation
// (so a write package only moves the version row) or one unknown operation
// (so it fails). One test thread sets up; processors may run meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "instance/inst_handoff.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/inst_queue.h"
#include "messaging/wait_context.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "storage/req_dispatch.h"
#include "storage/sqlite_ops.h"
#include "storage/storage_handoff.h"

namespace reqtest {

constexpr uint64_t kUnknownOpcode = 120;

inline void execOnFile(const std::string &path, const std::string &sql) {
  sqlite3 *conn = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &conn));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
  sqlite3_close(conn);
}

// The version row of the file at path (-1 when unreadable).
inline int64_t fileVersion(const std::string &path) {
  sqlite3 *conn = nullptr;
  int64_t version = -1;
  if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT version FROM db_snapshot_version_tbl;", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      version = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return version;
}

inline void makeVersionedFile(const std::string &path) {
  execOnFile(path,
             "CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);"
             "INSERT INTO db_snapshot_version_tbl VALUES(0, 20170937);");
}

// Puts the registry, hand-offs, server state and cluster record back to their
// process-start form; "init sqlite" registers the operations.
inline void resetRequestPath() {
  instTestReset();
  instHandOffsTestClear();
  storageHandOffsTestClear();
  instTestSetPathRoot(nullptr);
  servStateTestReset();
  kemoClsInfoTestReset();
}

// Hosts a disk database of dbId (Paxos id paxosId) with its six queues; its
// pool of each mode whose path is given opens on that file (made with its
// version row). cache: the database keeps a read-cache copy.
inline void hostDb(int32_t dbId, int32_t paxosId, const std::string &diskPath,
                   const std::string &cachePath = "", bool cache = false) {
  makeVersionedFile(diskPath);
  if (!cachePath.empty()) makeVersionedFile(cachePath);
  DbInstance inst{};
  snprintf(inst.dbName, sizeof(inst.dbName), "db_%d", dbId);
  snprintf(inst.dbType, sizeof(inst.dbType), "%s", "cfg_type");
  inst.dbId = dbId;
  inst.paxosId = paxosId;
  inst.storeType = KEMO_DB_STORE_DISK;
  inst.instState = KEMO_DB_INST_READY;
  inst.isSupportCache = cache ? 1 : 0;
  inst.mediaType = cache ? KEMO_DB_MEDIA_READ_CACHE : KEMO_DB_MEDIA_DISK;
  const char *paths[KEMO_DB_POOL_NUM] = {diskPath.c_str(), cachePath.empty() ? nullptr : cachePath.c_str(),
                                         nullptr};
  ASSERT_EQ(0, instTestAddDbInst(&inst, paths));
  ASSERT_EQ(0, instTestAddQueues(dbId));
}

// Hosts the metadata database (static record, its queues) on a disk file.
inline void hostCfgDb(int32_t paxosId, const std::string &diskPath) {
  makeVersionedFile(diskPath);
  ASSERT_EQ(0, createCfgDbInst());
  ASSERT_EQ(0, instTestOpenCfgDb(diskPath.c_str()));
  setCfgDbPaxosId(paxosId);
}

// A request archive with no operation, or with one operation no row serves.
inline ArchiveObj *emptyArchive() { return createArchiveObj(); }
inline ArchiveObj *failingArchive() {
  ArchiveObj *archive = createArchiveObj();
  EXPECT_EQ(0, OArchiveStartObjOper(archive, kUnknownOpcode));
  return archive;
}

// Queues a write of dbId producing version, through the real entry.
inline int32_t queueWrite(int32_t dbId, uint64_t version, ArchiveObj *archive = nullptr) {
  return insertDBReqToQueue(dbId, version, version, archive != nullptr ? archive : emptyArchive(), nullptr,
                            nullptr, 0, KEMO_DISK_REQ_WRITE, KEMO_DISK_REQ_SOURCE_REPLICATED, nullptr);
}

inline int32_t queueRead(int32_t dbId) {
  return insertDBReqToQueue(dbId, 0, 0, emptyArchive(), nullptr, nullptr, 0, KEMO_DISK_REQ_READ,
                            KEMO_DISK_REQ_SOURCE_REPLICATED, nullptr);
}

}  // namespace reqtest
