// Diagnose channel datagram layer: head, checksum, sockets, send and receive
// with validation, agent login and logout, argument splitting and the lookups
// in dispatch and built-in command tables. Stateless apart from the test
// clock seam; runs on whichever thread of relay, agent or client calls it.
#include "platform/diag_datagram.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/crc32c/crc32c.h"

#define KEMO_LOG_MODULE KEMO_PID_DIAGNOSE

namespace {

constexpr int kSendTries = 3;
constexpr int kLogoutTries = 2;
constexpr int kLoginTries = 2;
// With the 1 ms receive time-out set in diag_setSocketOpt, 100 attempts poll for about 100 ms. A
// datagram that is dropped as malformed uses up an attempt as well.
constexpr int kRecvAttempts = 100;
// Used between send tries and after a receive that gave up, so a send that fails three times
// spends two pauses, 200 ms, before it returns.
constexpr uint32_t kRetryPauseMs = 100;
constexpr long kSendPauseNs = 500000;  // paces bursts of output datagrams
constexpr int kRecvBufferBytes = 65536;

#ifdef KEMO_TEST_HOOKS
// Atomic because a test may swap the clock while other threads are reading the time; null means
// the real clock.
std::atomic<uint64_t (*)(void)> s_testClock{nullptr};
#endif

// nanosleep writes the time still to wait back into pause, so after a signal the loop sleeps just
// the remainder and the 0.5 ms is not started over.
void pauseAfterSend() {
  struct timespec pause = {0, kSendPauseNs};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The checksum field must be 0 while the sum is taken, because it lies inside the summed bytes.
// The field stays 0 afterwards: a sender has to store the result, and a receiver has to save the
// received value before calling.
uint32_t checksumOf(DiagMsgBuf *msg) {
  msg->head.crc32 = 0;
  return diag_createCrc32(msg, DIAG_HEAD_LEN + static_cast<size_t>(msg->head.dataLen));
}

}  // namespace

// Leaves the data area untouched. The caller then fills in type, option, ids and dataLen; crc32
// can stay 0 because diag_sendSocket sets it.
void diag_initMsgHead(DiagDatagramHead *head) {
  head->msgType = DIAG_MSG_NONE;
  head->msgOption = 0;
  head->version = DIAG_VERSION;
  head->unused = 0;
  head->dataLen = 0;
  head->headLen = DIAG_HEAD_LEN;
  head->clientId = 0;
  head->agentId = 0;
  head->magic = DIAG_MAGIC;
  head->crc32 = 0;
}

void diag_printMsgHead(const DiagDatagramHead *head) {
  KEMO_LOG(LOG_LEVEL_INFO, "Diagnose msg head print: pMsgHead(%p),msgType(%u),msgOption(%u),version(%u).",
           static_cast<const void *>(head), head->msgType, head->msgOption, head->version);
  KEMO_LOG(LOG_LEVEL_INFO, "Diagnose msg head print: unused(%u),dataLen(%u),headLen(%u).", head->unused,
           head->dataLen, head->headLen);
  KEMO_LOG(LOG_LEVEL_INFO, "Diagnose msg head print: clientid(%u),agentid(%u),magic(%u),crc32(%u).",
           head->clientId, head->agentId, head->magic, head->crc32);
}

int32_t diag_initSocketAddr(struct sockaddr_in *addr, uint16_t port) {
  if (memset_s(addr, sizeof(*addr), 0, sizeof(*addr)) != EOK_S) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose memset sockaddr_in fail.");
    return -1;
  }
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr->sin_port = htons(port);
  return 0;
}

int32_t diag_setSocketOpt(int fd) {
  // The second field counts microseconds, so this is 1 ms. The short receive time-out is what lets
  // diag_recvSocket count attempts instead of blocking.
  struct timeval timeout = {0, 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose set socket timeout fail.");
    return -1;
  }
  int size = kRecvBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose set socket buffer size fail.");
    return -1;
  }
  return 0;
}

int32_t diag_initSocket(DiagSocket *sock, uint16_t port) {
  // Set before anything can fail, so that diag_closeSocket does nothing on a socket whose setup
  // failed. The descriptor is stored only after bind and the options have succeeded.
  sock->fd = -1;
  struct sockaddr_in addr;
  if (diag_initSocketAddr(&addr, port) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose init socketAddr fail.");
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose create socket fail, errno(%d).", errno);
    return -1;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    // Saved first because close may change errno before it is logged.
    int err = errno;
    (void)close(fd);
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose can not bind to local address, errno(%d).", err);
    return -1;
  }
  if (diag_setSocketOpt(fd) != 0) {
    (void)close(fd);
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose set socket option fail.");
    return -1;
  }
  sock->fd = fd;
  return 0;
}

void diag_closeSocket(DiagSocket *sock) {
  if (sock->fd < 0) {
    return;
  }
  (void)shutdown(sock->fd, SHUT_RDWR);
  (void)close(sock->fd);
  // Marks the socket closed, so a second call returns early and cannot close a descriptor number
  // that the process has since reused.
  sock->fd = -1;
}

int32_t diag_sendSocket(const DiagSocket *sock, const struct sockaddr_in *dest, DiagDatagramHead *head) {
  // Must come before the checksum, which reads dataLen bytes after the head and would otherwise
  // run past the end of DiagMsgBuf.
  if (head->dataLen > DIAG_MAX_DATA_LEN) {
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose send refused: dataLen<%u> too long.", head->dataLen);
    return -1;
  }
  // The head is always the start of a DiagMsgBuf (or of an equally long buffer).
  auto *msg = reinterpret_cast<DiagMsgBuf *>(head);
  // The caller's head is changed here. Sending the same buffer again, as diag_login does, is fine
  // because checksumOf zeroes the old value first.
  head->crc32 = checksumOf(msg);
  size_t length = DIAG_HEAD_LEN + static_cast<size_t>(head->dataLen);
  int32_t result = -1;
  for (int attempt = 1; attempt <= kSendTries; attempt++) {
    ssize_t sent =
        sendto(sock->fd, msg, length, 0, reinterpret_cast<const struct sockaddr *>(dest), sizeof(*dest));
    if (sent == static_cast<ssize_t>(length)) {
      result = 0;
      break;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket<%d> sendto failCnt<%d> errno<%d>.", sock->fd, attempt, errno);
    // No pause after the last try, as nothing follows it but the return.
    if (attempt < kSendTries) {
      DRUK_msleep(kRetryPauseMs);
    }
  }
  // Runs after failed sends too, so each call that passes the length check costs at least half a
  // millisecond.
  pauseAfterSend();
  return result;
}

// EAGAIN is what recvfrom reports when the receive time-out expires, which is the normal idle
// case. Any other error, EINTR included, is logged and ends the receive.
int32_t diag_isKnownRecvErrno(int err) {
  if (err == EAGAIN) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket recvfrom fail errno<%d>.", err);
  return -1;
}

// Checks run from cheap to costly, and each relies on the one before: a whole head, then the
// magic, then the claimed length, then the checksum. Failing one of the first three drops the
// datagram and reads the next one within the same call; a checksum failure ends the call.
int32_t diag_recvSocket(const DiagSocket *sock, struct sockaddr_in *from, DiagMsgBuf *msg, bool logGiveUp) {
  int lastErr = 0;
  for (int attempt = 0; attempt < kRecvAttempts; attempt++) {
    socklen_t fromLen = sizeof(*from);
    ssize_t got =
        recvfrom(sock->fd, msg, DIAG_MSG_BUF_LEN, 0, reinterpret_cast<struct sockaddr *>(from), &fromLen);
    if (got < 0) {
      lastErr = errno;
      if (diag_isKnownRecvErrno(lastErr) == 0) {
        continue;
      }
      DRUK_msleep(kRetryPauseMs);
      return -1;
    }
    int recvLen = static_cast<int>(got);
    // The head fields may be read only once 24 bytes have arrived; before that msg may still hold
    // what an earlier receive left there.
    if (recvLen < DIAG_HEAD_LEN) {
      KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket recvfrom fail recvLen<%d> errno<%d>.", recvLen, errno);
      continue;
    }
    if (msg->head.magic != DIAG_MAGIC) {
      KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket recvfrom fail magic<0x%x> dataLen<%d>.", msg->head.magic,
               msg->head.dataLen);
      continue;
    }
    // A datagram claiming 6 data bytes needs 30 bytes in all, so one of 27 is dropped. Bytes
    // beyond the claimed length are accepted and ignored.
    if (recvLen < DIAG_HEAD_LEN + static_cast<int>(msg->head.dataLen)) {
      KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket recvfrom fail dataLen<%d> recvLen<%d>.", msg->head.dataLen,
               recvLen);
      continue;
    }
    // From here on dataLen <= DIAG_MAX_DATA_LEN: the datagram was no longer than the buffer.
    if (msg->head.dataLen >= DIAG_MAX_TEXT_LEN) {
      msg->data[DIAG_MAX_DATA_LEN - 1] = '\0';
    } else {
      msg->data[msg->head.dataLen] = '\0';
    }
    // Has to be read before checksumOf, which zeroes the field.
    uint32_t originCrc = msg->head.crc32;
    uint32_t checkCrc = checksumOf(msg);
    if (checkCrc == originCrc) {
      return 0;
    }
    KEMO_LOG(LOG_LEVEL_ERR, "Diagnose recv msg check crc fail,checkCrc(%u),originCrc(%u).", checkCrc,
             originCrc);
    diag_printMsgHead(&msg->head);
    // Datagrams behind this one stay queued in the socket for the next call.
    return -1;
  }
  if (logGiveUp) {
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose socket recvfrom failCnt<%d> errno<%d>.", kRecvAttempts, lastErr);
  }
  DRUK_msleep(kRetryPauseMs);
  return -1;
}

// Follows the 0 for success convention of this layer, so the result must not be used as a boolean.
// Both fields are compared in network byte order, which is enough for equality.
int32_t diag_isSocketAddrEqual(const struct sockaddr_in *a, const struct sockaddr_in *b) {
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port ? 0 : -1;
}

// Each try is a full send and receive. Whatever goes wrong, be it silence, a foreign sender or an
// unexpected type, uses up the try and the login is sent again, so the relay can see the same
// login twice.
int32_t diag_login(const DiagSocket *sock, const struct sockaddr_in *relay, DiagDatagramHead *login,
                   DiagMsgBuf *reply) {
  for (int failCnt = 1; failCnt <= kLoginTries; failCnt++) {
    if (diag_sendSocket(sock, relay, login) != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "Diagnose send login failCnt<%d>.", failCnt);
      continue;
    }
    struct sockaddr_in from;
    if (diag_recvSocket(sock, &from, reply, true) != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "Diagnose recev failCnt<%d>.", failCnt);
      continue;
    }
    if (diag_isSocketAddrEqual(&from, relay) != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "Diagnose recev addr error, failCnt<%d>.", failCnt);
      continue;
    }
    if (reply->head.msgType != DIAG_MSG_CONTROL) {
      KEMO_LOG(LOG_LEVEL_INFO, "Diagnose msgType<%d> is wrong, failCnt<%d>.", reply->head.msgType, failCnt);
      continue;
    }
    if (reply->head.msgOption == DIAG_CTRL_LOGIN_OK) {
      return 0;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose Login failCnt<%d> msgOption<%d>", failCnt, reply->head.msgOption);
    // A refusal is final and ends the handshake at once; any other option but LOGIN_OK leads to
    // another try.
    if (reply->head.msgOption == DIAG_CTRL_LOGIN_REFUSED) {
      return DIAG_CTRL_LOGIN_REFUSED;
    }
  }
  KEMO_LOG(LOG_LEVEL_ERR, "Diagnose Login failCnt<%d>.", kLoginTries);
  return -1;
}

int32_t diag_logout(const DiagSocket *sock, const struct sockaddr_in *relay, DiagDatagramHead *logout) {
  for (int failCnt = 1; failCnt <= kLogoutTries; failCnt++) {
    if (diag_sendSocket(sock, relay, logout) == 0) {
      return 0;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "Diagnose Logout failCnt<%d> errno<%d>.", failCnt, errno);
  }
  KEMO_LOG(LOG_LEVEL_ERR, "Diagnose Logout failCnt<%d>.", kLogoutTries);
  return -1;
}

// Marks the start of each argument and lets the NUL bytes already in the data end them, so nothing
// is copied and argv is valid only as long as msg is. Two NULs in a row give an empty argument: a,
// NUL, NUL, b, NUL splits into "a", "" and "b". A last argument without its own NUL relies on the
// one diag_recvSocket puts behind the data.
int32_t diag_getArgs(DiagMsgBuf *msg, DiagArgs *args, int32_t slots) {
  int32_t argc = 0;
  bool open = false;
  uint32_t length = msg->head.dataLen <= DIAG_MAX_DATA_LEN ? msg->head.dataLen : DIAG_MAX_DATA_LEN;
  for (uint32_t i = 0; i < length; i++) {
    if (!open) {
      // Keeps one slot for the closing null. With 128 slots, the start of a 128th argument finds
      // argc at 127 and is refused.
      if (argc >= slots - 1) {
        KEMO_LOG(LOG_LEVEL_INFO, "input cmd has too much argc<%d>", argc + 1);
        args->argv[argc] = nullptr;
        args->argc = 0;
        return -1;
      }
      args->argv[argc++] = &msg->data[i];
      open = true;
    }
    if (msg->data[i] == '\0') {
      open = false;
    }
  }
  args->argc = argc;
  args->argv[argc] = nullptr;
  return 0;
}

int32_t diag_handleSocketMsg(void *owner, const DiagMsgHandleRow *table, DiagMsgBuf *msg,
                             const struct sockaddr_in *from) {
  // The end is recognised by the null handler and not by the type, because type 0 is
  // DIAG_MSG_CONTROL, a real one. The first matching row wins.
  for (const DiagMsgHandleRow *row = table; row->handler != nullptr; row++) {
    if (row->msgType == msg->head.msgType) {
      return row->handler(owner, msg, from);
    }
  }
  return -1;
}

int32_t diag_executeAsInnerCmd(void *owner, const DiagInnerCmdRow *table, int32_t argc, char **argv) {
  if (argc <= 0) {
    return -1;
  }
  // Case-sensitive, and names that agree in their first 20 characters count as equal. The first
  // match wins, so the order of rows matters for such names.
  for (const DiagInnerCmdRow *row = table; row->name[0] != '\0'; row++) {
    if (strncmp(row->name, argv[0], DIAG_CMD_NAME_CMP_LEN) == 0) {
      return row->handler(owner, argc, argv);
    }
  }
  // Distinct from a handler's 0 and -1, so the caller can tell that the line belongs elsewhere.
  return 1;
}

uint64_t diag_getmillisec(void) {
#ifdef KEMO_TEST_HOOKS
  // Loaded once into a local, so a concurrent reset to null cannot fall between the check and the
  // call.
  uint64_t (*clock)(void) = s_testClock.load();
  if (clock != nullptr) {
    return clock();
  }
#endif
  return DRUK_GetMilliSecond();
}

void diag_strToLower(char *text) { DRUK_StrToLower(text); }

uint32_t diag_createCrc32(const void *data, size_t length) { return crc32c(data, length); }

#ifdef KEMO_TEST_HOOKS
void diag_TestSetClock(uint64_t (*nowMs)(void)) { s_testClock.store(nowMs); }
#endif
