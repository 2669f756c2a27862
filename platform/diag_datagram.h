// Diagnose channel, the part relay, agents and clients share: the datagram
// head and its checksum, message types, UDP sockets on 127.0.0.1, sending,
// receiving and validating one datagram, the agent's login handshake, and the
// table-driven dispatch of datagrams and built-in commands.
// No state and no locks: every buffer belongs to the caller; any thread may
// call these (one receiving thread per socket).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// ---- datagram ----------------------------------------------------------------

// Opens every datagram, in host byte order (the channel never leaves the host).
struct DiagDatagramHead {
  uint8_t msgType;    // DIAG_MSG_...
  uint8_t msgOption;  // sub-kind within the type
  uint8_t version;    // always 1; ignored by receivers
  uint8_t unused;     // 0; ignored by receivers
  uint16_t dataLen;   // data bytes after the head, at most DIAG_MAX_DATA_LEN
  uint16_t headLen;   // always 24; ignored by receivers
  uint32_t clientId;  // the client concerned; 0 when none
  uint32_t agentId;   // application id of the agent concerned; 0 when none
  uint32_t magic;     // DIAG_MAGIC
  uint32_t crc32;     // CRC-32C of head (this field 0) and data
};
static_assert(sizeof(DiagDatagramHead) == 24, "the head travels as 24 bytes");
static_assert(offsetof(DiagDatagramHead, dataLen) == 4);
static_assert(offsetof(DiagDatagramHead, headLen) == 6);
static_assert(offsetof(DiagDatagramHead, clientId) == 8);
static_assert(offsetof(DiagDatagramHead, agentId) == 12);
static_assert(offsetof(DiagDatagramHead, magic) == 16);
static_assert(offsetof(DiagDatagramHead, crc32) == 20);

constexpr uint32_t DIAG_MAGIC = 0x46576798;
constexpr uint8_t DIAG_VERSION = 1;
constexpr uint16_t DIAG_HEAD_LEN = 24;
constexpr uint16_t DIAG_MAX_DATA_LEN = 1024;
constexpr uint32_t DIAG_MSG_BUF_LEN = DIAG_HEAD_LEN + DIAG_MAX_DATA_LEN;  // largest datagram accepted
constexpr uint16_t DIAG_MAX_TEXT_LEN = 1023;                              // text of one output datagram
constexpr uint16_t DIAG_MAX_PROMPT_LEN = 127;                             // prompt text
constexpr uint16_t DIAG_PROMPT_INPUT_LEN = 64;  // input answering a prompt that is used
constexpr uint16_t DIAG_RELAY_PORT = 6002;
constexpr uint32_t DIAG_NAME_LEN = 32;  // application names, NUL included

// One datagram as it is built, sent and received: head and data.
struct DiagMsgBuf {
  DiagDatagramHead head;
  char data[DIAG_MAX_DATA_LEN];
};
static_assert(sizeof(DiagMsgBuf) == DIAG_MSG_BUF_LEN);

// Message types. DIAG_MSG_NONE is what a fresh head carries; nobody handles
// it, so a head sent without a type is dropped.
enum : uint8_t {
  DIAG_MSG_CONTROL = 0,
  DIAG_MSG_CMD = 1,
  DIAG_MSG_DATA = 2,
  DIAG_MSG_ALIVE = 3,
  DIAG_MSG_PROMPT = 4,
  DIAG_MSG_NONE = 5,
};

// Control options.
enum : uint8_t {
  DIAG_CTRL_CLIENT_LOGIN = 0,    // C->R, agentId = application to attach to at once
  DIAG_CTRL_AGENT_LOGIN = 1,     // A->R, agentId, data = application name
  DIAG_CTRL_CLIENT_LOGOUT = 2,   // C->R
  DIAG_CTRL_AGENT_LOGOUT = 3,    // A->R
  DIAG_CTRL_LOGIN_OK = 4,        // R->C/A, to a client clientId = its id
  DIAG_CTRL_LOGIN_REFUSED = 5,   // R->C/A
  DIAG_CTRL_LOGOUT_DONE = 7,     // R->C/A
  DIAG_CTRL_ATTACH_OK = 8,       // R->C, agentId = the new attachment
  DIAG_CTRL_ATTACH_REFUSED = 9,  // R->C
};

// Cmd options.
enum : uint8_t {
  DIAG_CMD_DIAGNOSE = 0,  // command line for the agent's diagnose-command table
  DIAG_CMD_CLI = 1,       // command line for the agent's CLI table
  DIAG_CMD_DONE = 2,      // the command ended
};

// Data options.
enum : uint8_t {
  DIAG_DATA_AGENT = 1,  // output of an agent's command
  DIAG_DATA_RELAY = 2,  // output of a relay command
};

// Alive options.
enum : uint8_t {
  DIAG_ALIVE_CLIENT = 0,
  DIAG_ALIVE_AGENT = 1,  // every DIAG_AGENT_ALIVE_MS, data = application name
};

// Prompt options.
enum : uint8_t {
  DIAG_PROMPT_INPUT = 0,  // C->R->A, the operator's answer
  DIAG_PROMPT_ASK = 1,    // A->R->C, the prompt text
};

// ---- sockets ---------------------------------------------------------------------

struct DiagSocket {
  int fd;  // -1 when closed
};

void diag_initMsgHead(DiagDatagramHead *head);
// Three INFO lines with every field of head.
void diag_printMsgHead(const DiagDatagramHead *head);
// 127.0.0.1:port.
int32_t diag_initSocketAddr(struct sockaddr_in *addr, uint16_t port);
// Receive and send time-outs of 1 ms, a 64 KiB receive buffer.
int32_t diag_setSocketOpt(int fd);
// A UDP socket bound to 127.0.0.1:port (0: any free port); on failure nothing
// stays open and sock->fd is -1.
int32_t diag_initSocket(DiagSocket *sock, uint16_t port);
// Closes the socket (shut down first) and marks it -1.
void diag_closeSocket(DiagSocket *sock);
// Sets head->crc32 and sends head and its data to dest, three tries; 0 or -1.
// A head whose dataLen exceeds DIAG_MAX_DATA_LEN is refused.
int32_t diag_sendSocket(const DiagSocket *sock, const struct sockaddr_in *dest, DiagDatagramHead *head);
int32_t diag_isKnownRecvErrno(int err);
// Polls about 100 ms for one valid datagram (its data NUL-terminated, crc32
// left 0); 0, or -1 after a 100 ms pause when none came or its checksum failed.
int32_t diag_recvSocket(const DiagSocket *sock, struct sockaddr_in *from, DiagMsgBuf *msg, bool logGiveUp);
// 0 when address and port are equal, else -1.
int32_t diag_isSocketAddrEqual(const struct sockaddr_in *a, const struct sockaddr_in *b);
// Agent login: login (Control 1, agentId, name) to relay; reply receives the
// answer. 0 accepted, 5 refused, -1 no answer.
int32_t diag_login(const DiagSocket *sock, const struct sockaddr_in *relay, DiagDatagramHead *login,
                   DiagMsgBuf *reply);
// Sends the logout, two tries; no reply is awaited.
int32_t diag_logout(const DiagSocket *sock, const struct sockaddr_in *relay, DiagDatagramHead *logout);

// ---- command lines ---------------------------------------------------------------

constexpr int32_t DIAG_ARGV_SLOTS = 128;  // 127 arguments and the terminating null

struct DiagArgs {
  int32_t argc;
  char *argv[DIAG_ARGV_SLOTS];
};

// Splits msg's data (arguments each ended by a NUL) into args; argv points
// into msg. 0, or -1 when there are more than slots - 1 arguments (argc is
// then 0).
int32_t diag_getArgs(DiagMsgBuf *msg, DiagArgs *args, int32_t slots);

// ---- tables ------------------------------------------------------------------------

typedef int32_t (*DiagMsgHandler)(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from);
struct DiagMsgHandleRow {
  uint64_t msgType;
  DiagMsgHandler handler;  // null ends the table
};

typedef int32_t (*DiagInnerCmdHandler)(void *owner, int32_t argc, char **argv);
// A built-in command: 0 done, -1 failed, 1 the line is not for it.
struct DiagInnerCmdRow {
  const char *name;  // "" ends the table
  const char *description;
  DiagInnerCmdHandler handler;
};

constexpr size_t DIAG_CMD_NAME_CMP_LEN = 20;  // command names compare over this many characters

// The handler of the row for msg's type; -1 when there is none.
int32_t diag_handleSocketMsg(void *owner, const DiagMsgHandleRow *table, DiagMsgBuf *msg,
                             const struct sockaddr_in *from);
// -1 for argc <= 0, the handler's result for the row named argv[0], else 1.
int32_t diag_executeAsInnerCmd(void *owner, const DiagInnerCmdRow *table, int32_t argc, char **argv);

// ---- helpers ---------------------------------------------------------------------

// Milliseconds of the monotonic clock.
uint64_t diag_getmillisec(void);
// Lower-cases text in place; null is ignored.
void diag_strToLower(char *text);
// CRC-32C of length bytes.
uint32_t diag_createCrc32(const void *data, size_t length);

#ifdef KEMO_TEST_HOOKS
// Replaces the clock of diag_getmillisec (null restores the monotonic clock).
void diag_TestSetClock(uint64_t (*nowMs)(void));
#endif
