// What a subscribing client keeps of each table it follows, as a client
// library does: the versions it has received (a publication's version, a
// version notice's database version), which a resubscription reports after
// its session was reset or its master failed over, and whether the table must
// be subscribed afresh (never yet, or an invalid notice ended it). Pure
// functions over caller-owned records; the caller serialises them.
#pragma once

#include "syslib/archive/archive.h"
#include "tools/client/requests.h"

#include <cstdint>
#include <string>
#include <vector>

struct FollowedTable {
  int32_t dbId;
  std::string table;
  bool registered;        // subscribed: the versions below are the client's own
  uint64_t tableVersion;  // the last publication's version (or where the subscription started)
  uint64_t dbVersion;     // the last database version known for the table
};

// Notes the answer to a subscription: the table starts at version.
void followerSubscribed(FollowedTable *table, uint64_t version);

// What a message a server sent did to the tables followed.
struct FollowerNoted {
  int table = -1;        // the index of the table it concerns, -1 for none
  bool fresh = false;    // it moved the table's versions (a publication sent again does not)
  bool refused = false;  // a publication of a table not subscribed (yet): the client refuses it
};

// Notes a message a server sent: a publication (16, its operation 8), a
// version notice (69) or an invalid notice (84: subscribe afresh). Versions
// never move back. A table concerned is one followed; another table, another
// kind or a message that does not decode concerns none. A publication may
// reach the client before the answer to its subscription does (the server
// publishes as soon as it has registered): it is refused, so that the server
// sends it again, and taken once the answer is noted. Moves the archive's
// read position.
FollowerNoted followerNote(std::vector<FollowedTable> *tables, uint64_t opcode, ArchiveObj *message);

// A resubscribe-all request (11) of every registered table with its versions
// and the session epoch; its strings point into tables. False when no table
// is registered.
bool followerResubscription(const std::vector<FollowedTable> &tables, uint64_t epoch, ClientRequest *out);

// A subscribe request (9) of one table; its strings point into table.
void followerSubscription(const FollowedTable &table, ClientRequest *out);
