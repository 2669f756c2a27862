// Writes the seed corpus of the request entry's fuzzing: one valid request
// for every opcode the entry serves, each from the sender it expects (a
// client of node 0, or the master's server for the server-to-server
// opcodes), plus an unknown opcode, a report and a short conversation
// (subscribe, write, scan, unsubscribe). Run after a change of a request's
// payload; the unit test kemo_request_fuzz_test runs the committed seeds and
// checks that every opcode has one.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/fuzz/request_input.h"
#include "messaging/dbctl_payload.h"
#include "messaging/pub_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/serv_rpm.h"
#include "messaging/set_payload.h"
#include "messaging/snapshot_payload.h"
#include "platform/kemo_mem.h"
#include "syslib/archive/archive.h"
#include "syslib/rpm/rpm.h"

namespace {

using reqfuzz::FuzzMessage;

// The set, scan and subscription payloads share this id and kTable, so the messages of the
// conversation seed address one table.
constexpr int32_t kDbId = 7;
constexpr const char *kTable = "test_p2_kv";
// Used both as the sender in the message header and inside the set and subscription payloads, so
// the two agree on who is asking.
constexpr uint16_t kClientSid = 7;

// Takes over the archive and frees it on every path, so callers must not touch it afterwards. A
// null archive, a bad status or a failed serialisation gives an empty vector, which writeSeed
// reports as an error.
std::vector<uint8_t> bytesOf(ArchiveObj *archive) {
  std::vector<uint8_t> out;
  uint32_t length = 0;
  // The builders below do not look at the results of their add calls; the archive's status is
  // tested here instead, before any bytes are taken from it.
  if (archive != nullptr && archive->ops->status(archive) == ARCHIVE_OK &&
      getArchiveObjLen(archive, &length) == 0) {
    out.resize(length);
    if (serArchiveObj(archive, out.data(), length) != 0) out.clear();
  }
  if (archive != nullptr) freeArchiveObj(archive);
  return out;
}

FuzzMessage fromClient(uint64_t opcode, std::vector<uint8_t> payload) {
  FuzzMessage m;
  m.opcode = opcode;
  m.node = 0;
  m.sid = kClientSid;
  m.module = RPM_MODULE_CLIENT;
  m.flags = RPM_FLAG_ORDINARY;
  m.payload = std::move(payload);
  return m;
}

// Starts from the client form and replaces only the sender's instance and module, so the node
// stays 0 and the flags stay ordinary.
FuzzMessage fromMaster(uint64_t opcode, std::vector<uint8_t> payload) {
  FuzzMessage m = fromClient(opcode, std::move(payload));
  m.sid = RPM_SERVER_SID;
  m.module = RPM_MODULE_SERVER;
  return m;
}

// A scan of the business table: every row of it with a condition of each
// kind, in order, limited.
std::vector<uint8_t> scanPayload() {
  ArchiveObj *a = createArchiveObj();
  KemoValue number{};
  number.type = KEMO_VALUE_INT64;
  number.value.i64 = 1;
  KemoValue text{};
  text.type = KEMO_VALUE_STRING;
  text.value.str = "key";
  // Counts the characters of "key" without the terminator, and has to change together with the
  // string.
  text.length = 3;
  addScanDbIdToArchive(a, kDbId);
  addScanAllColumnToArch(a, kTable);
  addScanWhereToArch(a, kTable, "k", SCAN_OPER_CONTAINS, &text, SCAN_OP_WHERE_NOCASE);
  // In the conversation seed the write before this scan sets v to 42, which passes this bound of
  // 1.
  addScanWhereToArch(a, kTable, "v", SCAN_OPER_GE, &number, SCAN_OP_WHERE);
  addScanOrderToArch(a, kTable, "k", SCAN_ORDER_ASC);
  addScanLimitToArch(a, 0, 10);
  addScanIsolationLevelToArch(a, 1);
  addScanExecToArch(a);
  return bytesOf(a);
}

// Does not go through bytesOf, because the archive here belongs to the descriptor and is released
// with it by destorySetOpDes. Failure again shows as an empty payload.
std::vector<uint8_t> setPayload() {
  SetOpDes *des = createSetOpDes();
  if (des == nullptr) return {};
  SerialId serial{};
  serial.sid = kClientSid;
  serial.time = 1;
  serial.counter = 1;
  KemoValue v{};
  v.type = KEMO_VALUE_INT64;
  v.value.i64 = 42;
  addSetDBIdToArch(des->archive, kDbId);
  addSetSeriIdToArch(des->archive, &serial);
  createKemoSetOp(des, kTable, "key1", "v", &v, SET_OP_INSERT);
  // Same key and column as the insert above, so one request carries two kinds of operation on a
  // single row, in this order.
  createKemoSetOp(des, kTable, "key1", "v", &v, SET_OP_UPDATE);
  addSetTableNameToArch(des->archive, des);
  std::vector<uint8_t> out;
  uint32_t length = 0;
  // The operations are not checked one by one; errFlag is read once after the last of them, and a
  // set flag leaves the payload empty.
  if (des->errFlag == 0 && getArchiveObjLen(des->archive, &length) == 0) {
    out.resize(length);
    if (serArchiveObj(des->archive, out.data(), length) != 0) out.clear();
  }
  destorySetOpDes(des);
  return out;
}

// Shared by opcodes 9, 14 and 11, with the opcode written into the payload as well as the header.
// Since the other fields are constant, the unsubscribe of the conversation names exactly the
// subscription made at its start.
std::vector<uint8_t> subscriptionPayload(uint64_t opcode) {
  ArchiveObj *a = createArchiveObj();
  SubInfo sub{};
  sub.nodeId = 0;
  sub.sid = kClientSid;
  sub.dbId = kDbId;
  sub.tableName = kTable;
  sub.dbName = "fuzzdb";
  OArchiveStartObjOper(a, opcode);
  OArchiveSubinfo(a, sub);
  OArchiveSessionEpoch(a, 0);
  return bytesOf(a);
}

// Sent as an ordinary message: seedOf leaves the report bit clear for it.
std::vector<uint8_t> snapshotReport() {
  ArchiveObj *a = createArchiveObj();
  SyncDbInfo info{};
  info.nodeId = 0;
  info.dbName = "fuzzdb";
  info.version = 0;
  info.synced = 1;
  info.clusterEpoch = 1;
  addSyncDBInfoToArch(a, &info);
  return bytesOf(a);
}

// Built in two stages: the field descriptions are first packed into a blob from an archive of
// their own, then the blob goes into the request archive with the table name and key column.
std::vector<uint8_t> upgradePayload() {
  ArchiveObj *fields = createArchiveObjWithItemNum(5);
  OArchiveUpgradeFieldInfo(fields, "k", KEMO_VALUE_STRING, 64, 0, 0);
  OArchiveUpgradeFieldInfo(fields, "w", KEMO_VALUE_INT64, 8, 0, 0);
  void *blob = nullptr;
  uint32_t length = 0;
  int32_t ret = generateFieldsBlobFromArchive(fields, &blob, &length);
  // Released before ret is examined, so that the early return does not leak it.
  freeArchiveObj(fields);
  if (ret != 0) return {};
  ArchiveObj *a = createArchiveObj();
  OArchiveUpgradeTableCommonInfo(a, kDbId, 20170937);
  OArchiveUpgradeTableInfo(a, kTable, "k", 0, blob, length, 0);
  freeKemoMemSub(blob);
  return bytesOf(a);
}

// The 16-byte session join of a client of epoch 1.
std::vector<uint8_t> sessionJoin() {
  std::vector<uint8_t> out(16, 0);
  out[0] = 1;
  return out;
}

// Chooses both payload and sender by opcode. A new table row falls to the default, a client
// request without parameters, so one that needs fields or comes from the master must get its own
// case.
FuzzMessage seedOf(uint64_t opcode) {
  switch (opcode) {
    case 18:
      return fromClient(opcode, bytesOf(createDbDesArch("fuzz_new", "test_p2", 0, nullptr, 0, nullptr, 0)));
    case 23:
      // Names the database that the seed of opcode 18 creates, not the "fuzzdb" used by the other
      // seeds that give a database name.
      return fromClient(opcode, bytesOf(deleteDbDesArch("fuzz_new")));
    case 48:
      return fromClient(opcode, bytesOf(openDbDesArch("fuzzdb")));
    case 22:
      return fromClient(opcode, bytesOf(closeDbDesArch(kDbId)));
    case 25:
      return fromClient(opcode, scanPayload());
    case 45:
      return fromClient(opcode, setPayload());
    case 9:
    case 14:
    case 11:
      return fromClient(opcode, subscriptionPayload(opcode));
    case 55:
    case 56:
      // Opcodes 55 and 56 share this builder, so the opcode is passed in to tell their payloads
      // apart; 57 uses the same fields but comes from the master.
      return fromClient(opcode, bytesOf(createDbInfoArch("/tmp/fuzzdb.exp", "fuzzdb", 0, opcode)));
    case 57:
      return fromMaster(opcode, bytesOf(createDbInfoArch("/tmp/fuzzdb.exp", "fuzzdb", 0, opcode)));
    case 58:
    case 59:
    case 60:
      return fromMaster(opcode, bytesOf(createProcInstanceArch("fuzzdb", 0, opcode)));
    case 64:
      return fromMaster(opcode, snapshotReport());
    case 62:
      return fromClient(opcode, bytesOf(kemoStatusDesArch()));
    case 65:
      return fromClient(opcode, bytesOf(kemoActivePingArch()));
    case 75:
      return fromClient(opcode, bytesOf(kemoBackupFilesDesArch()));
    case 88:
      return fromClient(opcode, bytesOf(queryVersionStateArch()));
    case 66:
      return fromClient(opcode, sessionJoin());
    case 72:
      return fromClient(opcode, bytesOf(flushDbDesArch(kDbId)));
    case 81:
    case 82:
      return fromMaster(opcode, bytesOf(createKemoFetchCfgdbDesArch("kemo_metadata.bak", 0)));
    case 83:
      return fromMaster(opcode, bytesOf(createDbInfoArch("/tmp/fuzzdb.exp", "fuzzdb", 0, opcode)));
    case 93:
    case 94:
      return fromMaster(opcode, bytesOf(createProcInstanceArch("fuzzdb", 0, opcode)));
    case 95:
      return fromClient(opcode, upgradePayload());
    default:
      return fromClient(opcode, bytesOf(commonDesArchWithoutPara(opcode)));
  }
}

// Checks all messages before opening the file, so a seed that could not be built leaves an earlier
// file of that name untouched.
bool writeSeed(const std::string &dir, const std::string &name, const std::vector<FuzzMessage> &messages) {
  for (const FuzzMessage &m : messages) {
    // An empty payload is the only sign the builders give of a failure. Opcode 0 is exempt.
    if (m.payload.empty() && m.opcode != 0) {
      fprintf(stderr, "request_seeds: no payload for opcode %llu\n",
              static_cast<unsigned long long>(m.opcode));
      return false;
    }
  }
  std::vector<uint8_t> bytes = reqfuzz::encodeFuzzInput(messages);
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write, and its own result
  // counts because buffered bytes may only reach the disk here.
  if (f != nullptr) ok = fclose(f) == 0 && ok;
  if (!ok) fprintf(stderr, "request_seeds: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // Must already exist, since fopen creates files but not directories.
  std::string dir = argv[1];
  bool ok = true;
  for (const RpmReqEntry &row : g_serverRpmReqTable) {
    // The call stands left of && so that one failed seed does not stop the rest from being
    // written; the failure still reaches the exit code. Files are named by opcode, for example
    // op-25.
    ok = writeSeed(dir, "op-" + std::to_string(row.opcode), {seedOf(row.opcode)}) && ok;
  }
  // 120 is also listed in kUnknownOpcodes, so selector bytes can reach it too.
  FuzzMessage unknown = fromClient(120, bytesOf(commonDesArchWithoutPara(120)));
  ok = writeSeed(dir, "unknown-opcode", {unknown}) && ok;
  // Same request as the seed of opcode 62, differing only in the report bit of its kind byte.
  FuzzMessage report = seedOf(62);
  report.report = true;
  ok = writeSeed(dir, "report", {report}) && ok;
  // The order matters: the subscription is in place before the write, and the scan follows the
  // write. Four messages stay within kMaxMessages, beyond which decoding would stop.
  ok = writeSeed(dir, "conversation", {seedOf(9), seedOf(45), seedOf(25), seedOf(14)}) && ok;
  return ok ? 0 : 1;
}
