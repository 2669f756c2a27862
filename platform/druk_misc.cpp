// Operating-system layer: detached threads, process and thread ids, number
// parsing, lower-casing, tagged allocation and the atomic counters.
//
// Stateless; every function may be called from any thread. Counter
// operations other than set and read are single locked read-modify-writes.
#include "platform/druk_internal.h"
#include "platform/druk_os.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

// ---- threads -------------------------------------------------------------------

int DRUK_CreateThread(DrukThreadRoutine routine, void *arg, uint64_t *threadId) {
  if (routine == nullptr) {
    DRUK_Syslog(LOG_INFO, "Param pthread routine is null.\n");
    return -1;
  }
  pthread_t thread;
  // The new thread may already be running before this call returns, so arg must be ready
  // beforehand and stay valid for as long as the routine uses it.
  if (pthread_create(&thread, nullptr, routine, arg) != 0) {
    return -1;
  }
  // This is the pthread handle, not the kernel thread id that DRUK_GetTid returns. As the thread
  // is detached, it cannot be joined through it.
  if (threadId != nullptr) {
    *threadId = static_cast<uint64_t>(thread);
  }
  (void)pthread_detach(thread);
  return 0;
}

// The priority is ignored, so a call has no effect.
void DRUK_SetCurThrdPriority(uint64_t priority) { (void)priority; }

uint64_t DRUK_GetTid() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

uint64_t DRUK_GetPid() { return static_cast<uint64_t>(getpid()); }

// ---- numbers and text ---------------------------------------------------------------

static int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The second character is read just when the first is "0", so a shorter string is not read past
// its terminator.
static bool hasHexPrefix(const char *text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// Values wrap modulo 2^64, as callers have always seen them.
uint64_t DRUK_StrToU64(const char *text) {
  if (text == nullptr || text[0] == '\0') {
    return 0;
  }
  uint64_t value = 0;
  if (hasHexPrefix(text)) {
    for (const char *p = text + 2; *p != '\0'; p++) {
      int d = hexDigit(*p);
      // Parsing stops at the first bad character and returns the digits so far: "0x1G" logs a line
      // and gives 1.
      if (d < 0) {
        DRUK_Syslog(LOG_INFO, "Not a numbric str: (%s).\n", text);
        return value;
      }
      // For "0x1F" the value goes from 1 to 1 * 16 + 15 = 31.
      value = value * 16 + static_cast<uint64_t>(d);
    }
    return value;
  }
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      DRUK_Syslog(LOG_INFO, "Not a numbric str: (%s).\n", text);
      return value;
    }
    // 18446744073709551616, which is 2^64, wraps to 0 without a log line.
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  return value;
}

int64_t DRUK_StrToS64(const char *text) {
  if (text == nullptr) {
    return 0;
  }
  if (text[0] == '-') {
    // The negation is done unsigned, where wrapping is defined: "-5" becomes 2^64 - 5, which
    // converts to -5. Hexadecimal works too, so "-0x10" gives -16.
    return static_cast<int64_t>(0 - DRUK_StrToU64(text + 1));
  }
  return static_cast<int64_t>(DRUK_StrToU64(text));
}

// Returns 0 for a number and -1 otherwise, so the result must not be used as a truth value. A sign
// is not accepted, and a bare "0x" passes because no digit is required.
int DRUK_IsUnsignedNumbericStr(const char *text) {
  if (text == nullptr) {
    return -1;
  }
  if (hasHexPrefix(text)) {
    for (const char *p = text + 2; *p != '\0'; p++) {
      if (hexDigit(*p) < 0) {
        return -1;
      }
    }
    return 0;
  }
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      return -1;
    }
  }
  return 0;
}

void DRUK_StrToLower(char *text) {
  if (text == nullptr) {
    return;
  }
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  for (char *p = text; *p != '\0'; p++) {
    *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  }
}

// ---- tagged allocation ------------------------------------------------------------------

void *DRUK_MallocSubStandard(uint32_t pid, uint32_t size, uint32_t type) {
  if (size == 0 || pid == 0) {
    return nullptr;
  }
  // The block is zero-filled. The pid and type are not stored with it; they appear just in the
  // failure line.
  void *p = calloc(1, size);
  if (p == nullptr) {
    DRUK_Syslog(LOG_INFO, "Malloc memory fails. PID: (%d), size: (%d), type: (%d).\n", static_cast<int>(pid),
                static_cast<int>(size), static_cast<int>(type));
  }
  return p;
}

void *DRUK_MallocSubProc(uint32_t pid, uint32_t size) { return DRUK_MallocSubStandard(pid, size, 0); }

// Blocks come from calloc, so plain free releases them and null is accepted.
void DRUK_FreeSub(void *p) { free(p); }

void DRUK_FreeSubProc(void *p) { free(p); }

// ---- atomic counters -----------------------------------------------------------------------

void atomic_set(atomic_t *v, int64_t i) { v->counter.store(i); }

int64_t atomic_read(const atomic_t *v) { return v->counter.load(); }

void atomic_add(int32_t i, atomic_t *v) { v->counter.fetch_add(i); }

void atomic_sub(int32_t i, atomic_t *v) { v->counter.fetch_sub(i); }

void atomic_inc(atomic_t *v) { v->counter.fetch_add(1); }

void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1); }

// The counter wraps like the hardware does; the new value is computed the same way.
static int64_t wrappingAdd(int64_t a, int64_t b) {
  // Signed overflow is undefined, so the sum is formed unsigned: the largest int64_t plus 1
  // becomes the smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// fetch_add returns the old value, and the new one is computed from it. A second load could
// already include another thread's change.
int64_t atomic_add_return(int32_t i, atomic_t *v) { return wrappingAdd(v->counter.fetch_add(i), i); }

int64_t atomic_sub_return(int32_t i, atomic_t *v) {
  // The amount is widened before it is negated, because the negative of the smallest int32_t does
  // not fit in 32 bits.
  return wrappingAdd(v->counter.fetch_sub(i), -static_cast<int64_t>(i));
}

int64_t atomic_inc_return(atomic_t *v) { return wrappingAdd(v->counter.fetch_add(1), 1); }

int64_t atomic_dec_return(atomic_t *v) { return wrappingAdd(v->counter.fetch_sub(1), -1); }

// The answer comes from this call's own result: if two threads each subtract 1 from 2, exactly one
// of them gets 1.
int atomic_sub_and_test(int32_t i, atomic_t *v) { return atomic_sub_return(i, v) == 0 ? 1 : 0; }

// Reaches zero from below, as when -1 is incremented.
int atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0 ? 1 : 0; }

int atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0 ? 1 : 0; }
