// Database file layout and paths. Any thread: the builders read the run mode
// and look the import sequence up under the registry's read lock; the
// directory makers work on copies of the records, holding no lock while
// they touch the file system. Old generations are removed by listing the
// store and NVRAM directories, without any child program.
#include "instance/inst_path.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "instance/inst_list.h"
#include "instance/paxos_binding.h"
#include "messaging/name_check.h"
#include "platform/dbg_log.h"
#include "platform/kemo_util.h"
#include "state/serv_state.h"

namespace {

// Columns of the path table. getDbRunPath gives an empty path for a run mode of 7 or more instead
// of reading past the row.
constexpr uint32_t RUN_MODE_NUM = 7;
constexpr uint32_t KIND_NUM = 3;
// Number of characters isMemDbName compares; it has to be kept in step with KEMO_MEM_DB_PREFIX.
constexpr size_t MEM_DB_PREFIX_LEN = 11;
// Directories nftw may hold open at once. Deeper trees are still walked, by closing and reopening
// directories.
constexpr int NFTW_FDS = 16;

// Indexed by path kind, then run mode. Only the third row depends on the mode: mode 0 uses the
// store directory, modes 1 to 6 the NVRAM one. In-memory database names bypass the table in
// getDbRunPath.
constexpr const char *s_kemoServRunPath[KIND_NUM][RUN_MODE_NUM] = {
    {KEMO_STORE_PATH, KEMO_STORE_PATH, KEMO_STORE_PATH, KEMO_STORE_PATH, KEMO_STORE_PATH, KEMO_STORE_PATH,
     KEMO_STORE_PATH},
    {KEMO_CACHE_PATH, KEMO_CACHE_PATH, KEMO_CACHE_PATH, KEMO_CACHE_PATH, KEMO_CACHE_PATH, KEMO_CACHE_PATH,
     KEMO_CACHE_PATH},
    {KEMO_STORE_PATH, KEMO_NVRAM_PATH, KEMO_NVRAM_PATH, KEMO_NVRAM_PATH, KEMO_NVRAM_PATH, KEMO_NVRAM_PATH,
     KEMO_NVRAM_PATH},
};

// Tests put every base below a directory of their own; empty in the server.
char s_pathRoot[KEMO_DB_PATH_SIZE / 2] = "";

bool isMemDbName(const char *name) {
  return name != nullptr && strncmp(name, KEMO_MEM_DB_PREFIX, MEM_DB_PREFIX_LEN) == 0;
}

// "<root><base>" into out; false when it does not fit.
bool rootedBase(const char *base, char *out, size_t size) {
  // snprintf returns the length the whole text needs, so n equal to size already means a cut: an
  // 8-character path does not fit in 8 bytes because of the terminator.
  int n = snprintf(out, size, "%s%s", s_pathRoot, base);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// The lookup leaves seq alone for an unregistered name, so such a name gets 0 and its paths end in
// "_0". Takes the registry's read lock, so do not call it while holding that lock for writing.
uint64_t importSeqOf(const char *name) {
  uint64_t seq = 0;
  (void)getDbImportSeqByName(name, &seq);
  return seq;
}

// "<base>/<name>_<seq>" (with "/<tail><name>" appended when tail is not
// null) into out; false when base is empty or the result does not fit.
bool formatGenPath(const char *base, const char *name, uint64_t seq, const char *tail, char *out,
                   size_t size) {
  // With an empty base the result would begin with "/" and point into the root of the file system.
  if (base[0] == '\0') return false;
  // For name "a.db" and seq 3, a null tail gives "<base>/a.db_3", an empty tail
  // "<base>/a.db_3/a.db", and a Paxos prefix puts that prefix before the last "a.db".
  int n = tail == nullptr ? snprintf(out, size, "%s/%s_%lu", base, name, static_cast<unsigned long>(seq))
                          : snprintf(out, size, "%s/%s_%lu/%s%s", base, name, static_cast<unsigned long>(seq),
                                     tail, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Directory or file of name for kind; false when it cannot be built.
bool buildDbPath(uint32_t kind, const char *name, bool file, char *out) {
  char base[KEMO_DB_PATH_SIZE];
  getDbRunPath(kind, name, base, sizeof(base));
  if (base[0] == '\0') return false;
  // The cache layout has no sequence number: "<base>/a.db" and "<base>/a.db/a.db". The kind
  // decides this, not the base, so an in-memory name asked for under another kind gets the cache
  // base but still the "_<seq>" directory.
  if (kind == KEMO_DB_PATH_CACHE) {
    int n = file ? snprintf(out, KEMO_DB_PATH_SIZE, "%s/%s/%s", base, name, name)
                 : snprintf(out, KEMO_DB_PATH_SIZE, "%s/%s", base, name);
    return n >= 0 && n < static_cast<int>(KEMO_DB_PATH_SIZE);
  }
  return formatGenPath(base, name, importSeqOf(name), file ? "" : nullptr, out, KEMO_DB_PATH_SIZE);
}

// The generation n when entry is exactly "<name>_<digits>".
bool parseGeneration(const char *entry, const char *name, uint64_t *n) {
  // For name "a.db", "a.db_12" gives 12, while "a.db_", "a.db_1x" and "a.db2_1" are refused. *n is
  // written only on success.
  size_t nameLen = strlen(name);
  if (strncmp(entry, name, nameLen) != 0 || entry[nameLen] != '_') return false;
  const char *digits = entry + nameLen + 1;
  if (*digits == '\0') return false;
  uint64_t value = 0;
  for (const char *p = digits; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    uint64_t next = value * 10 + static_cast<uint64_t>(*p - '0');
    // A wrapped product no longer divides back to value. With value 1844674407370955161 and digit
    // 6, next wraps to 0, and 0 / 10 differs from value, so the entry is refused.
    if (next / 10 != value) return false;  // more than 64 bits
    value = next;
  }
  *n = value;
  return true;
}

// Returns 0 even when the removal fails, because any other value would stop nftw and leave the
// rest of the tree. The walk is depth first, so a directory comes here after its contents; remove
// handles both files and empty directories.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  (void)remove(path);
  return 0;
}

// Removes path and everything below it, following no link and staying on
// its file system.
void removeTree(const char *path) {
  (void)nftw(path, removeEntry, NFTW_FDS, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Removes the entries of root that victim accepts (entry name). The
// directory is read whole first: removing while reading may hide entries.
template <typename Victim>
void cleanEntriesOf(const char *root, Victim victim) {
  char dirPath[KEMO_DB_PATH_SIZE];
  if (!rootedBase(root, dirPath, sizeof(dirPath))) return;
  DIR *dir = opendir(dirPath);
  if (dir == nullptr) return;
  std::vector<std::string> victims;
  const struct dirent *entry = nullptr;
  while ((entry = readdir(dir)) != nullptr) {
    // readdir also delivers "." and "..", so victim has to refuse them; parseGeneration does, as
    // neither has the "_<digits>" ending. The name is copied because the entry's storage does not
    // outlive the reading.
    if (victim(entry->d_name)) victims.push_back(std::string(dirPath) + "/" + entry->d_name);
  }
  (void)closedir(dir);
  for (const std::string &path : victims) {
    removeTree(path.c_str());
    KEMO_LOG(LOG_LEVEL_WARN, "del old path %s", path.c_str());
  }
}

// Removes the entries of root that are generations of name below seq.
void cleanOldGenerations(const char *root, const char *name, uint64_t seq) {
  cleanEntriesOf(root, [name, seq](const char *entry) {
    uint64_t n = 0;
    // Strictly below: with seq 3, generations 1 and 2 go while 3 and anything newer stay.
    return parseGeneration(entry, name, &n) && n < seq;
  });
}

}  // namespace

bool isFileOfDb(const char *entry, const char *name) {
  if (entry == nullptr || name == nullptr) return false;
  size_t nameLen = strlen(name);
  if (strncmp(entry, name, nameLen) != 0) return false;
  const char *suffix = entry + nameLen;
  // The database file itself or one of SQLite's companion files. For "a.db", "a.db-wal" matches
  // and "a.db2" does not.
  return suffix[0] == '\0' || strcmp(suffix, "-wal") == 0 || strcmp(suffix, "-shm") == 0 ||
         strcmp(suffix, "-journal") == 0;
}

bool isPaxosLogOfDb(const char *entry, const char *name) {
  if (entry == nullptr || name == nullptr) return false;
  size_t prefixLen = strlen(KEMO_PAXOS_LOG_PREFIX);
  size_t nameLen = strlen(name);
  if (strncmp(entry, KEMO_PAXOS_LOG_PREFIX, prefixLen) != 0 ||
      strncmp(entry + prefixLen, name, nameLen) != 0) {
    return false;
  }
  const char *suffix = entry + prefixLen + nameLen;
  // After prefix and name the entry must end or go on with a dot: for "a.db", a log ending in
  // "a.db.1" matches, one ending in "a.db1" does not.
  return suffix[0] == '\0' || suffix[0] == '.';
}

namespace {

// Cleans and makes the directory of kind for every copy that select keeps.
template <typename Select>
int32_t makeDirsOf(uint32_t kind, Select select) {
  list_head copies;
  // On failure the list has already been freed by getAllDBInsts, so there is nothing to release
  // here.
  if (getAllDBInsts(&copies) != 0) return -1;
  int32_t ret = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (inst->dbId == KEMO_CFG_DB_ID || !select(inst)) continue;
    // Runs before the directory is made and removes only generations below the record's own
    // sequence number.
    cleanLastImportDbFile(inst);
    if (makeDbDirectory(kind, inst->dbName) != 0) {
      // Leaves the loop rather than the function so that the copies are still freed below.
      // Directories made for earlier records remain.
      ret = -1;
      break;
    }
  }
  freeInstElementList(&copies);
  return ret;
}

}  // namespace

void getDbRunPath(uint32_t kind, const char *name, char *out, uint32_t size) {
  if (out == nullptr || size == 0) return;
  // Every early return below thus leaves an empty string, which is how callers such as buildDbPath
  // recognise a failure.
  memset(out, 0, size);
  if (kind >= KIND_NUM) return;
  uint32_t runMode = getKemoServRunMode();
  if (runMode >= RUN_MODE_NUM) return;
  KEMO_LOG(LOG_LEVEL_DBG, "run mode=%d", static_cast<int>(runMode));
  const char *base = isMemDbName(name) ? KEMO_CACHE_PATH : s_kemoServRunPath[kind][runMode];
  // A path that did not fit would be left cut short in out and could name another directory, so it
  // is wiped.
  if (!rootedBase(base, out, size)) memset(out, 0, size);
}

int32_t getDbDirPath(uint32_t kind, const char *name, char out[KEMO_DB_PATH_SIZE]) {
  if (name == nullptr || out == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db dir path fail, param is NULL.");
    return -1;
  }
  // The name is checked before it becomes part of a path. buildDbPath then fails for an unknown
  // kind or run mode, whose base is empty, and for a path that is too long.
  if (!isKemoNameSafe(name, KEMO_DB_INST_NAME_SIZE) || !buildDbPath(kind, name, false, out)) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db dir path fail, no valid path(kind %u).", kind);
    return -1;
  }
  return 0;
}

int32_t getDbFilePath(uint32_t kind, const char *name, char out[KEMO_DB_PATH_SIZE]) {
  if (name == nullptr || out == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db file path fail, param is NULL.");
    return -1;
  }
  if (!isKemoNameSafe(name, KEMO_DB_INST_NAME_SIZE) || !buildDbPath(kind, name, true, out)) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db file path fail, no valid path(kind %u).", kind);
    return -1;
  }
  return 0;
}

// Builds two log paths of the form "<base>/<name>_<seq>/<prefix><name>" that differ only in their
// base. On -1 either buffer may already have been written, so callers must not use them then.
int32_t getPaxosDbFilePath(int32_t mediaType, const DbInstance *inst, char nvramPath[KEMO_DB_PATH_SIZE],
                           char diskPath[KEMO_DB_PATH_SIZE]) {
  if (inst == nullptr || nvramPath == nullptr || diskPath == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get paxos file path failed, param is NULL.");
    return -1;
  }
  const char *name = inst->dbName;
  char base[KEMO_DB_PATH_SIZE];
  char store[KEMO_DB_PATH_SIZE];
  char nvram[KEMO_DB_PATH_SIZE];
  // The media type serves directly as the path kind. A negative one becomes a huge unsigned value,
  // yields an empty base and so ends in -1.
  getDbRunPath(static_cast<uint32_t>(mediaType), name, base, sizeof(base));
  // Read once and used for every path below, so they all name the same generation even if the
  // registry changes meanwhile.
  uint64_t seq = importSeqOf(name);
  bool ok = isKemoNameSafe(name, KEMO_DB_INST_NAME_SIZE) && base[0] != '\0' &&
            rootedBase(KEMO_STORE_PATH, store, sizeof(store)) &&
            rootedBase(KEMO_NVRAM_PATH, nvram, sizeof(nvram));
  // Media type 1 would select the cache row of the table, so the store directory takes its place
  // here.
  ok = ok && formatGenPath(mediaType == KEMO_DB_MEDIA_READ_CACHE ? store : base, name, seq,
                           KEMO_PAXOS_LOG_PREFIX, nvramPath, KEMO_DB_PATH_SIZE);
  // A Paxos log with write cache replaces the path just built by one in the NVRAM directory,
  // whatever the media type.
  if (ok && isPaxosLogSupportWriteCacheByName(name)) {
    char dir[KEMO_DB_PATH_SIZE];
    ok = formatGenPath(nvram, name, seq, KEMO_PAXOS_LOG_PREFIX, nvramPath, KEMO_DB_PATH_SIZE) &&
         formatGenPath(nvram, name, seq, nullptr, dir, sizeof(dir));
    // dir is the generation directory without the log file name. Failing to make it is only
    // logged; the paths are still returned.
    if (ok && kemoMkdir(dir) != 0) KEMO_LOG(LOG_LEVEL_WARN, "Make paxos dir path(%s) failed.", dir);
  }
  // For an in-memory database base is the cache directory, so its disk path stays out of the
  // store.
  ok = ok && formatGenPath(isMemDbName(name) ? base : store, name, seq, KEMO_PAXOS_LOG_PREFIX, diskPath,
                           KEMO_DB_PATH_SIZE);
  if (!ok) {
    KEMO_LOG(LOG_LEVEL_WARN, "get paxos file path failed, no valid path(media type %d).", mediaType);
    return -1;
  }
  return 0;
}

// root is used as given, without the test prefix. The null tail means the result is the generation
// directory "<root>/<name>_<seq>", with no file name after it.
int32_t buildDbFilePath(const char *root, const char *name, char *out, uint32_t size) {
  if (root == nullptr || out == nullptr || !isKemoNameSafe(name, KEMO_DB_INST_NAME_SIZE) ||
      !formatGenPath(root, name, importSeqOf(name), nullptr, out, size)) {
    KEMO_LOG(LOG_LEVEL_WARN, "build db file path fail, no valid path.");
    return -1;
  }
  return 0;
}

int32_t makeDbDirectory(uint32_t kind, const char *name) {
  char dir[KEMO_DB_PATH_SIZE];
  if (getDbDirPath(kind, name, dir) != 0) return -1;
  if (kemoMkdir(dir) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server mkdir fail(%s).", dir);
    return -1;
  }
  return 0;
}

int32_t makeAllDbDirectory(void) {
  return makeDirsOf(KEMO_DB_PATH_STORE,
                    [](const DbInstance *inst) { return inst->storeType == KEMO_DB_STORE_DISK; });
}

// View databases are left out whatever their priority.
int32_t makeDbDirectoryByPrio(uint8_t priority, uint32_t kind) {
  return makeDirsOf(kind, [priority](const DbInstance *inst) {
    return inst->storeType != KEMO_DB_STORE_VIEW && inst->startPriority == priority;
  });
}

int32_t makeNonMirrorDbDirectory(void) {
  // Goes through the priorities in ascending order and stops at the first failure, so a failure at
  // 3 leaves 4 and 5 without directories.
  for (uint8_t priority = 2; priority <= 5; priority++) {
    if (makeDbDirectoryByPrio(priority, KEMO_DB_PATH_STORE) != 0) return -1;
  }
  return 0;
}

void cleanLastImportDbFile(const DbInstance *inst) {
  // Sequence number 0 has no older generation, so there is nothing to look for. The metadata
  // database is never cleaned here.
  if (inst == nullptr || inst->importSeq == 0 || isSameDbName(inst->dbName, KEMO_CFG_DB_NAME) ||
      !isKemoNameSafe(inst->dbName, KEMO_DB_INST_NAME_SIZE)) {
    return;
  }
  cleanOldGenerations(KEMO_STORE_PATH, inst->dbName, inst->importSeq);
  cleanOldGenerations(KEMO_NVRAM_PATH, inst->dbName, inst->importSeq);
}

// Unlike cleanLastImportDbFile this removes every generation, the current one included, and needs
// no registered record, as it goes by the name alone.
void cleanDbFile(const char *name) {
  if (name == nullptr || isSameDbName(name, KEMO_CFG_DB_NAME) ||
      !isKemoNameSafe(name, KEMO_DB_INST_NAME_SIZE)) {
    return;
  }
  auto victim = [name](const char *entry) {
    uint64_t n = 0;
    return parseGeneration(entry, name, &n);
  };
  cleanEntriesOf(KEMO_STORE_PATH, victim);
  cleanEntriesOf(KEMO_NVRAM_PATH, victim);
  KEMO_LOG(LOG_LEVEL_WARN, "del old db file:%s over.", name);
}

int32_t getRootedPath(const char *path, char out[KEMO_DB_PATH_SIZE]) {
  if (path == nullptr || out == nullptr || !rootedBase(path, out, KEMO_DB_PATH_SIZE)) return -1;
  return 0;
}

// Takes the sequence number from the record passed in, not from the registry, so a copied record
// keeps naming its own generation and no lock is taken.
int32_t getDbGenDirOfInst(const char *base, const DbInstance *inst, char out[KEMO_DB_PATH_SIZE]) {
  char root[KEMO_DB_PATH_SIZE];
  if (base == nullptr || inst == nullptr || out == nullptr ||
      !isKemoNameSafe(inst->dbName, KEMO_DB_INST_NAME_SIZE) || !rootedBase(base, root, sizeof(root)) ||
      !formatGenPath(root, inst->dbName, inst->importSeq, nullptr, out, KEMO_DB_PATH_SIZE)) {
    KEMO_LOG(LOG_LEVEL_WARN, "build db file path fail, no valid path.");
    return -1;
  }
  return 0;
}

// dir must be a complete path, as no test prefix is added. accept gets the entry name first and
// the database name second, the order of isFileOfDb and isPaxosLogOfDb.
int32_t removeEntriesOfDb(const char *dir, const char *name, bool (*accept)(const char *, const char *)) {
  DIR *handle = opendir(dir);
  // A directory that does not exist holds nothing to remove and counts as success.
  if (handle == nullptr) return errno == ENOENT ? 0 : -1;
  std::vector<std::string> victims;
  const struct dirent *entry = nullptr;
  while ((entry = readdir(handle)) != nullptr) {
    if (accept(entry->d_name, name)) victims.push_back(std::string(dir) + "/" + entry->d_name);
  }
  (void)closedir(handle);
  int32_t ret = 0;
  for (const std::string &path : victims) {
    // An entry that has vanished meanwhile counts as removed. Any other failure, such as an
    // accepted entry that is a directory, makes the result -1, but the remaining entries are still
    // tried.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) ret = -1;
  }
  return ret;
}

#ifdef KEMO_TEST_HOOKS
void instTestSetPathRoot(const char *root) {
  int n = snprintf(s_pathRoot, sizeof(s_pathRoot), "%s", root != nullptr ? root : "");
  // A root that does not fit is dropped entirely, since a shortened one would point the tests at a
  // different directory.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(s_pathRoot)) s_pathRoot[0] = '\0';
}
#endif
