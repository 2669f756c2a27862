// Backup and restore of the configuration databases: the backup file and its
// in-memory record, the file-name parser, the node steps of a restore (fetch
// and unpack, then stop, save, move in, start, upgrade) and the master's
// restore task over the working nodes.
// Threads: the DB management thread runs the backup, the record reads and
// the node steps; bus threads deliver the nodes' acknowledgements to the
// task. Locks: s_recordLock (shared) guards the record; the restore task is
// an ImportTask (import_task.h, its own mutex) over the node map, one at a
// time (s_restoreRunning).
#include "manage/cfg_backup.h"
#include "manage/export_import.h"
#include "manage/import_task.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "instance/inst_file_check.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/inst_runtime.h"
#include "instance/inst_storage.h"
#include "manage/backup.h"
#include "manage/db_manager.h"
#include "messaging/dbctl_payload.h"
#include "messaging/manage_queue.h"
#include "messaging/name_check.h"
#include "messaging/result_payload.h"
#include "messaging/serv_reply.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "storage/file_copy.h"
#include "syslib/cluster/cluster_info.h"
#include "transaction/conflict_index.h"
#include "transaction/conflict_load.h"

namespace {
constexpr uint64_t kFetchOpcode = 81;
constexpr uint64_t kRestoreOpcode = 82;
constexpr uint64_t kTaskAnswerOpcode = 56;
constexpr mode_t kBackupFileMode = 0550;
constexpr uint32_t kMaxSameSecond = 1000;
constexpr const char *kAsideSuffix = ".restore_old";

// ---- the record --------------------------------------------------------------

struct CfgdbBackupInfo {
  uint8_t valid;
  char path[KEMO_CFGDB_NAME_SIZE];
  char productName[KEMO_CFGDB_NAME_SIZE];
  uint32_t schemaVersion;
  uint64_t backupTime;
};
std::shared_mutex s_recordLock;  // g_kemoCfgdbBackupInfo_lock
CfgdbBackupInfo s_kemoCfgdbBackupInfo{};

std::atomic<CfgdbUpgradeFn> s_upgradeFn{nullptr};

// ---- helpers -----------------------------------------------------------------

bool rooted(const char *base, std::string *out) {
  char path[KEMO_DB_PATH_SIZE];
  if (getRootedPath(base, path) != 0) return false;
  *out = path;
  return true;
}

void removeTree(const std::string &path) { (void)DRUK_CmdRm(path.c_str(), 0); }

bool isRegularFile(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The records of type cfg_database that have a disk file.
struct CfgDb {
  std::string name;
  int32_t dbId;
  DbInstance inst;
};

int32_t listCfgDbs(std::vector<CfgDb> *out) {
  list_head copies;
  if (getDBInstsByDBType(KEMO_CFGDB_DB_TYPE, &copies) != 0) return -1;
  DbInstElement *e = nullptr;
  list_for_each_entry(e, &copies, list) {
    if (e->inst.storeType != KEMO_DB_STORE_DISK) continue;
    out->push_back(CfgDb{e->inst.dbName, e->inst.dbId, e->inst});
  }
  freeInstElementList(&copies);
  return 0;
}

// "<store>/<name>_<seq>" of the database's current generation.
bool genDirOf(const CfgDb &db, std::string *out) {
  DbInstance inst = db.inst;
  uint64_t seq = inst.importSeq;
  if (getDbImportSeqByName(db.name.c_str(), &seq) == 0) inst.importSeq = seq;
  char dir[KEMO_DB_PATH_SIZE];
  if (getDbGenDirOfInst(KEMO_STORE_PATH, &inst, dir) != 0) return false;
  *out = dir;
  return true;
}

// The product name as a file-name token: blanks as "_". A name that could
// leave the directory is refused.
bool productToken(const char *product, std::string *out) {
  out->clear();
  for (const char *c = product; *c != '\0'; ++c) {
    unsigned char ch = static_cast<unsigned char>(*c);
    if (ch == '/' || ch < 0x20 || ch == 0x7f) return false;
    out->push_back(ch == ' ' ? '_' : static_cast<char>(ch));
  }
  return !out->empty();
}

// Online copies of every disk configuration database into staging; 0, 2
// (none) or -1.
int32_t kemoServerBackupCfgDbEx(const std::string &staging) {
  std::vector<CfgDb> dbs;
  if (listCfgDbs(&dbs) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get cfgdb instance info fail.");
    return -1;
  }
  for (const CfgDb &db : dbs) {
    if (!isKemoNameSafe(db.name.c_str(), KEMO_DB_INST_NAME_SIZE) ||
        exportSqliteFile(db.name.c_str(), staging.c_str()) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "back up db:%d-%s fail.", db.dbId, db.name.c_str());
      return -1;
    }
  }
  if (dbs.empty()) {
    KEMO_LOG(LOG_LEVEL_ERR, "no cfgdb inst.");
    return KEMO_CFGDB_NONE;
  }
  return 0;
}

// The new file's path; a second backup within the same second gets "-N<k>"
// behind the time (a token the parser passes over), so that it never
// replaces the file it is about to succeed.
bool newBackupPath(const std::string &dir, const std::string &product, uint64_t now, std::string *out) {
  for (uint32_t k = 0; k < kMaxSameSecond; ++k) {
    char name[KEMO_CFGDB_NAME_SIZE];
    int n = k == 0 ? snprintf(name, sizeof(name), "backup-P%s-V%u-T%lu.tgz", product.c_str(),
                              KEMO_SCHEMA_VERSION, static_cast<unsigned long>(now))
                   : snprintf(name, sizeof(name), "backup-P%s-V%u-T%lu-N%u.tgz", product.c_str(),
                              KEMO_SCHEMA_VERSION, static_cast<unsigned long>(now), k);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(name)) return false;
    std::string path = dir + "/" + name;
    if (path.size() >= KEMO_CFGDB_NAME_SIZE) return false;
    if (access(path.c_str(), F_OK) != 0) {
      *out = path;
      return true;
    }
  }
  return false;
}

void saveCfgdbBackupFileInfo(const std::string &path, const char *product, uint64_t now) {
  std::unique_lock<std::shared_mutex> lock(s_recordLock);
  if (s_kemoCfgdbBackupInfo.valid != 0 && path != s_kemoCfgdbBackupInfo.path) {
    KEMO_LOG(LOG_LEVEL_DBG, "remove old backup file.");
    removeTree(s_kemoCfgdbBackupInfo.path);
  }
  (void)snprintf(s_kemoCfgdbBackupInfo.path, sizeof(s_kemoCfgdbBackupInfo.path), "%s", path.c_str());
  (void)snprintf(s_kemoCfgdbBackupInfo.productName, sizeof(s_kemoCfgdbBackupInfo.productName), "%s", product);
  s_kemoCfgdbBackupInfo.schemaVersion = KEMO_SCHEMA_VERSION;
  s_kemoCfgdbBackupInfo.backupTime = now;
  s_kemoCfgdbBackupInfo.valid = 1;
}
}  // namespace

// ---- backup -------------------------------------------------------------------------

int32_t kemoServerBackupCfgDb(void) {
  std::string staging;
  std::string dir;
  if (!rooted(KEMO_CFGDB_STAGING_DIR, &staging) || !rooted(KEMO_CFGDB_BACKUP_DIR, &dir)) return -1;
  removeTree(staging);
  char product[KEMO_CFGDB_NAME_SIZE] = {};
  std::string token;
  if (getClusterProductName(product, sizeof(product)) != 0 || !productToken(product, &token)) {
    KEMO_LOG(LOG_LEVEL_WARN, "get product name faild.");
    KEMO_LOG(LOG_LEVEL_WARN, "pre get cfgdb backup info failed.");
    return -1;
  }
  uint64_t now = DRUK_GetTime(nullptr);
  if (kemoMkdir(staging.c_str()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server mkdir %s failed.", staging.c_str());
    removeTree(staging);
    return -1;
  }
  int32_t ret = kemoServerBackupCfgDbEx(staging);
  if (ret == KEMO_CFGDB_NONE) {
    KEMO_LOG(LOG_LEVEL_WARN, "no cfgdb, no need backup.");
    removeTree(staging);
    return KEMO_CFGDB_NONE;
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server back up all db failed.");
    removeTree(staging);
    return -1;
  }
  std::string file;
  if (kemoMkdir(dir.c_str()) != 0 || !newBackupPath(dir, token, now, &file)) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server mkdir %s failed.", dir.c_str());
    removeTree(staging);
    return -1;
  }
  int32_t packed = DRUK_CmdTar(file.c_str(), staging.c_str(), 0);
  if (packed != 0) KEMO_LOG(LOG_LEVEL_WARN, "tar (%s -> %s) error.", staging.c_str(), file.c_str());
  removeTree(staging);
  if (packed != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server tar back up file failed.");
    removeTree(file);
    return -1;
  }
  if (chmod(file.c_str(), kBackupFileMode) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server execut chmod file(%s) fail, ret(%d).", file.c_str(), -1);
    removeTree(file);
    return -1;
  }
  saveCfgdbBackupFileInfo(file, product, now);
  KEMO_LOG(LOG_LEVEL_WARN, "server backup cfgdb succ, new backup file:%s.", file.c_str());
  return 0;
}

int32_t getCfgdbBackupInfo(char *name, uint32_t *schemaVersion, uint64_t *time) {
  if (name == nullptr || schemaVersion == nullptr || time == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "input null.");
    return -1;
  }
  std::shared_lock<std::shared_mutex> lock(s_recordLock);
  memcpy(name, s_kemoCfgdbBackupInfo.productName, KEMO_CFGDB_NAME_SIZE);
  *schemaVersion = s_kemoCfgdbBackupInfo.schemaVersion;
  *time = s_kemoCfgdbBackupInfo.backupTime;
  return 0;
}

int32_t getCfgdbBackupFilename(char *path) {
  if (path == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "input null.");
    return -1;
  }
  std::shared_lock<std::shared_mutex> lock(s_recordLock);
  if (s_kemoCfgdbBackupInfo.valid == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "no backup file now.");
    return -1;
  }
  memcpy(path, s_kemoCfgdbBackupInfo.path, KEMO_CFGDB_NAME_SIZE);
  return 0;
}

int32_t getCfgdbBackupInfoFromFilename(const char *name, char *productName, uint32_t *version,
                                       uint64_t *time) {
  if (name == nullptr || productName == nullptr || version == nullptr || time == nullptr) return -1;
  uint32_t found = 0;
  const char *start = name;
  for (const char *c = name; *c != '\0'; ++c) {
    if (*c != '-' && *c != '.') continue;
    size_t len = static_cast<size_t>(c - start);
    if (len < 2) {
      KEMO_LOG(LOG_LEVEL_ERR, "%s not backup file.", name);
      return -1;
    }
    std::string token(start + 1, len - 1);
    if (*start == 'P') {
      if (token.size() >= KEMO_CFGDB_NAME_SIZE) return -1;
      for (char &ch : token) {
        if (ch == '_') ch = ' ';
      }
      memcpy(productName, token.c_str(), token.size() + 1);
      ++found;
    } else if (*start == 'V') {
      *version = static_cast<uint32_t>(strtoll(token.c_str(), nullptr, 10));
      ++found;
    } else if (*start == 'T') {
      *time = static_cast<uint64_t>(strtoll(token.c_str(), nullptr, 10));
      ++found;
    }
    start = c + 1;
  }
  if (found != 3) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s not backup file.", name);
    return -1;
  }
  return 0;
}

void setCfgdbUpgradeFn(CfgdbUpgradeFn fn) { s_upgradeFn.store(fn); }

// ---- restore on a node --------------------------------------------------------------

namespace {
int32_t builtInLoadCheck(const char *name) { return loadSingleDBInfo(name); }

// A backup copy has no identity table: the started database gets its
// "dbId" row back, so that its next copies can be made like any other.
int32_t builtInStart(const char *name) {
  if (startDbInstanceByName(name) != 0) return -1;
  return initDbIdInfoOfInst(getDbInstByDbName(name), KEMO_PROC_MODE_DISK);
}

struct RestoreCalls {
  int32_t (*stopDb)(const char *name);
  int32_t (*startDb)(const char *name);
  int32_t (*loadCheck)(const char *name);
};
constexpr RestoreCalls kBuiltInRestore = {stopDbInstanceByName, builtInStart, builtInLoadCheck};
RestoreCalls s_restoreCalls = kBuiltInRestore;

// The last component of path.
std::string baseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lines of the listing the tar tool prints with option (-tzf names, -tvzf
// long form) into out; false when the tool fails.
bool listMembers(const std::string &file, const char *option, const std::string &out,
                 std::vector<std::string> *lines) {
  const char *const argv[] = {"/bin/tar", option, file.c_str(), nullptr};
  if (DRUK_Execute(argv, out.c_str(), DRUK_OUT_STDOUT) != 0) return false;
  FILE *in = fopen(out.c_str(), "re");
  if (in == nullptr) return false;
  char line[1024];
  while (fgets(line, sizeof(line), in) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines->push_back(text);
  }
  (void)fclose(in);
  return true;
}

// A package holds only directories and regular files, every member inside
// the staging directory's path (stagingRel: that path without its leading
// "/"), and below it only database files named as databases.
bool packageMembersSafe(const std::string &file, const std::string &work, const std::string &stagingRel) {
  std::vector<std::string> names;
  std::vector<std::string> longForm;
  if (!listMembers(file, "-tzf", work + "/members", &names) ||
      !listMembers(file, "-tvzf", work + "/members_long", &longForm) || names.size() != longForm.size()) {
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    char type = longForm[i].empty() ? '?' : longForm[i][0];
    std::string name = names[i];
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (type != '-' && type != 'd') return false;
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return false;
    if (type == 'd') {
      // A directory on the way to the staging directory, or that directory.
      if (stagingRel.compare(0, name.size(), name) != 0 ||
          (name.size() < stagingRel.size() && stagingRel[name.size()] != '/')) {
        return false;
      }
      continue;
    }
    if (name.size() <= stagingRel.size() + 1 || name.compare(0, stagingRel.size(), stagingRel) != 0 ||
        name[stagingRel.size()] != '/') {
      return false;
    }
    std::string db = name.substr(stagingRel.size() + 1);
    if (db.find('/') != std::string::npos || !isKemoNameSafe(db.c_str(), KEMO_DB_INST_NAME_SIZE))
      return false;
  }
  return true;
}

// The backup path a master names must be a backup file of the configuration
// backup directory.
bool isCfgdbBackupPath(const std::string &path) {
  std::string dir;
  if (!rooted(KEMO_CFGDB_BACKUP_DIR, &dir)) return false;
  std::string name = baseName(path);
  char product[KEMO_CFGDB_NAME_SIZE];
  uint32_t version = 0;
  uint64_t time = 0;
  return path == dir + "/" + name && name.find("..") == std::string::npos && name[0] != '-' &&
         getCfgdbBackupInfoFromFilename(name.c_str(), product, &version, &time) == 0;
}
}  // namespace

int32_t prepareCfgDbBackupFile(const char *path, uint16_t nodeId) {
  std::string work;
  std::string staging;
  if (path == nullptr || !rooted(KEMO_CFGDB_WORK_DIR, &work) || !rooted(KEMO_CFGDB_STAGING_DIR, &staging)) {
    return -1;
  }
  if (!isCfgdbBackupPath(path)) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s not backup file.", path);
    return -1;
  }
  removeTree(work);
  if (kemoMkdir(work.c_str()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server mkdir %s failed.", work.c_str());
    return -1;
  }
  if (getSqliteFileFormDir(nodeId, path, work.c_str(), KEMO_CFGDB_FETCH_TIMEOUT_S) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get file(%s) from %u failed.", path, nodeId);
    removeTree(work);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server get file from %s to %s success.", path, work.c_str());
  std::string file = work + "/" + baseName(path);
  std::string unpack = work + "/unpack";
  std::string stagingRel = staging.substr(1);
  std::string unpacked = unpack + staging;
  bool ok = isRegularFile(file) && packageMembersSafe(file, work, stagingRel) &&
            kemoMkdir(unpack.c_str()) == 0 && DRUK_CmdTar(file.c_str(), unpack.c_str(), 1) == 0;
  // Only the database files of the staging directory move on.
  removeTree(staging);
  ok = ok && kemoMkdir(staging.c_str()) == 0;
  DIR *dir = ok ? opendir(unpacked.c_str()) : nullptr;
  ok = ok && dir != nullptr;
  if (dir != nullptr) {
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string from = unpacked + "/" + name;
      if (!isKemoNameSafe(name.c_str(), KEMO_DB_INST_NAME_SIZE) || !isRegularFile(from) ||
          rename(from.c_str(), (staging + "/" + name).c_str()) != 0) {
        ok = false;
        break;
      }
    }
    (void)closedir(dir);
  }
  removeTree(work);
  if (!ok) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get db file from tar failed.");
    removeTree(staging);
    return -1;
  }
  return 0;
}

namespace {
// Starts every database of dbs again (state ready); 0, or -1 when one
// failed to start or to load its check data.
int32_t kemoServerStartCfgDb(const std::vector<CfgDb> &dbs) {
  int32_t result = 0;
  for (const CfgDb &db : dbs) {
    if (s_restoreCalls.startDb(db.name.c_str()) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server start inst of %s faild.", db.name.c_str());
      result = -1;
      continue;
    }
    if (s_restoreCalls.loadCheck(db.name.c_str()) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server load check of %s faild.", db.name.c_str());
      result = -1;
      continue;
    }
    setDbInstState(db.dbId, KEMO_DB_INST_READY);
  }
  return result;
}

// Stops every database; a failure starts again those already stopped. 0,
// 2 (none) or -1.
int32_t kemoServerStopCfgDb(const std::vector<CfgDb> &dbs) {
  if (dbs.empty()) {
    KEMO_LOG(LOG_LEVEL_ERR, "no cfgdb inst.");
    return KEMO_CFGDB_NONE;
  }
  std::vector<CfgDb> stopped;
  for (const CfgDb &db : dbs) {
    if (s_restoreCalls.stopDb(db.name.c_str()) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server stop inst of %s faild.", db.name.c_str());
      (void)kemoServerStartCfgDb(stopped);
      return -1;
    }
    (void)removeDBCheckUnitFromList(db.dbId);
    stopped.push_back(db);
  }
  return 0;
}

// Copies every live file into the working directory; 0 or -1.
int32_t kemoServerBackupOrgCfgDb(const std::vector<CfgDb> &dbs, const std::string &work) {
  for (const CfgDb &db : dbs) {
    std::string gen;
    bool ok = genDirOf(db, &gen);
    std::string live = gen + "/" + db.name;
    std::string saved = work + "/" + db.name;
    if (!ok || DRUK_CmdCp(live.c_str(), saved.c_str(), 0) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server mv file from %s to %s faild.", live.c_str(), saved.c_str());
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server backup org file of %s faild.", db.name.c_str());
      return -1;
    }
  }
  return 0;
}

// Puts back the generation directory moved aside for db (the saved copy of
// its file when the directory cannot be put back).
void recoverOrgCfgDb(const CfgDb &db, const std::string &gen, const std::string &work) {
  std::string aside = gen + kAsideSuffix;
  removeTree(gen);
  if (rename(aside.c_str(), gen.c_str()) == 0) return;
  std::string saved = work + "/" + db.name;
  std::string live = gen + "/" + db.name;
  if (kemoMkdir(gen.c_str()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "mkdir (%s) failed.", gen.c_str());
  } else if (DRUK_CmdCp(saved.c_str(), live.c_str(), 0) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server mv file from %s to %s faild.", saved.c_str(), live.c_str());
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server recover org file of %s faild.", db.name.c_str());
  }
}

// Moves db's backup copy in: the copy is checked first, the old generation
// directory is moved aside (not removed) and a fresh one receives the copy.
// A database without a copy keeps its file. 0, or -1 (nothing of db changed,
// or its directory moved aside: *aside true).
int32_t restoreDbfileFromBackup(const CfgDb &db, const std::string &staging, const std::string &gen,
                                bool *aside) {
  *aside = false;
  std::string copy = staging + "/" + db.name;
  if (!isRegularFile(copy)) return 0;
  if (isDbMalformedByPath(copy.c_str())) {
    KEMO_LOG(LOG_LEVEL_ERR, "Check db(%s) is malformed.", copy.c_str());
    return -1;
  }
  std::string old = gen + kAsideSuffix;
  removeTree(old);
  if (rename(gen.c_str(), old.c_str()) != 0) return -1;
  *aside = true;
  if (kemoMkdir(gen.c_str()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "mkdir (%s) failed.", gen.c_str());
    return -1;
  }
  std::string live = gen + "/" + db.name;
  if (DRUK_CmdMv(copy.c_str(), live.c_str(), 0) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server mv file from %s to %s faild.", copy.c_str(), live.c_str());
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server mv file from %s to %s successufuly.", copy.c_str(), live.c_str());
  return 0;
}

// Moves every copy in; on a failure every database moved so far gets its
// old directory back. 0 or -1.
int32_t kemoServerRecoverCfgDb(const std::vector<CfgDb> &dbs, const std::string &staging,
                               const std::string &work) {
  std::vector<std::pair<CfgDb, std::string>> moved;
  for (const CfgDb &db : dbs) {
    std::string gen;
    bool aside = false;
    if (!genDirOf(db, &gen) || restoreDbfileFromBackup(db, staging, gen, &aside) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server recover file of %s faild.", db.name.c_str());
      if (aside) moved.emplace_back(db, gen);
      for (const auto &m : moved) recoverOrgCfgDb(m.first, m.second, work);
      return -1;
    }
    moved.emplace_back(db, gen);
  }
  for (const auto &m : moved) removeTree(m.second + kAsideSuffix);
  return 0;
}

int32_t kemoServerUpgradeCfgDb(const std::vector<CfgDb> &dbs, uint32_t version) {
  if (version == KEMO_SCHEMA_VERSION) {
    KEMO_LOG(LOG_LEVEL_INFO, "Check db schema version is OK, No need to upgrade.");
    return 0;
  }
  if (version > KEMO_SCHEMA_VERSION) {
    KEMO_LOG(LOG_LEVEL_INFO, "Check db schema version is larger, do rollback now.");
    return 0;
  }
  CfgdbUpgradeFn upgrade = s_upgradeFn.load();
  for (const CfgDb &db : dbs) {
    if (upgrade == nullptr || upgrade(db.dbId, version, KEMO_CFGDB_DB_TYPE) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server upgrade cfgdb faild.");
      return -1;
    }
  }
  return 0;
}
}  // namespace

int32_t kemoServerRestoreCfgDb(const char *path) {
  std::string work;
  std::string staging;
  if (path == nullptr || !rooted(KEMO_CFGDB_WORK_DIR, &work) || !rooted(KEMO_CFGDB_STAGING_DIR, &staging)) {
    return -1;
  }
  char product[KEMO_CFGDB_NAME_SIZE];
  uint32_t version = 0;
  uint64_t time = 0;
  if (getCfgdbBackupInfoFromFilename(baseName(path).c_str(), product, &version, &time) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "not cfgdb bakcup file.");
    removeTree(staging);
    return -1;
  }
  removeTree(work);
  if (kemoMkdir(work.c_str()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server mkdir %s failed.", work.c_str());
    removeTree(staging);
    return -1;
  }
  auto cleanUp = [&] {
    removeTree(work);
    removeTree(staging);
  };
  std::vector<CfgDb> dbs;
  if (listCfgDbs(&dbs) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get all instance info fail.");
    cleanUp();
    return -1;
  }
  if (getKemoServState() != KEMO_NORMAL_STATE) {
    KEMO_LOG(LOG_LEVEL_WARN, "server state is not normal,restore cfg db forbid.");
    cleanUp();
    return -1;
  }
  int32_t ret = kemoServerStopCfgDb(dbs);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "stop cfg db inst fail.");
    cleanUp();
    return ret;
  }
  if (kemoServerBackupOrgCfgDb(dbs, work) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "back up org db file fail.");
    cleanUp();
    (void)kemoServerStartCfgDb(dbs);
    return -1;
  }
  if (kemoServerRecoverCfgDb(dbs, staging, work) != 0) {
    cleanUp();
    (void)kemoServerStartCfgDb(dbs);
    return -1;
  }
  int32_t started = kemoServerStartCfgDb(dbs);
  ret = kemoServerUpgradeCfgDb(dbs, version);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "upgrade cfg db inst fail.");
  cleanUp();
  return started != 0 ? started : ret;
}

namespace {
// Reads the restore command of message: the backup's path on the master and
// the master's node id. 0 or -1.
int32_t readRestoreCmd(void *message, uint32_t length, std::string *path, uint16_t *nodeId) {
  ArchiveObj *archive = deserArchiveObj(message, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "deserialize data failed.");
    return -1;
  }
  uint64_t opcode = 0;
  const char *file = nullptr;
  int32_t ret = -1;
  if (IArchiveStartObjOper(archive, &opcode) == 0 &&
      IArchiveKemoCfgdbBackupFilenameDes(archive, &file, nodeId) == 0 && file != nullptr) {
    *path = file;
    ret = 0;
  } else {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get db info from archive failed.");
  }
  freeArchiveObj(archive);
  return ret;
}
}  // namespace

int32_t procKemoFetchCfgdbServer(void *message, uint32_t length) {
  std::string path;
  uint16_t nodeId = 0;
  int32_t ret = readRestoreCmd(message, length, &path, &nodeId);
  if (ret == 0) ret = prepareCfgDbBackupFile(path.c_str(), nodeId);
  (void)replyImportRetToMaster(ret, message, kFetchOpcode);
  return ret;
}

int32_t procKemoRestoreCfgdb(void *message, uint32_t length) {
  std::string path;
  uint16_t nodeId = 0;
  int32_t ret = readRestoreCmd(message, length, &path, &nodeId);
  if (ret == 0) ret = kemoServerRestoreCfgDb(path.c_str());
  if (ret == KEMO_CFGDB_NONE) {
    KEMO_LOG(LOG_LEVEL_INFO, "no cfgdb on this node, nothing to restore.");
    ret = 0;
  }
  (void)replyImportRetToMaster(ret, message, kRestoreOpcode);
  return ret;
}

// ---- the master's restore task ----------------------------------------------------------

namespace {
std::atomic<bool> s_restoreRunning{false};

int32_t notifyFetchCfgdb(ImportTask *task) {
  int32_t ret = notifyImportTaskToKemoServ(task, kFetchOpcode);
  KEMO_LOG(LOG_LEVEL_INFO, "%s",
           ret == 0 ? "KEMO server notify fetch cfgdb pkg cmd successfuly."
                    : "KEMO server notify fetch cfgdb pkg cmd failed.");
  return ret;
}

int32_t notifyRestoreCfgdb(ImportTask *task) {
  int32_t ret = notifyImportTaskToKemoServ(task, kRestoreOpcode);
  KEMO_LOG(LOG_LEVEL_INFO, "%s",
           ret == 0 ? "KEMO server notify restore cfgdb cmd successfuly."
                    : "KEMO server notify restore cfgdb cmd failed.");
  return ret;
}

// Rows of the task: fetch (81), restore (82), then the end; a failed row
// ends the task.
constexpr ImportAction kRestoreActions[] = {
    {IMPORT_ACTION_FETCH, "fetch pkg", notifyFetchCfgdb, defaultTaskAcitonDone},
    {1, "restore cfgdb", notifyRestoreCfgdb, defaultTaskAcitonDone},
    {IMPORT_ACTION_OVER, "restore over", notifyImportActionOver, defaultTaskAcitonDone},
};

void restoreTaskEnded(ImportTask *task) {
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server restore cfgdb task end, result(%d).", task->result);
  s_restoreRunning.store(false);
}
}  // namespace

int32_t procKemoRestoreCfgdbReq(void *message, uint32_t length) {
  (void)length;
  if (getKemoServState() != KEMO_NORMAL_STATE) {
    KEMO_LOG(LOG_LEVEL_WARN, "server state is not normal,restore cfg db check forbid.");
    (void)servReplyErrorMsg(message, -1);
    return -1;
  }
  char path[KEMO_CFGDB_NAME_SIZE];
  if (getCfgdbBackupFilename(path) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get filename faild.");
    (void)servReplyErrorMsg(message, KEMO_CFGDB_NO_BACKUP);
    return KEMO_CFGDB_NO_BACKUP;
  }
  ArchiveObj *cmd = createKemoFetchCfgdbDesArch(path, getLocalNodeId());
  if (cmd == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, " deserialize data failed.");
    (void)servReplyErrorMsg(message, -1);
    return -1;
  }
  bool running = false;
  ImportTask *task = nullptr;
  if (s_restoreRunning.compare_exchange_strong(running, true)) {
    task = new (std::nothrow) ImportTask;
    if (task == nullptr) s_restoreRunning.store(false);
  }
  if (task == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server init restore cfgdb task failed.");
    freeArchiveObj(cmd);
    (void)servReplyErrorMsg(message, -1);
    return -1;
  }
  // Every node of the node map, not only the working ones: a standby's Paxos
  // instances take part in the databases' replication too, and one that kept
  // the versions written after the backup would hand them back to the
  // restored copies.
  task->actions = kRestoreActions;
  task->actionNum = static_cast<uint32_t>(std::size(kRestoreActions));
  task->clientMsg = message;
  task->clientOpcode = kTaskAnswerOpcode;
  task->cmdArchive = cmd;
  task->onEnd = restoreTaskEnded;
  task->nodes = importMapNodes;
  task->ackTimeout = KEMO_CFGDB_TASK_TIMEOUT_S;
  if (beginImportAction(task) != 0) {
    // Row 0 reached no node: the task answers as after a failed row.
    task->result = -1;
    endImportAction(task);
  }
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void cfgRestoreTestSetCalls(const CfgRestoreTestCalls *calls) {
  s_restoreCalls = kBuiltInRestore;
  if (calls == nullptr) return;
  if (calls->stopDb != nullptr) s_restoreCalls.stopDb = calls->stopDb;
  if (calls->startDb != nullptr) s_restoreCalls.startDb = calls->startDb;
  if (calls->loadCheck != nullptr) s_restoreCalls.loadCheck = calls->loadCheck;
}

void cfgBackupTestReset(void) {
  std::unique_lock<std::shared_mutex> lock(s_recordLock);
  s_kemoCfgdbBackupInfo = CfgdbBackupInfo{};
}
#endif
