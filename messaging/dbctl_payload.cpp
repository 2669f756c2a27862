// Database-control payloads. Writers start their operation, put every item and
// read the archive's status once; readers get the items of the current
// operation, read the status once, and refuse a name that could leave its
// directory or does not fit its field. Stateless, no lock; an archive is used
// by one thread at a time.
#include "messaging/dbctl_payload.h"

#include <cstring>

#include "messaging/scan_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"

namespace {

// ---- writing ---------------------------------------------------------------------------

// Starts operation opcode in a newly created archive; null (archive freed)
// when either step fails.
ArchiveObj *startNewArchive(ArchiveObj *archive, uint64_t opcode, const char *what) {
  // The null test comes first so that a create call can stand directly in the argument list: its
  // failure is logged here and the caller has one result to test. From this call on the archive
  // belongs to this function until it is returned.
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create archive failed when %s.", what);
    return nullptr;
  }
  int32_t ret = OArchiveStartObjOper(archive, opcode);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start archive failed (error code:%d) when %s.", ret, what);
    // The caller gets only null back and has no pointer left to free, so the archive would leak if
    // it were not released here.
    freeArchiveObj(archive);
    return nullptr;
  }
  return archive;
}

// The builder's last step: the archive, or null (archive freed) on a bad status.
ArchiveObj *finishNewArchive(ArchiveObj *archive, int32_t status, const char *what) {
  // status is what the writer read from the archive after its puts. After this call only the
  // returned pointer may be used: with a status of -1, the archive passed in is already gone.
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "set db des archive failed (error code:%d) when %s.", status, what);
    freeArchiveObj(archive);
    return nullptr;
  }
  return archive;
}

// The results of the put and get calls are not looked at in this code; an error stays in the
// archive and shows here. A reader that left this call out would take the initial value of a
// missing item for real data.
int32_t statusOf(const ArchiveObj *archive) { return archive->ops->status(archive); }

// ---- reading ---------------------------------------------------------------------------

int32_t readStatus(ArchiveObj *archive, const char *what) {
  // One read covers the gets made before it, so the log names the payload but not the item that
  // failed. The status goes back unchanged, which is why callers compare with 0 and not with -1.
  int32_t status = statusOf(archive);
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "parse %s archive failed (error code:%d).", what, status);
  }
  return status;
}

// The name itself is not logged: it may hold anything.
int32_t checkName(const char *name, size_t fieldSize, const char *what) {
  // fieldSize counts the terminating zero. For a field of 64 bytes the longest name is 63, which
  // is the number the log prints. copyName relies on this limit, so the check has to use the size
  // of the field that is filled later.
  if (!isKemoNameSafe(name, fieldSize)) {
    KEMO_LOG(LOG_LEVEL_WARN, "refuse %s: empty, longer than %zu bytes or not a plain name.", what,
             fieldSize - 1);
    return -1;
  }
  return 0;
}

// The looser check, for values such as paths and lists that are not plain names. A value used as a
// database or table name goes through checkName instead.
int32_t checkText(const char *text, size_t fieldSize, const char *what) {
  if (!isKemoTextFit(text, fieldSize)) {
    KEMO_LOG(LOG_LEVEL_WARN, "refuse %s: empty or longer than %zu bytes.", what, fieldSize - 1);
    return -1;
  }
  return 0;
}

// Moves on to the next operation and drops its opcode. A reader that has to tell operations apart
// calls IArchiveStartObjOper itself, as IArchiveUpgradeTableCommonInfo does.
int32_t startNextOper(ArchiveObj *archive) {
  uint64_t opcode = 0;
  int32_t ret = IArchiveStartObjOper(archive, &opcode);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start archive failed (error code:%d).", ret);
  }
  return ret;
}

// Copies a checked name into a caller's field of fieldSize bytes.
void copyName(char *dest, size_t fieldSize, const char *name) {
  // The whole field is cleared first, so no old bytes remain behind a short name. dest must
  // therefore really have fieldSize bytes, even when the name has three letters.
  memset_s(dest, fieldSize, 0, fieldSize);
  // The name has passed checkName or checkText with the same fieldSize, so its length is at most
  // fieldSize - 1 and the terminator still fits.
  strncpy_s(dest, fieldSize, name, strlen(name));
}

// Builds {operation opcode} with one item put by put(); null on failure.
template <typename Put>
ArchiveObj *buildSimple(ArchiveObj *archive, uint64_t opcode, const char *what, Put put) {
  // The archive is handed over with this call. Its result replaces the old pointer, so the freed
  // archive cannot be used by mistake after a failed start. put is a callable that takes the
  // archive and returns its status.
  archive = startNewArchive(archive, opcode, what);
  if (archive == nullptr) {
    return nullptr;
  }
  // put runs as an argument, before finishNewArchive is entered, so the status passed in already
  // covers the items.
  return finishNewArchive(archive, put(archive), what);
}

}  // namespace

// ---- create database -----------------------------------------------------------------

int32_t OArchiveCreateDBDes(ArchiveObj *archive, const char *name, const char *type) {
  // The writer adds to the operation its caller has started and leaves the archive with the
  // caller, also on failure. That lets several writers fill one operation, as createDbDesArch
  // does.
  if (archive == nullptr) {
    return -1;
  }
  // IArchiveCreateDBDes gets the same two tags in the same order; an item added here has to be
  // added there too.
  archive->ops->putStr(archive, DBCTL_TAG_DB_TYPE, type);
  archive->ops->putStr(archive, DBCTL_TAG_DB_NAME, name);
  return statusOf(archive);
}

// Second part of the create request. The flag is written in both cases, but the rest depends on
// it, so parentName and tableList may be null for an ordinary database.
int32_t OArchiveCreateViewDBDes(ArchiveObj *archive, int32_t viewFlag, const char *parentName,
                                int32_t viewMode, const char *tableList) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putI32(archive, DBCTL_TAG_VIEW_FLAG, viewFlag);
  // The reader stops after the flag under the same condition. If the two tests differed, it would
  // ask for items that were not written and fail with a bad status.
  if (viewFlag == DBCTL_VIEW_DB_FLAG) {
    archive->ops->putStr(archive, DBCTL_TAG_VIEW_PARENT, parentName);
    archive->ops->putI32(archive, DBCTL_TAG_VIEW_MODE, viewMode);
    archive->ops->putStr(archive, DBCTL_TAG_VIEW_TABLES, tableList);
  }
  return statusOf(archive);
}

// Last part of the create request. Its reader accepts a request without this item and then reports
// 0.
int32_t OArchiveCreateDBVirModeDes(ArchiveObj *archive, int32_t virtualOption) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putI32(archive, DBCTL_TAG_VIR_OPTION, virtualOption);
  return statusOf(archive);
}

// Builds one operation from three writers, reading the status after each so that the log tells
// which part failed. The finished archive belongs to the caller, who frees it; null means that
// nothing is left to free.
ArchiveObj *createDbDesArch(const char *name, const char *type, int32_t viewFlag, const char *parentName,
                            int32_t viewMode, const char *tableList, int32_t virtualOption) {
  if (name == nullptr || type == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when create db description.");
    return nullptr;
  }
  ArchiveObj *archive =
      startNewArchive(createArchiveObjWithItemNum(26), DBCTL_OP_CREATE_DB, "create db description");
  if (archive == nullptr) {
    return nullptr;
  }
  int32_t ret = OArchiveCreateDBDes(archive, name, type);
  // finishNewArchive also serves as the failure exit: with a non-zero ret it logs, frees the
  // archive and returns null. Returning at once keeps the next writer off the freed archive.
  if (ret != 0) {
    return finishNewArchive(archive, ret, "create db description");
  }
  ret = OArchiveCreateViewDBDes(archive, viewFlag, parentName, viewMode, tableList);
  if (ret != 0) {
    return finishNewArchive(archive, ret, "create view db description");
  }
  ret = OArchiveCreateDBVirModeDes(archive, virtualOption);
  return finishNewArchive(archive, ret, "create rv db mode description");
}

// Works on locals and hands the values out only after both checks, so a failed call leaves *name
// and *type as they were. The result is 0, the archive's own status, or -1 for a null argument or
// a refused value.
int32_t IArchiveCreateDBDes(ArchiveObj *archive, const char **name, const char **type) {
  if (archive == nullptr || name == nullptr || type == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get create db description.");
    return -1;
  }
  const char *nameValue = nullptr;
  const char *typeValue = nullptr;
  archive->ops->getStr(archive, DBCTL_TAG_DB_TYPE, &typeValue);
  archive->ops->getStr(archive, DBCTL_TAG_DB_NAME, &nameValue);
  int32_t status = readStatus(archive, "create db");
  if (status != 0) {
    return status;
  }
  // The name must be a plain name, the type only has to fit. Both use KEMO_NAME_DB_FIELD because
  // getCreateDbDesFromArchBuff copies both into fields of that size; a larger limit here would
  // break those copies.
  if (checkName(nameValue, KEMO_NAME_DB_FIELD, "db name") != 0 ||
      checkText(typeValue, KEMO_NAME_DB_FIELD, "db type") != 0) {
    return -1;
  }
  *name = nameValue;
  *type = typeValue;
  return 0;
}

// Call it after IArchiveCreateDBDes has returned 0. The clearError below wipes whatever error the
// archive holds, so one left over from the name or type would be lost here.
int32_t IArchiveCreateViewDBDes(ArchiveObj *archive, int32_t *viewFlag, const char **parentName,
                                int32_t *viewMode, const char **tableList) {
  if (archive == nullptr || viewFlag == nullptr || parentName == nullptr || viewMode == nullptr ||
      tableList == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get create view db description.");
    return -1;
  }
  int32_t flag = 0;
  archive->ops->getI32(archive, DBCTL_TAG_VIEW_FLAG, &flag);
  // The flag gets a status read of its own, before the view items are asked for. That way a
  // missing flag means an ordinary database, while a missing parent or table list is still an
  // error.
  if (statusOf(archive) != 0) {
    // An ordinary database: the flag is optional.
    archive->ops->clearError(archive);
    // Whatever the failed get may have left in flag must not select the view branch.
    flag = 0;
  }
  *viewFlag = flag;
  *parentName = nullptr;
  *viewMode = 0;
  *tableList = nullptr;
  // The outputs already hold their defaults here, so an ordinary database returns with null
  // strings and mode 0. When a view item fails further down, *viewFlag has been set although the
  // call fails; callers must go by the result first.
  if (flag != DBCTL_VIEW_DB_FLAG) {
    return 0;
  }
  const char *parent = nullptr;
  const char *tables = nullptr;
  int32_t mode = 0;
  archive->ops->getStr(archive, DBCTL_TAG_VIEW_PARENT, &parent);
  archive->ops->getI32(archive, DBCTL_TAG_VIEW_MODE, &mode);
  archive->ops->getStr(archive, DBCTL_TAG_VIEW_TABLES, &tables);
  int32_t status = readStatus(archive, "create view db");
  if (status != 0) {
    return status;
  }
  // The parent is a database name too and gets the same check as the name of the new database. The
  // table list is a text with a limit of its own.
  if (checkName(parent, KEMO_NAME_DB_FIELD, "view parent db name") != 0 ||
      checkText(tables, DBCTL_VIEW_TABLES_SIZE, "view table list") != 0) {
    return -1;
  }
  *parentName = parent;
  *viewMode = mode;
  *tableList = tables;
  return 0;
}

// Reads an optional item. Only a null argument gives -1; a missing item gives 0 with option 0.
int32_t IArchiveCreateDBVirModeDes(ArchiveObj *archive, int32_t *virtualOption) {
  if (archive == nullptr || virtualOption == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get db vir mode description.");
    return -1;
  }
  int32_t option = 0;
  archive->ops->getI32(archive, DBCTL_TAG_VIR_OPTION, &option);
  int32_t status = statusOf(archive);
  if (status != 0) {
    // Logged as information, not as a warning, because a request without the item is accepted. The
    // error is then cleared so that it does not show up in the next status read.
    KEMO_LOG(LOG_LEVEL_INFO, "get db vir mode des archive  (ret code:%d).", status);
    archive->ops->clearError(archive);
    option = 0;
  }
  *virtualOption = option;
  return 0;
}

// Combines the three readers for a serialised request. nameOut and typeOut, and parentOut for a
// view, must each have KEMO_NAME_DB_FIELD bytes. The view mode and the table list are read and
// checked but not handed out.
int32_t getCreateDbDesFromArchBuff(const void *buffer, uint32_t length, char *nameOut, char *typeOut,
                                   int32_t *viewFlagOut, char *parentOut, int32_t *virtualOptionOut) {
  // parentOut is not tested here because it may be null for an ordinary database. Whether it is
  // needed is known once the flag has been read; a view request with a null parentOut is then
  // refused.
  if (buffer == nullptr || nameOut == nullptr || typeOut == nullptr || viewFlagOut == nullptr ||
      virtualOptionOut == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get create db description.");
    return -1;
  }
  ArchiveObj *archive = deserArchiveObj(buffer, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get create db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  const char *name = nullptr;
  const char *type = nullptr;
  const char *parent = nullptr;
  const char *tables = nullptr;
  int32_t viewFlag = 0;
  int32_t viewMode = 0;
  int32_t option = 0;
  // Stays -1 unless the last branch is reached. The branches all run on to the single
  // freeArchiveObj below, so none of them may return early.
  int32_t ret = -1;
  if (IArchiveCreateDBDes(archive, &name, &type) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "get create db des from archive buff fail, can not get storage type and db name");
  } else if (IArchiveCreateViewDBDes(archive, &viewFlag, &parent, &viewMode, &tables) != 0 ||
             (viewFlag == DBCTL_VIEW_DB_FLAG && parentOut == nullptr)) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "get create view db des from archive buff fail, can not get storage type and db name");
  } else {
    // The result can be ignored: both arguments are non-null here, and a missing item is reported
    // as option 0.
    IArchiveCreateDBVirModeDes(archive, &option);
    // The copies are made after the last check, so a refused request leaves the caller's buffers
    // untouched, and before the archive is freed, since the strings were obtained from it.
    copyName(nameOut, KEMO_NAME_DB_FIELD, name);
    copyName(typeOut, KEMO_NAME_DB_FIELD, type);
    if (viewFlag == DBCTL_VIEW_DB_FLAG) {
      copyName(parentOut, KEMO_NAME_DB_FIELD, parent);
    }
    *viewFlagOut = viewFlag;
    *virtualOptionOut = option;
    ret = 0;
  }
  freeArchiveObj(archive);
  return ret;
}

// ---- delete database -----------------------------------------------------------------

int32_t OArchiveDelDBDes(ArchiveObj *archive, const char *name) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putStr(archive, DBCTL_TAG_DB_NAME, name);
  return statusOf(archive);
}

// The lambda captures name by reference. That works because buildSimple runs it before returning
// and does not keep it.
ArchiveObj *deleteDbDesArch(const char *name) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when create delete db description.");
    return nullptr;
  }
  return buildSimple(createArchiveObj(), DBCTL_OP_DELETE_DB, "create delete db description",
                     [&](ArchiveObj *archive) { return OArchiveDelDBDes(archive, name); });
}

// Tag 20 of the current operation as a database name.
static int32_t getDbNameItem(ArchiveObj *archive, const char **name, const char *what) {
  if (archive == nullptr || name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get description of %s.", what);
    return -1;
  }
  // Shared by the delete and open readers, which differ only in the text for the log. The value
  // stays local until it has passed the check.
  const char *value = nullptr;
  archive->ops->getStr(archive, DBCTL_TAG_DB_NAME, &value);
  int32_t status = readStatus(archive, what);
  if (status != 0) {
    return status;
  }
  if (checkName(value, KEMO_NAME_DB_FIELD, "db name") != 0) {
    return -1;
  }
  *name = value;
  return 0;
}

// Reads from the operation that is current now. Use getDelDbDesArch when the operation still has
// to be started.
int32_t IArchiveDelDBDes(ArchiveObj *archive, const char **name) {
  return getDbNameItem(archive, name, "delete db");
}

// Starts an operation before reading, so a second call on the same archive goes on to the
// following operation instead of repeating the first. Failures are reduced to -1: a status of 7
// from the item read comes back as -1.
int32_t getDelDbDesArch(ArchiveObj *archive, const char **name) {
  if (archive == nullptr || name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get description of delete db.");
    return -1;
  }
  if (startNextOper(archive) != 0) {
    return -1;
  }
  return IArchiveDelDBDes(archive, name) == 0 ? 0 : -1;
}

// nameOut must have KEMO_NAME_DB_FIELD bytes and is written only on success. Unlike
// getDelDbDesArch, this call leaves the caller no archive to keep alive.
int32_t getDelDbDesFromArchBuff(const void *buffer, uint32_t length, char *nameOut) {
  if (buffer == nullptr || nameOut == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get description of delete db.");
    return -1;
  }
  ArchiveObj *archive = deserArchiveObj(buffer, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get delete db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  const char *name = nullptr;
  int32_t ret = getDelDbDesArch(archive, &name);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "get delete db des from archive buff fail, can not get storage type and db name");
  } else {
    // Copied before the free below, because name was obtained from the archive.
    copyName(nameOut, KEMO_NAME_DB_FIELD, name);
  }
  freeArchiveObj(archive);
  return ret;
}

// ---- open database -------------------------------------------------------------------

int32_t OArchiveOpenDBDes(ArchiveObj *archive, const char *name) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putStr(archive, DBCTL_TAG_DB_NAME, name);
  return statusOf(archive);
}

// Carries the same single item as the delete request; the opcode alone tells the two apart.
ArchiveObj *openDbDesArch(const char *name) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when create open db description.");
    return nullptr;
  }
  return buildSimple(createArchiveObj(), DBCTL_OP_OPEN_DB, "create open db description",
                     [&](ArchiveObj *archive) { return OArchiveOpenDBDes(archive, name); });
}

// The caller must have started the operation. The name gets the same check as in a delete request.
int32_t IArchiveOpenDBDes(ArchiveObj *archive, const char **name) {
  return getDbNameItem(archive, name, "open db");
}

// ---- close and flush database ----------------------------------------------------------

static int32_t putDbIdItem(ArchiveObj *archive, int32_t dbId) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putI32(archive, DBCTL_TAG_DB_ID, dbId);
  return statusOf(archive);
}

// The result is the archive's status unchanged, and *dbId is written only when it is 0. Only the
// item's presence is tested: whether a database with this id exists is for the caller to find out.
static int32_t getDbIdItem(ArchiveObj *archive, int32_t *dbId, const char *what) {
  if (archive == nullptr || dbId == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get description of %s.", what);
    return -1;
  }
  int32_t value = 0;
  archive->ops->getI32(archive, DBCTL_TAG_DB_ID, &value);
  int32_t status = readStatus(archive, what);
  if (status == 0) {
    *dbId = value;
  }
  return status;
}

// Starts the next operation, then reads its database id; 0 or -1.
static int32_t getNextDbIdItem(ArchiveObj *archive, int32_t *dbId, const char *what) {
  if (archive == nullptr || dbId == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get description of %s.", what);
    return -1;
  }
  // Starting comes after the null checks, so a call with a bad argument does not use up an
  // operation.
  if (startNextOper(archive) != 0) {
    return -1;
  }
  return getDbIdItem(archive, dbId, what) == 0 ? 0 : -1;
}

// Reads the database id of the first operation of a serialised request; 0 or -1.
static int32_t getDbIdFromBuff(const void *buffer, uint32_t length, int32_t *dbId, const char *what) {
  if (buffer == nullptr || dbId == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get description of %s.", what);
    return -1;
  }
  ArchiveObj *archive = deserArchiveObj(buffer, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get %s des from archive buff fail, can not deserialize buff.", what);
    return -1;
  }
  // The id is a plain number, copied into *dbId by this call, so the archive can be freed below
  // without any string copy.
  int32_t ret = getDbIdItem(archive, dbId, what) == 0 ? 0 : -1;
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get %s des from archive buff fail, can not get storage type and db name", what);
  }
  freeArchiveObj(archive);
  return ret;
}

// Close and flush requests have the same item and go through the same helpers. A change to
// putDbIdItem or getDbIdItem therefore changes both messages.
int32_t OArchiveCloseDBDes(ArchiveObj *archive, int32_t dbId) { return putDbIdItem(archive, dbId); }

// Every int32_t is written as it is, so there is no argument check; null comes back only when the
// archive fails.
ArchiveObj *closeDbDesArch(int32_t dbId) {
  return buildSimple(createArchiveObj(), DBCTL_OP_CLOSE_DB, "create close db description",
                     [&](ArchiveObj *archive) { return OArchiveCloseDBDes(archive, dbId); });
}

// For an operation that is already started; the archive's own status may come back, not just -1.
int32_t IArchiveCloseDBDes(ArchiveObj *archive, int32_t *dbId) {
  return getDbIdItem(archive, dbId, "close db");
}

// For an archive with its operation still to be started. Failures come back as -1, and *dbId is
// then unchanged.
int32_t getCloseDbDesArch(ArchiveObj *archive, int32_t *dbId) {
  if (dbId == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get description of close db.");
    return -1;
  }
  return getNextDbIdItem(archive, dbId, "close db");
}

// For a request that is still a byte buffer. The temporary archive is created and freed inside the
// helper, so the caller keeps only its buffer.
int32_t getCloseDbDesFromArchBuff(const void *buffer, uint32_t length, int32_t *dbId) {
  return getDbIdFromBuff(buffer, length, dbId, "close db");
}

int32_t OArchiveFlushDBDes(ArchiveObj *archive, int32_t dbId) { return putDbIdItem(archive, dbId); }

ArchiveObj *flushDbDesArch(int32_t dbId) {
  return buildSimple(createArchiveObj(), DBCTL_OP_FLUSH_DB, "create flush db description",
                     [&](ArchiveObj *archive) { return OArchiveFlushDBDes(archive, dbId); });
}

int32_t IArchiveFlushDBDes(ArchiveObj *archive, int32_t *dbId) {
  return getDbIdItem(archive, dbId, "flush db");
}

// The flush counterpart of getCloseDbDesArch: it starts the next operation before the id is read.
int32_t getFlushDbDesArch(ArchiveObj *archive, int32_t *dbId) {
  return getNextDbIdItem(archive, dbId, "flush db");
}

int32_t getFlushDbDesFromArchBuff(const void *buffer, uint32_t length, int32_t *dbId) {
  return getDbIdFromBuff(buffer, length, dbId, "flush db");
}

// ---- create table ----------------------------------------------------------------------

int32_t OArchiveTableDes(ArchiveObj *archive, const char *name) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putStr(archive, DBCTL_TAG_TABLE, name);
  return statusOf(archive);
}

// The payload holds nothing but the name under DBCTL_TAG_TABLE; columns are not part of it.
ArchiveObj *createTableDesArch(const char *name) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when create table description.");
    return nullptr;
  }
  return buildSimple(createArchiveObj(), DBCTL_OP_CREATE_TABLE, "create table description",
                     [&](ArchiveObj *archive) { return OArchiveTableDes(archive, name); });
}

// Like the database name readers, but with the table tag and the limit KEMO_NAME_TABLE_FIELD, so a
// caller must size its copy by that constant. On failure *name is unchanged.
int32_t IArchiveTableDes(ArchiveObj *archive, const char **name) {
  if (archive == nullptr || name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get table description.");
    return -1;
  }
  const char *value = nullptr;
  archive->ops->getStr(archive, DBCTL_TAG_TABLE, &value);
  int32_t status = readStatus(archive, "create table");
  if (status != 0) {
    return status;
  }
  if (checkName(value, KEMO_NAME_TABLE_FIELD, "table name") != 0) {
    return -1;
  }
  *name = value;
  return 0;
}

// ---- database id -----------------------------------------------------------------------

int32_t addDbIdToArchive(ArchiveObj *archive, int32_t dbId, uint64_t opcode) {
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when add db id to archive.");
    return -1;
  }
  // The archive belongs to the caller and may hold earlier operations, so the failure paths here
  // only report and do not free it. That is the difference from startNewArchive.
  int32_t ret = OArchiveStartObjOper(archive, opcode);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start archive failed (error code:%d) when create db id description.", ret);
    return -1;
  }
  if (OArchiveDBIdDes(archive, dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "add db id to archive fail when create db id description.");
    return -1;
  }
  return 0;
}

// Creates the archive itself, so it is also the one to free it when addDbIdToArchive fails. The
// caller owns the result.
ArchiveObj *createDbIdDesArch(int32_t dbId, uint64_t opcode) {
  ArchiveObj *archive = createArchiveObj();
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create archive failed when create db id description.");
    return nullptr;
  }
  if (addDbIdToArchive(archive, dbId, opcode) != 0) {
    freeArchiveObj(archive);
    return nullptr;
  }
  return archive;
}

// ---- instance command ------------------------------------------------------------------

int32_t OArchiveImportInfo(ArchiveObj *archive, const char *name, uint32_t option) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putU32(archive, DBCTL_TAG_INST_OPTION, option);
  archive->ops->putStr(archive, DBCTL_TAG_INST_NAME, name);
  return statusOf(archive);
}

// The opcode is the caller's choice because several instance commands share this payload. The
// tests build the start, stop and restart commands with it, using opcodes 59, 58 and 60.
ArchiveObj *createProcInstanceArch(const char *name, uint32_t option, uint64_t opcode) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when create other serv import archive.");
    return nullptr;
  }
  return buildSimple(newArchiveObj(1, 5), opcode, "create instance command",
                     [&](ArchiveObj *archive) { return OArchiveImportInfo(archive, name, option); });
}

// Checks the name but passes the option on as it is, since its range belongs to the command. In
// the tests option 7 with opcode 83 gets through here and is then refused by the handler with -1.
int32_t IArchiveImportInfo(ArchiveObj *archive, const char **name, uint32_t *option) {
  if (archive == nullptr || name == nullptr || option == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get db import info.");
    return -1;
  }
  const char *value = nullptr;
  uint32_t opt = 0;
  archive->ops->getU32(archive, DBCTL_TAG_INST_OPTION, &opt);
  archive->ops->getStr(archive, DBCTL_TAG_INST_NAME, &value);
  // Read before the name is checked: after a failed get, value may still be null and the log
  // should name the archive error.
  int32_t status = readStatus(archive, "db import info");
  if (status != 0) {
    return status;
  }
  if (checkName(value, KEMO_NAME_DB_FIELD, "db name") != 0) {
    return -1;
  }
  *name = value;
  *option = opt;
  return 0;
}

// Starts the operation and then reads it. The opcode is dropped, so the caller must already know
// which command it is handling. Failures are reduced to -1.
int32_t getInstanceCmdFromArch(ArchiveObj *archive, const char **name, uint32_t *option) {
  if (archive == nullptr || name == nullptr || option == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get instance command.");
    return -1;
  }
  if (startNextOper(archive) != 0) {
    return -1;
  }
  return IArchiveImportInfo(archive, name, option) == 0 ? 0 : -1;
}

// ---- transfer info ---------------------------------------------------------------------

int32_t OArchiveDBInfo(ArchiveObj *archive, const char *path, const char *name, uint32_t option,
                       uint16_t nodeId) {
  if (archive == nullptr) {
    return -1;
  }
  // Four items in one operation; the reader fails as a whole if one of them cannot be read, so
  // none is optional.
  archive->ops->putStr(archive, DBCTL_TAG_XFER_PATH, path);
  archive->ops->putStr(archive, DBCTL_TAG_XFER_NAME, name);
  archive->ops->putU32(archive, DBCTL_TAG_XFER_OPTION, option);
  archive->ops->putU16(archive, DBCTL_TAG_XFER_NODE, nodeId);
  return statusOf(archive);
}

ArchiveObj *createDbInfoArch(const char *path, const char *name, uint32_t option, uint64_t opcode) {
  if (path == nullptr || name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when create db info archive.");
    return nullptr;
  }
  // The sender's node id is filled in here and is not a parameter, so a caller cannot put another
  // node's id in by mistake. It is read before the lambda, which captures it.
  uint16_t nodeId = getLocalNodeId();
  return buildSimple(newArchiveObj(1, 5), opcode, "create db info archive", [&](ArchiveObj *archive) {
    return OArchiveDBInfo(archive, path, name, option, nodeId);
  });
}

// The outputs are written together after the last check: a refused name also leaves *path, *option
// and *nodeId unchanged.
int32_t IArchiveDBInfo(ArchiveObj *archive, const char **path, const char **name, uint32_t *option,
                       uint16_t *nodeId) {
  if (archive == nullptr || path == nullptr || name == nullptr || option == nullptr || nodeId == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get db info.");
    return -1;
  }
  const char *pathValue = nullptr;
  const char *nameValue = nullptr;
  uint32_t opt = 0;
  uint16_t node = 0;
  archive->ops->getStr(archive, DBCTL_TAG_XFER_PATH, &pathValue);
  archive->ops->getStr(archive, DBCTL_TAG_XFER_NAME, &nameValue);
  archive->ops->getU32(archive, DBCTL_TAG_XFER_OPTION, &opt);
  archive->ops->getU16(archive, DBCTL_TAG_XFER_NODE, &node);
  int32_t status = readStatus(archive, "db info");
  if (status != 0) {
    return status;
  }
  // A path contains separators that a plain name may not have, so it is checked for length only,
  // against DBCTL_PATH_SIZE; the database name gets the strict check.
  if (checkText(pathValue, DBCTL_PATH_SIZE, "transfer path") != 0 ||
      checkName(nameValue, KEMO_NAME_DB_FIELD, "db name") != 0) {
    return -1;
  }
  *path = pathValue;
  *name = nameValue;
  *option = opt;
  *nodeId = node;
  return 0;
}

int32_t getDBInfoFromArch(ArchiveObj *archive, const char **path, const char **name, uint32_t *option,
                          uint16_t *nodeId) {
  // Only the archive is tested here, because it is used at once; IArchiveDBInfo tests the output
  // pointers.
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get db info.");
    return -1;
  }
  // Goes back before starting the operation, so the info can be read again from an archive that
  // has already been read. getInstanceCmdFromArch has no such step and takes the next operation.
  mvArchiveObjFristOperPos(archive);
  if (startNextOper(archive) != 0) {
    return -1;
  }
  return IArchiveDBInfo(archive, path, name, option, nodeId) == 0 ? 0 : -1;
}

// ---- metadata-database file fetch --------------------------------------------------------

int32_t OArchiveKemoCfgdbBackupFilenameDes(ArchiveObj *archive, const char *fileName, uint16_t nodeId) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putStr(archive, DBCTL_TAG_FETCH_FILE, fileName);
  archive->ops->putU16(archive, DBCTL_TAG_FETCH_NODE, nodeId);
  return statusOf(archive);
}

// The node id is a parameter here, whereas createDbInfoArch fills in the local one itself.
ArchiveObj *createKemoFetchCfgdbDesArch(const char *fileName, uint16_t nodeId) {
  if (fileName == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when create fetch cfgdb description.");
    return nullptr;
  }
  return buildSimple(
      createArchiveObjWithItemNum(5), DBCTL_OP_FETCH_CFGDB, "create fetch cfgdb description",
      [&](ArchiveObj *archive) { return OArchiveKemoCfgdbBackupFilenameDes(archive, fileName, nodeId); });
}

// The current operation must be the fetch request. Both outputs stay unchanged on failure, and the
// result may be the archive's own status.
int32_t IArchiveKemoCfgdbBackupFilenameDes(ArchiveObj *archive, const char **fileName, uint16_t *nodeId) {
  if (archive == nullptr || fileName == nullptr || nodeId == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check param fail when get fetch cfgdb description.");
    return -1;
  }
  const char *file = nullptr;
  uint16_t node = 0;
  archive->ops->getStr(archive, DBCTL_TAG_FETCH_FILE, &file);
  archive->ops->getU16(archive, DBCTL_TAG_FETCH_NODE, &node);
  int32_t status = readStatus(archive, "fetch cfgdb");
  if (status != 0) {
    return status;
  }
  // Checked as a text of path length, not as a plain name, so the value may contain directories. A
  // caller that builds a path from it cannot assume a bare file name.
  if (checkText(file, DBCTL_PATH_SIZE, "backup file name") != 0) {
    return -1;
  }
  *fileName = file;
  *nodeId = node;
  return 0;
}

// ---- service queries and replies -----------------------------------------------------------

ArchiveObj *commonDesArchWithoutPara(uint64_t opcode) {
  // With no items to put there is no status to read, so startNewArchive is the whole builder and
  // finishNewArchive is not needed.
  return startNewArchive(createArchiveObj(), opcode, "create empty description");
}

// These three queries differ in nothing but the opcode; the receiver has no item to read.
ArchiveObj *kemoStatusDesArch(void) { return commonDesArchWithoutPara(DBCTL_OP_STATUS); }
ArchiveObj *kemoActivePingArch(void) { return commonDesArchWithoutPara(DBCTL_OP_ACTIVE_PING); }
ArchiveObj *queryVersionStateArch(void) { return commonDesArchWithoutPara(DBCTL_OP_VERSION_STATE); }

// Uses the same opcode as the reply built by createKemoBackupFilesDesArch. The query has no item
// and the reply carries one text, so the direction of the message decides whether the item may be
// read.
ArchiveObj *kemoBackupFilesDesArch(void) {
  return startNewArchive(createArchiveObjWithItemNum(1), DBCTL_OP_BACKUP_FILES, "create backup files query");
}

// The service replies from here on follow one pattern: a writer for the items, a builder that adds
// archive and opcode, and a reader. The tag must stay the same in writer and reader.
int32_t OArchiveKemoStatusDes(ArchiveObj *archive, uint16_t state) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putU16(archive, DBCTL_TAG_STATUS, state);
  return statusOf(archive);
}

// The opcode is a parameter, so the reply can be sent under the opcode its receiver expects.
ArchiveObj *createKemoStatusDesArch(uint16_t state, uint64_t opcode) {
  return buildSimple(createArchiveObj(), opcode, "create status description",
                     [&](ArchiveObj *archive) { return OArchiveKemoStatusDes(archive, state); });
}

int32_t IArchiveKemoStatusDes(ArchiveObj *archive, uint16_t *state) {
  if (archive == nullptr || state == nullptr) {
    return -1;
  }
  // The getter gets the caller's pointer directly, without a local in between. *state may be used
  // only when the result is 0.
  archive->ops->getU16(archive, DBCTL_TAG_STATUS, state);
  return readStatus(archive, "status");
}

int32_t OArchiveKemoActivePingState(ArchiveObj *archive, int32_t value) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putI32(archive, DBCTL_TAG_PING, value);
  return statusOf(archive);
}

// Ownership is as in the other builders: the caller frees the archive, and null leaves nothing to
// free.
ArchiveObj *createKemoActivePingArch(int32_t value, uint64_t opcode) {
  return buildSimple(createArchiveObj(), opcode, "create active ping description",
                     [&](ArchiveObj *archive) { return OArchiveKemoActivePingState(archive, value); });
}

int32_t IArchiveKemoActivePingState(ArchiveObj *archive, int32_t *value) {
  if (archive == nullptr || value == nullptr) {
    return -1;
  }
  // Written straight to the caller's variable, so a default put there beforehand should not be
  // relied on after a failure.
  archive->ops->getI32(archive, DBCTL_TAG_PING, value);
  return readStatus(archive, "active ping");
}

int32_t OArchiveKemoBackupFilesDes(ArchiveObj *archive, const char *text) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putStr(archive, DBCTL_TAG_BACKUP_FILES, text);
  return statusOf(archive);
}

// Puts the whole list into one text item; this layer neither splits it nor looks into it.
ArchiveObj *createKemoBackupFilesDesArch(const char *text) {
  return buildSimple(createArchiveObjWithItemNum(1), DBCTL_OP_BACKUP_FILES, "create backup files description",
                     [&](ArchiveObj *archive) { return OArchiveKemoBackupFilesDes(archive, text); });
}

int32_t IArchiveKemoBackupFilesDes(ArchiveObj *archive, const char **text) {
  if (archive == nullptr || text == nullptr) {
    return -1;
  }
  // The pointer comes from the archive's getter, so copy the text before freeing the archive, as
  // the FromArchBuff readers do with names.
  archive->ops->getStr(archive, DBCTL_TAG_BACKUP_FILES, text);
  return readStatus(archive, "backup files");
}

int32_t OArchiveQueryVersionState(ArchiveObj *archive, int32_t value) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putI32(archive, DBCTL_TAG_VERSION_STATE, value);
  return statusOf(archive);
}

// Has the same shape as the ping reply, one int32_t, but a tag of its own;
// IArchiveKemoActivePingState asks for a different tag and cannot read it.
ArchiveObj *createVersionStateArch(int32_t value, uint64_t opcode) {
  return buildSimple(createArchiveObj(), opcode, "create version state description",
                     [&](ArchiveObj *archive) { return OArchiveQueryVersionState(archive, value); });
}

int32_t IArchiveQueryVersionState(ArchiveObj *archive, int32_t *value) {
  if (archive == nullptr || value == nullptr) {
    return -1;
  }
  archive->ops->getI32(archive, DBCTL_TAG_VERSION_STATE, value);
  return readStatus(archive, "version state");
}

// The three values share one operation and one status. number goes out as 32 bits and value as 64
// bits, and the reader must use getters of the same widths.
int32_t OArchiveKemoCfgdbBackupDes(ArchiveObj *archive, const char *text, uint32_t number, uint64_t value) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putStr(archive, DBCTL_TAG_CFGDB_NAME, text);
  archive->ops->putU32(archive, DBCTL_TAG_CFGDB_VERSION, number);
  archive->ops->putU64(archive, DBCTL_TAG_CFGDB_TIME, value);
  return statusOf(archive);
}

// The opcode is fixed here, unlike in the status, ping and version state builders, where the
// caller passes it.
ArchiveObj *createKemoCfgdbBackupDesArch(const char *text, uint32_t number, uint64_t value) {
  return buildSimple(
      createArchiveObjWithItemNum(5), DBCTL_OP_CFGDB_BACKUP, "create cfgdb backup description",
      [&](ArchiveObj *archive) { return OArchiveKemoCfgdbBackupDes(archive, text, number, value); });
}

// The three outputs are filled directly by the getters and have a single status, so on a non-zero
// result none of them may be used.
int32_t IArchiveKemoCfgdbBackupDes(ArchiveObj *archive, const char **text, uint32_t *number,
                                   uint64_t *value) {
  if (archive == nullptr || text == nullptr || number == nullptr || value == nullptr) {
    return -1;
  }
  archive->ops->getStr(archive, DBCTL_TAG_CFGDB_NAME, text);
  archive->ops->getU32(archive, DBCTL_TAG_CFGDB_VERSION, number);
  archive->ops->getU64(archive, DBCTL_TAG_CFGDB_TIME, value);
  return readStatus(archive, "cfgdb backup");
}

// The same number and value pair as in the cfgdb backup reply, without the text and under tags of
// its own.
int32_t OArchiveKemoSchemaVersionDes(ArchiveObj *archive, uint32_t number, uint64_t value) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putU32(archive, DBCTL_TAG_SCHEMA_VERSION, number);
  archive->ops->putU64(archive, DBCTL_TAG_SCHEMA_TIME, value);
  return statusOf(archive);
}

ArchiveObj *createKemoSchemaVersionDesArch(uint32_t number, uint64_t value) {
  return buildSimple(
      createArchiveObjWithItemNum(5), DBCTL_OP_SCHEMA_VERSION, "create schema version description",
      [&](ArchiveObj *archive) { return OArchiveKemoSchemaVersionDes(archive, number, value); });
}

// The operation must already be started. As the status is read once after both gets, one missing
// item makes the whole read fail.
int32_t IArchiveKemoSchemaVersionDes(ArchiveObj *archive, uint32_t *number, uint64_t *value) {
  if (archive == nullptr || number == nullptr || value == nullptr) {
    return -1;
  }
  archive->ops->getU32(archive, DBCTL_TAG_SCHEMA_VERSION, number);
  archive->ops->getU64(archive, DBCTL_TAG_SCHEMA_TIME, value);
  return readStatus(archive, "schema version");
}

// ---- table upgrade -------------------------------------------------------------------------

int32_t OArchiveUpgradeTableCommonInfo(ArchiveObj *archive, int32_t dbId, uint64_t schemaVersion) {
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "NULL ptr");
    return -1;
  }
  // The upgrade writers start their own operation, so one archive can hold the common info
  // followed by tables and fields. On failure the archive is not freed; it stays with the caller,
  // who should discard it, since a started operation may be incomplete.
  int32_t ret = OArchiveStartObjOper(archive, DBCTL_OP_UPGRADE_COMMON);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Start opcode fail.ret:%d", ret);
    return ret;
  }
  archive->ops->putI32(archive, DBCTL_TAG_UPGRADE_DBID, dbId);
  archive->ops->putU64(archive, DBCTL_TAG_UPGRADE_ATTR, schemaVersion);
  ret = statusOf(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Set kemo upgrade common info to arch fail,ret:%d", ret);
  }
  return ret;
}

// Counterpart of the writer above, and like it starts the operation itself; the caller must not
// start it first, or this call would move on to the one behind it.
int32_t IArchiveUpgradeTableCommonInfo(ArchiveObj *archive, int32_t *dbId, uint64_t *schemaVersion) {
  if (archive == nullptr || dbId == nullptr || schemaVersion == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "NULL ptr");
    return -1;
  }
  uint64_t opcode = 0;
  int32_t ret = IArchiveStartObjOper(archive, &opcode);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get opcode fail:%d", ret);
    return -1;
  }
  // The opcode is compared before an item is read, so an archive that begins with something else
  // is refused with -1 and the outputs stay unchanged.
  if (opcode != DBCTL_OP_UPGRADE_COMMON) {
    KEMO_LOG(LOG_LEVEL_WARN, "Invalid opcode :%llu", static_cast<unsigned long long>(opcode));
    return -1;
  }
  int32_t id = 0;
  uint64_t version = 0;
  archive->ops->getI32(archive, DBCTL_TAG_UPGRADE_DBID, &id);
  archive->ops->getU64(archive, DBCTL_TAG_UPGRADE_ATTR, &version);
  ret = statusOf(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get kemo upgrade common info to arch fail,ret:%d", ret);
    return -1;
  }
  *dbId = id;
  *schemaVersion = version;
  return 0;
}

// Adds one table as an operation of its own. blob must not be null even for a table without
// fields; key must not be null either.
int32_t OArchiveUpgradeTableInfo(ArchiveObj *archive, const char *table, const char *key, uint64_t attribute,
                                 const void *blob, uint32_t blobLength, uint16_t existType) {
  if (archive == nullptr || key == nullptr || blob == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "NULL ptr");
    return -1;
  }
  int32_t ret = OArchiveStartObjOper(archive, DBCTL_OP_UPGRADE_TABLE);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Start opcode fail");
    return ret;
  }
  archive->ops->putStr(archive, DBCTL_TAG_UPGRADE_TABLE, table);
  archive->ops->putStr(archive, DBCTL_TAG_UPGRADE_KEY, key);
  archive->ops->putU64(archive, DBCTL_TAG_UPGRADE_TABLE_ATTR, attribute);
  // The blob goes in with an explicit length because it may contain zero bytes, which would end a
  // string.
  archive->ops->putBlob(archive, DBCTL_TAG_UPGRADE_FIELDS, blob, blobLength);
  archive->ops->putU16(archive, DBCTL_TAG_UPGRADE_EXIST, existType);
  ret = statusOf(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Add upgrade table info to arch fail,ret:%d", ret);
  }
  return ret;
}

// Does not start an operation, unlike the common info reader: the caller starts it, looks at the
// opcode to tell a table from a field, and then calls the matching reader.
int32_t IArchiveUpgradeTableInfo(ArchiveObj *archive, const char **table, const char **key,
                                 uint64_t *attribute, const void **blob, uint32_t *blobLength,
                                 uint16_t *existType) {
  if (archive == nullptr || table == nullptr || key == nullptr || attribute == nullptr || blob == nullptr ||
      blobLength == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "NULL ptr");
    return -1;
  }
  const char *tableValue = nullptr;
  const char *keyValue = nullptr;
  uint64_t attr = 0;
  const void *data = nullptr;
  uint32_t dataLength = 0;
  uint16_t exist = 0;
  archive->ops->getStr(archive, DBCTL_TAG_UPGRADE_TABLE, &tableValue);
  archive->ops->getStr(archive, DBCTL_TAG_UPGRADE_KEY, &keyValue);
  archive->ops->getU64(archive, DBCTL_TAG_UPGRADE_TABLE_ATTR, &attr);
  archive->ops->getBlob(archive, DBCTL_TAG_UPGRADE_FIELDS, &data, &dataLength);
  archive->ops->getU16(archive, DBCTL_TAG_UPGRADE_EXIST, &exist);
  // One status for the five gets. The locals are handed out only after this and the name checks,
  // so a failed call changes no output.
  int32_t ret = statusOf(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get table info fail ret:%d", ret);
    return ret;
  }
  // The table must be a plain name, while the key only has to fit. Both are limited by
  // KEMO_NAME_TABLE_FIELD.
  if (checkName(tableValue, KEMO_NAME_TABLE_FIELD, "upgrade table name") != 0 ||
      checkText(keyValue, KEMO_NAME_TABLE_FIELD, "upgrade key name") != 0) {
    return -1;
  }
  *table = tableValue;
  *key = keyValue;
  *attribute = attr;
  *blob = data;
  *blobLength = dataLength;
  // The one optional output: a caller that does not need it passes null. The item itself must
  // still be in the archive, because the status above covers it.
  if (existType != nullptr) {
    *existType = exist;
  }
  return 0;
}

// Adds one field as an operation of its own, so several calls in a row append several fields to
// the same archive.
int32_t OArchiveUpgradeFieldInfo(ArchiveObj *archive, const char *name, uint16_t type, uint32_t size,
                                 uint64_t attribute, uint16_t existType) {
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "NULL ptr");
    return -1;
  }
  int32_t ret = OArchiveStartObjOper(archive, DBCTL_OP_UPGRADE_FIELD);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Start opcode faild, ret:%d", ret);
    return ret;
  }
  archive->ops->putStr(archive, DBCTL_TAG_FIELD_NAME, name);
  archive->ops->putU16(archive, DBCTL_TAG_FIELD_TYPE, type);
  archive->ops->putU32(archive, DBCTL_TAG_FIELD_SIZE, size);
  archive->ops->putU64(archive, DBCTL_TAG_FIELD_ATTR, attribute);
  archive->ops->putU16(archive, DBCTL_TAG_FIELD_EXIST, existType);
  return statusOf(archive);
}

// Reads one field from the operation the caller has started. Here existType is required, unlike in
// IArchiveUpgradeTableInfo, and a null one gives -1.
int32_t IArchiveUpgradeFieldInfo(ArchiveObj *archive, const char **name, uint16_t *type, uint32_t *size,
                                 uint64_t *attribute, uint16_t *existType) {
  if (archive == nullptr || name == nullptr || type == nullptr || size == nullptr || attribute == nullptr ||
      existType == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "NULL ptr");
    return -1;
  }
  const char *nameValue = nullptr;
  uint16_t typeValue = 0;
  uint32_t sizeValue = 0;
  uint64_t attr = 0;
  uint16_t exist = 0;
  archive->ops->getStr(archive, DBCTL_TAG_FIELD_NAME, &nameValue);
  archive->ops->getU16(archive, DBCTL_TAG_FIELD_TYPE, &typeValue);
  archive->ops->getU32(archive, DBCTL_TAG_FIELD_SIZE, &sizeValue);
  archive->ops->getU64(archive, DBCTL_TAG_FIELD_ATTR, &attr);
  archive->ops->getU16(archive, DBCTL_TAG_FIELD_EXIST, &exist);
  int32_t ret = readStatus(archive, "upgrade field");
  if (ret != 0) {
    return ret;
  }
  // The field name is only tested for emptiness and length, not as a plain name. Type, size and
  // attribute are passed on as read, so their meaning has to be checked where they are used.
  if (checkText(nameValue, KEMO_NAME_TABLE_FIELD, "upgrade field name") != 0) {
    return -1;
  }
  *name = nameValue;
  *type = typeValue;
  *size = sizeValue;
  *attribute = attr;
  *existType = exist;
  return 0;
}

// Turns an archive into one memory block. On success the caller owns *buffer and releases it with
// freeKemoMemSub; the archive is const here and stays with its owner. On failure *buffer and
// *length are unchanged, so there is nothing to free.
int32_t generateFieldsBlobFromArchive(const ArchiveObj *archive, void **buffer, uint32_t *length) {
  if (archive == nullptr || buffer == nullptr || length == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return -1;
  }
  uint32_t size = 0;
  // The length is asked for first because the block must have the exact size that serArchiveObj is
  // given below. The archive must not be changed between the two calls.
  int32_t ret = getArchiveObjLen(archive, &size);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get fields buf len fail");
    return ret;
  }
  void *data = allocKemoMem(static_cast<int32_t>(size));
  if (data == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Alloc mem fail,size:%u", size);
    return -1;
  }
  ret = serArchiveObj(archive, data, size);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Serialize archive obj fail,ret:%d", ret);
    // The block has not been handed out yet, so this is the last place that can free it.
    freeKemoMemSub(data);
    return ret;
  }
  *buffer = data;
  *length = size;
  return 0;
}
