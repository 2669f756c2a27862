// Table schema manager: the table-schema list and its lock. Init-flow row
// "init schema manager" and the DB-service row that loads the schemas. For now
// no database is hosted, so the rows have nothing to load. Init thread and the
// start-work flows; no state yet.
#include "storage/schema_manager.h"

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "state/start_print.h"
#include "storage/table_schema.h"

int32_t initKemoSchemaManager(void) {
  setServHandOff(g_servHandOffs.schemaField, getFieldTypeSizeFromDbsList, true);
  return 0;
}

int32_t finiKemoSchemaManager(void) {
  setServHandOff(g_servHandOffs.schemaField, getFieldTypeSizeFromDbsList, false);
  return 0;
}

int32_t loadSchemaOfDb(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:load schema of priority %u, no db hosted yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t destorySchemaOfDb(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:destory schema list, no db hosted yet.");
  }
  return 0;
}
