// How many work nodes hold the databases of a media type: whether this node
// replicates alone. Any thread; reads the cluster information only.
//
// LEAST VERSION: answers from the cluster information alone.
#pragma once

#include <cstdint>

// True when fewer than two work nodes count for mediaType (with separate
// deployment or for NVRAM databases the nodes of the node map, else the
// master and the slave when set); an unknown media type counts as single.
bool isSingleNodeMode(int32_t mediaType);
