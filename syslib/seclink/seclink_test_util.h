// What the tests of the channel's users share (the bus over TCP, the file
// copies, the cluster monitor's link): loopback addresses of their own for
// each test process and private files. Header only, for test programs.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace seclinktest {

// 127.A.B.x for this process, A.B from its pid (so that tests running side
// by side never meet): x = group * 10 + node.
inline std::string addr(int group, int node) {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(1 + (pid / 250) % 250) + "." + std::to_string(1 + pid % 250) + "." +
         std::to_string(group * 10 + node);
}

// Writes text into path with exactly mode.
inline void writeFile(const std::string &path, const std::string &text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

}  // namespace seclinktest
