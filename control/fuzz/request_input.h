// The fuzz input of the request entry: a short sequence of bus messages, each
// a record of header fields and payload bytes. Shared by the libFuzzer target,
// the seed writer and the unit test that runs the seeds. Pure functions.
//
// Record (little-endian):
//   u8  selector   0xFF: a u64 opcode follows; otherwise the opcode is row
//                  selector % N of fuzzOpcodeAt (every opcode the entry
//                  handles, the test-state opcode, then some unknown ones)
//   u64 opcode     only after selector 0xFF
//   u8  node       sender node (low four bits: a frame carries 0-15)
//   u16 sid        sender service instance
//   u16 module     sender module
//   u8  kind       low two bits: message flags; bit 7: a report (no reply)
//   u16 length     payload bytes (cut to what the input still holds)
//   ... payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reqfuzz {

constexpr size_t kMaxMessages = 8;
constexpr uint8_t kRawOpcode = 0xFF;
constexpr uint8_t kReportBit = 0x80;

struct FuzzMessage {
  uint64_t opcode = 0;
  uint16_t node = 0;
  uint16_t sid = 0;
  uint16_t module = 0;
  uint16_t flags = 1;
  bool report = false;
  std::vector<uint8_t> payload;
};

// The opcodes a selector draws from, and how many there are.
size_t fuzzOpcodeCount();
uint64_t fuzzOpcodeAt(size_t index);

// The messages of an input (at most kMaxMessages; a record cut short ends
// the sequence).
std::vector<FuzzMessage> decodeFuzzInput(const uint8_t *data, size_t size);
// The input of messages, every opcode written raw (so seeds do not depend
// on the order of the tables).
std::vector<uint8_t> encodeFuzzInput(const std::vector<FuzzMessage> &messages);

}  // namespace reqfuzz
