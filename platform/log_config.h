// Log configuration: module and group records, the shared default level and
// the kernel level device, loaded once per process on the first entry into
// the logging core.
//
// Both maps are sorted snapshots published through an atomic pointer, so
// lookups take no lock while an insertion (map spin lock) or a directory scan,
// save or reset (map mutex) runs. A group's counters are guarded by its own
// spin lock. Records are never freed while the process runs.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Holds a process-private spin lock for one scope.
class LogSpinGuard {
 public:
  explicit LogSpinGuard(pthread_spinlock_t *lock) : m_lock(lock) { pthread_spin_lock(m_lock); }
  ~LogSpinGuard() { pthread_spin_unlock(m_lock); }
  LogSpinGuard(const LogSpinGuard &) = delete;
  LogSpinGuard &operator=(const LogSpinGuard &) = delete;

 private:
  pthread_spinlock_t *m_lock;
};

// Rate limit of one log group. Everything but gid is read and written under
// lock.
struct LogGroupLimit {
  uint32_t gid;  // 1 .. 4294967294
  pthread_spinlock_t lock;
  uint32_t interval;  // days per counting period; 0 switches the limit off
  uint32_t baseNum;   // num last read from a platform file (not the override file)
  uint32_t num;       // lines passing freely per period; 0 = none
  uint32_t printed;
  uint32_t suppressed;
  uint32_t burst;   // lines allowed in one burst once num is used up
  uint32_t resume;  // seconds from a burst's start until it is renewed
  uint32_t burstLeft;
  struct timespec burstStart;   // monotonic; 0 = no burst running
  struct timespec periodStart;  // monotonic; 0 = no period started
  struct timespec lastReport;   // monotonic
};

// One configured module. pid and pid_name never change once the record is in
// the module map (a new name replaces the whole record); level and group are
// atomics because every DBG_Log of the module may touch them.
struct LogModuleConfig {
  uint32_t pid;
  std::atomic<uint8_t> level;  // last level read from the kernel device; informative only
  std::atomic<LogGroupLimit *> group;
  char pid_name[32];
};

// The shared default-level file "/dev/shm/dbglog.cfg", mapped 16 bytes.
constexpr uint32_t USR_DBG_CONFIG_MAGIC = 0x78ABC001;
struct UsrDbgConfig {
  uint32_t magic;
  uint8_t defaultLevel;
  uint8_t reserved[3];
  uint8_t unused[8];
};
static_assert(sizeof(UsrDbgConfig) == 16);
static_assert(offsetof(UsrDbgConfig, defaultLevel) == 4);

// Argument record of the kernel level device's requests.
struct PidLevelArg {
  uint32_t pid;
  uint8_t level;
  uint8_t pad[3];
  uint8_t rest[16];
};
static_assert(sizeof(PidLevelArg) == 24);
static_assert(offsetof(PidLevelArg, level) == 4);

enum : unsigned long {
  LOG_LEVEL_REQ_GET = 801,      // module id in, level out at offset 4 (0 = none set)
  LOG_LEVEL_REQ_SET = 802,      // module id and level in
  LOG_LEVEL_REQ_COUNT = 803,    // u32 count out at offset 8
  LOG_LEVEL_REQ_GET_ALL = 804,  // u64 array address at offset 0, u32 count at offset 8
  LOG_LEVEL_REQ_SAVE = 805,
};

// One entry of the array that request 804 fills.
struct PidLevelEntry {
  uint32_t pid;
  uint8_t level;
  uint8_t pad[3];
};
static_assert(sizeof(PidLevelEntry) == 8);

extern UsrDbgConfig *g_pstUsrDbgConfig;  // null when the shared file is not mapped
extern int iFd_log_level;                // kernel level device; -1 while not open

// Loads the configuration once per process; every entry point calls it first.
void zun_debug_module_init();

// The module's level from the kernel device, or the default level.
uint8_t DBG_GetPidLevel(uint32_t pid);
// Byte 4 of the shared file, or 4 when it is not mapped.
uint8_t DBG_GetDefaultLevel();

LogModuleConfig *search_pid_conf(uint32_t pid);
LogGroupLimit *search_gid_conf(uint32_t gid);

// ---- maintenance operations (the server calls none of them) -------------------
int DBG_SetDefLogLevel(int32_t level);
UsrDbgConfig *DBG_GetLogConfig();
const char *DBG_GetLevelName(int32_t level);
const char *DBG_GetPidName(uint32_t pid);
int DBG_SetPidName(uint32_t pid, const char *name);
int DBG_SetPidLevel(uint32_t pid, uint8_t level);
int DBG_GetAllPidLevel(PidLevelEntry *array, uint32_t count);
uint32_t DRUK_get_num_of_pid();
int DRUK_save_log_level();
int save_pid_log_level();
void DRUK_reset_log_ratelimit();
void DRUK_loglimit_init();
int DRUK_set_log_ratelimit(uint32_t gid, uint32_t multiple);
int DRUK_save_log_ratelimit();
int DRUK_set_log_num_interval(uint32_t gid, uint32_t num, uint32_t interval);
int DRUK_get_log_num_interval(uint32_t gid, uint32_t *num, uint32_t *interval);

#ifdef KEMO_TEST_HOOKS
// Drops everything loaded and loads again as a process of group id gid, with
// every compiled-in path ("/QIR/conf/...", "/etc/zun/pid/",
// "/startup_disk/...", "/dev/shm/dbglog.cfg", "/proc/zun/log_level") below
// root. deviceIoctl, when set, stands in for an open kernel level device and
// answers its requests (0 or -1 as ioctl); when null the device is opened
// below root as usual. Not to be called while other threads log.
typedef int (*LogLevelDeviceIoctl)(unsigned long request, void *arg);
struct LogConfigTestSetup {
  const char *root;
  uint32_t gid;
  LogLevelDeviceIoctl deviceIoctl;
};
void LogConfigTestReload(const LogConfigTestSetup *setup);
#endif
