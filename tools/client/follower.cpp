// A following client's versions per table, read from what servers send with
// the messaging readers. Pure functions; see follower.h.
#include "tools/client/follower.h"

#include "messaging/pub_payload.h"

namespace {

// followerNote picks a reader by these message opcodes. They are not the operation opcodes inside
// the archive: a publication travels under 16, while the operation read from it must be
// PUB_OP_PUBLISH.
constexpr uint64_t kMsgPublication = 16;
constexpr uint64_t kMsgInvalidNotice = 84;

// Returns the first entry that matches both database id and name, or -1. A null name matches
// nothing, and it is tested before the comparison because a std::string must not be compared with
// a null pointer.
int indexOf(const std::vector<FollowedTable> &tables, int32_t dbId, const char *table) {
  for (size_t i = 0; i < tables.size(); i++) {
    if (tables[i].dbId == dbId && table != nullptr && tables[i].table == table) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The publication item is the message's last operation.
FollowerNoted notePublication(std::vector<FollowedTable> *tables, ArchiveObj *m) {
  FollowerNoted noted;
  uint32_t operations = 0;
  uint64_t opcode = 0;
  if (getArchiveObjOperNum(m, &operations) != ARCHIVE_OK || operations == 0) return noted;
  mvArchiveObjFristOperPos(m);
  // Starting each operation in turn leaves opcode, and the read position, at the last one. A step
  // that fails returns with table still -1, so a message that decodes only in part changes
  // nothing.
  for (uint32_t i = 0; i < operations; i++) {
    if (IArchiveStartObjOper(m, &opcode) != ARCHIVE_OK) return noted;
  }
  int32_t dbId = 0;
  const char *table = nullptr;
  uint64_t registered = 0;
  uint64_t version = 0;
  if (opcode != PUB_OP_PUBLISH || IArchivePubInfo(m, &dbId, &table, &registered, &version) != 0) {
    return noted;
  }
  noted.table = indexOf(*tables, dbId, table);
  if (noted.table < 0) return noted;
  FollowedTable &t = (*tables)[noted.table];
  // Registration is tested before the version, and a refusal leaves the versions alone. So
  // publication 11, refused before an answer at 10, still counts as fresh when it is sent again
  // afterwards.
  if (!t.registered) {
    noted.refused = true;
  } else if (version > t.tableVersion) {
    noted.fresh = true;
    t.tableVersion = version;
    // A notice may already have put the database version ahead. With versions 12 and 15,
    // publication 13 gives 13 and 15, while publication 16 gives 16 and 16.
    if (version > t.dbVersion) t.dbVersion = version;
  }
  return noted;
}

// Moves only the database version. The table version must stay at the last publication received,
// since a resubscription reports it. For a table that is not registered the index is still
// returned, with neither fresh nor refused set.
FollowerNoted noteVersion(std::vector<FollowedTable> *tables, ArchiveObj *m) {
  FollowerNoted noted;
  uint64_t opcode = 0;
  int32_t dbId = 0;
  uint64_t version = 0;
  const char *table = nullptr;
  mvArchiveObjFristOperPos(m);
  if (IArchiveStartObjOper(m, &opcode) != ARCHIVE_OK || opcode != PUB_OP_DB_VERSION ||
      IArchiveSyncDbInfo(m, &dbId, &version) != 0 || IArchiveSyncTblName(m, &table) != 0) {
    return noted;
  }
  noted.table = indexOf(*tables, dbId, table);
  if (noted.table < 0) return noted;
  FollowedTable &t = (*tables)[noted.table];
  if (t.registered && version > t.dbVersion) {
    noted.fresh = true;
    t.dbVersion = version;
  }
  return noted;
}

// Clears the registration but keeps both versions, so a later followerSubscription still reports
// them. A second notice for the same table finds it unregistered and is not fresh.
FollowerNoted noteInvalid(std::vector<FollowedTable> *tables, ArchiveObj *m) {
  FollowerNoted noted;
  int32_t dbId = 0;
  const char *table = nullptr;
  mvArchiveObjFristOperPos(m);
  if (IArchivePubInvalidNotify(m, &dbId, &table) != 0) return noted;
  noted.table = indexOf(*tables, dbId, table);
  if (noted.table >= 0 && (*tables)[noted.table].registered) {
    noted.fresh = true;
    (*tables)[noted.table].registered = false;
  }
  return noted;
}

// The versions are copied but the table name is borrowed from t, so the record must stay in place
// and unchanged for as long as the request is used.
ClientSubscription subscriptionOf(const FollowedTable &t) {
  ClientSubscription s{};
  s.dbId = t.dbId;
  s.table = t.table.c_str();
  s.dbName = KEMO_DB_DEFAULT_NAME;
  s.tableVersion = t.tableVersion;
  s.dbVersion = t.dbVersion;
  return s;
}

}  // namespace

// Sets both versions outright, even to lower values; the forward-only rule applies to messages.
// From here on only a version above this one is fresh.
void followerSubscribed(FollowedTable *table, uint64_t version) {
  table->registered = true;
  table->tableVersion = version;
  table->dbVersion = version;
}

// A null message, or an opcode with no reader, gives the default result: table -1 and no flag set.
FollowerNoted followerNote(std::vector<FollowedTable> *tables, uint64_t opcode, ArchiveObj *message) {
  if (message == nullptr) return FollowerNoted{};
  if (opcode == kMsgPublication) return notePublication(tables, message);
  if (opcode == PUB_OP_DB_VERSION) return noteVersion(tables, message);
  if (opcode == kMsgInvalidNotice) return noteInvalid(tables, message);
  return FollowerNoted{};
}

// The request is filled in even when the result is false, so the caller must test the result and
// not the contents of out.
bool followerResubscription(const std::vector<FollowedTable> &tables, uint64_t epoch, ClientRequest *out) {
  *out = ClientRequest{};
  out->kind = ClientRequestKind::RESUBSCRIBE;
  out->opcode = PUB_OP_ALL_SUBSCRIBE;
  out->dbId = -1;
  out->hasEpoch = true;
  out->epoch = epoch;
  for (const FollowedTable &t : tables) {
    if (t.registered) out->subscriptions.push_back(subscriptionOf(t));
  }
  return !out->subscriptions.empty();
}

// Does not look at registered. A table never subscribed reports the versions its record started
// with, and one ended by an invalid notice reports the last it had. Unlike the resubscription, no
// epoch is set.
void followerSubscription(const FollowedTable &table, ClientRequest *out) {
  *out = ClientRequest{};
  out->kind = ClientRequestKind::SUBSCRIBE;
  out->opcode = PUB_OP_SUBSCRIBE;
  out->dbId = -1;
  out->subscriptions.push_back(subscriptionOf(table));
}
