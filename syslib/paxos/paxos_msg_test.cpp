/*
 * Checks the wire codec and the joining of outgoing messages on small hand-built messages. The
 * codec tests encode one sample, then decode it intact, damaged at known offsets, or cut short at
 * each length. The joining tests build batches of accepts and acknowledgements, run them through
 * paxosMsgCoalesce and compare a one-line text per message with the expected text. Offsets and
 * limits in the cases are worked out from the sample's values, so changing the sample means going
 * through the damage table again.
 */
#include "syslib/paxos/paxos_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "syslib/paxos/paxos.h"

namespace {

// Encodes to 146 bytes: 76 of head, three entry heads of 21, and values of 3, 0 and 4 bytes. The
// damage table depends on these numbers, on decided being 10, and on the first two versions being
// 11 and 12.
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
  // The value starts with a zero byte, so a codec that treated values as C strings would lose it.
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
    // Compares contents, not pointers: the decoder makes its own vector for each value, also for
    // the empty one.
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
  // Some damage works only against the sample's numbers. 70 bytes follow the head, room for at
  // most 3 entry heads, so a count of 200 is refused. Setting the first version to 12 makes it
  // equal to the second. Byte 96 is the top byte of the first value's length, so 0xFF there
  // exceeds both the value limit and the buffer.
  for (const Case &c : cases) {
    // Encoded afresh for each case, so one kind of damage cannot hide that another is accepted.
    std::vector<uint8_t> bytes = encoded(sample());
    c.damage(bytes);
    PaxosMsg back;
    EXPECT_EQ(paxosMsgDecode(bytes.data(), bytes.size(), &back), PAXOS_ERR_INVALID) << c.what;
  }
}

TEST(PaxosMsg, EveryTruncationIsRefused) {
  std::vector<uint8_t> bytes = encoded(sample());
  // Also covers cuts that fall exactly between entries: a prefix of 100 bytes ends after the first
  // entry and leaves 24 bytes behind the head, which is room for one entry head while the count
  // says 3.
  for (size_t length = 0; length < bytes.size(); length++) {
    PaxosMsg back;
    EXPECT_EQ(paxosMsgDecode(bytes.data(), length, &back), PAXOS_ERR_INVALID) << length;
  }
}

namespace {

// acc(to, v1..v2, commit): an accept carrying versions v1..v2 (none when 0).
PaxosMsg acc(uint8_t to, uint64_t v1, uint64_t v2, uint64_t commit, uint64_t ballot = paxosBallot(2, 0)) {
  PaxosMsg m{};
  m.type = PAXOS_MSG_ACCEPT;
  m.from = 0;
  m.to = to;
  m.clusterId = 1;
  m.ballot = ballot;
  m.decided = commit;
  // v1 of 0 adds no entries, which makes the message a heartbeat. Each value is 2 bytes long, and
  // the byte-limit test counts on that.
  for (uint64_t v = v1; v != 0 && v <= v2; v++)
    m.entries.push_back(PaxosEntry{v, ballot, 0, paxosMakeBytes("ab", 2)});
  return m;
}

// ack(v1, v2, decided, flags): a member's acknowledgement to node 0.
PaxosMsg ack(uint64_t v1, uint64_t v2, uint64_t decided, uint8_t flags = 0) {
  PaxosMsg m{};
  m.type = PAXOS_MSG_ACCEPTED;
  m.flags = flags;
  m.from = 1;
  m.to = 0;
  m.clusterId = 1;
  m.ballot = paxosBallot(2, 0);
  // Zero in both v1 and v2 makes an empty acknowledgement, since fold recognises one by version 0.
  m.version = v1;
  m.version2 = v2;
  m.decided = decided;
  return m;
}

// One line per message: "A>to v1-v2 c" for accepts, "K v1-v2 d" for acks.
std::string describe(const std::vector<PaxosMsg> &msgs) {
  std::string out;
  for (const PaxosMsg &m : msgs) {
    char line[64];
    if (m.type == PAXOS_MSG_ACCEPT) {
      uint64_t v1 = m.entries.empty() ? 0 : m.entries.front().version;
      uint64_t v2 = m.entries.empty() ? 0 : m.entries.back().version;
      snprintf(line, sizeof(line), "A>%u %llu-%llu c%llu;", m.to, static_cast<unsigned long long>(v1),
               static_cast<unsigned long long>(v2), static_cast<unsigned long long>(m.decided));
    } else {
      // The exclamation mark shows that some flag is set, so a join that dropped a flag would
      // change the text.
      snprintf(line, sizeof(line), "K%s %llu-%llu d%llu;", m.flags != 0 ? "!" : "",
               static_cast<unsigned long long>(m.version), static_cast<unsigned long long>(m.version2),
               static_cast<unsigned long long>(m.decided));
    }
    out += line;
  }
  return out;
}

}  // namespace

TEST(PaxosMsg, CoalesceJoinsOnlyWhatOneMessageCanSay) {
  struct Case {
    const char *what;
    std::vector<PaxosMsg> in;
    uint32_t maxEntries;
    const char *out;
  };
  const uint64_t otherBallot = paxosBallot(3, 0);
  // Would continue an accept of version 1 if its log base matched, so the base alone keeps the two
  // apart.
  PaxosMsg otherBase = acc(1, 2, 2, 0);
  otherBase.base = 1;
  const Case cases[] = {
      {"consecutive accepts to one member",
       {acc(1, 1, 1, 0), acc(1, 2, 2, 0), acc(1, 3, 4, 2)},
       16,
       "A>1 1-4 c2;"},
      {"each member keeps its own order",
       {acc(1, 1, 1, 0), acc(2, 1, 1, 0), acc(1, 2, 2, 1), acc(2, 2, 2, 1)},
       16,
       "A>1 1-2 c1;A>2 1-2 c1;"},
      {"a gap stays apart", {acc(1, 1, 1, 0), acc(1, 3, 3, 0)}, 16, "A>1 1-1 c0;A>1 3-3 c0;"},
      {"the entry limit", {acc(1, 1, 2, 0), acc(1, 3, 3, 0), acc(1, 4, 4, 0)}, 3, "A>1 1-3 c0;A>1 4-4 c0;"},
      {"another ballot stays apart",
       {acc(1, 1, 1, 0), acc(1, 2, 2, 0, otherBallot)},
       16,
       "A>1 1-1 c0;A>1 2-2 c0;"},
      {"another log base stays apart", {acc(1, 1, 1, 0), otherBase}, 16, "A>1 1-1 c0;A>1 2-2 c0;"},
      {"a heartbeat is a barrier",
       {acc(1, 1, 1, 0), acc(1, 0, 0, 1), acc(1, 2, 2, 1)},
       16,
       "A>1 1-1 c0;A>1 0-0 c1;A>1 2-2 c1;"},
      {"contiguous acks", {ack(1, 1, 0), ack(2, 3, 0), ack(4, 4, 2)}, 16, "K 1-4 d2;"},
      {"an empty ack renews the report", {ack(5, 6, 3), ack(0, 0, 6)}, 16, "K 5-6 d6;"},
      {"an ack after an empty one", {ack(0, 0, 3), ack(4, 5, 3)}, 16, "K 4-5 d3;"},
      {"a need flag is a barrier",
       {ack(1, 1, 0), ack(3, 0, 0, PAXOS_MSGF_NEED), ack(2, 2, 0)},
       16,
       "K 1-1 d0;K! 3-0 d0;K 2-2 d0;"},
      {"acks out of order stay apart", {ack(3, 3, 0), ack(1, 2, 0)}, 16, "K 3-3 d0;K 1-2 d0;"},
  };
  for (const Case &c : cases) {
    std::vector<PaxosMsg> msgs = c.in;
    // The byte limit is far above what these tiny values reach, so the entry limit alone decides.
    // With a limit of 3, 1-2 and 3-3 join to three entries, and 4-4 would be a fourth and starts a
    // new message.
    paxosMsgCoalesce(&msgs, c.maxEntries, 1 << 20);
    EXPECT_EQ(describe(msgs), c.out) << c.what;
  }
}

TEST(PaxosMsg, CoalesceKeepsValuesUnderTheByteLimit) {
  std::vector<PaxosMsg> msgs = {acc(1, 1, 1, 0), acc(1, 2, 2, 0), acc(1, 3, 3, 0)};
  paxosMsgCoalesce(&msgs, 16, 4);  // two values of 2 bytes fit
  EXPECT_EQ(describe(msgs), "A>1 1-2 c0;A>1 3-3 c0;");
  // The text shows only the first and last version, so the merged entries and their bytes are
  // checked here as well.
  ASSERT_EQ(msgs[0].entries.size(), 2u);
  EXPECT_EQ(*msgs[0].entries[1].value, std::vector<uint8_t>({'a', 'b'}));
}
