// Test support for the client's unit and system tests: an archive's
// serialised bytes, a bus message holding given bytes, and the completion of
// a test's own send with a condition wait for it. A SentReply is filled on a
// bus completion thread under its own mutex.
#pragma once

#include "syslib/archive/archive.h"
#include "syslib/rpm/rpm.h"
#include "syslib/rpm/rpm_test_util.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

inline std::string bytesOf(const ArchiveObj *a) {
  uint32_t length = 0;
  std::string bytes;
  if (getArchiveObjLen(a, &length) == ARCHIVE_OK) {
    bytes.assign(length, '\0');
    serArchiveObj(a, bytes.data(), length);
  }
  return bytes;
}

// A message of the bus library holding bytes; null when it cannot be had.
inline void *messageOf(const std::string &bytes) { return rpmTestMsg(bytes); }

// The completion of a test's own send: give onSent and the record as the
// send's completion pair.
struct SentReply {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  int32_t result = 0;
  uint64_t opcode = 0;
  std::string payload;

  // True once the completion came, within seconds.
  bool wait(int seconds) {
    std::unique_lock<std::mutex> lk(lock);
    return cv.wait_for(lk, std::chrono::seconds(seconds), [this] { return done; });
  }
};

inline void onSent(int32_t result, void *reply, void *context) {
  auto *sent = static_cast<SentReply *>(context);
  RpmInfo info{};
  std::string payload;
  if (reply != nullptr && getRpmInfo(reply, &info) == 0) {
    payload.assign(static_cast<char *>(reply), info.length);
  }
  freeRemoteProcessMsg(reply);
  std::lock_guard<std::mutex> guard(sent->lock);
  sent->done = true;
  sent->result = result;
  sent->opcode = info.opcode;
  sent->payload = payload;
  sent->cv.notify_all();
}
