// What the load tools share (bench_core.h): option table, tallies and their
// summary, failure codes, and requests built from kemo-client's words. No
// state of its own; benchSend runs on any thread of a client that is open.
#include "tools/bench/bench_core.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "messaging/result_payload.h"
#include "messaging/set_payload.h"
#include "syslib/archive/archive.h"
#include "syslib/cluster/cluster_info.h"

// Options are stored as they are read, so a failure leaves the values of earlier pairs already
// written, and an option given twice keeps its last value. argv[0] is skipped and i moves two
// words at a time, name then value.
int benchParseOptions(const BenchOption *table, size_t count, int argc, const char *const *argv,
                      std::string *err) {
  for (int i = 1; i < argc; i += 2) {
    const char *name = argv[i];
    const BenchOption *option = nullptr;
    for (size_t j = 0; j < count && option == nullptr; j++) {
      if (strcmp(table[j].name, name) == 0) option = &table[j];
    }
    if (option == nullptr) {
      *err = std::string("unknown option ") + name;
      return -1;
    }
    if (i + 1 >= argc) {
      *err = std::string("no value for ") + name;
      return -1;
    }
    const char *value = argv[i + 1];
    // A text option takes its value unchecked, even an empty one; its min and max are not looked
    // at.
    if (option->text != nullptr) {
      *option->text = value;
      continue;
    }
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // make a good number look bad.
    errno = 0;
    unsigned long long v = strtoull(value, &end, 10);
    // The first-digit test is needed because strtoull itself skips leading blanks and accepts a
    // sign: "-1" would wrap to a huge value. "12x" fails on *end. As max is a uint32_t, a value
    // that passes fits the cast below.
    if (value[0] < '0' || value[0] > '9' || end == value || *end != '\0' || errno != 0 || v < option->min ||
        v > option->max) {
      *err = std::string("bad value ") + value + " for " + name + " (" + std::to_string(option->min) + "-" +
             std::to_string(option->max) + ")";
      return -1;
    }
    *option->number = static_cast<uint32_t>(v);
  }
  return 0;
}

// Latencies are only appended, so the merged list is unsorted until benchSummarize sorts it.
void BenchTally::merge(const BenchTally &other) {
  latencyUs.insert(latencyUs.end(), other.latencyUs.begin(), other.latencyUs.end());
  rows += other.rows;
  for (const auto &[code, n] : other.failures) failures[code] += n;
}

uint64_t BenchTally::failedCount() const {
  uint64_t n = 0;
  for (const auto &failure : failures) n += failure.second;
  return n;
}

// The sort must come before the percentiles, which index into the list by rank. With latencies 10,
// 20, 30 and 40, p50 has rank 2 and gives 20; p99 has rank 3.96, rounded up to 4, and gives 40.
// The caller's tally stays sorted afterwards.
BenchSummary benchSummarize(BenchTally *tally, double seconds) {
  BenchSummary s;
  std::sort(tally->latencyUs.begin(), tally->latencyUs.end());
  s.ops = tally->latencyUs.size();
  s.failed = tally->failedCount();
  // A run of no length keeps both rates at 0 instead of dividing by zero.
  if (seconds > 0) {
    s.opsPerSecond = static_cast<double>(s.ops) / seconds;
    s.rowsPerSecond = static_cast<double>(tally->rows) / seconds;
  }
  double sum = 0;
  for (uint64_t us : tally->latencyUs) sum += static_cast<double>(us);
  s.meanUs = s.ops == 0 ? 0 : sum / static_cast<double>(s.ops);
  s.p50Us = benchPercentile(tally->latencyUs, 0.50);
  s.p99Us = benchPercentile(tally->latencyUs, 0.99);
  // The map orders codes as text, so "error10" comes before "error3".
  for (const auto &[code, n] : tally->failures) {
    if (!s.codes.empty()) s.codes += ",";
    s.codes += code + ":" + std::to_string(n);
  }
  if (s.codes.empty()) s.codes = "-";
  return s;
}

// The order of the tests matters: the reply is looked at only when status is 0, and an error reply
// is recognised before the plain result test, which would otherwise label its code 3 "result3"
// instead of "error3". An error reply without a code gives "error?".
std::string benchFailureCode(int32_t status, const KemoClientReply &reply) {
  if (status != 0) return "status" + std::to_string(status);
  if (reply.opcode == KEMO_CLIENT_ERROR_OPCODE) {
    return "error" + (reply.hasResult ? std::to_string(reply.result) : std::string("?"));
  }
  if (reply.hasResult && reply.result != 0) return "result" + std::to_string(reply.result);
  return "";
}

int32_t benchSend(ClientRequestKind kind, const std::vector<std::string> &words, uint16_t node, uint16_t sid,
                  uint32_t timeout, KemoClientReply *reply, std::string *err) {
  *reply = KemoClientReply{};
  // Set before parsing, so that the early return below leaves a reply whose status agrees with the
  // returned one.
  reply->status = KEMO_CLIENT_REFUSED;
  std::vector<const char *> argv;
  argv.reserve(words.size());
  // The pointers borrow from words, which must stay unchanged until the request is built.
  for (const std::string &word : words) argv.push_back(word.c_str());
  ClientRequest request;
  char text[CLIENT_REQUEST_ERR_LEN] = "";
  ArchiveObj *payload = nullptr;
  // The payload is built only if parsing succeeded. A failed build may leave text empty, hence the
  // general message.
  if (parseClientRequest(kind, static_cast<int>(argv.size()), argv.data(), &request, text, sizeof(text)) !=
          0 ||
      buildClientRequest(&request, getLocalNodeId(), sid, &payload) != 0) {
    *err = text[0] != '\0' ? text : "cannot build the request";
    return KEMO_CLIENT_REFUSED;
  }
  int32_t status = kemoClientRequest(node, request.opcode, payload, timeout, reply);
  // Freed here whatever the status, so the caller has only the reply to deal with.
  freeArchiveObj(payload);
  return status;
}

// Values count up from firstValue in key order: keys a and b with column v and firstValue 7 give
// "key=a", "insert:v:i64=7", "key=b", "insert:v:i64=8" after the database and table words.
std::vector<std::string> benchInsertWords(const std::string &db, const std::string &table,
                                          const std::string &column, const std::vector<std::string> &keys,
                                          int64_t firstValue) {
  std::vector<std::string> words = {db, "table=" + table};
  int64_t value = firstValue;
  for (const std::string &key : keys) {
    words.push_back("key=" + key);
    words.push_back("insert:" + column + ":i64=" + std::to_string(value++));
  }
  return words;
}

int64_t benchResultRows(const KemoClientReply &reply) {
  ArchiveObj *a = reply.archive;
  if (reply.status != 0 || a == nullptr || reply.opcode == KEMO_CLIENT_ERROR_OPCODE) return -1;
  uint32_t operations = 0;
  uint64_t opcode = 0;
  // Rewinds first, so that the operation tested below is the leading one even if the archive was
  // read before. The reply is const, but its archive's read position moves.
  mvArchiveObjFristOperPos(a);
  if (getArchiveObjOperNum(a, &operations) != ARCHIVE_OK || IArchiveStartObjOper(a, &opcode) != ARCHIVE_OK ||
      opcode != RESULT_OP_SUMMARY) {
    return -1;
  }
  // The summary counts as an operation: 101 operations mean 100 rows, and a lone summary means 0.
  return static_cast<int64_t>(operations) - 1;
}

namespace {

struct WorkloadName {
  BenchWorkload workload;
  const char *name;
};
// Serves both directions, name to workload and back; a workload without an entry prints as "?" and
// cannot be chosen on the command line.
const WorkloadName s_workloads[] = {
    {BenchWorkload::WRITE, "write"}, {BenchWorkload::PACKAGE, "package"},     {BenchWorkload::READ, "read"},
    {BenchWorkload::SCAN, "scan"},   {BenchWorkload::SUBSCRIBE, "subscribe"},
};

}  // namespace

const char *benchWorkloadName(BenchWorkload workload) {
  for (const WorkloadName &w : s_workloads) {
    if (w.workload == workload) return w.name;
  }
  return "?";
}

int benchLoadOptions(int argc, const char *const *argv, BenchLoadOptions *o, std::string *err) {
  // Starts as the current workload's name, so leaving out --workload finds the same entry again in
  // the lookup below.
  std::string workload = benchWorkloadName(o->workload);
  const BenchOption table[] = {
      {"--workload", &workload, nullptr, 0, 0},
      {"--db", &o->db, nullptr, 0, 0},
      {"--node", nullptr, &o->node, 0, CLUSTER_INVALID_ID - 1},
      {"--clients", nullptr, &o->clients, 1, 256},
      {"--seconds", nullptr, &o->seconds, 1, 3600},
      {"--progress", nullptr, &o->progress, 0, 3600},
      {"--rows", nullptr, &o->rows, 1, 1000000},
      {"--sid", nullptr, &o->sid, 1, 0xFFFE},
      {"--timeout", nullptr, &o->timeout, 1, 3600},
      {"--prefix", &o->prefix, nullptr, 0, 0},
      {"--table", &o->table, nullptr, 0, 0},
      {"--key", &o->key, nullptr, 0, 0},
      {"--column", &o->column, nullptr, 0, 0},
  };
  if (benchParseOptions(table, sizeof(table) / sizeof(table[0]), argc, argv, err) != 0) return -1;
  const WorkloadName *found = nullptr;
  for (const WorkloadName &w : s_workloads) {
    if (workload == w.name) found = &w;
  }
  if (found == nullptr) {
    *err = "unknown workload " + workload;
    return -1;
  }
  o->workload = found->workload;
  if (o->db.empty()) {
    *err = "no --db";
    return -1;
  }
  // Checked only after all options are read, since --rows and --workload may come in either order.
  // A scan with --rows 50 is refused; the same count is accepted for a read.
  if (o->workload == BenchWorkload::SCAN && o->rows < BENCH_SCAN_ROWS) {
    *err = "a scan reads " + std::to_string(BENCH_SCAN_ROWS) + " rows: --rows must be at least that";
    return -1;
  }
  return 0;
}

// Keys are copied into strings, so the result does not depend on the archive afterwards. A key
// repeated in several operations is listed each time.
std::vector<std::string> benchPublishedKeys(uint64_t opcode, ArchiveObj *archive) {
  std::vector<std::string> keys;
  if (opcode != BENCH_PUBLICATION_OPCODE || archive == nullptr) return keys;
  mvArchiveObjFristOperPos(archive);
  uint64_t op = 0;
  while (IArchiveStartObjOper(archive, &op) == ARCHIVE_OK) {
    if (op != SET_OP_INSERT && op != SET_OP_UPDATE && op != SET_OP_DELETE) continue;
    const char *key = nullptr;
    archive->ops->getStr(archive, SET_TAG_KEY, &key);
    // An unreadable key ends the walk, and the keys gathered before it are still returned.
    if (archive->ops->status(archive) != ARCHIVE_OK || key == nullptr) break;
    keys.emplace_back(key);
  }
  return keys;
}
