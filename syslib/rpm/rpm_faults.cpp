// The test build's seams into the bus: fail the next send, drop or hold back
// replies to an opcode, black-hole an endpoint, trust another uid, register
// at another site. Compiled only with KEMO_TEST_HOOKS. Faults::lock guards
// the fault tables; held-back replies wait in Bus::delayed under pendLock.
#include "syslib/rpm/rpm_bus_state.h"

#ifdef KEMO_TEST_HOOKS

namespace rpmbus {

namespace {

// Called with Faults::lock held after a table changed.
void refreshActive() {
  Faults &f = bus().faults;
  // Summary of the three tables that lets the send and reply paths skip the lock while no fault is
  // set. failNextSend is an atomic of its own and does not count here.
  f.active.store(!f.dropOpcodes.empty() || !f.delayOpcodes.empty() || !f.blackHoles.empty());
}

}  // namespace

// The exchange reads and clears in one step, so when several threads send at once a single arming
// fails one send.
bool faultFailNextSend() { return bus().faults.failNextSend.exchange(false); }

bool faultBlackHoled(const RpmAddr &dst) {
  Faults &f = bus().faults;
  if (!f.active.load()) {
    return false;
  }
  std::lock_guard<std::mutex> guard(f.lock);
  for (const RpmAddr &a : f.blackHoles) {
    if (rpmAddrEqual(a, dst)) {
      return true;
    }
  }
  return false;
}

// True means the reply was taken over, dropped or queued; false leaves it to the caller. An opcode
// in both tables is dropped, since dropOpcodes is looked up first.
bool faultTakeReply(uint64_t opcode, RpmConn *conn, const uint8_t *head, const void *payload,
                    uint32_t length) {
  Faults &f = bus().faults;
  if (!f.active.load()) {
    return false;
  }
  // 0 is free to mean dropped because rpmTestDelayReplies erases the entry instead of storing a
  // zero delay.
  uint32_t delayMs = 0;  // 0: dropped
  {
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.dropOpcodes.count(opcode) == 0) {
      auto it = f.delayOpcodes.find(opcode);
      if (it == f.delayOpcodes.end()) {
        return false;
      }
      delayMs = it->second;
    }
  }
  if (delayMs == 0) {
    SLOG("rpm", LOG_INFO, "rpm: reply of opcode %llu dropped by the test seam",
         static_cast<unsigned long long>(opcode));
    return true;
  }
  // Head and payload are copied into one buffer, as the write happens after this call has
  // returned.
  Delayed d{conn, std::vector<uint8_t>(head, head + RPM_FRAME_HEAD_SIZE)};
  const auto *p = static_cast<const uint8_t *>(payload);
  d.bytes.insert(d.bytes.end(), p, p + length);
  // This reference keeps the connection alive while the reply waits; faultWriteDueReplies or
  // faultDropDelayedReplies gives it back.
  rpmConnAcquire(conn);
  Bus &b = bus();
  std::lock_guard<std::mutex> guard(b.pendLock);
  // The key is the due time: at clock 5000 a delay of 200 is due at 5200. The timer thread may be
  // asleep until a later deadline, so the kick makes it scan again.
  b.delayed.emplace(nowMs() + delayMs, std::move(d));
  b.timerKick.kick();
  return true;
}

// Runs under pendLock, which timerLoop holds, and so moves entries without writing them. With
// replies due at 5100, 5200 and 5300 and now at 5200, two are moved and 5300 is returned for the
// timer's next wait; UINT64_MAX means none is left.
uint64_t faultTakeDueReplies(uint64_t now, std::vector<Delayed> *due) {
  Bus &b = bus();
  while (!b.delayed.empty() && b.delayed.begin()->first <= now) {
    due->push_back(std::move(b.delayed.begin()->second));
    b.delayed.erase(b.delayed.begin());
  }
  return b.delayed.empty() ? UINT64_MAX : b.delayed.begin()->first;
}

// timerLoop calls this after giving up pendLock, so a write does not hold up the pending table.
void faultWriteDueReplies(std::vector<Delayed> *due) {
  for (Delayed &d : *due) {
    // The buffer splits at the head's fixed size: 125 bytes are 120 of head and 5 of payload.
    connWrite(d.conn, d.bytes.data(), d.bytes.data() + RPM_FRAME_HEAD_SIZE,
              static_cast<uint32_t>(d.bytes.size() - RPM_FRAME_HEAD_SIZE));
    rpmConnRelease(d.conn);
  }
  due->clear();
}

// Takes no lock itself, so the caller must keep other threads off Bus::delayed. The replies go
// unwritten, but their connection references are still given back.
void faultDropDelayedReplies() {
  Bus &b = bus();
  for (auto &entry : b.delayed) {
    rpmConnRelease(entry.second.conn);
  }
  b.delayed.clear();
}

}  // namespace rpmbus

using rpmbus::bus;

// tcpJoin reads the uid when it loads the key file, so a later change does not affect that load.
void rpmTestSetTrustedUid(uint32_t uid) { bus().trustedUid.store(uid); }

int rpmTestRegisterAtSite(const char *site, uint16_t moduleId, RpmHandleFunc handler) {
  std::lock_guard<std::mutex> guard(bus().stateLock);
  return rpmbus::registerAt(site, moduleId, handler);
}

void rpmTestSetRequestThreads(uint32_t count) {
  std::lock_guard<std::mutex> guard(bus().stateLock);
  bus().reqThreadCount = count == 0 ? rpmbus::kDefaultRequestThreads : count;
}

void rpmTestFailNextSend(void) { bus().faults.failNextSend.store(true); }

void rpmTestDropReplies(uint64_t opcode, bool drop) {
  rpmbus::Faults &f = bus().faults;
  std::lock_guard<std::mutex> guard(f.lock);
  if (drop) {
    f.dropOpcodes.insert(opcode);
  } else {
    f.dropOpcodes.erase(opcode);
  }
  // Done while the lock is still held, so that two concurrent table changes cannot leave active
  // with the older result.
  rpmbus::refreshActive();
}

void rpmTestDelayReplies(uint64_t opcode, uint32_t delayMs) {
  rpmbus::Faults &f = bus().faults;
  std::lock_guard<std::mutex> guard(f.lock);
  // A stored 0 would read as a drop in faultTakeReply, so 0 removes the delay.
  if (delayMs > 0) {
    f.delayOpcodes[opcode] = delayMs;
  } else {
    f.delayOpcodes.erase(opcode);
  }
  rpmbus::refreshActive();
}

void rpmTestBlackHole(uint16_t nodeId, uint16_t sid, uint16_t moduleId, bool on) {
  rpmbus::Faults &f = bus().faults;
  std::lock_guard<std::mutex> guard(f.lock);
  RpmAddr a{nodeId, sid, moduleId};
  // Any old entry goes first, so an address is listed at most once: switching it on twice and off
  // once leaves no black hole.
  for (auto it = f.blackHoles.begin(); it != f.blackHoles.end(); ++it) {
    if (rpmAddrEqual(*it, a)) {
      f.blackHoles.erase(it);
      break;
    }
  }
  if (on) {
    f.blackHoles.push_back(a);
  }
  rpmbus::refreshActive();
}

int rpmTestEndpointPath(const char *site, uint16_t nodeId, uint16_t sid, uint16_t moduleId, char *path,
                        size_t size) {
  std::lock_guard<std::mutex> guard(bus().stateLock);
  if (bus().state == rpmbus::BusState::Off || !rpmSiteNameValid(site) || path == nullptr || size == 0) {
    return -1;
  }
  return rpmbus::endpointPath(site, RpmAddr{nodeId, sid, moduleId}, path, size);
}

#endif  // KEMO_TEST_HOOKS
