// Database export and import: export packages made on the master's DB
// management thread, the import request that starts the master's import
// task, the per-node package fetch and placing, and the master's replicated
// metadata write. Threads: the DB management thread (55, 56, 57) and the bus's
// completion threads (the task's actions). The only shared state is the
// running-import flag (an atomic); the import directory is one per node and
// used by one task at a time.
#include "manage/export_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "instance/inst_file_check.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "manage/db_manager.h"
#include "manage/device_partition.h"
#include "manage/import_task.h"
#include "messaging/dbctl_payload.h"
#include "messaging/name_check.h"
#include "messaging/result_payload.h"
#include "messaging/serv_reply.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "storage/file_copy.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"
#include "syslib/vask/vask.h"

namespace {
// The metadata database goes into each package beside the data files, and getPackageDbType reads
// the types of the other entries from it. filterPkgFile leaves it out of the importable entries
// and a single import of this name is refused, so it is not placed as a generation like an
// ordinary database.
constexpr const char *kMetaDbName = "kemo_metadata.db";
// Staging and package directories are siblings under the export base. The .tgz is written outside
// the tree being packed, so it cannot become a member of itself.
constexpr const char *kStagingName = "kemo_export";
constexpr const char *kPackageDirName = "kemo_export_tar";
constexpr const char *kVirMetaDbName = "kemo_vir_metadb";
constexpr const char *kMemberListing = ".members";  // the package's member listing in the import directory
constexpr const char *kInstTable = "db_instance_record";
constexpr uint32_t kTransferSeconds = 60;
constexpr uint32_t kSerialCompare = 32;
constexpr uint32_t kSnLineSize = 128;
constexpr uint32_t kPathSize = KEMO_DB_PATH_SIZE;
// These two codes travel to the client in the error reply. The request handlers themselves return
// -1 whichever code was sent.
constexpr int32_t ERR_DB_NOT_EXIST = 3;
constexpr int32_t ERR_DB_BUSY = 4;
// Opcodes are exchanged between nodes, so a changed number must change on all of them together.
// OP_IMPORT is kept in the task as the client's opcode, OP_FETCH is also echoed in the reply to
// the master, and OP_SET carries the metadata write.
constexpr uint64_t OP_IMPORT = 56;
constexpr uint64_t OP_FETCH = 57;
constexpr uint64_t OP_STOP = 58;
constexpr uint64_t OP_RESTART = 60;
constexpr uint64_t OP_DIRTY_FLAG = 83;
constexpr uint64_t OP_LOCK_IMPORT = 93;
constexpr uint64_t OP_UNLOCK_IMPORT = 94;
constexpr uint64_t OP_SET = 45;
constexpr uint16_t kServRecover = 2;

// Claimed by procKemoImportReq with a compare-and-exchange before the task is created. It is
// released by importTaskEnded, or by the handler itself when the task cannot be created or
// started. A path that forgets to release it makes later imports end in ERR_DB_BUSY.
std::atomic<bool> s_importRunning{false};

// Returns false when the result would be cut off, since snprintf reports the length it wanted
// without the terminator. With size 8, "abc" and "defg" need 8 characters plus the terminator, so
// n is 8, which is not below 8, and the call fails.
bool joinPath(const char *dir, const char *name, char *out, size_t size) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

// The array bound in the parameter is not enforced by the language, so the caller must really
// supply kPathSize bytes.
bool importDir(char out[kPathSize]) { return getRootedPath(KEMO_IMPORT_DIR, out) == 0; }

// The request payload (55, 56, 57) of message, read from a deserialised
// copy kept in *archive (the caller frees it).
struct TransferInfo {
  // Both strings point into the deserialised archive and hold no copy. They become invalid once
  // the archive is freed, so handlers free it after the last use of path and name.
  const char *path = nullptr;
  const char *name = nullptr;
  uint32_t option = 0;
  uint16_t clientNode = 0;
};

// The two failures differ in what is left behind: after DESER the archive pointer is null, after
// PAYLOAD it still has to be freed. The handlers also use the value to choose their log text.
enum class ReadFail { NONE, DESER, PAYLOAD };

// Checks name and path before handing them on, because both are later built into file paths. The
// option is not range-checked here; the code that indexes a table with it does that.
ReadFail readTransferInfo(void *message, uint32_t length, ArchiveObj **archive, TransferInfo *info) {
  *archive = deserArchiveObj(message, length);
  if (*archive == nullptr) return ReadFail::DESER;
  // The order matters: name and path are looked at after getDBInfoFromArch has succeeded, since a
  // failed read may leave them null.
  if (getDBInfoFromArch(*archive, &info->path, &info->name, &info->option, &info->clientNode) != 0 ||
      !isKemoNameSafe(info->name, KEMO_NAME_DB_FIELD) || !isClientPathSafe(info->path)) {
    return ReadFail::PAYLOAD;
  }
  return ReadFail::NONE;
}

// ---- export -------------------------------------------------------------------------------

int32_t exportSingleDB(const char *name, const char *staging) {
  // Exports without asking whether the database supports export. The metadata database and the
  // names from getAllExportDBName come straight here, while exportSingleDb, which differs by one
  // letter's case, adds the check for a name chosen by the client.
  if (exportSqliteFile(name, staging) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server export data file.path:%s", staging);
    return -1;
  }
  return 0;
}

int32_t exportSingleDb(const char *name, const char *staging) {
  if (checkDbSupportExport(name) != 1) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: export (%s) failed.", name);
    return -1;
  }
  return exportSingleDB(name, staging);
}

// Takes the unused name so that it fits ExportFn and can share kExportTable with exportSingleDb.
// An empty list counts as success; the first failing database ends the loop and fails the whole
// export.
int32_t exportALLDB(const char *name, const char *staging) {
  (void)name;
  char *names = nullptr;
  uint32_t count = 0;
  if (getAllExportDBName(&names, &count) != 0) return -1;
  int32_t ret = 0;
  for (uint32_t i = 0; i < count && ret == 0; i++) {
    // The names lie in one buffer with a fixed stride of KEMO_DB_INST_NAME_SIZE, so name 2 starts
    // two strides in. The cast makes the multiplication run in size_t instead of 32 bits.
    ret = exportSingleDB(names + static_cast<size_t>(i) * KEMO_DB_INST_NAME_SIZE, staging);
  }
  free(names);
  return ret;
}

using ExportFn = int32_t (*)(const char *name, const char *staging);
// Indexed by the request's option: 0 exports the named database, 1 all of them. kImportEntry and
// kImportProcTable use the same numbering, so the order of the three tables must stay in step.
constexpr ExportFn kExportTable[] = {exportSingleDb, exportALLDB};

// Packs staging into package with the platform's compress script and puts
// it into the client's directory; 0, or 93 (-1 when the script failed).
int32_t transportDbFile(const char *staging, const char *packageDir, const char *package, uint16_t clientNode,
                        const char *path) {
  // Made afresh, because exportKemoFile removes the package directory before each attempt.
  if (kemoMkdir(packageDir) != 0) return -1;
  char script[kPathSize];
  if (getRootedPath(KEMO_COMPRESS_SCRIPT, script) != 0) return -1;
  const char *argv[] = {script, staging, package, nullptr};
  if (executeKemoCmd(argv) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "transportDbFile failed errno(%d).", errno);
    KEMO_LOG(LOG_LEVEL_WARN, "ret:%d,export %s failed.", -1, script);
    return -1;
  }
  // A failed transfer has its own code, so the client can tell it from a package that could not be
  // built, which gives -1.
  if (putSqliteFileToDir(package, clientNode, path, kTransferSeconds) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Transport dir:%s", path);
    KEMO_LOG(LOG_LEVEL_ERR, "Transport  file(%s) to client(nid:%u, path:%s) failed.", package,
             static_cast<unsigned>(clientNode), path);
    return KEMO_EXPORT_TRANSPORT_FAIL;
  }
  return 0;
}

// ---- import: the package on a node --------------------------------------------------------

// Reads the lines of a listing file made by tar; false when unreadable.
bool readLines(const char *file, std::vector<std::string> *lines) {
  FILE *f = fopen(file, "re");
  if (f == nullptr) return false;
  char buffer[1024];
  // Lines are appended to what the vector already holds. A line longer than 1023 characters
  // arrives as several entries, which for a listing shifts the count that checkPackageMembers
  // compares.
  while (fgets(buffer, sizeof(buffer), f) != nullptr) {
    size_t n = strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
    lines->emplace_back(buffer);
  }
  fclose(f);
  return true;
}

// Lists the package's members before anything is extracted: every member
// must be a regular file (no link, device or directory) whose name is one
// safe path component. 0 or -1.
int32_t checkPackageMembers(const char *package, const char *dir) {
  char listing[kPathSize];
  if (!joinPath(dir, kMemberListing, listing, sizeof(listing))) return -1;
  // Two listings are needed because the verbose one gives the member type in its first character
  // and the plain one gives the bare name. They are paired by index: a line starting "-rw-" is a
  // regular file, while one starting with "d" or "l" is a directory or a symbolic link and refuses
  // the package.
  const char *verbose[] = {"/bin/tar", "-tvzf", package, nullptr};
  const char *names[] = {"/bin/tar", "-tzf", package, nullptr};
  std::vector<std::string> kinds;
  std::vector<std::string> members;
  // The same listing file is used twice, so the first result must be read into kinds before the
  // second command writes it. Unequal counts would pair a name with another member's type, so they
  // refuse the package, as does a package without members.
  bool ok = DRUK_Execute(verbose, listing, DRUK_OUT_STDOUT) == 0 && readLines(listing, &kinds) &&
            DRUK_Execute(names, listing, DRUK_OUT_STDOUT) == 0 && readLines(listing, &members) &&
            kinds.size() == members.size() && !members.empty();
  (void)unlink(listing);
  // One bad member refuses the whole package; nothing is filtered out, because the extraction that
  // follows unpacks all members.
  for (size_t i = 0; ok && i < members.size(); i++) {
    ok = !kinds[i].empty() && kinds[i][0] == '-' && isKemoNameSafe(members[i].c_str(), kPathSize);
  }
  if (!ok) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: KEMO server refuse package(%s) members.", package);
  return ok ? 0 : -1;
}

// Removes the empty log and index a read-only check leaves beside file.
void dropCheckResidue(const char *file) {
  for (const char *suffix : {"-wal", "-shm"}) {
    char path[kPathSize];
    struct stat st {};
    // The two suffixes are treated differently. A "-wal" file goes only when it is empty, because
    // a non-empty SQLite log can hold committed pages missing from the main file. A "-shm" file,
    // recognised by the "s" after the dash, is an index SQLite can rebuild, so its size does not
    // matter.
    if (snprintf(path, sizeof(path), "%s%s", file, suffix) < static_cast<int>(sizeof(path)) &&
        lstat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_size == 0 || suffix[1] == 's')) {
      (void)unlink(path);
    }
  }
}

// A regular file (not a link) that passes the integrity check.
bool isUsableDbFile(const char *file) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails S_ISREG before the database check
  // opens anything.
  if (lstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool malformed = isDbMalformedByPath(file);
  // Runs whether or not the check passed, so that the check's side files do not stay in the import
  // directory among the package's entries.
  dropCheckResidue(file);
  if (malformed) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: db file(%s) is malformed.", file);
  return !malformed;
}

// On success metaPath holds the full path for the caller to open. The result tells that the file
// is there and regular, not that its content is intact; checkExtractedPackage tests that
// separately.
bool packageHasMetaDb(const char *dir, char metaPath[kPathSize]) {
  struct stat st {};
  return joinPath(dir, kMetaDbName, metaPath, kPathSize) && lstat(metaPath, &st) == 0 && S_ISREG(st.st_mode);
}

// Type of entry from the package's metadata database; 0 with a non-empty type.
int32_t getPackageDbType(const char *dir, const char *entry, char type[KEMO_DB_TYPE_TEXT_SIZE]) {
  char meta[kPathSize];
  // Cleared first because filterPkgFile logs type even when the lookup fails, and because an empty
  // type after the call is taken as failure.
  type[0] = '\0';
  if (!packageHasMetaDb(dir, meta)) return -1;
  int32_t ret = getDbTypeFromImportMetaDb(meta, entry, type);
  dropCheckResidue(meta);
  return ret == 0 && type[0] != '\0' ? 0 : -1;
}

// 0 for an importable package entry.
int32_t filterPkgFile(const char *dir, const char *entry) {
  // Leaves out what the directory holds besides databases: the dot entries, the metadata database
  // and the serial file. The rest must have a type in the metadata database, so a package without
  // one yields no importable entries at all.
  if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0 || strcmp(entry, kMetaDbName) == 0 ||
      strcmp(entry, KEMO_EXPORT_SN_FILE) == 0 || !isKemoNameSafe(entry, KEMO_NAME_DB_FIELD)) {
    return -1;
  }
  char type[KEMO_DB_TYPE_TEXT_SIZE];
  if (getPackageDbType(dir, entry, type) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: get dbName (%s) type failed, ret=%d, dbtype=%s", entry, -1,
             type);
    return -1;
  }
  bool supported = isDbObjSupportImportExport(type);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: get dbName (%s) , dbtype=%s, isSupportiImportExport %d.",
           entry, type, supported ? 1 : 0);
  if (!supported) {
    KEMO_LOG(LOG_LEVEL_INFO, "db name(%s) is not support import and export.", entry);
    return -1;
  }
  return 0;
}

// The importable entries of the import directory, in directory order;
// false when the directory cannot be read.
bool importableEntries(const char *dir, std::vector<std::string> *out) {
  DIR *handle = opendir(dir);
  if (handle == nullptr) return false;
  // Names are collected before they are filtered. The type lookup opens the metadata database in
  // this same directory and may create and remove side files there, which would otherwise happen
  // in the middle of the readdir loop.
  std::vector<std::string> all;
  for (const struct dirent *e = readdir(handle); e != nullptr; e = readdir(handle))
    all.emplace_back(e->d_name);
  closedir(handle);
  for (const std::string &name : all) {
    if (filterPkgFile(dir, name.c_str()) == 0) out->push_back(name);
  }
  return true;
}

// Generation n of name on this node: its import sequence plus 1 when it is
// registered, else 0.
uint64_t nextGeneration(const char *name) {
  // With a stored sequence of 4 the new copy is generation 5, and an unregistered name gets 0. The
  // number is worked out again on each call, so placing and undoing agree only while the stored
  // sequence is unchanged, that is, until the metadata write has taken effect.
  uint64_t seq = 0;
  return getDbImportSeqByName(name, &seq) == 0 ? seq + 1 : 0;
}

// Gives the rooted "<root>/<name>_<n>", such as "a.db_5" for a.db with stored sequence 4.
// addInsertOps and addUpdateOps record the same last component, so a change of this format must be
// made there as well.
bool generationDir(const char *root, const char *name, char out[kPathSize]) {
  char base[kPathSize];
  return getRootedPath(root, base) == 0 &&
         snprintf(out, kPathSize, "%s/%s_%lu", base, name, static_cast<unsigned long>(nextGeneration(name))) <
             static_cast<int>(kPathSize);
}

// Places the package's file name as generation n under root: the directory
// made afresh (a stale one of a failed import goes), the file copied in.
int32_t importDbToMedia(const char *name, const char *root) {
  char dir[kPathSize];
  char import[kPathSize];
  char source[kPathSize];
  // All three paths are resolved before anything on disk is touched, so a path that is too long
  // fails without removing the old directory.
  if (!generationDir(root, name, dir) || !importDir(import) ||
      !joinPath(import, name, source, sizeof(source))) {
    return -1;
  }
  (void)DRUK_CmdRm(dir, 0);
  if (DRUK_CmdMkdir(dir) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: KEMO server cp file fail, mkdir (%s) failed.", dir);
    return -1;
  }
  // A failed copy leaves the new directory behind. The callers clean up, through removeGeneration
  // for a single import and cleanImportTmpFile for an all-database one.
  if (DRUK_CmdCp(source, dir, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: KEMO server cp file from %s to %s  failed.", source, dir);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: KEMO server cp file from %s to %s  successfully.", source,
           dir);
  return 0;
}

// Works out the directory from the current sequence. Called after the new sequence has been
// stored, it would aim one generation too far and miss the copy it is meant to undo.
void removeGeneration(const char *root, const char *name) {
  char dir[kPathSize];
  if (generationDir(root, name, dir) && DRUK_CmdRm(dir, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server rm file (%s)  failed.", dir);
  }
}

// Removes generation n of every importable entry under root (never the
// live generation s, which n is not).
void cleanImportTmpFile(const char *root) {
  char import[kPathSize];
  std::vector<std::string> entries;
  // The entries come from the import directory, so the package must still be unpacked there when
  // an undo is needed.
  if (!importDir(import) || !importableEntries(import, &entries)) return;
  for (const std::string &name : entries) removeGeneration(root, name.c_str());
}

// Returns 0 both when a copy was placed and when none is called for: no metadata database in the
// package, no NVRAM start feature, or a type without write cache. A metadata database that gives
// no type for name is an error, and the caller then undoes the disk copy too.
int32_t importDbToNvram(const char *name) {
  char import[kPathSize];
  char meta[kPathSize];
  if (!importDir(import) || !packageHasMetaDb(import, meta)) return 0;
  char type[KEMO_DB_TYPE_TEXT_SIZE];
  if (getPackageDbType(import, name, type) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT:get db (%s) type failed, ret=%d.", name, -1);
    return -1;
  }
  if (!isStartFeatureIncludeNvram() || !isDbObjSupportWriteCache(type)) return 0;
  return importDbToMedia(name, KEMO_NVRAM_PATH);
}

// Disk first, then NVRAM, as one unit: if the second copy fails, both generations are removed, so
// the node does not keep half an import.
int32_t copyImportSingleDbToBakPath(const char *name) {
  int32_t ret = importDbToMedia(name, KEMO_STORE_PATH);
  if (ret != 0) {
    removeGeneration(KEMO_STORE_PATH, name);
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_IMPORT_EXPORT: export db name(%s) to disk failed %d.", name, ret);
    return ret;
  }
  ret = importDbToNvram(name);
  if (ret != 0) {
    removeGeneration(KEMO_STORE_PATH, name);
    removeGeneration(KEMO_NVRAM_PATH, name);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: db name(%s) to nvram failed %d.", name, ret);
  }
  return ret;
}

// Hook registered through setKemoVirImportUpdate; null means that no update is made. It is atomic
// because registration and import may run on different threads.
std::atomic<KemoVirImportUpdateFn> s_virUpdate{nullptr};

// Places each importable entry under the store path. The first failure removes the new generation
// of all entries, including those already copied, so the node is not left with part of the
// package.
int32_t copyImportDbToBakPath(void) {
  char import[kPathSize];
  std::vector<std::string> entries;
  if (!importDir(import) || !importableEntries(import, &entries)) return -1;
  for (const std::string &name : entries) {
    if (importDbToMedia(name.c_str(), KEMO_STORE_PATH) != 0) {
      cleanImportTmpFile(KEMO_STORE_PATH);
      return -1;
    }
    // Loaded into a local so that the null test and the call use the same pointer, even if the
    // hook is replaced in between.
    KemoVirImportUpdateFn update = s_virUpdate.load();
    char dir[kPathSize];
    // The hook runs after the copy and receives the new generation's directory, so it works on the
    // placed file and not on the one in the import directory.
    if (name == kVirMetaDbName && update != nullptr && generationDir(KEMO_STORE_PATH, name.c_str(), dir) &&
        update(dir) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO server update vir metadb %s, %s  failed.", name.c_str(), dir);
      cleanImportTmpFile(KEMO_STORE_PATH);
      return -1;
    }
  }
  return 0;
}

// Every file the node is about to use: members checked before extraction,
// databases checked after it; an all-database package must carry its
// metadata database, a single one the named file.
int32_t checkExtractedPackage(const char *dir, const char *name, uint32_t option) {
  char meta[kPathSize];
  bool hasMeta = packageHasMetaDb(dir, meta);
  // Comes first because importableEntries below takes its types from this database; a malformed
  // one must be refused before anything depends on it.
  if (hasMeta && !isUsableDbFile(meta)) return -1;
  // For an all-database import name is not used. Files that importableEntries leaves out are not
  // checked here, since they are not copied either.
  if (option != 0) {
    if (!hasMeta) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: all db package has no %s.", kMetaDbName);
      return -1;
    }
    std::vector<std::string> entries;
    if (!importableEntries(dir, &entries)) return -1;
    for (const std::string &entry : entries) {
      char file[kPathSize];
      if (!joinPath(dir, entry.c_str(), file, sizeof(file)) || !isUsableDbFile(file)) return -1;
    }
    return 0;
  }
  char file[kPathSize];
  // A single import does not need a metadata database, but one that is present has already had to
  // pass the check above.
  return joinPath(dir, name, file, sizeof(file)) && isUsableDbFile(file) ? 0 : -1;
}

// Accepts a package only on a cluster with the same product serial, comparing at most
// kSerialCompare characters. If either serial cannot be read, the import is refused.
int32_t checkProductSN(void) {
  char cur[CLUSTER_PRODUCT_STR_SIZE] = {};
  if (getClusterProductSN(cur, sizeof(cur)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: Get sys Product SN failed, curProductSN[%s].", cur);
    return -1;
  }
  char pkg[KEMO_SERIAL_FILE_SN_SIZE] = {};
  if (getSaveProductSN(pkg) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: get Product SN failed.");
    return -1;
  }
  if (kemoStrncmp(cur, pkg, kSerialCompare) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: productSN not match. cur:%s, import:%s.", cur, pkg);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_IMPORT_EXPORT: productSN check pass %s.", cur);
  return 0;
}

// The text after the last "/" of path (the whole path without one).
const char *lastComponent(const char *path) {
  // Returns a pointer into path, not a copy: "/data/x.tgz" gives "x.tgz". prepareImportDbFile uses
  // it as the package's file name in the import directory.
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// ---- import: the master's metadata write ----------------------------------------------------

bool putString(SetOpDes *des, const char *name, const char *column, const char *text, uint32_t op) {
  KemoValue cell{};
  setKemoValueString(&cell, text);
  return createKemoSetOp(des, kInstTable, name, column, &cell, op) == 0;
}

bool putSeq(SetOpDes *des, const char *name, uint64_t seq, uint32_t op) {
  KemoValue cell{};
  setKemoValueUINT64(&cell, seq);
  return createKemoSetOp(des, kInstTable, name, "import_seq", &cell, op) == 0;
}

// Describes a database this cluster does not know yet. It becomes generation 0, the number
// nextGeneration gives an unregistered name, so the recorded path matches the directory the fetch
// step filled.
bool addInsertOps(SetOpDes *des, const char *name) {
  char import[kPathSize];
  char meta[kPathSize];
  char type[KEMO_DB_TYPE_TEXT_SIZE] = {};
  bool hasMeta = importDir(import) && packageHasMetaDb(import, meta);
  if (hasMeta && getPackageDbType(import, name, type) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get db (%s) type failed, ret=%d, typelen=%s", name, -1, type);
    return true;  // no operation for this database
  }
  char path[kPathSize];
  char paxos[kPathSize];
  // The recorded path starts at KEMO_STORE_PATH itself, without the getRootedPath step
  // generationDir applies when it touches the disk.
  if (snprintf(path, sizeof(path), "%s/%s_%lu", KEMO_STORE_PATH, name, 0UL) >=
          static_cast<int>(sizeof(path)) ||
      snprintf(paxos, sizeof(paxos), "%s/%s%s_%lu", KEMO_STORE_PATH, "paxos_", name, 0UL) >=
          static_cast<int>(sizeof(paxos))) {
    return false;
  }
  // Without a metadata database the type is unknown, so the db_type column is left out and the
  // other columns are still written.
  return (!hasMeta || putString(des, name, "db_type", type, SET_OP_INSERT)) &&
         putString(des, name, "db_file_name", name, SET_OP_INSERT) &&
         putString(des, name, "db_file_path", path, SET_OP_INSERT) &&
         putString(des, name, "paxos_log_file_path", path, SET_OP_INSERT) &&
         putString(des, name, "paxos_log_file_name", paxos, SET_OP_INSERT) &&
         putSeq(des, name, 0, SET_OP_INSERT);
}

// Moves a registered database to its next generation: stored sequence 4 gives a path ending in
// "_5" and import_seq 5. Path and sequence go into the same set operation, because nextGeneration
// derives the following directory from the sequence.
bool addUpdateOps(SetOpDes *des, const char *name) {
  uint64_t seq = 0;
  if (getDbImportSeqByName(name, &seq) != 0) return false;
  char path[kPathSize];
  if (snprintf(path, sizeof(path), "%s/%s_%lu", KEMO_STORE_PATH, name, static_cast<unsigned long>(seq + 1)) >=
      static_cast<int>(sizeof(path))) {
    return false;
  }
  return putString(des, name, "db_file_path", path, SET_OP_UPDATE) &&
         putString(des, name, "paxos_log_file_path", path, SET_OP_UPDATE) &&
         putSeq(des, name, seq + 1, SET_OP_UPDATE);
}

// The choice must agree with nextGeneration: an insert records generation 0, an update the stored
// sequence plus 1.
bool writeSingleImportLog(SetOpDes *des, const char *name) {
  return getDbInstByDbName(name) == -1 ? addInsertOps(des, name) : addUpdateOps(des, name);
}

bool writeAllImportLog(SetOpDes *des, const char *name) {
  (void)name;
  char import[kPathSize];
  std::vector<std::string> entries;
  if (!importDir(import) || !importableEntries(import, &entries)) return false;
  // First pass: each importable entry is updated if it is registered and inserted if it is not.
  for (const std::string &entry : entries) {
    bool ok = checkDbIsExist(entry.c_str()) == 1 ? addUpdateOps(des, entry.c_str())
                                                 : addInsertOps(des, entry.c_str());
    if (!ok) return false;
  }
  // Second pass: exportable databases on this cluster that have no file in the package lose their
  // row, so an all-database import replaces the set and does not merge into it.
  char *names = nullptr;
  uint32_t count = 0;
  if (getAllExportDBName(&names, &count) != 0) return false;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; i++) {
    const char *registered = names + static_cast<size_t>(i) * KEMO_DB_INST_NAME_SIZE;
    char file[kPathSize];
    struct stat st {};
    // Tests for the bare file, not for an importable entry. A registered database whose file is
    // present but was filtered out by its type is therefore neither updated nor deleted.
    bool inPackage = joinPath(import, registered, file, sizeof(file)) && lstat(file, &st) == 0;
    if (!inPackage) ok = createKemoSetOp(des, kInstTable, registered, "", nullptr, SET_OP_DELETE) == 0;
  }
  free(names);
  return ok;
}

using ImportLogFn = bool (*)(SetOpDes *des, const char *name);
// Indexed by option, 0 for one database and 1 for all; writeImportLog rejects larger values before
// it gets here.
constexpr ImportLogFn kImportProcTable[] = {writeSingleImportLog, writeAllImportLog};

// Completion of the metadata write. This function owns the reply archive and frees it on each
// path, then reports the outcome to the task as its one child, the local node.
int32_t procImportWriteLogActionAck(int32_t status, ArchiveObj *archive, void *userData) {
  auto *task = static_cast<ImportTask *>(userData);
  if (task == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check context NULL.");
    if (archive != nullptr) freeArchiveObj(archive);
    return -1;
  }
  // A non-zero status is passed on as the result. When status is 0 the real outcome is inside the
  // archive, so a missing or unreadable archive counts as -1.
  int32_t result = status;
  if (status == 0) {
    uint64_t opcode = 0;
    if (archive == nullptr) {
      result = -1;
    } else {
      mvArchiveObjFristOperPos(archive);
      // The operation is opened before its acknowledgement is read, and the archive is first moved
      // back to its first operation; reading in another order would not find the result.
      if (IArchiveStartObjOper(archive, &opcode) != 0 || IArchiveAck(archive, &result) != 0) result = -1;
    }
  }
  if (archive != nullptr) freeArchiveObj(archive);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server rcv action ack(%s), and result(%d).", "write log", result);
  reportImportChild(task, getLocalNodeId(), result);
  return 0;
}

int32_t writeImportLog(ImportTask *task) {
  const char *path = nullptr;
  const char *name = nullptr;
  uint32_t option = 0;
  uint16_t node = 0;
  // name points into the task's command archive, so that archive must outlive the building of the
  // operations below. The option is bounded here because it indexes kImportProcTable.
  if (getDBInfoFromArch(task->cmdArchive, &path, &name, &option, &node) != 0 || option > 1) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get db info from archive failed.");
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server write log cmd failed.");
    return -1;
  }
  SetOpDes *des = createSetOpDes();
  if (des == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Create set op describe fail.");
    return -1;
  }
  SerialId id{};
  generateKEMOSeriId(&id);
  int32_t ret = -1;
  {
    std::lock_guard<std::mutex> guard(task->lock);
    // Set before the send, because the acknowledgement can arrive on a completion thread before
    // sendImportCmd returns, and it must find the child count in place.
    task->childNum = 1;
  }
  if (addSetDBIdToArch(des->archive, getCfgDbId()) != 0 || addSetSeriIdToArch(des->archive, &id) != 0 ||
      !kImportProcTable[option](des, name) || des->errFlag != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "exec kemo set operation fail because there is error in this set operation(error opcode = %u)",
             des->errOpcode);
  } else if (addSetTableNameToArch(des->archive, des) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo client archive table name failed.");
  } else if (sendImportCmd(getLocalNodeId(), des->archive, OP_SET, procImportWriteLogActionAck, task) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO client send set ops to master fail.");
  } else {
    ret = 0;
  }
  destorySetOpDes(des);
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO server write log cmd result(%d).", ret);
  return ret;
}

int32_t writeLogTaskAcitonDone(ImportTask *task) {
  // A result of 1 stands for a timeout. The server then goes into the kServRecover state before
  // the result is handed on. The single import uses this handler; the all-database table uses the
  // default one.
  if (task->result == 1) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: write log timeout.");
    kemoServMonRestEpoch();
    setKemoServState(kServRecover);
  }
  return task->result;
}

// ---- import: the task's node commands --------------------------------------------------------

int32_t notifyKemoSevrLockImportProcess(ImportTask *task) {
  return notifyImportTaskToSelf(task, OP_LOCK_IMPORT);
}
int32_t notifyKemoSevrUnlockImportProcess(ImportTask *task) {
  return notifyImportTaskToSelf(task, OP_UNLOCK_IMPORT);
}

int32_t notifyKemoSevrFetchData(ImportTask *task) {
  int32_t ret = notifyImportTaskToKemoServ(task, OP_FETCH);
  KEMO_LOG(LOG_LEVEL_INFO, ret == 0 ? "KEMO_IMPORT_EXPORT: KEMO server notify fetch pkg begin."
                                    : "KEMO_IMPORT_EXPORT: KEMO server notify fetch pkg cmd failed.");
  return ret;
}

// Every working node stops the database before any node starts it again:
// a node still serving the old generation would otherwise hand the versions
// written after the export (its Paxos log) to a node that restarted from the
// imported file.
int32_t notifyKemoStopInstance(ImportTask *task) {
  int32_t ret = notifyImportTaskToKemoServ(task, OP_STOP);
  KEMO_LOG(LOG_LEVEL_INFO, ret == 0 ? "KEMO_IMPORT_EXPORT: KEMO server notify stop db cmd begin."
                                    : "KEMO_IMPORT_EXPORT: KEMO server notify stop db cmd failed.");
  return ret;
}

int32_t notifyKemoReStartInstance(ImportTask *task) {
  int32_t ret = notifyImportTaskToKemoServ(task, OP_RESTART);
  KEMO_LOG(LOG_LEVEL_INFO, ret == 0 ? "KEMO_IMPORT_EXPORT:KEMO server notify restart cmd begin."
                                    : "KEMO_IMPORT_EXPORT: KEMO server notify restart db cmd failed.");
  return ret;
}

int32_t notifyKemoWriteDirtyFlag(ImportTask *task) {
  int32_t ret = notifyImportTaskToKemoServ(task, OP_DIRTY_FLAG);
  KEMO_LOG(LOG_LEVEL_INFO, ret == 0 ? "KEMO_IMPORT_EXPORT:KEMO server notify restart cmd begin."
                                    : "KEMO_IMPORT_EXPORT: KEMO server notify restart db cmd failed.");
  return ret;
}

// The order carries the correctness. Fetch places the new generation before the metadata write
// points to it; the write comes before the restart, so that instances come up on the new path;
// stop comes before restart. Unlock follows once the database has been restarted.
constexpr ImportAction kSingleImportActions[] = {
    {IMPORT_ACTION_LOCK, "lock import", notifyKemoSevrLockImportProcess, defaultTaskAcitonDone},
    {IMPORT_ACTION_FETCH, "fetch pkg", notifyKemoSevrFetchData, defaultTaskAcitonDone},
    {IMPORT_ACTION_WRITE_LOG, "write log", writeImportLog, writeLogTaskAcitonDone},
    {IMPORT_ACTION_STOP, "stop db", notifyKemoStopInstance, defaultTaskAcitonDone},
    {IMPORT_ACTION_RESTART, "restart db", notifyKemoReStartInstance, defaultTaskAcitonDone},
    {IMPORT_ACTION_UNLOCK, "unlock import", notifyKemoSevrUnlockImportProcess, defaultTaskAcitonDone},
    {IMPORT_ACTION_OVER, "import over", notifyImportActionOver, defaultTaskAcitonDone},
};

// Importing all databases uses no lock, stop or restart steps; after the metadata write a
// dirty-flag command goes out instead. Fetch still has to come first, since the write records the
// directories it fills.
constexpr ImportAction kAllImportActions[] = {
    {IMPORT_ACTION_FETCH, "fetch pkg", notifyKemoSevrFetchData, defaultTaskAcitonDone},
    {IMPORT_ACTION_WRITE_LOG, "write log", writeImportLog, defaultTaskAcitonDone},
    {IMPORT_ACTION_DIRTY_FLAG, "write dirty flag", notifyKemoWriteDirtyFlag, defaultTaskAcitonDone},
    {IMPORT_ACTION_OVER, "import over", notifyImportActionOver, defaultTaskAcitonDone},
};

struct ImportEntry {
  const ImportAction *actions;
  uint32_t actionNum;
};
// Indexed by the request's option. The lengths are computed from the arrays, so an action added to
// a table is counted without a further change.
constexpr ImportEntry kImportEntry[] = {
    {kSingleImportActions, sizeof(kSingleImportActions) / sizeof(kSingleImportActions[0])},
    {kAllImportActions, sizeof(kAllImportActions) / sizeof(kAllImportActions[0])},
};

// Installed as the task's onEnd, this lets the next import request in.
void importTaskEnded(ImportTask *task) {
  (void)task;
  s_importRunning.store(false);
}

// On success the task holds the client's message and the archive, and the caller must no longer
// free the archive. On a null return nothing was taken over, so the caller still frees the archive
// and answers the client.
ImportTask *initImportTask(uint32_t option, void *message, ArchiveObj *archive) {
  if (option >= sizeof(kImportEntry) / sizeof(kImportEntry[0])) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: import option %u is wrong.", option);
    return nullptr;
  }
  auto *task = new (std::nothrow) ImportTask;
  if (task == nullptr) return nullptr;
  task->actions = kImportEntry[option].actions;
  task->actionNum = kImportEntry[option].actionNum;
  task->clientMsg = message;
  task->clientOpcode = OP_IMPORT;
  task->cmdArchive = archive;
  task->onEnd = importTaskEnded;
  return task;
}

// 0 for a registered writable database or a new name; 4 for a registered
// one that is not writable.
int32_t checkImportCondition(const char *name) {
  uint8_t canWrite = 0;
  int32_t ret = checkDbInstCanWriteByName(name, &canWrite);
  // A failed lookup means the name is not registered, which an import allows: the database is
  // created as generation 0.
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:db inst[%s] not exist.", name);
    return 0;
  }
  if (canWrite == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_PUB_SERV:db inst[%s] state check fail.", name);
    return ERR_DB_BUSY;
  }
  return 0;
}
}  // namespace

void setKemoVirImportUpdate(KemoVirImportUpdateFn update) { s_virUpdate.store(update); }

// Accepts an absolute path made of plain components. "/a/b.tgz" passes; "/a//b" fails on the empty
// component, "/a/../b" on "..", "/a/" on the trailing slash, and "/" alone has no component. A
// component starting with "-" is refused too.
bool isClientPathSafe(const char *path) {
  if (path == nullptr || path[0] != '/' || strnlen(path, kPathSize) >= kPathSize) return false;
  const char *p = path + 1;
  if (*p == '\0') return false;
  while (*p != '\0') {
    const char *end = strchr(p, '/');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.') || p[0] == '-') {
      return false;
    }
    for (size_t i = 0; i < len; i++) {
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
      // negative there and be rejected as control characters.
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c == 0x7f) return false;
    }
    if (end == nullptr) break;
    p = end + 1;
    if (*p == '\0') return false;  // trailing "/"
  }
  return true;
}

// Writes "SN=<serial>" into the staging directory so that the importing side can compare serials.
// That directory must already exist, as open creates the file but not its parent, and baseDir must
// already be rooted, because the path is used as given.
int32_t saveCurProductSN(const char *serial, const char *baseDir) {
  if (serial == nullptr || baseDir == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "input null ptr.");
    return -1;
  }
  char file[kPathSize];
  if (snprintf(file, sizeof(file), "%s/%s/%s", baseDir, kStagingName, KEMO_EXPORT_SN_FILE) >=
      static_cast<int>(sizeof(file))) {
    return -1;
  }
  std::string content = std::string("SN=") + serial;
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link, so the write does not
  // go to another file.
  int fd = open(file, O_CREAT | O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Open file (%s) failed.", file);
    return -1;
  }
  ssize_t n = write(fd, content.data(), content.size());
  (void)close(fd);
  // A short write counts as failure, since a cut-off serial would not match on import.
  if (n != static_cast<ssize_t>(content.size())) {
    KEMO_LOG(LOG_LEVEL_WARN, "Write file failed, SN:%s.", content.c_str());
    return -1;
  }
  if (kemoChmod(file) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "chmod file(%s) fail.", file);
    (void)unlink(file);
    return -1;
  }
  return 0;
}

// Reads the serial back from the unpacked package. out must hold KEMO_SERIAL_FILE_SN_SIZE bytes,
// the bound used for the copy below.
int32_t getSaveProductSN(char *out) {
  if (out == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "input null ptr.");
    return -1;
  }
  char dir[kPathSize];
  char file[kPathSize];
  if (!importDir(dir) || !joinPath(dir, KEMO_EXPORT_SN_FILE, file, sizeof(file))) return -1;
  int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Fail to open file (%s). maybe it is old version package.", file);
    return getClusterProductSN(out, CLUSTER_PRODUCT_STR_SIZE) == 0 ? 0 : -1;
  }
  int32_t ret = -1;
  char line[kSnLineSize + 1];
  if (DRUK_lseek(fd, 0, SEEK_SET) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Fail to seek file(%d) position.", fd);
  } else {
    // The first line starting with "SN=" wins: "SN=ABC" yields "ABC". If no line matches, ret
    // stays -1 and checkProductSN refuses the package.
    while (DRUK_readline(fd, line, kSnLineSize) != nullptr) {
      KEMO_LOG(LOG_LEVEL_DBG, "read(%s).", line);
      if (strncmp(line, "SN=", 3) == 0) {
        (void)snprintf(out, KEMO_SERIAL_FILE_SN_SIZE, "%s", line + 3);
        ret = 0;
        break;
      }
    }
  }
  (void)close(fd);
  return ret;
}

// Builds and delivers one package under base: a fresh staging directory, the metadata database,
// the chosen databases, the serial file, then packing and transfer. Each step runs only while ret
// is 0, so a failure falls through to the removal of both directories at the end.
int32_t exportKemoFile(uint16_t clientNode, const char *path, const char *name, uint32_t option,
                       const char *base) {
  // Tested before any directory is touched, because option indexes kExportTable.
  if (option > 1) {
    KEMO_LOG(LOG_LEVEL_WARN, "export db param option(%u) error.", option);
    return -1;
  }
  char root[kPathSize];
  char staging[kPathSize];
  char packageDir[kPathSize];
  char package[kPathSize];
  if (getRootedPath(base, root) != 0 || !joinPath(root, kStagingName, staging, sizeof(staging)) ||
      !joinPath(root, kPackageDirName, packageDir, sizeof(packageDir)) ||
      snprintf(package, sizeof(package), "%s/%s.tgz", packageDir, name) >=
          static_cast<int>(sizeof(package))) {
    return -1;
  }
  (void)DRUK_CmdRm(staging, 0);
  (void)DRUK_CmdRm(packageDir, 0);
  int32_t ret = kemoMkdir(staging) == 0 ? 0 : -1;
  // The metadata database goes in for both options; the importing node needs it to learn the type
  // of each file.
  if (ret == 0 && (exportSingleDB(kMetaDbName, staging) != 0 || kExportTable[option](name, staging) != 0)) {
    KEMO_LOG(LOG_LEVEL_WARN, "export (%s) failed.path:%s", name, staging);
    ret = -1;
  }
  char serial[CLUSTER_PRODUCT_STR_SIZE] = {};
  if (ret == 0 && getClusterProductSN(serial, sizeof(serial)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get sys Product SN failed, productSN[%s].", serial);
    ret = -1;
  }
  if (ret == 0 && saveCurProductSN(serial, root) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "save Product SN failed.");
    ret = -1;
  }
  if (ret == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Save Product SN succ, %s.", serial);
    ret = transportDbFile(staging, packageDir, package, clientNode, path);
  }
  (void)DRUK_CmdRm(staging, 0);
  (void)DRUK_CmdRm(packageDir, 0);
  return ret;
}

int32_t procKemoExportReq(void *message, uint32_t length) {
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  ArchiveObj *archive = nullptr;
  TransferInfo info;
  ReadFail fail = readTransferInfo(message, length, &archive, &info);
  RpmInfo head{};
  // head is filled in and compared only when the payload was read, since clientNode has no meaning
  // otherwise.
  if (fail == ReadFail::NONE && (getRpmInfo(message, &head) != 0 || head.srcNodeId != info.clientNode)) {
    fail = ReadFail::PAYLOAD;  // the package goes to the sender's own node only
  }
  if (fail != ReadFail::NONE) {
    KEMO_LOG(LOG_LEVEL_WARN, fail == ReadFail::DESER
                                 ? "KEMO server proc export req fail, deserialize data failed."
                                 : "KEMO server get db info from archive failed.");
    if (archive != nullptr) freeArchiveObj(archive);
    (void)servReplyErrorMsg(message, -1);
    return -1;
  }
  uint8_t canWrite = 0;
  int32_t code = 0;
  // The database named in the request must be registered and writable whatever the option is, so
  // an all-database export depends on this one name as well.
  if (checkDbInstCanWriteByName(info.name, &canWrite) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "db inst[%s] not exist.", info.name);
    code = ERR_DB_NOT_EXIST;
  } else if (canWrite == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "db inst[%s] state not ready.", info.name);
    code = ERR_DB_BUSY;
  }
  if (code == 0) {
    code = exportKemoFile(info.clientNode, info.path, info.name, info.option, KEMO_EXPORT_BASE_DIR);
    if (code != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "Export path:%s failed,try path:%s, ret=%d.", KEMO_EXPORT_BASE_DIR,
               KEMO_EXPORT_RETRY_DIR, code);
      // A second full attempt under another base directory. It follows any failure, including a
      // failed transfer, and its code replaces the first one in the reply.
      code = exportKemoFile(info.clientNode, info.path, info.name, info.option, KEMO_EXPORT_RETRY_DIR);
    }
    if (code != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO server export kemo file failed, ret=%d.", code);
  }
  // path and name are not used after this point, so the archive holding them can go before the
  // reply is sent.
  freeArchiveObj(archive);
  if (code != 0) {
    (void)servReplyErrorMsg(message, code);
    return -1;
  }
  (void)servReplyOkMsg(message);
  return 0;
}

// Checks the request and starts the task, then returns without waiting for the import. The client
// is answered here only on failure; after a successful start the message belongs to the task.
int32_t procKemoImportReq(void *message, uint32_t length) {
  ArchiveObj *archive = nullptr;
  TransferInfo info;
  ReadFail fail = readTransferInfo(message, length, &archive, &info);
  RpmInfo head{};
  if (fail == ReadFail::NONE && (getRpmInfo(message, &head) != 0 || head.srcNodeId != info.clientNode)) {
    fail = ReadFail::PAYLOAD;  // the package is fetched from the sender's own node only
  }
  // prepareImportDbFile repeats this refusal on each node that fetches. The test applies to a
  // single import, where name selects the file to place.
  if (fail == ReadFail::NONE && info.option == 0 && strcmp(info.name, kMetaDbName) == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: import of %s refused.", kMetaDbName);
    fail = ReadFail::PAYLOAD;
  }
  if (fail != ReadFail::NONE) {
    KEMO_LOG(LOG_LEVEL_WARN,
             fail == ReadFail::DESER
                 ? "KEMO_IMPORT_EXPORT: KEMO server proc export req fail, deserialize data failed."
                 : "KEMO_IMPORT_EXPORT: KEMO server get db info from archive failed.");
    if (archive != nullptr) freeArchiveObj(archive);
    (void)servReplyErrorMsg(message, -1);
    return -1;
  }
  int32_t code = checkImportCondition(info.name);
  if (code != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: KEMO server check import condition failed.");
    freeArchiveObj(archive);
    (void)servReplyErrorMsg(message, code);
    return -1;
  }
  bool expected = false;
  // Test and claim are one atomic step, so two requests cannot both see the flag clear. From here
  // on, each failure path has to clear it again.
  if (!s_importRunning.compare_exchange_strong(expected, true)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: another import runs, import of %s refused.", info.name);
    freeArchiveObj(archive);
    (void)servReplyErrorMsg(message, ERR_DB_BUSY);
    return -1;
  }
  ImportTask *task = initImportTask(info.option, message, archive);
  if (task == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: KEMO server init import task failed.");
    s_importRunning.store(false);
    freeArchiveObj(archive);
    (void)servReplyErrorMsg(message, -1);
    return -1;
  }
  if (beginImportAction(task) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server  import db failed.");
    // Detached before the task is destroyed, because the message is still needed for the error
    // reply below. The archive is not freed here, as it was handed to the task.
    task->clientMsg = nullptr;
    destoryImportTask(task);
    s_importRunning.store(false);
    (void)servReplyErrorMsg(message, -1);
    return -1;
  }
  // The task may already be advancing on a completion thread, so neither task nor archive may be
  // touched after a successful start.
  return 0;
}

// One node's part of the import: fetch the package into an emptied directory, check its members,
// unpack, check serial and databases, then place the new generation. The unpacked files stay in
// the import directory on return, because the metadata write later reads entries and types from
// there.
int32_t prepareImportDbFile(uint16_t clientNode, const char *path, const char *name, uint32_t option) {
  char dir[kPathSize];
  char package[kPathSize];
  if (!importDir(dir) || !isClientPathSafe(path) || !isKemoNameSafe(lastComponent(path), kPathSize) ||
      strcmp(lastComponent(path), kMemberListing) == 0 ||
      !joinPath(dir, lastComponent(path), package, sizeof(package)) ||
      (option == 0 && (!isKemoNameSafe(name, KEMO_NAME_DB_FIELD) || strcmp(name, kMetaDbName) == 0))) {
    return -1;
  }
  (void)DRUK_CmdRm(dir, 0);
  // The directory was emptied just before. Files left from an earlier package would otherwise be
  // taken for entries of this one, and would keep databases from being deleted in
  // writeAllImportLog.
  if (kemoMkdir(dir) != 0) return -1;
  if (getSqliteFileFormDir(clientNode, path, dir, kTransferSeconds) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: KEMO server get sqlite file(%s) from %u:%s failed.", dir,
             static_cast<unsigned>(clientNode), path);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_IMPORT_EXPORT: KEMO server get file from %s to %s success.", path, dir);
  int32_t ret = checkPackageMembers(package, dir);
  // Unpacking waits for the member check, which reads the listing alone. The package file is
  // removed afterwards in either case, so it does not lie among the entries scanned later.
  if (ret == 0) ret = DRUK_CmdTar(package, dir, 1);
  (void)unlink(package);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: KEMO server get db file from tar failed.ret:%d", ret);
    return -1;
  }
  // Both checks come before the first copy, so a package from another cluster or with a malformed
  // database leaves the store untouched.
  if (checkProductSN() != 0 || checkExtractedPackage(dir, name, option) != 0) return -1;
  if (option == 0) {
    ret = copyImportSingleDbToBakPath(name);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: KEMO server import single db file(%s)  failed %d.", name,
               ret);
    }
    return ret;
  }
  if (copyImportDbToBakPath() != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: KEMO server copy db to back dir  failed.");
    return -1;
  }
  return 0;
}

int32_t procKemoFetchImportReq(void *message, uint32_t length) {
  ArchiveObj *archive = nullptr;
  TransferInfo info;
  ReadFail fail = readTransferInfo(message, length, &archive, &info);
  // Starts as failure, so a request that cannot be read is reported to the master as -1 and does
  // not go unanswered.
  int32_t ret = -1;
  if (fail != ReadFail::NONE) {
    KEMO_LOG(LOG_LEVEL_WARN, fail == ReadFail::DESER
                                 ? "KEMO server proc export req fail, deserialize data failed."
                                 : "KEMO server get db info from archive failed.");
  } else {
    ret = prepareImportDbFile(info.clientNode, info.path, info.name, info.option);
  }
  if (archive != nullptr) freeArchiveObj(archive);
  // The master is told the outcome whether the fetch worked or not, since its task waits for the
  // nodes. If that reply cannot be sent, the handler returns -1 even when the files were placed.
  return replyImportRetToMaster(ret, message, OP_FETCH) == 0 ? ret : -1;
}
