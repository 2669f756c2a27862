// Storage devices: the RAID partition, the disk events and the file-system
// fault listener. Init-flow row "init device partition", and the unmount the
// init flow runs before its rows. For now both only succeed. Init thread only;
// no state yet.
#include "manage/device_partition.h"

int32_t initKemoDevicePartition(void) { return 0; }

int32_t desotryKemoDevicePartition(void) { return 0; }

int32_t stopKemoDevicePartition(void) { return 0; }
