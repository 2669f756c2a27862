// The fault campaign's checker (kemo_faults_check.cpp): what kemo-faults
// check reads, and the history check as a pure function, so that its unit
// test feeds it broken histories.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The end state every node must hold alike: the rows of the log table t1
// (key -> how many rows hold it) and of the register table t3 (key -> v).
struct FaultsFinalState {
  std::map<std::string, int> logRows;
  std::map<std::string, uint64_t> registers;
};

// One client's history: its id and its lines as kemo-faults client prints them.
struct FaultsClientLog {
  uint32_t id = 0;
  std::vector<std::string> lines;
};

struct FaultsFigures {
  uint64_t writesAcked = 0;
  uint64_t writesFailed = 0;
  uint64_t failedButApplied = 0;  // unacknowledged attempts found applied
  uint64_t reads = 0;
  uint64_t publications = 0;
  uint64_t freshSubscriptions = 0;  // subscriptions made anew (a chain starts again)
  uint64_t lastPublished = 0;       // the last version the subscriber received
};

// Checks the clients' histories and the subscriber's stream (the lines of
// kemo-client follow) against the end state; one line per violation, empty
// when the history holds. Fills *figures.
std::vector<std::string> faultsCheckHistory(const std::vector<FaultsClientLog> &clients,
                                            const FaultsFinalState &state,
                                            const std::vector<std::string> &followLines,
                                            FaultsFigures *figures);

// kemo-faults check ARGS (after "check"): the exit status.
int runFaultsCheck(int argc, char **argv);
