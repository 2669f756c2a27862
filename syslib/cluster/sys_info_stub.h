// Kept for older includes: the system-information query and its test seams
// now live with the rest of the cluster information.
#pragma once

#include "syslib/cluster/cluster_info.h"
