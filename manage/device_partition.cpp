// Storage devices: the RAID and NVRAM partitions, the disk events and the
// file-system fault listener. For now no partition is built or mounted, so
// each row only records that it ran. Init thread and the start-work flows; no
// state yet.
#include "manage/device_partition.h"

#include "platform/dbg_log.h"
#include "state/start_print.h"

int32_t initKemoDevicePartition(void) { return 0; }

int32_t desotryKemoDevicePartition(void) { return 0; }

int32_t startKemoDevicePartition(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_DEVICE:mount md200, no raid partition built yet.");
  }
  return 0;
}

int32_t stopKemoDevicePartition(void) { return 0; }

int32_t startKemoNvramPartition(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_DEVICE:mount nvram dev, no nvram partition built yet.");
  }
  return 0;
}

int32_t stopKemoNvramPartition(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_DEVICE:umount nvram dev, no nvram partition built yet.");
  }
  return 0;
}

int32_t clearRaidSuperblock(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_UPGRADE: clear raid superblock, no raid partition built yet.");
  }
  return 0;
}
