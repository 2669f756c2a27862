// Paxos binding of the hosted databases: the DB-service rows that create,
// start and stop each database's Paxos instance and wait until the databases
// have caught up with them, the comparison of committed and disk versions,
// and which databases keep their Paxos log in NVRAM. For now no database is
// hosted, so the rows only record that they ran. Any thread; no state yet.
#pragma once

#include <cstdint>

// True when every disk and in-memory database's disk version equals its Paxos
// instance's last committed version; true while no database is registered.
bool isSnapShotAndPaxosVersionEqual(void);

// "proc paxos instance of db": create and start the instances of priority;
// 0 or -1. Its stop stops and finalises every disk database's instance; 0.
int32_t startPaxosInstanceOfDb(uint8_t priority);
int32_t stopPaxosInstanceOfDb(void);
// "wait db recovery": waits until the databases of priority have caught up
// with their instances; 0 or -1.
int32_t waitDbRecovery(uint8_t priority);
// "restart paoxs instance" of the separate-recover table and its stop; 0 or -1.
int32_t startAllPaxosInstOfSeparate(uint8_t priority);
int32_t stopAllPaxosInstOfSeparate(void);

// True when the NVRAM start feature is on and name is "DLMDB" or
// "ha_service_db": such databases keep their Paxos log in NVRAM.
bool isPaxosLogSupportWriteCacheByName(const char *name);
