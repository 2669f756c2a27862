// Operating-system layer: the DRUK_ wrappers every subsystem uses for
// sleeping, threads, files, child programs, locks, clocks, number parsing,
// atomic counters, shared mappings and the file-system fault socket.
//
// The layer reports its own failures straight to syslog (never through
// DBG_Log) and keeps no state except the mapping table (behind its spin lock)
// and the table of listening fault sockets (behind a mutex). All functions
// may be called from any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>

// ---- time ------------------------------------------------------------------
void DRUK_sleep(uint32_t ticks);  // ticks x 10 ms
void DRUK_msleep(uint32_t ms);
uint64_t DRUK_GetNanoSecond();             // monotonic
uint64_t DRUK_GetMilliSecond();            // monotonic
uint64_t DRUK_GetTime(uint64_t *out);      // wall-clock seconds
int64_t DRUK_GetLocalTime(uint64_t *out);  // wall clock shifted by the zone offset

struct DrukTime {
  int32_t year;
  int32_t month;  // 1..12
  int32_t day;    // 1..31
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t weekday;  // 0 Sunday .. 6 Saturday
};
static_assert(sizeof(DrukTime) == 28, "DrukTime is seven 32-bit fields");

// Breaks *seconds (now when seconds is null) into UTC calendar fields.
void DRUK_GmTime(const uint64_t *seconds, DrukTime *out);
// Local calendar fields to local seconds (the shift of DRUK_GetLocalTime).
int64_t DRUK_mkTime(const DrukTime *time);
// "Thu Jan   1 00:00:00 1970" (day padded to 3) from UTC seconds; 0 or -1.
int DRUK_AscTime(uint64_t seconds, char *buffer, uint32_t size);
int64_t DRUK_GetLocalTimeFromUtcTime(int64_t t);
int64_t DRUK_GetDSTTimeFromUtcTime(int64_t t);
int DRUK_GetDSTTime(int64_t *out);

// POSIX per-process timers; -22 for null arguments or a clock id above 3.
int DRUK_timer_create(clockid_t clockId, struct sigevent *event, timer_t *timerId);
int DRUK_timer_delete(timer_t timerId);
int DRUK_timer_settime(timer_t timerId, int flags, const struct itimerspec *value,
                       struct itimerspec *oldValue);
int DRUK_timer_gettime(timer_t timerId, struct itimerspec *value);
int DRUK_timer_getoverrun(timer_t timerId);

// ---- threads ---------------------------------------------------------------
typedef void *(*DrukThreadRoutine)(void *);
int DRUK_CreateThread(DrukThreadRoutine routine, void *arg, uint64_t *threadId);
void DRUK_SetCurThrdPriority(uint64_t priority);
uint64_t DRUK_GetTid();
uint64_t DRUK_GetPid();

// ---- files -----------------------------------------------------------------
// Opens the canonical form of path (links, "." and ".." resolved); a missing
// last component is allowed so that O_CREAT works. Descriptors are close-on-exec.
int DRUK_open(const char *path, int flags, mode_t mode);
int DRUK_close(int fd);
off_t DRUK_lseek(int fd, off_t offset, int whence);
ssize_t DRUK_read(int fd, void *buffer, uint32_t size);
ssize_t DRUK_write(int fd, const void *data, uint32_t length);
// One line, carriage returns dropped, the newline kept; null at end of file.
char *DRUK_readline(int fd, char *buffer, uint32_t size);
int DRUK_sync(int fd);
int DRUK_access(const char *path, int mode);
int DRUK_copy(const char *source, const char *destination);
int DRUK_SysCall(uint32_t cmd, unsigned long arg);

// ---- file commands, run without a command interpreter ------------------------
int DRUK_CmdCp(const char *source, const char *destination, int flag);
int DRUK_CmdRm(const char *path, int flag);
int DRUK_CmdMv(const char *source, const char *destination, int flag);
int DRUK_CmdMkdir(const char *path);
int DRUK_CmdTouch(const char *path);
int DRUK_CmdTar(const char *archive, const char *other, int extract);

// Stream selectors of DRUK_Execute's output file.
enum : int { DRUK_OUT_STDOUT = 0, DRUK_OUT_STDERR = 1, DRUK_OUT_BOTH = 2 };

// The only directories searched for a program named without "/": the
// caller's PATH never decides what runs.
constexpr const char *DRUK_EXEC_SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Runs argv[0] (looked up on DRUK_EXEC_SEARCH_PATH when it holds no "/") with
// argv, without a command interpreter. Refuses (-1, nothing run) an argument
// holding ";" or "||". outputPath, when given, is created or truncated (never
// through a symbolic link) and receives the selected streams. Returns the raw
// wait status, or -1 when nothing ran.
int DRUK_Execute(const char *const argv[], const char *outputPath, int streams);

// 1 when text holds a character a shell would treat specially, else 0.
int __zunusr_has_illegal_args(const char *text);
// 1 when text holds anything but letters, digits, ".", "/" and ":", else 0.
int __zunusr_has_illegal_ips(const char *ignored, const char *text);

// ---- advisory file locks -----------------------------------------------------
struct DrukFileLock {
  uint64_t type;  // 0 read/wait, 1 write/wait, 2 read/no wait, 3 write/no wait
  uint64_t start;
  uint64_t length;  // 0 = to the end of the file
};
static_assert(sizeof(DrukFileLock) == 24, "DrukFileLock is three u64 fields");
int DRUK_LockFile(int fd, const DrukFileLock *lock);
int DRUK_UnLockFile(int fd, const DrukFileLock *lock);

// ---- numbers and text --------------------------------------------------------
uint64_t DRUK_StrToU64(const char *text);
int64_t DRUK_StrToS64(const char *text);
int DRUK_IsUnsignedNumbericStr(const char *text);
void DRUK_StrToLower(char *text);

// ---- tagged allocation ---------------------------------------------------------
void *DRUK_MallocSubStandard(uint32_t pid, uint32_t size, uint32_t type);
void *DRUK_MallocSubProc(uint32_t pid, uint32_t size);
void DRUK_FreeSub(void *p);
void DRUK_FreeSubProc(void *p);

// ---- atomic counters -----------------------------------------------------------
struct atomic_t {
  std::atomic<int64_t> counter;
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
constexpr int DRUK_MMAP_MAX = 32;  // mappings the table records
// Maps length bytes of fd from offset, shared. A file shorter than
// offset + length is first extended to exactly that size (descriptor open
// for writing); a longer file is left untouched.
void *DRUK_mmap(int fd, int protection, off_t offset, size_t length);
int DRUK_munmap(void *address);

// ---- file-system fault socket --------------------------------------------------------
typedef void (*DrukNetlinkCallback)(void *payload);
constexpr uint32_t DRUK_NETLINK_FAULT_MARK = 0x0AE32014;
// The storage system's file-system fault protocol.
constexpr int DRUK_NETLINK_FS_FAULT_PROTOCOL = 28;
// The protocol actually opened. Machines without the storage system's kernel
// modules use the user-space netlink protocol (NETLINK_USERSOCK, 2) with an
// injector standing in for the kernel side; the platform build chooses.
#ifndef KEMO_FS_FAULT_NETLINK_PROTOCOL
#define KEMO_FS_FAULT_NETLINK_PROTOCOL 2
#endif
constexpr int DRUK_NETLINK_FAULT_PROTOCOL = KEMO_FS_FAULT_NETLINK_PROTOCOL;
constexpr uint32_t DRUK_NETLINK_FAULT_GROUP = 1;
constexpr uint32_t DRUK_NETLINK_FAULT_MSG_SIZE = 72;  // header + payload
constexpr uint32_t DRUK_NETLINK_FAULT_PAYLOAD_SIZE = 56;
int DRUK_Netlink_ext3_create();
// Blocks, passing each fault message to callback(payload), until the socket
// is released (0) or receiving fails (-6). -2 bad socket, -7 bad port id,
// -3 null callback, -4 bind failed, -5 no memory.
int DRUK_Netlink_ext3_listen(int socket, int portId, DrukNetlinkCallback callback);
void DRUK_Netlink_ext3_release(int socket);

#ifdef KEMO_TEST_HOOKS
// Every line the layer would send to syslog goes to sink instead (null
// restores syslog).
typedef void (*DrukLogSink)(int priority, const char *line);
void DRUK_TestSetLogSink(DrukLogSink sink);
// Number of child processes the layer has started in this process.
uint64_t DRUK_TestChildCount();
#endif
