// Test support for the payload codec tests: an owning archive pointer, the
// trip through bytes that every message makes between two processes, and a
// schema list of the test's own behind the result encoder's hand-off.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messaging/serv_handoff.h"
#include "syslib/archive/archive.h"

// The fields the result encoder may look up, registered as the schema
// manager would register the real list. fakeSchemaClear empties and withdraws it.
struct FakeSchemaField {
  int32_t dbId;
  std::string table;
  std::string field;
  uint16_t type;
  uint32_t size;
};

inline std::vector<FakeSchemaField> &fakeSchemaFields() {
  static std::vector<FakeSchemaField> fields;
  return fields;
}

inline int32_t fakeSchemaLookup(int32_t dbId, const char *table, const char *field, uint16_t *type,
                                uint32_t *size) {
  for (const FakeSchemaField &f : fakeSchemaFields()) {
    if (f.dbId == dbId && table != nullptr && field != nullptr && f.table == table && f.field == field) {
      *type = f.type;
      *size = f.size;
      return 0;
    }
  }
  return -1;
}

inline int32_t fakeSchemaAddField(int32_t dbId, const char *table, const char *field, uint16_t type,
                                  uint32_t size) {
  fakeSchemaFields().push_back({dbId, table, field, type, size});
  g_servHandOffs.schemaField.store(fakeSchemaLookup);
  return 0;
}

inline void fakeSchemaClear() {
  g_servHandOffs.schemaField.store(nullptr);
  fakeSchemaFields().clear();
}

struct ArchiveDeleter {
  void operator()(ArchiveObj *archive) const { freeArchiveObj(archive); }
};
using ArchivePtr = std::unique_ptr<ArchiveObj, ArchiveDeleter>;

inline std::vector<uint8_t> archiveBytes(const ArchiveObj *archive) {
  uint32_t length = 0;
  EXPECT_EQ(getArchiveObjLen(archive, &length), 0);
  std::vector<uint8_t> bytes(length);
  EXPECT_EQ(serArchiveObj(archive, bytes.data(), length), 0);
  return bytes;
}

// Serialises and reads back: what the receiver of a message holds.
inline ArchivePtr wire(const ArchiveObj *archive) {
  std::vector<uint8_t> bytes = archiveBytes(archive);
  return ArchivePtr(deserArchiveObj(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// The opcodes of every operation, in order (moves the read position).
inline std::vector<uint64_t> opcodesOf(ArchiveObj *archive) {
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
inline void moveToOper(ArchiveObj *archive, uint32_t index) {
  mvArchiveObjFristOperPos(archive);
  uint64_t opcode = 0;
  for (uint32_t i = 0; i <= index; i++) {
    ASSERT_EQ(IArchiveStartObjOper(archive, &opcode), 0);
  }
}
