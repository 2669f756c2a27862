// Operating-system layer: file access with path resolution, line reading,
// file copy, advisory record locks and the platform's ioctl device.
//
// Stateless; every function may be called from any thread. Descriptors the
// layer opens are close-on-exec so that no child program inherits them.
#include "platform/druk_internal.h"
#include "platform/druk_os.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "syslib/boundstr/boundstr.h"

// Opens files by canonical path, reads lines, copies files, locks byte ranges and passes one ioctl
// to a device. DRUK_open sends its path through resolvePath first, while DRUK_copy and DRUK_access
// use the path as given. A descriptor from DRUK_open belongs to the caller; DRUK_copy and
// DRUK_SysCall close the ones they open. Both lock functions check their arguments with
// lockParamsValid and then let recordLock translate the range for fcntl.
static constexpr size_t DRUK_PATH_MAX = 4096;

// Canonical form of path in resolved (DRUK_PATH_MAX + 1 bytes). When only the
// last component is missing, the canonical directory joined with that name
// is used so that a new file can be created; a missing directory fails.
static bool resolvePath(const char *path, char *resolved) {
  if (realpath(path, resolved) != nullptr) {
    return true;
  }
  // ENOENT may just mean a file still to be created. Other errors, such as a regular file used as
  // a directory, end the lookup.
  if (errno != ENOENT) {
    return false;
  }
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  // A path ending in a slash leaves an empty name, and "." or ".." names a directory, so none of
  // these can be a new file.
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return false;
  }
  char dir[DRUK_PATH_MAX + 1];
  // The directory part has three forms: "new" uses ".", "/new" uses "/", and "a/b/new" copies the
  // three characters "a/b".
  if (slash == nullptr) {
    dir[0] = '.';
    dir[1] = '\0';
  } else if (slash == path) {
    dir[0] = '/';
    dir[1] = '\0';
  } else if (strncpy_s(dir, sizeof(dir), path, static_cast<size_t>(slash - path)) != EOK_S) {
    return false;
  }
  char canonicalDir[DRUK_PATH_MAX + 1];
  if (realpath(dir, canonicalDir) == nullptr) {
    return false;
  }
  // The root already ends in a slash; a second one would give "//new".
  const char *sep = strcmp(canonicalDir, "/") == 0 ? "" : "/";
  return snprintf_s(resolved, DRUK_PATH_MAX + 1, DRUK_PATH_MAX, "%s%s%s", canonicalDir, sep, name) >= 0;
}

int DRUK_open(const char *path, int flags, mode_t mode) {
  // A path of 4096 characters is accepted and one of 4097 is refused.
  if (path == nullptr || strlen(path) > DRUK_PATH_MAX) {
    return -1;
  }
  char resolved[DRUK_PATH_MAX + 1];
  if (!resolvePath(path, resolved)) {
    return -1;
  }
  return open(resolved, flags | O_CLOEXEC, mode);
}

int DRUK_close(int fd) { return close(fd); }

off_t DRUK_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

ssize_t DRUK_read(int fd, void *buffer, uint32_t size) { return read(fd, buffer, size); }

ssize_t DRUK_write(int fd, const void *data, uint32_t length) { return write(fd, data, length); }

int DRUK_sync(int fd) { return fsync(fd); }

int DRUK_access(const char *path, int mode) { return access(path, mode); }

char *DRUK_readline(int fd, char *buffer, uint32_t size) {
  // Size 0 must be turned away here, because size - 1 would wrap to a huge unsigned limit below.
  if (buffer == nullptr || size == 0) {
    return nullptr;
  }
  uint32_t stored = 0;
  bool newline = false;
  // One byte is kept for the terminator: with size 4, "abcdef" arrives as "abc" and then "def".
  while (stored < size - 1) {
    char c;
    // Reading single bytes leaves the file offset just behind the line, so the next call continues
    // there without any saved state. End of file and a read error both end the loop.
    if (read(fd, &c, 1) != 1) {
      break;
    }
    if (c == '\r') {
      continue;
    }
    buffer[stored++] = c;
    if (c == '\n') {
      newline = true;
      break;
    }
  }
  buffer[stored] = '\0';
  buffer[size - 1] = '\0';
  // An empty line has stored its newline and still counts as a line; nothing stored means there
  // was nothing left to read.
  if (!newline && stored == 0) {
    return nullptr;
  }
  return buffer;
}

int DRUK_copy(const char *source, const char *destination) {
  if (source == nullptr || destination == nullptr) {
    DRUK_Syslog(LOG_INFO, "Input para null.\n");
    return -1;
  }
  int in = open(source, O_RDWR | O_CLOEXEC);
  if (in < 0) {
    DRUK_Syslog(LOG_INFO, "Open source file (%s) error,return.\n", source);
    return -1;
  }
  // The destination is opened after the source, so a missing source neither creates nor truncates
  // it. Mode 0600 applies to a newly created file; an existing one keeps its mode.
  int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    DRUK_Syslog(LOG_INFO, "Open dest file (%s) error,return.\n", destination);
    (void)close(in);
    return -1;
  }
  int result = 0;
  char block[128];
  while (true) {
    ssize_t n = read(in, block, sizeof(block));
    if (n == 0) {
      break;
    }
    if (n < 0) {
      DRUK_Syslog(LOG_INFO, "Copy read data from file (%s) to (%s) Fail, (%d).\n", source, destination,
                  errno);
      result = -1;
      break;
    }
    // A short write counts as failure, and what was written so far stays in the destination.
    if (write(out, block, static_cast<size_t>(n)) != n) {
      DRUK_Syslog(LOG_INFO, "Copy write data from file (%s) to (%s) Fail, (%d).\n", source, destination,
                  errno);
      result = -1;
      break;
    }
  }
  (void)close(out);
  (void)close(in);
  return result;
}

int DRUK_SysCall(uint32_t cmd, unsigned long arg) {
  int fd = open("/proc/zun/syscall", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  int rc = ioctl(fd, cmd, arg);
  (void)close(fd);
  // Positive ioctl results are folded into 0, so callers learn just success or failure.
  return rc < 0 ? -1 : 0;
}

// ---- advisory record locks -----------------------------------------------------

static bool lockParamsValid(int fd, const DrukFileLock *lock) {
  if (fd == -1 || lock == nullptr) {
    DRUK_Syslog(LOG_INFO, "Input param error, vfd = (%d), vlock= (%p).\n", fd,
                static_cast<const void *>(lock));
    return false;
  }
  return true;
}

static struct flock recordLock(const DrukFileLock *lock, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(lock->start);
  // A length of 0 reaches from start to the end of the file and beyond, however far it grows.
  fl.l_len = static_cast<off_t>(lock->length);
  return fl;
}

int DRUK_LockFile(int fd, const DrukFileLock *lock) {
  if (!lockParamsValid(fd, lock)) {
    return -1;
  }
  // Bit-like types: 0 reads and waits, 1 writes and waits, 2 reads without waiting, 3 writes
  // without waiting. Other values behave as 0. These locks belong to the process, so they do not
  // hold threads of one process apart.
  bool write = lock->type == 1 || lock->type == 3;
  bool noWait = lock->type == 2 || lock->type == 3;
  struct flock fl = recordLock(lock, write ? F_WRLCK : F_RDLCK);
  if (noWait) {
    return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : -1;
  }
  while (fcntl(fd, F_SETLKW, &fl) != 0) {
    // A signal can interrupt the wait, so the request is repeated; other errors are returned.
    if (errno != EINTR) {
      return -1;
    }
  }
  return 0;
}

int DRUK_UnLockFile(int fd, const DrukFileLock *lock) {
  if (!lockParamsValid(fd, lock)) {
    return -1;
  }
  // Just start and length matter for the release; the lock's type is ignored.
  struct flock fl = recordLock(lock, F_UNLCK);
  return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : -1;
}
