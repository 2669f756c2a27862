// DB instance registry: the table of every hosted database. Init-flow row
// "init inst manager". For now the row only succeeds and the registry holds
// no database. Init thread and request threads; no state yet.
#include "instance/inst_manager.h"

#include "platform/dbg_log.h"
#include "platform/kemo_util.h"

namespace {

constexpr uint32_t MY_PID = KEMO_PID_SERVER;
constexpr int32_t ALL_DB_ID = -1;
constexpr uint32_t DB_NAME_LEN = 32;

bool namesAllDbs(const char *name)
{
  return kemoStrncmp(name, "KEMO_DB_DEFAULT_NAME", DB_NAME_LEN) == 0 || kemoStrncmp(name, "kemo", DB_NAME_LEN) == 0;
}

// 1 when every registered database is readable; true of an empty registry.
uint8_t checkAllDbInstStateCanRead(void) { return 1; }

}  // namespace

int32_t initInstManager(void) { return 0; }

int32_t finiInstManager(void) { return 0; }

int32_t checkDbInstCanReadById(int32_t dbId, uint8_t *canRead)
{
  if (dbId == ALL_DB_ID) {
    *canRead = checkAllDbInstStateCanRead();
    return 0;
  }
  DBG_Log(MY_PID, LOG_LEVEL_WARN, __FUNCTION__, __LINE__, KEMO_LOG_CODE, "not find db info of %d", dbId);
  return -1;
}

int32_t checkDbInstCanReadByName(const char *name, uint8_t *canRead)
{
  if (name != nullptr && namesAllDbs(name)) {
    *canRead = checkAllDbInstStateCanRead();
    return 0;
  }
  DBG_Log(MY_PID, LOG_LEVEL_WARN, __FUNCTION__, __LINE__, KEMO_LOG_CODE, "not find db info of %s",
          name != nullptr ? name : "");
  return -1;
}
