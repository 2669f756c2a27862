// Wire form of the Paxos peer messages: little-endian fixed fields, then the
// entries. Stateless; any thread.
#include "syslib/paxos/paxos_msg.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "syslib/paxos/paxos.h"

namespace {

constexpr uint32_t kMsgMagic = 0x4D58504B;  // "KPXM"
constexpr uint16_t kMsgVersion = 1;
// The terms follow the order in which paxosMsgEncode writes the fields and add up to 76: the entry
// count sits at offset 72 and the first entry starts at 76. A new field must change this sum, the
// encoder and the decoder together.
constexpr size_t kHeadBytes = 4 + 2 + 1 + 1 + 1 + 1 + 2 + 4 + 8 * 5 + 8 + 4 + 1 + 3 + 4;
// Version, ballot, flags and value length: 21 bytes. paxosMsgDecode divides the bytes left by it
// to bound the entry count.
constexpr size_t kEntryHeadBytes = 8 + 8 + 1 + 4;

void putU8(std::vector<uint8_t> *out, uint8_t v) { out->push_back(v); }
void putU16(std::vector<uint8_t> *out, uint16_t v) {
  for (int i = 0; i < 2; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU32(std::vector<uint8_t> *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<uint8_t> *out, uint64_t v) {
  for (int i = 0; i < 8; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A failed read clears ok for good and yields 0, so a caller can read a run of fields and test ok
// once at the end. p and left must move together; the decoder moves both itself when it steps over
// a value.
struct Reader {
  const uint8_t *p;
  size_t left;
  bool ok;

  bool take(size_t n) {
    if (!ok || left < n) {
      ok = false;
      return false;
    }
    return true;
  }
  uint8_t u8() {
    if (!take(1)) return 0;
    uint8_t v = p[0];
    p += 1;
    left -= 1;
    return v;
  }
  uint64_t le(size_t n) {
    if (!take(n)) return 0;
    uint64_t v = 0;
    // Widened before the shift: a uint8_t promotes to int, which cannot be shifted by 32 or more.
    // n must be at most 8.
    for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += n;
    left -= n;
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
};

}  // namespace

// Copies the range, so the result outlives the caller's buffer. Length 0 gives a pointer to an
// empty vector, not a null pointer.
PaxosBytes paxosMakeBytes(const void *data, size_t length) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  return std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length);
}

void paxosMsgEncode(const PaxosMsg &msg, std::vector<uint8_t> *out) {
  size_t size = kHeadBytes;
  // A null value counts as empty and goes out with length 0, so after decoding the two cannot be
  // told apart.
  for (const PaxosEntry &e : msg.entries) size += kEntryHeadBytes + (e.value ? e.value->size() : 0);
  out->reserve(out->size() + size);
  putU32(out, kMsgMagic);
  putU16(out, kMsgVersion);
  putU8(out, msg.type);
  putU8(out, msg.flags);
  putU8(out, msg.from);
  putU8(out, msg.to);
  putU16(out, 0);
  putU32(out, msg.clusterId);
  putU64(out, msg.ballot);
  putU64(out, msg.version);
  putU64(out, msg.version2);
  putU64(out, msg.decided);
  putU64(out, msg.base);
  putU64(out, msg.cs.idBallot);
  putU32(out, msg.cs.idSeq);
  putU8(out, msg.cs.members);
  putU8(out, 0);
  putU16(out, 0);
  putU32(out, static_cast<uint32_t>(msg.entries.size()));
  for (const PaxosEntry &e : msg.entries) {
    uint32_t length = e.value ? static_cast<uint32_t>(e.value->size()) : 0;
    putU64(out, e.version);
    putU64(out, e.ballot);
    putU8(out, e.flags);
    putU32(out, length);
    if (length != 0) out->insert(out->end(), e.value->begin(), e.value->end());
  }
}

int32_t paxosMsgDecode(const uint8_t *data, size_t length, PaxosMsg *msg) {
  // A null buffer with length 0 starts out ok and then fails on the magic, because the first read
  // finds no bytes.
  Reader r{data, length, data != nullptr || length == 0};
  if (r.u32() != kMsgMagic || r.u16() != kMsgVersion) return PAXOS_ERR_INVALID;
  msg->type = r.u8();
  msg->flags = r.u8();
  msg->from = r.u8();
  msg->to = r.u8();
  uint16_t pad = r.u16();
  msg->clusterId = r.u32();
  msg->ballot = r.u64();
  msg->version = r.u64();
  msg->version2 = r.u64();
  msg->decided = r.u64();
  msg->base = r.u64();
  msg->cs.idBallot = r.u64();
  msg->cs.idSeq = r.u32();
  msg->cs.members = r.u8();
  uint8_t pad1 = r.u8();
  uint16_t pad2 = r.u16();
  memset(msg->cs.reserved, 0, sizeof(msg->cs.reserved));
  uint32_t count = r.u32();
  // One test of ok covers every head field read above. Until it has passed, a zero in msg may just
  // mean that the buffer ended early.
  if (!r.ok || pad != 0 || pad1 != 0 || pad2 != 0) return PAXOS_ERR_INVALID;
  if (msg->type < PAXOS_MSG_PREPARE || msg->type > PAXOS_MSG_TYPE_MAX) return PAXOS_ERR_INVALID;
  if ((msg->flags & ~PAXOS_MSGF_ALL) != 0) return PAXOS_ERR_INVALID;
  if (msg->from >= PAXOS_MAX_NODES || msg->to >= PAXOS_MAX_NODES || msg->from == msg->to) {
    return PAXOS_ERR_INVALID;
  }
  // Trimmed versions must lie within the decided ones: base 4 with decided 10 passes, base 11 does
  // not.
  if (msg->base > msg->decided) return PAXOS_ERR_INVALID;
  // Each entry takes at least its head, so a count the buffer cannot hold is
  // refused before anything is reserved for it.
  if (count > PAXOS_MSG_MAX_ENTRIES || count > r.left / kEntryHeadBytes) return PAXOS_ERR_INVALID;
  msg->entries.clear();
  msg->entries.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    PaxosEntry e;
    e.version = r.u64();
    e.ballot = r.u64();
    e.flags = r.u8();
    uint32_t valueLength = r.u32();
    // The bound against left has to hold before the value bytes are copied, since r.p is then read
    // directly and not through take().
    if (!r.ok || valueLength > PAXOS_MAX_VALUE_BYTES || valueLength > r.left) return PAXOS_ERR_INVALID;
    if ((e.flags & ~PAXOS_ENTRY_DECIDED) != 0 || e.version == 0) return PAXOS_ERR_INVALID;
    // Strictly ascending, but gaps pass: 11 then 13 is accepted, 12 then 12 is refused.
    if (!msg->entries.empty() && e.version <= msg->entries.back().version) return PAXOS_ERR_INVALID;
    e.value = paxosMakeBytes(r.p, valueLength);
    r.p += valueLength;
    r.left -= valueLength;
    msg->entries.push_back(std::move(e));
  }
  if (!r.ok || r.left != 0) return PAXOS_ERR_INVALID;
  return PAXOS_OK;
}

namespace {

bool sameState(const PaxosMsg &a, const PaxosMsg &b) {
  // Version range, entries and decided are left out because fold checks and merges those itself. A
  // flag on either side rules out a join, which is what makes a flagged acknowledgement a barrier.
  return a.type == b.type && a.flags == 0 && b.flags == 0 && a.from == b.from && a.to == b.to &&
         a.clusterId == b.clusterId && a.ballot == b.ballot && a.base == b.base &&
         a.cs.idBallot == b.cs.idBallot && a.cs.idSeq == b.cs.idSeq && a.cs.members == b.cs.members;
}

size_t valueBytes(const PaxosMsg &m) {
  size_t bytes = 0;
  for (const PaxosEntry &e : m.entries) bytes += e.value ? e.value->size() : 0;
  return bytes;
}

// Folds next into prev when one message can say both; false leaves both.
bool fold(PaxosMsg &prev, PaxosMsg &next, uint32_t maxEntries, uint64_t maxBytes) {
  if (!sameState(prev, next) || next.decided < prev.decided) return false;
  if (prev.type == PAXOS_MSG_ACCEPT) {
    // An empty accept has no last version to continue from. Returning here also keeps front() and
    // back() off an empty vector.
    if (prev.entries.empty() || next.entries.empty()) return false;
    if (next.entries.front().version != prev.entries.back().version + 1) return false;
    if (prev.entries.size() + next.entries.size() > maxEntries) return false;
    if (valueBytes(prev) + valueBytes(next) > maxBytes) return false;
    for (PaxosEntry &e : next.entries) prev.entries.push_back(std::move(e));
    prev.decided = next.decided;
    return true;
  }
  if (prev.type == PAXOS_MSG_ACCEPTED) {
    if (next.version == 0) {  // an empty acknowledgement: the report only
      prev.decided = next.decided;
      return true;
    }
    // prev was a bare report, so it takes over the range of next: 0-0 followed by 4-5 becomes 4-5.
    if (prev.version == 0) {
      prev.version = next.version;
      prev.version2 = next.version2;
      prev.decided = next.decided;
      return true;
    }
    // 1-1 then 2-3 gives 1-3. A gap or an overlap would make the single range claim something
    // neither message said.
    if (next.version != prev.version2 + 1) return false;
    prev.version2 = next.version2;
    prev.decided = next.decided;
    return true;
  }
  return false;
}

}  // namespace

void paxosMsgCoalesce(std::vector<PaxosMsg> *msgs, uint32_t maxEntries, uint64_t maxBytes) {
  if (msgs->size() < 2) return;
  constexpr size_t kNone = SIZE_MAX;
  // The destination is a uint8_t, so 256 slots cover every possible value without a bounds check.
  size_t last[256];  // per destination: index in the kept prefix of its latest message
  std::fill(std::begin(last), std::end(last), kNone);
  size_t kept = 0;
  // Compacts in place: kept never passes i. For destinations 1, 2, 1, 2 with joinable messages,
  // slots 0 and 1 are kept, the third folds into slot 0 and the fourth into slot 1.
  for (size_t i = 0; i < msgs->size(); i++) {
    PaxosMsg &m = (*msgs)[i];
    size_t p = last[m.to];
    if (p != kNone && fold((*msgs)[p], m, maxEntries, maxBytes)) continue;
    // Skipped when the message is already in its slot, to avoid a self-move. m may be moved from
    // afterwards, so the next line reads the kept slot instead.
    if (kept != i) (*msgs)[kept] = std::move(m);
    last[(*msgs)[kept].to] = kept;
    kept++;
  }
  msgs->resize(kept);
}
