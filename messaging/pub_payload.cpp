// Publication, subscription and session payloads: puts and gets into the
// current operation with one status check each. Stateless; any thread, one
// thread per archive; no lock.
#include "messaging/pub_payload.h"

#include "platform/dbg_log.h"

// One code per payload family, shared by its writer and reader; the text tells the direction. The
// code also separates equal texts: "get archive pub info failed." is logged for both the
// publication item and the database-version notice.
constexpr uint32_t SUB_LOG_CODE = 359;
constexpr uint32_t SESSION_LOG_CODE = 360;
constexpr uint32_t PUB_LOG_CODE = 361;
constexpr uint32_t SYNC_LOG_CODE = 362;
constexpr uint32_t REDO_LOG_CODE = 363;
constexpr uint32_t INVALID_LOG_CODE = 364;

// The single status check of a put or get; failures logged at error level.
static int32_t checkStatus(ArchiveObj *archive, uint32_t code, const char *text) {
  // The callers drop the results of their puts and gets and ask once at the end, which works
  // because the archive keeps its error until clearError. It also means that an error left by an
  // earlier call is reported by the next one, even if its own items were fine.
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOGC(LOG_LEVEL_ERR, code, "%s", text);
  }
  return status;
}

// The struct is passed by value, but its strings are still the caller's pointers. The site is not
// put, as it does not travel in the payload.
int32_t OArchiveSubinfo(ArchiveObj *archive, SubInfo subInfo) {
  if (archive == nullptr) return -1;
  const ArchiveOps *ops = archive->ops;
  ops->putU16(archive, PUB_TAG_NODE, subInfo.nodeId);
  ops->putU16(archive, PUB_TAG_SID, subInfo.sid);
  ops->putI32(archive, PUB_TAG_DBID, subInfo.dbId);
  ops->putStr(archive, PUB_TAG_DB_NAME, subInfo.dbName);
  ops->putStr(archive, PUB_TAG_TABLE, subInfo.tableName);
  ops->putU64(archive, PUB_TAG_VERSION, subInfo.tablePubVersion);
  ops->putU64(archive, PUB_TAG_DB_VERSION, subInfo.dbPubVersion);
  return checkStatus(archive, SUB_LOG_CODE, "set archive sub info failed.");
}

// Leaves dbName and site as they were. Tag 51 is left to IArchivePubNameInfo, so that an item
// without a database name does not fail here. After a failure some fields may be set and others
// not, so the struct should be used only when the status is 0.
int32_t IArchiveSubinfo(ArchiveObj *archive, SubInfo *subInfo) {
  if (archive == nullptr || subInfo == nullptr) return -1;
  const ArchiveOps *ops = archive->ops;
  ops->getU16(archive, PUB_TAG_NODE, &subInfo->nodeId);
  ops->getU16(archive, PUB_TAG_SID, &subInfo->sid);
  ops->getI32(archive, PUB_TAG_DBID, &subInfo->dbId);
  ops->getStr(archive, PUB_TAG_TABLE, &subInfo->tableName);
  ops->getU64(archive, PUB_TAG_VERSION, &subInfo->tablePubVersion);
  ops->getU64(archive, PUB_TAG_DB_VERSION, &subInfo->dbPubVersion);
  return checkStatus(archive, SUB_LOG_CODE, "get archive sub info failed.");
}

// Call it after IArchiveSubinfo has succeeded: an error still held by the archive would look like
// a missing name and select the default, even if tag 51 is there.
int32_t IArchivePubNameInfo(ArchiveObj *archive, const char **name) {
  if (archive == nullptr || name == nullptr) return -1;
  archive->ops->getStr(archive, PUB_TAG_DB_NAME, name);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    // Logged at info level, not as an error, since items without a name are an accepted form. The
    // name is usable after this although the status returned is not 0.
    KEMO_LOGC(LOG_LEVEL_INFO, SUB_LOG_CODE, "get archive pub name info failed, set default name.");
    *name = KEMO_DB_DEFAULT_NAME;
  }
  return status;
}

// Puts a single item into the operation already open, normally behind the subscription item, so it
// must come before the next operation is started.
int32_t OArchiveSessionEpoch(ArchiveObj *archive, uint64_t epoch) {
  if (archive == nullptr) return -1;
  archive->ops->putU64(archive, PUB_TAG_SESSION_EPOCH, epoch);
  return checkStatus(archive, SESSION_LOG_CODE, "set archive session epoch failed.");
}

int32_t IArchiveSessionEpoch(ArchiveObj *archive, uint64_t *epoch) {
  if (archive == nullptr || epoch == nullptr) return -1;
  archive->ops->getU64(archive, PUB_TAG_SESSION_EPOCH, epoch);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    // Debug level, because a request without an epoch is accepted too. Callers see 0 both for a
    // missing epoch and for one sent as 0; the status tells them apart.
    KEMO_LOGC(LOG_LEVEL_DBG, SESSION_LOG_CODE, "get archive session epoch failed.");
    *epoch = 0;
  }
  return status;
}

// The put order fixes the bytes, and the payload-publication seed pins them for operation 8, so
// reordering these lines fails that test.
int32_t OArchivePubInfo(ArchiveObj *archive, int32_t dbId, const char *dbName, const char *table,
                        uint64_t registeredVersion, uint64_t version) {
  if (archive == nullptr) return -1;
  const ArchiveOps *ops = archive->ops;
  ops->putI32(archive, PUB_TAG_DBID, dbId);
  ops->putStr(archive, PUB_TAG_DB_NAME, dbName);
  ops->putStr(archive, PUB_TAG_TABLE, table);
  ops->putU64(archive, PUB_TAG_REGISTERED_VERSION, registeredVersion);
  ops->putU64(archive, PUB_TAG_VERSION, version);
  return checkStatus(archive, PUB_LOG_CODE, "set archive pub info failed.");
}

// Checks the archive alone for null; the four output pointers go straight to the gets. The
// database name that the writer puts is not read, as the id identifies the database.
int32_t IArchivePubInfo(ArchiveObj *archive, int32_t *dbId, const char **table, uint64_t *registeredVersion,
                        uint64_t *version) {
  if (archive == nullptr) return -1;
  const ArchiveOps *ops = archive->ops;
  ops->getI32(archive, PUB_TAG_DBID, dbId);
  ops->getStr(archive, PUB_TAG_TABLE, table);
  ops->getU64(archive, PUB_TAG_REGISTERED_VERSION, registeredVersion);
  ops->getU64(archive, PUB_TAG_VERSION, version);
  return checkStatus(archive, PUB_LOG_CODE, "get archive pub info failed.");
}

// Puts the version ahead of the table, unlike the publication item. The payload-subscription seed
// holds this order.
int32_t OArchiveSyncDbInfo(ArchiveObj *archive, int32_t dbId, const char *table, uint64_t version) {
  if (archive == nullptr) return -1;
  archive->ops->putI32(archive, PUB_TAG_DBID, dbId);
  archive->ops->putU64(archive, PUB_TAG_VERSION, version);
  archive->ops->putStr(archive, PUB_TAG_TABLE, table);
  return checkStatus(archive, SYNC_LOG_CODE, "set archive ack failed.");
}

// Does not read the table name the writer also puts; a caller that needs it calls
// IArchiveSyncTblName on the same operation.
int32_t IArchiveSyncDbInfo(ArchiveObj *archive, int32_t *dbId, uint64_t *version) {
  if (archive == nullptr) return -1;
  archive->ops->getI32(archive, PUB_TAG_DBID, dbId);
  archive->ops->getU64(archive, PUB_TAG_VERSION, version);
  return checkStatus(archive, SYNC_LOG_CODE, "get archive pub info failed.");
}

int32_t IArchiveSyncTblName(ArchiveObj *archive, const char **table) {
  if (archive == nullptr) return -1;
  archive->ops->getStr(archive, PUB_TAG_TABLE, table);
  return checkStatus(archive, SYNC_LOG_CODE, "get archive table info failed.");
}

// The version is signed here, while the publication item puts an unsigned one under the same tag.
// IArchiveRedoAck reads it with getI64 to match, so the two have to change together.
int32_t OArchiveRedoAck(ArchiveObj *archive, int32_t result, int64_t version) {
  if (archive == nullptr) return -1;
  archive->ops->putI32(archive, PUB_TAG_RESULT, result);
  archive->ops->putI64(archive, PUB_TAG_REGISTERED_VERSION, version);
  return checkStatus(archive, REDO_LOG_CODE, "set archive ack failed.");
}

int32_t IArchiveRedoAck(ArchiveObj *archive, int32_t *result, int64_t *version) {
  if (archive == nullptr) return -1;
  archive->ops->getI32(archive, PUB_TAG_RESULT, result);
  archive->ops->getI64(archive, PUB_TAG_REGISTERED_VERSION, version);
  return checkStatus(archive, REDO_LOG_CODE, "get archive ack failed.");
}

int32_t OArchivePubInvalidNotify(ArchiveObj *archive, int32_t dbId, const char *table) {
  if (archive == nullptr) return -1;
  archive->ops->putI32(archive, PUB_TAG_DBID, dbId);
  archive->ops->putStr(archive, PUB_TAG_TABLE, table);
  return checkStatus(archive, INVALID_LOG_CODE, "set archive pub invalid notify failed.");
}

// The table name is set by getStr without a copy made here, and there is no default for a missing
// one; use both outputs only when the status is 0.
int32_t IArchivePubInvalidNotify(ArchiveObj *archive, int32_t *dbId, const char **table) {
  if (archive == nullptr) return -1;
  archive->ops->getI32(archive, PUB_TAG_DBID, dbId);
  archive->ops->getStr(archive, PUB_TAG_TABLE, table);
  return checkStatus(archive, INVALID_LOG_CODE, "get archive pub invalid notify failed.");
}

// No default is stored when the site is missing, unlike in IArchivePubNameInfo, so the caller has
// to go by the status before using *site.
int32_t IArchiveSiteinfo(ArchiveObj *archive, const char **site) {
  if (archive == nullptr) return -1;
  archive->ops->getStr(archive, PUB_TAG_SITE, site);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOGC(LOG_LEVEL_ERR, SUB_LOG_CODE, "get archive sub info failed.");
    // The status was saved above, so the caller still learns of the failure, while later gets on
    // the archive start without this error. The other readers here leave the clearing to their
    // caller.
    archive->ops->clearError(archive);
  }
  return status;
}

int32_t IArchiveObjTable(ArchiveObj *archive, const char **table) {
  if (archive == nullptr) return -1;
  archive->ops->getStr(archive, PUB_TAG_TABLE, table);
  if (archive->ops->status(archive) != 0) {
    KEMO_LOGC(LOG_LEVEL_ERR, SUB_LOG_CODE, "get archive table type  failed.");
    // Any failure becomes -1 instead of the archive's own status, and the error stays set in the
    // archive.
    return -1;
  }
  return 0;
}
