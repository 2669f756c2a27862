// The checks of the check pipeline, inside the transaction folder: the
// DB-id step and the check of each request type (the two dispatch tables),
// the write check with its door into the ops queues (checkTransItem), the
// database-level checks and the helpers the pipeline files share. Checks
// run on the check processors, DB-id steps on the dispatcher.
#pragma once

#include <cstdint>

#include "transaction/check_handler.h"

struct Resolution;

// ---- dispatch (checkOpsDispatch) ----
// The DB-id function of the record's type: 0 with record->dbId set, else the
// code the client is answered with; -1 for a type without a row.
int32_t getDbIdfromMsg(TransRecord *record);
// The check function of the record's type: 0, or a result code.
int32_t runCheckFunction(TransRecord *record);

// ---- checks ----
int32_t processSetReqCheck(TransRecord *record);
int32_t processCreateDBReqCheck(TransRecord *record);
int32_t processDeleteDBReqCheck(TransRecord *record);
int32_t processFlushDBReqCheck(TransRecord *record);
int32_t processOpenDBReqCheck(TransRecord *record);
int32_t processScanDBReqCheck(TransRecord *record);
int32_t processUpgradeTblReqCheck(TransRecord *record);

// Checks one operation and appends it to database dbId's ops queue: 0 (data
// now belongs to the queue), or a code with data still the caller's.
int32_t checkTransItem(uint64_t serverSn, void *data, uint64_t opCode, int32_t dbId, uint32_t schemaVersion);

// ---- shared helpers ----
uint32_t checkServiceSchemaVersion(void);
// The answer of the pipeline: OK for code 0, else an error reply; consumes message.
void checkReply(void *message, int32_t code);
// Frees the record and its request archive (not its message).
void freeTransRecord(TransRecord *record);
// Frees the record's client message without a reply.
void dropClientMsg(TransRecord *record);
// The request queue's answer while storage has not registered it.
int32_t dbReqQueueRefused(int32_t dbId, uint64_t serverSn, uint64_t version, ArchiveObj *requestArchive,
                          ArchiveObj *transactionArchive, void *message, uint32_t length, uint32_t reqType,
                          uint32_t source, Resolution *resolution);

#ifdef KEMO_TEST_HOOKS
void checkTestSetProposeSeam(int32_t (*propose)(int32_t, void *, uint32_t, void *));
#endif
