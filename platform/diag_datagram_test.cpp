// Tests of the diagnose datagram layer on loopback sockets: what a receive
// takes and drops, the checksum, argument splitting, the table lookups and
// the agent's login handshake against a stand-in relay.
#include "platform/diag_datagram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/diag_test_support.h"

namespace {

// Two bound loopback sockets with their addresses, closed when the test ends. Datagrams wait in
// the receiving socket's buffer, so a test can send several from a and then read them from b on
// one thread.
struct SocketPair {
  DiagSocket a = {-1};
  DiagSocket b = {-1};
  struct sockaddr_in aAddr = {};
  struct sockaddr_in bAddr = {};
  SocketPair() {
    // Port 0 lets the kernel pick a free port, so tests do not collide with a running relay or
    // with each other. EXPECT is used because ASSERT returns from the function, which a
    // constructor does not allow.
    EXPECT_EQ(diag_initSocket(&a, 0), 0);
    EXPECT_EQ(diag_initSocket(&b, 0), 0);
    aAddr = addrOf(a);
    bAddr = addrOf(b);
  }
  ~SocketPair() {
    diag_closeSocket(&a);
    diag_closeSocket(&b);
  }
  static struct sockaddr_in addrOf(const DiagSocket &s) {
    // The port was chosen by the kernel at bind, so it has to be asked for.
    struct sockaddr_in addr = {};
    socklen_t length = sizeof(addr);
    (void)getsockname(s.fd, reinterpret_cast<struct sockaddr *>(&addr), &length);
    return addr;
  }
  // Raw bytes from a to b.
  void raw(const void *bytes, size_t length) const {
    // Goes around diag_sendSocket, which would set crc32 and derive the length from dataLen, so a
    // test can get either of them wrong.
    ASSERT_EQ(
        sendto(a.fd, bytes, length, 0, reinterpret_cast<const struct sockaddr *>(&bAddr), sizeof(bAddr)),
        static_cast<ssize_t>(length));
  }
};

// Adds no NUL and leaves the bytes after the data unset. The data must fit in DIAG_MAX_DATA_LEN,
// since nothing here checks it.
DiagMsgBuf message(uint8_t type, const std::string &data) {
  DiagMsgBuf msg;
  diag_initMsgHead(&msg.head);
  msg.head.msgType = type;
  msg.head.dataLen = static_cast<uint16_t>(data.size());
  memcpy(msg.data, data.data(), data.size());
  return msg;
}

TEST(DiagDatagram, FreshHeadCarriesNoHandledType) {
  DiagDatagramHead head;
  // Filled with a non-zero pattern so that a field the init forgets shows up, even one expected to
  // be 0.
  memset(&head, 0xAB, sizeof(head));
  diag_initMsgHead(&head);
  EXPECT_EQ(head.msgType, DIAG_MSG_NONE);
  EXPECT_EQ(head.version, 1);
  EXPECT_EQ(head.headLen, 24);
  EXPECT_EQ(head.magic, 0x46576798U);
  EXPECT_EQ(head.dataLen, 0);
  EXPECT_EQ(head.clientId, 0U);
  EXPECT_EQ(head.agentId, 0U);
  EXPECT_EQ(head.crc32, 0U);
}

TEST(DiagDatagram, ChecksumIsCrc32cOfHeadWithZeroFieldAndData) {
  SocketPair p;
  DiagMsgBuf sent = message(DIAG_MSG_DATA, "hello");
  ASSERT_EQ(diag_sendSocket(&p.a, &p.bAddr, &sent.head), 0);
  // The send left its checksum in sent, so the copy gets the field zeroed again before the sum is
  // recomputed over 24 + 5 bytes.
  DiagMsgBuf copy = sent;
  copy.head.crc32 = 0;
  EXPECT_EQ(sent.head.crc32, diag_createCrc32(&copy, DIAG_HEAD_LEN + 5));
  // The standard check value of CRC-32C, which ties the helper to that polynomial and not merely
  // to itself.
  EXPECT_EQ(diag_createCrc32("123456789", 9), 0xE3069283U);

  DiagMsgBuf got;
  struct sockaddr_in from;
  ASSERT_EQ(diag_recvSocket(&p.b, &from, &got, true), 0);
  EXPECT_EQ(diag_isSocketAddrEqual(&from, &p.aAddr), 0);
  EXPECT_STREQ(got.data, "hello");
  // The receive zeroes the field while checking it and does not restore it.
  EXPECT_EQ(got.head.crc32, 0U);
}

TEST(DiagDatagram, MalformedDatagramsAreDroppedAndTheSameCallTakesTheNextValid) {
  DbgLogCapture log;
  SocketPair p;
  DiagMsgBuf shortOne = message(DIAG_MSG_DATA, "");
  // 23 bytes, one short of a head.
  p.raw(&shortOne, DIAG_HEAD_LEN - 1);
  DiagMsgBuf wrongMagic = message(DIAG_MSG_DATA, "x");
  // raw leaves crc32 at 0 here, which does not matter: the magic is checked before the checksum.
  wrongMagic.head.magic = 0x12345678;
  p.raw(&wrongMagic, DIAG_HEAD_LEN + 1);
  DiagMsgBuf truncated = message(DIAG_MSG_DATA, "abcdef");
  // Claims 6 data bytes but carries 3, so 27 bytes arrive where 30 are needed.
  p.raw(&truncated, DIAG_HEAD_LEN + 3);
  DiagMsgBuf valid = message(DIAG_MSG_DATA, "valid");
  ASSERT_EQ(diag_sendSocket(&p.a, &p.bAddr, &valid.head), 0);

  DiagMsgBuf got;
  struct sockaddr_in from;
  // One call has to skip three bad datagrams and still return the fourth.
  ASSERT_EQ(diag_recvSocket(&p.b, &from, &got, false), 0);
  EXPECT_STREQ(got.data, "valid");
  EXPECT_TRUE(DbgLogCapture::contains("Diagnose socket recvfrom fail recvLen<23>"));
  EXPECT_TRUE(DbgLogCapture::contains("Diagnose socket recvfrom fail magic<0x12345678> dataLen<1>."));
  EXPECT_TRUE(DbgLogCapture::contains("Diagnose socket recvfrom fail dataLen<6> recvLen<27>."));
}

TEST(DiagDatagram, WrongChecksumFailsThatReceiveOnly) {
  DbgLogCapture log;
  SocketPair p;
  DiagMsgBuf bad = message(DIAG_MSG_DATA, "bad");
  // message leaves crc32 at 0, so the sum is the correct one; flipping its lowest bit makes it
  // wrong by a single bit.
  bad.head.crc32 = diag_createCrc32(&bad, DIAG_HEAD_LEN + 3) ^ 1U;
  p.raw(&bad, DIAG_HEAD_LEN + 3);
  DiagMsgBuf good = message(DIAG_MSG_DATA, "good");
  ASSERT_EQ(diag_sendSocket(&p.a, &p.bAddr, &good.head), 0);

  DiagMsgBuf got;
  struct sockaddr_in from;
  // Unlike the malformed datagrams above, a bad checksum ends the call, and the good datagram
  // waits for the next one.
  EXPECT_EQ(diag_recvSocket(&p.b, &from, &got, false), -1);
  EXPECT_TRUE(DbgLogCapture::contains("Diagnose recv msg check crc fail"));
  ASSERT_EQ(diag_recvSocket(&p.b, &from, &got, false), 0);
  EXPECT_STREQ(got.data, "good");
}

TEST(DiagDatagram, FullDataPassesOnlyWhenItsLastByteIsNul) {
  SocketPair p;
  // The receive writes NUL over byte 1023 before it takes the checksum. That changes nothing when
  // the byte was NUL, but turns 'z' into a mismatch.
  for (char last : {'\0', 'z'}) {
    DiagMsgBuf full = message(DIAG_MSG_DATA, std::string(DIAG_MAX_DATA_LEN - 1, 'a') + last);
    ASSERT_EQ(diag_sendSocket(&p.a, &p.bAddr, &full.head), 0);
    DiagMsgBuf got;
    struct sockaddr_in from;
    EXPECT_EQ(diag_recvSocket(&p.b, &from, &got, false), last == '\0' ? 0 : -1) << int(last);
    EXPECT_EQ(got.data[DIAG_MAX_DATA_LEN - 1], '\0');
  }
}

TEST(DiagDatagram, OverlongDataIsNeverSent) {
  SocketPair p;
  DiagMsgBuf msg = message(DIAG_MSG_DATA, "");
  // 1025 is the first refused length. The refusal must precede the checksum, as the buffer has no
  // such byte to read.
  msg.head.dataLen = DIAG_MAX_DATA_LEN + 1;
  EXPECT_EQ(diag_sendSocket(&p.a, &p.bAddr, &msg.head), -1);
}

TEST(DiagDatagram, CommandLinesSplitAtNulBytes) {
  // The strings need explicit lengths, or they would end at their first NUL. The attach literal is
  // split after its NUL because \018 in one piece would be read as the octal escape \01 followed
  // by 8.
  struct Case {
    std::string data;
    int32_t rc;
    std::vector<std::string> args;
  } cases[] = {
      {std::string("attach\0"
                   "18\0",
                   10),
       0,
       {"attach", "18"}},
      {std::string("a\0\0b\0", 5), 0, {"a", "", "b"}},
      {std::string("ls\0-l", 5), 0, {"ls", "-l"}},
      {"", 0, {}},
      {std::string(254, '\0'), 0, std::vector<std::string>(254, "")},
      {std::string(127 * 2, 'x'), 0, {std::string(254, 'x')}},
  };
  for (const Case &c : cases) {
    DiagMsgBuf msg = message(DIAG_MSG_CMD, c.data);
    // Needed by rows such as "ls\0-l", whose last argument has no NUL of its own within dataLen.
    msg.data[msg.head.dataLen] = '\0';  // as a receive leaves it
    DiagArgs args;
    int32_t rc = diag_getArgs(&msg, &args, DIAG_ARGV_SLOTS);
    // 254 NUL bytes are 254 empty arguments, more than the 127 that fit, so this row must fail
    // whatever its rc says.
    if (c.args.size() > 127) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, c.rc);
    ASSERT_EQ(args.argc, static_cast<int32_t>(c.args.size()));
    for (size_t i = 0; i < c.args.size(); i++) {
      EXPECT_EQ(args.argv[i], c.args[i]);
    }
    EXPECT_EQ(args.argv[args.argc], nullptr);
  }
}

TEST(DiagDatagram, AtMost127ArgumentsAreAccepted) {
  DbgLogCapture log;
  // The two sides of the limit: 127 arguments plus the closing null fill all 128 slots, and one
  // more is refused with argc reset to 0.
  for (int count : {127, 128}) {
    std::string data;
    for (int i = 0; i < count; i++) {
      data += "a";
      data.push_back('\0');
    }
    DiagMsgBuf msg = message(DIAG_MSG_CMD, data);
    DiagArgs args;
    EXPECT_EQ(diag_getArgs(&msg, &args, DIAG_ARGV_SLOTS), count == 127 ? 0 : -1) << count;
    EXPECT_EQ(args.argc, count == 127 ? 127 : 0);
  }
  EXPECT_TRUE(DbgLogCapture::contains("input cmd has too much argc<128>"));
}

// The comma operator stores argc through owner and then returns 0, so the test can see both that
// the handler ran and what it was given.
int32_t innerA(void *owner, int32_t argc, char **) { return *static_cast<int *>(owner) = argc, 0; }
int32_t innerB(void *, int32_t, char **) { return -1; }

TEST(DiagDatagram, BuiltInLookupRunsTheNamedRowOrSaysNotMine) {
  const DiagInnerCmdRow table[] = {{"alpha", "", innerA}, {"beta", "", innerB}, {"", "", nullptr}};
  int seen = 0;
  char alpha[] = "alpha", beta[] = "beta", gamma[] = "gamma", upper[] = "ALPHA";
  char *argvA[] = {alpha, beta, nullptr};
  char *argvB[] = {beta, nullptr};
  char *argvG[] = {gamma, nullptr};
  char *argvU[] = {upper, nullptr};
  EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 2, argvA), 0);
  // argc counts the command name too. "beta" is only an argument here and must not select the beta
  // row.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 1, argvB), -1);
  EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 1, argvG), 1);
  EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 1, argvU), 1);  // case-sensitive
  // The count is checked before argv[0] is looked at.
  EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 0, argvG), -1);
}

// Returns the running count, so the 1 expected below shows that dispatch hands back the handler's
// own result.
int32_t onData(void *owner, DiagMsgBuf *, const struct sockaddr_in *) { return ++*static_cast<int *>(owner); }

TEST(DiagDatagram, DispatchByTypeDropsTypesWithoutARow) {
  // The closing row has type 0, the same as DIAG_MSG_CONTROL; its null handler is what ends the
  // table.
  const DiagMsgHandleRow table[] = {{DIAG_MSG_DATA, onData}, {0, nullptr}};
  int calls = 0;
  struct sockaddr_in from = {};
  DiagMsgBuf data = message(DIAG_MSG_DATA, "");
  DiagMsgBuf none = message(DIAG_MSG_NONE, "");
  EXPECT_EQ(diag_handleSocketMsg(&calls, table, &data, &from), 1);
  EXPECT_EQ(diag_handleSocketMsg(&calls, table, &none, &from), -1);
  EXPECT_EQ(calls, 1);
}

// A stand-in relay answers the agent's login with answerOption, or not at all (-1).
int loginAgainst(int answerOption, int *loginsSeen) {
  SocketPair p;  // a: the agent, b: the relay
  DiagMsgBuf login = message(DIAG_MSG_CONTROL, std::string("kemo") + '\0');
  login.head.msgOption = DIAG_CTRL_AGENT_LOGIN;
  login.head.agentId = 18;
  DiagMsgBuf reply;
  // diag_login blocks until it is answered or gives up, so it runs on its own thread while this
  // one plays the relay. The lambda borrows p, login and reply, which must outlive it;
  // result.get() below waits for that.
  auto result =
      std::async(std::launch::async, [&] { return diag_login(&p.a, &p.bAddr, &login.head, &reply); });
  *loginsSeen = 0;
  // Keeps receiving until the login has returned, so a repeated login is counted too. An idle
  // receive gives up after about 200 ms, which bounds how late the end is noticed.
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    DiagMsgBuf got;
    struct sockaddr_in from;
    if (diag_recvSocket(&p.b, &from, &got, false) != 0) {
      continue;
    }
    ++*loginsSeen;
    if (answerOption >= 0) {
      // Reuses the received login as the answer: its type is already Control, and diag_sendSocket
      // computes a new checksum. Sending from b makes the answer come from the address the agent
      // expects.
      got.head.msgOption = static_cast<uint8_t>(answerOption);
      (void)diag_sendSocket(&p.b, &from, &got.head);
    }
  }
  return result.get();
}

TEST(DiagDatagram, AgentLoginResultFollowsTheRelaysAnswer) {
  int logins = 0;
  EXPECT_EQ(loginAgainst(DIAG_CTRL_LOGIN_OK, &logins), 0);
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(loginAgainst(DIAG_CTRL_LOGIN_REFUSED, &logins), 5);
  // A refusal is not retried, so the relay sees one login.
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(loginAgainst(-1, &logins), -1);
  // Without an answer both tries are spent, and each of them sends the login.
  EXPECT_EQ(logins, 2);
}

}  // namespace
