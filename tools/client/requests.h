// The request commands of kemo-client: a command line (the words after the
// command's name) becomes a ClientRequest record, and the record becomes the
// request's payload through the messaging writers (or, for sessions, the
// 16-byte session message). Pure functions over caller-owned records; any
// thread. The command syntax is documented in tools/README.md (kemo-client).
#pragma once

#include "messaging/scan_payload.h"
#include "platform/kemo_value.h"
#include "syslib/archive/archive.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Room for any message parseClientRequest writes into err.
constexpr size_t CLIENT_REQUEST_ERR_LEN = 192;

// What a command asks for; each kind has one message opcode.
enum class ClientRequestKind {
  NONE,               // not a request command
  CREATE_DB,          // 18
  DELETE_DB,          // 23
  OPEN_DB,            // 48
  CLOSE_DB,           // 22
  FLUSH_DB,           // 72
  SCAN,               // 25
  SET,                // 45
  SUBSCRIBE,          // 9
  UNSUBSCRIBE,        // 14
  RESUBSCRIBE,        // 11
  SESSION_JOIN,       // 66
  SESSION_KEEP,       // 66
  BACKUP_CFGDB,       // 78
  RESTORE_CFGDB,      // 79
  CFGDB_BACKUP_INFO,  // 80
  EXPORT_DB,          // 55
  IMPORT_DB,          // 56
};

// The session message a client sends to the master under opcode 66, and the
// master's answer; both 16 bytes in the host's byte order.
struct ClientSessionMsg {
  uint16_t cliEpoch;      // the client's own epoch (join)
  uint16_t checkEpoch;    // keep: 0 accepts the keep without comparing epochs
  uint32_t type;          // 0 join, 3 keep
  uint64_t sessionEpoch;  // keep: the epoch the client was given
};
static_assert(sizeof(ClientSessionMsg) == 16, "the session message is 16 bytes");
static_assert(offsetof(ClientSessionMsg, type) == 4 && offsetof(ClientSessionMsg, sessionEpoch) == 8);

struct ClientSessionAck {
  uint16_t zero;          // 0
  uint16_t one;           // 1
  uint32_t result;        // 1 joined, 2 reset (join again), 4 keep accepted
  uint64_t sessionEpoch;  // the client's session epoch, 0 without a session
};
static_assert(sizeof(ClientSessionAck) == 16, "the session answer is 16 bytes");
static_assert(offsetof(ClientSessionAck, result) == 4 && offsetof(ClientSessionAck, sessionEpoch) == 8);

constexpr uint32_t CLIENT_SESSION_JOIN = 0;
constexpr uint32_t CLIENT_SESSION_KEEP = 3;

// One clause of a scan, written in the order given; the fields its opcode uses.
struct ClientScanClause {
  uint64_t opcode;     // SCAN_OP_*
  const char *table;   // 27, 28, 52, 29, 33, 51
  const char *column;  // 27, 28, 52, 29, 51 ("*": all rows)
  const char *alias;   // 51
  uint32_t code;       // operator (28, 52), direction (29), aggregation kind (51)
  KemoValue value;     // 28, 52
  const char *text;    // 74
  ScanJoinDes join;    // 31
  uint64_t offset;     // 30
  uint64_t limit;      // 30
  uint16_t level;      // 87
};

// One row or table operation of a write transaction.
struct ClientSetOp {
  uint32_t opcode;  // SET_OP_INSERT, _UPDATE, _DELETE, _VERSION, _CREATE_TABLE, _DELETE_TABLE
  const char *table;
  const char *key;     // "" for table operations
  const char *column;  // "" for deletes and table operations
  bool hasValue;       // insert, update and version carry a value
  KemoValue value;
};

// One subscription.
struct ClientSubscription {
  int32_t dbId;
  const char *table;
  const char *dbName;     // KEMO_DB_DEFAULT_NAME when none is given
  uint64_t tableVersion;  // versions the client holds (resubscribe)
  uint64_t dbVersion;
};

// A parsed command line. Its strings point into the command line or into
// `texts` (parts of words, parsed string and blob values), so the record is
// used while the command line exists.
struct ClientRequest {
  ClientRequestKind kind;
  uint64_t opcode;  // message opcode
  // database control
  const char *name;
  const char *type;
  int32_t viewFlag;
  const char *parent;
  int32_t viewMode;
  const char *viewTables;
  int32_t virtualOption;  // create: 1 for a virtual database
  int32_t dbId;           // close, flush, scan, set
  // export and import: the directory (export) or package file (import) on
  // this client's node, and the option (0 one database, 1 all)
  const char *path;
  uint32_t option;
  // scan: clauses in order; the table of the command line is the default
  // table of every clause
  const char *table;
  std::vector<ClientScanClause> clauses;
  // set
  std::vector<ClientSetOp> setOps;
  // subscriptions
  std::vector<ClientSubscription> subscriptions;
  bool hasEpoch;
  uint64_t epoch;  // resubscribe: the client's session epoch
  // sessions: the message as it is sent
  ClientSessionMsg session;
  std::deque<std::string> texts;  // parts of words and parsed values (a deque never moves them)
};

// Parses the words of a command of the given kind into *request (cleared
// first). 0, or -1 with a message naming the bad word in err
// (CLIENT_REQUEST_ERR_LEN bytes). Names that could reach a path (databases,
// tables) are refused when isKemoNameSafe refuses them.
int parseClientRequest(ClientRequestKind kind, int argc, const char *const *argv, ClientRequest *request,
                       char *err, size_t errSize);

// Builds the payload archive of a parsed request other than a session
// message. node and sid name this client, the subscriber of a subscription.
// A write transaction takes a serial id (generateKEMOSeriId), so it is built
// after the bus is joined. 0 with *out set (the caller frees it), or -1.
int buildClientRequest(const ClientRequest *request, uint16_t node, uint16_t sid, ArchiveObj **out);

// The word of the set command for a row or table operation's opcode
// ("insert", "delete-table", ...); null for any other opcode.
const char *setOpName(uint64_t opcode);

// True for the kinds whose payload is the 16-byte session message.
bool isSessionRequest(ClientRequestKind kind);
