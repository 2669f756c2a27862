// Write admission control: the mask of active request-control strategies and
// the in-flight limit of the current-load strategy. Init-flow row "init req
// ctrl". Any thread: mask and limit sit under g_kemoReqCtrlLock, which is
// statically initialised so that the monitor's configure and the
// housekeeping thread may switch strategies before the row and after its
// roll-back. The cycle strategy and the admission test come with the check
// pipeline.
#pragma once

#include <cstdint>

// Strategy bits of the mask.
constexpr uint16_t KEMO_REQ_CTRL_CYCLE = 1;  // "cycle ctrl req"
constexpr uint16_t KEMO_REQ_CTRL_CUR = 2;    // "cur ctrl req"

// The row and its stop; the lock lives as long as the process; 0.
int32_t initKemoReqCtrlMode(void);
int32_t finiKemoReqCtrlMode(void);

// Current-load strategy: startCurReqCtrl stores the limit of requests in
// flight and switches the strategy on when it is off; stopCurReqCtrl switches
// it off when it is on.
void startCurReqCtrl(uint16_t limit);
void stopCurReqCtrl(void);

// Every strategy off (the monitor's configure).
void clearKemoServReqCtrlInfo(void);
// The mask, and whether any of bits is in it.
uint16_t getKemoReqCtrlInfo(void);
bool checkReqCtrlInfo(uint16_t bits);
// The current-load limit.
uint16_t getCurReqCtrlMaxNum(void);

#ifdef KEMO_TEST_HOOKS
// Mask and limit back to 0.
void reqCtrlTestReset(void);
#endif
