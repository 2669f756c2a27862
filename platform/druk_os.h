// Operating-system layer: the DRUK_ wrappers every subsystem uses for
// sleeping, threads, files, child programs, locks, clocks, number parsing,
// atomic counters, shared mappings and the file-system fault socket.
//
// The layer reports its own failures straight to syslog (never through
// DBG_Log) and keeps no state except the mapping table. All functions may be
// called from any thread.
#pragma once

#include <sys/types.h>
#include <cstdint>

// ---- time ------------------------------------------------------------------
void DRUK_sleep(uint32_t ticks);   // ticks x 10 ms
void DRUK_msleep(uint32_t ms);
uint64_t DRUK_GetNanoSecond();     // monotonic
uint64_t DRUK_GetMilliSecond();    // monotonic
uint64_t DRUK_GetTime(uint64_t *out);       // wall-clock seconds
int64_t DRUK_GetLocalTime(uint64_t *out);   // wall clock shifted by the zone offset

struct DrukTime {
  int32_t year;
  int32_t month;    // 1..12
  int32_t day;      // 1..31
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t weekday;  // 0 Sunday .. 6 Saturday
};
// Breaks *seconds (now when seconds is null) into UTC calendar fields.
void DRUK_GmTime(const uint64_t *seconds, DrukTime *out);

// ---- threads ---------------------------------------------------------------
typedef void *(*DrukThreadRoutine)(void *);
int DRUK_CreateThread(DrukThreadRoutine routine, void *arg, uint64_t *threadId);
void DRUK_SetCurThrdPriority(uint64_t priority);
uint64_t DRUK_GetTid();
uint64_t DRUK_GetPid();

// ---- files -----------------------------------------------------------------
int DRUK_open(const char *path, int flags, mode_t mode);
int DRUK_close(int fd);
off_t DRUK_lseek(int fd, off_t offset, int whence);
ssize_t DRUK_read(int fd, void *buffer, uint32_t size);
ssize_t DRUK_write(int fd, const void *data, uint32_t length);
char *DRUK_readline(int fd, char *buffer, uint32_t size);
int DRUK_sync(int fd);
int DRUK_access(const char *path, int mode);

// ---- file commands, run without a command interpreter ------------------------
int DRUK_CmdCp(const char *source, const char *destination, int flag);
int DRUK_CmdRm(const char *path, int flag);
int DRUK_CmdMv(const char *source, const char *destination, int flag);
int DRUK_CmdMkdir(const char *path);
int DRUK_CmdTouch(const char *path);
int DRUK_CmdTar(const char *archive, const char *other, int extract);

// Stream selectors of DRUK_Execute's output file.
enum : int { DRUK_OUT_STDOUT = 0, DRUK_OUT_STDERR = 1, DRUK_OUT_BOTH = 2 };

// Runs argv[0] (looked up on PATH when it holds no "/") with argv, without a
// command interpreter. Refuses (-1, nothing run) an argument holding ";" or
// "||". Returns the raw wait status, or -1 when nothing ran.
int DRUK_Execute(const char *const argv[], const char *outputPath, int streams);

// ---- advisory file locks -----------------------------------------------------
struct DrukFileLock {
  uint64_t type;    // 0 read/wait, 1 write/wait, 2 read/no wait, 3 write/no wait
  uint64_t start;
  uint64_t length;  // 0 = to the end of the file
};
int DRUK_LockFile(int fd, const DrukFileLock *lock);
int DRUK_UnLockFile(int fd, const DrukFileLock *lock);

// ---- numbers and text --------------------------------------------------------
uint64_t DRUK_StrToU64(const char *text);
int64_t DRUK_StrToS64(const char *text);
int DRUK_IsUnsignedNumbericStr(const char *text);
void DRUK_StrToLower(char *text);

// ---- atomic counters -----------------------------------------------------------
struct atomic_t {
  volatile int64_t counter;
};
void atomic_set(atomic_t *v, int64_t i);
int64_t atomic_read(const atomic_t *v);
void atomic_add(int32_t i, atomic_t *v);
void atomic_sub(int32_t i, atomic_t *v);
void atomic_inc(atomic_t *v);
void atomic_dec(atomic_t *v);
int64_t atomic_add_return(int32_t i, atomic_t *v);
int64_t atomic_sub_return(int32_t i, atomic_t *v);
int64_t atomic_inc_return(atomic_t *v);
int64_t atomic_dec_return(atomic_t *v);
int atomic_sub_and_test(int32_t i, atomic_t *v);
int atomic_inc_and_test(atomic_t *v);
int atomic_dec_and_test(atomic_t *v);

// ---- shared mappings -------------------------------------------------------------
void *DRUK_mmap(int fd, int protection, off_t offset, size_t length);
int DRUK_munmap(void *address);

// ---- file-system fault socket --------------------------------------------------------
typedef void (*DrukNetlinkCallback)(void *payload);
constexpr uint32_t DRUK_NETLINK_FAULT_MARK = 0x0AE32014;
int DRUK_Netlink_ext3_create();
int DRUK_Netlink_ext3_listen(int socket, int portId, DrukNetlinkCallback callback);
void DRUK_Netlink_ext3_release(int socket);
