// Test support of the DB instance manager's unit tests: records registered
// through the real constructor (queues included) and a fixture that puts
// the registry, its hand-offs and the server state back to their
// process-start form around each test. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "instance/inst_handoff.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "platform/test_log_capture.h"
#include "state/cls_info.h"
#include "state/serv_state.h"

class InstTest : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    instTestReset();
    instHandOffsTestClear();
    instTestSetPathRoot(nullptr);
    servStateTestReset();
    kemoClsInfoTestReset();
  }

  // Registers a record made by createDbInst; the id it got (in-memory
  // databases take theirs from the registry), or -1 (a failed assertion).
  static int32_t add(const char *name, int32_t dbId, int32_t storeType = KEMO_DB_STORE_DISK,
                     uint8_t state = KEMO_DB_INST_READY, uint64_t importSeq = 0) {
    DbInstElement *element = createDbInst(dbId, storeType, "cfg_type", name, importSeq, 0);
    EXPECT_NE(element, nullptr) << name;
    if (element == nullptr) return -1;
    element->inst.instState = state;
    EXPECT_EQ(addInstToDbList(element), 0) << name;
    return element->inst.dbId;
  }

  // A copy of the registered record named name (zeroes when missing).
  static DbInstance record(const char *name) {
    DbInstance inst = {};
    EXPECT_EQ(dumpKemoInstByDbName(name, &inst), 0) << name;
    return inst;
  }
};
