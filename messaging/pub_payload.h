// Publication, subscription and session payloads: the subscription item
// (operations 9, 14, and 11 per subscription), the session epoch, the
// publication item (operation 8 behind a committed transaction, 9 in the
// answer to a subscription), the database-version notice (69), the gap
// acknowledgement and the publication-invalid notice. Every function puts or
// gets into the current operation, which the caller started. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/archive/archive.h"

constexpr uint64_t PUB_OP_PUBLISH = 8;
constexpr uint64_t PUB_OP_SUBSCRIBE = 9;
constexpr uint64_t PUB_OP_ALL_SUBSCRIBE = 11;
constexpr uint64_t PUB_OP_UNSUBSCRIBE = 14;
constexpr uint64_t PUB_OP_DB_VERSION = 69;

constexpr uint32_t PUB_TAG_RESULT = 1;
constexpr uint32_t PUB_TAG_DBID = 3;
constexpr uint32_t PUB_TAG_SESSION_EPOCH = 4;
constexpr uint32_t PUB_TAG_TABLE = 5;
constexpr uint32_t PUB_TAG_NODE = 15;
constexpr uint32_t PUB_TAG_SID = 16;
constexpr uint32_t PUB_TAG_REGISTERED_VERSION = 17;
constexpr uint32_t PUB_TAG_VERSION = 18;
constexpr uint32_t PUB_TAG_SITE = 20;
constexpr uint32_t PUB_TAG_DB_VERSION = 44;
constexpr uint32_t PUB_TAG_DB_NAME = 51;

// The database name of a subscription that names none (the database is then
// known by its id), and of every publication.
constexpr const char *KEMO_DB_DEFAULT_NAME = "KEMO_DB_DEFAULT_NAME";
constexpr uint32_t SUB_SITE_SIZE = 32;

// One subscription as read from a request; strings point into its archive.
struct SubInfo {
  uint16_t nodeId;           // tag 15
  uint16_t sid;              // tag 16
  int32_t dbId;              // tag 3
  uint64_t dbPubVersion;     // tag 44
  const char *tableName;     // tag 5
  uint64_t tablePubVersion;  // tag 18
  char site[SUB_SITE_SIZE];  // from the message, not the payload
  const char *dbName;        // tag 51, read by IArchivePubNameInfo
};
static_assert(sizeof(SubInfo) == 72, "SubInfo is 72 bytes");
static_assert(offsetof(SubInfo, dbPubVersion) == 8);
static_assert(offsetof(SubInfo, tableName) == 16);
static_assert(offsetof(SubInfo, site) == 32);
static_assert(offsetof(SubInfo, dbName) == 64);

// Subscription item; the status.
int32_t OArchiveSubinfo(ArchiveObj *archive, SubInfo subInfo);
int32_t IArchiveSubinfo(ArchiveObj *archive, SubInfo *subInfo);
// Tag 51. Absent: *name is KEMO_DB_DEFAULT_NAME and the non-zero status is
// returned; the caller clears the archive's error.
int32_t IArchivePubNameInfo(ArchiveObj *archive, const char **name);
// Tag 4. Absent: *epoch is 0 and the non-zero status is returned; the caller
// clears the archive's error.
int32_t OArchiveSessionEpoch(ArchiveObj *archive, uint64_t epoch);
int32_t IArchiveSessionEpoch(ArchiveObj *archive, uint64_t *epoch);

// Publication item (and the answer to a subscription, with version 0).
int32_t OArchivePubInfo(ArchiveObj *archive, int32_t dbId, const char *dbName, const char *table,
                        uint64_t registeredVersion, uint64_t version);
int32_t IArchivePubInfo(ArchiveObj *archive, int32_t *dbId, const char **table, uint64_t *registeredVersion,
                        uint64_t *version);

// Database-version notice.
int32_t OArchiveSyncDbInfo(ArchiveObj *archive, int32_t dbId, const char *table, uint64_t version);
int32_t IArchiveSyncDbInfo(ArchiveObj *archive, int32_t *dbId, uint64_t *version);
int32_t IArchiveSyncTblName(ArchiveObj *archive, const char **table);

// Acknowledgement of a publication with a gap: result and the version the
// client holds.
int32_t OArchiveRedoAck(ArchiveObj *archive, int32_t result, int64_t version);
int32_t IArchiveRedoAck(ArchiveObj *archive, int32_t *result, int64_t *version);

// Publication-invalid notice; the writer may put into a fresh archive without
// starting an operation (the items then form its first operation).
int32_t OArchivePubInvalidNotify(ArchiveObj *archive, int32_t dbId, const char *table);
int32_t IArchivePubInvalidNotify(ArchiveObj *archive, int32_t *dbId, const char **table);

// Client side: tag 20 site (clears the error when absent) and tag 5 table.
int32_t IArchiveSiteinfo(ArchiveObj *archive, const char **site);
int32_t IArchiveObjTable(ArchiveObj *archive, const char **table);
