// CRC-32C (Castagnoli): SSE4.2 instruction when present, slice-by-8 tables
// otherwise.
//
// The implementation is chosen once, on first use (a function-local static,
// so the choice is thread-safe); after that every call is a plain function
// over the caller's bytes. No locks.
#include "syslib/crc32c/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t kPolyReflected = 0x82F63B78u;

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables makeTables() {
  SliceTables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) {
      c = (c & 1u) ? (c >> 1) ^ kPolyReflected : c >> 1;
    }
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    for (size_t s = 1; s < 8; s++) {
      t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
    }
  }
  return t;
}

constexpr SliceTables s_tables = makeTables();

// Reads 8 bytes in little-endian order whatever the alignment.
inline uint64_t loadLe64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = (v << 8) | p[i];
  }
  return v;
}

uint32_t softwareUpdate(uint32_t crc, const unsigned char *p, size_t n) {
  while (n >= 8) {
    uint64_t w = loadLe64(p) ^ crc;
    crc = s_tables[7][w & 0xFF] ^ s_tables[6][(w >> 8) & 0xFF] ^ s_tables[5][(w >> 16) & 0xFF] ^
          s_tables[4][(w >> 24) & 0xFF] ^ s_tables[3][(w >> 32) & 0xFF] ^ s_tables[2][(w >> 40) & 0xFF] ^
          s_tables[1][(w >> 48) & 0xFF] ^ s_tables[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) {
    crc = (crc >> 8) ^ s_tables[0][(crc ^ *p++) & 0xFF];
  }
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardwareUpdate(uint32_t crc, const unsigned char *p, size_t n) {
  // Byte steps up to an 8-byte boundary, then whole words (memcpy keeps the
  // load free of alignment assumptions), then the tail.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    crc = _mm_crc32_u8(crc, *p++);
    n--;
  }
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  crc = static_cast<uint32_t>(c);
  while (n-- > 0) {
    crc = _mm_crc32_u8(crc, *p++);
  }
  return crc;
}

bool cpuHasSse42() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#else
uint32_t hardwareUpdate(uint32_t crc, const unsigned char *p, size_t n) { return softwareUpdate(crc, p, n); }

bool cpuHasSse42() { return false; }
#endif

using UpdateFn = uint32_t (*)(uint32_t, const unsigned char *, size_t);

UpdateFn chooseUpdate() {
  static const UpdateFn fn = cpuHasSse42() ? hardwareUpdate : softwareUpdate;
  return fn;
}

uint32_t run(UpdateFn fn, const void *data, size_t length) {
  if (length == 0) {
    return 0;
  }
  return fn(0xFFFFFFFFu, static_cast<const unsigned char *>(data), length) ^ 0xFFFFFFFFu;
}

}  // namespace

uint32_t crc32c(const void *data, size_t length) { return run(chooseUpdate(), data, length); }

#ifdef KEMO_TEST_HOOKS
bool crc32cHardwareAvailable() { return cpuHasSse42(); }

uint32_t crc32cHardware(const void *data, size_t length) { return run(hardwareUpdate, data, length); }

uint32_t crc32cSoftware(const void *data, size_t length) { return run(softwareUpdate, data, length); }
#endif
