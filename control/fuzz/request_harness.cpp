// The request side of the server in process, driven by raw bus frames
// (request_harness.h). s_lock guards the tallies the bus's message hook
// keeps; the connections and the start-up belong to the driving thread.
#include "control/fuzz/request_harness.h"

#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "control/db_worker.h"
#include "control/exception.h"
#include "control/fuzz/request_input.h"
#include "control/init_flow.h"
#include "control/upgrade.h"
#include "instance/inst_conn.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/inst_runtime.h"
#include "instance/paxos_binding.h"
#include "manage/backup.h"
#include "manage/db_manager.h"
#include "manage/inst_cmd.h"
#include "messaging/manage_msg.h"
#include "messaging/manage_queue.h"
#include "messaging/serv_msg.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "platform/log_config.h"
#include "publish/pub_manager.h"
#include "publish/session.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "storage/schema_manager.h"
#include "storage/sqlite_ops.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/rpm/rpm.h"
#include "syslib/rpm/rpm_frame.h"
#include "syslib/slog/slog.h"
#include "syslib/statemachine/statemachine.h"
#include "syslib/vask/vask.h"
#include "transaction/check_handler.h"
#include "transaction/conflict_load.h"
#include "transaction/paxos_module.h"
#include "transaction/req_ctrl.h"
#include "transaction/resolution.h"
#include "transaction/snapshot_sync.h"
#include "virtualdb/vir_db_check.h"
#include "virtualdb/vir_manager.h"

#ifndef KEMO_SOURCE_DIR
#error "KEMO_SOURCE_DIR names the source tree (the catalogue of the database types)"
#endif

namespace reqfuzz {

namespace {

constexpr int32_t kBizDbId = 7;
constexpr const char *kBizDbName = "fuzzdb";
constexpr int32_t kCfgPaxosId = 40;
constexpr const char *kBizDbType = "test_p2";
constexpr uint32_t kRequestTimeout = 600;  // seconds: the bus never times our requests out first
// Our correlation ids, far from the bus's own counter.
constexpr uint64_t kCorrBase = 0x5A5A000000000000ULL;
constexpr size_t kMaxConnections = 32;
constexpr uint8_t kMaxPriority = 5;  // the catalogue's start priorities run 0-5
constexpr uint8_t kBizPriority = 2;
constexpr uint32_t kSchemaVersion = 20170937;  // the service's, newer than every table's

// ---- the tallies of the message hook ---------------------------------------
struct Tally {
  uint32_t held = 0;
  uint32_t released = 0;
  uint32_t replied = 0;
};

std::mutex s_lock;
std::condition_variable s_cv;
std::map<uint64_t, Tally> s_tallies;  // our correlation ids; reports under 0

void msgHook(RpmTestMsgEvent event, uint64_t corrId, uint64_t opcode) {
  (void)opcode;
  if (corrId != 0 && (corrId & 0xFFFF000000000000ULL) != kCorrBase) return;
  std::lock_guard<std::mutex> guard(s_lock);
  Tally &t = s_tallies[corrId];
  if (event == RpmTestMsgEvent::HELD) t.held++;
  if (event == RpmTestMsgEvent::RELEASED) t.released++;
  if (event == RpmTestMsgEvent::REPLIED) t.replied++;
  s_cv.notify_all();
}

// Server and bus log lines: the last kKeptLines are kept, for the report of
// a finding, or all go to stderr when KEMO_REQFUZZ_LOG is set (to see what an
// input did).
constexpr size_t kKeptLines = 300;
std::mutex s_logLock;
std::deque<std::string> s_lastLines;

void quietSink(int, const char *line) {
  std::lock_guard<std::mutex> guard(s_logLock);
  if (s_lastLines.size() == kKeptLines) s_lastLines.pop_front();
  s_lastLines.emplace_back(line);
}
void stderrSink(int, const char *line) { fprintf(stderr, "%s\n", line); }

// ---- start-up --------------------------------------------------------------
// The server's retry loops (a busy virtual-database request, busy manage
// work) pace their passes by sleeps of 200 ms; here a pass takes a fiftieth
// of it, so that an input that meets one ends in well under a second and the
// loops still never spin.
constexpr uint32_t kPaceDivisor = 50;
void shortPause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(milliseconds * 1000 / kPaceDivisor));
}
void shortTicks(uint32_t ticks) { shortPause(ticks * 10); }

int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  (void)remove(path);
  return 0;
}

std::string s_dir;
std::string s_store;  // the databases' store directory below it
int32_t s_started = 1;  // 1: not yet tried
uint64_t s_nextCorr = kCorrBase + 1;
std::map<uint64_t, int> s_conns;  // sender address -> connection
HarnessCounts s_counts{0, 0};

bool writeFile(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

bool makeDirs(const std::string &path) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at == path.size() || path[at] == '/') {
      std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// A database file holding its version row.
bool makeVersionedFile(const std::string &path) {
  sqlite3 *conn = nullptr;
  bool ok = sqlite3_open(path.c_str(), &conn) == SQLITE_OK &&
            sqlite3_exec(conn,
                         "CREATE TABLE IF NOT EXISTS db_snapshot_version_tbl(version INTEGER, schema_version "
                         "INTEGER); INSERT INTO db_snapshot_version_tbl VALUES(0, 20170937);",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(conn);
  return ok;
}

// The init rows the request entry and its hand-offs need, taken by name
// from the init flow's own table, in its order; the rest need a cluster
// monitor, partitions or scripts.
const char *const kRowNames[] = {
    "init serv exception handle",
    "init stateMachine",
    "init server feature",
    "init serv state",
    "init check",
    "init serv msg",
    "init paxos",
    "init resoult handle",
    "init db processor",
    "init inst manager",
    "init sqlite",
    "init vask",
    "init session",
    "init publish",
    "init upgrade",
    "init serv manager msg",
    "init db manager",
    "init snap manager",
    "init kemo backup",
    "init virManager",
    "init req ctrl",
    "init schema manager",
};
constexpr size_t kRowCount = sizeof(kRowNames) / sizeof(kRowNames[0]);
const FlowStep *s_rows[kRowCount] = {};

// Finds every named row in the init flow, in the flow's order; false when
// one is missing or out of order.
bool findRows() {
  int32_t next = 0;
  for (size_t i = 0; i < kRowCount; i++) {
    while (next < KEMO_INIT_FLOW_ROWS && strcmp(g_kemoServInitFiniFlowable[next].name, kRowNames[i]) != 0) {
      next++;
    }
    if (next == KEMO_INIT_FLOW_ROWS) {
      fprintf(stderr, "request harness: no init row \"%s\" after the previous one\n", kRowNames[i]);
      return false;
    }
    s_rows[i] = &g_kemoServInitFiniFlowable[next++];
  }
  return true;
}
size_t s_rowsStarted = 0;
bool s_paxosStarted = false;

// The metadata database and the business database, both ready on disk.
bool hostDatabases(const std::string &store) {
  std::string cfgPath = store + "/kemo_metadata";
  if (!makeVersionedFile(cfgPath) || createCfgDbInst() != 0 || instTestOpenCfgDb(cfgPath.c_str()) != 0) {
    return false;
  }
  setCfgDbPaxosId(kCfgPaxosId);
  (void)initDbTable(0, "kemo_metadata", 0);

  // Its generation directory (import sequence 0) holds its file and its
  // Paxos log.
  std::string bizPath = store + "/fuzzdb_0/fuzzdb";
  if (!makeDirs(store + "/fuzzdb_0") || !makeVersionedFile(bizPath)) return false;
  DbInstance inst{};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", kBizDbName);
  snprintf(inst.dbType, sizeof(inst.dbType), "%s", kBizDbType);
  inst.dbId = kBizDbId;
  inst.paxosId = -1;  // its Paxos instance is made below
  inst.storeType = KEMO_DB_STORE_DISK;
  inst.startPriority = kBizPriority;
  inst.instState = KEMO_DB_INST_READY;
  inst.mediaType = KEMO_DB_MEDIA_DISK;
  const char *paths[KEMO_DB_POOL_NUM] = {bizPath.c_str(), nullptr, nullptr};
  return instTestAddDbInst(&inst, paths) == 0 && instTestAddQueues(kBizDbId) == 0 &&
         initDbTable(kBizDbId, kBizDbType, 0) == 0;
}

// Working master of a one-node cluster (what a configure leaves).
void setWorkingMaster() {
  setKemoServRunMode(KEMO_RUN_MODE_DISK);
  (void)setKemoServState(KEMO_NORMAL_STATE);
  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  KemoClsInfo info{};
  info.masterId = 0;
  info.slaveId = KEMO_CLS_INVALID_NODE;
  info.nodeMap = 0x1;
  info.epoch = 1;
  kemoClsInfoTestSet(&info);
}

// A stop command of the master (58) leaves the business database stopped,
// and a start command (59) leaves it started but not ready: on a real node
// the master's restart command (60, through the cluster monitor, which this
// process does not run) starts it again and makes it ready. Here every input
// begins on a database that takes writes: when an input leaves it otherwise,
// it is restarted as that command does it on a node (its record never left
// the registry, so none is reloaded): what is left running is stopped, then
// it is started and made ready, and a start that fails is tried again, as
// often as the command tries (a write the input set going, still in its
// transaction, holds the file's lock for a moment). This runs after every
// input, so that an input which leaves the database unable to start again is
// the one reported. An input after which the server had left service (a
// write that failed in SQLite keeps its rows claimed and drops the node to
// ready, for the monitor to configure it again) restarts it too: the start
// loads the database's conflict index afresh, as that configure would, so
// that later writes to those rows do not wait out the conflict queue. "" or
// what went wrong.
std::string restoreWritableDb(bool leftService) {
  uint8_t canWrite = 0;
  if (!leftService && checkDbInstCanWriteById(kBizDbId, &canWrite) == 0 && canWrite == 1) return "";
  int32_t started = -1;
  for (int32_t attempt = 0; attempt <= KEMO_RESTART_RETRY_MAX; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(KEMO_RESTART_RETRY_DELAY_MS));
    (void)stopSingleInstance(kBizDbName);
    started = startSingleInstanceByName(kBizDbName);
    if (started == 0) break;
  }
  if (started != 0) {
    return "the business database this input left cannot be started again (" + std::to_string(started) + ")";
  }
  if (checkDbInstCanWriteById(kBizDbId, &canWrite) != 0 || canWrite != 1) {
    return "the business database this input left does not take writes once started again";
  }
  return "";
}

// The first of the store's database files (the metadata database, each
// generation of the business database) that SQLite finds damaged, with what
// it found, or "". A file locked by a write in progress is not judged.
std::string damagedDatabaseFile() {
  const std::string &store = s_store;
  std::vector<std::string> files = {store + "/kemo_metadata"};
  if (DIR *d = opendir(store.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(std::string(kBizDbName) + "_", 0) != 0) continue;
      files.push_back(store + "/" + name + "/" + kBizDbName);
    }
    closedir(d);
  }
  for (const std::string &file : files) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) continue;
    sqlite3 *db = nullptr;
    std::string found;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt *stmt = nullptr;
      int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        if (text == nullptr || strcmp(text, "ok") != 0) found = text != nullptr ? text : "no answer";
      } else if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
        found = sqlite3_errmsg(db);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    if (!found.empty()) return file.substr(s_dir.size() + 1) + ": " + found;
  }
  return "";
}

void closeConnections();

// Stops the rows that started, last first, leaves the bus and removes the
// private directory.
void stop() {
  rpmTestSetMsgHook(nullptr);
  closeConnections();
  if (s_paxosStarted) (void)stopPaxosInstanceOfDb();
  while (s_rowsStarted > 0) {
    const FlowStep &row = *s_rows[--s_rowsStarted];
    if (row.stop != nullptr && row.stop() != 0) {
      fprintf(stderr, "request harness: stop of row \"%s\" failed\n", row.name);
    }
  }
  rpmTeardown();
  if (!s_dir.empty()) {
    (void)nftw(s_dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

int32_t start() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kemo_reqfuzz_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "request harness: no private directory\n");
    return -1;
  }
  s_dir = tmpl;
  std::string bus = s_dir + "/bus";
  std::string root = s_dir + "/root";
  std::string logRoot = s_dir + "/logroot";
  std::string conf = s_dir + "/kemo_platform.conf";
  s_store = root + "/QIR/kemo/store";
  if (!makeDirs(bus) || !makeDirs(logRoot) || !makeDirs(s_store) ||
      !makeDirs(root + "/QIR/kemo/cache") || !makeDirs(root + "/tmp") ||
      !writeFile(conf, "node_id = 0\nbus_dir = " + bus + "\n")) {
    fprintf(stderr, "request harness: cannot make the tree in %s\n", s_dir.c_str());
    return -1;
  }
  // Logs stay in the process: the lines are formatted, not written.
  DbgSyslogSink sink = getenv("KEMO_REQFUZZ_LOG") != nullptr ? stderrSink : quietSink;
  DBG_TestSetSyslogSink(sink);
  slogTestSetSink(sink);
  LogConfigTestSetup logSetup{logRoot.c_str(), 1, nullptr};
  LogConfigTestReload(&logSetup);
  setenv(PLATFORM_CONF_ENV, conf.c_str(), 1);
  platformConfTestReset();
  rpmTestSetTrustedUid(geteuid());
  instTestSetPathRoot(root.c_str());
  static const std::string catalogue = std::string(KEMO_SOURCE_DIR) + "/tools/kemo_vask.catalogue";
  vaskTestSetCataloguePath(catalogue.c_str());

  // The process's exit stops the rows (their threads are joined) and leaves
  // the bus, as the init flow's roll-back would.
  if (!findRows()) return -1;
  atexit(stop);
  for (const FlowStep *step : s_rows) {
    const FlowStep &row = *step;
    if (row.start() != 0) {
      fprintf(stderr, "request harness: row \"%s\" failed\n", row.name);
      return -1;
    }
    s_rowsStarted++;
  }
  if (!hostDatabases(s_store)) {
    fprintf(stderr, "request harness: cannot host the databases\n");
    return -1;
  }
  setWorkingMaster();
  // The schema version the monitor gives, and the business database's Paxos
  // log with this node its only member ("proc paxos instance of db").
  if (setServiceSchemaVersion(kSchemaVersion) != 0 || startPaxosInstanceOfDb(kBizPriority) != 0) {
    fprintf(stderr, "request harness: no schema version or Paxos instance\n");
    return -1;
  }
  s_paxosStarted = true;
  // The master's conflict index over every database, as the DB-service rows
  // "proc view hash table" and "proc disk hash table" leave it.
  for (uint8_t priority = 0; priority <= kMaxPriority; priority++) {
    if (startOpsCheckModule(priority) != 0) {
      fprintf(stderr, "request harness: no conflict index for priority %u\n", priority);
      return -1;
    }
  }
  virDbCheckTestSetPause(shortPause);
  manageQueueTestSetRetrySleep(shortTicks);
  rpmTestSetMsgHook(msgHook);
  return 0;
}

// ---- connections -----------------------------------------------------------
uint64_t addressKey(const FuzzMessage &m) {
  return (static_cast<uint64_t>(m.node) << 32) | (static_cast<uint64_t>(m.sid) << 16) | m.module;
}

void closeConnections() {
  for (auto &entry : s_conns) close(entry.second);
  s_conns.clear();
}

// The connection of m's sender to the server's endpoint, or -1.
int connectionOf(const FuzzMessage &m) {
  auto it = s_conns.find(addressKey(m));
  if (it != s_conns.end()) return it->second;
  if (s_conns.size() >= kMaxConnections) closeConnections();
  char path[sizeof(sockaddr_un::sun_path)];
  if (rpmTestEndpointPath(RPM_LOCAL_SITE, 0, RPM_SERVER_SID, RPM_MODULE_SERVER, path, sizeof(path)) != 0) {
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  s_conns[addressKey(m)] = fd;
  return fd;
}

bool writeAll(int fd, const uint8_t *bytes, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads size bytes by the deadline.
bool readAll(int fd, uint8_t *bytes, size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opcodes that only the servers of the cluster send (the snapshot-sync
// report any node's server, the rest only the master's); here the master is
// node 0, the only node. Anyone else is refused with -1.
constexpr uint64_t kServerOnlyOpcodes[] = {57, 58, 59, 60, 64, 81, 82, 83, 93, 94};
constexpr int32_t kSenderRefused = -1;

bool isServerOnly(uint64_t opcode) {
  for (uint64_t served : kServerOnlyOpcodes) {
    if (served == opcode) return true;
  }
  return false;
}

bool isMasterServer(const FuzzMessage &m) {
  return m.node == 0 && m.sid == RPM_SERVER_SID && m.module == RPM_MODULE_SERVER;
}

// Item 1 (i32) of the first operation of an error reply, or INT32_MIN.
int32_t errorCode(const std::vector<uint8_t> &payload) {
  ArchiveObj *a = deserArchiveObj(payload.data(), static_cast<uint32_t>(payload.size()));
  int32_t code = INT32_MIN;
  uint64_t opcode = 0;
  if (a != nullptr) {
    mvArchiveObjFristOperPos(a);
    if (IArchiveStartObjOper(a, &opcode) == ARCHIVE_OK) a->ops->getI32(a, 1, &code);
    if (a->ops->status(a) != ARCHIVE_OK) code = INT32_MIN;
    freeArchiveObj(a);
  }
  return code;
}

std::string describe(const FuzzMessage &m) {
  char text[160];
  snprintf(text, sizeof(text), "opcode %llu from (%u,%u,%u) flags %u %s of %zu bytes",
           static_cast<unsigned long long>(m.opcode), m.node, m.sid, m.module, m.flags,
           m.report ? "report" : "request", m.payload.size());
  return text;
}

// Sends m and follows it to its end. "" or what went wrong.
std::string runMessage(const FuzzMessage &m, uint32_t waitSeconds) {
  RpmFrameHead head{};
  head.kind = m.report ? RPM_KIND_REPORT : RPM_KIND_REQUEST;
  head.opcode = m.opcode;
  head.corrId = m.report ? 0 : s_nextCorr++;
  head.length = static_cast<uint32_t>(m.payload.size());
  head.timeout = m.report ? 0 : kRequestTimeout;
  head.src = RpmAddr{m.node, m.sid, m.module};
  head.dst = RpmAddr{0, RPM_SERVER_SID, RPM_MODULE_SERVER};
  head.flags = m.flags;
  head.srcPid = static_cast<uint32_t>(getpid());
  snprintf(head.srcSite, sizeof(head.srcSite), "%s", RPM_LOCAL_SITE);
  snprintf(head.dstSite, sizeof(head.dstSite), "%s", RPM_LOCAL_SITE);
  uint8_t bytes[RPM_FRAME_HEAD_SIZE];
  rpmFrameEncode(&head, bytes);
  RpmFrameHead check{};
  if (rpmFrameDecode(bytes, &check) != nullptr) {
    return "";  // the bus refuses such a frame before any handler sees it
  }
  int fd = connectionOf(m);
  if (fd < 0) return "cannot connect to the server's endpoint";
  {
    std::lock_guard<std::mutex> guard(s_lock);
    s_tallies[head.corrId] = Tally{};
  }
  if (!writeAll(fd, bytes, sizeof(bytes)) || !writeAll(fd, m.payload.data(), m.payload.size())) {
    closeConnections();
    return "cannot write to the server's endpoint: " + describe(m);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  Tally t;
  {
    std::unique_lock<std::mutex> lk(s_lock);
    bool ended = s_cv.wait_until(lk, deadline, [&] {
      const Tally &now = s_tallies[head.corrId];
      return now.held > 0 && now.released >= now.held;
    });
    t = s_tallies[head.corrId];
    s_tallies.erase(head.corrId);
    if (!ended) {
      return "neither answered nor freed in " + std::to_string(waitSeconds) + " s: " + describe(m);
    }
  }
  if (t.released != t.held) return "released more often than held: " + describe(m);
  if (t.replied > (m.report ? 0u : 1u)) {
    return "answered " + std::to_string(t.replied) + " times: " + describe(m);
  }
  bool mustRefuse = !m.report && isServerOnly(m.opcode) && !isMasterServer(m);
  if (t.replied == 0 && mustRefuse) {
    return "a server-to-server opcode from another sender was dropped, not refused: " + describe(m);
  }
  if (t.replied == 0) {
    s_counts.freed++;
    return "";
  }
  // The answer is on the connection: read it back whole.
  uint8_t replyBytes[RPM_FRAME_HEAD_SIZE];
  RpmFrameHead reply{};
  if (!readAll(fd, replyBytes, sizeof(replyBytes), deadline) ||
      rpmFrameDecode(replyBytes, &reply) != nullptr) {
    closeConnections();
    return "the answer did not arrive whole: " + describe(m);
  }
  std::vector<uint8_t> payload(reply.length);
  if (!readAll(fd, payload.data(), payload.size(), deadline)) {
    closeConnections();
    return "the answer's payload did not arrive: " + describe(m);
  }
  if (reply.kind != RPM_KIND_REPLY || reply.corrId != head.corrId) {
    return "the answer is not the request's: " + describe(m);
  }
  if (mustRefuse && (reply.opcode != KEMO_ERROR_REPLY_OPCODE || errorCode(payload) != kSenderRefused)) {
    return "a server-to-server opcode from another sender was not refused: " + describe(m);
  }
  s_counts.answered++;
  return "";
}

}  // namespace

int32_t harnessStart() {
  if (s_started == 1) s_started = start();
  return s_started;
}

std::string harnessRun(const uint8_t *data, size_t size, uint32_t waitSeconds) {
  if (harnessStart() != 0) return "the request side did not start";
  bool leftService = false;
  for (const FuzzMessage &m : decodeFuzzInput(data, size)) {
    // Every message meets the working master (the test-state opcode or a
    // failed write may have changed it).
    setWorkingMaster();
    std::string failure = runMessage(m, waitSeconds);
    if (!failure.empty()) return failure;
    if (getKemoServState() != KEMO_NORMAL_STATE) leftService = true;
  }
  std::string damaged = damagedDatabaseFile();
  if (!damaged.empty()) return "the input left a damaged database file: " + damaged;
  setWorkingMaster();
  return restoreWritableDb(leftService);
}

HarnessCounts harnessCounts() { return s_counts; }

std::string harnessLastLogLines() {
  std::lock_guard<std::mutex> guard(s_logLock);
  std::string text;
  for (const std::string &line : s_lastLines) text += line + "\n";
  return text;
}

const std::string &harnessDir() { return s_dir; }

}  // namespace reqfuzz
