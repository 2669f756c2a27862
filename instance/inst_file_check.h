// Stale and malformed database files: whether a database's file belongs to
// an older database of the same name (its "dbId" row names another id),
// whether the copies a database uses are malformed SQLite files, whether
// another node holds a valid copy from which this node will be synchronised
// again, and the removal of exactly a database's files ("<name>", "-wal",
// "-shm", "-journal") or of exactly its Paxos log ("paxos_<name>") from its
// own generation directory. Runs on the thread of the flow that calls it
// (load and stop steps, the backup thread); takes no lock of its own except
// the registry's read lock inside the copies it makes. Files are removed
// only while no pool is open on them: the callers close the pools first.
#pragma once

#include <cstdint>

#include "instance/inst_manager.h"

// 1 when the file of a disk database carries the "dbId" row of another
// database; 0 when it carries its own, none or cannot be read (files of old
// releases stay); -1 when the NVRAM start feature is on and the local NVRAM
// copy's validity is not known: then nothing counts as stale.
int32_t checkDbFileExpired(const DbInstance *inst);
// False when the NVRAM start feature is on and the local NVRAM copy's
// validity is not known (logged): the load of records must not decide
// which files are stale then.
bool isDbFileCheckReady(void);
// Removes every import generation of the record's name (cleanDbFile) when
// checkDbFileExpired answers 1; 0, or -1 when that check could not decide.
int32_t cleanExpiredDbFile(const DbInstance *inst);

// The file at path is a malformed SQLite file (full integrity check). A
// missing file is not malformed.
bool isDbMalformedByPath(const char *path);
// The copies inst uses are malformed: level 0 quick check, 1 integrity check.
bool isDbConnMalformed(const DbInstance *inst, int32_t level);
// Any registered database is malformed (quick check); true also when the
// records cannot be copied.
bool allDbConnMalformedCheck(void);
// Another node of the cluster holds a valid copy of inst's database.
bool isExistValidNode(const DbInstance *inst);
// inst's copy is malformed (or its SQL errors reached the limit) and a valid
// copy exists elsewhere.
bool isNeedRemoveMalformedDbFile(const DbInstance *inst);
// Removes the database's files from the directories of the copies inst
// uses (each removal logged).
void removeMalformedDbFile(const DbInstance *inst);
// Removes the database's Paxos log from its store and NVRAM directories.
void removeMalformedPaxosLogFile(const DbInstance *inst);
// The malformed removal of a stop: when inst's file must go, removes it,
// forgets its SQL errors when forgetSqlErrors, and after a removal of a
// write-cache copy in write back marks the local node's copy invalid.
void removeMalformedOnStop(const DbInstance *inst, bool forgetSqlErrors);
// After inst's Paxos instance was finalised: when a Paxos log-file fault is
// recorded for it, its Paxos log goes if a valid copy exists elsewhere, and
// the fault record is deleted.
void removePaxosLogOnFault(const DbInstance *inst);

// The fault accounting of server control, reached through the hand-off
// record (unregistered: nothing recorded).
uint8_t instIsDbMalformed(int32_t dbId);
void instSetDbMalformed(int32_t dbId, uint8_t status);
void instDelDbSqlInfo(int32_t dbId);
