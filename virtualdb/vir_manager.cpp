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
#include "publish/pub_manager.h"
#include "state/start_print.h"
#include "storage/sql_stmt.h"
#include "transaction/trans_handoff.h"
#include "virtualdb/vir_conversion.h"
#include "virtualdb/vir_ctrl.h"
#include "virtualdb/vir_db_check.h"
#include "virtualdb/vir_db_info.h"
#include "virtualdb/vir_db_state.h"

namespace {

struct VirInitRow {
  const char *name;
  int32_t (*init)(void);
  int32_t (*fini)(void);
};
constexpr VirInitRow g_virManagerInitFiniFlowTbl[] = {
    {"init virdb info module.", initVirDbInfoModule, exitVirDbInfoModule},
    {"init virdb ctrl module.", initVirDbCtrlModule, exitVirDbCtrlModule},
    {"init virdb check module.", initVirDbCheckModule, exitVirDbCheckModule},
    {"init virdb oper handle module.", initVirDbOperHandleModule, exitVirDbOperHandleModule},
};
constexpr int32_t kInitRows = static_cast<int32_t>(std::size(g_virManagerInitFiniFlowTbl));

void finiRowsBefore(int32_t row) {
  for (int32_t i = row - 1; i >= 0; i--) {
    if (g_virManagerInitFiniFlowTbl[i].fini != nullptr) (void)g_virManagerInitFiniFlowTbl[i].fini();
  }
}

}  // namespace

// Publications of real databases holding virtual ones are reverted.
constexpr PubConversion s_pubConversion = {isNeedConversionPubData, requestArchiveObjReversion};

int32_t initVirManagerModule(void) {
  for (int32_t i = 0; i < kInitRows; i++) {
    const VirInitRow &row = g_virManagerInitFiniFlowTbl[i];
    if (row.init == nullptr) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: init flow step %d(%s) is NULL, pass it.", i, row.name);
      continue;
    }
    if (row.init() != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:init flow step %d(%s) exec fail.", i, row.name);
      finiRowsBefore(i);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:init flow step %d(%s) exec success.", i, row.name);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:init flow all success.");
  regVirDbRecordSink(saveVirDbRecordRow);
  setServHandOff(g_servHandOffs.virDbCheck, checkMsgOperateVirDb, true);
  setServHandOff(g_transHandOffs.makeVirDbName, makeVirDbName, true);
  setPubConversion(&s_pubConversion);
  return 0;
}

int32_t exitVirManagerModule(void) {
  setServHandOff(g_servHandOffs.virDbCheck, checkMsgOperateVirDb, false);
  setServHandOff(g_transHandOffs.makeVirDbName, makeVirDbName, false);
  setPubConversion(nullptr);
  regVirDbRecordSink(nullptr);
  // The check thread posts events: it stops before the event queues go.
  (void)exitVirDbCheckModule();
  finiRowsBefore(kInitRows);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:exit flow all success.");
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
