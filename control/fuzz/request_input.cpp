// Decoding and encoding of the request entry's fuzz input (request_input.h).
#include "control/fuzz/request_input.h"

#include "messaging/serv_rpm.h"

namespace reqfuzz {

namespace {

// Opcodes no row serves: low numbers, the neighbours of served ones, one
// whose low 32 bits name a served opcode, and the extremes.
constexpr uint64_t kUnknownOpcodes[] = {
    0, 1, 26, 33, 96, 120, 0xFFFFFFFFu, 0x100000019ULL, 0x10000002DULL, UINT64_MAX};

// Taken from the table itself, so a row added there becomes selectable without an edit here. It
// also moves the index of each opcode after it, which changes what an existing non-raw selector
// byte picks.
constexpr size_t kRows = sizeof(g_serverRpmReqTable) / sizeof(g_serverRpmReqTable[0]);
#ifdef KEMO_TEST_HOOKS
constexpr size_t kTestRows = 1;
#else
constexpr size_t kTestRows = 0;
#endif
constexpr size_t kUnknownRows = sizeof(kUnknownOpcodes) / sizeof(kUnknownOpcodes[0]);

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;

  bool take(size_t n, uint64_t *value) {
    // Written as a subtraction because at never passes size, so it cannot wrap. On failure neither
    // at nor *value changes.
    if (size - at < n) return false;
    uint64_t v = 0;
    // Lowest byte first: bytes 34 12 with n = 2 give 0x1234. n must not exceed 8.
    for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    at += n;
    *value = v;
    return true;
  }
};

void put(std::vector<uint8_t> *out, uint64_t value, size_t n) {
  for (size_t i = 0; i < n; i++) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

size_t fuzzOpcodeCount() { return kRows + kTestRows + kUnknownRows; }

// Walks the ranges in order, subtracting the length of each one passed. With the test hook built
// in, index kRows + 1 becomes 1, then 0, and yields the first unknown opcode.
uint64_t fuzzOpcodeAt(size_t index) {
  if (index < kRows) return g_serverRpmReqTable[index].opcode;
  index -= kRows;
#ifdef KEMO_TEST_HOOKS
  if (index == 0) return KEMO_TEST_OPCODE_SET_STATE;
  index -= kTestRows;
#endif
  return kUnknownOpcodes[index % kUnknownRows];
}

std::vector<FuzzMessage> decodeFuzzInput(const uint8_t *data, size_t size) {
  std::vector<FuzzMessage> messages;
  Reader r{data, size};
  while (messages.size() < kMaxMessages) {
    FuzzMessage m;
    uint64_t selector = 0;
    uint64_t node = 0;
    uint64_t sid = 0;
    uint64_t module = 0;
    uint64_t kind = 0;
    uint64_t length = 0;
    if (!r.take(1, &selector)) break;
    if (selector == kRawOpcode) {
      if (!r.take(8, &m.opcode)) break;
    } else {
      m.opcode = fuzzOpcodeAt(selector % fuzzOpcodeCount());
    }
    // A header cut short drops its record, while a payload cut short is kept with the bytes that
    // remain.
    if (!r.take(1, &node) || !r.take(2, &sid) || !r.take(2, &module) || !r.take(1, &kind) ||
        !r.take(2, &length)) {
      break;
    }
    m.node = static_cast<uint16_t>(node & 0x0F);
    m.sid = static_cast<uint16_t>(sid);
    m.module = static_cast<uint16_t>(module);
    m.flags = static_cast<uint16_t>(kind & 0x03);
    m.report = (kind & kReportBit) != 0;
    // A length of 100 with 30 bytes left gives n = 30. The next selector read then fails and ends
    // the loop.
    size_t n = length < r.size - r.at ? static_cast<size_t>(length) : r.size - r.at;
    m.payload.assign(r.data + r.at, r.data + r.at + n);
    r.at += n;
    messages.push_back(std::move(m));
  }
  return messages;
}

// Decoding returns the same messages as long as there are at most kMaxMessages, nodes fit four
// bits, flags two bits and payload sizes 16 bits.
std::vector<uint8_t> encodeFuzzInput(const std::vector<FuzzMessage> &messages) {
  std::vector<uint8_t> out;
  for (const FuzzMessage &m : messages) {
    put(&out, kRawOpcode, 1);
    put(&out, m.opcode, 8);
    put(&out, m.node, 1);
    put(&out, m.sid, 2);
    put(&out, m.module, 2);
    put(&out, (m.flags & 0x03u) | (m.report ? kReportBit : 0u), 1);
    put(&out, m.payload.size(), 2);
    out.insert(out.end(), m.payload.begin(), m.payload.end());
  }
  return out;
}

}  // namespace reqfuzz
