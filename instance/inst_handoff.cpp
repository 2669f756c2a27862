// The hand-off record of the DB instance manager (inst_handoff.h): empty
// until the init rows of the storage layer, the Paxos wrapper and server
// control fill it. Any
// thread; every entry is atomic.
#include "instance/inst_handoff.h"

InstHandOffs g_instHandOffs;

#ifdef KEMO_TEST_HOOKS
void instHandOffsTestClear(void) {
  InstHandOffs &h = g_instHandOffs;
  h.createContext.store(nullptr);
  h.execOp.store(nullptr);
  h.destroyContext.store(nullptr);
  h.initDbTable.store(nullptr);
  h.createPaxos.store(nullptr);
  h.regPaxosCb.store(nullptr);
  h.confPaxos.store(nullptr);
  h.initPaxos.store(nullptr);
  h.startPaxos.store(nullptr);
  h.stopPaxos.store(nullptr);
  h.finiPaxos.store(nullptr);
  h.startPaxosAsync.store(nullptr);
  h.stopPaxosAsync.store(nullptr);
  h.reconfPaxos.store(nullptr);
  h.reconfPaxosAsync.store(nullptr);
  h.shrinkPaxos.store(nullptr);
  h.paxosMaxVersion.store(nullptr);
  h.proposeCb.store(nullptr);
  h.resolutionCb.store(nullptr);
  h.consultFailureCb.store(nullptr);
  h.addForceSync.store(nullptr);
  h.delForceSync.store(nullptr);
  h.startOpsCheck.store(nullptr);
  h.stopOpsCheck.store(nullptr);
  h.schemaUpgrade.store(nullptr);
  h.isSingleNodeMode.store(nullptr);
  h.loadSingleDbInfo.store(nullptr);
  h.upgradeDbFile.store(nullptr);
  h.isDbMalformed.store(nullptr);
  h.setDbMalformed.store(nullptr);
  h.isDbSqlErrorLimit.store(nullptr);
  h.delDbSqlInfo.store(nullptr);
  h.isExceptionRecorded.store(nullptr);
  h.deleteException.store(nullptr);
}
#endif
