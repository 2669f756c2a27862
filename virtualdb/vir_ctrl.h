// The virtual DB manager's status (0 init, 1 recover, 2 normal), which the
// request checks read: readable in 1 and 2, writable in 2. One atomic, written
// by the start-flow rows and read by the check thread; no lock.
#pragma once

#include <cstdint>

constexpr uint16_t KEMO_VIR_MANAGER_STATUS_INIT = 0;
constexpr uint16_t KEMO_VIR_MANAGER_STATUS_RECOVER = 1;
constexpr uint16_t KEMO_VIR_MANAGER_STATUS_NORMAL = 2;

// Init row "init virdb ctrl module.": the status back to 0 and (once per
// process) startVirDbFeature registered as a server feature; 0 or -1. Its
// exit; 0.
int32_t initVirDbCtrlModule(void);
int32_t exitVirDbCtrlModule(void);

bool isVirManagerCanRead(void);
bool isVirManagerCanWrite(void);
uint16_t getVirManagerStatus(void);
// Set 0 / 2 ("KEMO_VIR:set virManager status %u."); 0.
int32_t setVirManagerStatusInit(void);
int32_t setVirManagerStatusNormal(void);
