// Virtual DB manager: its init table of four rows (init-flow row "init
// virManager": registry, control status, check pipeline, state machine) and
// the start rows. The start rows do not yet load or resume anything, so the
// manager status stays 0 and every request taken for a virtual database is
// answered busy until its retries run out. Init thread and the start-work
// flows.
#include "virtualdb/vir_manager.h"

#include <iterator>

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "state/start_print.h"
#include "storage/sql_stmt.h"
#include "transaction/trans_handoff.h"
#include "virtualdb/vir_ctrl.h"
#include "virtualdb/vir_db_check.h"
#include "virtualdb/vir_db_info.h"
#include "virtualdb/vir_db_state.h"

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
