// Object descriptions of database types and tables (platform library):
// loaded from the catalogue file. Init-flow row "init vask". For now the row
// only succeeds; the catalogue comes with its own issue. Init thread only; no
// state yet.
#include "syslib/vask/vask.h"

int32_t initVASKManager(void) { return 0; }

int32_t kemoVASKExit(void) { return 0; }
