// Tests of the operating-system layer's shared mappings and their table.
// Single-threaded; each test unmaps what it mapped.
#include "platform/druk_os.h"
#include "platform/test_tmpdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int PROT_RW = PROT_READ | PROT_WRITE;

// The failure value -1 cannot equal a size the tests expect.
off_t fileSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Fills the file through a writable descriptor, then reopens it with the wanted flags, so even a
// read-only descriptor gets a file with content. O_TRUNC lets one path serve several cases. The
// caller closes the returned descriptor.
int makeFile(const std::string &path, size_t size, char fill, int flags) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string content(size, fill);
  if (fd < 0 || write(fd, content.data(), size) != static_cast<ssize_t>(size)) {
    return -1;
  }
  close(fd);
  return open(path.c_str(), flags | O_CLOEXEC);
}

// Mappings of path in /proc/self/maps.
int countMappings(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) {
    // The path ends its line, so the tails are compared; the length check keeps the subtraction
    // from wrapping below zero.
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      n++;
    }
  }
  return n;
}

TEST(DrukMmap, FileIsExtendedOnlyWhenShorterAndNeverWrittenPastTheRange) {
  struct Case {
    size_t size;
    off_t offset;
    size_t length;
    off_t sizeAfter;
  };
  // The last row starts from an empty file: the range ends at 4096 + 4096 = 8192, which becomes
  // the file size.
  const Case cases[] = {
      {8192, 0, 4096, 8192},  // longer file: untouched
      {4096, 0, 4096, 4096},  // exactly covered: untouched
      {100, 0, 4096, 4096},   // shorter: extended to the end of the range
      {0, 4096, 4096, 8192},
  };
  TestTmpDir dir;
  for (const Case &c : cases) {
    std::string path = dir.join("map");
    int fd = makeFile(path, c.size, 'q', O_RDWR);
    ASSERT_GE(fd, 0);
    char *p = static_cast<char *>(DRUK_mmap(fd, PROT_RW, c.offset, c.length));
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(fileSize(fd), c.sizeAfter) << c.size;
    p[0] = 'A';
    // For the 100-byte file this byte lies behind the old end. Without the extension it would
    // never reach the file and the pread below would not find it.
    p[c.length - 1] = 'Z';
    EXPECT_EQ(msync(p, c.length, MS_SYNC), 0);
    char b = 0;
    EXPECT_EQ(pread(fd, &b, 1, c.offset + static_cast<off_t>(c.length) - 1), 1);
    EXPECT_EQ(b, 'Z');
    // Only the first row has a byte behind the range: 8192 > 0 + 4096.
    if (c.size > static_cast<size_t>(c.offset) + c.length) {
      EXPECT_EQ(pread(fd, &b, 1, c.offset + static_cast<off_t>(c.length)), 1);
      EXPECT_EQ(b, 'q') << "byte behind the range changed";
    }
    EXPECT_EQ(DRUK_munmap(p), 0);
    close(fd);
  }
}

TEST(DrukMmap, ReadOnlyDescriptorMapsOnlyACoveredRange) {
  TestTmpDir dir;
  int fd = makeFile(dir.join("ro"), 4096, 'r', O_RDONLY);
  ASSERT_GE(fd, 0);
  char *p = static_cast<char *>(DRUK_mmap(fd, PROT_READ, 0, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[4095], 'r');
  EXPECT_EQ(DRUK_munmap(p), 0);
  // Covering 8192 bytes would mean growing the file, which a read-only descriptor cannot do, so
  // the call fails and the size stays 4096.
  EXPECT_EQ(DRUK_mmap(fd, PROT_READ, 0, 8192), nullptr);
  EXPECT_EQ(fileSize(fd), 4096);
  close(fd);
  EXPECT_EQ(DRUK_mmap(-1, PROT_READ, 0, 4096), nullptr);
}

TEST(DrukMmap, TableHoldsThirtyTwoMappings) {
  TestTmpDir dir;
  std::string path = dir.join("many");
  int fd = makeFile(path, 4096, 'm', O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<void *> maps;
  // The same range may be mapped repeatedly; each call gets its own address and takes its own
  // table entry.
  for (int i = 0; i < DRUK_MMAP_MAX; i++) {
    void *p = DRUK_mmap(fd, PROT_READ, 0, 4096);
    ASSERT_NE(p, nullptr) << i;
    maps.push_back(p);
  }
  // DRUK_mmap maps first and looks for a free entry afterwards, so this refusal has to undo a
  // finished mapping. The count below would show 33 if it did not.
  EXPECT_EQ(DRUK_mmap(fd, PROT_READ, 0, 4096), nullptr);
  EXPECT_EQ(countMappings(path), DRUK_MMAP_MAX) << "the refused mapping stayed mapped";

  // Releasing one makes room again; an unknown address is refused.
  int local = 0;
  EXPECT_EQ(DRUK_munmap(&local), -1);
  EXPECT_EQ(DRUK_munmap(maps.back()), 0);
  maps.pop_back();
  EXPECT_EQ(DRUK_munmap(maps.front()), 0);  // the last entry moves into its place
  maps.erase(maps.begin());
  void *again = DRUK_mmap(fd, PROT_READ, 0, 4096);
  ASSERT_NE(again, nullptr);
  maps.push_back(again);
  // With 32 - 2 + 1 = 31 mappings left, unmapping each one shows that the moved entry kept its
  // address, and the final count of 0 that it kept its length.
  for (void *p : maps) {
    EXPECT_EQ(DRUK_munmap(p), 0);
  }
  EXPECT_EQ(countMappings(path), 0);
  close(fd);
}

}  // namespace
