// The hand-offs messaging (and storage) calls the subsystems through: each init-flow row
// registers its entries and its stop function withdraws them, and together the
// rows leave no entry empty. An unregistered entry answers like the least
// version, so only this test shows a row that forgot to register.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "control/db_worker.h"
#include "control/exception.h"
#include "instance/inst_handoff.h"
#include "instance/inst_manager.h"
#include "manage/backup.h"
#include "manage/db_manager.h"
#include "messaging/serv_handoff.h"
#include "publish/pub_manager.h"
#include "publish/session.h"
#include "storage/db_processor.h"
#include "storage/schema_manager.h"
#include "storage/storage_handoff.h"
#include "syslib/statemachine/statemachine.h"
#include "transaction/check_handler.h"
#include "transaction/resolution.h"
#include "transaction/snapshot_sync.h"
#include "transaction/trans_handoff.h"
#include "virtualdb/vir_manager.h"

namespace {

template <typename Fn>
std::function<bool()> isSet(const std::atomic<Fn> &entry) {
  return [&entry] { return entry.load() != nullptr; };
}

struct Row {
  const char *name;
  int32_t (*start)(void);
  int32_t (*stop)(void);
  std::vector<std::function<bool()>> entries;
};

std::vector<Row> rows() {
  ServHandOffs &h = g_servHandOffs;
  return {
      {"init serv exception handle", initExceptModule, exitExceptModule, {isSet(h.processException)}},
      {"init check", initCheckRow, exitCheckHandler, {isSet(h.checkQueue)}},
      {"init db processor", initDbProcessorRow, exitDbProcessorRow, {isSet(h.dbReqQueue)}},
      {"init inst manager",
       initInstManager,
       finiInstManager,
       {isSet(h.dbCanReadById), isSet(h.dbCanReadByName), isSet(h.versionsEqual)}},
      {"init session",
       kemoServerSessionInit,
       kemoServerSessionExit,
       {isSet(h.sessionJoin), isSet(h.sessionDestroy)}},
      {"init publish",
       kemoInitPubMg,
       kemoFinsPubMg,
       {isSet(h.regSub), isSet(h.delSub), isSet(h.addAllRegSub), isSet(h.regPubInfoAck),
        isSet(h.syncDbVersAck)}},
      {"init db manager",
       initKemoServDBManager,
       finiKemoServDbManager,
       {isSet(h.dbManageQueue), isSet(h.importAck)}},
      {"init snap manager", initKemoSnapshotManager, destoryKemoSnapshotManager, {isSet(h.syncSnapshotAck)}},
      {"init kemo backup",
       initDbBackup,
       finiDbBackup,
       {isSet(h.getAllBackupFiles), isSet(h.backupCfgDb), isSet(h.getCfgdbBackupInfo)}},
      {"init virManager", initVirManagerModule, exitVirManagerModule, {isSet(h.virDbCheck)}},
      {"init schema manager", initKemoSchemaManager, finiKemoSchemaManager, {isSet(h.schemaField)}},
  };
}

TEST(ServHandOffs, EachRowRegistersItsEntriesAndItsStopWithdrawsThem) {
  ASSERT_EQ(StateMachineInit(), 0);  // row "init stateMachine": the DB processors' threads need it
  servHandOffsTestClear();
  for (const Row &row : rows()) {
    ASSERT_EQ(row.start(), 0) << row.name;
    for (size_t i = 0; i < row.entries.size(); i++) {
      EXPECT_TRUE(row.entries[i]()) << row.name << " entry " << i;
    }
    ASSERT_EQ(row.stop(), 0) << row.name;
    for (size_t i = 0; i < row.entries.size(); i++) {
      EXPECT_FALSE(row.entries[i]()) << row.name << " entry " << i;
    }
  }
}

// Every entry of the record has a row that registers it.
TEST(ServHandOffs, TheRowsRegisterEveryEntry) {
  ASSERT_EQ(StateMachineInit(), 0);
  servHandOffsTestClear();
  size_t registered = 0;
  for (const Row &row : rows()) {
    ASSERT_EQ(row.start(), 0) << row.name;
    registered += row.entries.size();
  }
  constexpr size_t kEntries = sizeof(ServHandOffs) / sizeof(std::atomic<void (*)(void)>);
  EXPECT_EQ(registered, kEntries);
  for (const Row &row : rows()) {
    ASSERT_EQ(row.stop(), 0) << row.name;
  }
}

// The conflict index's hand-offs: publication and the virtual DB manager
// register theirs at their init rows and withdraw them at their stops (the
// monitor adaptor's row needs a running cluster monitor and is left to the
// system tests).
TEST(TransHandOffs, PublicationAndVirtualManagerRowsRegisterAndWithdraw) {
  transHandOffsTestClear();
  ASSERT_EQ(kemoInitPubMg(), 0);
  ASSERT_EQ(initVirManagerModule(), 0);
  EXPECT_NE(g_transHandOffs.delSubInfoByTable.load(), nullptr);
  EXPECT_NE(g_transHandOffs.makeVirDbName.load(), nullptr);
  ASSERT_EQ(kemoFinsPubMg(), 0);
  ASSERT_EQ(exitVirManagerModule(), 0);
  EXPECT_EQ(g_transHandOffs.delSubInfoByTable.load(), nullptr);
  EXPECT_EQ(g_transHandOffs.makeVirDbName.load(), nullptr);
}

// Request completion's hand-offs: the check pipeline, resolution handling
// and publication register theirs at their rows and withdraw them at their
// stops; the DB processors' row lends them server control's threads.
TEST(StorageHandOffs, CompletionRowsRegisterAndWithdraw) {
  struct Case {
    const char *name;
    int32_t (*start)(void);
    int32_t (*stop)(void);
    std::function<bool()> isSet;
  };
  StorageHandOffs &h = g_storageHandOffs;
  const Case cases[] = {
      {"init check", initCheckRow, exitCheckHandler, isSet(h.updateReqCheck)},
      {"init resoult handle", initResolutionHandler, exitResolutionHandler, isSet(h.gapOfCache)},
      {"init publish", kemoInitPubMg, kemoFinsPubMg, isSet(h.pubQueue)},
  };
  storageHandOffsTestClear();
  ASSERT_EQ(StateMachineInit(), 0);  // row "init stateMachine": the check and DB processors' threads need it
  for (const Case &c : cases) {
    ASSERT_EQ(c.start(), 0) << c.name;
    EXPECT_TRUE(c.isSet()) << c.name;
    ASSERT_EQ(c.stop(), 0) << c.name;
    EXPECT_FALSE(c.isSet()) << c.name;
  }
  ASSERT_EQ(initDbProcessorRow(), 0);
  EXPECT_NE(h.dbWorkers.load(), nullptr);
  EXPECT_NE(getReqProcessorById(17), nullptr);
  ASSERT_EQ(exitDbProcessorRow(), 0);
  EXPECT_EQ(getReqProcessorById(0), nullptr);
  storageHandOffsTestClear();
}

// The DB instance manager reaches the fault accounting of the exception
// module through its own record: registered and withdrawn with that row.
TEST(InstHandOffs, ExceptionRowRegistersTheFaultAccountingAndWithdrawsIt) {
  instHandOffsTestClear();
  InstHandOffs &i = g_instHandOffs;
  std::vector<std::function<bool()>> entries = {isSet(i.isDbMalformed),       isSet(i.setDbMalformed),
                                                isSet(i.isDbSqlErrorLimit),   isSet(i.delDbSqlInfo),
                                                isSet(i.isExceptionRecorded), isSet(i.deleteException)};
  ASSERT_EQ(initExceptModule(), 0);
  for (size_t n = 0; n < entries.size(); n++) EXPECT_TRUE(entries[n]()) << "entry " << n;
  ASSERT_EQ(exitExceptModule(), 0);
  for (size_t n = 0; n < entries.size(); n++) EXPECT_FALSE(entries[n]()) << "entry " << n;
}

}  // namespace
