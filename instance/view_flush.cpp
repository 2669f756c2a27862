// Least version of the view rebuild on request (view_flush.h): no file is
// rebuilt yet. View-DB management thread; registry read lock only.
#include "instance/view_flush.h"

#include "instance/inst_manager.h"
#include "platform/dbg_log.h"

int32_t flushDbInst(int32_t dbId) {
  list_head list;
  if (dumpDbInstById(dbId, &list) != 0) return 3;
  int32_t ret = 3;
  if (list_empty(&list) == 0) {
    ret = list_first_entry(&list, DbInstElement, list)->inst.storeType == KEMO_DB_STORE_VIEW ? 0 : 14;
  }
  freeInstElementList(&list);
  if (ret == 0)
    KEMO_LOG(LOG_LEVEL_INFO, "flush view db(%d): rebuild of the file not built yet, kept as is.", dbId);
  return ret;
}
