// CRC-32C (Castagnoli) checksum.
//
// Pure function over a byte range: no state besides constant tables and the
// once-made choice of implementation, so any thread may call it at any time.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C of length bytes at data, with the usual initial value and final
// xor (0xFFFFFFFF): "123456789" gives 0xE3069283. A length of 0 gives 0;
// data may then be null.
uint32_t crc32c(const void *data, size_t length);

#ifdef KEMO_TEST_HOOKS
// Both implementations, so that tests can hold them against each other.
// crc32cHardware may be called only when crc32cHardwareAvailable() is true.
bool crc32cHardwareAvailable();
uint32_t crc32cHardware(const void *data, size_t length);
uint32_t crc32cSoftware(const void *data, size_t length);
#endif
