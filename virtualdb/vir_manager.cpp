// Virtual DB manager: its init table and its start rows. For now the manager
// has no registry and no flow of its own, so each row only records that it
// ran. Init thread and the start-work flows; no state yet.
#include "virtualdb/vir_manager.h"

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "state/start_print.h"
#include "storage/sql_stmt.h"
#include "transaction/trans_handoff.h"
#include "virtualdb/vir_db_check.h"
#include "virtualdb/vir_db_info.h"

int32_t initVirManagerModule(void) {
  (void)initVirDbInfoModule();
  regVirDbRecordSink(saveVirDbRecordRow);
  setServHandOff(g_servHandOffs.virDbCheck, checkMsgOperateVirDb, true);
  setServHandOff(g_transHandOffs.makeVirDbName, makeVirDbName, true);
  return 0;
}

int32_t exitVirManagerModule(void) {
  setServHandOff(g_servHandOffs.virDbCheck, checkMsgOperateVirDb, false);
  setServHandOff(g_transHandOffs.makeVirDbName, makeVirDbName, false);
  regVirDbRecordSink(nullptr);
  (void)exitVirDbInfoModule();
  return 0;
}

int32_t startVirManagerRecover(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:recover virManager, no vir db registry yet.");
  }
  return 0;
}

int32_t startVirManagerSeparateRecover(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:separate recover virManager, no vir db registry yet.");
  }
  return 0;
}

int32_t stopVirManagerRecover(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:stop virManager recover, no vir db registry yet.");
  }
  return 0;
}

int32_t startVirManagerModule(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:start virManager, no vir db flow yet.");
  }
  return 0;
}

int32_t stopVirManagerModule(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:stop virManager, no vir db flow yet.");
  }
  return 0;
}
