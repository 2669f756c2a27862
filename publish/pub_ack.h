// Acknowledgements of the server's publications (16) and database-version
// notices (69), run on the manage workers. For now nothing is published, so
// an acknowledgement only releases what it carries. No state yet.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"

// Each takes over the acknowledgement archive and the publication context
// (from allocKemoMem) and frees them; 0.
int32_t procKemoRegPubInfoAck(int32_t result, ArchiveObj *reply, void *context);
int32_t procSyncDbVersAck(int32_t result, ArchiveObj *reply, void *context);
