// kemo-bench: closed-loop load from CLIENTS concurrent clients against a
// node's server (the master), for SECONDS, one request in flight per client.
// Run beside a server (kemo-cluster exec N -- kemo-bench ...); the database
// must exist and be open. Workloads:
//   write      one-row insert transactions
//   package    30-row insert transactions
//   read       point reads (a condition on the key) of ROWS rows written first
//   scan       100-row reads (key >= a random key, limit 100) of those rows
//   subscribe  one-row inserts while this client is subscribed to the table:
//              each write timed from its send to its publication's arrival
// Keys are PREFIX-c-i[-j] (writes) and PREFIX-r-NNNNNNN (the rows read), so
// runs with different prefixes never meet. A progress line goes to standard
// error every PROGRESS seconds; at the end one line to standard output:
//   workload=W clients=C seconds=S ops=N ops/s=X rows/s=Y mean_us=M p50_us=P p99_us=Q failed=F codes=LIST
// LIST counts the failures by code (bench_core.h; "rowsN": a read that did
// not give the rows it should, "nopub": a write whose publication had not
// come when none came for 10 s after the end), "-" when none. For subscribe,
// SECONDS runs to the last publication. Exit status 0 when something
// succeeded and nothing failed, 1 otherwise, 2 for a bad command line, 3
// when the bus cannot be joined.
// Threads: one per client and the main thread (progress, the end); the
// subscription's callback runs on the bus's threads. s_pub.lock guards the
// send and publication times; the counters are atomics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "messaging/set_payload.h"
#include "tools/bench/bench_core.h"
#include "tools/client/kemo_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the end waits for publications still due: while one came within
// the last kPublicationWait, up to kPublicationWaitMax.
constexpr auto kPublicationWait = std::chrono::seconds(10);
constexpr auto kPublicationWaitMax = std::chrono::seconds(120);

// Send times of acknowledged writes and arrival times of publications, by
// the row's key (the callback runs on a bus thread).
struct PubTimes {
  std::mutex lock;
  std::condition_variable arrived;
  std::unordered_map<std::string, Clock::time_point> sent;
  std::unordered_map<std::string, Clock::time_point> published;
};
PubTimes s_pub;

std::atomic<bool> s_stop{false};
std::atomic<uint64_t> s_done{0};
std::atomic<uint64_t> s_failed{0};

int32_t onMessage(const KemoClientMessage *message, void *context) {
  (void)context;
  auto now = Clock::now();
  std::vector<std::string> keys = benchPublishedKeys(message->opcode, message->archive);
  if (keys.empty()) return 0;
  std::lock_guard<std::mutex> guard(s_pub.lock);
  for (const std::string &key : keys) s_pub.published.emplace(key, now);
  s_pub.arrived.notify_all();
  return 0;
}

std::string readKey(const BenchLoadOptions &o, uint32_t i) {
  char digits[16];
  snprintf(digits, sizeof(digits), "%07u", i);
  return o.prefix + "-r-" + digits;
}

uint64_t microsSince(Clock::time_point start, Clock::time_point end) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

// One request and its outcome into the tally: the failure code, or for reads
// a row count other than expectRows (-1: any).
void runOne(const BenchLoadOptions &o, ClientRequestKind kind, const std::vector<std::string> &words,
            int64_t expectRows, uint64_t rows, BenchTally *tally) {
  KemoClientReply reply{};
  std::string err;
  auto start = Clock::now();
  int32_t status = benchSend(kind, words, static_cast<uint16_t>(o.node), static_cast<uint16_t>(o.sid),
                             o.timeout, &reply, &err);
  auto end = Clock::now();
  std::string code = err.empty() ? benchFailureCode(status, reply) : "build";
  if (code.empty() && expectRows >= 0) {
    int64_t got = benchResultRows(reply);
    if (got != expectRows) code = "rows" + std::to_string(got);
  }
  kemoClientReplyFree(&reply);
  if (code.empty()) {
    tally->succeeded(microsSince(start, end), rows);
    s_done.fetch_add(1, std::memory_order_relaxed);
  } else {
    tally->failed(code);
    s_failed.fetch_add(1, std::memory_order_relaxed);
  }
}

void runClient(const BenchLoadOptions &o, uint32_t c, BenchTally *tally) {
  std::mt19937 random(c * 7919u + 17u);
  std::uniform_int_distribution<uint32_t> pick(0, o.rows - 1);
  std::uniform_int_distribution<uint32_t> pickScan(0,
                                                   o.rows >= BENCH_SCAN_ROWS ? o.rows - BENCH_SCAN_ROWS : 0);
  std::string base = o.prefix + "-" + std::to_string(c) + "-";
  for (uint32_t i = 0; !s_stop.load(std::memory_order_relaxed); i++) {
    switch (o.workload) {
      case BenchWorkload::WRITE:
        runOne(o, ClientRequestKind::SET,
               benchInsertWords(o.db, o.table, o.column, {base + std::to_string(i)}, i), -1, 1, tally);
        break;
      case BenchWorkload::PACKAGE: {
        std::vector<std::string> keys;
        for (uint32_t j = 0; j < BENCH_PACKAGE_ROWS; j++)
          keys.push_back(base + std::to_string(i) + "-" + std::to_string(j));
        runOne(o, ClientRequestKind::SET, benchInsertWords(o.db, o.table, o.column, keys, 0), -1,
               BENCH_PACKAGE_ROWS, tally);
        break;
      }
      case BenchWorkload::READ:
        runOne(o, ClientRequestKind::SCAN,
               {o.db, o.table, "where=" + o.key + ":eq:str=" + readKey(o, pick(random))}, 1, 1, tally);
        break;
      case BenchWorkload::SCAN:
        runOne(o, ClientRequestKind::SCAN,
               {o.db, o.table, "where=" + o.key + ":ge:str=" + readKey(o, pickScan(random)),
                "limit=" + std::to_string(BENCH_SCAN_ROWS)},
               BENCH_SCAN_ROWS, BENCH_SCAN_ROWS, tally);
        break;
      case BenchWorkload::SUBSCRIBE: {
        // The figure is the publication's time; the reply only has to succeed.
        std::string key = base + std::to_string(i);
        BenchTally replies;
        auto start = Clock::now();
        runOne(o, ClientRequestKind::SET, benchInsertWords(o.db, o.table, o.column, {key}, i), -1, 1,
               &replies);
        for (const auto &[code, n] : replies.failures) tally->failures[code] += n;
        if (!replies.latencyUs.empty()) {
          std::lock_guard<std::mutex> guard(s_pub.lock);
          s_pub.sent.emplace(key, start);
        }
        break;
      }
    }
  }
}

// Writes the rows the reads look up, 30 to a transaction. 0 or -1.
int preload(const BenchLoadOptions &o) {
  for (uint32_t first = 0; first < o.rows; first += BENCH_PACKAGE_ROWS) {
    std::vector<std::string> keys;
    for (uint32_t i = first; i < o.rows && i < first + BENCH_PACKAGE_ROWS; i++) keys.push_back(readKey(o, i));
    BenchTally tally;
    runOne(o, ClientRequestKind::SET, benchInsertWords(o.db, o.table, o.column, keys, first), -1, keys.size(),
           &tally);
    if (tally.failedCount() != 0) {
      fprintf(stderr, "kemo-bench: writing the rows to read failed: %s\n",
              tally.failures.begin()->first.c_str());
      return -1;
    }
  }
  s_done = 0;
  return 0;
}

// Sends a subscription or its end for this client; true when it succeeded.
bool subscription(const BenchLoadOptions &o, ClientRequestKind kind) {
  KemoClientReply reply{};
  std::string err;
  int32_t status = benchSend(kind, {o.db, o.table}, static_cast<uint16_t>(o.node),
                             static_cast<uint16_t>(o.sid), o.timeout, &reply, &err);
  bool ok = err.empty() && benchFailureCode(status, reply).empty();
  kemoClientReplyFree(&reply);
  return ok;
}

// Send-to-publication times of the acknowledged writes into *tally, after
// waiting for the publications still due while they keep coming (at most
// kPublicationWait without a new one, kPublicationWaitMax in all); those
// that never came count as failures "nopub". The time the last one came.
Clock::time_point publicationTimes(BenchTally *tally) {
  std::unique_lock<std::mutex> lk(s_pub.lock);
  auto allCame = [] {
    for (const auto &s : s_pub.sent) {
      if (s_pub.published.count(s.first) == 0) return false;
    }
    return true;
  };
  auto giveUp = Clock::now() + kPublicationWaitMax;
  size_t seen = s_pub.published.size();
  while (!allCame() && Clock::now() < giveUp) {
    auto until = std::min(Clock::now() + kPublicationWait, giveUp);
    s_pub.arrived.wait_until(lk, until, [&] { return s_pub.published.size() != seen || allCame(); });
    if (s_pub.published.size() == seen) break;  // nothing came for kPublicationWait
    seen = s_pub.published.size();
  }
  Clock::time_point last{};
  for (const auto &[key, sent] : s_pub.sent) {
    auto p = s_pub.published.find(key);
    if (p == s_pub.published.end()) {
      tally->failed("nopub");
    } else {
      tally->succeeded(p->second > sent ? microsSince(sent, p->second) : 0, 1);
      last = std::max(last, p->second);
    }
  }
  return last;
}

void usage(const std::string &err) {
  fprintf(stderr,
          "kemo-bench: %s\n"
          "usage: kemo-bench --db DBID [--workload write|package|read|scan|subscribe] [--node N]\n"
          "                  [--clients C] [--seconds S] [--progress S] [--rows R] [--sid S]\n"
          "                  [--timeout SEC] [--prefix P] [--table T] [--key K] [--column C]\n",
          err.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  BenchLoadOptions o;
  std::string err;
  if (benchLoadOptions(argc, argv, &o, &err) != 0) {
    usage(err);
    return 2;
  }
  bool subscribing = o.workload == BenchWorkload::SUBSCRIBE;
  if (kemoClientOpen(static_cast<uint16_t>(o.sid), subscribing ? onMessage : nullptr, nullptr) != 0) {
    fprintf(stderr, "kemo-bench: cannot join the message bus (the node's log tells why)\n");
    return 3;
  }
  initSeriIdModule();
  bool reading = o.workload == BenchWorkload::READ || o.workload == BenchWorkload::SCAN;
  bool ready = !reading || preload(o) == 0;
  if (ready && subscribing && !subscription(o, ClientRequestKind::SUBSCRIBE)) {
    fprintf(stderr, "kemo-bench: the subscription of sid %u was refused\n", o.sid);
    ready = false;
  }
  if (!ready) {
    kemoClientClose();
    return 1;
  }

  std::vector<BenchTally> tallies(o.clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto stopAt = start + std::chrono::seconds(o.seconds);
  for (uint32_t c = 0; c < o.clients; c++) threads.emplace_back(runClient, std::cref(o), c, &tallies[c]);
  // The run's clock: a progress line every o.progress seconds until the end.
  for (auto next = start + std::chrono::seconds(o.progress); o.progress > 0 && next < stopAt;
       next += std::chrono::seconds(o.progress)) {
    std::this_thread::sleep_until(next);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t done = s_done.load();
    fprintf(stderr, "kemo-bench: %.1f s %s ops=%llu ops/s=%.0f failed=%llu\n", elapsed,
            benchWorkloadName(o.workload), static_cast<unsigned long long>(done),
            static_cast<double>(done) / elapsed, static_cast<unsigned long long>(s_failed.load()));
  }
  std::this_thread::sleep_until(stopAt);
  s_stop = true;
  for (std::thread &t : threads) t.join();
  auto ended = Clock::now();

  BenchTally all;
  for (const BenchTally &t : tallies) all.merge(t);
  if (subscribing) {
    ended = std::max(ended, publicationTimes(&all));
    if (!subscription(o, ClientRequestKind::UNSUBSCRIBE)) {
      fprintf(stderr, "kemo-bench: the subscription could not be ended\n");
    }
  }
  kemoClientClose();
  double seconds = std::chrono::duration<double>(ended - start).count();
  BenchSummary s = benchSummarize(&all, seconds);
  printf(
      "workload=%s clients=%u seconds=%.2f ops=%llu ops/s=%.0f rows/s=%.0f mean_us=%.0f p50_us=%llu "
      "p99_us=%llu "
      "failed=%llu codes=%s\n",
      benchWorkloadName(o.workload), o.clients, seconds, static_cast<unsigned long long>(s.ops),
      s.opsPerSecond, s.rowsPerSecond, s.meanUs, static_cast<unsigned long long>(s.p50Us),
      static_cast<unsigned long long>(s.p99Us), static_cast<unsigned long long>(s.failed), s.codes.c_str());
  return s.ops > 0 && s.failed == 0 ? 0 : 1;
}
