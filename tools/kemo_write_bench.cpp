// kemo-write-bench: acknowledged writes per second and their latency, as
// clients see them. WRITERS threads each send COUNT write transactions of OPS
// row inserts (one column) to a node's server, one transaction in flight per
// writer, and time each from its send to its answer. Run beside a server
// (kemo-cluster exec N -- kemo-write-bench ...); the database must exist and
// be open. Keys are PREFIX-w-i-j, so runs with different prefixes never meet.
//
// Prints one line:
//   writers=W ops=K acked=A failed=F seconds=S tx/s=X rows/s=Y mean_us=M p50_us=P p99_us=Q
// and exits 0 when every transaction was acknowledged with result 0.
//
// With --subscribe-sid S the bench runs as client S, subscribes itself to the
// table first and also times, for each acknowledged transaction, its reply to
// the arrival of its publication (negative when the publication came first);
// the line then ends with pub_p50_us=P pub_p99_us=Q pub_missing=M (M
// transactions whose publication did not come within 10 s of the last reply).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "messaging/set_payload.h"
#include "syslib/archive/archive.h"
#include "syslib/cluster/cluster_info.h"
#include "tools/bench/bench_core.h"
#include "tools/client/kemo_client.h"

namespace {

struct BenchOptions {
  uint32_t node = 0;
  std::string db;
  std::string table = "test_p2_kv";
  std::string column = "v";
  std::string prefix = "b";
  uint32_t writers = 1;
  uint32_t ops = 1;
  uint32_t count = 200;
  uint32_t timeout = KEMO_CLIENT_DEFAULT_TIMEOUT;
  uint32_t subscribeSid = 0;  // 0: no subscription
};

// Reply and publication times of each transaction, by its first key (the
// publication callback runs on a bus thread).
struct PubTimes {
  std::mutex lock;
  std::condition_variable arrived;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> reply;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> publication;
};
PubTimes s_pub;

// A publication's first row key is its transaction's.
int32_t onMessage(const KemoClientMessage *message, void *context) {
  (void)context;
  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> keys = benchPublishedKeys(message->opcode, message->archive);
  if (keys.empty()) return 0;
  std::lock_guard<std::mutex> guard(s_pub.lock);
  s_pub.publication.emplace(keys[0], now);
  s_pub.arrived.notify_all();
  return 0;
}

struct WriterResult {
  std::vector<uint64_t> latencyUs;
  uint32_t failed = 0;
  std::string firstFailure;
};

void usage(void) {
  fprintf(
      stderr,
      "usage: kemo-write-bench --db DBID [--node N] [--table T] [--column C] [--prefix P]\n"
      "                        [--writers W] [--ops K] [--count C] [--timeout SEC] [--subscribe-sid S]\n");
}

bool parseOptions(int argc, char **argv, BenchOptions *o) {
  const BenchOption table[] = {
      {"--db", &o->db, nullptr, 0, 0},
      {"--node", nullptr, &o->node, 0, CLUSTER_INVALID_ID - 1},
      {"--table", &o->table, nullptr, 0, 0},
      {"--column", &o->column, nullptr, 0, 0},
      {"--prefix", &o->prefix, nullptr, 0, 0},
      {"--writers", nullptr, &o->writers, 1, 256},
      {"--ops", nullptr, &o->ops, 1, 30},
      {"--count", nullptr, &o->count, 1, 1000000},
      {"--subscribe-sid", nullptr, &o->subscribeSid, 1, 199},
      {"--timeout", nullptr, &o->timeout, 1, 3600},
  };
  std::string err;
  if (benchParseOptions(table, sizeof(table) / sizeof(table[0]), argc, argv, &err) != 0) {
    fprintf(stderr, "kemo-write-bench: %s\n", err.c_str());
    return false;
  }
  return !o->db.empty();
}

// The words of `kemo-client set` for transaction i of writer w.
std::vector<std::string> transactionWords(const BenchOptions &o, uint32_t w, uint32_t i) {
  std::vector<std::string> keys;
  for (uint32_t j = 0; j < o.ops; j++) {
    keys.push_back(o.prefix + "-" + std::to_string(w) + "-" + std::to_string(i) + "-" + std::to_string(j));
  }
  return benchInsertWords(o.db, o.table, o.column, keys, static_cast<int64_t>(i) * o.ops);
}

void runWriter(const BenchOptions &o, uint32_t w, WriterResult *result) {
  result->latencyUs.reserve(o.count);
  for (uint32_t i = 0; i < o.count; i++) {
    std::vector<std::string> words = transactionWords(o, w, i);
    auto start = std::chrono::steady_clock::now();
    KemoClientReply reply{};
    std::string err;
    int32_t status = benchSend(ClientRequestKind::SET, words, static_cast<uint16_t>(o.node),
                               KEMO_CLIENT_DEFAULT_SID, o.timeout, &reply, &err);
    auto end = std::chrono::steady_clock::now();
    std::string code = err.empty() ? benchFailureCode(status, reply) : "cannot build: " + err;
    if (code.empty()) {
      if (o.subscribeSid != 0) {
        std::lock_guard<std::mutex> guard(s_pub.lock);
        s_pub.reply.emplace(words[2].substr(4), end);  // "key=..." of the first row
      }
      result->latencyUs.push_back(
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    } else {
      result->failed++;
      if (result->firstFailure.empty()) result->firstFailure = code;
    }
    kemoClientReplyFree(&reply);
  }
}

// Subscribes this client (its node, sid) to the table; 0 or -1.
int subscribe(const BenchOptions &o) {
  KemoClientReply reply{};
  std::string err;
  int32_t status = benchSend(ClientRequestKind::SUBSCRIBE, {o.db, o.table}, static_cast<uint16_t>(o.node),
                             static_cast<uint16_t>(o.subscribeSid), o.timeout, &reply, &err);
  bool ok = err.empty() && benchFailureCode(status, reply).empty();
  if (!ok)
    fprintf(stderr, "kemo-write-bench: subscription of sid %u refused %s\n", o.subscribeSid, err.c_str());
  kemoClientReplyFree(&reply);
  return ok ? 0 : -1;
}

// Reply-to-publication times in microseconds of every acknowledged
// transaction, after waiting at most 10 s for the publications still due.
void pubLatencies(std::vector<int64_t> *us, size_t *missing) {
  std::unique_lock<std::mutex> lk(s_pub.lock);
  auto allCame = [] {
    for (const auto &r : s_pub.reply) {
      if (s_pub.publication.count(r.first) == 0) return false;
    }
    return true;
  };
  s_pub.arrived.wait_for(lk, std::chrono::seconds(10), allCame);
  for (const auto &r : s_pub.reply) {
    auto p = s_pub.publication.find(r.first);
    if (p == s_pub.publication.end()) {
      (*missing)++;
      continue;
    }
    us->push_back(std::chrono::duration_cast<std::chrono::microseconds>(p->second - r.second).count());
  }
}

}  // namespace

int main(int argc, char **argv) {
  BenchOptions o;
  if (!parseOptions(argc, argv, &o)) {
    usage();
    return 2;
  }
  uint16_t sid = o.subscribeSid != 0 ? static_cast<uint16_t>(o.subscribeSid) : KEMO_CLIENT_DEFAULT_SID;
  if (kemoClientOpen(sid, o.subscribeSid != 0 ? onMessage : nullptr, nullptr) != 0) {
    fprintf(stderr, "kemo-write-bench: cannot join the message bus (the node's log tells why)\n");
    return 3;
  }
  initSeriIdModule();
  if (o.subscribeSid != 0 && subscribe(o) != 0) {
    kemoClientClose();
    return 1;
  }
  std::vector<WriterResult> results(o.writers);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (uint32_t w = 0; w < o.writers; w++) threads.emplace_back(runWriter, std::cref(o), w, &results[w]);
  for (std::thread &t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<int64_t> pubUs;
  size_t pubMissing = 0;
  if (o.subscribeSid != 0) pubLatencies(&pubUs, &pubMissing);
  kemoClientClose();

  std::vector<uint64_t> all;
  uint32_t failed = 0;
  for (const WriterResult &r : results) {
    all.insert(all.end(), r.latencyUs.begin(), r.latencyUs.end());
    failed += r.failed;
    if (!r.firstFailure.empty())
      fprintf(stderr, "kemo-write-bench: first failure: %s\n", r.firstFailure.c_str());
  }
  std::sort(all.begin(), all.end());
  double mean = 0;
  for (uint64_t us : all) mean += static_cast<double>(us);
  mean = all.empty() ? 0 : mean / static_cast<double>(all.size());
  printf(
      "writers=%u ops=%u acked=%zu failed=%u seconds=%.2f tx/s=%.0f rows/s=%.0f mean_us=%.0f p50_us=%llu "
      "p99_us=%llu",
      o.writers, o.ops, all.size(), failed, seconds, static_cast<double>(all.size()) / seconds,
      static_cast<double>(all.size() * o.ops) / seconds, mean,
      static_cast<unsigned long long>(benchPercentile(all, 0.50)),
      static_cast<unsigned long long>(benchPercentile(all, 0.99)));
  if (o.subscribeSid != 0) {
    std::sort(pubUs.begin(), pubUs.end());
    printf(" pub_p50_us=%lld pub_p99_us=%lld pub_missing=%zu",
           static_cast<long long>(benchPercentile(pubUs, 0.50)),
           static_cast<long long>(benchPercentile(pubUs, 0.99)), pubMissing);
  }
  printf("\n");
  return failed == 0 && pubMissing == 0 ? 0 : 1;
}
