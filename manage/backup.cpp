// Daily local backup: backup directories, file lists and the backup thread.
// Init-flow row "init kemo backup". For now the row only succeeds. Init
// thread only; no state yet.
#include "manage/backup.h"

int32_t initDbBackup(void) { return 0; }

int32_t finiDbBackup(void) { return 0; }
