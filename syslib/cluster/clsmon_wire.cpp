// Frames of the cluster monitor protocol: head checks, the incremental reader,
// whole-frame writes and the connection with its peer check. No state; each
// reader belongs to one connection and one thread at a time.
#include "syslib/cluster/clsmon_wire.h"

#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/platform_conf.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Exact payload size of the types that have one; -1: variable (checked by
// the receiver against the limit and its own rules).
int64_t fixedPayload(uint16_t type) {
  // -1 leaves the length to the receiver, while -2 marks a type without a case here, which
  // clsMonCheckHead refuses. A new frame type therefore needs its case here before any reader lets
  // it through.
  switch (type) {
    case CLSMON_HELLO:
      return sizeof(ClsMonHello);
    case CLSMON_REGISTER:
    case CLSMON_UNREGISTER:
    case CLSMON_OPER_REPORT:
    case CLSMON_SYS_EVENT:
    case CLSMON_HB_REQ:
    case CLSMON_QOP_DONE:
    case CLSMON_ACK:
      return 0;
    case CLSMON_HB_REPLY:
    case CLSMON_SEND_OPER:
      return sizeof(ClsMonRecord);
    case CLSMON_OP_RESULT:
      return sizeof(uint64_t);
    case CLSMON_DIRTY_SET:
      return 24;
    case CLSMON_VIEW:
      return sizeof(ClsMonView);
    case CLSMON_QUEUE_OP:
    case CLSMON_ERROR_EVENT:
    case CLSMON_RUN_OP:
    case CLSMON_SET_VALUE:
    case CLSMON_EVENT:
    case CLSMON_CTL_REQ:
    case CLSMON_CTL_REPLY:
      return -1;
    default:
      return -2;
  }
}

}  // namespace

int clsMonCheckHead(const ClsMonHead *head, const char **why) {
  const char *reason = nullptr;
  int64_t fixed = fixedPayload(head->type);
  if (head->magic != CLSMON_MAGIC) {
    reason = "bad magic";
  } else if (head->version != CLSMON_VERSION) {
    reason = "unknown version";
  } else if (fixed == -2) {
    reason = "unknown frame type";
  } else if (head->length > CLSMON_MAX_PAYLOAD) {
    // Both readers rely on this limit: with it, the largest frame, 32 + 65536 bytes, just fits
    // ClsMonReader's buffer.
    reason = "payload too long";
  } else if (fixed >= 0 && head->length != static_cast<uint64_t>(fixed)) {
    reason = "wrong payload length for the type";
  }
  if (reason != nullptr) {
    if (why != nullptr) {
      *why = reason;
    }
    return -1;
  }
  return 0;
}

// The role decides which node ids are valid: a node's client or event proxy must give 0-7, the
// control command exactly CLSMON_NO_NODE.
int clsMonCheckHello(const ClsMonHello *hello) {
  if (hello->reserved != 0 || hello->reserved2 != 0) {
    return -1;
  }
  switch (hello->role) {
    case CLSMON_ROLE_CLIENT:
    case CLSMON_ROLE_EVENTS:
      return hello->nodeId < CLSMON_MAX_NODES ? 0 : -1;
    case CLSMON_ROLE_CONTROL:
      return hello->nodeId == CLSMON_NO_NODE ? 0 : -1;
    default:
      return -1;
  }
}

void clsMonReaderInit(ClsMonReader *reader) {
  reader->used = 0;
  reader->handed = 0;
}

namespace {

void dropHanded(ClsMonReader *reader) {
  if (reader->handed == 0) {
    return;
  }
  // memmove, since the two ranges may overlap. With used 100 and handed 48, the 52 bytes of the
  // following frame move to the front and used becomes 52.
  memmove(reader->buf, reader->buf + reader->handed, reader->used - reader->handed);
  reader->used -= reader->handed;
  reader->handed = 0;
}

}  // namespace

uint8_t *clsMonReaderSpace(ClsMonReader *reader, size_t *room) {
  // Invalidates the payload handed out last. Once clsMonReaderNext has returned 0, the buffer
  // holds less than one whole frame, so there is room for at least one byte.
  dropHanded(reader);
  *room = sizeof(reader->buf) - reader->used;
  return reader->buf + reader->used;
}

// received must not exceed the room given by clsMonReaderSpace; it is not checked here.
void clsMonReaderCommit(ClsMonReader *reader, size_t received) { reader->used += received; }

int clsMonReaderNext(ClsMonReader *reader, ClsMonHead *head, const uint8_t **payload, const char **why) {
  // A frame handed out last time is dropped first: the caller is done with it.
  dropHanded(reader);
  if (reader->used < sizeof(ClsMonHead)) {
    return 0;
  }
  ClsMonHead h;
  // After the drop a frame starts at buf[0]. The head is checked as soon as its 32 bytes are
  // there, so a bad one is refused without waiting for its payload.
  memcpy(&h, reader->buf, sizeof(h));
  if (clsMonCheckHead(&h, why) != 0) {
    return -1;
  }
  size_t total = sizeof(h) + h.length;
  if (reader->used < total) {
    return 0;
  }
  *head = h;
  *payload = reader->buf + sizeof(h);
  // The frame stays in the buffer so that *payload remains valid; the next clsMonReaderNext or
  // clsMonReaderSpace removes it. A hello sets handed to 32 + 16 = 48.
  reader->handed = total;
  return 1;
}

void clsMonMakeHead(ClsMonHead *head, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
                    uint32_t length) {
  memset(head, 0, sizeof(*head));
  head->magic = CLSMON_MAGIC;
  head->version = CLSMON_VERSION;
  head->type = type;
  head->length = length;
  head->arg = arg;
  head->seq = seq;
  head->value = value;
}

int clsMonWriteFrame(int fd, uint16_t type, uint32_t arg, uint64_t seq, int64_t value, const void *payload,
                     uint32_t length) {
  if (length > CLSMON_MAX_PAYLOAD || (payload == nullptr && length != 0)) {
    errno = EINVAL;
    return -1;
  }
  ClsMonHead head;
  clsMonMakeHead(&head, type, arg, seq, value, length);
  struct iovec iov[2];
  iov[0].iov_base = &head;
  iov[0].iov_len = sizeof(head);
  iov[1].iov_base = const_cast<void *>(payload);
  iov[1].iov_len = length;
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = length == 0 ? 1 : 2;
  size_t left = sizeof(head) + length;
  while (left > 0) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Part of the frame may already be out, so the stream can end in the middle of a frame and
      // no other frame may follow on this connection.
      return -1;
    }
    left -= static_cast<size_t>(n);
    // Advance over what was written.
    size_t done = static_cast<size_t>(n);
    // A short write can end inside either part. With a 100-byte payload and n = 50, the head's 32
    // bytes are used up, the payload's start moves by 18, and 82 bytes are left for the next
    // sendmsg.
    while (done > 0 && msg.msg_iovlen > 0) {
      if (done >= msg.msg_iov[0].iov_len) {
        done -= msg.msg_iov[0].iov_len;
        msg.msg_iov++;
        msg.msg_iovlen--;
      } else {
        msg.msg_iov[0].iov_base = static_cast<uint8_t *>(msg.msg_iov[0].iov_base) + done;
        msg.msg_iov[0].iov_len -= done;
        done = 0;
      }
    }
  }
  return 0;
}

int clsMonConnect(const char *path, uint32_t trustedUid) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, as the terminating NUL, left by the memset, needs
  // the last byte.
  if (path == nullptr || strlen(path) >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path, strlen(path));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  int r;
  do {
    r = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != trustedUid) {
    close(fd);
    // Set after close, which could change errno. A failed credential query ends here as well as a
    // wrong uid.
    errno = EPERM;
    return -1;
  }
  return fd;
}

int clsMonDefaultSocketPath(char *path, size_t size) {
  PlatformConf conf;
  if (path == nullptr || platformConfGet(&conf) != 0 || conf.busDir[0] == '\0') {
    return -1;
  }
  return snprintf_s(path, size, size - 1, "%s/%s", conf.busDir, CLSMON_SOCKET_NAME) < 0 ? -1 : 0;
}

size_t clsMonSealFrame(SecLinkSession *s, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
                       const void *payload, uint32_t length, uint8_t *out) {
  // Refused before anything is sealed, so no send nonce is used up and the session stays in step
  // with the peer.
  if (length > CLSMON_MAX_PAYLOAD || (payload == nullptr && length != 0)) {
    errno = EINVAL;
    return 0;
  }
  ClsMonHead head;
  clsMonMakeHead(&head, type, arg, seq, value, length);
  // Head first, then payload: the receiver opens records in this order with matching nonces, so
  // frames must also go out in the order they were sealed. A 24-byte payload gives 32 + 16 + 24 +
  // 16 = 88 bytes, an empty one 48.
  secLinkSeal(s, reinterpret_cast<const uint8_t *>(&head), sizeof(head), out, out + sizeof(head));
  size_t n = sizeof(head) + SECLINK_TAG_SIZE;
  if (length != 0) {
    secLinkSeal(s, static_cast<const uint8_t *>(payload), length, out + n, out + n + length);
    n += length + SECLINK_TAG_SIZE;
  }
  return n;
}

void clsMonSealedReaderInit(ClsMonSealedReader *reader) {
  reader->have = 0;
  reader->headOpened = false;
  memset(&reader->head, 0, sizeof(reader->head));
}

int clsMonSealedNext(ClsMonSealedReader *reader, SecLinkSession *s, const uint8_t *bytes, size_t n,
                     size_t *used, ClsMonHead *head, const uint8_t **payload, const char **why) {
  *used = 0;
  for (;;) {
    size_t length = reader->headOpened ? reader->head.length : sizeof(ClsMonHead);
    size_t want = length + SECLINK_TAG_SIZE;
    // Takes no byte beyond the current record, since the length of what follows is known only once
    // a head is opened.
    size_t take = std::min(want - reader->have, n - *used);
    memcpy(reader->buf + reader->have, bytes + *used, take);
    reader->have += take;
    *used += take;
    if (reader->have < want) {
      // The partial record stays in buf and have, and the next call continues it.
      return 0;
    }
    reader->have = 0;
    // The record is opened in place, with its tag right behind it; buf then holds the plain bytes.
    if (!secLinkOpen(s, reader->buf, length, reader->buf + length)) {
      *why = "a record that does not open (altered, replayed or cut)";
      return -1;
    }
    if (!reader->headOpened) {
      memcpy(&reader->head, reader->buf, sizeof(reader->head));
      // Checked before length sizes the next record, which keeps the payload and its tag within
      // buf.
      if (clsMonCheckHead(&reader->head, why) != 0) {
        return -1;
      }
      if (reader->head.length != 0) {
        reader->headOpened = true;
        // The payload record overwrites the head in buf, which is why the head was copied to
        // reader->head. If no bytes remain, the next pass takes none and returns 0.
        continue;
      }
    }
    reader->headOpened = false;
    *head = reader->head;
    *payload = reader->buf;
    // *used can be less than n here: the caller passes the remaining bytes again, after it is done
    // with *payload, which the next record overwrites.
    return 1;
  }
}
