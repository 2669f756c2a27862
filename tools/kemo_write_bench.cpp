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
#include "tools/client/kemo_client.h"
#include "tools/client/requests.h"

namespace {

struct BenchOptions {
  uint16_t node = 0;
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
  if (message->opcode != 16 || message->archive == nullptr) return 0;
  ArchiveObj *a = message->archive;
  uint64_t op = 0;
  while (IArchiveStartObjOper(a, &op) == 0) {
    if (op != SET_OP_INSERT && op != SET_OP_UPDATE && op != SET_OP_DELETE) continue;
    const char *key = nullptr;
    a->ops->getStr(a, SET_TAG_KEY, &key);
    if (a->ops->status(a) != 0 || key == nullptr) return 0;
    std::lock_guard<std::mutex> guard(s_pub.lock);
    s_pub.publication.emplace(key, now);
    s_pub.arrived.notify_all();
    return 0;
  }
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

bool parseCount(const char *text, uint32_t max, uint32_t *out) {
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v == 0 || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parseOptions(int argc, char **argv, BenchOptions *o) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const char *name = argv[i];
    const char *value = argv[i + 1];
    uint32_t v = 0;
    if (strcmp(name, "--db") == 0) {
      o->db = value;
    } else if (strcmp(name, "--node") == 0) {
      char *end = nullptr;
      unsigned long n = strtoul(value, &end, 10);
      if (end == value || *end != '\0' || n >= CLUSTER_INVALID_ID) return false;
      o->node = static_cast<uint16_t>(n);
    } else if (strcmp(name, "--table") == 0) {
      o->table = value;
    } else if (strcmp(name, "--column") == 0) {
      o->column = value;
    } else if (strcmp(name, "--prefix") == 0) {
      o->prefix = value;
    } else if (strcmp(name, "--writers") == 0 && parseCount(value, 256, &v)) {
      o->writers = v;
    } else if (strcmp(name, "--ops") == 0 && parseCount(value, 30, &v)) {
      o->ops = v;
    } else if (strcmp(name, "--count") == 0 && parseCount(value, 1000000, &v)) {
      o->count = v;
    } else if (strcmp(name, "--subscribe-sid") == 0 && parseCount(value, 199, &v)) {
      o->subscribeSid = v;
    } else if (strcmp(name, "--timeout") == 0 && parseCount(value, 3600, &v)) {
      o->timeout = v;
    } else {
      return false;
    }
  }
  return !o->db.empty();
}

// The words of `kemo-client set` for transaction i of writer w.
std::vector<std::string> transactionWords(const BenchOptions &o, uint32_t w, uint32_t i) {
  std::vector<std::string> words = {o.db, "table=" + o.table};
  for (uint32_t j = 0; j < o.ops; j++) {
    words.push_back("key=" + o.prefix + "-" + std::to_string(w) + "-" + std::to_string(i) + "-" +
                    std::to_string(j));
    words.push_back("insert:" + o.column + ":i64=" + std::to_string(i * o.ops + j));
  }
  return words;
}

void runWriter(const BenchOptions &o, uint32_t w, WriterResult *result) {
  result->latencyUs.reserve(o.count);
  for (uint32_t i = 0; i < o.count; i++) {
    std::vector<std::string> words = transactionWords(o, w, i);
    std::vector<const char *> argv;
    for (const std::string &word : words) argv.push_back(word.c_str());
    ClientRequest request;
    char err[CLIENT_REQUEST_ERR_LEN];
    ArchiveObj *payload = nullptr;
    if (parseClientRequest(ClientRequestKind::SET, static_cast<int>(argv.size()), argv.data(), &request, err,
                           sizeof(err)) != 0 ||
        buildClientRequest(&request, getLocalNodeId(), KEMO_CLIENT_DEFAULT_SID, &payload) != 0) {
      result->failed++;
      if (result->firstFailure.empty()) result->firstFailure = std::string("cannot build: ") + err;
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    KemoClientReply reply{};
    int32_t status = kemoClientRequest(o.node, request.opcode, payload, o.timeout, &reply);
    auto end = std::chrono::steady_clock::now();
    freeArchiveObj(payload);
    if (status == 0 && reply.opcode != KEMO_CLIENT_ERROR_OPCODE && reply.hasResult && reply.result == 0) {
      if (o.subscribeSid != 0) {
        std::lock_guard<std::mutex> guard(s_pub.lock);
        s_pub.reply.emplace(words[2].substr(4), end);  // "key=..." of the first row
      }
      result->latencyUs.push_back(
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    } else {
      result->failed++;
      if (result->firstFailure.empty()) {
        result->firstFailure = "status " + std::to_string(status) + " opcode " +
                               std::to_string(reply.opcode) + " result " +
                               (reply.hasResult ? std::to_string(reply.result) : "none");
      }
    }
    kemoClientReplyFree(&reply);
  }
}

template <typename T>
T percentile(const std::vector<T> &sorted, double p) {
  if (sorted.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// Subscribes this client (its node, sid) to the table; 0 or -1.
int subscribe(const BenchOptions &o) {
  std::string sidText = std::to_string(o.subscribeSid);
  const char *argv[] = {o.db.c_str(), o.table.c_str()};
  ClientRequest request;
  char err[CLIENT_REQUEST_ERR_LEN];
  ArchiveObj *payload = nullptr;
  if (parseClientRequest(ClientRequestKind::SUBSCRIBE, 2, argv, &request, err, sizeof(err)) != 0 ||
      buildClientRequest(&request, getLocalNodeId(), static_cast<uint16_t>(o.subscribeSid), &payload) != 0) {
    fprintf(stderr, "kemo-write-bench: cannot build the subscription: %s\n", err);
    return -1;
  }
  KemoClientReply reply{};
  int32_t status = kemoClientRequest(o.node, request.opcode, payload, o.timeout, &reply);
  freeArchiveObj(payload);
  bool ok =
      status == 0 && reply.opcode != KEMO_CLIENT_ERROR_OPCODE && !(reply.hasResult && reply.result != 0);
  if (!ok) fprintf(stderr, "kemo-write-bench: subscription of sid %s refused\n", sidText.c_str());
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
      static_cast<unsigned long long>(percentile(all, 0.50)),
      static_cast<unsigned long long>(percentile(all, 0.99)));
  if (o.subscribeSid != 0) {
    std::sort(pubUs.begin(), pubUs.end());
    printf(" pub_p50_us=%lld pub_p99_us=%lld pub_missing=%zu",
           static_cast<long long>(percentile(pubUs, 0.50)), static_cast<long long>(percentile(pubUs, 0.99)),
           pubMissing);
  }
  printf("\n");
  return failed == 0 && pubMissing == 0 ? 0 : 1;
}
