// Test support for the payload codec tests: an owning archive pointer and
// the trip through bytes that every message makes between two processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "syslib/archive/archive.h"

struct ArchiveDeleter {
  void operator()(ArchiveObj *archive) const { freeArchiveObj(archive); }
};
using ArchivePtr = std::unique_ptr<ArchiveObj, ArchiveDeleter>;

inline std::vector<uint8_t> archiveBytes(const ArchiveObj *archive)
{
  uint32_t length = 0;
  EXPECT_EQ(getArchiveObjLen(archive, &length), 0);
  std::vector<uint8_t> bytes(length);
  EXPECT_EQ(serArchiveObj(archive, bytes.data(), length), 0);
  return bytes;
}

// Serialises and reads back: what the receiver of a message holds.
inline ArchivePtr wire(const ArchiveObj *archive)
{
  std::vector<uint8_t> bytes = archiveBytes(archive);
  return ArchivePtr(deserArchiveObj(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// The opcodes of every operation, in order (moves the read position).
inline std::vector<uint64_t> opcodesOf(ArchiveObj *archive)
{
  std::vector<uint64_t> out;
  uint32_t count = 0;
  EXPECT_EQ(getArchiveObjOperNum(archive, &count), 0);
  mvArchiveObjFristOperPos(archive);
  for (uint32_t i = 0; i < count; i++) {
    uint64_t opcode = 0;
    EXPECT_EQ(IArchiveStartObjOper(archive, &opcode), 0);
    out.push_back(opcode);
  }
  mvArchiveObjFristOperPos(archive);
  return out;
}

// Makes operation `index` (0-based) current for gets.
inline void moveToOper(ArchiveObj *archive, uint32_t index)
{
  mvArchiveObjFristOperPos(archive);
  uint64_t opcode = 0;
  for (uint32_t i = 0; i <= index; i++) {
    ASSERT_EQ(IArchiveStartObjOper(archive, &opcode), 0);
  }
}
