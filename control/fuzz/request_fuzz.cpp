// libFuzzer target over the server's request entry: each input is a few bus
// messages (request_input.h) sent as raw frames into the request side of
// the server in this process (request_harness.h). A crash, a sanitizer
// report, a leak, or a message not ended exactly once (answered once, or
// freed unanswered) within the wait is a finding.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/fuzz/request_harness.h"

namespace {
// Longer than any retry loop of the server (the conflict queue's 8 s).
constexpr uint32_t kWaitSeconds = 60;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (reqfuzz::harnessStart() != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string failure = reqfuzz::harnessRun(data, size, kWaitSeconds);
  if (!failure.empty()) {
    fprintf(stderr, "request fuzz: the server's last log lines:\n%s", reqfuzz::harnessLastLogLines().c_str());
    fprintf(stderr, "request fuzz: %s\n", failure.c_str());
    abort();
  }
  return 0;
}
