// Paxos binding of the hosted databases: the instance of each database and
// the comparison of its committed version with the database's disk version.
// For now no database is registered. Any thread; no state yet.
#pragma once

// True when every disk and in-memory database's disk version equals its Paxos
// instance's last committed version; true while no database is registered.
bool isSnapShotAndPaxosVersionEqual(void);
