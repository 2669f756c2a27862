// kemo-client: the command-line client of the kemo servers. One command per
// run, looked up in s_commands: "raw" sends one request built from an
// operation list and prints the reply, "listen" prints what servers send to
// this client. Main thread plus the bus library's threads; listen's output is
// written under s_printLock. Usage and exit statuses: tools/README.md.
#include "tools/client/archive_text.h"
#include "tools/client/kemo_client.h"

#include "syslib/archive/archive.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kExitReply = 0;     // a reply came (whatever its result)
constexpr int kExitNoReply = 1;   // time-out, unreachable server, lost connection
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitBus = 3;       // cannot join the bus, or the send was refused
constexpr int kExitBadReply = 4;  // a reply that is not an archive

struct ClientOptions {
  bool hasNode;
  uint16_t node;  // destination server's node (default: this node)
  uint16_t sid;
  uint32_t timeout;
};

struct ClientCommand {
  const char *name;
  const char *args;
  const char *help;
  int (*run)(const ClientOptions &options, int argc, char **argv);
};

int runRaw(const ClientOptions &options, int argc, char **argv);
int runListen(const ClientOptions &options, int argc, char **argv);

constexpr ClientCommand s_commands[] = {
    {"raw", "OPCODE [OPS...]", "send one request to the server, print its reply", runRaw},
    {"listen", "", "print every message servers send to this client, acknowledge each",
     runListen},
};

std::mutex s_printLock;  // one message's lines stay together

void usage(FILE *to) {
  fprintf(to, "usage: kemo-client [--node N] [--sid S] [--timeout SEC] COMMAND [ARGS...]\n");
  for (const ClientCommand &c : s_commands) {
    fprintf(to, "  %-8s %-16s %s\n", c.name, c.args, c.help);
  }
  fprintf(to,
          "OPS: op=OPCODE starts an operation; TAG:TYPE=VALUE puts an item (types str, u8, u16,\n"
          "u32, u64, i8, i16, i32, i64, blob; blob values hex:DIGITS). See tools/README.md.\n");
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
    case RPM_ERR_TIMEOUT: return "time-out";
    case RPM_ERR_UNREACHABLE: return "no such server";
    case RPM_ERR_PEER_GONE: return "connection to the server lost";
    case RPM_ERR_SHUTDOWN: return "bus shut down";
    default: return "failed";
  }
}

int runRaw(const ClientOptions &options, int argc, char **argv) {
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
           " result=" + (reply.hasResult ? std::to_string(reply.result) : std::string("none")) +
           "\n";
    if (archiveToText(reply.archive, &text) != 0) {
      text += "(the reply cannot be printed)\n";
    }
    fputs(text.c_str(), stdout);
  } else if (status == KEMO_CLIENT_BAD_REPLY) {
    fprintf(stderr, "kemo-client: reply opcode=%llu of %u bytes is not an archive\n",
            static_cast<unsigned long long>(reply.opcode), reply.length);
    exitStatus = kExitBadReply;
  } else if (status == KEMO_CLIENT_REFUSED) {
    fprintf(stderr, "kemo-client: the bus refused the request to node %u\n", node);
    exitStatus = kExitBus;
  } else {
    fprintf(stderr, "kemo-client: no reply from node %u: %s (%d)\n", node, noReplyText(status),
            status);
    exitStatus = kExitNoReply;
  }
  kemoClientReplyFree(&reply);
  kemoClientClose();
  return exitStatus;
}

// Prints one message: "message opcode=N from=NODE.SID.MODULE [site="..."]",
// then its operations. Acknowledges with 0, or -1 when it is not an archive.
int32_t printMessage(const KemoClientMessage *m, void *) {
  std::string text = "message opcode=" + std::to_string(m->opcode) + " from=" +
                     std::to_string(m->srcNodeId) + "." + std::to_string(m->srcSid) + "." +
                     std::to_string(m->srcModuleId);
  if (strcmp(m->site, RPM_LOCAL_SITE) != 0) {
    text += std::string(" site=\"") + m->site + "\"";
  }
  int32_t result = 0;
  if (m->archive == nullptr) {
    text += " not an archive (" + std::to_string(m->length) + " bytes)\n";
    result = -1;
  } else {
    text += "\n";
    if (archiveToText(m->archive, &text) != 0) {
      text += "(the message cannot be printed)\n";
    }
  }
  std::lock_guard<std::mutex> guard(s_printLock);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  return result;
}

// Serves the client endpoint until SIGTERM, SIGINT or SIGHUP.
int runListen(const ClientOptions &options, int argc, char **) {
  if (argc != 0) {
    fprintf(stderr, "kemo-client: listen takes no arguments\n");
    return kExitUsage;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the bus's threads inherit it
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

}  // namespace

int main(int argc, char **argv) {
  ClientOptions options{false, 0, KEMO_CLIENT_DEFAULT_SID, KEMO_CLIENT_DEFAULT_TIMEOUT};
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
      return c.run(options, argc - i - 1, argv + i + 1);
    }
  }
  fprintf(stderr, "kemo-client: unknown command %s\n", argv[i]);
  usage(stderr);
  return kExitUsage;
}
