// View databases (view_db.h). View files are built from copied records
// with no registry lock held (the flush too: it marks the view flushing,
// releases the lock and runs the scripts); memory pools open and close under
// the write lock; the parent's count changes only under the write lock.
// The scripts run as argument vectors: names, paths and the table list
// reach them unchanged and are never read as command text.
#include "instance/view_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "instance/inst_conn.h"
#include "instance/inst_list.h"
#include "instance/inst_path.h"
#include "instance/inst_runtime.h"
#include "instance/inst_storage.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "state/serv_state.h"
#include "state/start_print.h"
#include "syslib/boundstr/boundstr.h"

namespace {

// Index of the memory slot in an instance's connReady and connPool arrays, and the mode that
// initConnOfInst gets when that slot is opened.
constexpr uint32_t MODE_MEMORY = 2;
// The command shown in the failure line, cut so that the line stays within
// what the logging core takes (longer lines are dropped whole).
constexpr uint32_t CMD_TEXT_SIZE = 96;

// The paths one build or reload needs, filled together by viewPathsOf. The script argument vectors
// point into these arrays, so the struct must outlive the runViewScript call that uses it. The
// rows of script are indexed by the enum that follows.
struct ViewPaths {
  char script[3][KEMO_DB_PATH_SIZE];  // export, clean, import
  char parentFile[KEMO_DB_PATH_SIZE];
  char viewFile[KEMO_DB_PATH_SIZE];
  char exportFile[KEMO_DB_PATH_SIZE];
};
enum { EXPORT_SCRIPT, CLEAN_SCRIPT, IMPORT_SCRIPT };

// Fills every path or returns false. The checks are one && chain, so a failure leaves the later
// paths unset and the caller must not use any of them. For a view named v1 the export file is
// /tmp/v1 as mapped by getRootedPath.
bool viewPathsOf(const DbInstance *inst, ViewPaths *paths) {
  char tmp[KEMO_DB_PATH_SIZE];
  int n = snprintf(tmp, sizeof(tmp), "/tmp/%s", inst->dbName);
  // The parent file of the view's media type: the parent's store file, or
  // its read-cache copy.
  uint32_t parentKind = inst->mediaType == KEMO_DB_MEDIA_READ_CACHE ? KEMO_DB_PATH_CACHE : KEMO_DB_PATH_STORE;
  // snprintf returns the length it wanted to write, so n at or above the buffer size means the
  // name was cut. A cut name could be that of another database's export file, hence the refusal.
  return n > 0 && static_cast<size_t>(n) < sizeof(tmp) && getRootedPath(tmp, paths->exportFile) == 0 &&
         getRootedPath(KEMO_VIEW_EXPORT_SCRIPT, paths->script[EXPORT_SCRIPT]) == 0 &&
         getRootedPath(KEMO_VIEW_CLEAN_SCRIPT, paths->script[CLEAN_SCRIPT]) == 0 &&
         getRootedPath(KEMO_VIEW_IMPORT_SCRIPT, paths->script[IMPORT_SCRIPT]) == 0 &&
         getDbFilePath(KEMO_DB_PATH_CACHE, inst->dbName, paths->viewFile) == 0 &&
         getDbFilePath(parentKind, inst->parentDbName, paths->parentFile) == 0;
}

// Runs argv (null-terminated) through DRUK_Execute; 0, or logs the command
// with its result and returns -1.
int32_t runViewScript(const char *const *argv) {
  int ret = DRUK_Execute(argv, nullptr, DRUK_OUT_BOTH);
  if (ret == 0) return 0;
  // Taken at once, because the formatting and logging below may change errno.
  int err = errno;
  char cmd[CMD_TEXT_SIZE] = {};
  size_t used = 0;
  // used grows by the length snprintf wanted, not by what fitted, so it can pass the size of cmd.
  // The loop condition then ends the loop before sizeof(cmd) - used could wrap. With used at 90
  // and a 20-character argument, 6 bytes are left: a space, 4 characters and the terminator are
  // written, used becomes 111 and the loop stops.
  for (const char *const *arg = argv; *arg != nullptr && used < sizeof(cmd); arg++) {
    int n = snprintf(cmd + used, sizeof(cmd) - used, used == 0 ? "%s" : " %s", *arg);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server execut cmd fail, ret(%d), errno(%d), cmd(%s).", ret, err, cmd);
  return -1;
}

// Creates the export file afresh for the script to fill: whatever the
// shared directory held under that name (a link, another user's file) is
// removed and a new file only root can write takes its place.
int32_t createExportFile(const char *path) {
  // A missing file is the normal case, as each finished run removes its export file, so ENOENT is
  // not a failure.
  if (unlink(path) != 0 && errno != ENOENT) {
    KEMO_LOG(LOG_LEVEL_WARN, "remove old export file(%s) fail, errno(%d).", path, errno);
    return -1;
  }
  // O_EXCL makes the open fail if the name has come back since the unlink, instead of writing into
  // whatever now stands there. Only the empty file is wanted: the script is given its path, so the
  // descriptor is closed again.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create export file(%s) fail, errno(%d).", path, errno);
    return -1;
  }
  (void)close(fd);
  return 0;
}

// The table list travels as one argument however many tables it names; the export script has to
// split it. The null at the end is what runViewScript uses to find the end of the vector.
int32_t exportView(const DbInstance *inst, const ViewPaths &p) {
  if (createExportFile(p.exportFile) != 0) return -1;
  const char *argv[] = {p.script[EXPORT_SCRIPT], p.parentFile, p.exportFile, inst->viewTables, nullptr};
  return runViewScript(argv);
}

// The target comes first here and the source second, the reverse of exportView. The export file
// must have been filled by exportView before this runs.
int32_t importView(const ViewPaths &p) {
  const char *argv[] = {p.script[IMPORT_SCRIPT], p.viewFile, p.exportFile, nullptr};
  return runViewScript(argv);
}

void removeExportFile(const ViewPaths &p) { (void)DRUK_CmdRm(p.exportFile, 0); }

// Copies of the view records (id not 0) that select takes.
template <typename Select>
int32_t copyViews(list_head *list, Select select) {
  // The head is initialised before anything can fail, so with success and no match the caller
  // holds a valid empty list. The copies belong to the caller, who releases them with
  // freeInstElementList.
  if (list == nullptr) return -1;
  INIT_LIST_HEAD(list);
  InstReadGuard guard;
  bool ok = true;
  // The callback returns true to go on. A record that is not wanted is skipped that way, while a
  // failed copy returns false and ends the walk. The copies made so far are then freed, so a
  // caller sees the full set or an error and never part of it.
  walkInsts([&](DbInstance *inst) {
    if (inst->storeType != KEMO_DB_STORE_VIEW || inst->dbId == KEMO_CFG_DB_ID || !select(inst)) return true;
    ok = appendInstCopy(list, inst);
    return ok;
  });
  if (!ok) freeInstElementList(list);
  return ok ? 0 : -1;
}

// Each view stands alone: one whose scripts fail does not keep the following ones from being
// built, and the callers are not told which failed.
void prepareViewFiles(list_head *copies) {
  list_head *pos = nullptr;
  list_for_each(pos, copies) { (void)prepareViewFileOfInst(&list_entry(pos, DbInstElement, list)->inst); }
}

}  // namespace

// ---- view files -----------------------------------------------------------------------------

int32_t prepareViewFileOfInst(const DbInstance *inst) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  // Builds the view file in three steps: make the cache directory, export the tables from the
  // parent, import them. Unlike reloadViewFileOfInst it runs no clean script. The record is only
  // read, so a copy taken from the registry serves as well as the record itself.
  ViewPaths p;
  char dir[KEMO_DB_PATH_SIZE];
  if (!viewPathsOf(inst, &p) || getDbDirPath(KEMO_DB_PATH_CACHE, inst->dbName, dir) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get view db(%s) path fail.", inst->dbName);
    return -1;
  }
  if (kemoMkdir(dir) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "mkdir (%s) failed.", dir);
    return -1;
  }
  if (exportView(inst, p) != 0) return -1;
  // The result is kept while the export file is removed, so that the file goes whether or not the
  // import worked.
  int32_t ret = importView(p);
  removeExportFile(p);
  return ret;
}

int32_t reloadViewFileOfInst(const DbInstance *inst) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  // Refreshes a view file that already exists. The export runs before the clean script, so a
  // parent that cannot be exported leaves the view's present contents alone. The import follows
  // only after a successful clean, so new rows are not added on top of old ones.
  ViewPaths p;
  if (!viewPathsOf(inst, &p)) {
    KEMO_LOG(LOG_LEVEL_WARN, "get view db(%s) path fail.", inst->dbName);
    return -1;
  }
  if (exportView(inst, p) != 0) return -1;
  const char *clean[] = {p.script[CLEAN_SCRIPT], p.viewFile, inst->viewTables, nullptr};
  if (runViewScript(clean) != 0) {
    removeExportFile(p);
    return -1;
  }
  int32_t ret = importView(p);
  removeExportFile(p);
  return ret;
}

int32_t flushDbInst(int32_t dbId) {
  // Any role but master has nothing to reload here, and the call counts as a success without
  // looking up dbId.
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO serv master role is not master, return KEMO_OK.");
    return 0;
  }
  DbInstance copy = {};
  {
    // The lookup, the state change and the copy share one write section, so the copy is of the
    // very record that was marked. The scripts then work on the copy, since inst must not be used
    // once the guard is gone.
    InstWriteGuard guard;
    DbInstance *inst = findInstById(dbId);
    if (inst == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "flush db instance fail, there is no KEMO id in memory(db id:%d).", dbId);
      return -1;
    }
    inst->instState = KEMO_DB_INST_FLUSHING;
    copy = *inst;
  }
  // The scripts run with no registry lock held; the view answers no read
  // while it is flushing.
  if (reloadViewFileOfInst(&copy) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "flush db instance fail, reload view file fail.(db id:%d).", dbId);
    return -1;
  }
  // Goes by id rather than by the earlier pointer, because the write section that found the record
  // has ended.
  setDbInstState(dbId, KEMO_DB_INST_READY);
  KEMO_LOG(LOG_LEVEL_INFO, "flush db instance succ.");
  return 0;
}

// ---- memory pools ---------------------------------------------------------------------------

int32_t initConnMemOfInst(DbInstance *inst, uint8_t poolSize) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  // When the pool does not open, the view's cache directory is removed too, so the files built for
  // it do not stay behind. The callers in this file hold the write guard around this call.
  if (initConnOfInst(inst, poolSize, MODE_MEMORY) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init instance conn pool fail, init conn mem fail.");
    (void)clearMemFileOfInst(inst);
    return -1;
  }
  if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "init conn view of db(%d) succ.", inst->dbId);
  return 0;
}

int32_t finiConnMemOfInst(DbInstance *inst) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  // Makes a second stop harmless. It also keeps destoryConnPool away from a slot that is not
  // marked ready, whose mutex and list may not be set up.
  if (inst->connReady[MODE_MEMORY] == 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "db(%d) mem is not ready, return ok.", inst->dbId);
    return 0;
  }
  // The slot is marked not ready first, then the idle connections are closed, and only then are
  // the files under them deleted.
  inst->connReady[MODE_MEMORY] = 0;
  (void)destoryConnPool(&inst->connPool[MODE_MEMORY]);
  (void)clearMemFileOfInst(inst);
  if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "fini conn mem of db(%d) succ.", inst->dbId);
  return 0;
}

int32_t clearMemFileOfInst(const DbInstance *inst) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  char dir[KEMO_DB_PATH_SIZE];
  // Removes the whole cache directory of the database, not just the view file. A path that cannot
  // be formed or a failed removal is ignored; -1 is returned for a null record only.
  if (getDbDirPath(KEMO_DB_PATH_CACHE, inst->dbName, dir) == 0) (void)DRUK_CmdRm(dir, 0);
  return 0;
}

int32_t finiConnMemOfInstByName(const char *name) { return updateInstByName(name, finiConnMemOfInst); }

// ---- "proc view" and DB management --------------------------------------------------------

int32_t getViewInsts(uint8_t priority, list_head *list) {
  // The priority must match exactly: asking for 2 does not also return the views of priority 1.
  return copyViews(list, [priority](const DbInstance *inst) { return inst->startPriority == priority; });
}

int32_t getViewInstsByName(const char *name, list_head *list) {
  return copyViews(list, [name](const DbInstance *inst) { return isSameDbName(inst->dbName, name); });
}

int32_t getViewDbFileOfInst(uint8_t priority) {
  list_head copies;
  // On failure copyViews has already freed what it had copied, so there is no list to free on this
  // path. Success means that the views were listed and tried, not that every file was built.
  if (getViewInsts(priority, &copies) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get view insts info failed, alloc mem failed.");
    KEMO_LOG(LOG_LEVEL_WARN, "Get view db file inst failed.");
    return -1;
  }
  prepareViewFiles(&copies);
  freeInstElementList(&copies);
  return 0;
}

int32_t initConnViewOfAllInst(uint8_t poolSize, uint8_t priority) {
  // The work is split in two because the scripts may be slow: files are built first from copies,
  // without the registry lock, and the pools are opened afterwards under the write guard. The
  // second walk tests store type, id and priority again, as it goes over the live records and not
  // the copies.
  if (getViewDbFileOfInst(priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv get view file of inst failed.");
    return -1;
  }
  InstWriteGuard guard;
  int32_t ret = 0;
  walkInsts([&](DbInstance *inst) {
    if (inst->storeType != KEMO_DB_STORE_VIEW || inst->dbId == KEMO_CFG_DB_ID ||
        inst->startPriority != priority) {
      return true;
    }
    // Such an instance is passed over without failing the walk, so ret keeps its value.
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      return true;
    }
    if (initConnMemOfInst(inst, poolSize) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "init conn view of db(%d) fail.", inst->dbId);
      // The first failure ends the walk. Pools opened earlier in the same walk stay open on
      // return; startDbViewConnect answers the -1 with closeDbViewConnect.
      ret = -1;
      return false;
    }
    return true;
  });
  return ret;
}

int32_t startDbViewConnect(uint8_t priority) {
  if (initConnViewOfAllInst(KEMO_CONN_POOL_CAPACITY, priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start conn view connect fail.");
    (void)closeDbViewConnect();
    return -1;
  }
  return 0;
}

int32_t finiConnMemOfAllInst(void) {
  InstWriteGuard guard;
  walkInsts([](DbInstance *inst) {
    // Every record with another store type is visited, not just views. Those whose memory slot is
    // not ready return early from finiConnMemOfInst, so for them nothing is closed or deleted.
    if (inst->storeType != KEMO_DB_STORE_MEM) (void)finiConnMemOfInst(inst);
    return true;
  });
  return 0;
}

int32_t stopDbViewConnect(void) { return finiConnMemOfAllInst(); }

int32_t initConnViewOfInstByName(const char *name, uint8_t poolSize) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  // Same two phases as initConnViewOfAllInst, for one name. A name that matches no view gives an
  // empty list, not an error; the search under the write guard below is what reports it.
  list_head copies;
  if (getViewInstsByName(name, &copies) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv get view insts by name(%s) failed.", name);
    return -1;
  }
  prepareViewFiles(&copies);
  freeInstElementList(&copies);
  InstWriteGuard guard;
  DbInstance *found = nullptr;
  // The walk stops at the first match. The pointer is valid only while the guard is held, so the
  // pool is opened before the function lets go of it.
  walkInsts([&](DbInstance *inst) {
    if (inst->storeType == KEMO_DB_STORE_VIEW && isSameDbName(inst->dbName, name)) found = inst;
    return found == nullptr;
  });
  if (found == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name);
    return -1;
  }
  if (initConnMemOfInst(found, poolSize) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init conn view fail.");
    return -1;
  }
  return 0;
}

int32_t startDbViewConnectByName(const char *name) {
  return initConnViewOfInstByName(name, KEMO_CONN_POOL_CAPACITY);
}

int32_t stopDbViewConnectByName(const char *name) { return finiConnMemOfInstByName(name); }

// ---- run time -------------------------------------------------------------------------------

int32_t startViewDbInst(const DbInstance *record) {
  // Returns 0 at once for a database that is not a view, so a caller need not check the type
  // first. For a view the file is built from a copy with no lock held, and the result of that step
  // is not looked at: success is decided by the pool opening below.
  if (record == nullptr) return -1;
  if (record->storeType != KEMO_DB_STORE_VIEW) {
    KEMO_LOG(LOG_LEVEL_DBG, "db(%d) is not view db, return ok.", record->dbId);
    return 0;
  }
  // The registered record holds the fields saved after the caller's copy.
  DbInstance view = *record;
  (void)dumpKemoInstByDbName(record->dbName, &view);
  (void)prepareViewFileOfInst(&view);
  // Starts as a failure, so that a record removed from the registry while the scripts ran is
  // reported as one.
  int32_t ret = -1;
  {
    InstWriteGuard guard;
    DbInstance *inst = findInstByName(view.dbName);
    if (inst != nullptr) ret = initConnMemOfInst(inst, KEMO_CONN_POOL_CAPACITY);
  }
  if (ret == 0) return 0;
  // A view that could not be started is taken out of the registry again. The key element carries
  // nothing but the name, with every other field zero.
  DbInstElement key = {};
  (void)strncpy_s(key.inst.dbName, sizeof(key.inst.dbName), view.dbName,
                  strnlen(view.dbName, sizeof(key.inst.dbName) - 1));
  (void)delInstToDbList(&key);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, init db conn view fail.");
  return -1;
}

int32_t stopViewDbInst(const char *name) {
  // The order matters. The parent's count is dropped first, because the parent's name is read from
  // the view's record and destoryDbInst comes last. The pools of all three kinds are closed before
  // that too. Errors do not stop the sequence, and the result is 0 in each case, also for a null
  // name.
  if (name == nullptr) return 0;
  (void)delParentDbInstdbRefCount(name);
  (void)finiConnDiskOfInstByName(name);
  (void)finiConnCacheOfInstByName(name);
  (void)finiConnMemOfInstByName(name);
  if (destoryDbInst(name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete DB instance fail, destory db instance fail.");
  }
  return 0;
}

// ---- fields and the parent's count --------------------------------------------------------

int32_t saveViewInfoToDbList(const char *viewName, const char *parentName, uint32_t viewMode,
                             const char *viewTables) {
  if (viewName == nullptr || parentName == nullptr || viewTables == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "save view info fail, null input.");
    return -1;
  }
  // Only a standby server skips the save. flushDbInst is stricter and skips for every role but
  // master.
  if (getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO serv master role is not master, return KEMO_OK.");
    return 0;
  }
  // A text that fills its whole field would have no room for the terminator.
  // KEMO_DB_INST_NAME_SIZE - 1 characters are still taken, one more is refused, so the copies
  // below are never cut.
  if (strnlen(parentName, KEMO_DB_INST_NAME_SIZE) >= KEMO_DB_INST_NAME_SIZE ||
      strnlen(viewTables, KEMO_DB_VIEW_TABLES_SIZE) >= KEMO_DB_VIEW_TABLES_SIZE) {
    KEMO_LOG(LOG_LEVEL_ERR, "save view info fail, no such db(%s).", viewName);
    return -1;
  }
  // The view is looked up before its parent is counted, in one write
  // section, so that a failed save leaves no count behind.
  InstWriteGuard guard;
  DbInstance *view = findInstByName(viewName);
  if (view == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "save view info fail, no such db(%s).", viewName);
    return -1;
  }
  DbInstance *parent = findInstByName(parentName);
  if (parent == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "update parent db instance fail, there is no KEMO id in memory(db file name:%s).", parentName);
    KEMO_LOG(LOG_LEVEL_WARN, "save parentDbName refCount failed");
    return -1;
  }
  // Nothing returns early from here on, so the count and the view's fields change together under
  // the one guard.
  parent->refCount++;
  view->viewMode = viewMode;
  (void)strncpy_s(view->parentDbName, sizeof(view->parentDbName), parentName, strlen(parentName));
  (void)strncpy_s(view->viewTables, sizeof(view->viewTables), viewTables, strlen(viewTables));
  return 0;
}

int32_t addParentDbInstdbRefCount(const char *parentName) {
  if (parentName == nullptr) return -1;
  // saveViewInfoToDbList raises the count itself instead of calling this, since it already holds
  // the write guard that is taken here.
  InstWriteGuard guard;
  DbInstance *parent = findInstByName(parentName);
  if (parent == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "update parent db instance fail, there is no KEMO id in memory(db file name:%s).", parentName);
    return -1;
  }
  parent->refCount++;
  return 0;
}

int32_t delParentDbInstdbRefCount(const char *viewName) {
  if (viewName == nullptr) return -1;
  char parentName[KEMO_DB_INST_NAME_SIZE];
  // The name is copied out under getParentDbName's own read guard, which is released on return.
  // The write guard is taken only after that, so the two are never held together by this thread.
  if (getParentDbName(viewName, parentName) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get parent db name of db:%s fail.", viewName);
    return -1;
  }
  InstWriteGuard guard;
  DbInstance *parent = findInstByName(parentName);
  if (parent == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "update db instance fail, there is no KEMO id in memory(db name:%s).",
             parentName);
    return -1;
  }
  // The count stops at 0 instead of going below it: 1 becomes 0, and 0 stays 0 with the call still
  // returning 0.
  if (parent->refCount > 0) parent->refCount--;
  return 0;
}

int32_t getParentDbName(const char *viewName, char parent[KEMO_DB_INST_NAME_SIZE]) {
  if (viewName == nullptr || parent == nullptr) return -1;
  // The name is copied while the guard is held, so the caller can use it after the record has
  // changed or gone. The array parameter is only a pointer, so the caller must really supply
  // KEMO_DB_INST_NAME_SIZE bytes.
  InstReadGuard guard;
  const DbInstance *view = findInstByName(viewName);
  if (view == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "get db name fail, there is no KEMO name with id(%s) in memory).", viewName);
    return -1;
  }
  (void)memcpy(parent, view->parentDbName, KEMO_DB_INST_NAME_SIZE);
  // The whole field is copied, so the last byte is set to end the string whatever the record held.
  parent[KEMO_DB_INST_NAME_SIZE - 1] = '\0';
  return 0;
}

int32_t getAllViewInfoFromCfgDb(void) { return getAllViewRowsFromCfgDb(); }

int32_t getViewTablesByDbId(int32_t dbId, char **tables) {
  if (tables == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "get view info fail, invalid input.");
    return -1;
  }
  // Allocated before the read guard is taken, which keeps the locked part down to a lookup and a
  // copy. On success the buffer passes to the caller through tables; on failure it is freed here
  // and *tables is left as it was.
  auto *copy = static_cast<char *>(allocKemoMem(static_cast<int32_t>(KEMO_DB_VIEW_TABLES_SIZE)));
  if (copy == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "get view info fail, malloc fail.");
    return -1;
  }
  memset(copy, 0, KEMO_DB_VIEW_TABLES_SIZE);
  {
    // The inner block ends the guard before an unknown id is logged and the buffer freed.
    InstReadGuard guard;
    const DbInstance *inst = findInstById(dbId);
    if (inst != nullptr) {
      (void)memcpy(copy, inst->viewTables, KEMO_DB_VIEW_TABLES_SIZE);
      copy[KEMO_DB_VIEW_TABLES_SIZE - 1] = '\0';
      *tables = copy;
      return 0;
    }
  }
  KEMO_LOG(LOG_LEVEL_ERR, "save view info fail, no such db(%d).", dbId);
  freeKemoMemSub(copy);
  return -1;
}
