// Metadata database lifecycle: the start rows "proc work meta db" that bring
// the metadata database "kemo_metadata.db" (id 0) up from its disk file
// (disk-mode and separate-start flows) or from its NVRAM write-cache copy
// (the write-cache flows), with its Paxos instance, its registry record, its
// recovery wait, schema upgrade and check data; their stop; the metadata
// tables; the config attribute bits of its db_instance_record rows. Start
// and stop flows only: the static record is written without the registry
// lock (nothing else uses the metadata database before its start ended), the
// registry record is added and removed under the write lock.
#pragma once

#include <cstdint>

// Flow step, disk form (disk-mode and separate-start flows) / write-cache
// form (NVRAM flows): start, recovery wait, schema upgrade, check data,
// state ready; 0, or -1 with everything undone.
int32_t startServCfgDb(void);
int32_t startServMirrorCfgDb(void);
// Stop of every form (also the undo of a failed late step): check data
// released, registry record removed, Paxos instance stopped and finalised,
// static record destroyed; 0.
int32_t stopServCfgDb(void);

// The database itself, disk form / write-cache form; 0, or -1 with what the
// form did undone (static record id -1, no registry record, no instance).
int32_t startServCfgDbInst(void);
int32_t startServMirrorCfgDbInst(void);

// Storage operation 19 (the metadata tables) on the metadata database's
// connection of processorMode; 0 / -1.
int32_t createCfgDbTable(uint16_t processorMode);
// Adds the registry record of the metadata database bound to paxosId; 0 / -1.
int32_t addCfgDBToInstance(int32_t paxosId);
// The metadata database's version row (the cache copy when its pool is
// open, else the disk copy); 0 / -1.
int32_t queryKemoCfgVsersion(uint64_t *snapshot, uint64_t *realCache, uint64_t *realDisk, uint32_t *schema);

// Bits of a row's config_attribute (the first 8 bytes of a zero-filled node
// bitmap); bit 0 marks a real database of the virtual DB manager.
void setConfigAttributeBitMap(uint64_t *attr, uint32_t bit);
uint8_t checkConfigAttributeBitMap(uint64_t attr, uint32_t bit);

// Whether the registry holds a record of the metadata database (id 0), so
// that the write-cache switch has a copy of it to move (the start rows "cfg
// write through" and their undo). Otherwise logged with the direction, false.
bool isCfgDbHostedForMove(const char *direction);
