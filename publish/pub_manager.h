// Publication service: subscription contexts, publication and retry queues.
// Init-flow row "init publish". For now the row only succeeds. Init thread
// only; no state yet.
#pragma once

#include <cstdint>
#include <mutex>

// The publication lock: guards the subscription registry. Taken after the
// session lock, never before it.
extern std::mutex g_pubMutex;

// Registers the subscription requests and acknowledgements with the manage
// queues; will reset the subscription-context slots and start the
// publication service; 0 or -1.
int32_t kemoInitPubMg(void);
// Withdraws them; will end the subscription registry and the publication
// queues; 0 or -1.
int32_t kemoFinsPubMg(void);

// Hands the committed version of database dbId (the client's write message,
// which stays the caller's) to the publication queue of its subscribers.
// While no subscription is kept there is nobody to publish to: 0.
int32_t kemoputcontextToPubQueue(int32_t dbId, uint64_t version, void *message, uint32_t length);
