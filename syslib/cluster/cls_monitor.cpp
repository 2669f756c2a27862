// The cluster monitor client. State: one record under s_cliLock (operation
// set, queued operations by token, the work queue); s_link's thread answers
// heartbeats itself and puts every other operation on the work queue, which a
// pool of client threads runs, so a long configure or a blocked RAID update
// never delays a heartbeat. Lock order: s_cliLock before the link's locks.
#include "syslib/cluster/cls_monitor.h"

#include "syslib/cluster/clsmon_link.h"
#include "syslib/cluster/clsmon_wire.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/slog/slog.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kWorkers = 8;    // client threads running operations
constexpr size_t kMaxWork = 256;    // operations waiting for a client thread
// Checked in addClsMonOpToQueue; further operations are refused, and none already queued is
// dropped.
constexpr size_t kMaxQueued = 256;  // operations queued by the server, not yet done
constexpr uint32_t kRetryMs = 500;  // pause between connection attempts
constexpr uint32_t kRequestTimeoutMs = 5000;
constexpr uint32_t kMaxNameLength = 255;        // file-system repair: device name
constexpr uint32_t kContextMagic = 0x43534153;  // "SASC"

// What createClsAsynContext hands out as a void pointer. magic is checked before such a pointer is
// taken as a context, because callers pass it back untyped.
struct AsynContext {
  uint32_t magic;
  uint64_t opcode;
  ClsAsynCompletion completion;
  void *message;
};

// An operation the server queued for its own service.
struct QueuedOp {
  // Decides which of the fields below are used; see takeQueuedArgument, which fills them.
  uint32_t operation;
  void *arg;         // 41: the message, 42/43: the context
  uint32_t length;   // 41: the message's length
  std::string name;  // 17: the device name
  // 0 until first sent. A value other than the current connection's number makes flushQueuedLocked
  // send the operation again, which is how queued operations survive a reconnect.
  uint64_t sentGen;  // connection it was last sent on
  // Set while a worker has the operation. It keeps a second run, a completion and a resend away
  // from the entry until runQueued is done with it.
  bool running;
};

// One item for the worker threads, copied by value in and out of the deque. A Run with token 0 was
// ordered by the daemon and carries its argument in arg; a Run with another token refers to an
// entry of Client::queued; a Completion brings the monitor's result for such an entry.
struct Work {
  enum class Kind { Run, Completion } kind;
  // The connection the frame came in on. The result is sent with this number, not with that of
  // whatever connection is current when the operation ends.
  uint64_t gen;
  uint64_t seq;
  uint32_t slot;
  uint64_t token;
  int64_t result;  // Completion: the monitor's result
  uint32_t length;
  // Room for the longest device name and its NUL, 256 bytes. Records of CLS_MON_RECORD_SIZE bytes
  // are copied here too, so that size must not exceed it. The alignment suits operations that read
  // a 64-bit number from it.
  alignas(8) uint8_t arg[kMaxNameLength + 1];
};

// The state shared by API callers, the link's thread and the workers. Its lock is held for short
// steps only and is released before an operation, a completion or the detail function is called,
// since these may call back into this client and the mutex is not recursive.
struct Client {
  std::mutex lock;
  bool initialised = false;
  bool started = false;  // initKemoMon: the link runs
  bool stopping = false;
  uint16_t nodeId = 0;
  uint16_t sid = 0;
  bool registered = false;
  KemoMonOperSet ops{};
  KemoOperDetailFunc detail = nullptr;
  // Raised by beginOperation and lowered by endOperation; unregKemoMonOperSet waits on idle for it
  // to reach 0.
  uint32_t running = 0;  // operations running now
  std::condition_variable idle;
  uint64_t registeredGen = 0;  // connection on which the registration was sent
  // Keyed by token. Tokens rise, so walking the map gives the operations in the order they were
  // queued.
  std::map<uint64_t, QueuedOp> queued;
  // The last token given out. It is incremented before use, so the first token is 1 and 0 stays
  // free to mean "not queued".
  uint64_t nextToken = 0;
  std::deque<Work> work;
  std::condition_variable workCv;
  std::vector<std::thread> workers;
  ClsMonLink link;
  std::string socketPath;
  uint32_t trustedUid = 0;
};

// Lives as long as the process: its threads may still run when the process
// exits, so it is never destroyed (a joinable std::thread must not be).
Client &s_cli = *new Client();
// True on a thread while it is inside a registered operation, so that unregistering from there
// does not wait for its own run to end.
thread_local bool t_inOperation = false;

// ---- sending ---------------------------------------------------------------------

// Sends every queued operation the daemon of connection gen has not seen.
// Caller holds s_cli.lock.
void flushQueuedLocked(uint64_t gen) {
  // Queued operations go out only after the registration was sent on the same connection; until
  // then they wait, and registerLocked calls back here.
  if (gen == 0 || s_cli.registeredGen != gen) {
    return;
  }
  for (auto &kv : s_cli.queued) {
    QueuedOp &q = kv.second;
    if (q.sentGen == gen || q.running) {
      continue;
    }
    // Marked before sending, so later calls on this connection pass over the entry and send only
    // what is new.
    q.sentGen = gen;
    (void)clsMonLinkSend(&s_cli.link, gen, CLSMON_QUEUE_OP, q.operation, kv.first, 0, q.name.data(),
                         static_cast<uint32_t>(q.name.size()));
  }
}

// Caller holds s_cli.lock.
void registerLocked(uint64_t gen) {
  if (gen == 0 || !s_cli.registered) {
    return;
  }
  // registeredGen is set only when the send succeeded, since it is what lets queued operations
  // follow. Sending under s_cli.lock keeps to the lock order: this lock first, then the link's.
  if (clsMonLinkSend(&s_cli.link, gen, CLSMON_REGISTER, CLS_MON_KEMO_SERVICE, 0, 0, nullptr, 0) == 0) {
    s_cli.registeredGen = gen;
    flushQueuedLocked(gen);
  }
}

// ---- running operations ------------------------------------------------------------

// Takes the operation of slot for a run; null when nothing is registered
// there (then nothing is counted).
KemoMonOperFunc beginOperation(uint32_t slot) {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  // Slots count from 1 while the table counts from 0: slot 1 is oper[0].
  if (!s_cli.registered || slot < 1 || slot > CLS_MON_KEMO_OPER_NUM) {
    return nullptr;
  }
  // The pointer is read and the run counted under one lock. An unregistration therefore either
  // comes first and no function is returned, or sees the count and waits.
  KemoMonOperFunc fn = s_cli.ops.oper[slot - 1];
  if (fn != nullptr) {
    s_cli.running++;
  }
  return fn;
}

// Must follow each beginOperation that returned a function, and no other; an extra call would wrap
// the unsigned count and leave unregKemoMonOperSet waiting.
void endOperation() {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  s_cli.running--;
  s_cli.idle.notify_all();
}

// Runs the operation on the calling thread without the lock. The result is -1 when the slot is
// empty or out of range, which the daemon cannot tell from an operation that itself returned -1.
int32_t callOperation(uint32_t slot, void *data, uint32_t length) {
  KemoMonOperFunc fn = beginOperation(slot);
  if (fn == nullptr) {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: operation %u is not registered", slot);
    return -1;
  }
  t_inOperation = true;
  int32_t result = fn(data, length);
  t_inOperation = false;
  endOperation();
  return result;
}

// The argument a queued operation's slot gets, built from the client's own
// record of it (nothing the daemon sends is used as a pointer).
bool queuedArgument(const QueuedOp &q, Work *w, void **data, uint32_t *length) {
  // Each case also compares the slot the daemon named with the one that belongs to the operation;
  // a mismatch returns false and nothing is run. *data may point into w->arg, so w has to outlive
  // the call.
  switch (q.operation) {
    case CLS_MON_QOP_STOP:
      *data = nullptr;
      *length = 0;
      return w->slot == CLS_MON_OP_STOP;
    case CLS_MON_QOP_REPAIR_FS:
      // Copies the NUL as well. It fits because takeQueuedArgument admits names of at most 255
      // characters.
      memcpy(w->arg, q.name.c_str(), q.name.size() + 1);
      *data = w->arg;
      *length = static_cast<uint32_t>(q.name.size());
      return w->slot == CLS_MON_OP_REPAIR_FS;
    case CLS_MON_QOP_WRITE_BACK:
    case CLS_MON_QOP_WRITE_THROUGH: {
      // These two operations get their own operation number as a 64-bit value; the caller of
      // addClsMonOpToQueue supplies none.
      uint64_t number = q.operation;
      memcpy(w->arg, &number, sizeof(number));
      *data = w->arg;
      *length = sizeof(number);
      return w->slot ==
             (q.operation == CLS_MON_QOP_WRITE_BACK ? CLS_MON_OP_WRITE_BACK : CLS_MON_OP_WRITE_THROUGH);
    }
    // Hands over the very pointer the caller queued, so what it points to must still exist when
    // the operation runs.
    case CLS_MON_QOP_RESTART_INSTANCE:
      *data = q.arg;
      *length = q.length;
      return w->slot == CLS_MON_OP_RESTART_INSTANCE;
    // The remaining queued operations have no slot here; they end with a CLSMON_QOP_DONE frame,
    // handled by completeQueued.
    default:
      return false;
  }
}

// Claims the entry under the lock, works on a copy without it, then removes the entry and sends
// the result. A token that is unknown or already running is ignored, so a repeated frame cannot
// run an operation twice at once.
void runQueued(Work *w) {
  QueuedOp q;
  {
    std::lock_guard<std::mutex> guard(s_cli.lock);
    auto it = s_cli.queued.find(w->token);
    if (it == s_cli.queued.end() || it->second.running) {
      SLOG("clsmon", LOG_ERR, "cluster monitor client: run of unknown queued operation %llu ignored",
           static_cast<unsigned long long>(w->token));
      return;
    }
    it->second.running = true;
    q = it->second;
  }
  void *data = nullptr;
  uint32_t length = 0;
  int32_t result = -1;
  if (!queuedArgument(q, w, &data, &length)) {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: daemon ran queued operation %u as slot %u; refused",
         q.operation, w->slot);
    std::lock_guard<std::mutex> guard(s_cli.lock);
    // The entry is still in the map: completeQueued leaves running ones alone, and a second run of
    // the token is turned away above.
    s_cli.queued[w->token].running = false;  // stays queued for a correct run
    return;
  }
  result = callOperation(w->slot, data, length);
  {
    std::lock_guard<std::mutex> guard(s_cli.lock);
    // Removed before the result is sent and whatever the result is; an operation that ran is not
    // sent to the daemon again.
    s_cli.queued.erase(w->token);
  }
  uint64_t detail = 0;
  (void)clsMonLinkSend(&s_cli.link, w->gen, CLSMON_OP_RESULT, w->slot, w->seq, result, &detail,
                       sizeof(detail));
}

// Runs an operation the daemon ordered itself. An empty argument reaches the operation as a null
// pointer, not as a pointer to zero bytes.
void runOrdered(Work *w) {
  int32_t result = callOperation(w->slot, w->length != 0 ? w->arg : nullptr, w->length);
  uint64_t detail = 0;
  // Only a configure result carries a detail value, fetched from the registered function after the
  // operation has ended. Other results send 0.
  if (w->slot == CLS_MON_OP_CONFIGURE) {
    KemoOperDetailFunc fn;
    {
      std::lock_guard<std::mutex> guard(s_cli.lock);
      // Copied under the lock and called after it is released, so the function may use this
      // client.
      fn = s_cli.detail;
    }
    if (fn != nullptr) {
      (void)fn(CLS_MON_OP_CONFIGURE, &detail);
    }
  }
  (void)clsMonLinkSend(&s_cli.link, w->gen, CLSMON_OP_RESULT, w->slot, w->seq, result, &detail,
                       sizeof(detail));
}

// The monitor's result of queued operation 42 or 43 (or a queued operation
// the daemon refused): the context's completion gets it.
void completeQueued(Work *w) {
  QueuedOp q;
  {
    std::lock_guard<std::mutex> guard(s_cli.lock);
    auto it = s_cli.queued.find(w->token);
    // A running entry belongs to runQueued, which erases it and reports its result.
    if (it == s_cli.queued.end() || it->second.running) {
      return;
    }
    if (it->second.operation == CLS_MON_QOP_RESTART_INSTANCE) {
      // Only its operation can answer the request it carries; it stays
      // queued for the next connection.
      SLOG("clsmon", LOG_ERR, "cluster monitor client: daemon refused queued restart instance %llu",
           static_cast<unsigned long long>(w->token));
      return;
    }
    q = it->second;
    // Erased before the completion is called, so a second result for the same token finds nothing
    // and the context cannot be completed twice.
    s_cli.queued.erase(it);
  }
  // A result outside 32 bits becomes -1 instead of being cut: 4294967296 would narrow to 0 and
  // pass for success.
  int32_t result = w->result < INT32_MIN || w->result > INT32_MAX ? -1 : static_cast<int32_t>(w->result);
  if (q.operation == CLS_MON_QOP_IMPORT_LOCK || q.operation == CLS_MON_QOP_IMPORT_UNLOCK) {
    AsynContext *ctx = static_cast<AsynContext *>(q.arg);
    (void)ctx->completion(result, ctx->message, ctx->opcode);
    // The client owns the context from the time it was queued, and this ends it. The completion
    // must not keep the pointer or destroy it; it is given only the message and the opcode.
    destroyClsAsynContext(ctx);
  } else if (result != 0) {
    SLOG("clsmon", LOG_WARNING, "cluster monitor client: queued operation %u failed at the monitor (%d)",
         q.operation, result);
  }
}

void workerMain() {
  for (;;) {
    Work w;
    {
      std::unique_lock<std::mutex> guard(s_cli.lock);
      s_cli.workCv.wait(guard, [] { return s_cli.stopping || !s_cli.work.empty(); });
      // Looked at before the queue, so work still waiting at a shutdown is dropped, not run.
      if (s_cli.stopping) {
        return;
      }
      w = s_cli.work.front();
      s_cli.work.pop_front();
    }
    // The lock is free again here, so the other workers can take work while this one runs a long
    // operation.
    if (w.kind == Work::Kind::Completion) {
      completeQueued(&w);
    } else if (w.token != 0) {
      runQueued(&w);
    } else {
      runOrdered(&w);
    }
  }
}

// Never blocks for room: it is called on the link's thread, which must get back to heartbeats.
// With 256 items waiting it returns false and the caller deals with the loss.
bool pushWork(const Work &w) {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  if (s_cli.work.size() >= kMaxWork) {
    return false;
  }
  s_cli.work.push_back(w);
  s_cli.workCv.notify_one();
  return true;
}

// ---- frames from the daemon --------------------------------------------------------

// The argument of an operation the daemon orders, checked against what the
// slot takes. False for a malformed one.
bool orderedArgument(uint32_t slot, const uint8_t *payload, uint32_t length, Work *w) {
  // Checks lengths and, for a device name, that no NUL cuts it short. The contents of records are
  // left to the operation.
  switch (slot) {
    case CLS_MON_OP_CONFIGURE:
    case CLS_MON_OP_SHRINK:
    case CLS_MON_OP_EXPAND:
    case CLS_MON_OP_SYNC:
    case CLS_MON_OP_START_SEPARATION:
    case CLS_MON_OP_SET_SEPARATION:
      if (length != CLS_MON_RECORD_SIZE) {
        return false;
      }
      break;
    case CLS_MON_OP_LEASE_ILLEGAL:
      if (length != 1) {
        return false;
      }
      break;
    case CLS_MON_OP_WRITE_BACK:
    case CLS_MON_OP_WRITE_THROUGH:
      if (length != sizeof(uint64_t)) {
        return false;
      }
      break;
    case CLS_MON_OP_REPAIR_FS:
      // At most 255 bytes, so that the zeroed arg always keeps a NUL behind the name.
      if (length == 0 || length > kMaxNameLength || memchr(payload, '\0', length) != nullptr) {
        return false;
      }
      break;
    case CLS_MON_OP_HEARTBEAT:
    case CLS_MON_OP_RESTART_INSTANCE:
      return false;  // heartbeats have their own frame; restart runs only when queued
    // Slots not named above take no argument. The range is checked here because the slot number
    // comes from the frame.
    default:
      if (slot < 1 || slot > CLS_MON_KEMO_OPER_NUM || length != 0) {
        return false;
      }
      break;
  }
  // Clearing first is what terminates a name: the 3 bytes of "sda" are followed by a zero at
  // arg[3].
  memset(w->arg, 0, sizeof(w->arg));
  memcpy(w->arg, payload, length);
  w->length = length;
  return true;
}

// Called straight from onFrame, not through the work queue, so the heartbeat operation must return
// quickly. It fills the record that goes back with its result; with nothing registered the reply
// is -1 and a zeroed record.
void answerHeartbeat(uint64_t gen, uint64_t seq) {
  alignas(8) uint8_t record[CLS_MON_RECORD_SIZE];
  memset(record, 0, sizeof(record));
  int32_t result = callOperation(CLS_MON_OP_HEARTBEAT, record, sizeof(record));
  (void)clsMonLinkSend(&s_cli.link, gen, CLSMON_HB_REPLY, 0, seq, result, record, sizeof(record));
}

void setValue(const uint8_t *payload, uint32_t length) {
  // "key\0value\0": exactly two NUL-terminated texts.
  const char *text = reinterpret_cast<const char *>(payload);
  const void *firstNul = length == 0 ? nullptr : memchr(text, '\0', length);
  // The last byte must be NUL before strlen may be used on the value below.
  if (firstNul == nullptr || text[length - 1] != '\0') {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: malformed value from the daemon ignored");
    return;
  }
  const char *value = static_cast<const char *>(firstNul) + 1;
  // The value must end exactly at the payload's end. "ab\0c\0" has 5 bytes and the value starts at
  // 3: 1 + 1 equals 5 - 3, accepted. "ab\0" has no value, and in "a\0b\0c\0" 2 is not 4, so both
  // are refused. An empty value passes.
  if (value >= text + length || strlen(value) + 1 != static_cast<size_t>(text + length - value)) {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: malformed value from the daemon ignored");
    return;
  }
  (void)platformConfOverride(text, value);
}

// Runs on the link's thread. Heartbeats, views and values are handled at once; operations and
// completions are only checked and queued for the workers.
void onFrame(void *, uint64_t gen, const ClsMonHead *head, const uint8_t *payload) {
  switch (head->type) {
    case CLSMON_HB_REQ:
      answerHeartbeat(gen, head->seq);
      return;
    case CLSMON_RUN_OP: {
      Work w;
      memset(&w, 0, sizeof(w));
      w.kind = Work::Kind::Run;
      w.gen = gen;
      w.seq = head->seq;
      w.slot = head->arg;
      // 0 for an operation the daemon orders itself, otherwise the token under which this client
      // queued it.
      w.token = static_cast<uint64_t>(head->value);
      if (w.token == 0 && !orderedArgument(w.slot, payload, head->length, &w)) {
        SLOG("clsmon", LOG_ERR, "cluster monitor client: operation %u with a bad argument (%u bytes) refused",
             w.slot, head->length);
        uint64_t detail = 0;
        (void)clsMonLinkSend(&s_cli.link, gen, CLSMON_OP_RESULT, w.slot, w.seq, -1, &detail, sizeof(detail));
        return;
      }
      // The argument of a queued operation comes from the client's own entry, so a frame that
      // brings one along is dropped without a result.
      if (w.token != 0 && head->length != 0) {
        SLOG("clsmon", LOG_ERR, "cluster monitor client: queued operation run with data refused");
        return;
      }
      // A full queue is answered with -1 right away, so that the daemon gets a result for this
      // seq.
      if (!pushWork(w)) {
        SLOG("clsmon", LOG_ERR, "cluster monitor client: too many operations waiting; %u refused", w.slot);
        uint64_t detail = 0;
        (void)clsMonLinkSend(&s_cli.link, gen, CLSMON_OP_RESULT, w.slot, w.seq, -1, &detail, sizeof(detail));
      }
      return;
    }
    case CLSMON_QOP_DONE: {
      Work w;
      memset(&w, 0, sizeof(w));
      w.kind = Work::Kind::Completion;
      w.gen = gen;
      // Here the token travels in seq, as it did in the CLSMON_QUEUE_OP frame, while CLSMON_RUN_OP
      // carries it in value.
      w.token = head->seq;
      w.result = head->value;
      if (!pushWork(w)) {
        SLOG("clsmon", LOG_ERR, "cluster monitor client: too many operations waiting; a result is lost");
      }
      return;
    }
    case CLSMON_VIEW: {
      ClsMonView view;
      memcpy(&view, payload, sizeof(view));
      clusterSetMonitorView(view.masterId, view.onlineMap);
      return;
    }
    case CLSMON_SET_VALUE:
      setValue(payload, head->length);
      return;
    default:
      SLOG("clsmon", LOG_ERR, "cluster monitor client: unexpected frame type %u ignored", head->type);
      return;
  }
}

// Does nothing when no operation set is registered yet; regKemoMonOperSet then sends the
// registration itself. Either order of connecting and registering works.
void onConnect(void *, uint64_t gen) {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  registerLocked(gen);
}

void onDisconnect(void *) {
  clusterClearMonitorView();
  std::lock_guard<std::mutex> guard(s_cli.lock);
  // Stops the sending of queued operations until the next registration. The entries stay, and as
  // their sentGen differs from the new connection's number they are sent again.
  s_cli.registeredGen = 0;
}

bool queueableOperation(uint32_t operation) {
  switch (operation) {
    case CLS_MON_QOP_STOP:
    case CLS_MON_QOP_REPAIR_FS:
    case CLS_MON_QOP_WRITE_BACK:
    case CLS_MON_QOP_WRITE_THROUGH:
    case CLS_MON_QOP_UPGRADE_COMMIT:
    case CLS_MON_QOP_RESTART_INSTANCE:
    case CLS_MON_QOP_IMPORT_LOCK:
    case CLS_MON_QOP_IMPORT_UNLOCK:
      return true;
    default:
      return false;
  }
}

// The stored argument of a queued operation. False for a bad one.
bool takeQueuedArgument(uint32_t operation, void *data, uint32_t length, QueuedOp *q) {
  switch (operation) {
    case CLS_MON_QOP_REPAIR_FS: {
      if (data == nullptr) {
        return false;
      }
      const char *text = static_cast<const char *>(data);
      // Length 0 means a NUL-terminated name. Up to 256 characters are looked at, one more than
      // allowed, so that a name that is too long stays too long for the check instead of being cut
      // to fit.
      size_t n = length != 0 ? strnlen(text, length) : strnlen(text, kMaxNameLength + 1);
      q->name.assign(text, n);
      return isSafeDeviceName(q->name.data(), q->name.size(), kMaxNameLength);
    }
    case CLS_MON_QOP_RESTART_INSTANCE:
      if (data == nullptr) {
        return false;
      }
      // The pointer is stored, not what it points to. The caller keeps ownership and must leave
      // the message in place until the restart operation has run.
      q->arg = data;
      q->length = length;
      return true;
    case CLS_MON_QOP_IMPORT_LOCK:
    case CLS_MON_QOP_IMPORT_UNLOCK: {
      // Refuses anything that does not carry the context mark, because completeQueued will call
      // the function stored in it.
      const AsynContext *ctx = static_cast<const AsynContext *>(data);
      if (ctx == nullptr || ctx->magic != kContextMagic) {
        return false;
      }
      q->arg = data;
      return true;
    }
    default:
      return true;  // no argument
  }
}

}  // namespace

// Must come before initKemoMon and regKemoMonOperSet, which return -1 without it. Starts the
// workers but no connection; a repeated call returns 0 and starts nothing.
int32_t initClsMonCli(void) {
  uint16_t node = 0;
  if (getCurrentNodeId(&node) != 0) {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: no node id in the platform configuration");
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_cli.lock);
  if (s_cli.initialised) {
    return 0;
  }
  s_cli.nodeId = node;
  s_cli.sid = getLocalSid();
  s_cli.stopping = false;
  for (uint32_t i = 0; i < kWorkers; i++) {
    // The new threads first need the lock held here, so they see the finished state.
    s_cli.workers.emplace_back(workerMain);
  }
  s_cli.initialised = true;
  return 0;
}

// Starts the link; the connection itself comes up later, through onConnect. A repeated call
// returns 0.
int32_t initKemoMon(void) {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  if (!s_cli.initialised) {
    return -1;
  }
  if (s_cli.started) {
    return 0;
  }
  // A path that is already set is kept; otherwise it is derived from the platform configuration
  // once.
  if (s_cli.socketPath.empty()) {
    char path[128];
    if (clsMonDefaultSocketPath(path, sizeof(path)) != 0) {
      SLOG("clsmon", LOG_ERR, "cluster monitor client: no bus directory in the platform configuration");
      return -1;
    }
    s_cli.socketPath = path;
  }
  ClsMonHello hello;
  memset(&hello, 0, sizeof(hello));
  hello.role = CLSMON_ROLE_CLIENT;
  hello.nodeId = s_cli.nodeId;
  hello.sid = s_cli.sid;
  hello.pid = static_cast<uint32_t>(getpid());
  ClsMonLinkOwner owner{onConnect, onFrame, onDisconnect, nullptr};
  // Called with the lock held, so an onConnect that comes at once waits until started is set.
  if (!clsMonLinkStart(&s_cli.link, s_cli.socketPath.c_str(), s_cli.trustedUid, kRetryMs, &hello, &owner)) {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: cannot start its connection thread");
    return -1;
  }
  s_cli.started = true;
  return 0;
}

#ifdef KEMO_TEST_HOOKS
namespace {

// Test builds only: KEMO_TEST_DELAY_MON_REGISTER=NODE:MS holds node NODE's
// registration for MS milliseconds (at most 120000), as a node slowed by a
// busy machine before the monitor has heard from it.
void testDelayRegistration(void) {
  const char *text = getenv("KEMO_TEST_DELAY_MON_REGISTER");
  unsigned node = 0;
  unsigned ms = 0;
  char tail = 0;
  // %c catches trailing text: "3:500" converts two fields and is accepted, "3:500x" converts three
  // and is not.
  if (text == nullptr || sscanf(text, "%u:%u%c", &node, &ms, &tail) != 2 || ms > 120000 ||
      node != getLocalNodeId()) {
    return;
  }
  SLOG("clsmon", LOG_NOTICE, "test: registration with the monitor held for %u ms", ms);
  usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace
#endif

int32_t regKemoMonOperSet(uint32_t service, const KemoMonOperSet *operations) {
  if (service != CLS_MON_KEMO_SERVICE || operations == nullptr) {
    return -1;
  }
#ifdef KEMO_TEST_HOOKS
  // Before the lock is taken, so the delay does not hold up the link's thread or the workers.
  testDelayRegistration();
#endif
  std::lock_guard<std::mutex> guard(s_cli.lock);
  // One operation set at a time: a second one is refused until unregKemoMonOperSet has been
  // called.
  if (!s_cli.initialised || s_cli.registered) {
    return -1;
  }
  // The table is copied, so the caller's structure need not outlive the call; the functions in it
  // must.
  s_cli.ops = *operations;
  s_cli.registered = true;
  // onConnect may have run before anything was registered, so the registration is sent from here.
  // With no connection the number is 0 and registerLocked leaves it to onConnect.
  if (s_cli.started) {
    registerLocked(clsMonLinkGen(&s_cli.link));
  }
  return 0;
}

int32_t unregKemoMonOperSet(void) {
  std::unique_lock<std::mutex> guard(s_cli.lock);
  if (!s_cli.registered) {
    return -1;
  }
  // Cleared first, so that beginOperation hands out no more functions while the running ones are
  // waited for.
  s_cli.registered = false;
  if (s_cli.started && s_cli.registeredGen != 0) {
    (void)clsMonLinkSend(&s_cli.link, s_cli.registeredGen, CLSMON_UNREGISTER, CLS_MON_KEMO_SERVICE, 0, 0,
                         nullptr, 0);
  }
  s_cli.registeredGen = 0;
  // Called from outside an operation, this returns only when no registered operation is running.
  // From inside one it would wait for itself, so it returns while that operation, and perhaps
  // others, still run.
  if (!t_inOperation) {
    s_cli.idle.wait(guard, [] { return s_cli.running == 0; });
  }
  memset(&s_cli.ops, 0, sizeof(s_cli.ops));
  return 0;
}

int32_t regGetKemoOperDetailFunc(KemoOperDetailFunc func) {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  if (!s_cli.initialised || func == nullptr) {
    return -1;
  }
  s_cli.detail = func;
  return 0;
}

void *createClsAsynContext(uint64_t opcode, ClsAsynCompletion completion, void *message) {
  // Refused here because completeQueued calls the completion without checking it.
  if (completion == nullptr) {
    return nullptr;
  }
  AsynContext *ctx = static_cast<AsynContext *>(calloc(1, sizeof(AsynContext)));
  if (ctx == nullptr) {
    return nullptr;
  }
  ctx->magic = kContextMagic;
  ctx->opcode = opcode;
  ctx->completion = completion;
  ctx->message = message;
  return ctx;
}

void destroyClsAsynContext(void *context) {
  AsynContext *ctx = static_cast<AsynContext *>(context);
  if (ctx == nullptr || ctx->magic != kContextMagic) {
    return;
  }
  ctx->magic = 0;
  free(ctx);
}

// Returns 0 once the operation is queued, not once it is done. Without a registered connection it
// waits and is sent later. From success on, a context passed as data belongs to the client; on -1
// it stays with the caller.
int32_t addClsMonOpToQueue(uint32_t service, uint32_t reserved, uint32_t operation, void *data,
                           uint32_t length) {
  (void)reserved;
  if (service != CLS_MON_KEMO_SERVICE || !queueableOperation(operation)) {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: operation %u of service %u cannot be queued", operation,
         service);
    return -1;
  }
  QueuedOp q;
  q.operation = operation;
  q.arg = nullptr;
  q.length = 0;
  q.sentGen = 0;
  q.running = false;
  if (!takeQueuedArgument(operation, data, length, &q)) {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: operation %u queued with a bad argument", operation);
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_cli.lock);
  if (!s_cli.initialised || !s_cli.registered || s_cli.queued.size() >= kMaxQueued) {
    SLOG("clsmon", LOG_ERR, "cluster monitor client: operation %u not queued (%s)", operation,
         !s_cli.registered ? "nothing registered" : "queue full");
    return -1;
  }
  uint64_t token = ++s_cli.nextToken;
  s_cli.queued.emplace(token, q);
  if (s_cli.started) {
    flushQueuedLocked(clsMonLinkGen(&s_cli.link));
  }
  return 0;
}

namespace {

// Sends a request and waits up to 5 seconds for the answer. The lock covers only the look at
// started: holding it during the wait would block heartbeats and workers. The return value tells
// whether an answer came; the answer itself is in *result.
int32_t request(uint16_t type, uint32_t arg, int64_t value, const void *payload, uint32_t length,
                int64_t *result) {
  {
    std::lock_guard<std::mutex> guard(s_cli.lock);
    if (!s_cli.started) {
      return -1;
    }
  }
  return clsMonLinkRequest(&s_cli.link, type, arg, value, payload, length, kRequestTimeoutMs, result);
}

}  // namespace

int32_t sendKemoOperToKemo(uint16_t nodeId, const void *record, uint32_t operation) {
  if (record == nullptr || operation != CLS_MON_OP_CONFIGURE || nodeId >= CLSMON_MAX_NODES) {
    return -1;
  }
  int64_t result = -1;
  // Node in the upper 16 bits, operation in the lower: node 3 gives 0x00030000 | operation.
  uint32_t arg = (static_cast<uint32_t>(nodeId) << 16) | operation;
  if (request(CLSMON_SEND_OPER, arg, 0, record, CLS_MON_RECORD_SIZE, &result) != 0) {
    return -1;
  }
  // Success needs both an answer in time and the value 0 in it; the caller sees -1 for either
  // failure. The three functions below follow the same rule.
  return result == 0 ? 0 : -1;
}

int32_t sendKemoOperResultToKemo(uint32_t operation, int32_t result) {
  int64_t answer = -1;
  if (request(CLSMON_OPER_REPORT, operation, result, nullptr, 0, &answer) != 0) {
    return -1;
  }
  return answer == 0 ? 0 : -1;
}

int32_t sendKemoClusterSysEvent(uint32_t eventId) {
  int64_t answer = -1;
  if (request(CLSMON_SYS_EVENT, eventId, 0, nullptr, 0, &answer) != 0) {
    return -1;
  }
  return answer == 0 ? 0 : -1;
}

// Reads 24 bytes from matrix, so the caller must provide that many.
int32_t clsMonSendDirtyFlags(const uint8_t *matrix) {
  int64_t answer = -1;
  if (request(CLSMON_DIRTY_SET, 0, 0, matrix, 24, &answer) != 0) {
    return -1;
  }
  return answer == 0 ? 0 : -1;
}

#ifdef KEMO_TEST_HOOKS
void clsMonTestSetSocketPath(const char *path) {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  s_cli.socketPath = path != nullptr ? path : "";
}

void clsMonTestSetTrustedUid(uint32_t uid) {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  s_cli.trustedUid = uid;
}

// Brings the client back to its state before initClsMonCli, so that a test can start it anew. The
// link stops first, so no frame adds work; then the workers leave, and only then is the state
// cleared.
void clsMonTestShutdown(void) {
  bool started;
  {
    std::lock_guard<std::mutex> guard(s_cli.lock);
    started = s_cli.started;
  }
  if (started) {
    // Called without the lock, because the link's callbacks take it.
    clsMonLinkStop(&s_cli.link);
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(s_cli.lock);
    s_cli.stopping = true;
    s_cli.workCv.notify_all();
    // Moved out so that the joins happen without the lock, which each worker needs to wake up and
    // see stopping.
    workers.swap(s_cli.workers);
  }
  for (auto &t : workers) {
    t.join();
  }
  std::lock_guard<std::mutex> guard(s_cli.lock);
  for (auto &kv : s_cli.queued) {
    if (kv.second.operation == CLS_MON_QOP_IMPORT_LOCK || kv.second.operation == CLS_MON_QOP_IMPORT_UNLOCK) {
      // Contexts still queued will get no completion, and the client owns them, so they are freed
      // here. Restart messages belong to the caller and are left alone.
      destroyClsAsynContext(kv.second.arg);
    }
  }
  s_cli.queued.clear();
  s_cli.work.clear();
  s_cli.initialised = false;
  s_cli.started = false;
  s_cli.stopping = false;
  s_cli.registered = false;
  s_cli.registeredGen = 0;
  s_cli.detail = nullptr;
  s_cli.running = 0;
  memset(&s_cli.ops, 0, sizeof(s_cli.ops));
  s_cli.socketPath.clear();
  s_cli.trustedUid = 0;
  clusterClearMonitorView();
}

bool clsMonTestConnected(void) {
  std::lock_guard<std::mutex> guard(s_cli.lock);
  // True once the registration was sent on the connection that is current now; one sent on an
  // earlier connection does not count.
  return s_cli.started && s_cli.registeredGen != 0 && s_cli.registeredGen == clsMonLinkGen(&s_cli.link);
}
#endif
