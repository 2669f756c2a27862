// Virtual DB manager control: its own init table of four rows (init-flow row
// "init virManager": registry, control status, check pipeline, state
// machine), the recover flows every node runs, the start flow the master runs
// (metadata database, real databases, resumption of unfinished virtual
// databases) and the internal create and delete requests it sends through
// the server's own request entry. Init thread, the start-work flows and the
// monitor's start-feature operation; one flow at a time.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"

// Runs the manager's four init rows (a failing row stops the rows before
// it, last first), then registers the request interception, the
// vir_db_record loader and the virtual table names; 0 or -1.
int32_t initVirManagerModule(void);
// Withdraws those, then runs the stop functions of the four rows backwards; 0.
int32_t exitVirManagerModule(void);

// Start row "vir db upgrade" (every node): the 4-row recover flow (registry,
// virtual-table upgrade, on the master the conflict keys, status normal);
// 0 or -1 with the rows before a failing one undone.
int32_t startVirManagerRecover(void);
// Start row "start virManager ok" of the separate-recover flow: the 3-row
// recover flow without the schema upgrade; 0 or -1.
int32_t startVirManagerSeparateRecover(void);
// Stop of both: the last recover flow's stops, last first (status 0,
// registry emptied); 0.
int32_t stopVirManagerRecover(void);
// Start row "start virManager ok": nothing while an online upgrade's system
// part is unfinished, else the 3-row start flow; 0 or a failure. Its stop; 0.
int32_t startVirManagerModule(void);
int32_t stopVirManagerModule(void);
// The server feature the ctrl init row registers: startVirManagerModule again.
int32_t startVirDbFeature(void);

// Recover row "load  virDb hash table": on the master the keys of every
// CREATED virtual database into its real database's conflict index; 0 or
// the first failure. Elsewhere 0.
int32_t startLoadVirDbHash(void);
// Start-flow rows, each acting on the master only (elsewhere 0):
// "kemo_vir_metadb" exists, or every real database is deleted and it is
// created; 0 or -1.
int32_t startVirMetaDbCheck(void);
// Every type using real databases has 5 ("realdb_<type>_<n>" from 0), 1 with
// the NVRAM feature and the type's write cache; a name over 31 characters
// skips the type (logged). 0 or -1.
int32_t startCheckNeedCreateRealDb(void);
// Posts the resume event for every virtual database a stored step left
// CREATING or DELETING and waits (10 checks, 1 s apart) until each of those
// is CREATED or gone; 0 or -1.
int32_t startRecoverVirDb(void);

// The fix-up of an imported "kemo_vir_metadb" lying in directory: every
// row's realDbId becomes the local id of the real database it names, and
// rows whose real database is not a local real database of the same type
// are dropped; each update binds its values, on a hardened connection. 0, or
// -1 at the first failure (later real databases are not updated).
int32_t startCheckVirDbImportUpdate(const char *directory);

// A create-database request (store type 0, virtual mode 2 for a real
// database, else 0) / a delete-database request to the local server, waited
// for: the reply's result, 1 when it was not answered, -1 when it could not
// be sent or the answer is unreadable.
int32_t createDbMockSync(const char *name, const char *dbType, bool isRealDb);
int32_t deleteDbSync(const char *name);
// Their acknowledgements (a bus thread): wake the waiting flow; 0.
int32_t procVirDbManagerCreateDbAck(int32_t sendResult, ArchiveObj *ack, void *context);

// How the internal requests are sent (the server's send to a node's server).
typedef int32_t (*VirDbSendFn)(uint16_t dstNode, ArchiveObj *archive, uint64_t opcode,
                               int32_t (*callback)(int32_t, ArchiveObj *, void *), void *userData,
                               uint32_t timeout);

#ifdef KEMO_TEST_HOOKS
// The send of the internal requests (null: the server's send).
void virManagerTestSetSend(VirDbSendFn send);
// How often and how far apart the resumption checks (default 10, 1000 ms).
void virManagerTestSetRecoverWait(uint32_t checks, uint32_t intervalMs);
#endif
