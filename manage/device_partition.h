// Storage devices: the RAID partition, the NVRAM partition, the disk events
// and the file-system fault listener. Init-flow row "init device partition",
// the unmount the init flow runs before its rows, and the start rows that
// mount the partitions. For now no partition is built or mounted, so every
// row only records that it ran. Init thread and the start-work flows; no
// state yet.
#pragma once

#include <cstdint>

// Will create the disk-event queue, register the disk events and start the
// file-system fault listener; 0 or -1.
int32_t initKemoDevicePartition(void);
// Will undo that in reverse; 0 or -1.
int32_t desotryKemoDevicePartition(void);

// Start row "mount md200": will check, grow and mount the RAID partition and
// start its fault handling; 0 or non-zero. Its stop, also run before the init
// flow, will unmount it; 0 or -1.
int32_t startKemoDevicePartition(void);
int32_t stopKemoDevicePartition(void);
// Start row "mount nvram dev": will mount the NVRAM partition and renew an
// invalid NVRAM copy; 0 or -1. Its stop will unmount it; 0 or -1.
int32_t startKemoNvramPartition(void);
int32_t stopKemoNvramPartition(void);
// Start row "clear raid superblock" of the conversion to separate storage:
// will clear the shared RAID's superblock with the RAID-clear script; 0 or -1.
int32_t clearRaidSuperblock(void);
