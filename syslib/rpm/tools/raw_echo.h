// A raw Unix-socket echo for the bus benchmark's reference figure: the same
// two node sandboxes, the same bus directory, no bus in between. Frames are
// a 4-byte length and that many bytes, echoed back whole. Benchmark only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "syslib/cluster/platform_conf.h"

namespace raw_echo {

// "<bus directory>/raw-echo.NODE", or "" without a platform configuration.
inline std::string path(uint16_t node) {
  PlatformConf conf{};
  if (platformConfGet(&conf) != 0 || conf.busDir[0] == '\0') return "";
  return std::string(conf.busDir) + "/raw-echo." + std::to_string(node);
}

inline bool fill(int fd, void *buf, size_t n) {
  auto *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool put(int fd, const void *buf, size_t n) {
  auto *p = static_cast<const uint8_t *>(buf);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool address(const std::string &where, sockaddr_un *sa) {
  memset(sa, 0, sizeof(*sa));
  sa->sun_family = AF_UNIX;
  if (where.empty() || where.size() >= sizeof(sa->sun_path)) return false;
  memcpy(sa->sun_path, where.c_str(), where.size());
  return true;
}

// Serves echoes at where on a detached thread, one thread per connection.
inline bool serve(const std::string &where) {
  sockaddr_un sa;
  if (!address(where, &sa)) return false;
  unlink(where.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::thread([fd] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        std::vector<uint8_t> buf;
        uint32_t n = 0;
        while (fill(c, &n, sizeof(n)) && n <= (1u << 20)) {
          buf.resize(n);
          if (!fill(c, buf.data(), n) || !put(c, &n, sizeof(n)) || !put(c, buf.data(), n)) break;
        }
        close(c);
      }).detach();
    }
  }).detach();
  return true;
}

// A connection to where, or -1.
inline int connectTo(const std::string &where) {
  sockaddr_un sa;
  if (!address(where, &sa)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One round trip of a size-byte frame on fd.
inline bool roundTrip(int fd, std::vector<uint8_t> &buf) {
  uint32_t n = static_cast<uint32_t>(buf.size());
  uint32_t back = 0;
  return put(fd, &n, sizeof(n)) && put(fd, buf.data(), n) && fill(fd, &back, sizeof(back)) && back == n &&
         fill(fd, buf.data(), n);
}

}  // namespace raw_echo
