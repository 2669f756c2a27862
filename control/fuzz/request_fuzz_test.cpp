// The request entry's fuzz seeds through the request side in process: every
// committed seed ends each of its messages exactly once (answered or freed)
// with no sanitizer report in the sanitizer build, the corpus holds a seed
// for every opcode the entry serves, an input after the master's stop
// command writes to the database again, and the harness tells an answered
// request from a freed report.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "control/fuzz/request_harness.h"
#include "control/fuzz/request_input.h"
#include "messaging/serv_rpm.h"

namespace {

constexpr uint32_t kWaitSeconds = 60;
const std::string kCorpus = std::string(KEMO_SOURCE_DIR) + "/control/fuzz/corpus";

std::vector<uint8_t> readFile(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  int c = 0;
  while ((c = fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return bytes;
}

std::vector<std::string> seedNames() {
  std::vector<std::string> names;
  DIR *dir = opendir(kCorpus.c_str());
  if (dir == nullptr) return names;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(dir);
  return names;
}

TEST(RequestFuzzSeeds, EveryServedOpcodeHasASeed) {
  std::set<uint64_t> seeded;
  for (const std::string &name : seedNames()) {
    std::vector<uint8_t> bytes = readFile(kCorpus + "/" + name);
    for (const reqfuzz::FuzzMessage &m : reqfuzz::decodeFuzzInput(bytes.data(), bytes.size())) {
      seeded.insert(m.opcode);
    }
  }
  for (const RpmReqEntry &row : g_serverRpmReqTable) {
    EXPECT_EQ(seeded.count(row.opcode), 1u) << "no seed for opcode " << row.opcode << " (" << row.name << ")";
  }
}

TEST(RequestFuzzSeeds, EverySeedEndsEachMessageOnce) {
  ASSERT_EQ(reqfuzz::harnessStart(), 0);
  std::vector<std::string> names = seedNames();
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) {
    std::vector<uint8_t> bytes = readFile(kCorpus + "/" + name);
    EXPECT_EQ(reqfuzz::harnessRun(bytes.data(), bytes.size(), kWaitSeconds), "") << name;
  }
}

// The master's stop command leaves the business database stopped; the next
// input still writes to it: its write is answered, not dropped unanswered
// as a write to a database that stays busy through the check's retries is.
TEST(RequestFuzzSeeds, AnInputAfterAStopCommandMeetsAWritableDatabase) {
  ASSERT_EQ(reqfuzz::harnessStart(), 0);
  std::vector<uint8_t> stop = readFile(kCorpus + "/op-58");
  std::vector<uint8_t> write = readFile(kCorpus + "/op-45");
  ASSERT_FALSE(stop.empty());
  ASSERT_FALSE(write.empty());
  reqfuzz::HarnessCounts before = reqfuzz::harnessCounts();
  ASSERT_EQ(reqfuzz::harnessRun(stop.data(), stop.size(), kWaitSeconds), "");
  ASSERT_EQ(reqfuzz::harnessRun(write.data(), write.size(), kWaitSeconds), "");
  reqfuzz::HarnessCounts after = reqfuzz::harnessCounts();
  EXPECT_EQ(after.answered - before.answered, 2u);
  EXPECT_EQ(after.freed, before.freed);
}

// A request of an unknown opcode is answered (the error reply), a report of
// a served one is freed unanswered: the harness counts each as such.
TEST(RequestFuzzSeeds, TheHarnessTellsAnsweredFromFreed) {
  ASSERT_EQ(reqfuzz::harnessStart(), 0);
  reqfuzz::FuzzMessage request;
  request.opcode = 120;
  request.sid = 7;
  request.module = RPM_MODULE_CLIENT;
  reqfuzz::FuzzMessage report = request;
  report.opcode = 62;
  report.report = true;
  struct Case {
    const char *name;
    reqfuzz::FuzzMessage message;
    uint64_t answered;
    uint64_t freed;
  };
  const Case cases[] = {{"unknown opcode", request, 1, 0}, {"report", report, 0, 1}};
  for (const Case &c : cases) {
    reqfuzz::HarnessCounts before = reqfuzz::harnessCounts();
    std::vector<uint8_t> bytes = reqfuzz::encodeFuzzInput({c.message});
    ASSERT_EQ(reqfuzz::harnessRun(bytes.data(), bytes.size(), kWaitSeconds), "") << c.name;
    reqfuzz::HarnessCounts after = reqfuzz::harnessCounts();
    EXPECT_EQ(after.answered - before.answered, c.answered) << c.name;
    EXPECT_EQ(after.freed - before.freed, c.freed) << c.name;
  }
}

}  // namespace
