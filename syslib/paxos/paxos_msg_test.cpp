#include "syslib/paxos/paxos_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "syslib/paxos/paxos.h"

namespace {

PaxosMsg sample() {
  PaxosMsg m{};
  m.type = PAXOS_MSG_PROMISE;
  m.flags = PAXOS_MSGF_MORE;
  m.from = 3;
  m.to = 5;
  m.clusterId = 42;
  m.ballot = paxosBallot(9, 3);
  m.version = 11;
  m.version2 = 14;
  m.decided = 10;
  m.base = 4;
  m.cs.idBallot = paxosBallot(8, 1);
  m.cs.idSeq = 2;
  m.cs.members = 0x2B;
  m.entries.push_back(PaxosEntry{11, paxosBallot(7, 1), 0, paxosMakeBytes("abc", 3)});
  m.entries.push_back(PaxosEntry{12, paxosBallot(8, 1), PAXOS_ENTRY_DECIDED, paxosMakeBytes("", 0)});
  m.entries.push_back(PaxosEntry{13, paxosBallot(8, 1), 0, paxosMakeBytes("\0xyz", 4)});
  return m;
}

std::vector<uint8_t> encoded(const PaxosMsg &m) {
  std::vector<uint8_t> out;
  paxosMsgEncode(m, &out);
  return out;
}

}  // namespace

TEST(PaxosMsg, RoundTripKeepsEveryField) {
  PaxosMsg m = sample();
  std::vector<uint8_t> bytes = encoded(m);
  PaxosMsg back;
  ASSERT_EQ(paxosMsgDecode(bytes.data(), bytes.size(), &back), PAXOS_OK);
  EXPECT_EQ(back.type, m.type);
  EXPECT_EQ(back.flags, m.flags);
  EXPECT_EQ(back.from, m.from);
  EXPECT_EQ(back.to, m.to);
  EXPECT_EQ(back.clusterId, m.clusterId);
  EXPECT_EQ(back.ballot, m.ballot);
  EXPECT_EQ(back.version, m.version);
  EXPECT_EQ(back.version2, m.version2);
  EXPECT_EQ(back.decided, m.decided);
  EXPECT_EQ(back.base, m.base);
  EXPECT_EQ(back.cs.idBallot, m.cs.idBallot);
  EXPECT_EQ(back.cs.idSeq, m.cs.idSeq);
  EXPECT_EQ(back.cs.members, m.cs.members);
  ASSERT_EQ(back.entries.size(), m.entries.size());
  for (size_t i = 0; i < m.entries.size(); i++) {
    EXPECT_EQ(back.entries[i].version, m.entries[i].version);
    EXPECT_EQ(back.entries[i].ballot, m.entries[i].ballot);
    EXPECT_EQ(back.entries[i].flags, m.entries[i].flags);
    EXPECT_EQ(*back.entries[i].value, *m.entries[i].value);
  }
}

TEST(PaxosMsg, MalformedInputIsRefused) {
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
  };
  // Offsets in the fixed head: magic 0, version 4, type 6, flags 7, from 8,
  // to 9, pad 10, cluster 12, ballot 16, version 24, version2 32, decided 40,
  // base 48, cs 56 (ballot, seq 64, members 68, pads 69..71), count 72.
  const Case cases[] = {
      {"bad magic", [](std::vector<uint8_t> &b) { b[0] ^= 1; }},
      {"unknown format", [](std::vector<uint8_t> &b) { b[4] = 2; }},
      {"type zero", [](std::vector<uint8_t> &b) { b[6] = 0; }},
      {"type too large", [](std::vector<uint8_t> &b) { b[6] = PAXOS_MSG_TYPE_MAX + 1; }},
      {"unknown flag", [](std::vector<uint8_t> &b) { b[7] = 0x80; }},
      {"sender above 7", [](std::vector<uint8_t> &b) { b[8] = 8; }},
      {"sender is receiver", [](std::vector<uint8_t> &b) { b[8] = b[9]; }},
      {"padding set", [](std::vector<uint8_t> &b) { b[10] = 1; }},
      {"base above decided", [](std::vector<uint8_t> &b) { b[48] = 11; }},
      {"config padding set", [](std::vector<uint8_t> &b) { b[70] = 1; }},
      {"count beyond the buffer", [](std::vector<uint8_t> &b) { b[72] = 200; }},
      {"count far beyond any limit", [](std::vector<uint8_t> &b) { b[75] = 0x7F; }},
      {"entry version zero", [](std::vector<uint8_t> &b) { memset(&b[76], 0, 8); }},
      {"entry versions not ascending", [](std::vector<uint8_t> &b) { b[76] = 12; }},
      {"entry unknown flag", [](std::vector<uint8_t> &b) { b[92] = 0x40; }},
      {"entry value longer than the buffer", [](std::vector<uint8_t> &b) { b[96] = 0xFF; }},
      {"trailing byte", [](std::vector<uint8_t> &b) { b.push_back(0); }},
      {"cut in the head", [](std::vector<uint8_t> &b) { b.resize(40); }},
      {"cut in a value", [](std::vector<uint8_t> &b) { b.pop_back(); }},
      {"empty", [](std::vector<uint8_t> &b) { b.clear(); }},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = encoded(sample());
    c.damage(bytes);
    PaxosMsg back;
    EXPECT_EQ(paxosMsgDecode(bytes.data(), bytes.size(), &back), PAXOS_ERR_INVALID) << c.what;
  }
}

TEST(PaxosMsg, EveryTruncationIsRefused) {
  std::vector<uint8_t> bytes = encoded(sample());
  for (size_t length = 0; length < bytes.size(); length++) {
    PaxosMsg back;
    EXPECT_EQ(paxosMsgDecode(bytes.data(), length, &back), PAXOS_ERR_INVALID) << length;
  }
}
