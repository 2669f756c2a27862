// What the load tools share: a table-driven option parser, the latencies and
// failures of one client (and their merge), percentiles, the result code of
// a request that did not succeed, and one request built from the words of a
// kemo-client command and sent. Pure functions over caller-owned records but
// benchSend (a client of the bus, thread-safe as kemoClientRequest is); no
// locks of its own.
#pragma once

#include "tools/client/kemo_client.h"
#include "tools/client/requests.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One command-line option: "--name VALUE". A text option fills *text; a
// number option fills *number with a decimal in [min, max].
struct BenchOption {
  const char *name;
  std::string *text;
  uint32_t *number;
  uint32_t min;
  uint32_t max;
};

// Reads argv[1..] as pairs of option and value by the table. 0, or -1 with
// the bad word in *err (unknown option, missing value, a number that does
// not read or is out of range). Options not given keep their values.
int benchParseOptions(const BenchOption *table, size_t count, int argc, const char *const *argv,
                      std::string *err);

// The nearest-rank percentile (p in (0, 1]) of sorted values; 0 when empty.
template <typename T>
T benchPercentile(const std::vector<T> &sorted, double p) {
  if (sorted.empty()) return 0;
  double rank = p * static_cast<double>(sorted.size());
  size_t at = static_cast<size_t>(rank);
  if (static_cast<double>(at) < rank) at++;  // ceiling
  if (at == 0) at = 1;
  if (at > sorted.size()) at = sorted.size();
  return sorted[at - 1];
}

// What one client saw: the latency of every operation that succeeded, the
// rows they carried, and the failures by code.
struct BenchTally {
  std::vector<uint64_t> latencyUs;
  uint64_t rows = 0;
  std::map<std::string, uint64_t> failures;

  void succeeded(uint64_t us, uint64_t rowCount) {
    latencyUs.push_back(us);
    rows += rowCount;
  }
  void failed(const std::string &code) { failures[code]++; }
  void merge(const BenchTally &other);
  uint64_t failedCount() const;
};

// The figures of a run: operations that succeeded, their rate, rows per
// second, percentiles and failures.
struct BenchSummary {
  uint64_t ops = 0;
  uint64_t failed = 0;
  double opsPerSecond = 0;
  double rowsPerSecond = 0;
  double meanUs = 0;
  uint64_t p50Us = 0;
  uint64_t p99Us = 0;
  std::string codes;  // "CODE:N,CODE:N" in code order, "-" when none failed
};

// Sorts the tally's latencies and computes its summary over seconds.
BenchSummary benchSummarize(BenchTally *tally, double seconds);

// The code of a request that did not succeed: "statusN" when no reply came
// (N the bus's or the client library's result), "errorN" for an error reply
// (opcode 47, N its code), "resultN" for an acknowledgement with a result
// other than 0; "" for a success (an acknowledgement with result 0, or a
// reply that carries no result, as a result set).
std::string benchFailureCode(int32_t status, const KemoClientReply &reply);

// Parses the words of a kemo-client request command, builds its payload as
// client (this node, sid) and sends it to node's server. The request's
// status as kemoClientRequest gives it, or KEMO_CLIENT_REFUSED with *err set
// when the words do not make a request (reply then cleared).
int32_t benchSend(ClientRequestKind kind, const std::vector<std::string> &words, uint16_t node, uint16_t sid,
                  uint32_t timeout, KemoClientReply *reply, std::string *err);

// The words of `kemo-client set` that insert one row (key, column = i64
// value) per key into table of database db.
std::vector<std::string> benchInsertWords(const std::string &db, const std::string &table,
                                          const std::string &column, const std::vector<std::string> &keys,
                                          int64_t firstValue);

// The rows of a result-set reply (its operations after the column summary);
// -1 when the reply is not a result set.
int64_t benchResultRows(const KemoClientReply &reply);

// ---- kemo-bench's command line ----------------------------------------------------------

enum class BenchWorkload { WRITE, PACKAGE, READ, SCAN, SUBSCRIBE };

// Rows per write transaction of the package workload; rows per scan.
constexpr uint32_t BENCH_PACKAGE_ROWS = 30;
constexpr uint32_t BENCH_SCAN_ROWS = 100;

struct BenchLoadOptions {
  BenchWorkload workload = BenchWorkload::WRITE;
  std::string db;  // the database id, as kemo-client takes it
  uint32_t node = 0;
  uint32_t clients = 1;
  uint32_t seconds = 10;
  uint32_t progress = 5;  // seconds between progress lines; 0: none
  uint32_t rows = 1000;   // rows written before a read or scan run
  uint32_t sid = KEMO_CLIENT_DEFAULT_SID;
  uint32_t timeout = KEMO_CLIENT_DEFAULT_TIMEOUT;
  std::string prefix = "kb";
  std::string table = "test_p2_kv";
  std::string key = "k";
  std::string column = "v";
};

// The workload's name ("write", "package", "read", "scan", "subscribe").
const char *benchWorkloadName(BenchWorkload workload);

// Reads kemo-bench's command line into *o (defaults kept for options not
// given). 0, or -1 with the reason in *err: a bad option, no --db, an
// unknown workload, fewer preloaded rows than one scan reads.
int benchLoadOptions(int argc, const char *const *argv, BenchLoadOptions *o, std::string *err);

// Message opcode of a publication to a subscriber.
constexpr uint64_t BENCH_PUBLICATION_OPCODE = 16;

// The row keys of a publication (message opcode 16) in the order of its row
// operations; empty for anything else. Reads the archive from its start.
std::vector<std::string> benchPublishedKeys(uint64_t opcode, ArchiveObj *archive);
