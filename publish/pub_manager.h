// Publication service: subscription contexts, publication and retry queues.
// Init-flow row "init publish". For now the row only succeeds. Init thread
// only; no state yet.
#pragma once

#include <cstdint>

// Registers the subscription requests and acknowledgements with the manage
// queues; will reset the subscription-context slots and start the
// publication service; 0 or -1.
int32_t kemoInitPubMg(void);
// Withdraws them; will end the subscription registry and the publication
// queues; 0 or -1.
int32_t kemoFinsPubMg(void);
