// Metadata database lifecycle: the start rows "proc work meta db" that bring
// the metadata database "kemo_metadata.db" up in the disk modes and in the
// write-cache modes, and their stop. For now the registry does not load the
// metadata database yet, so each row only records that it ran. Start and stop
// flows only; no state yet.
#pragma once

#include <cstdint>

// Disk form (disk-mode and separate-start flows) / write-cache form (NVRAM
// flows); 0 or -1.
int32_t startServCfgDb(void);
int32_t startServMirrorCfgDb(void);
// Stop of every form; 0.
int32_t stopServCfgDb(void);

// Whether the registry holds a record of the metadata database (id 0), so
// that the write-cache switch has a copy of it to move (the start rows "cfg
// write through" and their undo). Until it is hosted that move has nothing to
// do: logged with the direction, false.
bool isCfgDbHostedForMove(const char *direction);
