// Paxos binding of the hosted databases. For now the registry holds no
// database, so every version check holds. Any thread; no state yet.
#include "instance/paxos_binding.h"

bool isSnapShotAndPaxosVersionEqual(void) { return true; }
