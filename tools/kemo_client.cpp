// kemo-client: the command-line client of the kemo servers. One command per
// run, looked up in s_commands: "raw" sends one request built from an
// operation list, the request commands build theirs from their words, and
// both print the reply; "listen" prints what servers send to this client.
// Main thread plus the bus library's threads; listen's output is written
// under s_printLock. Usage and exit statuses: tools/README.md.
#include "tools/client/kemo_client.h"
#include "tools/client/archive_text.h"
#include "tools/client/follower.h"
#include "tools/client/printers.h"
#include "tools/client/requests.h"

#include "messaging/pub_payload.h"
#include "messaging/set_payload.h"

#include "syslib/archive/archive.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kExitReply = 0;     // a reply came (whatever its result)
constexpr int kExitNoReply = 1;   // time-out, unreachable server, lost connection
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitBus = 3;       // cannot join the bus, or the send was refused
constexpr int kExitBadReply = 4;  // a reply that is not an archive, or does not decode

struct ClientOptions {
  bool hasNode;
  uint16_t node;  // destination server's node (default: this node)
  uint16_t sid;
  uint32_t timeout;
  uint32_t sends;  // request commands: how many times the same request is sent
};

struct ClientCommand {
  const char *name;
  const char *args;
  const char *help;
  int (*run)(const ClientOptions &options, const ClientCommand &command, int argc, char **argv);
  ClientRequestKind kind;  // what a request command sends; NONE for the others
};

int runRaw(const ClientOptions &options, const ClientCommand &command, int argc, char **argv);
int runListen(const ClientOptions &options, const ClientCommand &command, int argc, char **argv);
int runRequest(const ClientOptions &options, const ClientCommand &command, int argc, char **argv);
int runSessionHold(const ClientOptions &options, const ClientCommand &command, int argc, char **argv);
int runFollow(const ClientOptions &options, const ClientCommand &command, int argc, char **argv);

constexpr ClientCommand s_commands[] = {
    {"raw", "OPCODE [OPS...]", "send one request to the server, print its reply", runRaw,
     ClientRequestKind::NONE},
    {"listen", "", "print every message servers send to this client, acknowledge each", runListen,
     ClientRequestKind::NONE},
    {"create-db", "NAME TYPE [view=PARENT mode=N tables=LIST]", "create a database (or a view)", runRequest,
     ClientRequestKind::CREATE_DB},
    {"delete-db", "NAME", "delete a database", runRequest, ClientRequestKind::DELETE_DB},
    {"export-db", "NAME DIR [all]", "export a database (all: every one) as DIR/NAME.tgz", runRequest,
     ClientRequestKind::EXPORT_DB},
    {"import-db", "NAME FILE [all]", "import a package into the cluster", runRequest,
     ClientRequestKind::IMPORT_DB},
    {"open-db", "NAME", "open a database, print its id", runRequest, ClientRequestKind::OPEN_DB},
    {"close-db", "DBID", "close a database", runRequest, ClientRequestKind::CLOSE_DB},
    {"flush-db", "DBID", "flush a view database", runRequest, ClientRequestKind::FLUSH_DB},
    {"scan", "DBID TABLE [CLAUSES...]", "read rows, print them as a table", runRequest,
     ClientRequestKind::SCAN},
    {"set", "DBID OPERATIONS...", "write one transaction of row and table operations", runRequest,
     ClientRequestKind::SET},
    {"subscribe", "DBID TABLE [db=NAME]", "subscribe this client (node, sid) to a table", runRequest,
     ClientRequestKind::SUBSCRIBE},
    {"unsubscribe", "DBID TABLE [db=NAME]", "cancel a subscription", runRequest,
     ClientRequestKind::UNSUBSCRIBE},
    {"resubscribe", "[epoch=N] DBID:TABLE:TABLE_VER:DB_VER[:NAME]...",
     "register subscriptions again with the versions held", runRequest, ClientRequestKind::RESUBSCRIBE},
    {"session-join", "[CLIENT_EPOCH]", "join a session with the master", runRequest,
     ClientRequestKind::SESSION_JOIN},
    {"session-keep", "[SESSION_EPOCH]", "keep the session (with an epoch: checked)", runRequest,
     ClientRequestKind::SESSION_KEEP},
    {"session-hold", "[CLIENT_EPOCH]", "join, then keep every 2 s with the epoch; join again on a reset",
     runSessionHold, ClientRequestKind::SESSION_JOIN},
    {"backup-cfgdb", "", "back up the configuration databases on the master", runRequest,
     ClientRequestKind::BACKUP_CFGDB},
    {"restore-cfgdb", "", "restore every node's configuration databases from the newest backup", runRequest,
     ClientRequestKind::RESTORE_CFGDB},
    {"cfgdb-backup-info", "", "print the newest configuration backup's product, version and time", runRequest,
     ClientRequestKind::CFGDB_BACKUP_INFO},
    {"follow", "[cli=N] [nodes=LIST] DBID:TABLE...",
     "subscribe and listen, keeping a session; resubscribe after a reset or a new master", runFollow,
     ClientRequestKind::NONE},
};

std::mutex s_printLock;  // one message's lines stay together

void usage(FILE *to) {
  fprintf(to, "usage: kemo-client [--node N] [--sid S] [--timeout SEC] [--send N] COMMAND [ARGS...]\n");
  for (const ClientCommand &c : s_commands) {
    fprintf(to, "  %s%s%s\n      %s\n", c.name, c.args[0] != '\0' ? " " : "", c.args, c.help);
  }
  fprintf(to,
          "OPS: op=OPCODE starts an operation; TAG:TYPE=VALUE puts an item (types str, u8, u16,\n"
          "u32, u64, i8, i16, i32, i64, blob; blob values hex:DIGITS). Scan clauses, set\n"
          "operations and typed values: see tools/README.md.\n");
}

// A whole decimal number, or hex after "0x", of at most max.
bool parseNumber(const char *text, uint64_t max, uint64_t *value) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') {
    return false;
  }
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, hex ? 16 : 10);
  if (errno != 0 || end == text + (hex ? 2 : 0) || *end != '\0' || v > max) {
    return false;
  }
  *value = v;
  return true;
}

const char *noReplyText(int32_t status) {
  switch (status) {
    case RPM_ERR_TIMEOUT:
      return "time-out";
    case RPM_ERR_UNREACHABLE:
      return "no such server";
    case RPM_ERR_PEER_GONE:
      return "connection to the server lost";
    case RPM_ERR_SHUTDOWN:
      return "bus shut down";
    default:
      return "failed";
  }
}

// Exit status and message of a request that got no usable reply.
int failedRequest(int32_t status, uint16_t node, uint64_t opcode, uint32_t length) {
  if (status == KEMO_CLIENT_BAD_REPLY) {
    fprintf(stderr, "kemo-client: reply opcode=%llu of %u bytes is not an archive\n",
            static_cast<unsigned long long>(opcode), length);
    return kExitBadReply;
  }
  if (status == KEMO_CLIENT_REFUSED) {
    fprintf(stderr, "kemo-client: the bus refused the request to node %u\n", node);
    return kExitBus;
  }
  fprintf(stderr, "kemo-client: no reply from node %u: %s (%d)\n", node, noReplyText(status), status);
  return kExitNoReply;
}

int runRaw(const ClientOptions &options, const ClientCommand &, int argc, char **argv) {
  uint64_t opcode = 0;
  if (argc < 1 || !parseNumber(argv[0], UINT64_MAX, &opcode)) {
    fprintf(stderr, "kemo-client: raw needs a message OPCODE (a number)\n");
    return kExitUsage;
  }
  ArchiveObj *request = nullptr;
  char err[ARCHIVE_TEXT_ERR_LEN];
  if (archiveFromWords(argv + 1, argc - 1, &request, err, sizeof(err)) != 0) {
    fprintf(stderr, "kemo-client: %s\n", err);
    return kExitUsage;
  }
  if (kemoClientOpen(options.sid, nullptr, nullptr) != 0) {
    fprintf(stderr, "kemo-client: cannot join the message bus (the node's log tells why)\n");
    freeArchiveObj(request);
    return kExitBus;
  }
  uint16_t node = options.hasNode ? options.node : getLocalNodeId();
  KemoClientReply reply{};
  int32_t status = kemoClientRequest(node, opcode, request, options.timeout, &reply);
  freeArchiveObj(request);
  int exitStatus = kExitReply;
  std::string text;
  if (status == 0) {
    text = "reply opcode=" + std::to_string(reply.opcode) +
           " result=" + (reply.hasResult ? std::to_string(reply.result) : std::string("none")) + "\n";
    if (archiveToText(reply.archive, &text) != 0) {
      text += "(the reply cannot be printed)\n";
    }
    fputs(text.c_str(), stdout);
  } else {
    exitStatus = failedRequest(status, node, reply.opcode, reply.length);
  }
  kemoClientReplyFree(&reply);
  kemoClientClose();
  return exitStatus;
}

// Prints one message: "message opcode=N from=NODE.SID.MODULE [site="..."]",
// then its lines: publications and their notices decoded, any other message
// as its operations. Acknowledges with 0, or -1 when it is not an archive.
int32_t messageText(const KemoClientMessage *m, std::string *out) {
  std::string &text = *out;
  text = "message opcode=" + std::to_string(m->opcode) + " from=" + std::to_string(m->srcNodeId) + "." +
         std::to_string(m->srcSid) + "." + std::to_string(m->srcModuleId);
  if (strcmp(m->site, RPM_LOCAL_SITE) != 0) {
    text += std::string(" site=\"") + m->site + "\"";
  }
  int32_t result = 0;
  if (m->archive == nullptr) {
    text += " not an archive (" + std::to_string(m->length) + " bytes)\n";
    result = -1;
  } else {
    text += "\n";
    printServerMessage(m->opcode, m->archive, &text);
  }
  return result;
}

int32_t printMessage(const KemoClientMessage *m, void *) {
  std::string text;
  int32_t result = messageText(m, &text);
  std::lock_guard<std::mutex> guard(s_printLock);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  return result;
}

// Blocks SIGTERM, SIGINT and SIGHUP in this thread before the bus starts its
// threads (they inherit the mask), so that only a sigwait takes them.
sigset_t blockStopSignals(void) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// Serves the client endpoint until SIGTERM, SIGINT or SIGHUP.
int runListen(const ClientOptions &options, const ClientCommand &, int argc, char **) {
  if (argc != 0) {
    fprintf(stderr, "kemo-client: listen takes no arguments\n");
    return kExitUsage;
  }
  sigset_t stop = blockStopSignals();
  if (kemoClientOpen(options.sid, printMessage, nullptr) != 0) {
    fprintf(stderr, "kemo-client: cannot serve the client endpoint (the node's log tells why)\n");
    return kExitBus;
  }
  {
    std::lock_guard<std::mutex> guard(s_printLock);
    printf("listening node=%u sid=%u\n", getLocalNodeId(), options.sid);
    fflush(stdout);
  }
  int sig = 0;
  sigwait(&stop, &sig);
  kemoClientClose();
  return kExitReply;
}

// The archive request of a parsed command; its reply decoded.
int sendArchiveRequest(const ClientOptions &options, const ClientRequest &request, uint16_t node) {
  if (request.kind == ClientRequestKind::SET) {
    initSeriIdModule();  // a fresh counter, or two runs in one second send the same serial id
  }
  ArchiveObj *payload = nullptr;
  if (buildClientRequest(&request, getLocalNodeId(), options.sid, &payload) != 0) {
    fprintf(stderr, "kemo-client: the request cannot be built (the node's log tells why)\n");
    return kExitUsage;
  }
  // Each send carries the same bytes: a write sent again keeps its serial
  // id, as a client resending after a lost answer does.
  int exitStatus = kExitReply;
  for (uint32_t send = 0; send < options.sends && exitStatus == kExitReply; send++) {
    KemoClientReply reply{};
    int32_t status = kemoClientRequest(node, request.opcode, payload, options.timeout, &reply);
    if (status == 0) {
      std::string text;
      if (printReply(reply.opcode, reply.archive, &text) != 0) {
        exitStatus = kExitBadReply;
      }
      fputs(text.c_str(), stdout);
    } else {
      exitStatus = failedRequest(status, node, reply.opcode, reply.length);
    }
    kemoClientReplyFree(&reply);
  }
  freeArchiveObj(payload);
  return exitStatus;
}

// The 16-byte session message; its answer decoded.
int sendSessionRequest(const ClientOptions &options, const ClientRequest &request, uint16_t node) {
  KemoClientBytesReply reply{};
  int32_t status = kemoClientRequestBytes(node, request.opcode, &request.session, sizeof(request.session),
                                          options.timeout, &reply);
  if (status != 0) {
    return failedRequest(status, node, reply.opcode, static_cast<uint32_t>(reply.bytes.size()));
  }
  std::string text;
  if (printSessionReply(reply.opcode, reply.bytes.data(), static_cast<uint32_t>(reply.bytes.size()), &text) !=
      0) {
    fprintf(stderr, "kemo-client: reply opcode=%llu of %zu bytes is not a session answer\n",
            static_cast<unsigned long long>(reply.opcode), reply.bytes.size());
    return kExitBadReply;
  }
  fputs(text.c_str(), stdout);
  return kExitReply;
}

// A request command: nothing is sent unless every word parses.
int runRequest(const ClientOptions &options, const ClientCommand &command, int argc, char **argv) {
  ClientRequest request;
  char err[CLIENT_REQUEST_ERR_LEN];
  if (parseClientRequest(command.kind, argc, argv, &request, err, sizeof(err)) != 0) {
    fprintf(stderr, "kemo-client: %s: %s\n", command.name, err);
    return kExitUsage;
  }
  if (kemoClientOpen(options.sid, nullptr, nullptr) != 0) {
    fprintf(stderr, "kemo-client: cannot join the message bus (the node's log tells why)\n");
    return kExitBus;
  }
  uint16_t node = options.hasNode ? options.node : getLocalNodeId();
  int exitStatus = isSessionRequest(request.kind) ? sendSessionRequest(options, request, node)
                                                  : sendArchiveRequest(options, request, node);
  kemoClientClose();
  return exitStatus;
}

// Holds a session as a client library does: joins, then keeps every 2 s with
// the epoch it holds (checked by the master); a reset (2) makes the next
// message a join again. Prints every answer as session-keep does, until
// SIGTERM, SIGINT or SIGHUP.
int runSessionHold(const ClientOptions &options, const ClientCommand &command, int argc, char **argv) {
  ClientRequest join;
  char err[CLIENT_REQUEST_ERR_LEN];
  if (parseClientRequest(command.kind, argc, argv, &join, err, sizeof(err)) != 0) {
    fprintf(stderr, "kemo-client: %s: %s\n", command.name, err);
    return kExitUsage;
  }
  sigset_t stop = blockStopSignals();
  if (kemoClientOpen(options.sid, nullptr, nullptr) != 0) {
    fprintf(stderr, "kemo-client: cannot join the message bus (the node's log tells why)\n");
    return kExitBus;
  }
  uint16_t node = options.hasNode ? options.node : getLocalNodeId();
  constexpr uint32_t kJoined = 1;
  constexpr uint32_t kKept = 4;
  constexpr time_t kKeepSeconds = 2;
  ClientSessionMsg next = join.session;
  for (;;) {
    KemoClientBytesReply reply{};
    int32_t status = kemoClientRequestBytes(node, join.opcode, &next, sizeof(next), options.timeout, &reply);
    std::string text;
    if (status == 0 && reply.bytes.size() == sizeof(ClientSessionAck) &&
        printSessionReply(reply.opcode, reply.bytes.data(), sizeof(ClientSessionAck), &text) == 0) {
      ClientSessionAck answer;
      memcpy(&answer, reply.bytes.data(), sizeof(answer));
      if (answer.result == kJoined || answer.result == kKept) {
        next = ClientSessionMsg{0, 1, CLIENT_SESSION_KEEP, answer.sessionEpoch};
      } else {
        next = join.session;
      }
    } else {
      text = "session none\n";  // no answer: the same message again
    }
    fputs(text.c_str(), stdout);
    fflush(stdout);
    timespec wait{kKeepSeconds, 0};
    if (sigtimedwait(&stop, nullptr, &wait) > 0) {
      break;
    }
  }
  kemoClientClose();
  return kExitReply;
}

// ---- follow -------------------------------------------------------------------------------

constexpr uint64_t kMsgSessionOpcode = 66;
constexpr uint64_t kMsgPublicationOpcode = 16;
constexpr int32_t kSubStaleEpoch = 92;  // resubscription: another session's epoch
constexpr int32_t kSubTooFar = 89;      // resubscription: too far behind the log
constexpr int32_t kRefusePublication = -1;
constexpr uint32_t kSessionJoined = 1;
constexpr uint32_t kSessionKept = 4;
constexpr time_t kKeepSeconds = 2;

// The tables followed; their versions are written by the bus threads'
// message callback and the main thread, under s_followLock. The list and the
// table names never change after the start, so requests may point into them.
std::mutex s_followLock;
std::vector<FollowedTable> s_followed;

void printLine(const std::string &text) {
  std::lock_guard<std::mutex> guard(s_printLock);
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

// Notes the message's versions and prints it as listen does; a publication
// of a version the client already holds (sent again after a reset or a lost
// acknowledgement) is taken but printed only as a line "repeat ...", one of a
// table whose subscription is not answered yet is refused (the server sends
// it again) and printed only as a line "refused ...". The versions a
// resubscription reports are taken under the same lock, so a message is
// either in them or printed after them.
int32_t followMessage(const KemoClientMessage *m, void *) {
  std::string text;
  int32_t result = messageText(m, &text);
  std::lock_guard<std::mutex> guard(s_followLock);
  FollowerNoted noted = followerNote(&s_followed, m->opcode, m->archive);  // none for a null archive
  if (noted.table >= 0 && m->opcode == kMsgPublicationOpcode && !noted.fresh) {
    const FollowedTable &t = s_followed[noted.table];
    text = std::string(noted.refused ? "refused" : "repeat") + " db=" + std::to_string(t.dbId) + " table=\"" +
           t.table + "\"\n";
    if (noted.refused) result = kRefusePublication;
  }
  printLine(text);
  return result;
}

// One session message to node; prints the answer. False when none came.
bool followSession(const ClientOptions &options, uint16_t node, const ClientSessionMsg &msg,
                   ClientSessionAck *answer) {
  KemoClientBytesReply reply{};
  int32_t status =
      kemoClientRequestBytes(node, kMsgSessionOpcode, &msg, sizeof(msg), options.timeout, &reply);
  if (status != 0 || reply.bytes.size() != sizeof(ClientSessionAck)) {
    printLine("session none node=" + std::to_string(node) + "\n");
    return false;
  }
  memcpy(answer, reply.bytes.data(), sizeof(*answer));
  printLine("session result=" + std::to_string(answer->result) +
            " epoch=" + std::to_string(answer->sessionEpoch) + " node=" + std::to_string(node) + "\n");
  return true;
}

// Sends a subscription request and prints its reply: the reply's first
// operation, or none (status != 0).
int32_t followRequest(const ClientOptions &options, uint16_t node, const ClientRequest &request,
                      KemoClientReply *reply) {
  ArchiveObj *payload = nullptr;
  if (buildClientRequest(&request, getLocalNodeId(), options.sid, &payload) != 0) {
    return KEMO_CLIENT_REFUSED;
  }
  int32_t status = kemoClientRequest(node, request.opcode, payload, options.timeout, reply);
  freeArchiveObj(payload);
  std::string text;
  if (status == 0) {
    (void)printReply(reply->opcode, reply->archive, &text);
    mvArchiveObjFristOperPos(reply->archive);
  } else {
    text = "no reply from node " + std::to_string(node) + ": " + noReplyText(status) + "\n";
  }
  printLine(text);
  return status;
}

// Subscribes every table not registered; false when one failed.
bool followSubscribe(const ClientOptions &options, uint16_t node) {
  for (size_t i = 0;; i++) {
    ClientRequest request;
    {
      std::lock_guard<std::mutex> guard(s_followLock);
      if (i >= s_followed.size()) return true;
      if (s_followed[i].registered) continue;
      followerSubscription(s_followed[i], &request);
    }
    KemoClientReply reply{};
    bool done = false;
    uint64_t opcode = 0;
    int32_t dbId = 0;
    const char *table = nullptr;
    uint64_t version = 0;
    uint64_t zero = 0;
    if (followRequest(options, node, request, &reply) == 0 && reply.opcode == PUB_OP_SUBSCRIBE &&
        IArchiveStartObjOper(reply.archive, &opcode) == ARCHIVE_OK && opcode == PUB_OP_SUBSCRIBE &&
        IArchivePubInfo(reply.archive, &dbId, &table, &version, &zero) == 0) {
      std::lock_guard<std::mutex> guard(s_followLock);
      followerSubscribed(&s_followed[i], version);
      done = true;
    }
    kemoClientReplyFree(&reply);
    if (!done) return false;
  }
}

enum class ResubResult { DONE, STALE, TOO_FAR, FAILED };

// Registers every registered table again with its versions and the epoch.
ResubResult followResubscribe(const ClientOptions &options, uint16_t node, uint64_t epoch) {
  ClientRequest request;
  {
    std::lock_guard<std::mutex> guard(s_followLock);
    if (!followerResubscription(s_followed, epoch, &request)) return ResubResult::DONE;
  }
  KemoClientReply reply{};
  int32_t status = followRequest(options, node, request, &reply);
  ResubResult result = ResubResult::FAILED;
  if (status == 0 && reply.hasResult && reply.opcode == PUB_OP_ALL_SUBSCRIBE) {
    if (reply.result == 0) result = ResubResult::DONE;
    if (reply.result == kSubStaleEpoch) result = ResubResult::STALE;
    if (reply.result == kSubTooFar) result = ResubResult::TOO_FAR;
  }
  kemoClientReplyFree(&reply);
  return result;
}

// The follower's session and the servers it asks.
struct Follower {
  std::vector<uint16_t> nodes;  // servers that may be master, in the order tried
  size_t at = 0;                // the one addressed now
  uint16_t cliEpoch = 0;
  uint64_t epoch = 0;        // the session's epoch, 0 without one
  bool resubscribe = false;  // the registrations must be made again under this session

  uint16_t node() const { return nodes[at]; }
  void nextNode() { at = (at + 1) % nodes.size(); }
};

// One step of the follower; true when the next step should follow at once.
bool followStep(const ClientOptions &options, Follower *f) {
  ClientSessionAck answer{};
  if (f->epoch == 0) {
    if (!followSession(options, f->node(), ClientSessionMsg{f->cliEpoch, 0, CLIENT_SESSION_JOIN, 0},
                       &answer)) {
      f->nextNode();  // not the master (it drops the message), or gone
      return true;
    }
    if (answer.result != kSessionJoined) return true;  // an earlier session ended: join again
    f->epoch = answer.sessionEpoch;
    std::lock_guard<std::mutex> guard(s_followLock);
    f->resubscribe = false;
    for (const FollowedTable &t : s_followed) f->resubscribe = f->resubscribe || t.registered;
  }
  if (f->resubscribe) {
    switch (followResubscribe(options, f->node(), f->epoch)) {
      case ResubResult::DONE:
        f->resubscribe = false;
        break;
      case ResubResult::STALE:
        break;  // the checked keep below ends the session (2), then a join makes a new one
      case ResubResult::TOO_FAR: {
        std::lock_guard<std::mutex> guard(s_followLock);
        for (FollowedTable &t : s_followed) t.registered = false;  // start afresh
        f->resubscribe = false;
        break;
      }
      case ResubResult::FAILED:
        break;  // again at the next step
    }
  }
  if (!f->resubscribe) (void)followSubscribe(options, f->node());
  if (!followSession(options, f->node(), ClientSessionMsg{0, 1, CLIENT_SESSION_KEEP, f->epoch}, &answer)) {
    f->epoch = 0;
    f->nextNode();
    return true;
  }
  if (answer.result != kSessionKept) {
    f->epoch = 0;  // reset: the session and its subscriptions are gone
    return true;
  }
  return false;
}

// Subscribes to the tables and prints what is published as listen does,
// while it holds a session as a client library does: a keep every 2 s with
// the epoch checked; on a reset, or when the master does not answer (then
// the next server of nodes= is asked), it joins again and resubscribes with
// the versions it has received. Until SIGTERM, SIGINT or SIGHUP.
int runFollow(const ClientOptions &options, const ClientCommand &command, int argc, char **argv) {
  Follower f;
  f.cliEpoch = static_cast<uint16_t>((getpid() % 65535) + 1);
  std::vector<FollowedTable> tables;
  for (int i = 0; i < argc; i++) {
    uint64_t v = 0;
    if (strncmp(argv[i], "cli=", 4) == 0) {
      if (!parseNumber(argv[i] + 4, UINT16_MAX, &v) || v == 0) {
        fprintf(stderr, "kemo-client: %s: bad word %s (cli=1..65535)\n", command.name, argv[i]);
        return kExitUsage;
      }
      f.cliEpoch = static_cast<uint16_t>(v);
      continue;
    }
    if (strncmp(argv[i], "nodes=", 6) == 0) {
      std::string list = argv[i] + 6;
      for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (!parseNumber(list.substr(start, end - start).c_str(), PLATFORM_MAX_NODE_ID, &v)) {
          fprintf(stderr, "kemo-client: %s: bad word %s (nodes=N,N,...)\n", command.name, argv[i]);
          return kExitUsage;
        }
        f.nodes.push_back(static_cast<uint16_t>(v));
        start = end + 1;
      }
      continue;
    }
    const char *colon = strchr(argv[i], ':');
    std::string id = colon != nullptr ? std::string(argv[i], static_cast<size_t>(colon - argv[i])) : "";
    const char *words[2] = {id.c_str(), colon != nullptr ? colon + 1 : ""};
    ClientRequest check;
    char err[CLIENT_REQUEST_ERR_LEN];
    if (colon == nullptr ||
        parseClientRequest(ClientRequestKind::SUBSCRIBE, 2, words, &check, err, sizeof(err)) != 0) {
      fprintf(stderr, "kemo-client: %s: bad word %s (DBID:TABLE)%s%s\n", command.name, argv[i],
              colon != nullptr ? ": " : "", colon != nullptr ? err : "");
      return kExitUsage;
    }
    tables.push_back(FollowedTable{check.subscriptions[0].dbId, colon + 1, false, 0, 0});
  }
  if (tables.empty()) {
    fprintf(stderr, "kemo-client: %s: expected DBID:TABLE...\n", command.name);
    return kExitUsage;
  }
  uint16_t first = options.hasNode ? options.node : getLocalNodeId();
  f.nodes.insert(f.nodes.begin(), first);
  {
    std::lock_guard<std::mutex> guard(s_followLock);
    s_followed = tables;
  }
  sigset_t stop = blockStopSignals();
  if (kemoClientOpen(options.sid, followMessage, nullptr) != 0) {
    fprintf(stderr, "kemo-client: cannot serve the client endpoint (the node's log tells why)\n");
    return kExitBus;
  }
  printLine("following node=" + std::to_string(getLocalNodeId()) + " sid=" + std::to_string(options.sid) +
            "\n");
  for (;;) {
    timespec wait{followStep(options, &f) ? 0 : kKeepSeconds, 0};
    if (sigtimedwait(&stop, nullptr, &wait) > 0) break;
  }
  kemoClientClose();
  return kExitReply;
}

}  // namespace

int main(int argc, char **argv) {
  ClientOptions options{false, 0, KEMO_CLIENT_DEFAULT_SID, KEMO_CLIENT_DEFAULT_TIMEOUT, 1};
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const char *name = argv[i];
    if (strcmp(name, "--help") == 0) {
      usage(stdout);
      return kExitReply;
    }
    uint64_t v = 0;
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(name, "--node") == 0 && parseNumber(value, PLATFORM_MAX_NODE_ID, &v)) {
      options.hasNode = true;
      options.node = static_cast<uint16_t>(v);
    } else if (strcmp(name, "--sid") == 0 && parseNumber(value, CLUSTER_INVALID_ID - 1, &v)) {
      options.sid = static_cast<uint16_t>(v);
    } else if (strcmp(name, "--timeout") == 0 && parseNumber(value, UINT32_MAX, &v) && v > 0) {
      options.timeout = static_cast<uint32_t>(v);
    } else if (strcmp(name, "--send") == 0 && parseNumber(value, 10, &v) && v > 0) {
      options.sends = static_cast<uint32_t>(v);
    } else {
      fprintf(stderr, "kemo-client: bad option %s %s\n", name, value == nullptr ? "" : value);
      usage(stderr);
      return kExitUsage;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return kExitUsage;
  }
  for (const ClientCommand &c : s_commands) {
    if (strcmp(argv[i], c.name) == 0) {
      return c.run(options, c, argc - i - 1, argv + i + 1);
    }
  }
  fprintf(stderr, "kemo-client: unknown command %s\n", argv[i]);
  usage(stderr);
  return kExitUsage;
}
