// Storage devices: the RAID partition, the disk events and the file-system
// fault listener. Init-flow row "init device partition", and the unmount the
// init flow runs before its rows. For now both only succeed. Init thread only;
// no state yet.
#pragma once

#include <cstdint>

// Will create the disk-event queue, register the disk events and start the
// file-system fault listener; 0 or -1.
int32_t initKemoDevicePartition(void);
// Will undo that in reverse; 0 or -1.
int32_t desotryKemoDevicePartition(void);
// Will unmount the RAID partition with the mount script; 0 or -1.
int32_t stopKemoDevicePartition(void);
