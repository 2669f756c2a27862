// Server diagnose hook: the "kemo" diagnose command, its sub-command list
// (s_listLock: changed by the init row, read by command threads), per-thread
// line buffers for the command's output, and the simulated online-upgrade
// switch, an atomic byte whose text is guarded by s_simuLock.
#include "platform/kemo_dbg.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dbg_log.h"
#include "platform/kemo_list.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/queue/cluster_malloc.h"

namespace {

// Runs the life of one diagnose command and its sub-commands. kemoDbgInit starts the agent, then
// kemoDiagReg empties the list, registers the command and adds the enabled frame rows. When the
// command arrives, kemoDiagCmdHanle finds the handler for argv[1] under s_listLock, releases the
// lock, runs the handler and flushes. The handlers here write through kemoDiagPrint, which
// collects lines in the thread's buffer until kemoDiagFlush passes them to DBG_Print. The simulate
// handler also changes the upgrade switch and its text, which the last two functions report to
// other threads.
constexpr uint32_t kNodeNameLen = 32;   // at most 30 characters kept
constexpr uint32_t kNodeDescLen = 256;  // at most 254 characters kept

struct KemoDbgCmdNode {
  struct list_head link;
  char name[kNodeNameLen];
  DiagCmdHandler handler;
  char description[kNodeDescLen];
};

struct KemoDbgCmdList {
  struct list_head head;
  uint32_t count;
};

// Both rows have enabled 0, so kemoDiagCmdReg skips them and the list stays empty: "kemo" then
// prints nothing until a row is set to 1 or another table is registered.
const KemoDbgCmdFrame s_dbgCmdFrmTbl[] = {
    {"help", kemoDiagCmdShowHelp, 0, "show all command help info"},
    {"simulate_online_upgrade", kemoDiagCmdSimulateOnlineUpgrade, 0,
     "simulate_online_upgrade  {on/off} {src_version}"},
};
constexpr uint32_t kFrameRows = sizeof(s_dbgCmdFrmTbl) / sizeof(s_dbgCmdFrmTbl[0]);

// The head starts out pointing at itself, because resetCmdList walks the list before it calls
// INIT_LIST_HEAD; null links would be followed on the first registration.
KemoDbgCmdList s_dbgCmdList = {{&s_dbgCmdList.head, &s_dbgCmdList.head}, 0};
// "kemo" is registered before its rows are added, so a command may read the
// list while it is still being built.
std::mutex s_listLock;

// Up to four "kemo" commands run at once; each thread collects its own lines.
thread_local char s_dbgBuf[KEMO_DBG_BUF_LEN];
// Characters held in s_dbgBuf, without the NUL; stays below KEMO_DBG_BUF_LEN so that the NUL
// always fits.
thread_local uint32_t s_dbgBufLen = 0;
thread_local char tmpDbgBuf[KEMO_DBG_BUF_LEN];

std::atomic<uint8_t> g_isSimulateUpgrade{0};
char g_simuUpgradeSrcVersion[KEMO_SIMU_SRC_VERSION_LEN];
std::mutex s_simuLock;  // guards g_simuUpgradeSrcVersion

const DiagCmdRecord s_kemoCmdRecord = {"kemo", "kemo process diagnose command", kemoDiagCmdHanle,
                                       kemoDiagCmdHelp};

// The caller must hold s_listLock and keep it while using the node, since kemoDiagCmdRemoveNode
// frees nodes under that lock. The match is exact, case included.
KemoDbgCmdNode *kemoDiagCmdGet(const char *name) {
  struct list_head *pos;
  list_for_each(pos, &s_dbgCmdList.head) {
    KemoDbgCmdNode *node = list_entry(pos, KemoDbgCmdNode, link);
    if (strcmp(node->name, name) == 0) {
      return node;
    }
  }
  return nullptr;
}

// Frees whatever an earlier registration left and starts an empty list.
void resetCmdList(void) {
  struct list_head *pos;
  struct list_head *next;
  // The node is freed inside the loop, so its successor has to be read beforehand.
  list_for_each_safe(pos, next, &s_dbgCmdList.head) {
    KemoDbgCmdNode *node = list_entry(pos, KemoDbgCmdNode, link);
    list_del(&node->link);
    free(node);
  }
  INIT_LIST_HEAD(&s_dbgCmdList.head);
  s_dbgCmdList.count = 0;
}

bool checkFrameArgs(const KemoDbgCmdFrame *cmdList, uint32_t cmdNum) {
  if (cmdList == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: Assert fail: (%s)", "NULL != cmdList");
    return false;
  }
  if (cmdNum == 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: Assert fail: (%s)", "0 != cmdNum");
    return false;
  }
  return true;
}

}  // namespace

int32_t kemoDbgInit(void) {
  if (kemoDiagInit() != 0) {
    return -1;
  }
  return kemoDiagReg() == 0 ? 0 : -1;
}

int32_t kemoDbgExit(void) {
  (void)kemoDiagUnreg();
  return 0;
}

int32_t kemoDiagInit(void) {
  int32_t rc = DBG_DiagnoseAgentInit(KEMO_DIAG_APP_ID, "kemo");
  if (rc != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: init diagnose agent fail(%d)", rc);
  }
  return rc;
}

// The list is emptied before the command is registered, so a repeated start does not fail on names
// left from the last one. The buffer reset touches only the calling thread's copy.
int32_t kemoDiagReg(void) {
  s_dbgBufLen = 0;
  s_dbgBuf[0] = '\0';
  {
    // The scope ends the lock here because kemoDiagCmdReg takes s_listLock again below, and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> guard(s_listLock);
    resetCmdList();
  }
  int32_t rc = DBG_RegCmd(&s_kemoCmdRecord);
  if (rc != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: register diagnose cmd fail(%d)", rc);
    return rc;
  }
  return kemoDiagCmdReg(s_dbgCmdFrmTbl, kFrameRows);
}

int32_t kemoDiagUnreg(void) { return DBG_UnRegCmd(s_kemoCmdRecord.name); }

int32_t kemoDiagCmdReg(const KemoDbgCmdFrame *cmdList, uint32_t cmdNum) {
  if (!checkFrameArgs(cmdList, cmdNum)) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_listLock);
  for (uint32_t i = 0; i < cmdNum; i++) {
    const KemoDbgCmdFrame *row = &cmdList[i];
    // Checked before the enabled test, so a disabled row without a name or handler also ends the
    // registration with -1.
    if (row->name == nullptr || row->handler == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: input debug command invalid");
      return -1;
    }
    if (row->enabled != 1) {
      continue;
    }
    // The lock is held from this lookup to the insertion, so two callers cannot both add the same
    // name.
    if (kemoDiagCmdGet(row->name) != nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: cmd(%s) is exist already", row->name);
      return -1;
    }
    auto *node = static_cast<KemoDbgCmdNode *>(CLUSTER_MallocSub(sizeof(KemoDbgCmdNode)));
    if (node == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: alloc mem fail for dbg cmd node");
      return -1;
    }
    INIT_LIST_HEAD(&node->link);
    (void)strncpy_s(node->name, sizeof(node->name), row->name, sizeof(node->name) - 2);
    if (row->description != nullptr) {
      (void)strncpy_s(node->description, sizeof(node->description), row->description,
                      sizeof(node->description) - 2);
    }
    node->handler = row->handler;
    // Linked only after every field is set; adding at the tail makes the help list the
    // sub-commands in table order.
    list_add_tail(&node->link, &s_dbgCmdList.head);
    s_dbgCmdList.count++;
  }
  return 0;
}

int32_t kemoDiagCmdUnreg(const KemoDbgCmdFrame *cmdList, uint32_t cmdNum) {
  if (!checkFrameArgs(cmdList, cmdNum)) {
    return -1;
  }
  for (uint32_t i = 0; i < cmdNum; i++) {
    // A null name must not reach strcmp in kemoDiagCmdGet. The enabled value is not looked at: a
    // row that was never added is simply not found.
    if (cmdList[i].name != nullptr) {
      kemoDiagCmdRemoveNode(&cmdList[i]);
    }
  }
  return 0;
}

void kemoDiagCmdRemoveNode(const KemoDbgCmdFrame *row) {
  std::lock_guard<std::mutex> guard(s_listLock);
  KemoDbgCmdNode *node = kemoDiagCmdGet(row->name);
  if (node == nullptr) {
    return;
  }
  list_del(&node->link);
  free(node);
  s_dbgCmdList.count--;
}

int32_t kemoDiagCmdHanle(int32_t argc, char **argv) {
  DiagCmdHandler handler = nullptr;
  if (argc >= 2) {
    std::lock_guard<std::mutex> guard(s_listLock);
    KemoDbgCmdNode *node = kemoDiagCmdGet(argv[1]);
    // Only the handler pointer leaves the locked scope, since the node may be freed once the lock
    // is released. The handler must run unlocked: kemoDiagCmdShowHelp takes s_listLock itself and
    // would otherwise block on its own thread.
    handler = node != nullptr ? node->handler : nullptr;
  }
  if (handler != nullptr) {
    (void)handler(argc - 1, argv + 1);
  } else {
    (void)kemoDiagCmdShowHelp(0, nullptr);
  }
  // Lines left in the buffer would come out with the next command that runs on this thread.
  kemoDiagFlush();
  return 0;
}

void kemoDiagCmdHelp(const char *name, int32_t verbose) {
  if (verbose != 0) {
    (void)kemoDiagCmdShowHelp(0, nullptr);
  } else {
    kemoDiagPrint("  %s cmd para1, para2, ...", name);
  }
  kemoDiagFlush();
}

int32_t kemoDiagCmdShowHelp(int32_t, char **) {
  std::lock_guard<std::mutex> guard(s_listLock);
  struct list_head *pos;
  list_for_each(pos, &s_dbgCmdList.head) {
    KemoDbgCmdNode *node = list_entry(pos, KemoDbgCmdNode, link);
    // Names are padded to 16 characters; a longer one, such as the 23 of simulate_online_upgrade,
    // pushes its description to the right.
    kemoDiagPrint("  %-16s %s", node->name, node->description);
  }
  return 0;
}

int32_t kemoDiagCmdSimulateOnlineUpgrade(int32_t argc, char **argv) {
  if (argc <= 1) {
    kemoDiagPrint("Invalid para");
    return 0;
  }
  // Only the first three characters count, so "offline" also switches off; likewise "on" matches
  // by its first two. An "on" without a version falls through to "Invalid para" and leaves the
  // switch as it was.
  if (strncmp(argv[1], "off", 3) == 0) {
    {
      std::lock_guard<std::mutex> guard(s_simuLock);
      g_isSimulateUpgrade.store(0);  // off before the text goes
      (void)memset_s(g_simuUpgradeSrcVersion, sizeof(g_simuUpgradeSrcVersion), 0,
                     sizeof(g_simuUpgradeSrcVersion));
    }
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: Simulate upgrade off");
    kemoDiagPrint("Simulate upgrade off");
    return 0;
  }
  if (strncmp(argv[1], "on", 2) == 0 && argc > 2) {
    // The local copy, cut to 127 characters, is what gets logged and printed below, so neither
    // needs s_simuLock nor sees a change made by another command.
    char version[KEMO_SIMU_SRC_VERSION_LEN] = {};
    (void)strncpy_s(version, sizeof(version), argv[2], sizeof(version) - 1);
    {
      std::lock_guard<std::mutex> guard(s_simuLock);
      (void)memcpy_s(g_simuUpgradeSrcVersion, sizeof(g_simuUpgradeSrcVersion), version, sizeof(version));
      g_isSimulateUpgrade.store(1);  // the text is complete before the switch turns on
    }
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: Simulate upgrade ON,src:%s", version);
    kemoDiagPrint("Simulate upgrade ON,src:%s", version);
    return 0;
  }
  kemoDiagPrint("Invalid para");
  return 0;
}

void kemoDiagPrint(const char *format, ...) {
  tmpDbgBuf[0] = '\0';
  va_list ap;
  va_start(ap, format);
  // The limit of 998 characters leaves two bytes for the newline and the NUL added below.
  int n = vsnprintf_s(tmpDbgBuf, sizeof(tmpDbgBuf), KEMO_DBG_BUF_LEN - 2, format, ap);
  va_end(ap);
  if (n <= 0) {
    return;
  }
  tmpDbgBuf[n++] = '\n';
  tmpDbgBuf[n] = '\0';
  uint32_t length = static_cast<uint32_t>(n);
  // Reaching 1000 already counts as full because the NUL needs a byte. With 50-byte lines, 19 fill
  // 950; the 20th would make 1000, so the 950 are sent first and it starts an empty buffer.
  if (s_dbgBufLen + length >= KEMO_DBG_BUF_LEN) {
    kemoDiagFlush();
  }
  (void)memcpy_s(s_dbgBuf + s_dbgBufLen, sizeof(s_dbgBuf) - s_dbgBufLen, tmpDbgBuf, length + 1);
  s_dbgBufLen += length;
}

void kemoDiagFlush(void) {
  if (s_dbgBufLen == 0) {
    return;
  }
  // The text goes through "%s" so that a percent sign in a collected line is not read as a format.
  DBG_Print("%s", s_dbgBuf);
  s_dbgBufLen = 0;
  s_dbgBuf[0] = '\0';
}

const char *kemoDiagFieldMap(const KemoDiagField *table, uint32_t num, int32_t value) {
  for (uint32_t i = 0; table != nullptr && i < num; i++) {
    if (table[i].value == value) {
      return table[i].description;
    }
  }
  return "-";
}

// Takes no lock, so the switch may change right after the call; a caller that then fetches the
// version can find it already cleared.
int32_t isSimulateOnlineUpgrade(void) { return g_isSimulateUpgrade.load() == 1 ? 1 : 0; }

int32_t setSimulateOnlineUpgradeSrcVer(char *buffer, uint32_t size) {
  if (buffer == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_DEBUG_FRAME: NULL ptr");
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_simuLock);
  size_t length = strnlen(g_simuUpgradeSrcVersion, sizeof(g_simuUpgradeSrcVersion));
  // A short buffer gets a cut text: with size 4, "V100R001C00" yields the four bytes "V100". When
  // no version is set, the buffer is left untouched.
  if (length > size) {
    length = size;
  }
  if (length > 0) {
    (void)memcpy_s(buffer, size, g_simuUpgradeSrcVersion, length);
  }
  return 0;
}
