// Write admission control: the mask of active request-control strategies and
// the in-flight limit of the current-load strategy. Init-flow row "init req
// ctrl". Any thread: mask and limit sit under g_kemoReqCtrlLock, which is
// statically initialised so that the monitor's configure and the
// housekeeping thread may switch strategies before the row and after its
// roll-back. The cycle strategy's slow timer runs its expiry on the
// platform's timer thread; the stopper never waits for it. The in-flight
// counter has its own mutex and is never locked together with the mask.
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

// Cycle strategy (the monitor's start and stop cycle request control): a
// slow timer of period 5 ends the window; start records every disk
// database's start version. start: 0, or -1 when no timer can be started
// (nothing changed); stop: 0.
int32_t startCycleReqCtrl(void);
int32_t stopCycleReqCtrl(void);
void cycleReqCtrlTimeout(void *arg);

// True when a write operation on database dbId is to be held back (87).
bool isKemoServNeedCtrlReq(int32_t dbId);

// In-flight counter of proposed, uncommitted write-cache transactions: add
// counts serverSn in once (write-cache databases only), reduce releases it
// once, and only when it was counted; clear sets it to 0.
void addCurTotalReqNum(int32_t dbId, uint64_t serverSn);
void reduceCurTotalReqNum(int32_t dbId, uint64_t serverSn);
void clearCurTotalReqNum(void);
uint16_t getCurTotalReqNum(void);

// Every strategy off (the monitor's configure).
void clearKemoServReqCtrlInfo(void);
// The mask, and whether any of bits is in it.
uint16_t getKemoReqCtrlInfo(void);
bool checkReqCtrlInfo(uint16_t bits);
// The current-load limit.
uint16_t getCurReqCtrlMaxNum(void);

#ifdef KEMO_TEST_HOOKS
// Mask, limit and in-flight counter back to 0 (a running timer stopped).
void reqCtrlTestReset(void);
// Id of the cycle timer, -1 when none runs.
int32_t reqCtrlTestTimerId(void);
#endif
