// Check pipeline of write requests: conflict handler, check queue,
// dispatcher thread and the three check processors. Init-flow row
// "init check". For now the row only succeeds, the intake refuses every
// request and no check processor exists to suspend. Init thread, bus request
// threads and the stop flow; no state yet.
#pragma once

#include <cstdint>

#include "messaging/serv_handoff.h"

// Registers the check queue's intake with the request entry; will create the
// conflict handler, the check queue, the dispatcher thread and the check
// processors, undoing what it made on failure; 0 or -1.
int32_t initCheckHandler(void);
// Withdraws the intake; will stop the dispatcher and destroy what the init
// created; 0.
int32_t exitCheckHandler(void);

// The request types (KEMO_CHECK_REQ_...) are the request entry's, in
// messaging/serv_handoff.h.

// Will wrap the request in a check record with the next server sequence
// number and queue it: 0 when the pipeline has taken the message (it then
// answers it). Until the check queue exists every request is refused (-1) and
// the message stays with the caller.
int32_t addRequestIntoCheckQueue(void *message, uint32_t length, int32_t reqType);

// A write's storage outcome for the check pipeline: on success commits the
// operations of serverSn into database dbId's conflict index, else releases
// them. While the intake takes no request, no operation is claimed: 0.
int32_t kemoServUpdateReqCheck(int32_t result, int32_t dbId, uint64_t serverSn);

// Suspend / resume the three check processors in order, waiting for each; 0,
// or -1 at the first that fails.
int32_t hangAllCheckProcessor(void);
int32_t wakeupAllCheckProcessor(void);

#ifdef KEMO_TEST_HOOKS
// The next suspensions of the check processors fail with -1 while fail is set.
void checkHandlerTestFailHang(bool fail);
#endif
