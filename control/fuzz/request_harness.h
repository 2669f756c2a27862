// The server's request side in this process, for fuzzing the request entry:
// the bus in a private directory with this process as node 0, the init rows
// that register the request entry and every subsystem it hands work to (no
// cluster monitor, no Paxos instance, no partitions or scripts), the metadata
// database and one business database on files of the private directory, and
// the server working as master of a one-node cluster. Messages go in as bus
// frames on raw connections from any sender address, as a peer would write
// them, and every one is followed to its end through the bus's message hook:
// answered once (its reply frame read back) or freed unanswered, and never
// both, twice or neither by the deadline.
//
// One thread drives it (the fuzzer's or a test's); the hook runs on the bus's
// and the server's threads and shares one mutex and condition variable with
// the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace reqfuzz {

// Brings the request side up once per process; later calls return the first
// result. 0, or -1 with the reason on stderr.
int32_t harnessStart();

// Sends the messages of input one after another, each followed to its end
// (waits at most waitSeconds per message), the business database taking
// writes when the input begins; an input that leaves it stopped or not ready
// ends by restarting it. "" when every message ended exactly once and the
// database takes writes again, else what went wrong.
std::string harnessRun(const uint8_t *data, size_t size, uint32_t waitSeconds);

// Messages followed to their end so far: answered once, or freed unanswered.
struct HarnessCounts {
  uint64_t answered;
  uint64_t freed;
};
HarnessCounts harnessCounts();

// The server's and the bus's last log lines (none when KEMO_REQFUZZ_LOG sends
// them all to stderr), for the report of a finding.
std::string harnessLastLogLines();

// The private directory of the run ("" before the start).
const std::string &harnessDir();

}  // namespace reqfuzz
