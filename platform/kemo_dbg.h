// Server diagnose hook: joins the server to the local diagnose channel as
// application 18 "kemo", registers its "kemo" command with the sub-commands of
// the frame table, and holds the simulated online-upgrade switch. Init-flow
// row "init debugFrame" (init thread); the command runs on agent command
// threads, each with its own line buffer; the switch is read from any thread.
#pragma once

#include <cstdint>

#include "platform/diag_agent.h"

constexpr int32_t KEMO_DIAG_APP_ID = 18;
constexpr uint32_t KEMO_DBG_BUF_LEN = 1000;          // line buffer of one command
constexpr uint32_t KEMO_SIMU_SRC_VERSION_LEN = 128;  // simulated source release, NUL included

// One row of a frame table: a sub-command of "kemo"; only rows whose enabled
// value is exactly 1 become sub-commands.
struct KemoDbgCmdFrame {
  const char *name;
  DiagCmdHandler handler;  // called with argv[0] = the sub-command's name
  int64_t enabled;
  const char *description;
};

struct KemoDiagField {
  int32_t value;
  const char *description;
};

// Row "init debugFrame": starts relay (UDP 127.0.0.1:6002) and agent, then
// registers the "kemo" command; 0, or -1 (for instance when the port is taken).
int32_t kemoDbgInit(void);
// Stop of the row: removes the "kemo" command once no thread runs it; 0.
int32_t kemoDbgExit(void);

int32_t kemoDiagInit(void);
int32_t kemoDiagReg(void);
int32_t kemoDiagUnreg(void);
// Adds the enabled rows to the sub-command list; 0 or -1 (rows added before a
// failure stay).
int32_t kemoDiagCmdReg(const KemoDbgCmdFrame *cmdList, uint32_t cmdNum);
// Removes the sub-command of every named row; 0 or -1.
int32_t kemoDiagCmdUnreg(const KemoDbgCmdFrame *cmdList, uint32_t cmdNum);
void kemoDiagCmdRemoveNode(const KemoDbgCmdFrame *row);

// The "kemo" command and its help function.
int32_t kemoDiagCmdHanle(int32_t argc, char **argv);
void kemoDiagCmdHelp(const char *name, int32_t verbose);
// Lists the sub-commands (as a frame row's handler it ignores its arguments).
int32_t kemoDiagCmdShowHelp(int32_t argc, char **argv);
// "simulate_online_upgrade {on/off} {src_version}".
int32_t kemoDiagCmdSimulateOnlineUpgrade(int32_t argc, char **argv);

// Adds one line (a newline is appended) to the calling thread's buffer,
// sending the buffer first when the line would not fit.
void kemoDiagPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sends the calling thread's buffer as one text and empties it.
void kemoDiagFlush(void);
// The description of the first row with value, "-" when none.
const char *kemoDiagFieldMap(const KemoDiagField *table, uint32_t num, int32_t value);

// 1 while a simulated online upgrade is switched on, else 0.
int32_t isSimulateOnlineUpgrade(void);
// Copies the simulated source release (no NUL, at most size bytes) into the
// caller's zero-filled buffer; 0, or -1 for a null buffer.
int32_t setSimulateOnlineUpgradeSrcVer(char *buffer, uint32_t size);
