// Virtual-DB operations: the actions of the state machine and the
// acknowledgements of the requests they send. A virtual database never
// touches SQLite: creation and deletion write its vir_db_record row and
// create or drop its tables in its real database as ordinary write requests
// to the own node's server; open and close are answered at once; scans,
// writes and subscription requests are converted to their real form, sent,
// and their results relayed to the client. Actions run on the state
// machine's event threads, acknowledgements on bus threads; a context
// belongs to one of them at a time, and an action whose send succeeded never
// touches its context again. No state of its own but the send seam.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"
#include "virtualdb/vir_db_state.h"

// Fills (on) or empties every action slot of the state machine.
void regVirDbOperActions(bool on);

// Pause before a create or delete step sends again after its request was not
// answered.
constexpr uint32_t KEMO_VIR_RESEND_PAUSE_MS = 200;

// The actions (context consumed; 0, or -1 after an error reply).
int32_t procInsertVirMetadbRecord(VirDbOperContext *context);
int32_t procCreateTables(VirDbOperContext *context);
int32_t procSetVirMetadbRecordCreated(VirDbOperContext *context);
int32_t procSetVirMetadbRecordDeleting(VirDbOperContext *context);
int32_t procDeleteTables(VirDbOperContext *context);
int32_t procDeleteVirMetadbRecord(VirDbOperContext *context);
int32_t procOpenVirDb(VirDbOperContext *context);
int32_t procCloseVirDb(VirDbOperContext *context);
int32_t procReadVirDb(VirDbOperContext *context);
int32_t procWriteVirDb(VirDbOperContext *context);

// Acknowledgements: (transport result, reply archive, context); 0 or -1.
int32_t procInsertVirMetadbRecordAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procCreateTablesAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procUpdateVirMetadbRecordAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procDeleteTablesAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procDeleteVirMetadbRecordAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procScanVirDbAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procSetVirDbAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procRegSubVirDbAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procDelSubVirDbAck(int32_t sendResult, ArchiveObj *ack, void *context);
int32_t procSyncSubVirDbAck(int32_t sendResult, ArchiveObj *ack, void *context);

#ifdef KEMO_TEST_HOOKS
// The send of every request of the operations (null: the server's send to
// a node's server); same form as sendServArchiveObjToServerWithTimeout.
typedef int32_t (*VirOperSendFn)(uint16_t dstNode, ArchiveObj *archive, uint64_t opcode,
                                 int32_t (*callback)(int32_t, ArchiveObj *, void *), void *userData,
                                 uint32_t timeout);
void virDbOperTestSetSend(VirOperSendFn send);
#endif
