// The hand-off record of messaging (serv_handoff.h): empty until the
// subsystems' init rows fill it. Any thread; every entry is atomic.
#include "messaging/serv_handoff.h"

ServHandOffs g_servHandOffs;

#ifdef KEMO_TEST_HOOKS
namespace {
template <typename... Entry>
void clearEntries(Entry &...entries) {
  (entries.store(nullptr), ...);
}
}  // namespace

void servHandOffsTestClear(void) {
  ServHandOffs &h = g_servHandOffs;
  clearEntries(h.checkQueue, h.dbManageQueue, h.importAck, h.dbCanReadById, h.dbCanReadByName, h.dbReqQueue,
               h.sessionJoin, h.sessionDestroy, h.virDbCheck, h.regSub, h.delSub, h.addAllRegSub,
               h.regPubInfoAck, h.syncDbVersAck, h.syncSnapshotAck, h.getAllBackupFiles, h.backupCfgDb,
               h.getCfgdbBackupInfo, h.versionsEqual, h.schemaField, h.processException);
}
#endif
