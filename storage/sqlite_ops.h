// SQLite storage operations: the table of operations registered as the
// disk-operation table by init-flow row "init sqlite": the two operations of
// schema upgrades, running an upgrade statement (49) and recording the new
// schema version (50). Init thread registers; the handlers run on the
// caller's thread against its context's connection.
#pragma once

#include <cstdint>

#include "storage/req_context.h"
#include "storage/sql_exec.h"

constexpr uint64_t KEMO_DISK_OP_SQL_UPGRADE = 49;     // run the upgrade text in the context's result
constexpr uint64_t KEMO_DISK_OP_SCHEMA_VERSION = 50;  // write the current schema version into the file

// Registers the storage operations; the registration's result. No stop.
int32_t initSqlite(void);

// Operation 49: runs the statements of the text in context->result, one
// after another. A statement that fails only because what it adds is already
// there (a table, index or view that exists, a column of that name) counts as
// done, so that an interrupted upgrade can run again; any other failure, and
// a text too long for one SQL command, fail the operation.
int32_t execSqlUpgrade(ArchiveObj *archive, DbProcReqContext *context);
// Operation 50: "UPDATE db_snapshot_version_tbl SET schema_version = 20170937;".
int32_t updateSchemaVersion(ArchiveObj *archive, DbProcReqContext *context);
