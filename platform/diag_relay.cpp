// Diagnose relay: the socket on 127.0.0.1:6002, the client and agent tables,
// the relay's own commands and the forwarding between clients and agents.
// After start the relay thread alone owns g_sys_server and handles one
// datagram at a time inside a flow-monitor span, so no lock is taken.
// An id is bound to an address only by a login or by an Alive message for an
// id without a live entry; a live id is never taken over from another address.
#include "platform/diag_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "platform/dbg_log.h"
#include "platform/diag_datagram.h"
#include "platform/druk_os.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/qolm/qolm_agent.h"

#define KEMO_LOG_MODULE KEMO_PID_DIAGNOSE

namespace {

// ENTRY_UNUSED has to stay 0 because the start zero-fills the tables. The lookups treat UNUSED and
// DEAD alike as free slots.
enum : int32_t { ENTRY_UNUSED = 0, ENTRY_ALIVE = 1, ENTRY_DEAD = 2 };

// A login sets clientId from the source port, but an entry made by an Alive message takes the id
// that message carries. attachedId is not cleared when the agent dies, so forwarding resumes once
// an agent with that id is alive again.
struct DiagClientEntry {
  struct sockaddr_in addr;  // where the client sends from
  uint64_t lastAlive;       // diag_getmillisec
  int32_t state;
  int32_t clientId;    // the UDP port it logged in from
  int32_t attachedId;  // application id; 0 = not attached
};

// Marking an entry dead changes only its state; the logout still logs appName from it afterwards.
struct DiagAgentEntry {
  struct sockaddr_in addr;
  uint64_t lastAlive;
  int32_t state;
  int32_t appId;
  char appName[DIAG_NAME_LEN];
};

// Two buffers are needed: printing fills output while message still holds the client id and
// command being handled. Control answers, in contrast, are sent from message itself.
struct DiagRelayState {
  DiagSocket sock;
  DiagClientEntry clients[DIAG_RELAY_MAX_CLIENTS];
  DiagAgentEntry agents[DIAG_RELAY_MAX_AGENTS];
  struct sockaddr_in peer;  // sender of the datagram being handled
  DiagMsgBuf message;       // the datagram being handled
  DiagMsgBuf output;        // the relay's own output datagram
  DiagArgs args;            // the command line being handled
};

constexpr uint32_t kFlowModule = KEMO_PID_DIAGNOSE;
constexpr uint32_t kFlowId = 0;

DiagRelayState g_sys_server;

// Differs from s_relayPort when it is 0: the system then picks the port, and only s_relayPort
// learns which.
std::atomic<uint16_t> s_bindPort{DIAG_RELAY_PORT};   // the port the next start binds
std::atomic<uint16_t> s_relayPort{DIAG_RELAY_PORT};  // the port the running relay holds
std::atomic<bool> s_stopRelay{false};
// Set before the thread is created and cleared by the thread as its last act, so false means that
// nobody uses the socket any more.
std::atomic<bool> s_relayRunning{false};

int32_t diag_serverHandleMsgControl(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from);
int32_t diag_serverHandleMsgCmd(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from);
int32_t diag_serverHandleMsgData(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from);
int32_t diag_serverHandleMsgAlive(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from);
int32_t diag_serverHandleMsgPrompt(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *from);
int32_t diag_serverCmd_ls(void *owner, int32_t argc, char **argv);
int32_t diag_serverCmd_attach(void *owner, int32_t argc, char **argv);
int32_t diag_serverCmd_help(void *owner, int32_t argc, char **argv);

// The row with a null handler closes the table and must stay last.
const DiagMsgHandleRow g_serverMsgHandleTable[] = {
    {DIAG_MSG_CONTROL, diag_serverHandleMsgControl}, {DIAG_MSG_CMD, diag_serverHandleMsgCmd},
    {DIAG_MSG_DATA, diag_serverHandleMsgData},       {DIAG_MSG_ALIVE, diag_serverHandleMsgAlive},
    {DIAG_MSG_PROMPT, diag_serverHandleMsgPrompt},   {0, nullptr},
};

// Names must be lower case, because the typed command word is lowered before the lookup. The row
// with the empty name ends the table, also for the help listing.
const DiagInnerCmdRow g_serverCmdHandleTable[] = {
    {"ls", "list Id of registed App", diag_serverCmd_ls},
    {"attach", "attach to a running AppId", diag_serverCmd_attach},
    {"help", "show help information", diag_serverCmd_help},
    {"", "", nullptr},
};

DiagRelayState *relayOf(void *owner) { return static_cast<DiagRelayState *>(owner); }

// ---- tables ----------------------------------------------------------------------

// The alive entry of id, or null; *freeEntry gets the last free entry met
// before the scan stopped.
DiagClientEntry *diag_serverGetClientInfo(DiagRelayState *s, uint32_t id, DiagClientEntry **freeEntry) {
  if (freeEntry != nullptr) {
    *freeEntry = nullptr;
  }
  // Without a match the scan runs to the end and each free slot replaces the one before: if slots
  // 1 and 3 of four are free, slot 3 is handed out. After a match *freeEntry is of no use to the
  // caller.
  for (DiagClientEntry &e : s->clients) {
    if (e.state == ENTRY_ALIVE) {
      if (static_cast<uint32_t>(e.clientId) == id) {
        return &e;
      }
    } else if (freeEntry != nullptr) {
      *freeEntry = &e;
    }
  }
  return nullptr;
}

// The alive entry of id, or null; *freeEntry gets the first free entry, so
// agents fill the table from the front.
DiagAgentEntry *diag_serverGetAgentInfo(DiagRelayState *s, uint32_t id, DiagAgentEntry **freeEntry) {
  if (freeEntry != nullptr) {
    *freeEntry = nullptr;
  }
  // Here the first free slot is kept: with slots 1 and 3 of four free, slot 1 is handed out. The
  // scan still goes on, since the id may be alive further back.
  for (DiagAgentEntry &e : s->agents) {
    if (e.state == ENTRY_ALIVE) {
      if (static_cast<uint32_t>(e.appId) == id) {
        return &e;
      }
    } else if (freeEntry != nullptr && *freeEntry == nullptr) {
      *freeEntry = &e;
    }
  }
  return nullptr;
}

// The client a client message is taken from: the alive entry of id, and only
// when the message came from that entry's address.
DiagClientEntry *clientOfSender(DiagRelayState *s, uint32_t id) {
  DiagClientEntry *e = diag_serverGetClientInfo(s, id, nullptr);
  // The address comparison yields 0 for equal addresses, so the test reads the opposite way from
  // its name.
  return e != nullptr && diag_isSocketAddrEqual(&e->addr, &s->peer) == 0 ? e : nullptr;
}

// Knowing an agent's id is not enough to log it out or to send output in its name; the datagram
// must also come from the address bound to that id.
DiagAgentEntry *agentOfSender(DiagRelayState *s, uint32_t id) {
  DiagAgentEntry *e = diag_serverGetAgentInfo(s, id, nullptr);
  return e != nullptr && diag_isSocketAddrEqual(&e->addr, &s->peer) == 0 ? e : nullptr;
}

void copyAppName(DiagAgentEntry *e, const DiagMsgBuf *msg) {
  // The data is NUL-terminated by the receive; longer names are cut to the field.
  if (strncpy_s(e->appName, sizeof(e->appName), msg->data, sizeof(e->appName) - 1) != EOK_S) {
    // A failed copy leaves an empty name instead of the one a former holder of the slot left
    // behind.
    e->appName[0] = '\0';
  }
}

void diag_serverCheckClientAlive(DiagRelayState *s, uint64_t now) {
  for (DiagClientEntry &e : s->clients) {
    // An entry exactly at the expiry age is still kept. Adding on the left avoids now - lastAlive,
    // which would wrap to a huge age if lastAlive were the later of the two.
    if (e.state == ENTRY_ALIVE && e.lastAlive + DIAG_ALIVE_EXPIRY_MS < now) {
      e.state = ENTRY_DEAD;
    }
  }
}

void diag_serverCheckAgentAlive(DiagRelayState *s, uint64_t now) {
  for (DiagAgentEntry &e : s->agents) {
    if (e.state == ENTRY_ALIVE && e.lastAlive + DIAG_ALIVE_EXPIRY_MS < now) {
      e.state = ENTRY_DEAD;
    }
  }
}

// Reads the clock once, so both tables are judged against the same moment.
void diag_serverCheckAlive(DiagRelayState *s) {
  uint64_t now = diag_getmillisec();
  diag_serverCheckClientAlive(s, now);
  diag_serverCheckAgentAlive(s, now);
}

// ---- output ------------------------------------------------------------------------

void diag_serverPrint(DiagRelayState *s, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Sends one datagram per call to the sender of the message being handled, whoever that is. A
// handler's lines therefore go out as separate datagrams, and each call overwrites the output
// buffer.
void diag_serverPrint(DiagRelayState *s, const char *format, ...) {
  diag_initMsgHead(&s->output.head);
  s->output.head.msgType = DIAG_MSG_DATA;
  s->output.head.msgOption = DIAG_DATA_RELAY;
  s->output.head.clientId = s->message.head.clientId;
  s->output.head.agentId = 0;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf_s(s->output.data, sizeof(s->output.data), DIAG_MAX_TEXT_LEN, format, ap);
  va_end(ap);
  // A formatting error and an empty text both end here, with nothing sent.
  if (n <= 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose vsnprintf_s fail ret(%d)", n);
    return;
  }
  s->output.head.dataLen = static_cast<uint16_t>(n);
  if (diag_sendSocket(&s->sock, &s->peer, &s->output.head) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket send fail");
  }
}

// Answers the datagram being handled by sending it back with a new Control option.
int32_t sendControlAnswer(DiagRelayState *s, uint8_t option) {
  // Overwrites the received type and option, so whoever needs the original values must read them
  // before answering. The other fields and the data go back as they then stand, which is how ids
  // set by the caller reach the peer.
  s->message.head.msgType = DIAG_MSG_CONTROL;
  s->message.head.msgOption = option;
  return diag_sendSocket(&s->sock, &s->peer, &s->message.head);
}

int32_t diag_serverSendLoginResult(DiagRelayState *s, uint8_t option) {
  int32_t rc = sendControlAnswer(s, option);
  if (rc != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "login send socket fail");
  }
  return rc;
}

// A lost answer is only logged; the attachment made by the caller stands.
void diag_serverSendAttachResult(DiagRelayState *s, uint8_t option) {
  if (sendControlAnswer(s, option) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "attach send socket fail");
  }
}

// Tells the client that its command is over when the relay ended it itself. A command that was
// forwarded is ended by the agent's own done message instead.
void diag_serverHandleClientCmdDone(DiagRelayState *s) {
  diag_initMsgHead(&s->output.head);
  s->output.head.msgType = DIAG_MSG_CMD;
  s->output.head.msgOption = DIAG_CMD_DONE;
  s->output.head.clientId = s->message.head.clientId;
  s->output.head.agentId = 0;
  if (diag_sendSocket(&s->sock, &s->peer, &s->output.head) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "normal cmd done send failed");
  }
}

// ---- control ------------------------------------------------------------------------

int32_t diag_serverClientLogin(DiagRelayState *s) {
  uint64_t now = diag_getmillisec();
  // Expiring first keeps a stale entry from refusing a new login under the same id, and makes its
  // slot available.
  diag_serverCheckClientAlive(s, now);
  // The id is the source port in host byte order, whatever id the message carries: a client
  // sending from port 40001 becomes client 40001.
  uint32_t id = ntohs(s->peer.sin_port);
  DiagClientEntry *freeEntry = nullptr;
  DiagClientEntry *alive = diag_serverGetClientInfo(s, id, &freeEntry);
  DiagClientEntry *entry = nullptr;
  // Three outcomes: an unknown id takes a free slot, or none if the table is full; a repeated
  // login from the same address reuses its entry; an id alive elsewhere leaves entry null, which
  // means refused.
  if (alive == nullptr) {
    entry = freeEntry;
  } else if (diag_isSocketAddrEqual(&alive->addr, &s->peer) == 0) {
    entry = alive;
  }  // else the id is alive at another address: refused until that one expires
  uint8_t option = DIAG_CTRL_LOGIN_REFUSED;
  if (entry != nullptr) {
    // A client may log in already attached. The id is not looked up here; forwarding checks later
    // whether that agent is alive.
    entry->attachedId = static_cast<int32_t>(s->message.head.agentId);
    entry->clientId = static_cast<int32_t>(id);
    entry->lastAlive = now;
    entry->addr = s->peer;
    entry->state = ENTRY_ALIVE;
    option = DIAG_CTRL_LOGIN_OK;
    // The answer is this same message, so the client learns its id from the head; a refusal
    // carries 0.
    s->message.head.clientId = id;
  } else {
    s->message.head.clientId = 0;
  }
  int32_t sent = diag_serverSendLoginResult(s, option);
  // Without the answer the client cannot know that it is logged in, so the slot is given up at
  // once instead of waiting for expiry. This also drops an entry that was alive before a repeated
  // login.
  if (sent != 0 && entry != nullptr) {
    entry->state = ENTRY_DEAD;
    entry->attachedId = 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "client login %s, clientId: %d",
           option == DIAG_CTRL_LOGIN_OK && sent == 0 ? "success" : "fail", static_cast<int>(id));
  return option == DIAG_CTRL_LOGIN_OK && sent == 0 ? 0 : -1;
}

int32_t diag_serverAgentLogin(DiagRelayState *s) {
  uint64_t now = diag_getmillisec();
  diag_serverCheckAgentAlive(s, now);
  // Unlike clients, agents bring their own id, so two agents can ask for the same one and the
  // address decides between them.
  uint32_t id = s->message.head.agentId;
  DiagAgentEntry *freeEntry = nullptr;
  DiagAgentEntry *alive = diag_serverGetAgentInfo(s, id, &freeEntry);
  DiagAgentEntry *entry = nullptr;
  if (alive == nullptr) {
    entry = freeEntry;
  } else if (diag_isSocketAddrEqual(&alive->addr, &s->peer) == 0) {
    entry = alive;
  }  // else another agent holds the id: refused until it expires
  uint8_t option = DIAG_CTRL_LOGIN_REFUSED;
  if (entry != nullptr) {
    entry->appId = static_cast<int32_t>(id);
    entry->lastAlive = now;
    entry->addr = s->peer;
    copyAppName(entry, &s->message);
    entry->state = ENTRY_ALIVE;
    option = DIAG_CTRL_LOGIN_OK;
  }
  int32_t sent = diag_serverSendLoginResult(s, option);
  if (sent != 0 && entry != nullptr) {
    entry->state = ENTRY_DEAD;
  }
  bool ok = option == DIAG_CTRL_LOGIN_OK && sent == 0;
  // A refused agent has no entry, so its name is then taken from the message.
  KEMO_LOG(LOG_LEVEL_INFO, "agent login %s, AppId: %d, name: %s", ok ? "success" : "fail",
           static_cast<int>(id), entry != nullptr ? entry->appName : s->message.data);
  return ok ? 0 : -1;
}

int32_t diag_serverClientLogout(DiagRelayState *s) {
  // A logout from a foreign address or for an unknown id changes no entry, yet it is answered like
  // a real one.
  DiagClientEntry *e = clientOfSender(s, s->message.head.clientId);
  if (e != nullptr) {
    e->attachedId = 0;
    e->state = ENTRY_DEAD;
  }
  int32_t sent = sendControlAnswer(s, DIAG_CTRL_LOGOUT_DONE);
  KEMO_LOG(LOG_LEVEL_INFO, "client logout %s, clientId: %d", sent == 0 ? "success" : "fail",
           static_cast<int>(s->message.head.clientId));
  return sent;
}

int32_t diag_serverAgentLogout(DiagRelayState *s) {
  DiagAgentEntry *e = agentOfSender(s, s->message.head.agentId);
  // The slot becomes free while its name stays in place for the log line below.
  if (e != nullptr) {
    e->state = ENTRY_DEAD;
  }
  int32_t sent = sendControlAnswer(s, DIAG_CTRL_LOGOUT_DONE);
  KEMO_LOG(LOG_LEVEL_INFO, "agent logout %s, AppId: %d, name: %s", sent == 0 ? "success" : "fail",
           static_cast<int>(s->message.head.agentId), e != nullptr ? e->appName : "NULL");
  return sent;
}

// msg is the relay's own message buffer and the ignored address is its peer, so the helpers take
// both from the state. An unknown option is dropped without an error here, whereas the command,
// data and prompt handlers log it and return -1.
int32_t diag_serverHandleMsgControl(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *) {
  DiagRelayState *s = relayOf(owner);
  switch (msg->head.msgOption) {
    case DIAG_CTRL_CLIENT_LOGIN:
      return diag_serverClientLogin(s);
    case DIAG_CTRL_AGENT_LOGIN:
      return diag_serverAgentLogin(s);
    case DIAG_CTRL_CLIENT_LOGOUT:
      return diag_serverClientLogout(s);
    case DIAG_CTRL_AGENT_LOGOUT:
      return diag_serverAgentLogout(s);
    default:
      return 0;
  }
}

// ---- alive ----------------------------------------------------------------------------

void diag_serverHandleClientAlive(DiagRelayState *s) {
  DiagClientEntry *freeEntry = nullptr;
  DiagClientEntry *e = diag_serverGetClientInfo(s, s->message.head.clientId, &freeEntry);
  if (e != nullptr) {
    // A foreign address neither takes over the entry nor refreshes it, so the entry still expires
    // if its real holder falls silent.
    if (diag_isSocketAddrEqual(&e->addr, &s->peer) == 0) {
      e->lastAlive = diag_getmillisec();
    }
    return;
  }
  if (freeEntry == nullptr) {
    return;
  }
  // Lets a client return without a new login, for instance after its entry expired or the relay
  // restarted. The message carries the attachment too, so that comes back with it.
  freeEntry->attachedId = static_cast<int32_t>(s->message.head.agentId);
  freeEntry->clientId = static_cast<int32_t>(s->message.head.clientId);
  freeEntry->lastAlive = diag_getmillisec();
  freeEntry->addr = s->peer;
  freeEntry->state = ENTRY_ALIVE;
}

void diag_serverHandleAgentAlive(DiagRelayState *s) {
  DiagAgentEntry *freeEntry = nullptr;
  DiagAgentEntry *e = diag_serverGetAgentInfo(s, s->message.head.agentId, &freeEntry);
  if (e != nullptr) {
    if (diag_isSocketAddrEqual(&e->addr, &s->peer) == 0) {
      e->lastAlive = diag_getmillisec();
    }
    return;
  }
  if (freeEntry == nullptr) {
    return;
  }
  freeEntry->appId = static_cast<int32_t>(s->message.head.agentId);
  freeEntry->lastAlive = diag_getmillisec();
  freeEntry->addr = s->peer;
  // The Alive message has to carry the name as well, because this may be the only source of the
  // one `ls` shows.
  copyAppName(freeEntry, &s->message);
  freeEntry->state = ENTRY_ALIVE;
}

int32_t diag_serverHandleMsgAlive(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *) {
  DiagRelayState *s = relayOf(owner);
  if (msg->head.msgOption == DIAG_ALIVE_CLIENT) {
    diag_serverHandleClientAlive(s);
  } else if (msg->head.msgOption == DIAG_ALIVE_AGENT) {
    diag_serverHandleAgentAlive(s);
  }
  // The sweep comes after the refresh, so a sender whose message arrives late but before a sweep
  // keeps its entry. No timer exists: entries expire only here and at logins, so a dead peer stays
  // listed until one of these happens.
  diag_serverCheckAlive(s);
  return 0;
}

// ---- forwarding ---------------------------------------------------------------------

int32_t diag_serverTransClientToAgent(DiagRelayState *s) {
  DiagDatagramHead *head = &s->message.head;
  DiagClientEntry *c = clientOfSender(s, head->clientId);
  if (c == nullptr) {
    diag_serverPrint(s, "Invalid client Id<%u>, please login again.\n", head->clientId);
    return -1;
  }
  if (c->attachedId == 0) {
    diag_serverPrint(s, "Please exec `attach <AppId>` first.\n");
    return -1;
  }
  // Looked up on every message, since the agent may have expired since the attach. The entry's
  // address is the destination here, so there is no sender to compare it with.
  DiagAgentEntry *a = diag_serverGetAgentInfo(s, static_cast<uint32_t>(c->attachedId), nullptr);
  if (a == nullptr) {
    diag_serverPrint(s, "Can't find attached AppId<%d>. make sure the agent is alive, and try again.\n",
                     c->attachedId);
    return -1;
  }
  // The agent is chosen by the stored attachment, not by the id the client put in its message.
  head->agentId = static_cast<uint32_t>(c->attachedId);
  if (diag_sendSocket(&s->sock, &a->addr, head) != 0) {
    diag_serverPrint(s, "Socket send failed\n");
    return -1;
  }
  return 0;
}

int32_t diag_serverTransAgentToClient(DiagRelayState *s) {
  DiagDatagramHead *head = &s->message.head;
  // Failures in this direction are at most logged; nothing is sent back to the agent.
  if (agentOfSender(s, head->agentId) == nullptr) {
    return -1;
  }
  DiagClientEntry *c = diag_serverGetClientInfo(s, head->clientId, nullptr);
  if (c == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "client Id: %d not find", static_cast<int>(head->clientId));
    return -1;
  }
  // Drops late output after a client has switched: attached to 7 and then to 9, it no longer
  // receives what agent 7 still sends.
  if (static_cast<uint32_t>(c->attachedId) != head->agentId) {
    KEMO_LOG(LOG_LEVEL_DBG, "Id: %d is not equal to attached AppId: %d", static_cast<int>(head->agentId),
             c->attachedId);
    return -1;
  }
  if (diag_sendSocket(&s->sock, &c->addr, head) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "agent done cmd send failed");
    return -1;
  }
  return 0;
}

// ---- commands -------------------------------------------------------------------------

int32_t diag_serverHandleAsServerCmd(DiagRelayState *s) {
  if (diag_getArgs(&s->message, &s->args, DIAG_ARGV_SLOTS) != 0) {
    return -1;  // a line that cannot be split runs nowhere
  }
  if (s->args.argc > 0) {
    // Only the command word is lowered, so "LS" finds "ls" while the arguments keep their case.
    diag_strToLower(s->args.argv[0]);
  }
  return diag_executeAsInnerCmd(s, g_serverCmdHandleTable, s->args.argc, s->args.argv);
}

void diag_serverHandleClientNormalCmd(DiagRelayState *s) {
  // A result of 1 means that the line is not the relay's and goes to the attached agent. Success
  // and failure both end the command here, so the client gets a done message either way.
  if (diag_serverHandleAsServerCmd(s) != 1) {
    diag_serverHandleClientCmdDone(s);
    return;
  }
  // When forwarding fails no agent will report the end, so the relay has to.
  if (diag_serverTransClientToAgent(s) != 0) {
    diag_serverHandleClientCmdDone(s);
  }
}

int32_t diag_serverHandleMsgCmd(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *) {
  DiagRelayState *s = relayOf(owner);
  switch (msg->head.msgOption) {
    case DIAG_CMD_DIAGNOSE:
    case DIAG_CMD_CLI:
      diag_serverHandleClientNormalCmd(s);
      return 0;
    case DIAG_CMD_DONE:
      return diag_serverTransAgentToClient(s);  // the agent's done message
    default:
      KEMO_LOG(LOG_LEVEL_ERR, "msgOption(%u) is wrong.", msg->head.msgOption);
      return -1;
  }
}

int32_t diag_serverHandleMsgData(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *) {
  DiagRelayState *s = relayOf(owner);
  if (msg->head.msgOption == DIAG_DATA_AGENT) {
    return diag_serverTransAgentToClient(s);
  }
  // Option 0 is accepted and ignored.
  if (msg->head.msgOption == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_ERR, "msgOption(%u) is wrong.", msg->head.msgOption);
  return -1;
}

// Prompts travel both ways: a question goes from agent to client, the typed input from client to
// agent. Input that cannot be delivered gives the client an error text but no done message.
int32_t diag_serverHandleMsgPrompt(void *owner, DiagMsgBuf *msg, const struct sockaddr_in *) {
  DiagRelayState *s = relayOf(owner);
  if (msg->head.msgOption == DIAG_PROMPT_INPUT) {
    return diag_serverTransClientToAgent(s);
  }
  if (msg->head.msgOption == DIAG_PROMPT_ASK) {
    return diag_serverTransAgentToClient(s);
  }
  KEMO_LOG(LOG_LEVEL_ERR, "msgOption(%u) is wrong.", msg->head.msgOption);
  return -1;
}

int32_t diag_serverCmd_ls(void *owner, int32_t, char **) {
  DiagRelayState *s = relayOf(owner);
  diag_serverPrint(s, "<AppId>        <State>            <AppName>\n");
  // Prints one datagram per live agent. Nothing is expired first, so an agent that has gone silent
  // can still appear until the next sweep; the state column shows ENTRY_ALIVE, which is 1.
  for (const DiagAgentEntry &e : s->agents) {
    if (e.state == ENTRY_ALIVE) {
      diag_serverPrint(s, " %-16u %-16u %s\n", static_cast<unsigned>(e.appId), static_cast<unsigned>(e.state),
                       e.appName);
    }
  }
  return 0;
}

// True for digits only that fit a signed 32-bit integer.
bool diag_serverCheckInputString(const char *text, int32_t *value) {
  // The loop below would accept an empty text as 0, which `attach` takes as a detach.
  if (text[0] == '\0') {
    return false;
  }
  int64_t v = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    v = v * 10 + (*p - '0');
    // Checking after each digit keeps v small enough that the next step cannot overflow 64 bits.
    // "2147483647" passes; "2147483648" is refused at its last digit. *value is written only on
    // success.
    if (v > INT32_MAX) {
      return false;
    }
  }
  *value = static_cast<int32_t>(v);
  return true;
}

int32_t diag_serverCmd_attach(void *owner, int32_t argc, char **argv) {
  DiagRelayState *s = relayOf(owner);
  // The count includes the command word, so "attach 7" gives 2.
  if (argc != 2) {
    diag_serverPrint(s, "Invalid Arg number,you can only input two args.\n");
    return -1;
  }
  int32_t appId = 0;
  if (!diag_serverCheckInputString(argv[1], &appId)) {
    diag_serverPrint(s, "Invalid AppId.\n");
    return -1;
  }
  DiagClientEntry *c = clientOfSender(s, s->message.head.clientId);
  if (c == nullptr) {
    diag_serverPrint(s, "Invalid client Id<%u>, please login again.\n", s->message.head.clientId);
    return -1;
  }
  // Id 0 stands for no attachment, so it skips the agent lookup and detaches.
  if (appId != 0) {
    if (diag_serverGetAgentInfo(s, static_cast<uint32_t>(appId), nullptr) == nullptr) {
      diag_serverPrint(s, "Error attach: beyond domanial argument.\n");
      diag_serverPrint(s, "Usage: attach AppId.\n");
      diag_serverPrint(s, "Try `ls` to find available AppId.\n");
      // A refused attach returns before attachedId is touched, so the client stays attached to its
      // former agent.
      diag_serverSendAttachResult(s, DIAG_CTRL_ATTACH_REFUSED);
      return -1;
    }
    diag_serverPrint(s, "Attach AppId<%u> success\n", static_cast<unsigned>(appId));
  } else {
    diag_serverPrint(s, "Detach success\n");
  }
  c->attachedId = appId;
  // The answer goes out in this message, so the head must first carry the new attachment, or 0
  // after a detach.
  s->message.head.agentId = static_cast<uint32_t>(appId);
  diag_serverSendAttachResult(s, DIAG_CTRL_ATTACH_OK);
  return 0;
}

void diag_serverHelpShowDefault(DiagRelayState *s) {
  diag_serverPrint(s, "<command>        <description>\n");
  // Ends at the row with the empty name, so a new command shows up here as soon as it is in the
  // table.
  for (const DiagInnerCmdRow *row = g_serverCmdHandleTable; row->name[0] != '\0'; row++) {
    diag_serverPrint(s, " %-16s %s\n", row->name, row->description);
  }
}

int32_t diag_serverCmd_help(void *owner, int32_t, char **) {
  DiagRelayState *s = relayOf(owner);
  DiagClientEntry *c = clientOfSender(s, s->message.head.clientId);
  if (c == nullptr) {
    diag_serverPrint(s, "Invalid client Id<%u>, please login again\n", s->message.head.clientId);
    return -1;
  }
  // The return value 1 makes the caller forward the line, so the same word gives the relay's list
  // when detached and the agent's when attached.
  if (c->attachedId != 0) {
    return 1;  // the attached agent explains its own commands
  }
  diag_serverHelpShowDefault(s);
  return 0;
}

// ---- thread ---------------------------------------------------------------------------

int32_t diag_serverInit(void) {
  // Clears what an earlier run left in the tables, and has to come before the socket is opened
  // because the socket lives in the same structure.
  if (memset_s(&g_sys_server, sizeof(g_sys_server), 0, sizeof(g_sys_server)) != EOK_S) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose memset g_sys_server fail.");
    return -1;
  }
  uint16_t port = s_bindPort.load();
  if (diag_initSocket(&g_sys_server.sock, port) != 0) {
    return -1;
  }
  // Port 0 asks the system for a free port, and getsockname reads back which one it gave. If that
  // call fails, the published port stays 0.
  if (port == 0) {
    struct sockaddr_in bound;
    socklen_t length = sizeof(bound);
    if (getsockname(g_sys_server.sock.fd, reinterpret_cast<struct sockaddr *>(&bound), &length) == 0) {
      port = ntohs(bound.sin_port);
    }
  }
  s_relayPort.store(port);
  return 0;
}

void *diag_serverRunning(void *) {
  DiagRelayState *s = &g_sys_server;
  // The stop flag is looked at only between receives, so a datagram in progress is finished first.
  while (!s_stopRelay.load()) {
    if (diag_recvSocket(&s->sock, &s->peer, &s->message, false) != 0) {
      continue;
    }
    // Each datagram gets its own span, opened after the receive so that idle waiting does not
    // count towards the timeout.
    QOLM_FlowParam param = {QOLM_CHECK_TIMEOUT, DIAG_FLOW_TIMEOUT_SEC, {}};
    void *span = QOLM_FlowMonitorStartSub(kFlowModule, kFlowId, &param);
    (void)diag_handleSocketMsg(s, g_serverMsgHandleTable, &s->message, &s->peer);
    (void)QOLM_FlowMonitorEndSub(span);
  }
  // Must stay the last access to shared state: once this is false, the stopping thread may close
  // the socket.
  s_relayRunning.store(false);
  return nullptr;
}

}  // namespace

int32_t diag_initServerMain(void) {
  int32_t rc = diag_serverInit();
  if (rc != 0) {
    return rc;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Diagnose server init sucess.");
  // Both flags are set before the thread exists. Set afterwards, they could wipe out a stop
  // request or mark as running a thread that has already ended.
  s_stopRelay.store(false);
  s_relayRunning.store(true);
  uint64_t tid = 0;
  rc = DRUK_CreateThread(diag_serverRunning, nullptr, &tid);
  if (rc != 0) {
    s_relayRunning.store(false);
    diag_closeSocket(&g_sys_server.sock);  // leave the port free when no relay serves it
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Diagnose server thread(%lu).", static_cast<unsigned long>(tid));
  return rc;
}

// Before the first start this is the configured port; after a start it is the one actually bound.
uint16_t diag_getRelayPort(void) { return s_relayPort.load(); }

#ifdef KEMO_TEST_HOOKS
void diag_serverTestSetPort(uint16_t port) {
  // Affects the next start only; a relay that is already running keeps its socket.
  s_bindPort.store(port);
  s_relayPort.store(port);
}

void diag_serverTestStop(void) {
  if (!s_relayRunning.load()) {
    return;
  }
  s_stopRelay.store(true);
  // The socket may be closed only after the thread has left its loop, so this polls every 10 ms
  // and has no time limit.
  while (s_relayRunning.load()) {
    DRUK_msleep(10);
  }
  diag_closeSocket(&g_sys_server.sock);
  s_stopRelay.store(false);
}
#endif
