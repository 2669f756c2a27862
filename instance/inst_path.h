// Database file layout: which base directory a database uses for which path
// kind in which run mode, the names of its directory, file and Paxos logs,
// the directory makers and the removal of older import generations. Any
// thread; the import sequence is looked up under the registry's read lock,
// everything else is stateless. Names that are not safe path components and
// empty base directories (run mode 7, kind 3) are refused, never used.
#pragma once

#include <cstdint>

#include "instance/inst_manager.h"

constexpr uint32_t KEMO_DB_PATH_SIZE = 256;

// Path kinds; for the NVRAM-side Paxos log the media type is the kind.
constexpr uint32_t KEMO_DB_PATH_STORE = 0;
constexpr uint32_t KEMO_DB_PATH_CACHE = 1;
constexpr uint32_t KEMO_DB_PATH_NVRAM = 2;
constexpr uint32_t KEMO_DB_PATH_NONE = 3;

constexpr const char *KEMO_STORE_PATH = "/QIR/kemo/store";
constexpr const char *KEMO_CACHE_PATH = "/QIR/kemo/cache";
constexpr const char *KEMO_NVRAM_PATH = "/QIR/kemo/nvram";
constexpr const char *KEMO_MEM_DB_PREFIX = "dd_database";  // in-memory databases live in the cache
constexpr const char *KEMO_PAXOS_LOG_PREFIX = "paxos_";

// The base directory of kind for name in the current run mode into out
// (size bytes); empty for kind 3 and run mode 7.
void getDbRunPath(uint32_t kind, const char *name, char *out, uint32_t size);
// The database's directory / file: "<base>/<name>_<seq>[/<name>]", for the
// cache kind "<base>/<name>[/<name>]"; seq is the registered import sequence
// (0 when the name is not registered). 0, or -1 for a null or unsafe name,
// an empty base or a path that does not fit.
int32_t getDbDirPath(uint32_t kind, const char *name, char out[KEMO_DB_PATH_SIZE]);
int32_t getDbFilePath(uint32_t kind, const char *name, char out[KEMO_DB_PATH_SIZE]);
// The NVRAM-side and disk-side Paxos log paths of inst
// ("<dir>/paxos_<name>"), creating the NVRAM directory of a database whose
// Paxos log lives in NVRAM; 0 / -1.
int32_t getPaxosDbFilePath(int32_t mediaType, const DbInstance *inst, char nvramPath[KEMO_DB_PATH_SIZE],
                           char diskPath[KEMO_DB_PATH_SIZE]);
// "<root>/<name>_<seq>" into out (size bytes); 0 / -1.
int32_t buildDbFilePath(const char *root, const char *name, char *out, uint32_t size);

// Creates the database directory of kind (every missing component, 0770);
// 0 / -1.
int32_t makeDbDirectory(uint32_t kind, const char *name);
// Every disk database but the metadata database: older generations removed,
// store directory made. Stops at the first failure (-1).
int32_t makeAllDbDirectory(void);
// Every database of priority but the metadata database and the views:
// directory of kind made; -1 at the first failure.
int32_t makeDbDirectoryByPrio(uint8_t priority, uint32_t kind);
// Store directories of priorities 2 to 5; -1 at the first failure.
int32_t makeNonMirrorDbDirectory(void);
// Removes the store and NVRAM entries "<name>_<n>" with n below the
// record's import sequence (older generations), whatever they hold; nothing
// else. The metadata database is never cleaned.
void cleanLastImportDbFile(const DbInstance *inst);
// Removes, in the store and NVRAM bases, every import generation of name:
// the entries named exactly <name>_<digits>, with everything in them;
// nothing else, never the metadata database's files or an unsafe name, no
// child program, no link followed.
void cleanDbFile(const char *name);

// The files of database name in its directory: exactly <name>, <name>-wal,
// <name>-shm, <name>-journal; its Paxos log: exactly paxos_<name> and
// paxos_<name>.<suffix> (the library's temporary files).
bool isFileOfDb(const char *entry, const char *name);
bool isPaxosLogOfDb(const char *entry, const char *name);
// An absolute path of the server's own ("/tmp/<name>", "/QIR/script/...")
// as this process sees it (tests put it below their root); 0 / -1.
int32_t getRootedPath(const char *path, char out[KEMO_DB_PATH_SIZE]);
// "<base>/<name>_<seq>" of the record's own import sequence (base one of
// the KEMO_*_PATH bases); 0 / -1.
int32_t getDbGenDirOfInst(const char *base, const DbInstance *inst, char out[KEMO_DB_PATH_SIZE]);
// Unlinks every entry of dir that accept(entry, name) takes (no directory,
// no link followed); 0, also when dir does not exist, -1 when dir cannot be
// read or an entry cannot be removed.
int32_t removeEntriesOfDb(const char *dir, const char *name, bool (*accept)(const char *, const char *));

#ifdef KEMO_TEST_HOOKS
// Every base directory ("/QIR/kemo/...") is taken below root (null: as is).
void instTestSetPathRoot(const char *root);
#endif
