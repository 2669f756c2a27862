// kemo-filecopy: node file copies over the bus's authenticated TCP transport
// (README.md). "serve" runs the node's copy service until SIGTERM or SIGINT;
// "put" and "get" make one copy for os_put_file.sh and os_get_file.sh and
// exit with the scripts' statuses (0, 1, 124 on the time-out). Main thread
// only; the service's threads are FileCopyServer's.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/filecopy/filecopy.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: kemo-filecopy serve\n"
          "       kemo-filecopy put ADDRESS LOCAL_FILE REMOTE_DIRECTORY TIMEOUT_SECONDS\n"
          "       kemo-filecopy get ADDRESS REMOTE_FILE LOCAL_DIRECTORY TIMEOUT_SECONDS\n");
  return FILECOPY_FAILED;
}

// 1 to FILECOPY_TIMEOUT_MAX, decimal digits only; 0 when not.
uint32_t parseSeconds(const char *text) {
  uint64_t v = 0;
  size_t n = strlen(text);
  if (n == 0 || n > 6 || text[0] == '0') {
    return 0;
  }
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') {
      return 0;
    }
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return v <= FILECOPY_TIMEOUT_MAX ? static_cast<uint32_t>(v) : 0;
}

int serve() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  signal(SIGPIPE, SIG_IGN);
  FileCopyConf conf;
  if (fileCopyConfLoad(&conf) != 0) {
    fprintf(stderr, "kemo-filecopy: no usable platform configuration (see the node's log)\n");
    return FILECOPY_FAILED;
  }
  FileCopyServer server(conf);
  if (server.start() != 0) {
    fprintf(stderr, "kemo-filecopy: cannot listen on the node's addresses (see the node's log)\n");
    return FILECOPY_FAILED;
  }
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "serve") == 0) {
    return serve();
  }
  if (argc != 6 || (strcmp(argv[1], "put") != 0 && strcmp(argv[1], "get") != 0)) {
    return usage();
  }
  uint32_t seconds = parseSeconds(argv[5]);
  if (seconds == 0) {
    fprintf(stderr, "kemo-filecopy: bad time-out %s\n", argv[5]);
    return FILECOPY_FAILED;
  }
  signal(SIGPIPE, SIG_IGN);
  FileCopyConf conf;
  if (fileCopyConfLoad(&conf) != 0) {
    fprintf(stderr, "kemo-filecopy: no usable platform configuration (see the node's log)\n");
    return FILECOPY_FAILED;
  }
  int rc = strcmp(argv[1], "put") == 0 ? fileCopyPut(conf, argv[2], argv[3], argv[4], seconds)
                                       : fileCopyGet(conf, argv[2], argv[3], argv[4], seconds);
  if (rc != FILECOPY_OK) {
    fprintf(stderr, "kemo-filecopy: %s failed%s (see the node's log)\n", argv[1],
            rc == FILECOPY_TIMEOUT ? ": time-out" : "");
  }
  return rc;
}
