// Publication service: subscription contexts, publication and retry queues.
// Init-flow row "init publish". For now the row only succeeds. Init thread
// only; no state yet.
#include "publish/pub_manager.h"

int32_t kemoInitPubMg(void) { return 0; }

int32_t kemoFinsPubMg(void) { return 0; }
