// DB instance registry: the table of every hosted database. Init-flow row
// "init inst manager". For now the row only succeeds. Init thread only; no
// state yet.
#include "instance/inst_manager.h"

int32_t initInstManager(void) { return 0; }

int32_t finiInstManager(void) { return 0; }
