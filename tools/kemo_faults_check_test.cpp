// The campaign checker's history rules: a sound history passes; each broken
// one (a lost or doubled write, a stale or backward read, a register that
// skipped its last write, a gap or a repeat in the subscriber's stream) is
// named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kemo_faults.h"

namespace {

// Client 1 with two registers: attempts 1 (key 1) and 2 (key 0) acknowledged,
// 3 (key 1) failed but applied, 4 (key 0) failed and not applied.
const std::vector<std::string> kSoundClient = {
    "client 1", "W 1 1 ok",
    "R 1 1",    "W 0 2 ok",
    "R 0 2",    "W 1 3 fail bus110",
    "R 1 3",    "W 0 4 fail error87",
    "R 0 2",    "end writes=4 acked=2 failed=2 reads=4",
};

// The files as they must stand after kSoundClient. Cases copy this and change one part, so it has
// to agree with both kSoundClient and kSoundFollow.
FaultsFinalState soundState() {
  FaultsFinalState s;
  // Rows are keyed w-client-attempt with the number of copies held. Attempt 3 is present although
  // its client saw a failure; attempt 4 has no row because it was not applied.
  s.logRows = {{"w-1-1", 1}, {"w-1-2", 1}, {"w-1-3", 1}};
  // Registers are keyed r-client-key and hold the number of the last applied attempt: key 0 stays
  // at 2 because attempt 4 was not applied, key 1 is at 3.
  s.registers = {{"r-1-0", 2}, {"r-1-1", 3}};
  return s;
}

// Each publication's registered value must equal the version before it, starting from the
// subscribed line: 10 to 11, then 11 to 13. Versions themselves may jump. Row w-1-3 is in the
// files but not published here, and the history still counts as sound.
const std::vector<std::string> kSoundFollow = {
    "subscribed db=4 name=\"KEMO_DB_DEFAULT_NAME\" table=\"t1\" version=10",
    "message opcode=16 from=0.2.1035",
    "insert table=\"t1\" key=\"w-1-1\" column=\"v\" i64=1",
    "publication db=4 table=\"t1\" registered=10 version=11",
    "message opcode=16 from=1.2.1035",
    "insert table=\"t1\" key=\"w-1-2\" column=\"v\" i64=2",
    "publication db=4 table=\"t1\" registered=11 version=13",
};

std::vector<std::string> check(const std::vector<std::string> &client, const FaultsFinalState &state,
                               const std::vector<std::string> &follow, FaultsFigures *fig = nullptr) {
  // Stands in when the caller wants no figures, so the checker is handed a real object either way.
  FaultsFigures local;
  return faultsCheckHistory({FaultsClientLog{1, client}}, state, follow, fig != nullptr ? fig : &local);
}

TEST(FaultsCheck, SoundHistoryPassesWithItsFigures) {
  FaultsFigures fig;
  EXPECT_EQ(check(kSoundClient, soundState(), kSoundFollow, &fig), std::vector<std::string>{});
  EXPECT_EQ(fig.writesAcked, 2u);
  EXPECT_EQ(fig.writesFailed, 2u);
  // Attempt 3: reported as failed, yet w-1-3 is among the rows.
  EXPECT_EQ(fig.failedButApplied, 1u);
  EXPECT_EQ(fig.reads, 4u);
  EXPECT_EQ(fig.publications, 2u);
  EXPECT_EQ(fig.lastPublished, 13u);
}

// Each case breaks the sound history in one place and names text that must appear among the
// violations found.
TEST(FaultsCheck, EachBrokenHistoryIsNamed) {
  struct Case {
    const char *name;
    std::vector<std::string> client;
    FaultsFinalState state;
    std::vector<std::string> follow;
    // A fragment of the expected message, not its whole text.
    const char *violation;
  };
  auto state = [](void (*change)(FaultsFinalState *)) {
    FaultsFinalState s = soundState();
    change(&s);
    return s;
  };
  auto client = [](size_t at, const std::string &line) {
    std::vector<std::string> c = kSoundClient;
    c[at] = line;
    return c;
  };
  auto follow = [](size_t at, const std::string &line) {
    std::vector<std::string> f = kSoundFollow;
    f[at] = line;
    return f;
  };
  std::vector<std::string> backward = kSoundClient;
  // The value 1 was really written to key 1, so only the order of the reads is wrong.
  backward.insert(backward.begin() + 7, "R 1 1");  // after attempt 3 was read
  std::vector<std::string> repeated = kSoundFollow;
  repeated.push_back("message opcode=16 from=1.2.1035");
  repeated.push_back("insert table=\"t1\" key=\"w-1-2\" column=\"v\" i64=2");
  // Registered is 13, the last version received, so the stream has no gap and only the row
  // repeats.
  repeated.push_back("publication db=4 table=\"t1\" registered=13 version=14");
  const Case cases[] = {
      {"acknowledged write lost", kSoundClient, state([](FaultsFinalState *s) {
         s->logRows.erase("w-1-2");
         // With attempts 2 and 4 both absent, key 0 has no applied write left, so its register
         // goes back to 0.
         s->registers["r-1-0"] = 0;
       }),
       kSoundFollow, "acknowledged write w-1-2 is held 0 times"},
      {"acknowledged write doubled", kSoundClient,
       state([](FaultsFinalState *s) { s->logRows["w-1-1"] = 2; }), kSoundFollow,
       "acknowledged write w-1-1 is held 2 times"},
      {"row of no attempt", kSoundClient, state([](FaultsFinalState *s) { s->logRows["w-1-9"] = 1; }),
       kSoundFollow, "row w-1-9 of an attempt never made"},
      {"register skipped its last write", kSoundClient,
       state([](FaultsFinalState *s) { s->registers["r-1-1"] = 1; }), kSoundFollow,
       "register r-1-1 holds 1, the last write applied is 3"},
      {"stale read", client(4, "R 0 0"), soundState(), kSoundFollow, "gave 0, older than the acknowledged 2"},
      {"read went back", backward, soundState(), kSoundFollow, "gave 1 after an earlier read gave 3"},
      {"read of a value never written", client(2, "R 1 7"), soundState(), kSoundFollow,
       "gave 7, a value never written to it"},
      {"read of a write the files lack", client(8, "R 0 4"), soundState(), kSoundFollow,
       "its write w-1-4 is not in the files"},
      {"client died", std::vector<std::string>(kSoundClient.begin(), kSoundClient.end() - 1), soundState(),
       kSoundFollow, "no end line"},
      {"gap in the stream", kSoundClient, soundState(),
       follow(6, "publication db=4 table=\"t1\" registered=12 version=13"),
       "names 12, the last version received is 11"},
      {"row published twice", kSoundClient, soundState(), repeated, "row w-1-2 published twice"},
      {"row published but lost", kSoundClient, state([](FaultsFinalState *s) {
         s->logRows.erase("w-1-1");
         s->registers["r-1-1"] = 3;
       }),
       kSoundFollow, "row w-1-1 published but not in the files"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> bad = check(c.client, c.state, c.follow);
    bool named = false;
    // One match is enough. A single change can break several rules, as when w-1-1 is erased though
    // it was both acknowledged and published, so further violations are accepted.
    for (const std::string &b : bad) named = named || b.find(c.violation) != std::string::npos;
    EXPECT_TRUE(named) << c.name << ": " << testing::PrintToString(bad);
  }
}

}  // namespace
