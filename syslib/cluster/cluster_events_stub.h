// Kept for older includes: the NVRAM state query lives with the cluster
// information, the error-code event with the event proxy.
#pragma once

#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/event_proxy.h"
