// Instance commands of the DB management service: stop (58), start (59),
// restart (60) and write dirty flag (83), each the master's command to a node
// during an import, answered with the node acknowledgement. Stop, start and
// dirty flag run on the DB management thread; restart runs on the cluster
// monitor client's thread (monitor operation 41) and retries itself through
// the monitor's queue. The retry counter is touched only by the restart
// operation, which the monitor client runs one at a time; it is an atomic all
// the same.
#pragma once

#include <cstdint>

// Options of an instance command: 0 the named database, 1 all databases.
constexpr uint32_t KEMO_INST_CMD_SINGLE = 0;
constexpr uint32_t KEMO_INST_CMD_ALL = 1;
// Failed restarts in a row that are queued again before the node gives up.
constexpr int32_t KEMO_RESTART_RETRY_MAX = 3;
constexpr uint32_t KEMO_RESTART_RETRY_DELAY_MS = 1000;

// Stops everything of database name that runs (cache and view connections,
// its instance, its check unit); its record stays. What the stop command does
// to one database. Always 0.
int32_t stopSingleInstance(const char *name);

// The four handlers; each answers the message with its opcode and the result
// (replyImportRetToMaster) and returns that result.
int32_t procKemoStopInstanceReq(void *message, uint32_t length);
int32_t procKemoStartInstanceReq(void *message, uint32_t length);
int32_t procImportWriteDirtyFlagReq(void *message, uint32_t length);
// Restart: success answers 0. A failure while fewer than three retries were
// made in a row sleeps 1 s and queues monitor operation 41 with the same
// message again without answering (the repeated run answers); the fourth
// failure in a row resets the cluster epoch, sets server state 2 and answers
// the failure. When the message cannot be queued again it is answered with
// the queue's result.
int32_t procKemoReStartInstanceReq(void *message, uint32_t length);

#ifdef KEMO_TEST_HOOKS
// What the restart calls outside this module; a null member keeps the
// built-in call.
struct InstCmdTestCalls {
  int32_t (*restartSingle)(const char *name);                        // reStartSingleInstance
  void (*sleepMs)(uint32_t ms);                                      // the 1 s pause
  int32_t (*queueRetry)(void *message, uint32_t length);             // addClsMonOpToQueue(41)
  int32_t (*reply)(int32_t result, void *message, uint64_t opcode);  // replyImportRetToMaster
};
// Null restores the built-in calls; the retry counter goes back to 0.
void instCmdTestSetCalls(const InstCmdTestCalls *calls);
int32_t instCmdTestRetryCount(void);
#endif
