// Virtual DB manager: its own init table of four rows. Init-flow row
// "init virManager". For now the row only succeeds. Init thread only; no
// state yet.
#include "virtualdb/vir_manager.h"

int32_t initVirManagerModule(void) { return 0; }

int32_t exitVirManagerModule(void) { return 0; }
