// kemo-diag: the operator's client of the local diagnose channel. Logs in to
// the relay on 127.0.0.1, optionally attaches to an application, sends one
// command line, prints the output until the done message, and logs out.
// One thread; the relay's answers are polled with the datagram layer.
//
//   kemo-diag [-p PORT] [-t SECONDS] [-a APPID] COMMAND [ARG...]
//
// Exit status: 0 the command ended, 1 login refused or unanswered, 2 no
// answer within the time-out, 3 attach refused, 64 usage.
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/diag_datagram.h"

namespace {

// Carries one command line through a short exchange over a single UDP socket, with a Session
// holding the state that the steps share. main parses the options, opens the socket and calls
// login, which stores the client id that sendTo puts into each later message. runLine then sends
// the words and acts on what receive returns; an attach goes through the same runLine and leaves
// the application id in the Session for the next command. The order matters: before login a
// message carries client id 0, and before an attach it carries agent id 0.
enum : int { EXIT_DONE = 0, EXIT_LOGIN = 1, EXIT_TIMEOUT = 2, EXIT_ATTACH = 3, EXIT_USAGE = 64 };

constexpr uint64_t kAliveEveryMs = 3000;  // well inside the relay's 10 s expiry
constexpr uint64_t kLogoutWaitMs = 1000;

// main starts it zeroed, and zero has a meaning: clientId 0 is not logged in, which holds back the
// keep-alives in receive and the logout in main; attached 0 is no application, which -a cannot ask
// for because its lowest value is 1.
struct Session {
  DiagSocket sock;
  struct sockaddr_in relay;
  uint32_t clientId;
  uint32_t attached;
  uint64_t timeoutMs;
  // Time of the login answer or of the last keep-alive; other messages do not move it.
  uint64_t lastAliveMs;
};

void usage(FILE *out) {
  fprintf(out,
          "usage: kemo-diag [-p PORT] [-t SECONDS] [-a APPID] COMMAND [ARG...]\n"
          "  -p PORT     relay port on 127.0.0.1 (default %u)\n"
          "  -t SECONDS  how long to wait for each answer (default 10)\n"
          "  -a APPID    attach to this application before the command\n"
          "Relay commands: ls, attach APPID, help. Other commands go to the attached application.\n",
          DIAG_RELAY_PORT);
}

// Decimal text in [low, high], else false.
bool parseNumber(const char *text, unsigned long low, unsigned long high, unsigned long *value) {
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value; asking
  // for a digit first rules out both, and the empty string too.
  if (text[0] < '0' || text[0] > '9') {
    return false;
  }
  // strtoul reports overflow through errno but does not clear it on success, so an old error would
  // reject good input.
  errno = 0;
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) {
    return false;
  }
  *value = v;
  return true;
}

// Precondition: data fits DIAG_MAX_DATA_LEN, as neither the 16-bit length nor the copy checks it.
// runLine tests the size first, and a prompt's answer is bounded by its line buffer.
bool sendTo(Session *s, uint8_t type, uint8_t option, const std::string &data = "") {
  DiagMsgBuf msg;
  diag_initMsgHead(&msg.head);
  msg.head.msgType = type;
  msg.head.msgOption = option;
  msg.head.clientId = s->clientId;
  msg.head.agentId = s->attached;
  msg.head.dataLen = static_cast<uint16_t>(data.size());
  memcpy(msg.data, data.data(), data.size());
  return diag_sendSocket(&s->sock, &s->relay, &msg.head) == 0;
}

// The next datagram from the relay within waitMs; keeps the login alive meanwhile.
bool receive(Session *s, DiagMsgBuf *msg, uint64_t waitMs) {
  // The deadline is fixed on entry, so keep-alives and datagrams from other senders do not extend
  // it.
  uint64_t until = diag_getmillisec() + waitMs;
  while (diag_getmillisec() < until) {
    if (s->clientId != 0 && diag_getmillisec() - s->lastAliveMs >= kAliveEveryMs) {
      (void)sendTo(s, DIAG_MSG_ALIVE, DIAG_ALIVE_CLIENT);
      s->lastAliveMs = diag_getmillisec();
    }
    struct sockaddr_in from;
    // A result of 0 means the addresses match; a datagram from another sender is dropped and the
    // wait goes on.
    if (diag_recvSocket(&s->sock, &from, msg, false) == 0 && diag_isSocketAddrEqual(&from, &s->relay) == 0) {
      return true;
    }
  }
  return false;
}

// The request goes out with client id 0, and the relay's answer supplies the real one. Messages of
// other kinds are skipped, each giving the wait its full time-out again.
int login(Session *s) {
  if (!sendTo(s, DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN)) {
    fprintf(stderr, "kemo-diag: cannot send to the relay on port %u\n", ntohs(s->relay.sin_port));
    return EXIT_LOGIN;
  }
  DiagMsgBuf answer;
  while (receive(s, &answer, s->timeoutMs)) {
    if (answer.head.msgType != DIAG_MSG_CONTROL) {
      continue;
    }
    if (answer.head.msgOption == DIAG_CTRL_LOGIN_OK) {
      s->clientId = answer.head.clientId;
      // Starts the keep-alive clock; left at zero, the first interval would be the whole clock
      // reading.
      s->lastAliveMs = diag_getmillisec();
      return EXIT_DONE;
    }
    if (answer.head.msgOption == DIAG_CTRL_LOGIN_REFUSED) {
      fprintf(stderr, "kemo-diag: login refused by the relay (all client places taken)\n");
      return EXIT_LOGIN;
    }
  }
  fprintf(stderr, "kemo-diag: no answer from the relay on port %u\n", ntohs(s->relay.sin_port));
  return EXIT_LOGIN;
}

// Best effort: a failed send or a missing confirmation is dropped, and main keeps the exit status
// it already has. Other messages arriving meanwhile are read and discarded.
void logout(Session *s) {
  if (!sendTo(s, DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGOUT)) {
    return;
  }
  DiagMsgBuf answer;
  while (receive(s, &answer, kLogoutWaitMs)) {
    if (answer.head.msgType == DIAG_MSG_CONTROL && answer.head.msgOption == DIAG_CTRL_LOGOUT_DONE) {
      return;
    }
  }
}

// Answers a prompt with one line of standard input.
void answerPrompt(Session *s, const DiagMsgBuf &prompt) {
  fwrite(prompt.data, 1, prompt.head.dataLen, stdout);
  fflush(stdout);
  char line[DIAG_PROMPT_INPUT_LEN] = {};
  // End of input counts as an empty answer, so a reply still goes out.
  if (fgets(line, sizeof(line), stdin) == nullptr) {
    line[0] = '\0';
  }
  line[strcspn(line, "\n")] = '\0';
  (void)sendTo(s, DIAG_MSG_PROMPT, DIAG_PROMPT_INPUT, std::string(line) + '\0');
}

// Sends one command line and prints what comes back until the done message.
int runLine(Session *s, const std::vector<std::string> &args, bool *attachRefused) {
  // Each word ends in a zero byte, so blanks inside a word survive: "attach" and "7" become 9
  // bytes, 6 + 1 + 1 + 1.
  std::string data;
  for (const std::string &a : args) {
    data += a;
    data.push_back('\0');
  }
  if (data.size() > DIAG_MAX_DATA_LEN) {
    fprintf(stderr, "kemo-diag: the command line is longer than %u bytes\n", DIAG_MAX_DATA_LEN);
    return EXIT_USAGE;
  }
  if (!sendTo(s, DIAG_MSG_CMD, DIAG_CMD_DIAGNOSE, data)) {
    fprintf(stderr, "kemo-diag: cannot send to the relay\n");
    return EXIT_TIMEOUT;
  }
  DiagMsgBuf msg;
  // The time-out limits each silence, not the whole command: any message from the relay starts it
  // again.
  while (receive(s, &msg, s->timeoutMs)) {
    switch (msg.head.msgType) {
      case DIAG_MSG_DATA:
        fwrite(msg.data, 1, msg.head.dataLen, stdout);
        break;
      case DIAG_MSG_PROMPT:
        if (msg.head.msgOption == DIAG_PROMPT_ASK) {
          answerPrompt(s, msg);
        }
        break;
      case DIAG_MSG_CONTROL:
        if (msg.head.msgOption == DIAG_CTRL_ATTACH_OK) {
          s->attached = msg.head.agentId;
        } else if (msg.head.msgOption == DIAG_CTRL_ATTACH_REFUSED) {
          *attachRefused = true;
        }
        break;
      case DIAG_MSG_CMD:
        if (msg.head.msgOption == DIAG_CMD_DONE) {
          fflush(stdout);
          // Only says that the done message came. A refused attach ends this way too, so the
          // caller has to look at *attachRefused.
          return EXIT_DONE;
        }
        break;
      default:
        break;
    }
  }
  fflush(stdout);
  fprintf(stderr, "kemo-diag: no answer within %llu s\n",
          static_cast<unsigned long long>(s->timeoutMs / 1000));
  return EXIT_TIMEOUT;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long port = DIAG_RELAY_PORT;
  unsigned long seconds = 10;
  unsigned long appId = 0;
  bool attach = false;
  int option;
  // The leading + stops getopt at the first word that is not an option, so in "-t 5 ls -x" the -x
  // stays with the command.
  while ((option = getopt(argc, argv, "+p:t:a:h")) != -1) {
    switch (option) {
      case 'p':
        if (!parseNumber(optarg, 1, 65535, &port)) {
          fprintf(stderr, "kemo-diag: bad port: %s\n", optarg);
          return EXIT_USAGE;
        }
        break;
      case 't':
        if (!parseNumber(optarg, 1, 3600, &seconds)) {
          fprintf(stderr, "kemo-diag: bad time-out: %s\n", optarg);
          return EXIT_USAGE;
        }
        break;
      case 'a':
        if (!parseNumber(optarg, 1, 2147483647UL, &appId)) {
          fprintf(stderr, "kemo-diag: bad application id: %s\n", optarg);
          return EXIT_USAGE;
        }
        attach = true;
        break;
      case 'h':
        usage(stdout);
        return EXIT_DONE;
      default:
        usage(stderr);
        return EXIT_USAGE;
    }
  }
  if (optind >= argc) {
    usage(stderr);
    return EXIT_USAGE;
  }
  std::vector<std::string> command(argv + optind, argv + argc);

  Session s = {};
  s.timeoutMs = seconds * 1000;
  if (diag_initSocket(&s.sock, 0) != 0 || diag_initSocketAddr(&s.relay, static_cast<uint16_t>(port)) != 0) {
    fprintf(stderr, "kemo-diag: cannot open a UDP socket on 127.0.0.1\n");
    return EXIT_LOGIN;
  }
  int rc = login(&s);
  if (rc == EXIT_DONE && attach) {
    bool refused = false;
    rc = runLine(&s, {"attach", std::to_string(appId)}, &refused);
    // Besides the refusal flag, the id must match, which catches a done message that came without
    // any attach answer.
    if (rc == EXIT_DONE && (refused || s.attached != appId)) {
      rc = EXIT_ATTACH;
    }
  }
  if (rc == EXIT_DONE) {
    bool refused = false;
    rc = runLine(&s, command, &refused);
  }
  // Reached after a time-out or a refused attach as well; the id is still 0 only when login
  // failed.
  if (s.clientId != 0) {
    logout(&s);
  }
  diag_closeSocket(&s.sock);
  return rc;
}
