// kemo-fsfault: the stand-in of the kernel's file-system fault notices. Sends
// one fault message (netlink header, then the 56-byte payload: the fault
// mark and the device name) on the server's fault protocol to the server's
// listener (port id 603) in the caller's network namespace, so it is run in
// a node's namespaces (kemo-cluster exec N -- kemo-fsfault md200). Options
// for tests of the listener's checks: --length N sends N bytes in all
// (header included), --uid N sends as user N. Single-threaded; exit status
// 0 once sent, 1 when the send failed, 2 for a bad command line.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/druk_os.h"

namespace {

constexpr uint32_t kListenerPortId = 603;
constexpr size_t kNameOffset = 4;
constexpr size_t kMaxLength = 128;
constexpr int kSendTries = 50;  // the listener may be between two listens

int usage() {
  fprintf(stderr, "usage: kemo-fsfault [--length N] [--uid N] DEVICE\n");
  return 2;
}

bool parseNumber(const char *text, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v > max) {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long length = DRUK_NETLINK_FAULT_MSG_SIZE;
  unsigned long uid = 0;
  bool asUser = false;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--length") == 0 && parseNumber(argv[i + 1], kMaxLength, &length)) {
      continue;
    }
    if (strcmp(argv[i], "--uid") == 0 && parseNumber(argv[i + 1], 0xFFFFFFFEUL, &uid)) {
      asUser = true;
      continue;
    }
    return usage();
  }
  if (i + 1 != argc || strlen(argv[i]) > DRUK_NETLINK_FAULT_PAYLOAD_SIZE - kNameOffset ||
      length < sizeof(struct nlmsghdr)) {
    return usage();
  }
  if (asUser && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
    perror("kemo-fsfault: setuid");
    return 1;
  }
  uint8_t message[kMaxLength] = {};
  struct nlmsghdr head = {};
  head.nlmsg_len = static_cast<uint32_t>(length);
  memcpy(message, &head, sizeof(head));
  uint32_t mark = DRUK_NETLINK_FAULT_MARK;
  memcpy(message + sizeof(head), &mark, sizeof(mark));
  memcpy(message + sizeof(head) + kNameOffset, argv[i], strlen(argv[i]));

  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, DRUK_NETLINK_FAULT_PROTOCOL);
  if (fd < 0) {
    perror("kemo-fsfault: socket");
    return 1;
  }
  struct sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = kListenerPortId;
  for (int attempt = 0; attempt < kSendTries; attempt++) {
    if (sendto(fd, message, length, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) ==
        static_cast<ssize_t>(length)) {
      close(fd);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  perror("kemo-fsfault: sendto");
  close(fd);
  return 1;
}
