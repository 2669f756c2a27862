// Daily local backup: backup directories, file lists and the backup thread.
// Init-flow row "init kemo backup". For now the row only succeeds. Init
// thread only; no state yet.
#pragma once

#include <cstdint>

// Will create the backup directories, read the backup file lists and start
// the backup thread; 0 or -1.
int32_t initDbBackup(void);
// Will free the lists and end the backup thread; 0.
int32_t finiDbBackup(void);
