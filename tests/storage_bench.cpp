// kemo-storage-bench: the storage operations on user data against direct
// SQLite on the same table, in one run on one machine. Writes: packages of
// 30 requests of one random-key row each through execDBWriteOp (one exclusive
// transaction, the version row of each request included) against 30
// INSERT OR REPLACE of a reused prepared statement in one transaction on a
// second file of the same table. Reads: point reads and 100-row key-range
// scans through execDBReadOp, the request archive deserialised and the result
// archive serialised as on the wire, against a reused SELECT on a connection
// of its own to the same file, whose cells are copied out. Prints rows/s, p50 and p99
// per package or read, CPU time per row, the ratio of each pair, the settings of both
// connections and the machine load before and after. Then the same work goes
// the server's way: write packages and reads put on the database's queues by
// insertDBReqToQueue, run by the DB processors on server control's worker
// threads and answered by request completion, whose replies the bench takes
// through completion's reply seams; each package or read is timed from its
// insertion to its (last) answer and set against the direct figures above.
// A program, not a test: it asserts nothing, but it counts answers that
// carry an error or a code other than 0 and fails the run on any. The first
// sections run on the bench thread alone; the files live in a private
// directory removed at the end.
//
//   kemo-storage-bench [--packages N] [--reads N] [--scans N] [--dir DIR]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "control/db_worker.h"
#include "instance/inst_conn.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/inst_queue.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "messaging/wait_context.h"
#include "platform/kemo_mem.h"
#include "state/serv_state.h"
#include "storage/req_complete.h"
#include "storage/req_dispatch.h"
#include "storage/schema_manager.h"
#include "storage/sqlite_ops.h"
#include "syslib/statemachine/statemachine.h"
#include "syslib/vask/vask.h"

namespace {

constexpr int32_t kDbId = 7;
constexpr int32_t kPaxosId = 41;
constexpr uint64_t kRealVersion = 5;
constexpr int kRowsPerPackage = 30;
constexpr int kScanRows = 100;
const char *kCatalogue =
    "catalogue 1\n"
    "type bench_type priority=2\n"
    "table bench_kv key=k\n"
    "column k type=string size=32\n"
    "column v type=blob size=4096\n"
    "column n type=int64 size=8\n";

using Clock = std::chrono::steady_clock;

struct Options {
  int packages = 300;
  int reads = 5000;
  int scans = 1000;
  std::string dir;
};

struct Figures {
  double rowsPerSecond;
  double p50Us;
  double p99Us;
  double cpuUsPerRow;
};

// CPU time of this thread (the benchmark has one), in seconds.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Figures figuresOf(std::vector<double> &latenciesUs, uint64_t rows, double seconds, double cpuSeconds) {
  std::sort(latenciesUs.begin(), latenciesUs.end());
  auto at = [&](double q) {
    if (latenciesUs.empty()) return 0.0;
    size_t i = static_cast<size_t>(q * static_cast<double>(latenciesUs.size() - 1));
    return latenciesUs[i];
  };
  return {seconds > 0 ? static_cast<double>(rows) / seconds : 0.0, at(0.50), at(0.99),
          rows > 0 ? cpuSeconds * 1e6 / static_cast<double>(rows) : 0.0};
}

void printPair(const char *what, const Figures &kemo, const Figures &direct) {
  printf(
      "%-33s kemo %7.0f rows/s p50 %7.1f us p99 %7.1f us cpu %5.1f us/row | direct %7.0f rows/s p50 %7.1f us "
      "p99 %7.1f us cpu %5.1f us/row | ratio %.2f\n",
      what, kemo.rowsPerSecond, kemo.p50Us, kemo.p99Us, kemo.cpuUsPerRow, direct.rowsPerSecond, direct.p50Us,
      direct.p99Us, direct.cpuUsPerRow,
      direct.rowsPerSecond > 0 ? kemo.rowsPerSecond / direct.rowsPerSecond : 0.0);
}

void printLoad(const char *when) {
  char line[128] = {};
  FILE *file = fopen("/proc/loadavg", "re");
  if (file != nullptr) {
    if (fgets(line, sizeof(line), file) == nullptr) line[0] = '\0';
    fclose(file);
  }
  line[strcspn(line, "\n")] = '\0';
  printf("machine load %s: %s (loadavg), %ld cpus online\n", when, line, sysconf(_SC_NPROCESSORS_ONLN));
}

std::string pragmaOf(sqlite3 *conn, const char *pragma) {
  std::string out = "?";
  sqlite3_stmt *stmt = nullptr;
  std::string sql = std::string("PRAGMA ") + pragma + ";";
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char *text = sqlite3_column_text(stmt, 0);
    out = text != nullptr ? reinterpret_cast<const char *>(text) : "";
  }
  sqlite3_finalize(stmt);
  return out;
}

bool execOn(sqlite3 *conn, const char *sql) {
  char *error = nullptr;
  if (sqlite3_exec(conn, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "sqlite: %s: %s\n", sql, error != nullptr ? error : "");
    sqlite3_free(error);
    return false;
  }
  return true;
}

std::vector<uint8_t> serialised(const ArchiveObj *archive) {
  uint32_t length = 0;
  std::vector<uint8_t> bytes;
  if (archive == nullptr || getArchiveObjLen(archive, &length) != 0) return bytes;
  bytes.resize(length);
  if (serArchiveObj(archive, bytes.data(), length) != 0) bytes.clear();
  return bytes;
}

// The reply's bytes as the server sends them (into a reused buffer); the length.
size_t sendBytes(const ArchiveObj *archive, std::vector<uint8_t> *buffer) {
  uint32_t length = 0;
  if (archive == nullptr || getArchiveObjLen(archive, &length) != 0) return 0;
  if (buffer->size() < length) buffer->resize(length);
  return serArchiveObj(archive, buffer->data(), length) == 0 ? length : 0;
}

// ---- answers of the server's request path ----
// Each request in flight carries, as its client message, the address of its
// answer slot; the reply seams of request completion fill the slot on the
// processor's thread and wake the bench thread. The processor's package
// notes count how dispatch cut the writes into packages.
struct Answer {
  Clock::time_point at;
  int32_t code;
  bool error;  // answered by the error reply
  uint64_t rows;
  size_t replyBytes;
};

std::mutex s_answerLock;
std::condition_variable s_answered;
uint32_t s_answerCount = 0;
std::atomic<uint64_t> s_writePackages{0};
std::atomic<uint64_t> s_writePackaged{0};

constexpr auto kAnswerDeadline = std::chrono::seconds(30);

int32_t fillAnswer(void *message, int32_t code, bool error, ArchiveObj *result) {
  Answer answer{Clock::now(), code, error, 0, 0};
  if (result != nullptr) {
    // The reply is serialised as the server sends it, then timed as given.
    thread_local std::vector<uint8_t> sendBuffer;
    uint32_t records = 0;
    if (getArchiveObjOperNum(result, &records) == 0 && records > 0)
      answer.rows = records - 1;  // the summary is not a row
    answer.replyBytes = sendBytes(result, &sendBuffer);
    answer.at = Clock::now();
  }
  std::lock_guard<std::mutex> guard(s_answerLock);
  *static_cast<Answer *>(message) = answer;
  s_answerCount++;
  s_answered.notify_one();
  return 0;
}

int32_t answerAck(void *message, ArchiveObj *result) { return fillAnswer(message, 0, false, result); }
int32_t answerOk(void *message) { return fillAnswer(message, 0, false, nullptr); }
int32_t answerError(void *message, int32_t code) { return fillAnswer(message, code, true, nullptr); }

void notePackage(const KemoReqPackage *package) {
  if (package->type != KEMO_REQ_PACKAGE_WRITE) return;
  s_writePackages.fetch_add(1);
  s_writePackaged.fetch_add(package->count);
}

void clearAnswers() {
  std::lock_guard<std::mutex> guard(s_answerLock);
  s_answerCount = 0;
}

// Waits until count answers came (at most 30 s); false when they did not.
bool waitAnswers(uint32_t count) {
  std::unique_lock<std::mutex> guard(s_answerLock);
  return s_answered.wait_for(guard, kAnswerDeadline, [&] { return s_answerCount >= count; });
}

// CPU time of the whole process: the request path runs on the processors' threads.
double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Bench {
 public:
  explicit Bench(const Options &options) : m_options(options), m_random(20261217) {}

  bool setUp() {
    m_kemoPath = m_options.dir + "/bench_kemo.db";
    m_directPath = m_options.dir + "/bench_direct.db";
    std::string catalogue = m_options.dir + "/catalogue";
    FILE *file = fopen(catalogue.c_str(), "we");
    if (file == nullptr || fputs(kCatalogue, file) < 0 || fclose(file) != 0) return false;
    vaskTestSetCataloguePath(catalogue.c_str());
    if (initVASKManager() != 0 || initSqlite() != 0 || initKemoSchemaManager() != 0) return false;
    instTestSetPathRoot(m_options.dir.c_str());
    DbInstance inst{};
    snprintf(inst.dbName, sizeof(inst.dbName), "bench");
    snprintf(inst.dbType, sizeof(inst.dbType), "bench_type");
    inst.dbId = kDbId;
    inst.paxosId = kPaxosId;
    inst.storeType = KEMO_DB_STORE_DISK;
    inst.startPriority = 2;
    inst.instState = KEMO_DB_INST_READY;
    inst.realDiskSnapshotVersion = kRealVersion;
    const char *paths[KEMO_DB_POOL_NUM] = {m_kemoPath.c_str(), nullptr, nullptr};
    if (instTestAddDbInst(&inst, paths) != 0 || initDbTable(kDbId, "bench_type", 0) != 0) return false;
    DbProcReqContext *context = createDbProcReqContext(kDbId, 0);
    if (context == nullptr) return false;
    int32_t ret = execDbDiskOp(KEMO_DISK_OP_INIT_SNAPSHOT, nullptr, context);
    // The direct file gets the same table, opened with a lone connection's
    // settings: each commit synced, as a program of its own needs (the pool
    // leaves that to the Paxos log).
    std::string create;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(context->conn, "SELECT sql FROM sqlite_master WHERE name = 'bench_kv';", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      create = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    printf("kemo connection:   journal_mode=%s synchronous=%s cache_size=%s\n",
           pragmaOf(context->conn, "journal_mode").c_str(), pragmaOf(context->conn, "synchronous").c_str(),
           pragmaOf(context->conn, "cache_size").c_str());
    destoryDbProcReqContext(context);
    if (ret != 0 || create.empty()) return false;
    if (sqlite3_open(m_directPath.c_str(), &m_direct) != SQLITE_OK ||
        !execOn(m_direct,
                "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 100; PRAGMA cache_size = 4000;") ||
        !execOn(m_direct, create.c_str())) {
      return false;
    }
    printf("direct connection: journal_mode=%s synchronous=%s cache_size=%s\n",
           pragmaOf(m_direct, "journal_mode").c_str(), pragmaOf(m_direct, "synchronous").c_str(),
           pragmaOf(m_direct, "cache_size").c_str());
    return true;
  }

  void tearDown() {
    sqlite3_close(m_direct);
    m_direct = nullptr;
    instTestReset();
    instTestSetPathRoot(nullptr);
    (void)destorySchemaOfDb();
    (void)finiKemoSchemaManager();
    vaskTestReset();
  }

  // Packages of 30 new random-key rows with a value of valueSize bytes.
  bool writes(size_t valueSize) {
    std::vector<uint8_t> value = randomValue(valueSize);
    KemoValue blob = blobOf(value);

    // The requests as they arrive: serialised before the clock runs.
    std::vector<std::vector<std::string>> keys;
    std::vector<std::vector<std::vector<uint8_t>>> wire;
    writeRequests(blob, &keys, &wire);

    std::vector<double> kemoUs;
    auto kemoStart = Clock::now();
    double kemoCpu = threadCpuSeconds();
    for (int p = 0; p < m_options.packages; p++) {
      auto start = Clock::now();
      KemoReqPackage package{};
      DbDiskReq reqs[kRowsPerPackage] = {};
      package.type = KEMO_REQ_PACKAGE_WRITE;
      package.dbId = kDbId;
      for (int r = 0; r < kRowsPerPackage; r++) {
        reqs[r].dbId = kDbId;
        reqs[r].version = kRealVersion + 1;
        reqs[r].source = KEMO_DISK_REQ_SOURCE_REPLICATED;
        reqs[r].reqType = KEMO_DISK_REQ_WRITE;
        reqs[r].requestArchive = deserArchiveObj(wire[p][r].data(), static_cast<uint32_t>(wire[p][r].size()));
        package.requests[package.count++] = &reqs[r];
      }
      int32_t ret = execDBWriteOp(&package);
      for (int r = 0; r < kRowsPerPackage; r++) freeArchiveObj(reqs[r].requestArchive);
      if (ret != 0) {
        fprintf(stderr, "write package %d failed: %d\n", p, ret);
        return false;
      }
      kemoUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double kemoSeconds = std::chrono::duration<double>(Clock::now() - kemoStart).count();
    kemoCpu = threadCpuSeconds() - kemoCpu;

    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(m_direct, "INSERT OR REPLACE INTO bench_kv(k, v, n) VALUES(?, ?, ?);", -1, &insert,
                           nullptr) != SQLITE_OK) {
      return false;
    }
    std::vector<double> directUs;
    auto directStart = Clock::now();
    double directCpu = threadCpuSeconds();
    for (int p = 0; p < m_options.packages; p++) {
      auto start = Clock::now();
      bool ok = execOn(m_direct, "BEGIN EXCLUSIVE TRANSACTION;");
      for (int r = 0; ok && r < kRowsPerPackage; r++) {
        const std::string &key = keys[p][r];
        sqlite3_bind_text(insert, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, static_cast<int64_t>(m_random()));
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
      }
      ok = ok && execOn(m_direct, "COMMIT TRANSACTION;");
      if (!ok) {
        sqlite3_finalize(insert);
        return false;
      }
      directUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double directSeconds = std::chrono::duration<double>(Clock::now() - directStart).count();
    directCpu = threadCpuSeconds() - directCpu;
    sqlite3_finalize(insert);
    for (const auto &package : keys) m_keys.insert(m_keys.end(), package.begin(), package.end());
    uint64_t rows = static_cast<uint64_t>(m_options.packages) * kRowsPerPackage;
    char what[64];
    snprintf(what, sizeof(what), "write packages, value %zu bytes", valueSize);
    Figures direct = figuresOf(directUs, rows, directSeconds, directCpu);
    printPair(what, figuresOf(kemoUs, rows, kemoSeconds, kemoCpu), direct);
    m_directWrites.emplace_back(valueSize, direct);
    return true;
  }

  // Point reads (rows 0) or key-range scans of 100 rows.
  bool reads(bool range) {
    std::sort(m_keys.begin(), m_keys.end());
    int count = range ? m_options.scans : m_options.reads;
    size_t span = range && m_keys.size() > kScanRows ? m_keys.size() - kScanRows : m_keys.size();
    std::vector<std::string> starts;
    for (int i = 0; i < count; i++) starts.push_back(m_keys[m_random() % span]);
    std::vector<std::vector<uint8_t>> wire = readRequests(starts, range);

    std::vector<double> kemoUs;
    uint64_t kemoRows = 0;
    size_t replyBytes = 0;
    std::vector<uint8_t> sendBuffer;
    auto kemoStart = Clock::now();
    double kemoCpu = threadCpuSeconds();
    for (const std::vector<uint8_t> &bytes : wire) {
      auto start = Clock::now();
      KemoReqPackage package{};
      DbDiskReq req{};
      req.dbId = kDbId;
      req.reqType = KEMO_DISK_REQ_READ;
      req.requestArchive = deserArchiveObj(bytes.data(), static_cast<uint32_t>(bytes.size()));
      package.type = KEMO_REQ_PACKAGE_READ;
      package.dbId = kDbId;
      package.requests[package.count++] = &req;
      int32_t ret = execDBReadOp(&package);
      uint32_t records = 0;
      if (ret == 0 && req.resultArchive != nullptr &&
          getArchiveObjOperNum(req.resultArchive, &records) == 0) {
        kemoRows += records - 1;  // the summary is not a row
        replyBytes = sendBytes(req.resultArchive, &sendBuffer);
      }
      freeArchiveObj(req.requestArchive);
      freeArchiveObj(req.resultArchive);
      if (ret != 0) {
        fprintf(stderr, "read failed: %d\n", ret);
        return false;
      }
      kemoUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double kemoSeconds = std::chrono::duration<double>(Clock::now() - kemoStart).count();
    kemoCpu = threadCpuSeconds() - kemoCpu;

    // Direct reads run on the same file and rows as the server's, through a
    // connection of their own with the same settings.
    sqlite3 *reader = nullptr;
    if (sqlite3_open_v2(m_kemoPath.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        !execOn(reader, "PRAGMA cache_size = 4000;")) {
      sqlite3_close(reader);
      return false;
    }
    sqlite3_stmt *select = nullptr;
    const char *sql = range ? "SELECT k, v, n FROM bench_kv WHERE k >= ? ORDER BY k ASC LIMIT 100;"
                            : "SELECT k, v, n FROM bench_kv WHERE k = ?;";
    if (sqlite3_prepare_v2(reader, sql, -1, &select, nullptr) != SQLITE_OK) {
      sqlite3_close(reader);
      return false;
    }
    std::vector<double> directUs;
    uint64_t directRows = 0;
    uint64_t checksum = 0;
    std::vector<uint8_t> rowBuffer;
    auto directStart = Clock::now();
    double directCpu = threadCpuSeconds();
    for (const std::string &key : starts) {
      auto start = Clock::now();
      sqlite3_bind_text(select, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_STATIC);
      // The cells are copied out, as any reader of them does.
      size_t used = 0;
      while (sqlite3_step(select) == SQLITE_ROW) {
        for (int column = 0; column < 2; column++) {
          const void *data = sqlite3_column_blob(select, column);
          size_t bytes = static_cast<size_t>(sqlite3_column_bytes(select, column));
          if (rowBuffer.size() < used + bytes) rowBuffer.resize(used + bytes);
          if (data != nullptr) memcpy(rowBuffer.data() + used, data, bytes);
          used += bytes;
        }
        checksum += static_cast<uint64_t>(sqlite3_column_int64(select, 2));
        directRows++;
      }
      sqlite3_reset(select);
      directUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double directSeconds = std::chrono::duration<double>(Clock::now() - directStart).count();
    directCpu = threadCpuSeconds() - directCpu;
    sqlite3_finalize(select);
    sqlite3_close(reader);
    Figures direct = figuresOf(directUs, directRows, directSeconds, directCpu);
    printPair(range ? "100-row key-range scans" : "point reads",
              figuresOf(kemoUs, kemoRows, kemoSeconds, kemoCpu), direct);
    (range ? m_directScans : m_directReads) = direct;
    printf("    rows kemo %" PRIu64 " direct %" PRIu64 ", last reply %zu bytes (checksum %" PRIu64 ")\n",
           kemoRows, directRows, replyBytes, checksum & 0xFFFF);
    return kemoRows == directRows;
  }

  // The DB processors on server control's worker threads, the database's
  // request queues and the reply seams: from here on requests go the server's way.
  bool startRequestPath() {
    if (StateMachineInit() != 0 || setKemoServState(3) != 0 || instTestAddQueues(kDbId) != 0) return false;
    const ReqCompleteReplies replies = {answerAck, answerOk, answerError};
    reqCompleteTestSetReplies(&replies);
    reqDispatchTestOnPackage(notePackage);
    if (initDbProcessorRow() != 0) return false;
    m_processorsUp = true;
    return true;
  }

  void stopRequestPath() {
    // A request still queued would be freed with its message, the bench's answer slot.
    if (m_processorsUp && !m_stuck) (void)exitDbProcessorRow();
    m_processorsUp = false;
    reqDispatchTestOnPackage(nullptr);
    reqCompleteTestSetReplies(nullptr);
  }

  uint64_t failures() const { return m_failures; }

  // The same packages of 30 new random-key rows, each request put on the
  // database's queue by insertDBReqToQueue and run by the write processor;
  // a package is timed from its first insertion to its last answer.
  bool requestWrites(size_t valueSize) {
    std::vector<uint8_t> value = randomValue(valueSize);
    KemoValue blob = blobOf(value);
    std::vector<std::vector<std::string>> keys;
    std::vector<std::vector<std::vector<uint8_t>>> wire;
    writeRequests(blob, &keys, &wire);
    uint64_t applied = 0;
    if (getDbRealDiskSnapshotVersion(kPaxosId, &applied) != 0) return false;
    uint64_t packagesBefore = s_writePackages.load();
    uint64_t packagedBefore = s_writePackaged.load();

    std::vector<double> latencyUs;
    uint64_t failed = 0;
    uint64_t answered = 0;
    std::vector<Answer> answers(kRowsPerPackage);
    auto sectionStart = Clock::now();
    double cpu = processCpuSeconds();
    for (int p = 0; p < m_options.packages; p++) {
      clearAnswers();
      uint32_t queued = 0;
      auto start = Clock::now();
      for (int r = 0; r < kRowsPerPackage; r++) {
        answers[r] = Answer{};
        ArchiveObj *archive = deserArchiveObj(wire[p][r].data(), static_cast<uint32_t>(wire[p][r].size()));
        uint64_t version = applied + 1;
        int32_t ret =
            insertDBReqToQueue(kDbId, version, version, archive, nullptr, &answers[r], sizeof(Answer),
                               KEMO_DISK_REQ_WRITE, KEMO_DISK_REQ_SOURCE_REPLICATED, nullptr);
        if (ret != 0) {
          fprintf(stderr, "write request %d of package %d not queued: %d\n", r, p, ret);
          freeArchiveObj(archive);
          failed++;
          continue;
        }
        applied = version;
        queued++;
      }
      if (!waitAnswers(queued)) {
        fprintf(stderr, "write package %d: no answer within 30 s\n", p);
        m_stuck = true;
        m_failures += failed + queued;
        return false;
      }
      auto last = start;
      for (int r = 0; r < kRowsPerPackage; r++) {
        // Slots of requests that were not queued were never answered.
        if (answers[r].at == Clock::time_point{}) continue;
        last = std::max(last, answers[r].at);
        if (answers[r].error || answers[r].code != 0) failed++;
      }
      answered += queued;
      latencyUs.push_back(std::chrono::duration<double, std::micro>(last - start).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - sectionStart).count();
    cpu = processCpuSeconds() - cpu;
    for (const auto &package : keys) m_keys.insert(m_keys.end(), package.begin(), package.end());
    m_failures += failed;

    Figures direct{};
    for (const auto &[size, figures] : m_directWrites)
      if (size == valueSize) direct = figures;
    uint64_t rows = static_cast<uint64_t>(m_options.packages) * kRowsPerPackage;
    uint64_t packages = s_writePackages.load() - packagesBefore;
    uint64_t packaged = s_writePackaged.load() - packagedBefore;
    char what[64];
    snprintf(what, sizeof(what), "request path writes, value %zu B", valueSize);
    printPair(what, figuresOf(latencyUs, rows, seconds, cpu), direct);
    printf("    answers %" PRIu64 ", failed %" PRIu64 "; the write processor ran %" PRIu64
           " packages of %.1f requests on average; cpu of the whole process\n",
           answered, failed, packages, packages > 0 ? static_cast<double>(packaged) / packages : 0.0);
    return true;
  }

  // Point reads or 100-row scans put on the database's read queue one at a
  // time and run by the read processor; each timed from the deserialising
  // of its request to its answer, whose reply is serialised as sent.
  bool requestReads(bool range) {
    std::sort(m_keys.begin(), m_keys.end());
    int count = range ? m_options.scans : m_options.reads;
    size_t span = range && m_keys.size() > kScanRows ? m_keys.size() - kScanRows : m_keys.size();
    std::vector<std::string> starts;
    for (int i = 0; i < count; i++) starts.push_back(m_keys[m_random() % span]);
    std::vector<std::vector<uint8_t>> wire = readRequests(starts, range);

    std::vector<double> latencyUs;
    uint64_t failed = 0;
    uint64_t rows = 0;
    size_t replyBytes = 0;
    Answer answer{};
    auto sectionStart = Clock::now();
    double cpu = processCpuSeconds();
    for (const std::vector<uint8_t> &bytes : wire) {
      clearAnswers();
      answer = Answer{};
      auto start = Clock::now();
      ArchiveObj *archive = deserArchiveObj(bytes.data(), static_cast<uint32_t>(bytes.size()));
      int32_t ret = insertDBReqToQueue(kDbId, 0, 0, archive, nullptr, &answer, sizeof(Answer),
                                       KEMO_DISK_REQ_READ, KEMO_DISK_REQ_SOURCE_REPLICATED, nullptr);
      if (ret != 0) {
        fprintf(stderr, "read not queued: %d\n", ret);
        freeArchiveObj(archive);
        failed++;
        continue;
      }
      if (!waitAnswers(1)) {
        fprintf(stderr, "read: no answer within 30 s\n");
        m_stuck = true;
        m_failures += failed + 1;
        return false;
      }
      if (answer.error || answer.code != 0) failed++;
      rows += answer.rows;
      replyBytes = answer.replyBytes;
      latencyUs.push_back(std::chrono::duration<double, std::micro>(answer.at - start).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - sectionStart).count();
    cpu = processCpuSeconds() - cpu;
    m_failures += failed;
    uint64_t expected = static_cast<uint64_t>(count) * (range ? kScanRows : 1);
    printPair(range ? "request path 100-row scans" : "request path point reads",
              figuresOf(latencyUs, rows, seconds, cpu), range ? m_directScans : m_directReads);
    printf("    answers %d, failed %" PRIu64 ", rows %" PRIu64 " of %" PRIu64
           ", last reply %zu bytes; cpu of the whole process\n",
           count, failed, rows, expected, replyBytes);
    return true;
  }

 private:
  std::vector<uint8_t> randomValue(size_t size) {
    std::vector<uint8_t> value(size);
    for (uint8_t &b : value) b = static_cast<uint8_t>(m_random());
    return value;
  }

  static KemoValue blobOf(const std::vector<uint8_t> &value) {
    KemoValue blob{};
    blob.type = KEMO_VALUE_BLOB;
    blob.value.blob = value.data();
    blob.length = static_cast<uint32_t>(value.size());
    return blob;
  }

  // The serialised write requests of the packages: one new random-key row each.
  void writeRequests(const KemoValue &blob, std::vector<std::vector<std::string>> *keys,
                     std::vector<std::vector<std::vector<uint8_t>>> *wire) {
    keys->assign(m_options.packages, {});
    wire->assign(m_options.packages, {});
    for (int p = 0; p < m_options.packages; p++) {
      for (int r = 0; r < kRowsPerPackage; r++) {
        std::string key = newKey();
        (*keys)[p].push_back(key);
        KemoValue number{};
        number.type = KEMO_VALUE_INT64;
        number.value.i64 = static_cast<int64_t>(m_random());
        SetOpDes *des = createSetOpDes();
        SerialId id{};
        generateKEMOSeriId(&id);
        (void)addSetDBIdToArch(des->archive, kDbId);
        (void)addSetSeriIdToArch(des->archive, &id);
        (void)createKemoSetOp(des, "bench_kv", key.c_str(), "v", &blob, static_cast<uint32_t>(SET_OP_INSERT));
        (void)createKemoSetOp(des, "bench_kv", key.c_str(), "n", &number,
                              static_cast<uint32_t>(SET_OP_INSERT));
        (void)addSetTableNameToArch(des->archive, des);
        (*wire)[p].push_back(serialised(des->archive));
        destorySetOpDes(des);
      }
    }
  }

  // The serialised reads: a point read of each key, or a scan of 100 rows from it.
  static std::vector<std::vector<uint8_t>> readRequests(const std::vector<std::string> &starts, bool range) {
    std::vector<std::vector<uint8_t>> wire;
    for (const std::string &key : starts) {
      ArchiveObj *archive = createArchiveObj();
      KemoValue cell{};
      cell.type = KEMO_VALUE_STRING;
      cell.value.str = key.c_str();
      cell.length = static_cast<uint32_t>(key.size());
      (void)addScanDbIdToArchive(archive, kDbId);
      (void)addScanColumnToArch(archive, "bench_kv", "k");
      (void)addScanColumnToArch(archive, "bench_kv", "v");
      (void)addScanColumnToArch(archive, "bench_kv", "n");
      (void)addScanWhereToArch(archive, "bench_kv", "k", range ? SCAN_OPER_GE : SCAN_OPER_EQ, &cell,
                               SCAN_OP_WHERE);
      if (range) {
        (void)addScanOrderToArch(archive, "bench_kv", "k", SCAN_ORDER_ASC);
        (void)addScanLimitToArch(archive, 0, kScanRows);
      }
      (void)addScanExecToArch(archive);
      wire.push_back(serialised(archive));
      freeArchiveObj(archive);
    }
    return wire;
  }

  std::string newKey() {
    char key[32];
    snprintf(key, sizeof(key), "key%016" PRIx64, static_cast<uint64_t>(m_random()));
    return key;
  }

  Options m_options;
  std::mt19937_64 m_random;
  std::string m_kemoPath;
  std::string m_directPath;
  sqlite3 *m_direct = nullptr;
  std::vector<std::string> m_keys;
  std::vector<std::pair<size_t, Figures>> m_directWrites;  // by value size
  Figures m_directReads{};
  Figures m_directScans{};
  bool m_processorsUp = false;
  bool m_stuck = false;  // an answer never came: its request may still be queued
  uint64_t m_failures = 0;
};

int removeTree(const std::string &dir) {
  for (const char *name : {"bench_kemo.db", "bench_kemo.db-wal", "bench_kemo.db-shm", "bench_direct.db",
                           "bench_direct.db-wal", "bench_direct.db-shm", "catalogue"}) {
    (void)unlink((dir + "/" + name).c_str());
  }
  return rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--packages") {
      options.packages = atoi(argv[i + 1]);
    } else if (flag == "--reads") {
      options.reads = atoi(argv[i + 1]);
    } else if (flag == "--scans") {
      options.scans = atoi(argv[i + 1]);
    } else if (flag == "--dir") {
      options.dir = argv[i + 1];
    } else {
      fprintf(stderr, "usage: %s [--packages N] [--reads N] [--scans N] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  if (options.packages < 1 || options.reads < 1 || options.scans < 1) {
    fprintf(stderr, "counts must be positive\n");
    return 2;
  }
  std::string base =
      options.dir.empty() ? (getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") : options.dir;
  std::string pattern = base + "/kemo_bench_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  options.dir = pattern;
  printLoad("before");
  printf("sqlite %s; %d packages of %d rows per value size, %d point reads, %d scans of %d rows\n",
         sqlite3_libversion(), options.packages, kRowsPerPackage, options.reads, options.scans, kScanRows);
  Bench bench(options);
  bool ok = bench.setUp();
  for (size_t size : {64u, 1024u}) ok = ok && bench.writes(size);
  ok = ok && bench.reads(false) && bench.reads(true);
  // The same work through the server's request path, after the direct sections.
  ok = ok && bench.startRequestPath();
  for (size_t size : {64u, 1024u}) ok = ok && bench.requestWrites(size);
  ok = ok && bench.requestReads(false) && bench.requestReads(true);
  bench.stopRequestPath();
  printf("request path failures: %" PRIu64 "\n", bench.failures());
  bench.tearDown();
  printLoad("after");
  (void)removeTree(options.dir);
  if (!ok || bench.failures() != 0) {
    fprintf(stderr, "benchmark failed\n");
    return 1;
  }
  return 0;
}
