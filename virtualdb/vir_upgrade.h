// Upgrade of the virtual tables a real database hosts, as the recover-flow
// row "check vir db schema upgrade" on every node. Start-flow thread.
#pragma once

#include <cstdint>

// The recover-flow row; 0 or -1.
int32_t startCheckVirDbSchemaUpgrade(void);
