// Database-control payloads: create, open, close, delete and flush a
// database, create a table, instance commands and transfer info, the
// metadata-database file fetch, the service queries and their replies, and
// the table-upgrade operations 96, 97 and 98. Stateless codecs: writers build
// an archive or append to the caller's, readers read the current operation.
// Every reader of a name refuses one that isKemoNameSafe refuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/name_check.h"
#include "syslib/archive/archive.h"

// ---- operations ------------------------------------------------------------------
constexpr uint64_t DBCTL_OP_CREATE_DB = 18;
constexpr uint64_t DBCTL_OP_CLOSE_DB = 22;
constexpr uint64_t DBCTL_OP_DELETE_DB = 23;
constexpr uint64_t DBCTL_OP_CREATE_TABLE = 46;
constexpr uint64_t DBCTL_OP_OPEN_DB = 48;
constexpr uint64_t DBCTL_OP_FETCH_CFGDB = 57;
constexpr uint64_t DBCTL_OP_STATUS = 62;
constexpr uint64_t DBCTL_OP_ACTIVE_PING = 65;
constexpr uint64_t DBCTL_OP_FLUSH_DB = 72;
constexpr uint64_t DBCTL_OP_BACKUP_FILES = 75;
constexpr uint64_t DBCTL_OP_VERSION_STATE = 77;
constexpr uint64_t DBCTL_OP_CFGDB_BACKUP = 80;
constexpr uint64_t DBCTL_OP_SCHEMA_VERSION = 88;
constexpr uint64_t DBCTL_OP_UPGRADE_COMMON = 96;
constexpr uint64_t DBCTL_OP_UPGRADE_TABLE = 97;
constexpr uint64_t DBCTL_OP_UPGRADE_FIELD = 98;

// ---- tags ------------------------------------------------------------------------
constexpr uint32_t DBCTL_TAG_DB_TYPE = 19;
constexpr uint32_t DBCTL_TAG_DB_NAME = 20;
constexpr uint32_t DBCTL_TAG_DB_ID = 21;  // also the view flag of a create
constexpr uint32_t DBCTL_TAG_VIEW_FLAG = 21;
constexpr uint32_t DBCTL_TAG_VIEW_MODE = 22;
constexpr uint32_t DBCTL_TAG_VIEW_TABLES = 23;
constexpr uint32_t DBCTL_TAG_VIEW_PARENT = 24;
constexpr uint32_t DBCTL_TAG_VIR_OPTION = 25;
constexpr uint32_t DBCTL_TAG_TABLE = 39;
// instance command
constexpr uint32_t DBCTL_TAG_INST_NAME = 1;
constexpr uint32_t DBCTL_TAG_INST_OPTION = 2;
// transfer info
constexpr uint32_t DBCTL_TAG_XFER_PATH = 0;
constexpr uint32_t DBCTL_TAG_XFER_NAME = 1;
constexpr uint32_t DBCTL_TAG_XFER_OPTION = 2;
constexpr uint32_t DBCTL_TAG_XFER_NODE = 3;
// metadata-database file fetch
constexpr uint32_t DBCTL_TAG_FETCH_FILE = 3;
constexpr uint32_t DBCTL_TAG_FETCH_NODE = 4;
// query replies
constexpr uint32_t DBCTL_TAG_STATUS = 1;
constexpr uint32_t DBCTL_TAG_PING = 2;
constexpr uint32_t DBCTL_TAG_BACKUP_FILES = 0;
constexpr uint32_t DBCTL_TAG_VERSION_STATE = 3;
constexpr uint32_t DBCTL_TAG_CFGDB_NAME = 0;
constexpr uint32_t DBCTL_TAG_CFGDB_VERSION = 1;
constexpr uint32_t DBCTL_TAG_CFGDB_TIME = 2;
constexpr uint32_t DBCTL_TAG_SCHEMA_VERSION = 1;
constexpr uint32_t DBCTL_TAG_SCHEMA_TIME = 2;
// table upgrade
constexpr uint32_t DBCTL_TAG_UPGRADE_DBID = 0;
constexpr uint32_t DBCTL_TAG_UPGRADE_ATTR = 1;
constexpr uint32_t DBCTL_TAG_UPGRADE_TABLE = 0;
constexpr uint32_t DBCTL_TAG_UPGRADE_KEY = 1;
constexpr uint32_t DBCTL_TAG_UPGRADE_FIELDS = 2;
constexpr uint32_t DBCTL_TAG_UPGRADE_TABLE_ATTR = 3;
constexpr uint32_t DBCTL_TAG_UPGRADE_EXIST = 4;
constexpr uint32_t DBCTL_TAG_FIELD_NAME = 0;
constexpr uint32_t DBCTL_TAG_FIELD_TYPE = 1;
constexpr uint32_t DBCTL_TAG_FIELD_SIZE = 2;
constexpr uint32_t DBCTL_TAG_FIELD_ATTR = 3;
constexpr uint32_t DBCTL_TAG_FIELD_EXIST = 4;

// View flag of a create request, and the virtual-DB option of a real database
// that will hold virtual databases.
constexpr int32_t DBCTL_VIEW_DB_FLAG = 1;
constexpr int32_t DBCTL_VIR_OPTION_VIRTUAL_DB = 1;  // a virtual database of the virtual DB manager
constexpr int32_t DBCTL_VIR_OPTION_REAL_DB = 2;
// Options of instance commands and transfers: 0 one database, 1 all.
constexpr uint32_t DBCTL_INST_OPTION_MAX = 1;
// Field sizes, NUL included, of the texts that are not single names.
constexpr size_t DBCTL_VIEW_TABLES_SIZE = 1000;  // a view's table list
constexpr size_t DBCTL_PATH_SIZE = 256;          // transfer paths, backup files

// ---- create database (18) ----------------------------------------------------------
// name and type required; parentName, viewMode and tableList are put only
// when viewFlag is 1. Null on failure.
ArchiveObj *createDbDesArch(const char *name, const char *type, int32_t viewFlag, const char *parentName,
                            int32_t viewMode, const char *tableList, int32_t virtualOption);
int32_t OArchiveCreateDBDes(ArchiveObj *archive, const char *name, const char *type);
int32_t OArchiveCreateViewDBDes(ArchiveObj *archive, int32_t viewFlag, const char *parentName,
                                int32_t viewMode, const char *tableList);
int32_t OArchiveCreateDBVirModeDes(ArchiveObj *archive, int32_t virtualOption);
// Name (safe, fits 32) and type (fits 32) are required.
int32_t IArchiveCreateDBDes(ArchiveObj *archive, const char **name, const char **type);
// View flag absent: 0, the error cleared, the view items not read. With
// view flag 1 the parent (safe name), view mode and table list are required;
// otherwise *parentName and *tableList are null and *viewMode 0.
int32_t IArchiveCreateViewDBDes(ArchiveObj *archive, int32_t *viewFlag, const char **parentName,
                                int32_t *viewMode, const char **tableList);
// Absent: 0, logged at info, the error cleared; always 0 for a valid archive.
int32_t IArchiveCreateDBVirModeDes(ArchiveObj *archive, int32_t *virtualOption);
// Deserialises a create request and copies name, type and (view flag 1)
// parent into the caller's 32-byte buffers; the archive is freed. 0 or -1.
int32_t getCreateDbDesFromArchBuff(const void *buffer, uint32_t length, char *nameOut, char *typeOut,
                                   int32_t *viewFlagOut, char *parentOut, int32_t *virtualOptionOut);

// ---- delete database (23) ----------------------------------------------------------
ArchiveObj *deleteDbDesArch(const char *name);
int32_t OArchiveDelDBDes(ArchiveObj *archive, const char *name);
int32_t IArchiveDelDBDes(ArchiveObj *archive, const char **name);
// Starts the next operation, then reads it.
int32_t getDelDbDesArch(ArchiveObj *archive, const char **name);
int32_t getDelDbDesFromArchBuff(const void *buffer, uint32_t length, char *nameOut);

// ---- open database (48) ------------------------------------------------------------
ArchiveObj *openDbDesArch(const char *name);
int32_t OArchiveOpenDBDes(ArchiveObj *archive, const char *name);
int32_t IArchiveOpenDBDes(ArchiveObj *archive, const char **name);

// ---- close (22) and flush (72) database ---------------------------------------------
ArchiveObj *closeDbDesArch(int32_t dbId);
int32_t OArchiveCloseDBDes(ArchiveObj *archive, int32_t dbId);
int32_t IArchiveCloseDBDes(ArchiveObj *archive, int32_t *dbId);
// Refuses a null destination before touching the archive; starts the next
// operation, then reads it.
int32_t getCloseDbDesArch(ArchiveObj *archive, int32_t *dbId);
int32_t getCloseDbDesFromArchBuff(const void *buffer, uint32_t length, int32_t *dbId);
ArchiveObj *flushDbDesArch(int32_t dbId);
int32_t OArchiveFlushDBDes(ArchiveObj *archive, int32_t dbId);
int32_t IArchiveFlushDBDes(ArchiveObj *archive, int32_t *dbId);
int32_t getFlushDbDesArch(ArchiveObj *archive, int32_t *dbId);
int32_t getFlushDbDesFromArchBuff(const void *buffer, uint32_t length, int32_t *dbId);

// ---- create table (46) -------------------------------------------------------------
ArchiveObj *createTableDesArch(const char *name);
int32_t OArchiveTableDes(ArchiveObj *archive, const char *name);
// The table name: safe, fits 128.
int32_t IArchiveTableDes(ArchiveObj *archive, const char **name);

// ---- database id (tag 21 in an operation of any opcode) --------------------------------
// OArchiveDBIdDes and IArchiveDBIdDes are declared in messaging/scan_payload.h.
int32_t addDbIdToArchive(ArchiveObj *archive, int32_t dbId, uint64_t opcode);
ArchiveObj *createDbIdDesArch(int32_t dbId, uint64_t opcode);

// ---- instance command (58, 59, 60) -------------------------------------------------
ArchiveObj *createProcInstanceArch(const char *name, uint32_t option, uint64_t opcode);
int32_t OArchiveImportInfo(ArchiveObj *archive, const char *name, uint32_t option);
int32_t IArchiveImportInfo(ArchiveObj *archive, const char **name, uint32_t *option);
// Starts the next operation, then reads it.
int32_t getInstanceCmdFromArch(ArchiveObj *archive, const char **name, uint32_t *option);

// ---- transfer info (55, 56, 57) ----------------------------------------------------
// The writer puts the local node id.
ArchiveObj *createDbInfoArch(const char *path, const char *name, uint32_t option, uint64_t opcode);
int32_t OArchiveDBInfo(ArchiveObj *archive, const char *path, const char *name, uint32_t option,
                       uint16_t nodeId);
// The path is handed on as it is: whoever uses it as a path checks it.
int32_t IArchiveDBInfo(ArchiveObj *archive, const char **path, const char **name, uint32_t *option,
                       uint16_t *nodeId);
// Rewinds to the first operation, starts it, then reads it.
int32_t getDBInfoFromArch(ArchiveObj *archive, const char **path, const char **name, uint32_t *option,
                          uint16_t *nodeId);

// ---- metadata-database file fetch (operation 57 in messages 81, 82) ------------------
ArchiveObj *createKemoFetchCfgdbDesArch(const char *fileName, uint16_t nodeId);
int32_t OArchiveKemoCfgdbBackupFilenameDes(ArchiveObj *archive, const char *fileName, uint16_t nodeId);
// The backup file is named with its path; it must fit 256 bytes. Whoever
// opens it checks the path.
int32_t IArchiveKemoCfgdbBackupFilenameDes(ArchiveObj *archive, const char **fileName, uint16_t *nodeId);

// ---- service queries and replies ----------------------------------------------------
// One empty operation `opcode`; null on failure.
ArchiveObj *commonDesArchWithoutPara(uint64_t opcode);
ArchiveObj *kemoStatusDesArch(void);
ArchiveObj *kemoActivePingArch(void);
ArchiveObj *kemoBackupFilesDesArch(void);
ArchiveObj *queryVersionStateArch(void);

ArchiveObj *createKemoStatusDesArch(uint16_t state, uint64_t opcode);
int32_t OArchiveKemoStatusDes(ArchiveObj *archive, uint16_t state);
int32_t IArchiveKemoStatusDes(ArchiveObj *archive, uint16_t *state);

ArchiveObj *createKemoActivePingArch(int32_t value, uint64_t opcode);
int32_t OArchiveKemoActivePingState(ArchiveObj *archive, int32_t value);
int32_t IArchiveKemoActivePingState(ArchiveObj *archive, int32_t *value);

ArchiveObj *createKemoBackupFilesDesArch(const char *text);
int32_t OArchiveKemoBackupFilesDes(ArchiveObj *archive, const char *text);
int32_t IArchiveKemoBackupFilesDes(ArchiveObj *archive, const char **text);

ArchiveObj *createVersionStateArch(int32_t value, uint64_t opcode);
int32_t OArchiveQueryVersionState(ArchiveObj *archive, int32_t value);
int32_t IArchiveQueryVersionState(ArchiveObj *archive, int32_t *value);

ArchiveObj *createKemoCfgdbBackupDesArch(const char *text, uint32_t number, uint64_t value);
int32_t OArchiveKemoCfgdbBackupDes(ArchiveObj *archive, const char *text, uint32_t number, uint64_t value);
int32_t IArchiveKemoCfgdbBackupDes(ArchiveObj *archive, const char **text, uint32_t *number, uint64_t *value);

ArchiveObj *createKemoSchemaVersionDesArch(uint32_t number, uint64_t value);
int32_t OArchiveKemoSchemaVersionDes(ArchiveObj *archive, uint32_t number, uint64_t value);
int32_t IArchiveKemoSchemaVersionDes(ArchiveObj *archive, uint32_t *number, uint64_t *value);

// ---- table upgrade (96, 97, 98) ----------------------------------------------------
// Appends operation 96; 0 or non-zero.
int32_t OArchiveUpgradeTableCommonInfo(ArchiveObj *archive, int32_t dbId, uint64_t schemaVersion);
// Starts the next operation, which must be 96, and reads it. 0 or -1.
int32_t IArchiveUpgradeTableCommonInfo(ArchiveObj *archive, int32_t *dbId, uint64_t *schemaVersion);
// Appends operation 97; archive, key and blob required. 0 or non-zero.
int32_t OArchiveUpgradeTableInfo(ArchiveObj *archive, const char *table, const char *key, uint64_t attribute,
                                 const void *blob, uint32_t blobLength, uint16_t existType);
// Reads the current operation (the caller started it). Every destination but
// existType is required. Table name safe and key name within 128 bytes.
int32_t IArchiveUpgradeTableInfo(ArchiveObj *archive, const char **table, const char **key,
                                 uint64_t *attribute, const void **blob, uint32_t *blobLength,
                                 uint16_t *existType);
// Appends operation 98; the status.
int32_t OArchiveUpgradeFieldInfo(ArchiveObj *archive, const char *name, uint16_t type, uint32_t size,
                                 uint64_t attribute, uint16_t existType);
// Reads the current operation; the field name within 128 bytes. 0 or non-zero.
int32_t IArchiveUpgradeFieldInfo(ArchiveObj *archive, const char **name, uint16_t *type, uint32_t *size,
                                 uint64_t *attribute, uint16_t *existType);
// Serialises a field-list archive into a buffer from allocKemoMem, which the
// caller frees with freeKemoMemSub. 0, -1 or the library's code.
int32_t generateFieldsBlobFromArchive(const ArchiveObj *archive, void **buffer, uint32_t *length);
