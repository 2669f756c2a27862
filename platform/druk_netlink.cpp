// Operating-system layer: the file-system fault socket (raw netlink). One
// thread blocks in DRUK_Netlink_ext3_listen; another stops it with
// DRUK_Netlink_ext3_release.
//
// Closing a socket does not wake a thread blocked on it, so each listener
// registers an eventfd in s_listeners; release marks the entry, signals the
// eventfd and closes the socket under s_listenLock, and the listener only
// touches the socket under that lock, so it never reads a reused descriptor.
// A release may also come before the listener registers: the socket is then
// closed and its number may already be reused (by the listener's own eventfd,
// say). So the listener makes its eventfd first and registers only while the
// number is still a fault socket, and binds after registering.
#include "platform/druk_internal.h"
#include "platform/druk_os.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "syslib/boundstr/boundstr.h"

static_assert(sizeof(struct nlmsghdr) == 16, "the fault payload follows a 16-byte header");
static_assert(DRUK_NETLINK_FAULT_MSG_SIZE == sizeof(struct nlmsghdr) + DRUK_NETLINK_FAULT_PAYLOAD_SIZE);

struct FaultListener {
  int socket;  // -1 when the entry is free
  int wakeFd;
  bool released;
};

static constexpr int MAX_LISTENERS = 8;
static std::mutex s_listenLock;
static FaultListener s_listeners[MAX_LISTENERS] = {
    {-1, -1, false}, {-1, -1, false}, {-1, -1, false}, {-1, -1, false},
    {-1, -1, false}, {-1, -1, false}, {-1, -1, false}, {-1, -1, false},
};

static int openFaultSocket() {
  return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, DRUK_NETLINK_FAULT_PROTOCOL);
}

int DRUK_Netlink_ext3_create() {
  int fd = openFaultSocket();
  if (fd >= 0) {
    return fd;
  }
  const char *ext3[] = {"modprobe", "ext3", nullptr};
  int rc = DRUK_Execute(ext3, nullptr, -1);
  if (rc != 0) {
    DRUK_Syslog(LOG_ERR, "[DRUK_Netlink_ext3_create]Modprobe ext3.ko failed: %d.\n", rc);
  }
  const char *ext4[] = {"modprobe", "ext4", nullptr};
  rc = DRUK_Execute(ext4, nullptr, -1);
  if (rc != 0) {
    DRUK_Syslog(LOG_ERR, "[DRUK_Netlink_ext3_create]Modprobe ext4.ko failed: %d.\n", rc);
  }
  fd = openFaultSocket();
  if (fd < 0) {
    DRUK_Syslog(LOG_INFO, "[DRUK_Netlink_ext3_create]Create socket failed: %d, errno: %d.\n", fd, errno);
    return -1;
  }
  return fd;
}

// Only the kernel side may report faults. On the real protocol that is the
// kernel itself (port 0); the user-space stand-in protocol lets any process
// send, so there the sender must be root, as the injector is.
static bool fromKernelSide(const struct sockaddr_nl &from, const struct msghdr &msg) {
  if (DRUK_NETLINK_FAULT_PROTOCOL == DRUK_NETLINK_FS_FAULT_PROTOCOL) {
    return from.nl_pid == 0;
  }
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<struct msghdr *>(&msg), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(struct ucred))) {
      struct ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      return cred.uid == 0;
    }
  }
  return false;
}

// A fault message is exactly one header and one payload, from the kernel
// side, carrying the fault mark; anything else is ignored.
static bool isFaultMessage(const uint8_t *buffer, ssize_t n, const struct sockaddr_nl &from,
                           const struct msghdr &msg) {
  if (n != static_cast<ssize_t>(DRUK_NETLINK_FAULT_MSG_SIZE) ||
      (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return false;
  }
  struct nlmsghdr head;
  memcpy(&head, buffer, sizeof(head));
  uint32_t mark;
  memcpy(&mark, buffer + sizeof(head), sizeof(mark));
  return head.nlmsg_len == DRUK_NETLINK_FAULT_MSG_SIZE && mark == DRUK_NETLINK_FAULT_MARK &&
         fromKernelSide(from, msg);
}

static bool isFaultSocket(int socket) {
  int domain = -1;
  int protocol = -1;
  socklen_t length = sizeof(domain);
  if (getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_NETLINK) {
    return false;
  }
  length = sizeof(protocol);
  return getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 &&
         protocol == DRUK_NETLINK_FAULT_PROTOCOL;
}

// Null when the table is full or the socket was released (closed) already.
static FaultListener *addListener(int socket, int wakeFd, bool *released) {
  std::lock_guard<std::mutex> guard(s_listenLock);
  if (socket == wakeFd || !isFaultSocket(socket)) {
    *released = true;
    return nullptr;
  }
  for (FaultListener &l : s_listeners) {
    if (l.socket < 0) {
      l = FaultListener{socket, wakeFd, false};
      return &l;
    }
  }
  return nullptr;
}

static void removeListener(FaultListener *listener) {
  std::lock_guard<std::mutex> guard(s_listenLock);
  (void)close(listener->wakeFd);
  *listener = FaultListener{-1, -1, false};
}

// Outcome of one receive attempt.
enum class Receive { Message, Nothing, Released, Closed, Failed };

static Receive receiveOne(FaultListener *listener, uint8_t *buffer, struct sockaddr_nl *from,
                          struct msghdr *msg) {
  std::lock_guard<std::mutex> guard(s_listenLock);
  if (listener->released) {
    return Receive::Released;
  }
  ssize_t n = recvmsg(listener->socket, msg, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      return Receive::Nothing;
    }
    return errno == EBADF ? Receive::Closed : Receive::Failed;
  }
  return isFaultMessage(buffer, n, *from, *msg) ? Receive::Message : Receive::Nothing;
}

int DRUK_Netlink_ext3_listen(int socket, int portId, DrukNetlinkCallback callback) {
  if (socket < 0) {
    return -2;
  }
  if (portId <= 0) {
    return -7;
  }
  if (callback == nullptr) {
    return -3;
  }
  uint8_t *buffer = static_cast<uint8_t *>(malloc(DRUK_NETLINK_FAULT_MSG_SIZE));
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool released = false;
  FaultListener *listener = buffer != nullptr && wakeFd >= 0 ? addListener(socket, wakeFd, &released) : nullptr;
  if (listener == nullptr) {
    free(buffer);
    if (wakeFd >= 0) {
      (void)close(wakeFd);
    }
    return released ? -2 : -5;
  }
  struct sockaddr_nl local = {};
  local.nl_family = AF_NETLINK;
  local.nl_pid = static_cast<uint32_t>(portId);
  local.nl_groups = DRUK_NETLINK_FAULT_GROUP;
  bool bound = false;
  {
    std::lock_guard<std::mutex> guard(s_listenLock);
    bound = !listener->released && bind(socket, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) == 0;
    if (bound && DRUK_NETLINK_FAULT_PROTOCOL != DRUK_NETLINK_FS_FAULT_PROTOCOL) {
      int on = 1;
      (void)setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    }
  }
  if (!bound) {
    DRUK_Syslog(LOG_ERR, "[DRUK_Netlink_ext3_listen]Bind socket failed, errno: %d.\n", errno);
    removeListener(listener);
    free(buffer);
    return -4;
  }
  int result = 0;
  while (true) {
    errno_t err = memset_s(buffer, DRUK_NETLINK_FAULT_MSG_SIZE, 0, DRUK_NETLINK_FAULT_MSG_SIZE);
    if (err != EOK_S) {
      DRUK_Syslog(LOG_INFO, "memset_s failed, err is %d in %s func, %d line.\n", err, __func__, __LINE__);
      result = -err;
      break;
    }
    struct pollfd fds[2] = {{socket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      result = -6;
      break;
    }
    struct sockaddr_nl from = {};
    struct iovec iov = {buffer, DRUK_NETLINK_FAULT_MSG_SIZE};
    alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    Receive r = receiveOne(listener, buffer, &from, &msg);
    if (r == Receive::Message) {
      callback(buffer + sizeof(struct nlmsghdr));
    } else if (r == Receive::Released || r == Receive::Closed) {
      break;
    } else if (r == Receive::Failed) {
      result = -6;
      break;
    }
  }
  removeListener(listener);
  free(buffer);
  return result;
}

void DRUK_Netlink_ext3_release(int socket) {
  if (socket < 0) {
    return;
  }
  std::lock_guard<std::mutex> guard(s_listenLock);
  for (FaultListener &l : s_listeners) {
    if (l.socket == socket && !l.released) {
      l.released = true;
      uint64_t one = 1;
      (void)write(l.wakeFd, &one, sizeof(one));
    }
  }
  (void)close(socket);
}
