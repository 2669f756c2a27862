// kemo-logd: the syslog receiver of one node sandbox.
//
// One thread, no locks. Binds a Unix datagram socket (the node's /dev/log),
// prints "ready" once it is bound, and appends every datagram as one line to
// the node's log file. Ends on SIGTERM, SIGINT or SIGHUP, or when the watched
// process (the sandbox that started it) ends; it first writes every datagram
// already queued, so a program's last lines are never lost.
#include "tools/logd/syslog_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Larger than any message syslog(3) of the server sends; longer ones are cut.
static constexpr size_t s_datagramMax = 65536;
static char s_datagram[s_datagramMax];
static char s_line[syslogLineCapacity(s_datagramMax)];

struct LogdOptions {
  const char *socketPath = nullptr;
  const char *logPath = nullptr;
  long watchPid = 0;  // 0: watch nothing
};

static void usage() { fprintf(stderr, "usage: kemo-logd --socket PATH --log FILE [--watch PID]\n"); }

static int parseOptions(int argc, char **argv, LogdOptions *options) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      return -1;
    }
    const char *value = argv[i + 1];
    if (strcmp(argv[i], "--socket") == 0) {
      options->socketPath = value;
    } else if (strcmp(argv[i], "--log") == 0) {
      options->logPath = value;
    } else if (strcmp(argv[i], "--watch") == 0) {
      char *end = nullptr;
      errno = 0;
      options->watchPid = strtol(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || options->watchPid <= 0) {
        return -1;
      }
    } else {
      return -1;
    }
  }
  return options->socketPath != nullptr && options->logPath != nullptr ? 0 : -1;
}

// Signals arrive on a descriptor so that the loop sees them between datagrams.
static int openSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    return -1;
  }
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Binds the socket by its last component from inside its directory, so that
// a long run directory never overflows sun_path. Leaves the process in that
// directory; *inode identifies the socket for the removal at exit.
static int bindLogSocket(const char *path, std::string *name, ino_t *inode) {
  std::string full(path);
  size_t slash = full.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
  *name = slash == std::string::npos ? full : full.substr(slash + 1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name->empty() || name->size() >= sizeof(address.sun_path)) {
    fprintf(stderr, "kemo-logd: bad socket name: %s\n", path);
    return -1;
  }
  memcpy(address.sun_path, name->c_str(), name->size() + 1);
  if (chdir(dir.c_str()) != 0) {
    fprintf(stderr, "kemo-logd: chdir %s: %s\n", dir.c_str(), strerror(errno));
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "kemo-logd: socket: %s\n", strerror(errno));
    return -1;
  }
  struct stat st {};
  // Every process of the node may log, as with a system /dev/log.
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      chmod(name->c_str(), 0666) != 0 || lstat(name->c_str(), &st) != 0) {
    fprintf(stderr, "kemo-logd: bind %s: %s\n", path, strerror(errno));
    close(fd);
    return -1;
  }
  *inode = st.st_ino;
  return fd;
}

static int writeAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Writes every datagram queued on the socket; returns when none is left.
static void drainSocket(int socketFd, int logFd) {
  static bool s_writeFailed = false;
  for (;;) {
    ssize_t n = recv(socketFd, s_datagram, sizeof(s_datagram), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        fprintf(stderr, "kemo-logd: recv: %s\n", strerror(errno));
      }
      return;
    }
    size_t length = formatSyslogLine(s_datagram, static_cast<size_t>(n), s_line, sizeof(s_line));
    if (length == 0) {
      continue;
    }
    // One write per line: the line is in the file as soon as it arrived.
    if (writeAll(logFd, s_line, length) != 0) {
      if (!s_writeFailed) {
        fprintf(stderr, "kemo-logd: write log: %s\n", strerror(errno));
      }
      s_writeFailed = true;
    } else {
      s_writeFailed = false;
    }
  }
}

// Tells the starter that the socket is bound, then lets go of its pipe.
static void reportReady() {
  static const char s_ready[] = "ready\n";
  (void)writeAll(STDOUT_FILENO, s_ready, sizeof(s_ready) - 1);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
  }
}

int main(int argc, char **argv) {
  LogdOptions options;
  if (parseOptions(argc, argv, &options) != 0) {
    usage();
    return 2;
  }
  int signalFd = openSignalFd();
  if (signalFd < 0) {
    fprintf(stderr, "kemo-logd: signals: %s\n", strerror(errno));
    return 1;
  }
  int logFd = open(options.logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (logFd < 0) {
    fprintf(stderr, "kemo-logd: open %s: %s\n", options.logPath, strerror(errno));
    return 1;
  }
  // A pidfd cannot name a reused process id: once open, it reports exactly
  // the end of the process we were asked to watch.
  int watchFd = -1;
  if (options.watchPid != 0) {
    watchFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(options.watchPid), 0));
    if (watchFd < 0) {
      fprintf(stderr, "kemo-logd: watch %ld: %s\n", options.watchPid, strerror(errno));
      return 1;
    }
  }
  std::string socketName;
  ino_t socketInode = 0;
  int socketFd = bindLogSocket(options.socketPath, &socketName, &socketInode);
  if (socketFd < 0) {
    return 1;
  }
  reportReady();

  pollfd fds[3] = {{socketFd, POLLIN, 0}, {signalFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
  nfds_t count = watchFd >= 0 ? 3 : 2;
  for (;;) {
    int ready = poll(fds, count, -1);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "kemo-logd: poll: %s\n", strerror(errno));
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      drainSocket(socketFd, logFd);
    }
    if (ready > 0 && (fds[1].revents != 0 || (count == 3 && fds[2].revents != 0))) {
      break;
    }
  }
  drainSocket(socketFd, logFd);

  struct stat st {};
  if (lstat(socketName.c_str(), &st) == 0 && st.st_ino == socketInode && S_ISSOCK(st.st_mode)) {
    unlink(socketName.c_str());
  }
  close(socketFd);
  close(logFd);
  return 0;
}
