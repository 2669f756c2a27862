// Log configuration: loads the module and group records from the platform's
// configuration files, maps the shared default-level file and opens the
// kernel level device, once per process (s_initMutex), and offers the
// maintenance operations that change and save levels and limits.
//
// Maps: sorted snapshots swapped under the map's spin lock and read without
// a lock; scans, saves and resets hold the map's mutex; a group's fields are
// changed only under its own spin lock. Own failures go straight to syslog.
#include "platform/log_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "syslib/boundstr/boundstr.h"

// Null until map_usr_dbg_config succeeds, and for good when it fails; code that reads the level
// must then fall back to kDefaultLevel, as DBG_GetDefaultLevel does.
UsrDbgConfig *g_pstUsrDbgConfig = nullptr;
int iFd_log_level = -1;

namespace {

// These paths are used through log_path, which puts s_root in front, so a test can move the whole
// set below its own directory.
constexpr const char *kGidPrintLimitConf = "/QIR/conf/gid_print_limit.conf";
constexpr const char *kPidObsoleteConf = "/QIR/conf/pid_obsolete.conf";
constexpr const char *kGidOfPidConf = "/QIR/conf/gid_of_pid.conf";
constexpr const char *kPidConfDir = "/etc/zun/pid/";
constexpr const char *kGidRateLimitConf = "/startup_disk/conf/conf_local/gid_log_ratelimit.conf";
constexpr const char *kGidRateLimitConfNew = "/startup_disk/conf/conf_local/gid_log_ratelimit.conf.new";
constexpr const char *kPidLevelConf = "/startup_disk/conf/conf_local/pid_log_level.conf";
constexpr const char *kPidLevelConfNew = "/startup_disk/conf/conf_local/pid_log_level.conf.new";
constexpr const char *kUsrDbgConfigFile = "/dev/shm/dbglog.cfg";
constexpr const char *kLogLevelDevice = "/proc/zun/log_level";

constexpr uint8_t kDefaultLevel = 4;
constexpr uint32_t kGroupStartInterval = 1;
constexpr uint32_t kGroupStartNum = 4294967295U;
constexpr uint32_t kGroupStartResume = 86400;
// Not usable as a group id: configuration lines and the per-group operations refuse it, and
// DRUK_set_log_ratelimit takes it to mean all groups.
constexpr uint32_t kInvalidGid = 4294967295U;
constexpr size_t kLineBuf = 256;
constexpr size_t kRootMax = 1024;
constexpr size_t kPathBuf = kRootMax + 512;

// One published state of a map: its records sorted by unsigned key. A
// snapshot is never changed or freed once published; the next one links it.
template <typename Rec>
struct LogMapView {
  // Keeps replaced snapshots reachable. Readers hold no lock or reference count, so nobody knows
  // when an old snapshot falls out of use; each publication therefore costs memory for the life of
  // the process.
  LogMapView *older;
  uint32_t count;
  Rec **items;
};

template <typename Rec>
struct LogMap {
  std::atomic<LogMapView<Rec> *> view{nullptr};
};

uint32_t map_key(const LogModuleConfig *r) { return r->pid; }
uint32_t map_key(const LogGroupLimit *r) { return r->gid; }

}  // namespace

static LogMap<LogModuleConfig> pid_tree_root;
// Must be initialised before the first insertion: load_pid_conf does it for this lock and
// initialize_zun_debug for the group map's.
static pthread_spinlock_t pid_tree_lock;
static std::mutex pid_tree_mutex;
static LogMap<LogGroupLimit> gid_tree_root;
static pthread_spinlock_t gid_tree_lock;
static std::mutex gid_tree_mutex;

static std::mutex s_initMutex;
static std::atomic<bool> s_loaded{false};
static uint32_t s_processGid = 0;
static int s_usrDbgFd = -1;
static char s_root[kRootMax + 1];  // prefix of the compiled-in paths; empty outside tests

#ifdef KEMO_TEST_HOOKS
static bool s_testGidSet = false;
static uint32_t s_testGid = 0;
static LogLevelDeviceIoctl s_deviceIoctl = nullptr;
#endif

// ---- records and maps -------------------------------------------------------------

// A zero-filled block, or null.
static void *__zun_zmalloc(size_t size) {
  void *p = malloc(size);
  if (p == nullptr) return nullptr;
  errno_t err = memset_s(p, size, 0, size);
  if (err != EOK_S) {
    DBG_WriteSyslog(LOG_INFO, "memset_s is failed, err is %d in %s func, %d line.\n", err, "__zun_zmalloc",
                    __LINE__);
    free(p);
    return nullptr;
  }
  return p;
}

template <typename Rec>
static Rec *map_find(const LogMap<Rec> &map, uint32_t key) {
  // The acquire pairs with the release store in map_publish, so count, items and the records are
  // complete once the pointer is seen. The search keeps the half-open range [lo, hi): with keys 3,
  // 7, 9 a search for 5 goes from [0, 3) to [0, 1) to [1, 1) and returns null.
  const LogMapView<Rec> *v = map.view.load(std::memory_order_acquire);
  if (v == nullptr) return nullptr;
  uint32_t lo = 0;
  uint32_t hi = v->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t k = map_key(v->items[mid]);
    if (k == key) return v->items[mid];
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

// Publishes a snapshot with rec added (old null; -22 when its key is taken)
// or with rec in place of old. Caller holds the map's spin lock.
template <typename Rec>
static int map_publish(LogMap<Rec> &map, Rec *rec, Rec *old) {
  // Relaxed is enough, as publishers of this map take turns under its spin lock.
  LogMapView<Rec> *cur = map.view.load(std::memory_order_relaxed);
  uint32_t count = cur != nullptr ? cur->count : 0;
  uint32_t key = map_key(rec);
  uint32_t pos = 0;
  while (pos < count && map_key(cur->items[pos]) < key) ++pos;
  bool taken = pos < count && map_key(cur->items[pos]) == key;
  if (old == nullptr && taken) return -22;
  // A replacement goes through only while old is still the current record of its key; otherwise a
  // record published in between would be lost.
  if (old != nullptr && (!taken || cur->items[pos] != old)) return -22;
  uint32_t newCount = old == nullptr ? count + 1 : count;

  auto *view = static_cast<LogMapView<Rec> *>(__zun_zmalloc(sizeof(LogMapView<Rec>)));
  auto **items = static_cast<Rec **>(__zun_zmalloc(sizeof(Rec *) * newCount));
  if (view == nullptr || items == nullptr) {
    free(view);
    free(items);
    return -12;
  }
  for (uint32_t i = 0; i < pos; ++i) items[i] = cur->items[i];
  items[pos] = rec;
  // Insertion shifts the rest by one, replacement skips the old entry. Adding 7 to 3, 9 gives pos
  // 1 and from 1, so 9 lands at index 2; replacing 9 in 3, 9, 12 gives pos 1 and from 2, so 12
  // stays at index 2.
  uint32_t from = old == nullptr ? pos : pos + 1;
  for (uint32_t i = from; i < count; ++i) items[pos + 1 + (i - from)] = cur->items[i];
  view->older = cur;
  view->count = newCount;
  view->items = items;
  // Has to come last: from this store on readers use the snapshot without a lock, so nothing in it
  // may change afterwards.
  map.view.store(view, std::memory_order_release);
  return 0;
}

// Calls fn on every record in key order.
template <typename Rec, typename Fn>
static void map_walk(const LogMap<Rec> &map, Fn fn) {
  const LogMapView<Rec> *v = map.view.load(std::memory_order_acquire);
  if (v == nullptr) return;
  for (uint32_t i = 0; i < v->count; ++i) fn(v->items[i]);
}

LogModuleConfig *search_pid_conf(uint32_t pid) { return map_find(pid_tree_root, pid); }
LogGroupLimit *search_gid_conf(uint32_t gid) { return map_find(gid_tree_root, gid); }

static LogModuleConfig *new_pid_record(uint32_t pid, const char *name, uint8_t level, LogGroupLimit *group) {
  void *mem = __zun_zmalloc(sizeof(LogModuleConfig));
  if (mem == nullptr) return nullptr;
  // Placement new starts the life of the atomic members in the malloc block; such records are
  // released with free.
  auto *rec = new (mem) LogModuleConfig{};
  rec->pid = pid;
  rec->level.store(level, std::memory_order_relaxed);
  rec->group.store(group, std::memory_order_relaxed);
  if (name != nullptr) strncpy_s(rec->pid_name, sizeof rec->pid_name, name, sizeof rec->pid_name - 1);
  return rec;
}

// Inserts a copy of record; 0, -12 without memory, -22 when the id exists.
static int add_pid_conf(const LogModuleConfig *record) {
  LogModuleConfig *rec =
      new_pid_record(record->pid, record->pid_name, record->level.load(), record->group.load());
  if (rec == nullptr) {
    DBG_WriteSyslog(LOG_INFO, "%s: __zun_zmalloc fail\n", "add_pid_conf");
    return -12;
  }
  int rc;
  {
    LogSpinGuard guard(&pid_tree_lock);
    rc = map_publish(pid_tree_root, rec, static_cast<LogModuleConfig *>(nullptr));
  }
  // The record was never published, so no reader can hold it and it may be freed, unlike one that
  // has been in a snapshot.
  if (rc != 0) free(rec);
  return rc;
}

// Leaves gid, lock and baseNum as they are. The caller holds the group's spin lock, or the group
// is not yet published.
static void reset_group_values(LogGroupLimit *g) {
  g->interval = kGroupStartInterval;
  g->num = kGroupStartNum;
  g->printed = 0;
  g->suppressed = 0;
  g->burst = 0;
  g->resume = kGroupStartResume;
  g->burstLeft = 0;
  g->burstStart = {};
  g->periodStart = {};
  g->lastReport = {};
}

// Inserts a group with the start values; 0, -12 without memory, -22 when it exists.
static int add_gid_conf(uint32_t gid) {
  auto *g = static_cast<LogGroupLimit *>(__zun_zmalloc(sizeof(LogGroupLimit)));
  if (g == nullptr) {
    DBG_WriteSyslog(LOG_INFO, "%s: __zun_zmalloc fail\n", "add_gid_conf");
    return -12;
  }
  g->gid = gid;
  reset_group_values(g);
  // The lock must be ready before map_publish, because other threads can find the group and lock
  // it right after that.
  pthread_spin_init(&g->lock, PTHREAD_PROCESS_PRIVATE);
  int rc;
  {
    LogSpinGuard guard(&gid_tree_lock);
    rc = map_publish(gid_tree_root, g, static_cast<LogGroupLimit *>(nullptr));
  }
  if (rc != 0) {
    pthread_spin_destroy(&g->lock);
    free(g);
  }
  return rc;
}

// The group of gid, created with the start values when missing.
static LogGroupLimit *find_or_add_gid(uint32_t gid) {
  LogGroupLimit *g = search_gid_conf(gid);
  if (g == nullptr) {
    // The result is ignored on purpose: -22 means another thread added the group first, and the
    // second search finds that one. Null is left for the case where memory ran out.
    add_gid_conf(gid);
    g = search_gid_conf(gid);
  }
  return g;
}

static void replace_or_add_gid(uint32_t gid, uint32_t num, uint32_t interval, uint32_t burst, uint32_t resume,
                               bool setBaseNum) {
  LogGroupLimit *g = find_or_add_gid(gid);
  if (g == nullptr) {
    DBG_WriteSyslog(LOG_INFO, "%s: gid tree error\n", "replace_or_add_gid");
    return;
  }
  LogSpinGuard guard(&g->lock);
  g->num = num;
  g->burst = burst;
  g->burstLeft = burst;
  g->interval = interval;
  g->resume = resume;
  // baseNum is the configured limit that DRUK_set_log_ratelimit multiplies. The saved override
  // file leaves it alone, so an already multiplied limit does not become the new base.
  if (setBaseNum) g->baseNum = num;
}

// A record for the module keeps the first name it was given; a non-zero gid
// moves it into that group.
static void replace_or_add_pid(const LogModuleConfig *record, uint32_t gid) {
  LogModuleConfig *rec = search_pid_conf(record->pid);
  if (rec == nullptr) {
    add_pid_conf(record);
    rec = search_pid_conf(record->pid);
    if (rec == nullptr) {
      DBG_WriteSyslog(LOG_INFO, "%s: pid tree error\n", "replace_or_add_pid");
      return;
    }
  }
  if (gid == 0) return;
  LogGroupLimit *g = find_or_add_gid(gid);
  if (g == nullptr) {
    DBG_WriteSyslog(LOG_INFO, "%s: gid tree error\n", "replace_or_add_pid");
    return;
  }
  // The group was published before this store, and the release makes its fields visible to a
  // thread that loads the pointer with acquire.
  rec->group.store(g, std::memory_order_release);
}

// ---- configuration files ------------------------------------------------------------------

// root + path into buffer; false when it does not fit in count characters.
static bool log_path(char *buffer, size_t size, size_t count, const char *path) {
  return snprintf_s(buffer, size, count, "%s%s", s_root, path) >= 0;
}

// A # anywhere drops the whole line, not just the text behind it: "pid=5,level=3 # note" is
// ignored altogether.
static bool skip_conf_line(const char *line) { return line[0] == '\n' || strchr(line, '#') != nullptr; }

// %31s reads up to the next white space, so in "pid_name=net,gid=3" it would take "net,gid=3" as
// the name. With a blank for the comma it stops after net.
static void commas_to_blanks(char *line) {
  for (char *p = line; *p != '\0'; ++p) {
    if (*p == ',') *p = ' ';
  }
}

static int open_conf(const char *path) {
  char full[kPathBuf];
  if (!log_path(full, sizeof full, sizeof full - 1, path)) return -1;
  // A file that cannot be opened gives a negative descriptor, on which the readers return without
  // a message: each configuration file is optional.
  return DRUK_open(full, O_RDONLY | O_CLOEXEC, 0);
}

// Group limits: "gid=%u,num=%u,interval=%u,burst=%u,resume=%u", 3 or 5 fields.
static void read_gid_conf(const char *path) {
  int fd = open_conf(path);
  if (fd < 0) return;
  bool isOverride = strcmp(path, kGidRateLimitConf) == 0;
  char line[kLineBuf];
  while (DRUK_readline(fd, line, sizeof line) != nullptr) {
    if (skip_conf_line(line)) continue;
    unsigned gid = 0, num = 0, interval = 0, burst = 0, resume = kGroupStartResume;
    int n = sscanf_s(line, "gid=%u,num=%u,interval=%u,burst=%u,resume=%u", &gid, &num, &interval, &burst,
                     &resume);
    // "gid=7,num=100,interval=5" gives n 3 and keeps burst 0 and resume 86400. Four fields, a
    // burst without its resume, are refused, as are the two ids that name no ordinary group.
    if ((n != 3 && n != 5) || gid == 0 || gid == kInvalidGid) {
      DBG_WriteSyslog(LOG_INFO, "%s: %s read_gid_conf_line fail, (%s)\n", "read_gid_conf", path, line);
      continue;
    }
    replace_or_add_gid(gid, num, interval, burst, resume, !isOverride);
  }
  DRUK_close(fd);
}

// Modules: "pid=%u pid_name=%31s gid=%u" or "pid=%u gid=%u", commas as blanks.
static void read_pid_conf(const char *path) {
  int fd = open_conf(path);
  if (fd < 0) return;
  char line[kLineBuf];
  while (DRUK_readline(fd, line, sizeof line) != nullptr) {
    if (skip_conf_line(line)) continue;
    commas_to_blanks(line);
    unsigned pid = 0, gid = 0;
    char name[32] = {};
    int n =
        sscanf_s(line, "pid=%u pid_name=%31s gid=%u", &pid, name, static_cast<unsigned>(sizeof name), &gid);
    bool accepted = false;
    // "pid=5 pid_name=net gid=3" gives 3 and needs a non-zero gid. "pid=5 pid_name=net" gives 2
    // and leaves gid 0, so the module is named but not moved. "pid=5 gid=3" stops at the missing
    // pid_name= with 1 and is scanned again in the short form.
    if (n == 3) {
      accepted = gid != 0;
    } else if (n == 2) {
      accepted = true;
    } else if (n == 1) {
      name[0] = '\0';
      accepted = sscanf_s(line, "pid=%u gid=%u", &pid, &gid) == 2;
    }
    if (!accepted || pid == 0) {
      DBG_WriteSyslog(LOG_INFO, "%s: %s read_pid_conf_line fail, (%s)\n", "read_pid_conf", path, line);
      continue;
    }
    LogModuleConfig record{};
    record.pid = pid;
    strncpy_s(record.pid_name, sizeof record.pid_name, name, sizeof record.pid_name - 1);
    replace_or_add_pid(&record, gid);
  }
  DRUK_close(fd);
}

// Saved module levels: "pid=%u level=%u", commas as blanks.
static void read_log_level_conf(const char *path) {
  int fd = open_conf(path);
  if (fd < 0) return;
  char line[kLineBuf];
  while (DRUK_readline(fd, line, sizeof line) != nullptr) {
    if (skip_conf_line(line)) continue;
    commas_to_blanks(line);
    unsigned pid = 0, level = 0;
    if (sscanf_s(line, "pid=%u level=%u", &pid, &level) != 2 || pid == 0) {
      DBG_WriteSyslog(LOG_INFO, "%s: %s read_pid_conf_line fail, (%s)\n", "read_log_level_conf", path, line);
      continue;
    }
    LogModuleConfig *rec = search_pid_conf(pid);
    if (rec != nullptr) {
      rec->level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
    } else {
      LogModuleConfig record{};
      record.pid = pid;
      add_pid_conf(&record);
    }
  }
  DRUK_close(fd);
}

// Reads every file of "/etc/zun/pid/" whose name begins with prefix, holding
// the map's mutex.
static void scan_conf_dir(const char *prefix, std::mutex *mutex, void (*reader)(const char *),
                          const char *funcName) {
  char dirPath[kPathBuf];
  if (!log_path(dirPath, sizeof dirPath, sizeof dirPath - 1, kPidConfDir)) return;
  DIR *dir = opendir(dirPath);
  if (dir == nullptr) return;
  // Held while the files are read, so reader must not lock the same mutex, which is not recursive;
  // the two readers passed here take spin locks only.
  std::lock_guard<std::mutex> guard(*mutex);
  for (;;) {
    // readdir returns null both at the end and on an error; errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) DBG_WriteSyslog(LOG_INFO, "%s: readdir_r fail, %d\n", funcName, errno);
      break;
    }
    // Both prefixes in use, "log_" and "pid_", have exactly the 4 characters compared here;
    // another length would need this line changed.
    if (strlen(entry->d_name) < 4 || strncmp(entry->d_name, prefix, 4) != 0) continue;
    char path[kLineBuf];
    if (snprintf_s(path, sizeof path, sizeof path - 1, "%s%s", kPidConfDir, entry->d_name) < 0) {
      DBG_WriteSyslog(LOG_INFO, "%s: snprintf_s fail, (%s)\n", funcName, entry->d_name);
      continue;
    }
    // Files come in directory order, which is not sorted. When two of them name the same group or
    // module, the last limits or group win, but a module keeps its first name. The path goes
    // without s_root, which open_conf adds.
    reader(path);
  }
  closedir(dir);
}

static void __load_gid_conf() { scan_conf_dir("log_", &gid_tree_mutex, read_gid_conf, "__load_gid_conf"); }
static void __load_pid_conf() { scan_conf_dir("pid_", &pid_tree_mutex, read_pid_conf, "__load_pid_conf"); }

// The order decides conflicts: a module's first name stays, so the obsolete list wins on names,
// while later files win on groups. Saved levels come last, because they are meant for the records
// the other files create.
static void load_pid_conf() {
  pthread_spin_init(&pid_tree_lock, PTHREAD_PROCESS_PRIVATE);
  read_pid_conf(kPidObsoleteConf);
  read_pid_conf(kGidOfPidConf);
  __load_pid_conf();
  read_log_level_conf(kPidLevelConf);
}

// ---- shared level file and kernel level device --------------------------------------------------

static uint32_t process_gid() {
#ifdef KEMO_TEST_HOOKS
  if (s_testGidSet) return s_testGid;
#endif
  return static_cast<uint32_t>(getgid());
}

static void write_open_cfg_banner() {
  static const char kStars[] = "**************************************************************";
  // 62 stars and the NUL.
  static_assert(sizeof kStars == 63);
  DBG_WriteSyslog(LOG_INFO, "%32s%s\n", "", kStars);
  DBG_WriteSyslog(LOG_INFO,
                  "%32sCan not open print level config file, log will not write/read to log file,gid=%d\n",
                  "", static_cast<int>(s_processGid));
  DBG_WriteSyslog(LOG_INFO, "%32s%s\n", "", kStars);
}

// Maps the shared level file; the group-0 process creates and initialises it.
// False when it could not be opened or mapped.
static bool map_usr_dbg_config() {
  // Other groups map the file read-only, and a store through such a mapping would kill the
  // process; DBG_SetDefLogLevel therefore refuses them before it writes.
  bool writer = s_processGid == 0;
  char path[kPathBuf];
  int fd = -1;
  if (log_path(path, sizeof path, sizeof path - 1, kUsrDbgConfigFile)) {
    fd = writer ? DRUK_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0664)
                : DRUK_open(path, O_RDONLY | O_CLOEXEC, 0);
  }
  if (fd < 0) {
    write_open_cfg_banner();
    return false;
  }
  void *mapped = DRUK_mmap(fd, writer ? PROT_READ | PROT_WRITE : PROT_READ, 0, sizeof(UsrDbgConfig));
  if (mapped == nullptr) {
    DRUK_close(fd);
    return false;
  }
  auto *cfg = static_cast<UsrDbgConfig *>(mapped);
  // A file that already carries the magic value was set up earlier, and the level stored in it
  // must survive the start of another group-0 process. The accesses are atomic because other
  // processes map the same bytes.
  if (writer && std::atomic_ref<uint32_t>(cfg->magic).load() != USR_DBG_CONFIG_MAGIC) {
    errno_t err = memset_s(cfg, 8, 0, 8);
    if (err != EOK_S) {
      DBG_WriteSyslog(LOG_ERR, "Execute memset_s failed, err is %d in %s func, %d line.\n", err,
                      "DBG_SetDefaultCfg", 400);
    } else {
      // The level is stored before the magic value, so whoever sees the magic value also sees a
      // valid level.
      std::atomic_ref<uint8_t>(cfg->defaultLevel).store(kDefaultLevel);
      std::atomic_ref<uint32_t>(cfg->magic).store(USR_DBG_CONFIG_MAGIC);
    }
  }
  s_usrDbgFd = fd;
  g_pstUsrDbgConfig = cfg;
  return true;
}

static bool level_device_open() {
#ifdef KEMO_TEST_HOOKS
  if (s_deviceIoctl != nullptr) return true;
#endif
  return iFd_log_level >= 0;
}

static int level_device_ioctl(unsigned long request, void *arg) {
#ifdef KEMO_TEST_HOOKS
  if (s_deviceIoctl != nullptr) return s_deviceIoctl(request, arg);
#endif
  // Without a device the result is the same as for a failed ioctl, so callers need one error path.
  if (iFd_log_level < 0) return -1;
  return ioctl(iFd_log_level, request, arg);
}

static void open_level_device() {
#ifdef KEMO_TEST_HOOKS
  if (s_deviceIoctl != nullptr) return;
#endif
  char path[kPathBuf];
  if (log_path(path, sizeof path, sizeof path - 1, kLogLevelDevice)) {
    iFd_log_level = open(path, O_RDWR | O_CLOEXEC);
  }
  if (iFd_log_level < 0) DBG_WriteSyslog(LOG_INFO, "open /proc/zun/log_level fail\n");
}

// The group id comes first, as the mapping step depends on it, and the group lock precedes the
// first group. The local rate limit file is read after the platform's files so that its limits
// win. If the shared level file cannot be mapped, the device stays closed and module levels fall
// back to the default.
static void initialize_zun_debug() {
  s_processGid = process_gid();
  pthread_spin_init(&gid_tree_lock, PTHREAD_PROCESS_PRIVATE);
  read_gid_conf(kGidPrintLimitConf);
  __load_gid_conf();
  read_gid_conf(kGidRateLimitConf);
  load_pid_conf();
  if (!map_usr_dbg_config()) return;
  open_level_device();
}

void zun_debug_module_init() {
  // After loading, this one atomic read is the whole cost. The acquire pairs with the release
  // store below, so a thread that sees true also sees the filled maps and the mapping.
  if (s_loaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(s_initMutex);
  if (s_loaded.load(std::memory_order_relaxed)) return;
  // Runs once even if some files or the device could not be opened; there is no retry. Nothing
  // called from here may enter zun_debug_module_init again, since s_initMutex is not recursive.
  initialize_zun_debug();
  s_loaded.store(true, std::memory_order_release);
}

uint8_t DBG_GetDefaultLevel() {
  zun_debug_module_init();
  UsrDbgConfig *cfg = g_pstUsrDbgConfig;
  if (cfg == nullptr) return kDefaultLevel;
  return std::atomic_ref<uint8_t>(cfg->defaultLevel).load(std::memory_order_relaxed);
}

// The answer comes from the kernel device, not from the level in the module's record, which serves
// saving. Without the device or after a failed request the shared default applies.
uint8_t DBG_GetPidLevel(uint32_t pid) {
  zun_debug_module_init();
  if (!level_device_open()) return DBG_GetDefaultLevel();
  PidLevelArg arg{};
  arg.pid = pid;
  if (level_device_ioctl(LOG_LEVEL_REQ_GET, &arg) < 0) {
    DBG_WriteSyslog(LOG_INFO, "execute ioctl get log level fail\n");
    return DBG_GetDefaultLevel();
  }
  return arg.level;
}

// ---- maintenance operations ------------------------------------------------------------

int DBG_SetDefLogLevel(int32_t level) {
  zun_debug_module_init();
  // Returns 0 when refused and 1 when stored, unlike the operations below that give 0 for success.
  // The stored level reaches all processes that map the file.
  if (level < LOG_LEVEL_CRI || level > LOG_LEVEL_DBG || s_processGid != 0) {
    DBG_WriteSyslog(LOG_INFO, "DBG_SetLogLevel error,v_iLogLevel (%d) gid (%d).\n", level,
                    static_cast<int>(s_processGid));
    return 0;
  }
  UsrDbgConfig *cfg = g_pstUsrDbgConfig;
  if (cfg == nullptr) {
    DBG_WriteSyslog(LOG_INFO, "Log Cfg file not opened.\n");
    return 0;
  }
  std::atomic_ref<uint8_t>(cfg->defaultLevel).store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  return 1;
}

UsrDbgConfig *DBG_GetLogConfig() {
  zun_debug_module_init();
  return g_pstUsrDbgConfig;
}

const char *DBG_GetLevelName(int32_t level) {
  zun_debug_module_init();
  if (level < LOG_LEVEL_CRI || level > LOG_LEVEL_DBG) return "Default";
  return g_aszLogLevelName[level];
}

// A name found in a record stays readable, as records are not freed while the process runs
// normally. The "<pid>" text lasts until the same thread asks for another nameless module; it
// needs at most 10 digits, two brackets and the NUL, 13 of 16 bytes.
const char *DBG_GetPidName(uint32_t pid) {
  zun_debug_module_init();
  LogModuleConfig *rec = search_pid_conf(pid);
  if (rec != nullptr && rec->pid_name[0] != '\0') return rec->pid_name;
  // Per thread, so that concurrent callers do not overwrite each other's text.
  static thread_local char s_pidText[16];
  snprintf_s(s_pidText, sizeof s_pidText, sizeof s_pidText - 1, "<%u>", pid);
  return s_pidText;
}

int DBG_SetPidName(uint32_t pid, const char *name) {
  zun_debug_module_init();
  if (pid == 0) {
    DBG_WriteSyslog(LOG_INFO, "%s: pid is inval\n", "DBG_SetPidName");
    return -22;
  }
  // Looks at no more than 32 characters: 31 is the longest name accepted, and a result of 32
  // already means too long.
  size_t len = name != nullptr ? strnlen(name, 32) : 0;
  if (len == 0 || len > 31) {
    DBG_WriteSyslog(LOG_INFO, "%s: pid_name is inval\n", "DBG_SetPidName");
    return -22;
  }
  // DBG_SetPidLevel changes records under the same mutex, so no level can be stored in the old
  // record between the copy below and its replacement.
  std::lock_guard<std::mutex> guard(pid_tree_mutex);
  LogModuleConfig *old = search_pid_conf(pid);
  if (old == nullptr) {
    LogModuleConfig record{};
    record.pid = pid;
    strncpy_s(record.pid_name, sizeof record.pid_name, name, len);
    return add_pid_conf(&record);
  }
  // Readers format the name without a lock, so a new name comes in a new
  // record; the old one stays valid for them.
  LogModuleConfig *rec = new_pid_record(pid, name, old->level.load(), old->group.load());
  if (rec == nullptr) return -12;
  int rc;
  {
    LogSpinGuard spin(&pid_tree_lock);
    rc = map_publish(pid_tree_root, rec, old);
  }
  if (rc != 0) free(rec);
  return rc;
}

int DBG_SetPidLevel(uint32_t pid, uint8_t level) {
  zun_debug_module_init();
  if (!level_device_open()) return -1;
  PidLevelArg arg{};
  arg.pid = pid;
  arg.level = level;
  // The kernel is asked first, so a refused level leaves the record as it was. The record is
  // updated afterwards because save_pid_log_level writes the levels from there.
  if (level_device_ioctl(LOG_LEVEL_REQ_SET, &arg) < 0) {
    DBG_WriteSyslog(LOG_INFO, "execute ioctl set log level fail\n");
    return -1;
  }
  std::lock_guard<std::mutex> guard(pid_tree_mutex);
  LogModuleConfig *rec = search_pid_conf(pid);
  if (rec != nullptr) {
    rec->level.store(level, std::memory_order_relaxed);
    return 0;
  }
  LogModuleConfig record{};
  record.pid = pid;
  record.level.store(level, std::memory_order_relaxed);
  return add_pid_conf(&record) == 0 ? 0 : -1;
}

int DBG_GetAllPidLevel(PidLevelEntry *array, uint32_t count) {
  zun_debug_module_init();
  if (array == nullptr) {
    DBG_WriteSyslog(LOG_INFO, "<3>param array is NULL\n");
    return -1;
  }
  PidLevelArg arg{};
  // This request uses the argument as raw bytes: the array's address in the first 8 and the entry
  // count in the 4 after them. The array must have room for count entries.
  uint64_t address = reinterpret_cast<uintptr_t>(array);
  memcpy(&arg, &address, sizeof address);
  memcpy(reinterpret_cast<char *>(&arg) + 8, &count, sizeof count);
  int rc;
#ifdef KEMO_TEST_HOOKS
  if (s_deviceIoctl != nullptr) {
    rc = s_deviceIoctl(LOG_LEVEL_REQ_GET_ALL, &arg);
    if (rc < 0) DBG_WriteSyslog(LOG_INFO, "execute ioctl get all pid log level fail\n");
    return rc < 0 ? -1 : 0;
  }
#endif
  char path[kPathBuf];
  // Opens a descriptor of its own, so the request does not depend on iFd_log_level; it is closed
  // before the result is checked, which covers both outcomes.
  int fd =
      log_path(path, sizeof path, sizeof path - 1, kLogLevelDevice) ? open(path, O_RDWR | O_CLOEXEC) : -1;
  if (fd < 0) {
    DBG_WriteSyslog(LOG_INFO, "open /proc/zun/log_level fail\n");
    return -1;
  }
  rc = ioctl(fd, LOG_LEVEL_REQ_GET_ALL, &arg);
  close(fd);
  if (rc < 0) {
    DBG_WriteSyslog(LOG_INFO, "execute ioctl get all pid log level fail\n");
    return -1;
  }
  return 0;
}

uint32_t DRUK_get_num_of_pid() {
  zun_debug_module_init();
  PidLevelArg arg{};
  if (level_device_ioctl(LOG_LEVEL_REQ_COUNT, &arg) < 0) {
    DBG_WriteSyslog(LOG_INFO, "execute ioctl get pid num fail\n");
    return 0;
  }
  // The count comes back at byte 8 of the argument. A result of 0 can mean no modules or a failed
  // request.
  uint32_t count;
  memcpy(&count, reinterpret_cast<const char *>(&arg) + 8, sizeof count);
  return count;
}

int DRUK_save_log_level() {
  zun_debug_module_init();
  PidLevelArg arg{};
  return level_device_ioctl(LOG_LEVEL_REQ_SAVE, &arg) < 0 ? -1 : 0;
}

// Writes the lines that fill produces to path's ".new" file (synchronous
// writes) and renames it over path, so a reader sees the old or the new file.
template <typename Fill>
static int save_conf_file(const char *path, const char *newPath, Fill fill) {
  char full[kPathBuf];
  char fullNew[kPathBuf];
  if (!log_path(full, sizeof full, sizeof full - 1, path) ||
      !log_path(fullNew, sizeof fullNew, sizeof fullNew - 1, newPath)) {
    return -1;
  }
  // O_TRUNC discards what an interrupted save may have left. The name is fixed, so two savers of
  // one file must not overlap; the callers hold the map's mutex for that.
  int fd = DRUK_open(fullNew, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    DBG_WriteSyslog(LOG_INFO, "open %s fail, errno %d\n", fullNew, errno);
    return -1;
  }
  bool ok = fill([fd](const char *text) {
    size_t len = strlen(text);
    // A short write counts as a failure, since a line cut in the middle must not reach the real
    // file.
    return DRUK_write(fd, text, static_cast<uint32_t>(len)) == static_cast<ssize_t>(len);
  });
  DRUK_close(fd);
  // With ok false the rename is not tried, so an incomplete file cannot replace the good one; the
  // leftover is removed instead.
  if (!ok || rename(fullNew, full) != 0) {
    DBG_WriteSyslog(LOG_INFO, "save %s fail, errno %d\n", full, errno);
    unlink(fullNew);
    return -1;
  }
  return 0;
}

int save_pid_log_level() {
  zun_debug_module_init();
  std::lock_guard<std::mutex> guard(pid_tree_mutex);
  return save_conf_file(kPidLevelConf, kPidLevelConfNew, [](auto write) {
    bool ok = true;
    map_walk(pid_tree_root, [&](LogModuleConfig *rec) {
      char text[64];
      snprintf_s(text, sizeof text, sizeof text - 1, "pid=%u,level=%u\n", rec->pid,
                 static_cast<unsigned>(rec->level.load(std::memory_order_relaxed)));
      // After the first failure write is no longer called, although the walk itself runs to the
      // end.
      ok = ok && write(text);
    });
    return ok;
  });
}

// Start values first, then the platform's group files and the module files again. The saved rate
// limit file is left out, so its overrides end here, while saved module levels are applied again.
static void reset_log_ratelimit(const char *funcName) {
  DBG_WriteSyslog(LOG_WARNING, "<4>Reset log rate setting to the default values[%s].\n", funcName);
  {
    // The scope ends before __load_gid_conf, which locks the same mutex itself; holding it across
    // that call would block forever. The module mutex below is released before __load_pid_conf for
    // the same reason.
    std::lock_guard<std::mutex> guard(gid_tree_mutex);
    map_walk(gid_tree_root, [](LogGroupLimit *g) {
      LogSpinGuard spin(&g->lock);
      reset_group_values(g);
    });
  }
  read_gid_conf(kGidPrintLimitConf);
  __load_gid_conf();
  {
    // A module's new name replaces its record; keep that from racing the group update.
    std::lock_guard<std::mutex> guard(pid_tree_mutex);
    read_pid_conf(kGidOfPidConf);
  }
  __load_pid_conf();
  std::lock_guard<std::mutex> guard(pid_tree_mutex);
  read_log_level_conf(kPidLevelConf);
}

void DRUK_reset_log_ratelimit() {
  zun_debug_module_init();
  reset_log_ratelimit("DRUK_reset_log_ratelimit");
}

void DRUK_loglimit_init() {
  zun_debug_module_init();
  reset_log_ratelimit("DRUK_loglimit_init");
}

static uint32_t multiply_num(uint32_t gid, uint32_t num, uint32_t multiple) {
  // Multiplied in 64 bits, where two 32-bit numbers cannot overflow: 3000000000 times 2 is
  // 6000000000, above the maximum, and becomes 4294967295 instead of wrapping to a small limit.
  uint64_t product = static_cast<uint64_t>(num) * multiple;
  if (product <= kGroupStartNum) return static_cast<uint32_t>(product);
  DBG_WriteSyslog(LOG_WARNING, "%s: num of gid %u overflows, set to %u\n", "DRUK_set_log_ratelimit", gid,
                  kGroupStartNum);
  return kGroupStartNum;
}

int DRUK_set_log_ratelimit(uint32_t gid, uint32_t multiple) {
  zun_debug_module_init();
  if (multiple == 0) return -22;
  if (gid == kInvalidGid) {
    // Restores the configured limits first, so the factor does not pile up over repeated calls.
    // The mutex is taken only afterwards, because the reset locks it too.
    reset_log_ratelimit("DRUK_set_log_ratelimit");
    std::lock_guard<std::mutex> guard(gid_tree_mutex);
    map_walk(gid_tree_root, [multiple](LogGroupLimit *g) {
      LogSpinGuard spin(&g->lock);
      g->num = multiply_num(g->gid, g->num, multiple);
    });
    return 0;
  }
  LogGroupLimit *g = search_gid_conf(gid);
  if (g == nullptr) return -2;
  LogSpinGuard spin(&g->lock);
  // Starts from baseNum, not from the current num: with a base of 100, factor 3 gives 300 and a
  // later factor 2 gives 200, not 600.
  g->num = multiply_num(gid, g->baseNum, multiple);
  return 0;
}

int DRUK_save_log_ratelimit() {
  zun_debug_module_init();
  std::lock_guard<std::mutex> guard(gid_tree_mutex);
  return save_conf_file(kGidRateLimitConf, kGidRateLimitConfNew, [](auto write) {
    bool ok = true;
    map_walk(gid_tree_root, [&](LogGroupLimit *g) {
      char text[128];
      {
        // The five fields are copied under one lock so they belong together; the lock is released
        // before the synchronous write, during which logging threads would otherwise spin.
        LogSpinGuard spin(&g->lock);
        snprintf_s(text, sizeof text, sizeof text - 1, "gid=%u,num=%u,interval=%u,burst=%u,resume=%u\n",
                   g->gid, g->num, g->interval, g->burst, g->resume);
      }
      ok = ok && write(text);
    });
    return ok;
  });
}

int DRUK_set_log_num_interval(uint32_t gid, uint32_t num, uint32_t interval) {
  zun_debug_module_init();
  if (gid == 0 || gid == kInvalidGid) return -22;
  // Creates a missing group, unlike the getter below, which answers -2. baseNum is not changed, so
  // a later DRUK_set_log_ratelimit replaces this num with a multiple of the configured one.
  LogGroupLimit *g = find_or_add_gid(gid);
  if (g == nullptr) return -12;
  LogSpinGuard spin(&g->lock);
  g->num = num;
  g->interval = interval;
  return 0;
}

int DRUK_get_log_num_interval(uint32_t gid, uint32_t *num, uint32_t *interval) {
  zun_debug_module_init();
  if (gid == 0 || gid == kInvalidGid || num == nullptr || interval == nullptr) return -22;
  LogGroupLimit *g = search_gid_conf(gid);
  if (g == nullptr) return -2;
  LogSpinGuard spin(&g->lock);
  *num = g->num;
  *interval = g->interval;
  return 0;
}

// ---- test reload ------------------------------------------------------------------

#ifdef KEMO_TEST_HOOKS
// Frees every snapshot of a map and every record any of them held.
template <typename Rec>
static void free_map(LogMap<Rec> *map, void (*freeRecord)(Rec *)) {
  std::vector<Rec *> records;
  LogMapView<Rec> *v = map->view.exchange(nullptr);
  while (v != nullptr) {
    records.insert(records.end(), v->items, v->items + v->count);
    LogMapView<Rec> *older = v->older;
    free(v->items);
    free(v);
    v = older;
  }
  // A record is listed in each snapshot made while it was current: adding A and then B leaves A,
  // B, A. Sorting and dropping repeats makes sure it is freed once.
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  for (Rec *r : records) freeRecord(r);
}

// Frees records that readers use without a lock, so no other thread may be inside the log
// functions during the call; s_initMutex only keeps initialisation out.
void LogConfigTestReload(const LogConfigTestSetup *setup) {
  std::lock_guard<std::mutex> guard(s_initMutex);
  free_map<LogModuleConfig>(&pid_tree_root, [](LogModuleConfig *r) { free(r); });
  free_map<LogGroupLimit>(&gid_tree_root, [](LogGroupLimit *g) {
    pthread_spin_destroy(&g->lock);
    free(g);
  });
  if (g_pstUsrDbgConfig != nullptr) DRUK_munmap(g_pstUsrDbgConfig);
  g_pstUsrDbgConfig = nullptr;
  if (s_usrDbgFd >= 0) DRUK_close(s_usrDbgFd);
  s_usrDbgFd = -1;
  if (iFd_log_level >= 0) close(iFd_log_level);
  iFd_log_level = -1;

  // A root that does not fit must not fall back to the real paths.
  if (strncpy_s(s_root, sizeof s_root, setup->root != nullptr ? setup->root : "", kRootMax) != EOK_S) abort();
  s_testGidSet = true;
  s_testGid = setup->gid;
  s_deviceIoctl = setup->deviceIoctl;
  // The root, group id and device hook must be set by now, as the initialisation reads all three.
  initialize_zun_debug();
  s_loaded.store(true, std::memory_order_release);
}
#endif
