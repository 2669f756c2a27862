#include "syslib/crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Bit-at-a-time CRC-32C: slow and obviously right, the yardstick for both
// fast paths.
uint32_t referenceCrc(const unsigned char *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++) {
      crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
  }
  return crc ^ 0xFFFFFFFFu;
}

using CrcFn = uint32_t (*)(const void *, size_t);

std::vector<std::pair<const char *, CrcFn>> paths() {
  std::vector<std::pair<const char *, CrcFn>> v = {{"dispatch", crc32c}, {"software", crc32cSoftware}};
  if (crc32cHardwareAvailable()) {
    v.push_back({"hardware", crc32cHardware});
  }
  return v;
}

}  // namespace

TEST(Crc32c, KnownVectors) {
  unsigned char zeros[32] = {};
  unsigned char ones[32];
  unsigned char ramp[32];
  memset(ones, 0xFF, sizeof(ones));
  for (int i = 0; i < 32; i++) {
    ramp[i] = static_cast<unsigned char>(i);
  }
  struct Case {
    const void *data;
    size_t len;
    uint32_t want;
  } cases[] = {
      {"", 0, 0x00000000u},
      {"123456789", 9, 0xE3069283u},
      {zeros, sizeof(zeros), 0x8A9136AAu},
      {ones, sizeof(ones), 0x62A8AB43u},
      {ramp, sizeof(ramp), 0x46DD794Eu},
  };
  for (auto &[name, fn] : paths()) {
    for (const Case &c : cases) {
      EXPECT_EQ(fn(c.data, c.len), c.want) << name << " len " << c.len;
    }
  }
}

TEST(Crc32c, HardwareDetectionAgreesWithKernel) {
  // The kernel lists "sse4_2" among the CPU flags when the instruction is
  // there; a broken run-time check would silently fall back to tables.
  FILE *f = fopen("/proc/cpuinfo", "r");
  ASSERT_NE(f, nullptr);
  bool kernelSays = false;
  char line[4096];
  while (!kernelSays && fgets(line, sizeof(line), f) != nullptr) {
    kernelSays = strncmp(line, "flags", 5) == 0 && strstr(line, " sse4_2") != nullptr;
  }
  fclose(f);
  EXPECT_EQ(crc32cHardwareAvailable(), kernelSays);
}

TEST(Crc32c, UnalignedStartsAndShortLengthsMatchReference) {
  alignas(16) unsigned char buf[64 + 16];
  std::mt19937 rng(12345);
  for (auto &b : buf) {
    b = static_cast<unsigned char>(rng());
  }
  for (auto &[name, fn] : paths()) {
    for (size_t start = 0; start < 16; start++) {
      for (size_t len = 0; len <= 64; len++) {
        ASSERT_EQ(fn(buf + start, len), referenceCrc(buf + start, len))
            << name << " start " << start << " len " << len;
      }
    }
  }
}

TEST(Crc32c, PathsAgreeOnRandomBuffers) {
  std::mt19937 rng(777);
  std::vector<unsigned char> buf(70000);
  for (int round = 0; round < 200; round++) {
    size_t len = rng() % buf.size();
    size_t start = rng() % (buf.size() - len + 1);
    for (size_t i = start; i < start + len; i++) {
      buf[i] = static_cast<unsigned char>(rng());
    }
    uint32_t want = referenceCrc(buf.data() + start, len);
    for (auto &[name, fn] : paths()) {
      ASSERT_EQ(fn(buf.data() + start, len), want) << name << " len " << len;
    }
  }
}
