// The Paxos library's calls: instances over the protocol core, each with one
// worker thread that syncs its log file, ticks the core, sends its messages
// and makes every callback in order, never inside an API call.
// Locks: s_registryLock (instance table, addresses, transport), then an
// instance's lock (its core, file and queues). No callback and no transport
// send runs under either.
#include "syslib/paxos/paxos.h"
#include "syslib/slog/slog.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "syslib/cluster/cluster_info.h"
#include "syslib/paxos/paxos_core.h"
#include "syslib/paxos/paxos_log.h"
#include "syslib/paxos/paxos_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr uint32_t kTickMs = 10;
constexpr uint32_t kDefaultTuning[6] = {200, 4096, 2000, 3000, 4096, 5120};

enum class OpKind { kStart, kStop, kSync, kMove, kTrim };

// A caller waiting for the worker to finish its operation.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int32_t result = PAXOS_OK;
};

struct Op {
  OpKind kind;
  PaxosNoticeCb notice;
  void *context;
  bool toNvram;
  Waiter *waiter;
};

struct Delivery {
  enum Kind { kEvent, kNotice, kLogFault } kind;
  PaxosEvent event;
  PaxosNoticeCb notice;
  void *context;
  int32_t result;
  void *message;  // own results: the proposal as given to paxosProposeValue
  uint32_t length;
  void *proposalContext;
};

struct Proposal {
  void *message;
  uint32_t length;
  void *context;
};

struct Instance {
  int32_t id = -1;
  std::mutex lock;
  std::condition_variable wake;
  std::thread worker;
  std::thread::id workerId;
  bool quit = false;
  PaxosCallbacks cbs{};
  bool confSet = false;
  uint32_t clusterId = 0;
  uint8_t self = PAXOS_NODE_NONE;
  uint8_t master = PAXOS_NODE_NONE;
  uint8_t members = 0;
  std::string diskPath;
  std::string nvramPath;
  PaxosCore *core = nullptr;
  PaxosLogFile *file = nullptr;
  bool ioFailed = false;
  bool startPending = false;
  PaxosNoticeCb startNotice = nullptr;
  void *startContext = nullptr;
  std::map<uint64_t, std::pair<PaxosNoticeCb, void *>> reconfNotices;
  std::map<uint64_t, Proposal> proposals;
  uint64_t nextTag = 1;
  std::deque<Op> ops;
  std::deque<Delivery> deliveries;
  std::vector<PaxosMsg> outbox;
  uint64_t appendedLsn = 0;
  uint64_t syncedLsn = 0;
  uint32_t batchEntries = 1;  // limits of one outgoing accept, as the core's
  uint64_t batchBytes = 0;
  Clock::time_point nextTick;
};

std::mutex s_registryLock;
std::map<int32_t, std::shared_ptr<Instance>> s_instances;
std::map<std::pair<uint8_t, uint32_t>, int32_t> s_byAddress;  // (node, cluster id) -> instance
int32_t s_nextId = 0;
PaxosTransport s_transport{};

#ifdef KEMO_TEST_HOOKS
std::mutex s_paxosTestLock;
std::vector<int32_t> s_removeCalls;
bool s_removeForced = false;
int32_t s_removeResult = PAXOS_NOTHING_TO_REMOVE;
#endif

std::shared_ptr<Instance> findInstance(int32_t id) {
  std::lock_guard<std::mutex> guard(s_registryLock);
  auto it = s_instances.find(id);
  return it == s_instances.end() ? nullptr : it->second;
}

uint32_t tuningOr(const PaxosLogConf &conf, int i) {
  return conf.tuning[i] != 0 ? conf.tuning[i] : kDefaultTuning[i];
}

// ---- the instance's queues (its lock held) ------------------------------------------

void queueNotice(Instance &inst, PaxosNoticeCb notice, void *context, int32_t result) {
  Delivery d{};
  d.kind = Delivery::kNotice;
  d.notice = notice;
  d.context = context;
  d.result = result;
  inst.deliveries.push_back(d);
}

void queueLogFault(Instance &inst) {
  Delivery d{};
  d.kind = Delivery::kLogFault;
  inst.deliveries.push_back(d);
}

// Something waits for records not yet synced (COMMIT records alone wait for
// the next tick).
bool syncWaited(const Instance &inst) {
  return inst.core != nullptr && inst.file != nullptr && !inst.ioFailed &&
         std::min(paxosCoreWaitedLsn(inst.core), inst.appendedLsn) > inst.syncedLsn;
}

// Takes the core's output: records appended to the file, messages and events
// queued for the worker.
void collect(Instance &inst) {
  PaxosOutput out;
  paxosCoreTakeOutput(inst.core, &out);
  if (!out.writes.empty() && inst.file != nullptr && !inst.ioFailed) {
    std::vector<PaxosLogRecord> records;
    records.reserve(out.writes.size());
    for (const PaxosWrite &w : out.writes) records.push_back(w.record);
    if (paxosLogAppend(inst.file, records.data(), records.size()) == PAXOS_OK) {
      inst.appendedLsn = out.writes.back().lsn;
    } else {
      // Nothing after this becomes durable, so nothing relies on it.
      inst.ioFailed = true;
      SLOG("paxos", LOG_ERR, "PAXOS: instance %d cannot append to its log %s.", inst.id,
           paxosLogPath(inst.file));
      queueLogFault(inst);
    }
  }
  for (PaxosMsg &m : out.msgs) inst.outbox.push_back(std::move(m));
  for (PaxosEvent &e : out.events) {
    Delivery d{};
    d.kind = Delivery::kEvent;
    switch (e.kind) {
      case PAXOS_EV_OWN_RESULT: {
        auto it = inst.proposals.find(e.tag);
        if (it == inst.proposals.end()) continue;
        d.message = it->second.message;
        d.length = it->second.length;
        d.proposalContext = it->second.context;
        inst.proposals.erase(it);
        break;
      }
      case PAXOS_EV_START_DONE:
        inst.startPending = false;
        queueNotice(inst, inst.startNotice, inst.startContext, e.result);
        continue;
      case PAXOS_EV_RECONF_DONE: {
        auto it = inst.reconfNotices.find(e.tag);
        if (it == inst.reconfNotices.end()) continue;
        queueNotice(inst, it->second.first, it->second.second, e.result);
        inst.reconfNotices.erase(it);
        continue;
      }
      default:
        break;
    }
    d.event = std::move(e);
    inst.deliveries.push_back(std::move(d));
  }
  if (!inst.outbox.empty() || !inst.deliveries.empty() || syncWaited(inst)) inst.wake.notify_one();
}

// Takes the result of a sync that covered every record up to lsn.
int32_t markSynced(Instance &inst, int32_t result, uint64_t lsn) {
  if (inst.ioFailed) return PAXOS_ERR_LOG_IO;
  if (result != PAXOS_OK) {
    inst.ioFailed = true;
    SLOG("paxos", LOG_ERR, "PAXOS: instance %d cannot sync its log %s.", inst.id, paxosLogPath(inst.file));
    queueLogFault(inst);
    return PAXOS_ERR_LOG_IO;
  }
  if (lsn <= inst.syncedLsn) return PAXOS_OK;
  inst.syncedLsn = lsn;
  paxosCoreDurable(inst.core, lsn);
  collect(inst);
  return PAXOS_OK;
}

int32_t syncLog(Instance &inst) {
  if (inst.file == nullptr || inst.ioFailed || inst.appendedLsn <= inst.syncedLsn)
    return inst.ioFailed ? PAXOS_ERR_LOG_IO : PAXOS_OK;
  return markSynced(inst, paxosLogSync(inst.file), inst.appendedLsn);
}

// ---- the worker thread ---------------------------------------------------------------

void runOp(Instance &inst, const Op &op, std::unique_lock<std::mutex> &lk) {
  switch (op.kind) {
    case OpKind::kStart: {
      // The database's durable version, asked with no lock held.
      PaxosVersionCb persistedCb = inst.cbs.persistedVersionCb;
      lk.unlock();
      uint64_t version = 0;
      if (persistedCb != nullptr && persistedCb(inst.id, &version) != 0) version = 0;
      lk.lock();
      int32_t ret = paxosCoreConfigure(inst.core, inst.master, inst.members);
      if (ret == PAXOS_OK) ret = paxosCoreStart(inst.core, version);
      if (ret != PAXOS_OK) {
        inst.startPending = false;
        queueNotice(inst, inst.startNotice, inst.startContext, ret);
      }
      collect(inst);
      break;
    }
    case OpKind::kStop:
      paxosCoreStop(inst.core);
      collect(inst);
      queueNotice(inst, op.notice, op.context, syncLog(inst));
      break;
    case OpKind::kSync:
      queueNotice(inst, op.notice, op.context, syncLog(inst));
      break;
    case OpKind::kMove: {
      const std::string &target = op.toNvram ? inst.nvramPath : inst.diskPath;
      int32_t ret = PAXOS_OK;
      if (inst.file == nullptr || target.empty() || inst.ioFailed) {
        ret = inst.ioFailed ? PAXOS_ERR_LOG_IO : PAXOS_ERR_INVALID;
      } else {
        std::vector<PaxosLogRecord> records;
        uint64_t lsn = 0;
        paxosCoreSnapshot(inst.core, &records, &lsn);
        ret = paxosLogMove(inst.file, target.c_str(), records.data(), records.size());
        if (ret == PAXOS_OK) {
          inst.appendedLsn = lsn;
          inst.syncedLsn = lsn;
          paxosCoreDurable(inst.core, lsn);
          collect(inst);
        }
      }
      SLOG("paxos", ret == PAXOS_OK ? LOG_INFO : LOG_WARNING, "PAXOS: instance %d log moved to %s, ret(%d).",
           inst.id, target.c_str(), ret);
      queueNotice(inst, op.notice, op.context, ret);
      break;
    }
    case OpKind::kTrim: {
      // Trims up to the version the database holds durably right now, and
      // every version decided here (their COMMIT records made durable first).
      syncLog(inst);
      PaxosVersionCb persistedCb = inst.cbs.persistedVersionCb;
      lk.unlock();
      uint64_t version = 0;
      bool known = persistedCb != nullptr && persistedCb(inst.id, &version) == 0;
      lk.lock();
      int32_t ret = known ? paxosCoreTrim(inst.core, version) : PAXOS_NOTHING_TO_REMOVE;
      collect(inst);
      if (ret == PAXOS_OK && inst.file != nullptr && !inst.ioFailed) {
        // The space goes back only when the file is written again without them.
        std::vector<PaxosLogRecord> records;
        uint64_t lsn = 0;
        paxosCoreSnapshot(inst.core, &records, &lsn);
        if (paxosLogRewrite(inst.file, records.data(), records.size()) == PAXOS_OK) {
          inst.appendedLsn = lsn;
          inst.syncedLsn = lsn;
          paxosCoreDurable(inst.core, lsn);
          collect(inst);
        }
      }
      std::lock_guard<std::mutex> guard(op.waiter->m);
      op.waiter->result = ret;
      op.waiter->done = true;
      op.waiter->cv.notify_all();
      break;
    }
  }
}

void sendAll(std::vector<PaxosMsg> &msgs, uint32_t batchEntries, uint64_t batchBytes) {
  if (msgs.empty()) return;
  paxosMsgCoalesce(&msgs, batchEntries, batchBytes);
  PaxosTransport transport;
  {
    std::lock_guard<std::mutex> guard(s_registryLock);
    transport = s_transport;
  }
  if (transport.send == nullptr) return;
  std::vector<uint8_t> bytes;
  for (const PaxosMsg &m : msgs) {
    bytes.clear();
    paxosMsgEncode(m, &bytes);
    transport.send(transport.context, m.from, m.to, bytes.data(), bytes.size());
  }
}

void deliverOne(Instance &inst, const PaxosCallbacks &cbs, Delivery &d) {
  switch (d.kind) {
    case Delivery::kNotice:
      if (d.notice != nullptr) d.notice(inst.id, static_cast<uint32_t>(d.result), d.context);
      return;
    case Delivery::kLogFault:
      if (cbs.logFileFaultCb != nullptr) cbs.logFileFaultCb(inst.id);
      return;
    case Delivery::kEvent:
      break;
  }
  const PaxosEvent &e = d.event;
  switch (e.kind) {
    case PAXOS_EV_DELIVER: {
      if (cbs.resolutionCb == nullptr) return;
      size_t size = e.value ? e.value->size() : 0;
      void *copy = malloc(size != 0 ? size : 1);
      if (copy == nullptr) {
        SLOG("paxos", LOG_ERR, "PAXOS: instance %d cannot copy version %llu for delivery.", inst.id,
             static_cast<unsigned long long>(e.version));
        return;
      }
      if (size != 0) memcpy(copy, e.value->data(), size);
      cbs.resolutionCb(inst.id, e.version, 0, copy, static_cast<uint32_t>(size), nullptr);
      return;
    }
    case PAXOS_EV_OWN_RESULT:
      if (cbs.proposeCb != nullptr) {
        cbs.proposeCb(inst.id, e.version, static_cast<uint32_t>(e.result), d.message, d.length,
                      d.proposalContext);
      }
      return;
    case PAXOS_EV_CONSULT_FAILURE:
      if (cbs.consultFailureCb != nullptr) cbs.consultFailureCb(inst.id, e.result);
      return;
    case PAXOS_EV_RETRY_QUERY: {
      bool stop = cbs.stopRetryCb != nullptr && cbs.stopRetryCb(inst.id) == 1;
      std::lock_guard<std::mutex> guard(inst.lock);
      if (inst.core != nullptr) {
        paxosCoreRetryVerdict(inst.core, stop);
        collect(inst);
      }
      return;
    }
    default:
      return;
  }
}

// Records sync in groups: the worker takes the appended LSN, syncs with no
// lock held while calls and peers go on appending, and reports everything up
// to that LSN durable; what was appended meanwhile goes with the next sync.
// A sync runs when something waits for it (paxosCoreWaitedLsn); COMMIT
// records alone go with the next such sync or the next tick's.
// Messages go out before the sync: the core holds back every reply that
// claims durable state until it is told the records before it are durable,
// so a master's accepts travel while its own copy is being synced.
// Callbacks go out before the sync too: everything queued for delivery was
// made durable by an earlier sync, so it need not wait for this one; what
// they propose joins this sync.
void workerMain(std::shared_ptr<Instance> inst) {
  std::unique_lock<std::mutex> lk(inst->lock);
  for (;;) {
    auto busy = [&] {
      return !inst->ops.empty() || !inst->deliveries.empty() || !inst->outbox.empty() || syncWaited(*inst);
    };
    inst->wake.wait_until(lk, inst->nextTick, [&] { return inst->quit || busy(); });
    if (inst->quit && !busy()) break;
    while (!inst->ops.empty()) {
      Op op = inst->ops.front();
      inst->ops.pop_front();
      runOp(*inst, op, lk);
    }
    Clock::time_point now = Clock::now();
    bool ticked = false;
    if (now >= inst->nextTick) {
      ticked = true;
      inst->nextTick = now + kTick;
      if (inst->core != nullptr && !inst->quit) {
        paxosCoreTick(inst->core);
        collect(*inst);
      }
    }
    std::vector<PaxosMsg> msgs = std::move(inst->outbox);
    inst->outbox.clear();
    std::deque<Delivery> deliveries = std::move(inst->deliveries);
    inst->deliveries.clear();
    PaxosCallbacks cbs = inst->cbs;
    uint32_t batchEntries = inst->batchEntries;
    uint64_t batchBytes = inst->batchBytes;
    lk.unlock();
    sendAll(msgs, batchEntries, batchBytes);
    // What is to be delivered was durable before it was queued: it goes out
    // before this sync, not after it (under load a sync is always running).
    for (Delivery &d : deliveries) deliverOne(*inst, cbs, d);
    lk.lock();
    // What the callbacks proposed joins this sync, its accepts travelling
    // while it runs.
    msgs = std::move(inst->outbox);
    inst->outbox.clear();
    // The file stays while the core does: only this thread's operations
    // and paxosDestroy (after joining it) replace or close it.
    PaxosLogFile *file = nullptr;
    uint64_t syncTo = 0;
    if (inst->core != nullptr && inst->file != nullptr && !inst->ioFailed &&
        inst->appendedLsn > inst->syncedLsn && (ticked || syncWaited(*inst))) {
      file = inst->file;
      syncTo = inst->appendedLsn;
    }
    lk.unlock();
    sendAll(msgs, batchEntries, batchBytes);
    int32_t synced = file != nullptr ? paxosLogSync(file) : PAXOS_OK;
    lk.lock();
    if (file != nullptr) markSynced(*inst, synced, syncTo);
  }
}

// ---- arguments ---------------------------------------------------------------------------

struct Membership {
  uint8_t members;
  uint8_t master;
  uint8_t self;
};

int32_t readMembership(const PaxosInitParam &param, Membership *out) {
  if (param.memberCount == 0 || param.memberCount > PAXOS_MAX_NODES || param.members == nullptr) {
    return PAXOS_ERR_INVALID;
  }
  const PaxosPeer *first = param.members;
  const PaxosPeer *end = param.members + param.memberCount;
  out->members = 0;
  for (const PaxosPeer *p = first; p != end; p++) {
    if (p->nodeId >= PAXOS_MAX_NODES || (out->members & (1u << p->nodeId)) != 0) return PAXOS_ERR_INVALID;
    out->members = static_cast<uint8_t>(out->members | (1u << p->nodeId));
  }
  auto inside = [&](const PaxosPeer *p) { return p >= first && p < end; };
  if ((param.selfMember != nullptr && !inside(param.selfMember)) ||
      (param.masterMember != nullptr && !inside(param.masterMember))) {
    return PAXOS_ERR_INVALID;
  }
  out->master =
      param.masterMember != nullptr ? static_cast<uint8_t>(param.masterMember->nodeId) : PAXOS_NODE_NONE;
  uint16_t self = param.selfMember != nullptr ? param.selfMember->nodeId : getLocalNodeId();
  if (self >= PAXOS_MAX_NODES) return PAXOS_ERR_INVALID;
  out->self = static_cast<uint8_t>(self);
  return PAXOS_OK;
}

bool pathField(const char *field, std::string *out) {
  const void *nul = memchr(field, '\0', 256);
  if (nul == nullptr) return false;
  *out = field;
  return true;
}

bool fileExists(const std::string &path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

int32_t copyFileDurably(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PAXOS_ERR_LOG_IO;
  std::string tmp = to + ".tmp";
  int outFd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outFd < 0) {
    close(in);
    return PAXOS_ERR_LOG_IO;
  }
  int32_t ret = PAXOS_OK;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      ret = PAXOS_ERR_LOG_IO;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(outFd, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) {
        ret = PAXOS_ERR_LOG_IO;
        break;
      }
      done += w;
    }
    if (ret != PAXOS_OK) break;
  }
  if (ret == PAXOS_OK && fdatasync(outFd) != 0) ret = PAXOS_ERR_LOG_IO;
  close(outFd);
  close(in);
  if (ret == PAXOS_OK && rename(tmp.c_str(), to.c_str()) != 0) ret = PAXOS_ERR_LOG_IO;
  if (ret != PAXOS_OK) {
    unlink(tmp.c_str());
    return ret;
  }
  size_t slash = to.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return PAXOS_OK;
}

// Validates and queues an operation for the worker.
int32_t queueOp(int32_t paxosInstId, OpKind kind, PaxosNoticeCb notice, void *context, bool toNvram) {
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->core == nullptr) return PAXOS_ERR_STATE;
  if (kind == OpKind::kStart) {
    if (inst->startPending || paxosCoreRole(inst->core) != PAXOS_ROLE_STOPPED || !inst->confSet) {
      return PAXOS_ERR_STATE;
    }
    inst->startPending = true;
    inst->startNotice = notice;
    inst->startContext = context;
  }
  inst->ops.push_back(Op{kind, notice, context, toNvram, nullptr});
  inst->wake.notify_one();
  return PAXOS_OK;
}

}  // namespace

// ---- calls --------------------------------------------------------------------------------

int32_t paxosGlobalInit(void) { return PAXOS_OK; }

int32_t paxosGlobalDestroy(void) {
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> guard(s_registryLock);
    for (const auto &[id, inst] : s_instances) ids.push_back(id);
  }
  for (int32_t id : ids) paxosDestroy(id);
  return PAXOS_OK;
}

int32_t paxosCreate(int32_t *paxosInstId) {
  if (paxosInstId == nullptr) return PAXOS_ERR_INVALID;
  auto inst = std::make_shared<Instance>();
  {
    std::lock_guard<std::mutex> guard(s_registryLock);
    while (s_instances.count(s_nextId) != 0) s_nextId = s_nextId == INT32_MAX ? 0 : s_nextId + 1;
    inst->id = s_nextId;
    s_nextId = s_nextId == INT32_MAX ? 0 : s_nextId + 1;
    inst->nextTick = Clock::now() + kTick;
    inst->worker = std::thread(workerMain, inst);
    inst->workerId = inst->worker.get_id();
    s_instances[inst->id] = inst;
  }
  *paxosInstId = inst->id;
  return PAXOS_OK;
}

int32_t paxosRegisterCb(int32_t paxosInstId, PaxosCallbacks callbacks) {
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::lock_guard<std::mutex> guard(inst->lock);
  inst->cbs = callbacks;
  return PAXOS_OK;
}

int32_t paxosUnregisterCb(int32_t paxosInstId) {
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->core != nullptr && paxosCoreRole(inst->core) != PAXOS_ROLE_STOPPED) return PAXOS_ERR_STATE;
  inst->cbs = PaxosCallbacks{};
  return PAXOS_OK;
}

int32_t paxosConf(int32_t paxosInstId, PaxosInitParam param) {
  Membership ms{};
  int32_t ret = readMembership(param, &ms);
  if (ret != PAXOS_OK) return ret;
  std::lock_guard<std::mutex> registry(s_registryLock);
  auto found = s_instances.find(paxosInstId);
  if (found == s_instances.end()) return PAXOS_ERR_NO_INSTANCE;
  Instance &inst = *found->second;
  std::lock_guard<std::mutex> guard(inst.lock);
  if (inst.core != nullptr && (paxosCoreRole(inst.core) != PAXOS_ROLE_STOPPED || inst.startPending)) {
    return PAXOS_ERR_STATE;
  }
  if (inst.core != nullptr && (param.clusterId != inst.clusterId || ms.self != inst.self))
    return PAXOS_ERR_INVALID;
  auto address = std::make_pair(ms.self, param.clusterId);
  auto taken = s_byAddress.find(address);
  if (taken != s_byAddress.end() && taken->second != paxosInstId) return PAXOS_ERR_INVALID;
  if (inst.confSet) s_byAddress.erase(std::make_pair(inst.self, inst.clusterId));
  s_byAddress[address] = paxosInstId;
  inst.confSet = true;
  inst.clusterId = param.clusterId;
  inst.self = ms.self;
  inst.master = ms.master;
  inst.members = ms.members;
  return PAXOS_OK;
}

int32_t paxosInit(int32_t paxosInstId, PaxosLogConf conf) {
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::string disk;
  std::string nvram;
  if (!pathField(conf.diskLogPath, &disk) || !pathField(conf.nvramLogPath, &nvram)) return PAXOS_ERR_INVALID;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (!inst->confSet || inst->core != nullptr) return PAXOS_ERR_STATE;
  const std::string &chosen = conf.writeCacheLog != 0 ? nvram : disk;
  const std::string &other = conf.writeCacheLog != 0 ? disk : nvram;
  if (chosen.empty()) return PAXOS_ERR_INVALID;
  // A log left at the other path by an earlier write-cache mode is the same
  // log: it is moved, never replaced by an empty one.
  std::string openPath = !fileExists(chosen) && other != chosen && fileExists(other) ? other : chosen;
  PaxosLogFile *file = nullptr;
  std::vector<PaxosLogRecord> records;
  int32_t ret = paxosLogOpen(openPath.c_str(), inst->clusterId, &file, &records);
  if (ret == PAXOS_ERR_LOG_CORRUPT) {
    queueLogFault(*inst);
    inst->wake.notify_one();
  }
  if (ret != PAXOS_OK) return ret;
  if (openPath != chosen) {
    ret = paxosLogMove(file, chosen.c_str(), records.data(), records.size());
    if (ret != PAXOS_OK) {
      paxosLogClose(file);
      return ret;
    }
  }
  PaxosCoreParams params{};
  params.clusterId = inst->clusterId;
  params.selfNode = inst->self;
  params.resendTicks = std::max<uint32_t>(1, tuningOr(conf, 0) / kTickMs);
  params.retryQueryTicks = 10 * params.resendTicks;
  params.maxPending = tuningOr(conf, 1);
  params.keepVersions = tuningOr(conf, 2);
  params.stallTicks = std::max<uint32_t>(1, tuningOr(conf, 3) / kTickMs);
  params.batchEntries = tuningOr(conf, 4);
  params.batchBytes = tuningOr(conf, 5) * 1024;
  PaxosCore *core = paxosCoreCreate(params);
  if (core == nullptr || paxosCoreRestore(core, records) != PAXOS_OK) {
    paxosCoreDestroy(core);
    paxosLogClose(file);
    return PAXOS_ERR_INVALID;
  }
  inst->core = core;
  inst->file = file;
  inst->batchEntries = std::max<uint32_t>(1, params.batchEntries);
  inst->batchBytes = params.batchBytes;
  inst->diskPath = disk;
  inst->nvramPath = nvram;
  return PAXOS_OK;
}

int32_t paxosStart(int32_t paxosInstId, PaxosNoticeCb notice, void *context) {
  return queueOp(paxosInstId, OpKind::kStart, notice, context, false);
}

int32_t paxosStop(int32_t paxosInstId, PaxosNoticeCb notice, void *context) {
  return queueOp(paxosInstId, OpKind::kStop, notice, context, false);
}

int32_t paxosDestroy(int32_t paxosInstId) {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard<std::mutex> guard(s_registryLock);
    auto it = s_instances.find(paxosInstId);
    if (it == s_instances.end()) return PAXOS_ERR_NO_INSTANCE;
    // A callback cannot wait for the thread it runs on.
    if (it->second->workerId == std::this_thread::get_id()) return PAXOS_ERR_STATE;
    inst = it->second;
    s_instances.erase(it);
    if (inst->confSet) s_byAddress.erase(std::make_pair(inst->self, inst->clusterId));
  }
  {
    std::lock_guard<std::mutex> guard(inst->lock);
    if (inst->core != nullptr) {
      paxosCoreStop(inst->core);
      collect(*inst);
    }
    inst->quit = true;
    inst->wake.notify_one();
  }
  inst->worker.join();  // it delivers what is left first
  std::lock_guard<std::mutex> guard(inst->lock);
  paxosLogClose(inst->file);
  inst->file = nullptr;
  paxosCoreDestroy(inst->core);
  inst->core = nullptr;
  return PAXOS_OK;
}

int32_t paxosReconf(int32_t paxosInstId, PaxosNoticeCb notice, void *context, PaxosInitParam param) {
  Membership ms{};
  int32_t ret = readMembership(param, &ms);
  if (ret != PAXOS_OK) return ret;
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->core == nullptr) return PAXOS_ERR_STATE;
  uint64_t tag = inst->nextTag++;
  ret = paxosCoreChangeMembers(inst->core, ms.members, true, tag);
  if (ret != PAXOS_OK) return ret;
  inst->members = ms.members;
  inst->reconfNotices[tag] = {notice, context};
  collect(*inst);
  return PAXOS_OK;
}

int32_t paxosShrinkConf(int32_t paxosInstId, PaxosInitParam param) {
  Membership ms{};
  int32_t ret = readMembership(param, &ms);
  if (ret != PAXOS_OK) return ret;
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->core == nullptr) return PAXOS_ERR_STATE;
  ret = paxosCoreChangeMembers(inst->core, ms.members, false, 0);
  if (ret != PAXOS_OK) return ret;
  inst->members = ms.members;
  collect(*inst);
  return PAXOS_OK;
}

int32_t paxosProposeValue(int32_t paxosInstId, void *message, uint32_t length, void *proposalContext) {
  if (message == nullptr && length != 0) return PAXOS_ERR_INVALID;
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->core == nullptr || inst->ioFailed) return inst->ioFailed ? PAXOS_ERR_LOG_IO : PAXOS_ERR_STATE;
  uint64_t tag = inst->nextTag++;
  PaxosBytes value = paxosMakeBytes(message, length);
  int32_t ret = paxosCorePropose(inst->core, value, tag, nullptr);
  if (ret != PAXOS_OK) return ret;
  inst->proposals[tag] = Proposal{message, length, proposalContext};
  collect(*inst);
  return PAXOS_OK;
}

int32_t paxosReadLog(int32_t paxosInstId, uint64_t version, void **data, uint32_t *length) {
  if (data == nullptr || length == nullptr) return PAXOS_ERR_INVALID;
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  PaxosBytes value;
  {
    std::lock_guard<std::mutex> guard(inst->lock);
    if (inst->core == nullptr) return PAXOS_ERR_STATE;
    int32_t ret = paxosCoreRead(inst->core, version, &value);
    if (ret != PAXOS_OK) return ret;
  }
  size_t size = value ? value->size() : 0;
  void *copy = malloc(size != 0 ? size : 1);
  if (copy == nullptr) return PAXOS_ERR_NO_MEMORY;
  if (size != 0) memcpy(copy, value->data(), size);
  *data = copy;
  *length = static_cast<uint32_t>(size);
  return PAXOS_OK;
}

void paxosFreeLogUsedMemory(void *data) { free(data); }

void paxosFreeProposal(void *value) { free(value); }

int32_t paxosGetMaxVersion(int32_t paxosInstId, uint64_t *version) {
  if (version == nullptr) return PAXOS_ERR_INVALID;
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->core == nullptr) return PAXOS_ERR_STATE;
  *version = paxosCoreMaxVersion(inst->core);
  return PAXOS_OK;
}

int32_t paxosRemoveLogs(int32_t paxosInstId) {
#ifdef KEMO_TEST_HOOKS
  {
    std::lock_guard<std::mutex> guard(s_paxosTestLock);
    s_removeCalls.push_back(paxosInstId);
    if (s_removeForced && paxosInstId >= 0) return s_removeResult;
  }
#endif
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  // The worker asks the server for its persisted version; a callback on the
  // worker itself cannot wait for it.
  if (inst->workerId == std::this_thread::get_id()) return PAXOS_ERR_STATE;
  Waiter waiter;
  {
    std::lock_guard<std::mutex> guard(inst->lock);
    if (inst->core == nullptr || inst->quit) return PAXOS_ERR_STATE;
    inst->ops.push_back(Op{OpKind::kTrim, nullptr, nullptr, false, &waiter});
    inst->wake.notify_one();
  }
  std::unique_lock<std::mutex> wait(waiter.m);
  waiter.cv.wait(wait, [&] { return waiter.done; });
  return waiter.result;
}

int32_t paxosThreadHung(int32_t paxosInstId, PaxosNoticeCb notice, void *context) {
  return queueOp(paxosInstId, OpKind::kSync, notice, context, false);
}

int32_t paxosDiskToNvram(int32_t paxosInstId, PaxosNoticeCb notice, void *context) {
  return queueOp(paxosInstId, OpKind::kMove, notice, context, true);
}

int32_t paxosNvramToDisk(int32_t paxosInstId, PaxosNoticeCb notice, void *context) {
  return queueOp(paxosInstId, OpKind::kMove, notice, context, false);
}

int32_t paxosCpNvramDBToDisk(const char *srcPattern, const char *dstPattern) {
  if (srcPattern == nullptr || dstPattern == nullptr || srcPattern[0] == '\0' || dstPattern[0] == '\0') {
    return PAXOS_ERR_INVALID;
  }
  const char *slash = strrchr(dstPattern, '/');
  if (slash == nullptr) return PAXOS_ERR_INVALID;
  std::string dstDir(dstPattern, static_cast<size_t>(slash - dstPattern));
  glob_t found{};
  int rc = glob(srcPattern, GLOB_NOSORT, nullptr, &found);
  if (rc == GLOB_NOMATCH) {
    globfree(&found);
    return PAXOS_OK;
  }
  int32_t ret = rc == 0 ? PAXOS_OK : PAXOS_ERR_LOG_IO;
  for (size_t i = 0; ret == PAXOS_OK && i < found.gl_pathc; i++) {
    std::string from = found.gl_pathv[i];
    std::string name = from.substr(from.rfind('/') + 1);
    ret = copyFileDurably(from, dstDir + "/" + name);
    if (ret != PAXOS_OK) {
      SLOG("paxos", LOG_WARNING, "PAXOS: copy of log %s to %s failed.", from.c_str(), dstDir.c_str());
    }
  }
  globfree(&found);
  return ret;
}

int32_t paxosProcClusterEvent(int32_t paxosInstId, const PaxosNodeFaultEvent *event, uint32_t eventType,
                              PaxosNoticeCb notice, void *context) {
  if (event == nullptr || eventType != PAXOS_CLUSTER_EVENT_NODE_FAULT || event->nodeId >= PAXOS_MAX_NODES) {
    return PAXOS_ERR_INVALID;
  }
  std::shared_ptr<Instance> inst = findInstance(paxosInstId);
  if (inst == nullptr) return PAXOS_ERR_NO_INSTANCE;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->core == nullptr) return PAXOS_ERR_STATE;
  paxosCoreNodeFault(inst->core, static_cast<uint8_t>(event->nodeId));
  queueNotice(*inst, notice, context, PAXOS_OK);
  inst->wake.notify_one();
  return PAXOS_OK;
}

// ---- transport -----------------------------------------------------------------------------

void paxosSetTransport(const PaxosTransport *transport) {
  std::lock_guard<std::mutex> guard(s_registryLock);
  s_transport = transport != nullptr ? *transport : PaxosTransport{};
}

void paxosTransportReceive(uint16_t senderNode, const uint8_t *bytes, size_t length) {
  PaxosMsg msg;
  if (paxosMsgDecode(bytes, length, &msg) != PAXOS_OK || msg.from != senderNode) {
    SLOG("paxos", LOG_WARNING, "PAXOS: malformed peer message from node %u dropped (%zu bytes).", senderNode,
         length);
    return;
  }
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard<std::mutex> guard(s_registryLock);
    auto address = s_byAddress.find(std::make_pair(msg.to, msg.clusterId));
    if (address == s_byAddress.end()) return;
    auto it = s_instances.find(address->second);
    if (it == s_instances.end()) return;
    inst = it->second;
  }
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->core == nullptr || inst->quit) return;
  paxosCoreReceive(inst->core, msg);
  collect(*inst);
}

// ---- test seams ----------------------------------------------------------------------------

#ifdef KEMO_TEST_HOOKS
uint32_t paxosTestRemoveLogsCalls(int32_t *ids, uint32_t capacity) {
  std::lock_guard<std::mutex> guard(s_paxosTestLock);
  for (uint32_t i = 0; ids != nullptr && i < capacity && i < s_removeCalls.size(); i++)
    ids[i] = s_removeCalls[i];
  return static_cast<uint32_t>(s_removeCalls.size());
}

void paxosTestSetRemoveLogsResult(int32_t result) {
  std::lock_guard<std::mutex> guard(s_paxosTestLock);
  s_removeForced = true;
  s_removeResult = result;
}

void paxosTestReset(void) {
  std::lock_guard<std::mutex> guard(s_paxosTestLock);
  s_removeCalls.clear();
  s_removeForced = false;
  s_removeResult = PAXOS_NOTHING_TO_REMOVE;
}
#endif
