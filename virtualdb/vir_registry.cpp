// Virtual table names (vir_registry.h). The name is formatted into a buffer
// of its own, never over itself. Any thread; no state.
#include "virtualdb/vir_registry.h"

#include <cstdlib>
#include <cstring>

#include "platform/dbg_log.h"
#include "syslib/boundstr/boundstr.h"

int32_t makeVirDbName(char *tableName, int32_t virDbId, uint64_t sn) {
  if (tableName == nullptr) return -1;
  char name[KEMO_VIR_NAME_BUF_SIZE];
  long long id = llabs(static_cast<long long>(virDbId));
  if (snprintf_s(name, sizeof(name), sizeof(name) - 1, "%s_%lld_%llu", tableName, id,
                 static_cast<unsigned long long>(sn)) < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:virtual name of table %s does not fit.", tableName);
    return -1;
  }
  memcpy(tableName, name, strlen(name) + 1);
  return 0;
}
