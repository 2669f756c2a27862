// Init-flow row "init serv msg": joins the message bus as service instance 2
// of this node and registers the request entry for module 1035. Init thread
// only; the bus keeps the registration for the life of the process.
#pragma once

#include <cstdint>

// Joins the bus and registers handleServRpm; 0 or -1 (logged). Nothing is
// undone after a failure: the init flow fails as a whole. The row has no stop
// function.
int32_t initServerMsgModule(void);
