// The cluster monitor daemon's logs: its log file (daemonLog), the op log of
// every operation ordered or queued and the log of events sent and received,
// with their texts for the control requests "oplog" and "events", and the
// operation names they print. Run on the daemon's one thread (daemon_state.h).
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "syslib/cluster/cls_monitor.h"
#include "tools/clustermon/daemon_state.h"

namespace clustermon {

// Operation names of the control command, by slot, then the queued-only ones.
constexpr OpName kOpNames[] = {
    {"configure", CLS_MON_OP_CONFIGURE, 0},
    {"stop", CLS_MON_OP_STOP, CLS_MON_QOP_STOP},
    {"shrink", CLS_MON_OP_SHRINK, 0},
    {"expand", CLS_MON_OP_EXPAND, 0},
    {"sync", CLS_MON_OP_SYNC, 0},
    {"heartbeat", CLS_MON_OP_HEARTBEAT, 0},
    {"lease-illegal", CLS_MON_OP_LEASE_ILLEGAL, 0},
    {"repair-db", CLS_MON_OP_REPAIR_DB, 0},
    {"repair-fs", CLS_MON_OP_REPAIR_FS, CLS_MON_QOP_REPAIR_FS},
    {"check", CLS_MON_OP_CHECK, 0},
    {"write-back", CLS_MON_OP_WRITE_BACK, CLS_MON_QOP_WRITE_BACK},
    {"write-through", CLS_MON_OP_WRITE_THROUGH, CLS_MON_QOP_WRITE_THROUGH},
    {"start-req-ctrl", CLS_MON_OP_START_REQ_CTRL, 0},
    {"stop-req-ctrl", CLS_MON_OP_STOP_REQ_CTRL, 0},
    {"start-feature", CLS_MON_OP_START_FEATURE, 0},
    {"raid-update", CLS_MON_OP_RAID_UPDATE, 0},
    {"start-separation", CLS_MON_OP_START_SEPARATION, 0},
    {"backup", CLS_MON_OP_BACKUP, 0},
    {"disk-active", CLS_MON_OP_DISK_ACTIVE, 0},
    {"set-separation", CLS_MON_OP_SET_SEPARATION, 0},
    {"restart-instance", CLS_MON_OP_RESTART_INSTANCE, CLS_MON_QOP_RESTART_INSTANCE},
    {"upgrade-commit", 0, CLS_MON_QOP_UPGRADE_COMMIT},
    {"import-lock", 0, CLS_MON_QOP_IMPORT_LOCK},
    {"import-unlock", 0, CLS_MON_QOP_IMPORT_UNLOCK},
};

// The match is exact and case-sensitive; an unknown name gives null.
const OpName *opByName(const std::string &name) {
  for (const OpName &op : kOpNames) {
    if (name == op.name) {
      return &op;
    }
  }
  return nullptr;
}

namespace {

const OpName *opBySlot(uint32_t slot) {
  for (const OpName &op : kOpNames) {
    // Queued-only rows hold slot 0, so without the zero test slot 0 would be found as
    // "upgrade-commit".
    if (op.slot == slot && slot != 0) {
      return &op;
    }
  }
  return nullptr;
}

}  // namespace

const OpName *opByQueued(uint32_t qop) {
  for (const OpName &op : kOpNames) {
    // Rows that cannot be queued hold 0 here. Without the zero test, queued operation 0 would be
    // found as "configure" and pass the null check in handleQueuedOp.
    if (op.qop == qop && qop != 0) {
      return &op;
    }
  }
  return nullptr;
}

void daemonLog(const MonDaemon *d, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 1023 characters. The larger line buffer below leaves room for the
  // time prefix, so even a cut message keeps its newline.
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char line[1200];
  int n = snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%03ld kemo-clustermon: %s\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   ts.tv_nsec / 1000000, text);
  if (n > 0) {
    // snprintf returns the length the full text would have had, which can exceed the buffer, so
    // the count is capped. A failed write is ignored: logging does not stop the daemon.
    ssize_t ignored = write(d->cfg.logFd, line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
    (void)ignored;
  }
}

// The returned pointer leads into the deque. Adding at the back and dropping at the front leave
// other entries in place, so it stays valid until this entry, as the oldest of 2000, is dropped.
OpLogEntry *logOp(MonDaemon *d, uint64_t seq, uint16_t node, uint32_t slot, uint32_t qop, uint64_t token,
                  uint64_t nowMs) {
  if (d->opLog.size() >= kOpLogSize) {
    d->opLog.pop_front();
  }
  OpLogEntry e;
  // Clearing the entry also sets done, injected and core to false; callers set the flags they need
  // afterwards.
  memset(&e, 0, sizeof(e));
  e.seq = seq;
  e.node = node;
  e.slot = slot;
  e.qop = qop;
  e.token = token;
  e.startMs = nowMs;
  d->opLog.push_back(e);
  return &d->opLog.back();
}

OpLogEntry *findRun(MonDaemon *d, uint16_t node, uint64_t seq) {
  for (auto it = d->opLog.rbegin(); it != d->opLog.rend(); ++it) {
    // Entries that ran nothing share seq 0, so 0 must never match. The search starts at the newest
    // entry, where open runs are likely to be; a run already dropped from the log gives null, and
    // its late result is ignored as unknown.
    if (it->seq == seq && it->node == node && seq != 0) {
      return &*it;
    }
  }
  return nullptr;
}

void finishOp(OpLogEntry *e, int64_t result, uint64_t nowMs) {
  e->done = true;
  e->result = result;
  e->endMs = nowMs;
}

// Only the pointer to kind is stored, so it must outlive the entry; the callers in
// daemon_frames.cpp pass string literals.
void logEvent(MonDaemon *d, uint16_t node, const char *kind, uint32_t id, uint32_t length,
              const uint8_t *data) {
  if (d->eventLog.size() >= kEventLogSize) {
    d->eventLog.pop_front();
  }
  std::string text;
  for (uint32_t i = 0; data != nullptr && i < length && data[i] != 0; i++) {
    // A double quote is replaced as well, because eventLogText puts the text between quotes: the
    // bytes a"b and a newline become a?b?.
    text += data[i] >= 0x20 && data[i] < 0x7f && data[i] != '"' ? static_cast<char>(data[i]) : '?';
  }
  d->eventLog.push_back(EventLogEntry{monotonicMs(), node, kind, id, length, text});
}

// The slot decides when there is one, the queued number otherwise. The "?" fallback lets callers
// print the result with %s without a null check.
const char *opNameOf(uint32_t slot, uint32_t qop) {
  const OpName *op = slot != 0 ? opBySlot(slot) : opByQueued(qop);
  return op != nullptr ? op->name : "?";
}

std::string opLogText(const MonDaemon *d) {
  std::string text;
  char line[256];
  for (const OpLogEntry &e : d->opLog) {
    // An unfinished run prints result=0 and ms=0, the same as an instant success, so those fields
    // count only together with done=1.
    snprintf(line, sizeof(line),
             "run=%llu node=%u op=%s queued=%u token=%llu done=%d result=%lld detail=%llu "
             "injected=%d ms=%llu\n",
             static_cast<unsigned long long>(e.seq), e.node, opNameOf(e.slot, e.qop), e.qop,
             static_cast<unsigned long long>(e.token), e.done ? 1 : 0, static_cast<long long>(e.result),
             static_cast<unsigned long long>(e.detail), e.injected ? 1 : 0,
             static_cast<unsigned long long>(e.done ? e.endMs - e.startMs : 0));
    text += line;
  }
  return text;
}

std::string eventLogText(const MonDaemon *d) {
  std::string text;
  char line[160];
  for (const EventLogEntry &e : d->eventLog) {
    // The daemon's own events have no sender node and print as node=-1.
    snprintf(line, sizeof(line), "%s node=%d id=%u length=%u", e.kind, e.node == CLSMON_NO_NODE ? -1 : e.node,
             e.id, e.length);
    text += line;
    // The text is appended outside the fixed line buffer, so a long one is not cut.
    text += e.text.empty() ? "\n" : " text=\"" + e.text + "\"\n";
  }
  return text;
}

}  // namespace clustermon
