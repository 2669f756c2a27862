// Object descriptions of database types and tables (platform library):
// loaded from the catalogue file. Init-flow row "init vask". For now the row
// only succeeds; the catalogue comes with its own issue. Init thread only; no
// state yet.
#pragma once

#include <cstdint>

// Will load the catalogue of database types and tables; 0 or -1.
int32_t initVASKManager(void);
// Will free the loaded descriptions; 0.
int32_t kemoVASKExit(void);
