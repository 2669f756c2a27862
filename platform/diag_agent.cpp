// Diagnose agent: start and stop of the channel (g_sys_init's mutex), the two
// command tables (g_sys_agent's spin lock; a use count keeps an entry alive
// while it runs, is listed or explained), the receiver, keep-alive and four
// command threads, and the output functions of command handlers. Each command
// thread has its own command copy, argument block and output buffer. Agent
// threads end when the generation number (initId) they started with changes.
#include "platform/diag_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/dbg_log.h"
#include "platform/diag_datagram.h"
#include "platform/diag_relay.h"
#include "platform/druk_os.h"
#include "syslib/boundstr/boundstr.h"

#define KEMO_LOG_MODULE KEMO_PID_DIAGNOSE

namespace {

// ---- records -------------------------------------------------------------------------

struct DiagInitGuard {
  std::mutex lock;                    // serialises start and stop
  std::atomic<uint32_t> refCount{0};  // starts counted; 0 = not started
  std::atomic<uint32_t> initId{0};    // generation; raised when a start fails or the agent stops
};

// Command entry states; a registered entry being removed also carries CMD_REMOVING.
enum : uint32_t { CMD_FREE = 0, CMD_REGISTERED = 1, CMD_FILLING = 2, CMD_REMOVING = 4 };

// A slot goes from free through filling to registered, then to registered plus removing (1 + 4 =
// 5), and back to free. In state 5 it still holds its name and record, because threads counted in
// useCount may be reading them.
struct DiagCmdEntry {
  uint32_t state;     // under the table lock
  atomic_t useCount;  // threads running, listing or explaining the entry
  DiagCmdRecord record;
};

// The thread itself moves from NONE to RUNNING and at its end to ENDED; the stop sets STOPPING.
enum : int32_t { THREAD_NONE = 0, THREAD_RUNNING = 1, THREAD_STOPPING = 2, THREAD_ENDED = 3 };
// IDLE means that the receiver may hand over a command. The receiver then sets RUNNING; the
// command thread sets PROMPTING while it waits for input, and either side may put it back to
// RUNNING.
enum : int32_t { CMD_IDLE = 0, CMD_RUNNING = 2, CMD_PROMPTING = 3 };

// Shared by the receiver and one command thread, without a lock. The receiver writes cmdMsg and
// srcAddr while the thread is idle, and promptInput after it has ended the prompting state; its
// post on sem then hands them over. The output fields belong to the command thread.
struct DiagCmdThread {
  sem_t sem;  // a command or a prompt input handed over, or a stop
  // Set once the thread has been created. The stop skips slots without it, since no thread would
  // report an end there.
  bool started;
  uint64_t startTime;
  uint64_t tid;
  std::atomic<int32_t> threadState;
  std::atomic<int32_t> cmdState;
  struct sockaddr_in srcAddr;  // where the command came from (the relay)
  DiagMsgBuf cmdMsg;           // the command being run
  // May be filled to its last byte with no terminator, so readers have to bound their copy.
  char promptInput[DIAG_PROMPT_INPUT_LEN];
  DiagMsgBuf outMsg;  // the datagram being sent
  DiagArgs args;      // points into cmdMsg
  // Bytes waiting in outBuf, without the terminator.
  uint32_t outLen;
  char outBuf[DIAG_OUTPUT_BUF_LEN];
};

// The single instance is reused by later starts, so a field that must not carry over has to be
// reset in diag_agentInfoInit.
struct DiagAgentState {
  uint32_t agentId;
  char agentName[DIAG_NAME_LEN];
  DiagSocket sock;
  struct sockaddr_in relayAddr;
  std::atomic<uint64_t> recvThread;       // 0 once the thread ended
  std::atomic<uint64_t> keepAliveThread;  // 0 once the thread ended
  struct sockaddr_in senderAddr;          // sender of recvBuf
  // Guards the entry states of both tables. It is a spin lock, so nothing that sleeps or sends may
  // run under it.
  pthread_spinlock_t tableLock;
  DiagCmdEntry diagTable[DIAG_MAX_CMDS];
  DiagCmdEntry cliTable[DIAG_MAX_CMDS];
  DiagCmdThread cmdThreads[DIAG_CMD_THREADS];
  // Used first by the login for the relay's answer and then by the receiver, which starts later;
  // the two do not overlap.
  DiagMsgBuf recvBuf;
  DiagMsgBuf loginBuf;
};

// Unlocks on each way out of a scope, which the early returns and the continue in the table loops
// depend on.
class TableLock {
 public:
  explicit TableLock(pthread_spinlock_t *lock) : m_lock(lock) { (void)pthread_spin_lock(m_lock); }
  ~TableLock() { (void)pthread_spin_unlock(m_lock); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

 private:
  pthread_spinlock_t *m_lock;
};

// Nonzero, so that a stop already waits for the thread while its real id is still unknown.
constexpr uint64_t kThreadStarting = 1;  // a thread id slot whose thread is being created
constexpr uint32_t kPollMs = 100;
constexpr int kInputTries = 40;
constexpr uint32_t kInputPauseMs = 1000;
constexpr uint32_t kMemLineShort = 16;
constexpr uint32_t kMemLineLong = 32;
constexpr uint32_t kMemLongAbove = 256;

DiagInitGuard g_sys_init;
DiagAgentState g_sys_agent;
std::atomic<bool> s_agentUp{false};  // the agent is set up: its threads may send
bool s_semsReady = false;            // under g_sys_init.lock
// Set by a command thread for itself; -1 marks a thread that may not use the output functions.
thread_local int64_t g_sys_current_cmd_thrd_idx = -1;

// Wakes the keep-alive thread early when the agent stops.
std::mutex s_keepAliveLock;
std::condition_variable s_keepAliveWake;

const char *const g_sys_black_cmd_list[] = {"help", "ls", "quit", "exit", "attach", nullptr};

// Control, data and keep-alive datagrams are accepted without any action.
int32_t diag_agentHandleMsgControl(void *, DiagMsgBuf *, const struct sockaddr_in *) { return 0; }
int32_t diag_agentHandleMsgCmd(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from);
int32_t diag_agentHandleMsgData(void *, DiagMsgBuf *, const struct sockaddr_in *) { return 0; }
int32_t diag_agentHandleMsgAlive(void *, DiagMsgBuf *, const struct sockaddr_in *) { return 0; }
int32_t diag_agentHandleMsgPrompt(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from);
int32_t diag_agentCmd_help(void *owner, int32_t argc, char **argv);

const DiagMsgHandleRow g_agentMsgHandleTable[] = {
    {DIAG_MSG_CONTROL, diag_agentHandleMsgControl}, {DIAG_MSG_CMD, diag_agentHandleMsgCmd},
    {DIAG_MSG_DATA, diag_agentHandleMsgData},       {DIAG_MSG_ALIVE, diag_agentHandleMsgAlive},
    {DIAG_MSG_PROMPT, diag_agentHandleMsgPrompt},   {0, nullptr},
};

const DiagInnerCmdRow g_agentCmdHandleTable[] = {
    {"help", "show help information", diag_agentCmd_help},
    {"", "", nullptr},
};

// Only equality counts, so raising initId more than once for the same stop does no harm.
bool generationIs(uint32_t generation) { return g_sys_init.initId.load() == generation; }

// ---- command context --------------------------------------------------------------

void diag_setCurrentCmdThrdIdx(int64_t index) { g_sys_current_cmd_thrd_idx = index; }

// The calling command thread's record, or null anywhere else.
DiagCmdThread *diag_getCurrentCmdThrd(void) {
  int64_t index = g_sys_current_cmd_thrd_idx;
  if (index < 0 || index >= static_cast<int64_t>(DIAG_CMD_THREADS)) {
    return nullptr;
  }
  return &g_sys_agent.cmdThreads[index];
}

// The table a command datagram addresses: option 0 the diagnose table, any other the CLI table.
DiagCmdEntry *diag_agentGetCmdBuffer(const DiagCmdThread *t) {
  return t->cmdMsg.head.msgOption == DIAG_CMD_DIAGNOSE ? g_sys_agent.diagTable : g_sys_agent.cliTable;
}

// ---- command tables ------------------------------------------------------------------

// Under the table lock: the first entry in use (or, with registeredOnly, in
// state 1) whose name equals name over 20 characters.
DiagCmdEntry *diag_agentGetCmdByName(DiagCmdEntry *table, const char *name, bool registeredOnly) {
  for (uint32_t i = 0; i < DIAG_MAX_CMDS; i++) {
    DiagCmdEntry *e = &table[i];
    // An entry being removed has state 5: it differs from CMD_REGISTERED but is not free.
    // Registration, which passes false, therefore still finds it and refuses the name until the
    // removal is over, while help and a second removal do not see it.
    bool eligible = registeredOnly ? e->state == CMD_REGISTERED : e->state != CMD_FREE;
    if (eligible && strncmp(e->record.name, name, DIAG_CMD_NAME_CMP_LEN) == 0) {
      return e;
    }
  }
  return nullptr;
}

// The caller holds the table lock until it has changed the slot's state; otherwise two callers
// could be given the same slot.
DiagCmdEntry *diag_agentGetFreeCmd(DiagCmdEntry *table) {
  for (uint32_t i = 0; i < DIAG_MAX_CMDS; i++) {
    if (table[i].state == CMD_FREE) {
      return &table[i];
    }
  }
  return nullptr;
}

// Finds name and raises its use count before the lock goes, so that a removal
// waits for the caller. *registered tells whether it may run. Null when none.
DiagCmdEntry *acquireCmd(DiagCmdEntry *table, const char *name, bool registeredOnly, bool *registered) {
  TableLock guard(&g_sys_agent.tableLock);
  DiagCmdEntry *e = diag_agentGetCmdByName(table, name, registeredOnly);
  if (e != nullptr) {
    // Counted under the same lock that guards the state, so a removal either sees this user or has
    // already marked the entry.
    atomic_inc(&e->useCount);
    *registered = e->state == CMD_REGISTERED;
  }
  return e;
}

// The entry must not be touched after this, because its slot may be freed and filled with another
// command at once.
void releaseCmd(DiagCmdEntry *e) { atomic_dec(&e->useCount); }

// Expects a name already in lower case, since the comparison with the reserved names tells cases
// apart. A name passes with at least two characters, a terminator inside its array, and letters,
// digits or underscores alone.
bool diag_agentIsValidCmd(const DiagCmdRecord *record) {
  if (record->handler == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "Invalid diagnose fnCmd: %p", reinterpret_cast<void *>(record->handler));
    return false;
  }
  size_t length = strnlen(record->name, sizeof(record->name));
  // A length equal to the array size means that no terminator was found; this is also why the
  // message below prints the name with a bounded width.
  bool valid = length >= 2 && length < sizeof(record->name);
  for (size_t i = 0; valid && i < length; i++) {
    char c = record->name[i];
    valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (!valid) {
    KEMO_LOG(LOG_LEVEL_INFO, "Invalid diagnose pszCmd: %.*s", static_cast<int>(length), record->name);
    return false;
  }
  for (const char *const *black = g_sys_black_cmd_list; *black != nullptr; black++) {
    if (strncmp(record->name, *black, DIAG_CMD_NAME_CMP_LEN) == 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "cann't register diagnose pszCmd: %s", record->name);
      return false;
    }
  }
  return true;
}

// The search for a repeat and the taking of a slot share one lock, so two threads registering the
// same name cannot both succeed.
int32_t diag_agentRegCmd(DiagCmdEntry *table, const DiagCmdRecord *record) {
  TableLock guard(&g_sys_agent.tableLock);
  if (diag_agentGetCmdByName(table, record->name, false) != nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "RegCmd: %s fail, repeat register", record->name);
    return -1;
  }
  DiagCmdEntry *e = diag_agentGetFreeCmd(table);
  if (e == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "RegCmd: %s fail, max support cmd num: %u", record->name, DIAG_MAX_CMDS);
    return -1;
  }
  e->state = CMD_FILLING;
  e->record = *record;
  atomic_set(&e->useCount, 0);
  e->state = CMD_REGISTERED;
  return 0;
}

int32_t regCmdIn(DiagCmdEntry *table, const DiagCmdRecord *record) {
  if (record == nullptr) {
    return -1;
  }
  if (!s_agentUp.load()) {
    KEMO_LOG(LOG_LEVEL_INFO, "Agent is not init");
    return -1;
  }
  // Works on a copy, so the caller's record is not changed by the lower-casing. The handler and
  // help pointers are copied as pointers: the functions must stay loaded while the command is
  // registered.
  DiagCmdRecord copy = *record;
  // The description is printed with %s later; one that fills its array loses its last character
  // instead of running on.
  copy.description[sizeof(copy.description) - 1] = '\0';
  // Checked before the lower-casing, which is given no length and needs a terminator to stop at.
  if (strnlen(copy.name, sizeof(copy.name)) == sizeof(copy.name)) {
    KEMO_LOG(LOG_LEVEL_INFO, "Invalid diagnose pszCmd: %.*s", static_cast<int>(sizeof(copy.name)), copy.name);
    return -1;
  }
  diag_strToLower(copy.name);
  if (!diag_agentIsValidCmd(&copy)) {
    return -1;
  }
  return diag_agentRegCmd(table, &copy);
}

// Returns after the last user has let go, so the caller may then unload the handler. It must not
// be called from the command's own handler or help function: that run is itself counted, and the
// wait would not end.
int32_t diag_agentUnRegCmd(DiagCmdEntry *table, const char *name) {
  DiagCmdEntry *e = nullptr;
  {
    // The lock is given up before the wait. Users release without it, but new lookups of other
    // commands need it, and they would spin for as long as this thread slept.
    TableLock guard(&g_sys_agent.tableLock);
    e = diag_agentGetCmdByName(table, name, true);
    if (e == nullptr) {
      return -1;
    }
    e->state |= CMD_REMOVING;  // no new run, listing or help starts on it
  }
  while (true) {
    while (atomic_read(&e->useCount) != 0) {
      DRUK_msleep(kPollMs);
    }
    // Users are counted under the lock, so a count read under it cannot rise behind us.
    TableLock guard(&g_sys_agent.tableLock);
    if (atomic_read(&e->useCount) == 0) {
      e->state = CMD_FREE;
      return 0;
    }
  }
}

int32_t unRegCmdIn(DiagCmdEntry *table, const char *name) {
  if (name == nullptr || name[0] == '\0') {
    return -1;
  }
  if (!s_agentUp.load()) {
    KEMO_LOG(LOG_LEVEL_INFO, "Agent is not init");
    return -1;
  }
  // Registered names are stored in lower case, so the search needs a lower-cased copy; the
  // caller's string stays as it is.
  char lower[DIAG_CMD_NAME_LEN] = {};
  if (strncpy_s(lower, sizeof(lower), name, sizeof(lower) - 1) != EOK_S) {
    return -1;
  }
  diag_strToLower(lower);
  return diag_agentUnRegCmd(table, lower);
}

// ---- output ---------------------------------------------------------------------------

void initOutputHead(DiagCmdThread *t, uint8_t type, uint8_t option) {
  diag_initMsgHead(&t->outMsg.head);
  t->outMsg.head.msgType = type;
  t->outMsg.head.msgOption = option;
  t->outMsg.head.clientId = t->cmdMsg.head.clientId;
  t->outMsg.head.agentId = g_sys_agent.agentId;
}

// Sends bytes as Data datagrams of at most 1023 bytes; a piece that fails is
// logged and the rest still go.
void sendPieces(DiagCmdThread *t, const char *bytes, uint32_t length) {
  // With pieces of 1023 bytes, 2500 bytes go out as 1023, 1023 and 454. A length of 0 sends
  // nothing, so flushing an empty buffer costs no datagram.
  for (uint32_t offset = 0; offset < length; offset += DIAG_MAX_TEXT_LEN) {
    uint32_t piece = length - offset < DIAG_MAX_TEXT_LEN ? length - offset : DIAG_MAX_TEXT_LEN;
    initOutputHead(t, DIAG_MSG_DATA, DIAG_DATA_AGENT);
    if (memcpy_s(t->outMsg.data, sizeof(t->outMsg.data), bytes + offset, piece) != EOK_S) {
      KEMO_LOG(LOG_LEVEL_INFO, "Memcpy_s fail while flush buffer");
      continue;
    }
    t->outMsg.head.dataLen = static_cast<uint16_t>(piece);
    if (diag_sendSocket(&g_sys_agent.sock, &g_sys_agent.relayAddr, &t->outMsg.head) != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket send fail while flush buffer");
    }
  }
}

void diag_agentFlushBuf(DiagCmdThread *t) {
  sendPieces(t, t->outBuf, t->outLen);
  // Emptied even when a piece failed: lost output is not sent again, and the buffer is free for
  // new text.
  t->outLen = 0;
}

// The last argument 0 tells the compiler to check just the format string, since the values come as
// a va_list.
void diag_agentPrint(DiagCmdThread *t, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

// Formats straight into outMsg, past outBuf. The callers flush outBuf first, or this text would
// overtake what was buffered earlier.
void diag_agentPrint(DiagCmdThread *t, const char *format, va_list ap) {
  initOutputHead(t, DIAG_MSG_DATA, DIAG_DATA_AGENT);
  int n = vsnprintf_s(t->outMsg.data, sizeof(t->outMsg.data), DIAG_MAX_TEXT_LEN, format, ap);
  if (n < 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose vsnprintf_s fail ret(%d)", n);
    return;
  }
  if (n == 0) {
    return;
  }
  t->outMsg.head.dataLen = static_cast<uint16_t>(n);
  if (diag_sendSocket(&g_sys_agent.sock, &g_sys_agent.relayAddr, &t->outMsg.head) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket send fail");
  }
}

void printOn(DiagCmdThread *t, const char *format, ...) __attribute__((format(printf, 2, 3)));

// DBG_Print for a thread already checked.
void printOn(DiagCmdThread *t, const char *format, ...) {
  diag_agentFlushBuf(t);
  va_list ap;
  va_start(ap, format);
  diag_agentPrint(t, format, ap);
  va_end(ap);
}

// Flushes the output and sends the done message to where the command came from.
void diag_agentHandleClientCmdDone(DiagCmdThread *t) {
  // The output goes ahead of the done message, so the end of the command is announced after its
  // text.
  diag_agentFlushBuf(t);
  initOutputHead(t, DIAG_MSG_CMD, DIAG_CMD_DONE);
  if (diag_sendSocket(&g_sys_agent.sock, &t->srcAddr, &t->outMsg.head) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "normal cmd done send failed");
  }
}

// ---- built-in help -----------------------------------------------------------------

void diag_agentHelpShowDefault(DiagCmdThread *t) {
  DBG_PrintBuf("<command>        <description>\n");
  DiagCmdEntry *table = diag_agentGetCmdBuffer(t);
  for (uint32_t i = 0; i < DIAG_MAX_CMDS; i++) {
    DiagCmdEntry *e = &table[i];
    {
      // The lock is taken anew for each entry and released before printing; the use count keeps
      // the record in place meanwhile. Entries not yet registered or being removed are left out of
      // the list.
      TableLock guard(&g_sys_agent.tableLock);
      if (e->state != CMD_REGISTERED) {
        continue;
      }
      atomic_inc(&e->useCount);
    }
    DBG_PrintBuf(" %-16s %s\n", e->record.name, e->record.description);
    releaseCmd(e);
  }
}

// Lower-cases the name in place, inside the command's argument block. The lookup takes registered
// entries alone, so the registered flag needs no check here.
void diag_agentHelpShowDetail(DiagCmdThread *t, char *name) {
  diag_strToLower(name);
  bool registered = false;
  DiagCmdEntry *e = acquireCmd(diag_agentGetCmdBuffer(t), name, true, &registered);
  if (e == nullptr) {
    printOn(t, "Error help: command `%s` not found\n", name);
    return;
  }
  printOn(t, "NAME\n        %s - %s\n\n", e->record.name, e->record.description);
  if (e->record.help != nullptr) {
    // The 1 asks for the detailed help; DBG_ShowUsageAndErrMsg passes 0 for the usage line.
    e->record.help(name, 1);
  }
  releaseCmd(e);
}

void diag_agentHelpShowWithOpt(DiagCmdThread *t, int32_t argc, char **argv) {
  DiagOptState state = {};
  int32_t option;
  // Each -c is explained as it is met, so "help -c a -c b" covers both commands. The parsing
  // position is in state, a local, so command threads can parse at the same time.
  while ((option = DBG_GetOpt(argc, argv, "c:", &state)) != -1) {
    if (option == 'c') {
      diag_agentHelpShowDetail(t, state.optarg);
    } else {
      printOn(t, "Error help:\nUsage: help [-c command[*]]\n");
    }
  }
}

int32_t diag_agentCmd_help(void *owner, int32_t argc, char **argv) {
  auto *t = static_cast<DiagCmdThread *>(owner);
  if (argc <= 1) {
    diag_agentHelpShowDefault(t);
  } else {
    diag_agentHelpShowWithOpt(t, argc, argv);
  }
  return 0;
}

// ---- running commands ------------------------------------------------------------

int32_t diag_agentHandleAsAgentCmd(DiagCmdThread *t) {
  if (diag_getArgs(&t->cmdMsg, &t->args, DIAG_ARGV_SLOTS) != 0) {
    return -1;  // a line that cannot be split runs nothing
  }
  return diag_executeAsInnerCmd(t, g_agentCmdHandleTable, t->args.argc, t->args.argv);
}

int32_t diag_agentHandleAsRegCmd(DiagCmdThread *t) {
  char **argv = t->args.argv;
  diag_strToLower(argv[0]);
  bool registered = false;
  // Also finds an entry that is being removed. Such a command is not run and gives -1, but the
  // client is not told that it does not exist.
  DiagCmdEntry *e = acquireCmd(diag_agentGetCmdBuffer(t), argv[0], false, &registered);
  if (e == nullptr) {
    DBG_PrintBuf("Error: command `%s` not found.\n", argv[0]);
    return -1;
  }
  int32_t rc = -1;
  if (registered && e->record.handler != nullptr) {
    (void)e->record.handler(t->args.argc, argv);
    // Says that the handler ran; what the handler returned is ignored.
    rc = 0;
  }
  releaseCmd(e);
  return rc;
}

struct CmdThreadArg {
  uint32_t index;
  uint32_t generation;
};
// Static, because the new threads read their slot after the loop that filled it may have moved on
// or returned.
CmdThreadArg s_cmdThreadArgs[DIAG_CMD_THREADS];

void *diag_agentCmdThread(void *arg) {
  const CmdThreadArg *a = static_cast<const CmdThreadArg *>(arg);
  uint32_t index = a->index;
  uint32_t generation = a->generation;
  DiagCmdThread *t = &g_sys_agent.cmdThreads[index];
  t->tid = DRUK_GetTid();
  KEMO_LOG(LOG_LEVEL_INFO, "diag_agentCmdThread: %u tid: %d initId: %u begin running", index,
           static_cast<int>(t->tid), generation);
  // From here on the output functions find this thread's record without being given it, so a
  // handler may print only from this thread, not from one it starts itself.
  diag_setCurrentCmdThrdIdx(index);
  t->startTime = diag_getmillisec();
  t->outLen = 0;
  diag_initMsgHead(&t->outMsg.head);
  DRUK_SetCurThrdPriority(0);
  // Changes the state just from NONE, so a stop that was already requested is not overwritten.
  int32_t expected = THREAD_NONE;
  (void)t->threadState.compare_exchange_strong(expected, THREAD_RUNNING);
  while (true) {
    t->cmdState.store(CMD_IDLE);
    // A signal can interrupt the wait without a post; that is no reason to look for a command.
    while (sem_wait(&t->sem) != 0 && errno == EINTR) {
    }
    // A post may mean a stop as well as a command, so this is checked before the command is looked
    // at.
    if (!generationIs(generation) || t->threadState.load() != THREAD_RUNNING) {
      break;
    }
    // A post can be left over without a command behind it; the thread then waits again.
    if (t->cmdState.load() != CMD_RUNNING) {
      continue;
    }
    t->startTime = diag_getmillisec();
    if (diag_agentHandleAsAgentCmd(t) == 1) {
      (void)diag_agentHandleAsRegCmd(t);
    }
    // Sent whatever came of the command, even when its line could not be split or its name was
    // unknown, so the client is told of the end in those cases too.
    diag_agentHandleClientCmdDone(t);
  }
  diag_setCurrentCmdThrdIdx(-1);
  KEMO_LOG(LOG_LEVEL_INFO, "Cmd exec thread: %u tid: %d initId: %u exit success", index,
           static_cast<int>(t->tid), generation);
  // The last access to the record: once the stop sees this value it may destroy the semaphore.
  t->threadState.store(THREAD_ENDED);
  return nullptr;
}

// Hands a command to the first idle command thread; waits up to 40 s for one
// (the receiver handles nothing else meanwhile), then drops it.
int32_t diag_agentAddCmdToThread(const DiagMsgBuf *msg, const struct sockaddr_in *from, uint32_t generation) {
  uint64_t first = diag_getmillisec();
  while (true) {
    for (DiagCmdThread &t : g_sys_agent.cmdThreads) {
      if (t.threadState.load() == THREAD_RUNNING && t.cmdState.load() == CMD_IDLE) {
        // The command and its origin are stored before the state changes and the post is made, so
        // the thread that wakes finds them complete.
        t.cmdMsg = *msg;
        t.srcAddr = *from;
        t.cmdState.store(CMD_RUNNING);
        (void)sem_post(&t.sem);
        return 0;
      }
    }
    // The generation is checked too, so a stop does not have to sit out the 40 s when every
    // command thread is busy.
    if (!generationIs(generation) || diag_getmillisec() - first > DIAG_CMD_HANDOVER_MS) {
      return -1;
    }
    DRUK_msleep(kPollMs);
  }
}

struct ReceiverContext {
  uint32_t generation;
};

int32_t diag_agentHandleMsgCmd(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from) {
  const auto *ctx = static_cast<const ReceiverContext *>(owner);
  return diag_agentAddCmdToThread(msg, from, ctx->generation);
}

// Finds the thread that is prompting the same client. Ending the prompting state by an atomic
// exchange decides the race with that thread's timeout: the side that wins goes on, and input for
// a thread that gave up is dropped.
int32_t diag_agentHandleMsgPrompt(void *, DiagMsgBuf *msg, const struct sockaddr_in *from) {
  for (DiagCmdThread &t : g_sys_agent.cmdThreads) {
    if (t.cmdState.load() != CMD_PROMPTING || t.cmdMsg.head.clientId != msg->head.clientId) {
      continue;
    }
    int32_t expected = CMD_PROMPTING;
    if (!t.cmdState.compare_exchange_strong(expected, CMD_RUNNING)) {
      continue;  // the thread gave up waiting meanwhile
    }
    uint32_t length = msg->head.dataLen < DIAG_PROMPT_INPUT_LEN ? msg->head.dataLen : DIAG_PROMPT_INPUT_LEN;
    (void)memset_s(t.promptInput, sizeof(t.promptInput), 0, sizeof(t.promptInput));
    (void)memcpy_s(t.promptInput, sizeof(t.promptInput), msg->data, length);
    // The done message will go to where the input came from.
    t.srcAddr = *from;
    (void)sem_post(&t.sem);
    return 0;
  }
  return -1;
}

// ---- threads ----------------------------------------------------------------------------

void *diag_agentSocketRecv(void *arg) {
  ReceiverContext ctx = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))};
  DRUK_SetCurThrdPriority(0);
  while (generationIs(ctx.generation)) {
    // A failed receive leads back to the generation check. Nothing closes the socket while this
    // thread runs, so the stop depends on the receive returning from time to time.
    if (diag_recvSocket(&g_sys_agent.sock, &g_sys_agent.senderAddr, &g_sys_agent.recvBuf, false) != 0) {
      continue;
    }
    if (diag_isSocketAddrEqual(&g_sys_agent.senderAddr, &g_sys_agent.relayAddr) != 0) {
      continue;  // only the relay talks to an agent
    }
    (void)diag_handleSocketMsg(&ctx, g_agentMsgHandleTable, &g_sys_agent.recvBuf, &g_sys_agent.senderAddr);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Socket recv thread tid: %d initId: %u exit success",
           static_cast<int>(DRUK_GetTid()), ctx.generation);
  // Tells the stop that this thread is through with the socket, so nothing may use the socket
  // after it.
  g_sys_agent.recvThread.store(0);
  return nullptr;
}

// The agent's own datagram of type and option with its name as data; -1
// (logged) when the name cannot be written.
int32_t agentNameMsg(DiagMsgBuf *msg, uint8_t type, uint8_t option) {
  diag_initMsgHead(&msg->head);
  msg->head.msgType = type;
  msg->head.msgOption = option;
  msg->head.agentId = g_sys_agent.agentId;
  int n = snprintf_s(msg->data, sizeof(msg->data), DIAG_NAME_LEN - 1, "%s", g_sys_agent.agentName);
  if (n < 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "snprintf_s agentName: %s fail", g_sys_agent.agentName);
    return -1;
  }
  // Counts the terminator as well, so a name of 4 characters gives a length of 5.
  msg->head.dataLen = static_cast<uint16_t>(n + 1);
  return 0;
}

void *diag_agentKeepAlive(void *arg) {
  uint32_t generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  DiagMsgBuf alive;
  if (agentNameMsg(&alive, DIAG_MSG_ALIVE, DIAG_ALIVE_AGENT) != 0) {
    // Without this the slot would stay nonzero and a later stop would wait for a thread that is
    // gone.
    g_sys_agent.keepAliveThread.store(0);
    return nullptr;
  }
  DRUK_SetCurThrdPriority(0);
  while (generationIs(generation)) {
    (void)diag_sendSocket(&g_sys_agent.sock, &g_sys_agent.relayAddr, &alive.head);
    // Held from the check of the generation to the start of the wait. As wakeKeepAlive takes the
    // same mutex after initId was raised, its signal cannot fall between the two and cost a full
    // period.
    std::unique_lock<std::mutex> lock(s_keepAliveLock);
    s_keepAliveWake.wait_for(lock, std::chrono::milliseconds(DIAG_AGENT_ALIVE_MS),
                             [generation] { return !generationIs(generation); });
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Keep alive thread tid: %d initId: %u exit success",
           static_cast<int>(DRUK_GetTid()), generation);
  g_sys_agent.keepAliveThread.store(0);
  return nullptr;
}

// Starts routine with arg, keeping its id in slot until it ends.
int32_t startTracked(DrukThreadRoutine routine, void *arg, std::atomic<uint64_t> *slot) {
  slot->store(kThreadStarting);
  uint64_t tid = 0;
  if (DRUK_CreateThread(routine, arg, &tid) != 0) {
    slot->store(0);
    return -1;
  }
  // Stores the id only if the slot still holds the starting mark. A thread that ended at once has
  // set 0 already, and writing its id over that would make the stop wait for ever.
  uint64_t expected = kThreadStarting;
  (void)slot->compare_exchange_strong(expected, tid);  // fails when the thread already ended
  return 0;
}

void wakeKeepAlive(void) {
  std::lock_guard<std::mutex> lock(s_keepAliveLock);
  s_keepAliveWake.notify_all();
}

// A running handler is not cut short: the stop waits until it returns, so the agent must not be
// stopped from inside a command. The post is repeated each round, because a thread waiting for
// input may use one up before it gets back to its main loop.
void diag_agentCmdThreadExit(void) {
  while (true) {
    bool allEnded = true;
    for (DiagCmdThread &t : g_sys_agent.cmdThreads) {
      if (!t.started || t.threadState.load() == THREAD_ENDED) {
        continue;
      }
      allEnded = false;
      t.threadState.store(THREAD_STOPPING);
      (void)sem_post(&t.sem);
    }
    if (allEnded) {
      return;
    }
    DRUK_msleep(kPollMs);
  }
}

// Ends every agent thread of the old generation (initId already raised) and
// only then gives up the socket, so no thread ever uses a closed descriptor.
void stopAgentThreads(void) {
  wakeKeepAlive();
  diag_agentCmdThreadExit();
  while (g_sys_agent.recvThread.load() != 0 || g_sys_agent.keepAliveThread.load() != 0) {
    DRUK_msleep(kPollMs);
  }
  // Cleared last, so handlers that are still finishing can send their output until their thread
  // has ended.
  s_agentUp.store(false);
}

void diag_agentLogout(void) {
  DiagMsgBuf logout;
  diag_initMsgHead(&logout.head);
  logout.head.msgType = DIAG_MSG_CONTROL;
  logout.head.msgOption = DIAG_CTRL_AGENT_LOGOUT;
  logout.head.agentId = g_sys_agent.agentId;
  if (diag_logout(&g_sys_agent.sock, &g_sys_agent.relayAddr, &logout.head) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose Agent Logout fail");
  }
}

void releaseSems(void) {
  // The flag is set after the last semaphore was initialised; destroying one that was not has no
  // defined result.
  if (!s_semsReady) {
    return;
  }
  for (DiagCmdThread &t : g_sys_agent.cmdThreads) {
    (void)sem_destroy(&t.sem);
  }
  s_semsReady = false;
}

// The caller has raised initId, which the loops of the threads need in order to end. The logout
// still uses the socket, so it comes after the threads and before the close.
int32_t diag_agentDestroy(void) {
  DRUK_msleep(kPollMs);
  stopAgentThreads();
  diag_agentLogout();
  diag_closeSocket(&g_sys_agent.sock);
  releaseSems();
  KEMO_LOG(LOG_LEVEL_INFO, "Diagnose agent exit. agentId: %u agentName: %s", g_sys_agent.agentId,
           g_sys_agent.agentName);
  g_sys_agent.agentId = 0;
  return 0;
}

// ---- set-up ------------------------------------------------------------------------------

void resetTable(DiagCmdEntry *table) {
  for (uint32_t i = 0; i < DIAG_MAX_CMDS; i++) {
    table[i].state = CMD_FREE;
    atomic_set(&table[i].useCount, 0);
    table[i].record = DiagCmdRecord{};
  }
}

int32_t diag_agentInfoInit(void) {
  DiagAgentState &a = g_sys_agent;
  a.agentId = 0;
  a.agentName[0] = '\0';
  // Set before the first step that can fail, so the caller's clean-up does not meet a descriptor
  // from an earlier start.
  a.sock.fd = -1;
  a.recvThread.store(0);
  a.keepAliveThread.store(0);
  resetTable(a.diagTable);
  resetTable(a.cliTable);
  for (DiagCmdThread &t : a.cmdThreads) {
    t.started = false;
    t.threadState.store(THREAD_NONE);
    t.cmdState.store(CMD_IDLE);
    t.outLen = 0;
    // Starts at 0, so a command thread blocks until the first post.
    if (sem_init(&t.sem, 0, 0) != 0) {
      return -1;
    }
  }
  s_semsReady = true;
  (void)pthread_spin_init(&a.tableLock, PTHREAD_PROCESS_PRIVATE);
  if (diag_initSocketAddr(&a.relayAddr, diag_getRelayPort()) != 0) {
    return -1;
  }
  if (diag_initSocket(&a.sock, 0) != 0) {
    return -1;
  }
  diag_initMsgHead(&a.loginBuf.head);
  return 0;
}

int32_t diag_agentInfoSet(uint32_t appId, const char *appName) {
  g_sys_agent.agentId = appId;
  // Keeps what follows the last slash: "/opt/bin/kemo" gives "kemo", and a name without a slash is
  // taken whole. A base name too long for the field is cut.
  const char *slash = strrchr(appName, '/');
  const char *base = slash != nullptr ? slash + 1 : appName;
  if (strncpy_s(g_sys_agent.agentName, sizeof(g_sys_agent.agentName), base,
                sizeof(g_sys_agent.agentName) - 1) != EOK_S) {
    KEMO_LOG(LOG_LEVEL_ERR, "strncpy_s agentName: %s fail", base);
    return -1;
  }
  return 0;
}

// Must run before the receiver starts, since both read from the same socket into recvBuf.
void diag_agentLogin(void) {
  DiagMsgBuf &login = g_sys_agent.loginBuf;
  if (agentNameMsg(&login, DIAG_MSG_CONTROL, DIAG_CTRL_AGENT_LOGIN) != 0) {
    return;
  }
  // Without an answer the start goes on: the relay learns of the agent from its keep-alive.
  if (diag_login(&g_sys_agent.sock, &g_sys_agent.relayAddr, &login.head, &g_sys_agent.recvBuf) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose Agent Login fail");
  }
}

// The receiver comes last, so the command threads have been created before a command can be taken
// in. On failure it leaves the threads already running to the caller, which has to stop them.
int32_t startAgentThreads(uint32_t generation) {
  void *genArg = reinterpret_cast<void *>(static_cast<uintptr_t>(generation));
  if (startTracked(diag_agentKeepAlive, genArg, &g_sys_agent.keepAliveThread) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose agent create keep alive thread fail.");
    return -1;
  }
  for (uint32_t i = 0; i < DIAG_CMD_THREADS; i++) {
    s_cmdThreadArgs[i] = {i, generation};
    uint64_t tid = 0;
    if (DRUK_CreateThread(diag_agentCmdThread, &s_cmdThreadArgs[i], &tid) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "Diagnose agent create cmd thread fail.");
      return -1;
    }
    g_sys_agent.cmdThreads[i].started = true;
  }
  if (startTracked(diag_agentSocketRecv, genArg, &g_sys_agent.recvThread) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose agent create socket recv thread fail.");
    return -1;
  }
  return 0;
}

int32_t diag_agentInit(int32_t appId, const char *appName) {
  if (appId == 0 || appName == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "diag_agentInit fail uiCurPid(%u) pAppName(%p)", static_cast<uint32_t>(appId),
             static_cast<const void *>(appName));
    return -1;
  }
  if (diag_agentInfoInit() != 0) {
    diag_closeSocket(&g_sys_agent.sock);
    releaseSems();
    return -1;
  }
  if (diag_agentInfoSet(static_cast<uint32_t>(appId), appName) != 0) {
    diag_closeSocket(&g_sys_agent.sock);
    releaseSems();
    return -1;
  }
  diag_agentLogin();
  uint32_t generation = g_sys_init.initId.load();
  // Set before the threads start, because a command can arrive at once and its output functions
  // refuse to work without this flag.
  s_agentUp.store(true);
  if (startAgentThreads(generation) != 0) {
    // Makes the threads that did start leave their loops; without it the wait in stopAgentThreads
    // would not end.
    g_sys_init.initId.fetch_add(1);
    stopAgentThreads();
    diag_agentLogout();
    diag_closeSocket(&g_sys_agent.sock);
    releaseSems();
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Diagnose agent init success. agentId: %u agentName: %s", g_sys_agent.agentId,
           g_sys_agent.agentName);
  return 0;
}

// The calling command thread, or null after logging why output cannot go.
DiagCmdThread *outputThread(const char *who, const char *format) {
  if (!s_agentUp.load()) {
    KEMO_LOG(LOG_LEVEL_INFO, "%s: Agent is not init", who);
    return nullptr;
  }
  DiagCmdThread *t = diag_getCurrentCmdThrd();
  if (t == nullptr) {
    // The format text is logged to show which output was lost. It may be null, as DBG_Print takes
    // null as a plain flush.
    KEMO_LOG(LOG_LEVEL_INFO, "Invalid diagnose context: %s", format != nullptr ? format : "");
  }
  return t;
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------

int32_t DBG_DiagnoseAgentInit(int32_t appId, const char *appName) {
  // Held through the whole set-up, so a second caller waits for the outcome and does not start
  // another agent.
  std::lock_guard<std::mutex> guard(g_sys_init.lock);
  uint32_t count = g_sys_init.refCount.load();
  if (count > 0) {
    // Stays at the maximum instead of wrapping to 0, which would read as not started.
    if (count != UINT32_MAX) {
      g_sys_init.refCount.store(count + 1);
    }
    // A repeated start just counts; its id and name are ignored, and the agent keeps those of the
    // first.
    return 0;
  }
  if (diag_initServerMain() != 0) {
    return -1;
  }
  if (diag_agentInit(appId, appName) != 0) {
    g_sys_init.initId.fetch_add(1);
    return -1;
  }
  g_sys_init.refCount.store(1);
  return 0;
}

// The agent ends with the call that balances the first successful start: after two starts the
// first call merely lowers the count to 1. A call without a start does nothing and returns 0.
int32_t DBG_DiagnoseAgentDestroy(void) {
  std::lock_guard<std::mutex> guard(g_sys_init.lock);
  uint32_t count = g_sys_init.refCount.load();
  if (count == 0) {
    return 0;
  }
  g_sys_init.refCount.store(count - 1);
  if (count > 1) {
    return 0;
  }
  // Has to come before the threads are woken, as they compare this number to decide whether to go
  // on.
  g_sys_init.initId.fetch_add(1);
  return diag_agentDestroy();
}

int32_t DBG_RegCmd(const DiagCmdRecord *record) { return regCmdIn(g_sys_agent.diagTable, record); }

// The two tables are separate, so the same name may be registered once in each.
int32_t DBG_RegCmdToCLI(const DiagCmdRecord *record) { return regCmdIn(g_sys_agent.cliTable, record); }

int32_t DBG_UnRegCmd(const char *name) { return unRegCmdIn(g_sys_agent.diagTable, name); }

int32_t DBG_UnRegCmdToCLI(const char *name) { return unRegCmdIn(g_sys_agent.cliTable, name); }

// Collects text in the thread's buffer and sends nothing itself. The text leaves with the next
// DBG_Print, prompt or usage message, or with the done message at the end of the command.
void DBG_PrintBuf(const char *format, ...) {
  if (format == nullptr || format[0] == '\0') {
    return;
  }
  DiagCmdThread *t = diag_getCurrentCmdThrd();
  if (t == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "DBG_PrintBuf: pCmdThrd is null");
    return;
  }
  if (!s_agentUp.load()) {
    KEMO_LOG(LOG_LEVEL_INFO, "DBG_PrintBuf: Agent is not init");
    return;
  }
  uint32_t room = DIAG_OUTPUT_BUF_LEN - t->outLen;
  int n = -1;
  // One free byte would hold no more than the terminator.
  if (room > 1) {
    va_list ap;
    va_start(ap, format);
    n = vsnprintf_s(t->outBuf + t->outLen, room, room - 1, format, ap);
    va_end(ap);
  }
  // Text that does not fit is dropped as a whole: outLen stays as it was, so nothing of this call
  // is sent, and earlier text remains. A command with much output has to flush in between.
  if (n < 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "DBG_PrintBuf failed: not enough free buffer");
    return;
  }
  t->outLen += static_cast<uint32_t>(n);
}

void DBG_Print(const char *format, ...) {
  DiagCmdThread *t = outputThread("DBG_Print", format);
  if (t == nullptr) {
    return;
  }
  // Done before the format is looked at, so DBG_Print with null or an empty string serves as a
  // plain flush.
  diag_agentFlushBuf(t);
  if (format == nullptr || format[0] == '\0') {
    return;
  }
  va_list ap;
  va_start(ap, format);
  diag_agentPrint(t, format, ap);
  va_end(ap);
}

void DBG_SendBuf(const void *data, uint32_t length) {
  if (data == nullptr || length == 0) {
    return;
  }
  if (!s_agentUp.load()) {
    KEMO_LOG(LOG_LEVEL_INFO, "DBG_SendBuf: Agent is not init");
    return;
  }
  DiagCmdThread *t = diag_getCurrentCmdThrd();
  if (t == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "SendBuf in invalid diagnose context");
    return;
  }
  // Sends the bytes unformatted, zero bytes included, and leaves outBuf alone: text still waiting
  // from DBG_PrintBuf goes out later than this data.
  sendPieces(t, static_cast<const char *>(data), length);
}

void DBG_ShowUsageAndErrMsg(const char *format, ...) {
  DiagCmdThread *t = outputThread("DBG_ShowUsageAndErrMsg", format);
  if (t == nullptr) {
    return;
  }
  diag_agentFlushBuf(t);
  bool empty = format == nullptr || format[0] == '\0';
  if (!empty) {
    va_list ap;
    va_start(ap, format);
    diag_agentPrint(t, format, ap);
    va_end(ap);
  }
  if (t->args.argc <= 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Error: pCmdThrd is null.");
    return;
  }
  const char *name = t->args.argv[0];
  bool registered = false;
  // The running command is already counted by its thread and is counted once more here. If its
  // removal has begun meanwhile it is still found, but registered is false and no usage is shown.
  DiagCmdEntry *e = acquireCmd(diag_agentGetCmdBuffer(t), name, false, &registered);
  if (e == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Error: command `%s` not found.", name);
    return;
  }
  if (registered) {
    if (e->record.help != nullptr) {
      // After a message the usage starts on a new line; without one there is nothing to set it off
      // from.
      printOn(t, "%s", empty ? "Usage: " : "\nUsage: ");
      e->record.help(e->record.name, 0);
    }
    printOn(t, "\nTry `help -c %s` for more information\n", e->record.name);
  }
  releaseCmd(e);
}

// Reports the command as done while its handler goes on. The command thread sends its own done
// message as well when the handler returns.
int32_t DBG_AgtSyncStatus(void) {
  if (!s_agentUp.load()) {
    KEMO_LOG(LOG_LEVEL_INFO, "Agent is not init");
    return -1;
  }
  DiagCmdThread *t = diag_getCurrentCmdThrd();
  if (t == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose is not in diagnose context");
    return -1;
  }
  diag_agentHandleClientCmdDone(t);
  return 0;
}

namespace {

int32_t diag_agentPromptInput(DiagCmdThread *t, const char *prompt, char *input, uint32_t size) {
  // The prompting state may be entered from a running command alone, since the receiver and the
  // timeout below both return the thread to RUNNING.
  if (t->cmdState.load() != CMD_RUNNING) {
    KEMO_LOG(LOG_LEVEL_ERR, "Client status is wrong(%d).", t->cmdState.load());
    return -1;
  }
  // Earlier output has to reach the client before the question.
  diag_agentFlushBuf(t);
  initOutputHead(t, DIAG_MSG_PROMPT, DIAG_PROMPT_ASK);
  int n = snprintf_s(t->outMsg.data, sizeof(t->outMsg.data), DIAG_MAX_PROMPT_LEN, "%s", prompt);
  if (n < 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose vsnprintf_s fail ret(%d)", n);
    return -1;
  }
  t->outMsg.head.dataLen = static_cast<uint16_t>(n);
  // Wait for input before the prompt leaves: an operator who answers at once
  // must not find the thread still running and have the answer dropped.
  t->cmdState.store(CMD_PROMPTING);
  if (diag_sendSocket(&g_sys_agent.sock, &g_sys_agent.relayAddr, &t->outMsg.head) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket send fail");
    int32_t prompting = CMD_PROMPTING;
    if (!t->cmdState.compare_exchange_strong(prompting, CMD_RUNNING)) {
      // Input raced in for a prompt that was never sent: consume its post.
      while (sem_wait(&t->sem) != 0 && errno == EINTR) {
      }
      t->cmdState.store(CMD_RUNNING);
    }
    return -1;
  }
  bool posted = false;
  // Forty tries with a second between them, thus 39 pauses, wait about 39 s for an answer.
  for (int i = 0; i < kInputTries && !posted; i++) {
    posted = sem_trywait(&t->sem) == 0;
    if (!posted && i + 1 < kInputTries) {
      DRUK_msleep(kInputPauseMs);
    }
  }
  int32_t expected = CMD_PROMPTING;
  // Ends the prompting state on a timeout. If the exchange fails, the receiver has just ended it,
  // and its post must be used up here or it would wake the main loop later.
  if (!posted && !t->cmdState.compare_exchange_strong(expected, CMD_RUNNING)) {
    // The receiver took the input just now: its post is on the way.
    while (sem_wait(&t->sem) != 0 && errno == EINTR) {
    }
    posted = true;
  }
  expected = CMD_PROMPTING;
  // A post that finds the state still PROMPTING did not come from the receiver but from a stop.
  // The exchange then succeeds, which restores RUNNING and marks the input as not delivered.
  bool delivered = posted && !t->cmdState.compare_exchange_strong(expected, CMD_RUNNING);
  if (!delivered || t->threadState.load() != THREAD_RUNNING) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose get input failed , errno(%d).", errno);
    return -1;
  }
  // Bounds the copy by both buffers and leaves room for the terminator: a size of 8 gives at most
  // 7 characters of input.
  uint32_t limit = size < DIAG_PROMPT_INPUT_LEN ? size : DIAG_PROMPT_INPUT_LEN;
  errno_t rc = strncpy_s(input, size, t->promptInput, limit - 1);
  if (rc != EOK_S) {
    KEMO_LOG(LOG_LEVEL_INFO, "strncpy_s failed, ret(%d).", rc);
    return -1;
  }
  return 0;
}

}  // namespace

int32_t DBG_GetInput(const char *prompt, char *input, uint32_t size) {
  if (prompt == nullptr || input == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "The param v_szPrompt: %p or v_szInput: %p is NULL",
             static_cast<const void *>(prompt), static_cast<void *>(input));
    return -1;
  }
  // A buffer of one byte has room for the terminator alone.
  if (size <= 1) {
    KEMO_LOG(LOG_LEVEL_ERR, "Invalid input len: %u", size);
    return -1;
  }
  // Reads at most one character past the limit, which is enough to tell that the prompt is too
  // long.
  size_t promptLen = strnlen(prompt, DIAG_MAX_PROMPT_LEN + 1);
  if (promptLen > DIAG_MAX_PROMPT_LEN) {
    KEMO_LOG(LOG_LEVEL_ERR, "The v_szPrompt param's len: %d is wrong.", static_cast<int>(promptLen));
    return -1;
  }
  DiagCmdThread *t = outputThread("DBG_GetInput", prompt);
  if (t == nullptr) {
    return -1;
  }
  return diag_agentPromptInput(t, prompt, input, size);
}

void DBG_PrintMemContext(const void *address, uint32_t length) {
  if (address == nullptr || length == 0) {
    DBG_Print("Input incorrect address or len, addr = 0x%p, len = %u\n", address, length);
    return;
  }
  if (length > DIAG_MEM_DUMP_MAX) {
    DBG_Print("length %u too long, must <= 4160 \n", length);
    return;
  }
  const auto *bytes = static_cast<const unsigned char *>(address);
  // Up to 256 bytes are shown 16 to a line; from 257 on, 32 to a line.
  uint32_t width = length > kMemLongAbove ? kMemLineLong : kMemLineShort;
  for (uint32_t offset = 0; offset < length; offset += width) {
    DBG_PrintBuf("%04xh: ", offset);
    for (uint32_t j = 0; j < width; j++) {
      if (offset + j < length) {
        DBG_PrintBuf("%02x ", bytes[offset + j]);
      } else {
        // Fills the place of a missing byte, so the text column of a short last line stays in
        // step. For 20 bytes the second line has 4 values and 12 such gaps.
        DBG_PrintBuf("   ");
      }
      if (width == kMemLineLong && j == 16) {
        DBG_PrintBuf(" ");
      }
    }
    DBG_PrintBuf("; ");
    for (uint32_t j = 0; j < width; j++) {
      // Places past the end count as 0 and so show as a dot, like other values outside the range
      // below. A space (0x20) is shown as a dot too.
      unsigned char c = offset + j < length ? bytes[offset + j] : 0;
      DBG_PrintBuf("%c", c >= 0x21 && c <= 0x7F ? static_cast<char>(c) : '.');
    }
    // Also flushes the line collected above, so the output buffer has to hold one line of the dump
    // at a time.
    DBG_Print("\n");
  }
}
