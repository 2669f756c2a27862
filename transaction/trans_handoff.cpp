// The record of the transaction check's hand-offs (trans_handoff.h); its
// entries are filled in and emptied by the subsystems above. Any thread.
#include "transaction/trans_handoff.h"

TransHandOffs g_transHandOffs;

#ifdef KEMO_TEST_HOOKS
void transHandOffsTestClear(void) {
  g_transHandOffs.delSubInfoByTable.store(nullptr);
  g_transHandOffs.makeVirDbName.store(nullptr);
  g_transHandOffs.servStartState.store(nullptr);
  g_transHandOffs.separateStartWork.store(nullptr);
  g_transHandOffs.dbSnapshotEpoch.store(nullptr);
  g_transHandOffs.viewDbManageQueue.store(nullptr);
}
#endif
