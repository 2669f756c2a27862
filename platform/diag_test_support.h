// Test support for the diagnose channel tests: a client on its own UDP
// socket that speaks the datagram protocol to the relay, a settable
// millisecond clock for the channel, and a running channel whose DBG_Log
// lines are captured.
// Each object is used by one test thread; the captures are mutex-guarded.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dbg_log.h"
#include "platform/diag_agent.h"
#include "platform/diag_datagram.h"
#include "platform/diag_relay.h"
#include "platform/test_log_capture.h"

// The channel's clock while a DiagTestClock lives: it stands still until advanced.
class DiagTestClock {
 public:
  DiagTestClock() {
    s_now.store(1000000);
    diag_TestSetClock(now);
  }
  ~DiagTestClock() { diag_TestSetClock(nullptr); }
  DiagTestClock(const DiagTestClock &) = delete;
  DiagTestClock &operator=(const DiagTestClock &) = delete;
  static void advance(uint64_t ms) { s_now.fetch_add(ms); }

 private:
  static uint64_t now() { return s_now.load(); }
  static inline std::atomic<uint64_t> s_now{0};
};

// A diagnose client (or a stand-in agent) on its own socket.
class DiagTestPeer {
 public:
  // Bound to ip (127.0.0.1 unless given) and port (0: any free port).
  explicit DiagTestPeer(const char *ip = "127.0.0.1", uint16_t port = 0) {
    m_sock.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    (void)inet_pton(AF_INET, ip, &addr.sin_addr);
    if (m_sock.fd < 0 || bind(m_sock.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        diag_setSocketOpt(m_sock.fd) != 0) {
      diag_closeSocket(&m_sock);
      return;
    }
    struct sockaddr_in bound = {};
    socklen_t length = sizeof(bound);
    (void)getsockname(m_sock.fd, reinterpret_cast<struct sockaddr *>(&bound), &length);
    m_port = ntohs(bound.sin_port);
  }
  ~DiagTestPeer() { diag_closeSocket(&m_sock); }
  DiagTestPeer(const DiagTestPeer &) = delete;
  DiagTestPeer &operator=(const DiagTestPeer &) = delete;

  bool ok() const { return m_sock.fd >= 0; }
  uint16_t port() const { return m_port; }
  uint32_t clientId() const { return m_clientId; }
  void setClientId(uint32_t id) { m_clientId = id; }
  const DiagSocket *sock() const { return &m_sock; }

  static struct sockaddr_in relayAddr() {
    struct sockaddr_in relay;
    (void)diag_initSocketAddr(&relay, diag_getRelayPort());
    return relay;
  }

  // Sends one datagram to the relay; data may hold NULs.
  bool send(uint8_t type, uint8_t option, uint32_t agentId, const std::string &data = "",
            uint32_t clientId = UINT32_MAX) {
    DiagMsgBuf msg;
    diag_initMsgHead(&msg.head);
    msg.head.msgType = type;
    msg.head.msgOption = option;
    msg.head.clientId = clientId == UINT32_MAX ? m_clientId : clientId;
    msg.head.agentId = agentId;
    msg.head.dataLen = static_cast<uint16_t>(data.size());
    memcpy(msg.data, data.data(), data.size());
    struct sockaddr_in relay = relayAddr();
    return diag_sendSocket(&m_sock, &relay, &msg.head) == 0;
  }

  // Raw bytes to the relay, as they are.
  bool sendRaw(const void *bytes, size_t length) {
    struct sockaddr_in relay = relayAddr();
    return sendto(m_sock.fd, bytes, length, 0, reinterpret_cast<struct sockaddr *>(&relay), sizeof(relay)) ==
           static_cast<ssize_t>(length);
  }

  // The next valid datagram from the relay; false when none came within the bound.
  bool recv(DiagMsgBuf *msg, int boundMs = 10000) {
    struct sockaddr_in relay = relayAddr();
    uint64_t until = realMs() + static_cast<uint64_t>(boundMs);
    while (realMs() < until) {
      struct sockaddr_in from;
      if (diag_recvSocket(&m_sock, &from, msg, false) == 0 && diag_isSocketAddrEqual(&from, &relay) == 0) {
        return true;
      }
    }
    return false;
  }

  // Client login; the relay's answer option (4 or 5), or -1 without answer.
  int login(uint32_t attachTo = 0) {
    if (!send(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN, attachTo, "", 0)) {
      return -1;
    }
    DiagMsgBuf answer;
    if (!recv(&answer) || answer.head.msgType != DIAG_MSG_CONTROL) {
      return -1;
    }
    if (answer.head.msgOption == DIAG_CTRL_LOGIN_OK) {
      m_clientId = answer.head.clientId;
    }
    m_lastAnswer = answer.head;
    return answer.head.msgOption;
  }
  const DiagDatagramHead &lastAnswer() const { return m_lastAnswer; }

  // Sends a command line and returns every datagram up to and including the
  // done message (empty when none came). Prompts are answered with input.
  std::vector<DiagMsgBuf> command(const std::vector<std::string> &args, uint8_t option = DIAG_CMD_DIAGNOSE,
                                  const std::string &input = "") {
    std::string line;
    for (const std::string &a : args) {
      line += a;
      line.push_back('\0');
    }
    std::vector<DiagMsgBuf> got;
    if (!send(DIAG_MSG_CMD, option, 0, line)) {
      return got;
    }
    DiagMsgBuf msg;
    while (recv(&msg)) {
      got.push_back(msg);
      if (msg.head.msgType == DIAG_MSG_PROMPT && msg.head.msgOption == DIAG_PROMPT_ASK) {
        (void)send(DIAG_MSG_PROMPT, DIAG_PROMPT_INPUT, 0, input);
      }
      if (msg.head.msgType == DIAG_MSG_CMD && msg.head.msgOption == DIAG_CMD_DONE) {
        return got;
      }
    }
    return {};
  }

  // The text of the Data datagrams among msgs.
  static std::string text(const std::vector<DiagMsgBuf> &msgs) {
    std::string out;
    for (const DiagMsgBuf &m : msgs) {
      if (m.head.msgType == DIAG_MSG_DATA) {
        out.append(m.data, m.head.dataLen);
      }
    }
    return out;
  }

  // Runs the line and gives its text; "<no done>" when it did not end.
  std::string run(const std::vector<std::string> &args, uint8_t option = DIAG_CMD_DIAGNOSE) {
    std::vector<DiagMsgBuf> msgs = command(args, option);
    return msgs.empty() ? "<no done>" : text(msgs);
  }

 private:
  static uint64_t realMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  }

  DiagSocket m_sock = {-1};
  uint16_t m_port = 0;
  uint32_t m_clientId = 0;
  DiagDatagramHead m_lastAnswer = {};
};

// A running channel: the relay on a free port, the agent as application 18
// "kemo", and a logged-in client. The relay is stopped again afterwards so
// that the next test starts afresh.
class DiagChannelTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kAppId = 18;

  void SetUp() override {
    diag_serverTestSetPort(0);
    ASSERT_EQ(DBG_DiagnoseAgentInit(kAppId, "/usr/bin/kemo"), 0);
    ASSERT_TRUE(m_client.ok());
    ASSERT_EQ(m_client.login(), DIAG_CTRL_LOGIN_OK);
  }

  void TearDown() override {
    (void)DBG_DiagnoseAgentDestroy();
    diag_serverTestStop();
    diag_serverTestSetPort(DIAG_RELAY_PORT);
  }

  void attach(DiagTestPeer &client, uint32_t appId = kAppId) {
    ASSERT_EQ(client.run({"attach", std::to_string(appId)}),
              "Attach AppId<" + std::to_string(appId) + "> success\n");
  }

  DbgLogCapture m_log;
  DiagTestClock m_clock;
  DiagTestPeer m_client;
};
