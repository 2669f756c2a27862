// Operating-system layer: shared file mappings and the process-wide table of
// the mappings made (at most DRUK_MMAP_MAX).
//
// Any thread may map or unmap; the table is guarded by a process-private spin
// lock initialised once.
#include "platform/druk_internal.h"
#include "platform/druk_os.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdint>

struct DrukMapping {
  void *address;
  size_t length;
};

static pthread_once_t s_mapOnce = PTHREAD_ONCE_INIT;
static pthread_spinlock_t s_mapLock;
static DrukMapping s_mappings[DRUK_MMAP_MAX];
static int s_mappingCount = 0;

static void initMapTable() { (void)pthread_spin_init(&s_mapLock, PTHREAD_PROCESS_PRIVATE); }

class SpinGuard {
 public:
  explicit SpinGuard(pthread_spinlock_t *lock) : m_lock(lock) { (void)pthread_spin_lock(m_lock); }
  ~SpinGuard() { (void)pthread_spin_unlock(m_lock); }
  SpinGuard(const SpinGuard &) = delete;
  SpinGuard &operator=(const SpinGuard &) = delete;

 private:
  pthread_spinlock_t *m_lock;
};

// Makes sure the file covers [offset, offset + length) so that touching the
// mapping cannot fault. A shorter file is extended to exactly the end of the
// range; a file that already covers it is never written.
static bool coverRange(int fd, off_t offset, size_t length) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return false;
  }
  off_t end = offset + static_cast<off_t>(length);
  if (st.st_size >= end) {
    return true;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
    return false;
  }
  return ftruncate(fd, end) == 0;
}

void *DRUK_mmap(int fd, int protection, off_t offset, size_t length) {
  (void)pthread_once(&s_mapOnce, initMapTable);
  if (fd < 0 || offset < 0 || length == 0 || length > static_cast<size_t>(INT64_MAX - offset)) {
    return nullptr;
  }
  if (!coverRange(fd, offset, length)) {
    DRUK_Syslog(LOG_INFO, "Map file failed, the file cannot cover offset %lld length %zu.\n",
                static_cast<long long>(offset), length);
    return nullptr;
  }
  void *address = mmap(nullptr, length, protection, MAP_SHARED, fd, offset);
  if (address == MAP_FAILED) {
    DRUK_Syslog(LOG_INFO, "Map file failed, errno: %d.\n", errno);
    return nullptr;
  }
  {
    SpinGuard guard(&s_mapLock);
    if (s_mappingCount < DRUK_MMAP_MAX) {
      s_mappings[s_mappingCount++] = DrukMapping{address, length};
      return address;
    }
  }
  DRUK_Syslog(LOG_INFO, "Map file failed, %d mappings already made.\n", DRUK_MMAP_MAX);
  (void)munmap(address, length);
  return nullptr;
}

int DRUK_munmap(void *address) {
  (void)pthread_once(&s_mapOnce, initMapTable);
  size_t length = 0;
  {
    SpinGuard guard(&s_mapLock);
    int i = 0;
    while (i < s_mappingCount && s_mappings[i].address != address) {
      i++;
    }
    if (i == s_mappingCount) {
      return -1;
    }
    length = s_mappings[i].length;
    s_mappings[i] = s_mappings[s_mappingCount - 1];
    s_mappingCount--;
  }
  return munmap(address, length) == 0 ? 0 : -1;
}
