// Write-cache switching between NVRAM write back and write through: step
// tables undone in reverse on failure, the write-through reasons (bit 1 the
// monitor or write mode 2, bit 2 NVRAM usage), Paxos log moves, NVRAM-to-disk
// file copies. Monitor client threads (serialised by the monitor adaptor) and
// the start-flow thread; the reason set is an atomic, runners keep no state.
#pragma once

#include <cstdint>

#include "instance/paxos_binding.h"
#include "messaging/wait_context.h"

constexpr uint16_t KEMO_WT_REASON_MONITOR = 1;  // operation 22, or write mode 2 configured
constexpr uint16_t KEMO_WT_REASON_NVRAM = 2;    // NVRAM usage reached 90 % (operation 29)

// Operation numbers that reach the write-back and write-through slots.
constexpr uint64_t KEMO_WC_OP_MON_WRITE_BACK = 20;
constexpr uint64_t KEMO_WC_OP_MON_WRITE_THROUGH = 22;
constexpr uint64_t KEMO_WC_OP_NVRAM_WRITE_BACK = 28;
constexpr uint64_t KEMO_WC_OP_NVRAM_WRITE_THROUGH = 29;

constexpr const char *KEMO_NVRAM_DIR = "/QIR/kemo/nvram";

// ---- write-through reasons ---------------------------------------------------
// Adds bits when none of them is set yet; removes bits when any is set.
void setKemoWriteThroughInfo(uint16_t bits);
void delKemoWriteThroughInfo(uint16_t bits);
// True when no reason other than bits is set.
bool isNeedWriteBack(uint16_t bits);
// True when any of bits is set.
bool isExistWriteThrough(uint16_t bits);
// Empties the set (configure).
void clearCKemoWriteThroughInfo(void);
uint16_t getKemoWriteThroughInfo(void);

// ---- monitor operations --------------------------------------------------------
// The write-back (slot 11) and write-through (slot 12) operations: data holds
// the unsigned 64-bit operation number (length 8). 0 or -1 (also for a record
// of another length).
int32_t chgServToWriteBack(void *data, uint32_t length);
int32_t chgServToWriteThrough(void *data, uint32_t length);

// ---- the step tables -----------------------------------------------------------
// Whole server to write back (10 rows), to write through (10 rows), only the
// local dirty flags of write back (1 row); 0 or -1.
int32_t processServWriteBack(void);
int32_t processServWriteThrough(void);
int32_t processMirrWriteBack(void);
// One database to write through (7 rows) / back to write back (5 rows).
int32_t processDbWriteThrough(int32_t dbId);
int32_t processDbWriteBack(int32_t dbId);
// Start row "cfg write through": the metadata database to write through.
// Its stop in the conversion flow: the metadata database back to write back,
// its Paxos log to NVRAM again.
int32_t processCfgWriteThrough(void);
int32_t processCfgWriteBackInStartSep(void);
// Row "Mirror write through" of the conversion flow: the whole server to
// write through / write back when the write mode is 2, else nothing; 0 or -1.
int32_t processKemoWriteThrough(void);
int32_t processKemoWriteBack(void);

// ---- rows ------------------------------------------------------------------------
// Pause / un-pause the metadata database and every write-cache database; 0.
int32_t hangKemoServWriteCacheInst(void);
int32_t resumeKemoServWriteCacheInst(void);
// Pause one database / un-pause it and resume its DB processors; 0.
int32_t hangDbWriteCacheInst(int32_t dbId);
int32_t resumeDbWriteCacheInst(int32_t dbId);
// Record write through (run mode 1, write mode 2) / write back (run mode 2,
// write mode 1); a standby records nothing for write through and run mode 4
// for write back; 0.
int32_t setKemoServWt(void);
int32_t setKemoServWb(void);
// Every write-cache Paxos log to disk / to NVRAM; one database's (database 0
// keeps its log where it is for ntfPaxosInstToWb); 0 or -1.
int32_t ntfPaxosToWt(void);
int32_t ntfPaxosToWb(void);
int32_t ntfPaxosInstToWt(int32_t dbId);
int32_t ntfPaxosInstToWb(int32_t dbId);
int32_t ntfPaxosInstToWbOfBusinessDb(int32_t dbId);
// Disk pools of the write-cache databases (priority 1) / of one database.
int32_t initWriteCacheInstDiskConn(void);
int32_t finiWriteCacheInstDiskConn(void);
int32_t initDbInstDiskConn(int32_t dbId);
int32_t finiDbInstDiskConn(int32_t dbId);
// NVRAM files to disk: every priority-1 database / one database; 0 or -1.
int32_t refreshWriteCacheDiskDbFile(void);
int32_t refreshDbWriteCacheDiskDbFile(int32_t dbId);
// The local dirty flags of write through / write back (NVRAM feature only); 0
// or -1.
int32_t setLocalWtDirtyFlag(void);
int32_t setLocalWbDirtyFlag(void);

// ---- Paxos log moves and file copies ------------------------------------------
// A Paxos write-cache request: (database id, Paxos id, wait context) -> 0
// when accepted (it then reports to the context once).
using PaxosWriteCtrlOper = PaxosAsyncOper;
// operation on every write-cache instance (id not 0, disk, with a write-cache
// copy or a Paxos log in NVRAM), waiting for all; 0, or -1 when any failed.
int32_t procWriteCachePaxosInstSync(PaxosWriteCtrlOper operation);
// operation on one instance, waiting for it; 0 or -1.
int32_t procPaxosInstSync(int32_t dbId, int32_t paxosId, PaxosWriteCtrlOper operation);
// Copies the NVRAM file of every database of priority / of one database over
// its disk copy; 0 or the first failure.
int32_t syncDbFileToDiskByPrio(uint8_t priority);
int32_t syncDbFileToDiskById(int32_t dbId);
// Copies the NVRAM file of database name (import sequence seq) over its disk
// copy: the copy is made under a temporary name in the store directory and
// renamed over the database file only once it is complete. 0, 26 when the
// NVRAM file is not a database, -1 on other failures (the old disk copy is
// then untouched).
int32_t refreshDbFileFromNvram(const char *name, uint64_t seq);

#ifdef KEMO_TEST_HOOKS
// NVRAM and store directories instead of "/QIR/kemo/nvram" and
// "/QIR/kemo/store" (null restores them).
void writeCacheTestSetDirs(const char *nvramDir, const char *storeDir);
// Row `row` of the next step tables run fails with -1 without calling its
// start (a negative row turns it off).
void writeCacheTestFailRow(int32_t row);
#endif
