// Test support for the layers that drive Paxos instances through the DB
// instance manager's hand-offs (inst_handoff.h): a stand-in for the Paxos
// wrapper that hands out ids, records every call in order, answers each
// operation with a settable result, completes asynchronous operations at
// once on the caller's thread, and keeps a force-sync list; plus stand-ins
// for the check-data loading and the schema upgrade. One test thread drives
// it; the record is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "instance/inst_handoff.h"
#include "messaging/wait_context.h"

struct FakePaxos {
  std::mutex lock;
  int32_t nextId = 1;
  std::vector<std::string> calls;         // "create 1", "start 1", "shrink 1 last", ...
  std::map<std::string, int32_t> answer;  // result of an operation by name ("start", "conf", ...)
  std::map<int32_t, uint64_t> committed;  // last committed version by instance
  std::set<std::string> forceSync;
  std::set<int32_t> live;  // created and not finalised

  int32_t result(const std::string &op) {
    auto it = answer.find(op);
    return it == answer.end() ? 0 : it->second;
  }
  int32_t record(const std::string &op, int32_t paxosId, const char *extra = nullptr) {
    std::lock_guard<std::mutex> guard(lock);
    std::string line = op + " " + std::to_string(paxosId);
    if (extra != nullptr) line += std::string(" ") + extra;
    calls.push_back(line);
    return result(op);
  }
  size_t count(const std::string &prefix) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const std::string &c : calls) n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }

  static FakePaxos *&current() {
    static FakePaxos *s_current = nullptr;
    return s_current;
  }

  // Registers the stand-ins (this record answers) or empties the entries.
  void install(bool on) {
    current() = on ? this : nullptr;
    InstHandOffs &h = g_instHandOffs;
    setServHandOff(h.createPaxos, create, on);
    setServHandOff(h.regPaxosCb, regCb, on);
    setServHandOff(h.confPaxos, conf, on);
    setServHandOff(h.initPaxos, init, on);
    setServHandOff(h.startPaxos, start, on);
    setServHandOff(h.stopPaxos, stop, on);
    setServHandOff(h.finiPaxos, fini, on);
    setServHandOff(h.startPaxosAsync, startAsync, on);
    setServHandOff(h.stopPaxosAsync, stopAsync, on);
    setServHandOff(h.reconfPaxos, reconf, on);
    setServHandOff(h.reconfPaxosAsync, reconfAsync, on);
    setServHandOff(h.shrinkPaxos, shrink, on);
    setServHandOff(h.paxosMaxVersion, maxVersion, on);
    setServHandOff(h.addForceSync, addForce, on);
    setServHandOff(h.delForceSync, delForce, on);
    setServHandOff(h.startOpsCheck, startOps, on);
    setServHandOff(h.stopOpsCheck, stopOps, on);
    setServHandOff(h.schemaUpgrade, upgrade, on);
  }

 private:
  static FakePaxos &f() { return *current(); }
  static int32_t create(int32_t *paxosId) {
    int32_t ret = f().result("create");
    std::lock_guard<std::mutex> guard(f().lock);
    *paxosId = ret == 0 ? f().nextId++ : -1;
    if (ret == 0) f().live.insert(*paxosId);
    f().calls.push_back("create " + std::to_string(*paxosId));
    return ret;
  }
  static int32_t regCb(int32_t id, PaxosCallbacks) { return f().record("regcb", id); }
  static int32_t conf(int32_t, int32_t id, int32_t) { return f().record("conf", id); }
  static int32_t init(int32_t id, const PaxosPathParam *, int32_t, const char *) {
    return f().record("init", id);
  }
  static int32_t start(int32_t id) {
    int32_t ret = f().record("start", id);
    if (ret != 0) {  // a failed start stops and finalises the instance itself
      std::lock_guard<std::mutex> guard(f().lock);
      f().live.erase(id);
    }
    return ret;
  }
  static int32_t stop(int32_t id) { return f().record("stop", id); }
  static int32_t fini(int32_t id) {
    int32_t ret = f().record("fini", id);
    std::lock_guard<std::mutex> guard(f().lock);
    f().live.erase(id);
    return ret;
  }
  static int32_t startAsync(int32_t id, WaitContext *context) {
    int32_t ret = f().record("startAsync", id);
    if (ret == 0) ntfWaitContextRet(context, f().result("startAsyncDone"));
    return ret;
  }
  static int32_t stopAsync(int32_t id, WaitContext *context) {
    int32_t ret = f().record("stopAsync", id);
    if (ret == 0) ntfWaitContextRet(context, f().result("stopAsyncDone"));
    return ret;
  }
  static int32_t reconf(int32_t, int32_t id, int32_t, uint32_t useLast) {
    return f().record("reconf", id, useLast != 0 ? "last" : "current");
  }
  static int32_t reconfAsync(int32_t, int32_t id, int32_t, uint32_t, WaitContext *context) {
    int32_t ret = f().record("reconfAsync", id);
    if (ret == 0) ntfWaitContextRet(context, f().result("reconfAsyncDone"));
    return ret;
  }
  static int32_t shrink(int32_t, int32_t id, int32_t, uint32_t useLast) {
    return f().record("shrink", id, useLast != 0 ? "last" : "current");
  }
  static int32_t maxVersion(int32_t id, uint64_t *version) {
    std::lock_guard<std::mutex> guard(f().lock);
    auto it = f().committed.find(id);
    *version = it == f().committed.end() ? 0 : it->second;
    return f().result("maxVersion");
  }
  static int32_t addForce(const char *name) {
    std::lock_guard<std::mutex> guard(f().lock);
    return f().forceSync.insert(name).second ? 0 : -1;
  }
  static int32_t delForce(const char *name) {
    std::lock_guard<std::mutex> guard(f().lock);
    return f().forceSync.erase(name) == 1 ? 0 : -1;
  }
  static int32_t startOps(uint8_t priority) { return f().record("startOps", priority); }
  static int32_t stopOps(void) { return f().record("stopOps", 0); }
  static int32_t upgrade(uint8_t priority) { return f().record("upgrade", priority); }
};
