// Write-cache switching: the reasons that keep the server in NVRAM write
// through (bit 1 the monitor's order or the configured write mode, bit 2 NVRAM
// usage). The switch flows themselves come with their own issue. Any thread;
// the reason set is an atomic.
#pragma once

#include <cstdint>

constexpr uint16_t KEMO_WT_REASON_MONITOR = 1;  // operation 22, or write mode 2 configured
constexpr uint16_t KEMO_WT_REASON_NVRAM = 2;    // NVRAM usage reached 90 % (operation 29)

// Adds bits when none of them is set yet; removes bits when any is set.
void setKemoWriteThroughInfo(uint16_t bits);
void delKemoWriteThroughInfo(uint16_t bits);
// True when no reason other than bits is set.
bool isNeedWriteBack(uint16_t bits);
// True when any of bits is set.
bool isExistWriteThrough(uint16_t bits);
// Empties the set (configure).
void clearCKemoWriteThroughInfo(void);
uint16_t getKemoWriteThroughInfo(void);
