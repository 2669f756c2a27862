// Diagnose agent: makes a process's diagnose commands reachable through the
// local diagnose channel. Starts the relay and the agent, registers commands
// in two tables of 256 (diagnose and CLI), runs forwarded command lines on four
// command threads and sends their output back through the relay.
// Threads: receiver, keep-alive, four command threads, plus callers of these
// functions. Locks: the start/stop mutex and the command-table spin lock.
#pragma once

#include <cstdint>

#include "platform/diag_getopt.h"

constexpr uint32_t DIAG_CMD_NAME_LEN = 20;  // command names: 2 to 19 characters
constexpr uint32_t DIAG_CMD_DESC_LEN = 68;
constexpr uint32_t DIAG_MAX_CMDS = 256;  // entries of each command table
constexpr uint32_t DIAG_CMD_THREADS = 4;
constexpr uint32_t DIAG_OUTPUT_BUF_LEN = 32768;
constexpr uint64_t DIAG_AGENT_ALIVE_MS = 3000;
constexpr uint64_t DIAG_CMD_HANDOVER_MS = 40000;  // a command waits this long for an idle thread
constexpr uint32_t DIAG_MEM_DUMP_MAX = 4160;

// Runs a command on a command thread; argv[0] is the command name in lower case.
typedef int32_t (*DiagCmdHandler)(int32_t argc, char **argv);
// Prints a command's usage: verbose 1 for "help -c", 0 for a short usage line.
typedef void (*DiagCmdHelpFn)(const char *name, int32_t verbose);

// The registration record of a command; DBG_RegCmd keeps a copy.
struct DiagCmdRecord {
  char name[DIAG_CMD_NAME_LEN];
  char description[DIAG_CMD_DESC_LEN];
  DiagCmdHandler handler;
  DiagCmdHelpFn help;  // may be null
};

// Starts relay and agent once per process under appId and appName (the part
// after the last '/'); later calls only count. 0 or -1.
int32_t DBG_DiagnoseAgentInit(int32_t appId, const char *appName);
// Releases one start; the last stops the agent's threads (the relay keeps running).
int32_t DBG_DiagnoseAgentDestroy(void);

// Registers a command (name lower-cased; letters, digits and '_'; not a relay
// or built-in name) in the diagnose or the CLI table. 0 or -1.
int32_t DBG_RegCmd(const DiagCmdRecord *record);
int32_t DBG_RegCmdToCLI(const DiagCmdRecord *record);
// Removes a command, returning once no thread runs, lists or explains it any
// more; 0, or -1 when there was none. A handler must not remove its own command.
int32_t DBG_UnRegCmd(const char *name);
int32_t DBG_UnRegCmdToCLI(const char *name);

// Output of a command handler; anywhere but on a command thread these only log.
// DBG_Print sends what DBG_PrintBuf buffered, then its own text (at most 1023
// characters) as one datagram; DBG_PrintBuf appends to the thread's 32 KiB buffer.
void DBG_Print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void DBG_PrintBuf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sends raw bytes in datagrams of at most 1023 bytes.
void DBG_SendBuf(const void *data, uint32_t length);
// Prints the message, then the running command's usage and a hint at "help -c".
void DBG_ShowUsageAndErrMsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sends the buffered output and the done message now. 0 or -1.
int32_t DBG_AgtSyncStatus(void);
// Asks the operator for input (prompt shorter than 128 characters); waits up
// to 40 s. input gets at most min(size, 64) - 1 characters. 0 or -1.
int32_t DBG_GetInput(const char *prompt, char *input, uint32_t size);
// Hex dump of at most 4160 bytes.
void DBG_PrintMemContext(const void *address, uint32_t length);
