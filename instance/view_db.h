// View databases: read-only copies of chosen tables of a parent database,
// built in the cache directory from the parent's file by three platform
// scripts ("/QIR/script/kemo_export_view_file.sh", "kemo_clean_view_file.sh",
// "kemo_import_db.sh", run as argument vectors) and served by the memory
// pool; the DB-service row "proc view", the flush, the run-time creation
// and deletion of a view, its fields and its parent's view count. The
// memory pool serves in-memory databases too. Start-work, DB-management
// and create/delete threads: view files are built from copied records with
// no registry lock held, except by the flush, which holds the read lock
// while the scripts run; memory pools open under the write lock; the
// parent's count changes only under the write lock.
#pragma once

#include <cstdint>

#include "instance/inst_manager.h"
#include "platform/kemo_list.h"

constexpr const char *KEMO_VIEW_EXPORT_SCRIPT = "/QIR/script/kemo_export_view_file.sh";
constexpr const char *KEMO_VIEW_CLEAN_SCRIPT = "/QIR/script/kemo_clean_view_file.sh";
constexpr const char *KEMO_VIEW_IMPORT_SCRIPT = "/QIR/script/kemo_import_db.sh";

// ---- view files -----------------------------------------------------------------------

// Builds the view file from the parent (directory made, export, import,
// export file removed); 0 / -1.
int32_t prepareViewFileOfInst(const DbInstance *inst);
// Rebuilds an existing view file (export, clean, import); 0 / -1.
int32_t reloadViewFileOfInst(const DbInstance *inst);
// Flush of view dbId on the master: state 3, file rebuilt, state 2; a
// failed rebuild leaves state 3 (-1). Another role: 0, untouched.
int32_t flushDbInst(int32_t dbId);

// ---- memory pools -------------------------------------------------------------------

// Opens pool 2 (memory) of inst on the file in its cache directory; a
// failure removes that directory (-1).
int32_t initConnMemOfInst(DbInstance *inst, uint8_t poolSize);
// Closes pool 2 when open and removes the cache directory; 0.
int32_t finiConnMemOfInst(DbInstance *inst);
// Removes the database's cache directory; 0 (-1 for no record).
int32_t clearMemFileOfInst(const DbInstance *inst);
// Closes the named database's memory pool (any store type); 0, -1 when
// not registered.
int32_t finiConnMemOfInstByName(const char *name);

// ---- "proc view" and DB management ------------------------------------------------------

// "proc view" of priority: view files built (failures only logged), memory
// pools of the priority's views opened; -1 closes every memory pool. Its
// stop closes the memory pool of every record but the in-memory databases.
int32_t startDbViewConnect(uint8_t priority);
int32_t stopDbViewConnect(void);
int32_t initConnViewOfAllInst(uint8_t poolSize, uint8_t priority);
int32_t getViewDbFileOfInst(uint8_t priority);
int32_t finiConnMemOfAllInst(void);
int32_t startDbViewConnectByName(const char *name);
int32_t stopDbViewConnectByName(const char *name);
int32_t initConnViewOfInstByName(const char *name, uint8_t poolSize);

// ---- run time ---------------------------------------------------------------------------

// A view just registered: file built (result only logged), memory pool
// opened; a failed pool unlinks and frees the record (-1). Another store
// type: 0.
int32_t startViewDbInst(const DbInstance *record);
// A view deleted: parent's count lowered, pools closed, record destroyed; 0.
int32_t stopViewDbInst(const char *name);

// ---- fields and the parent's count --------------------------------------------------------

// Stores a view's parent (32), view mode and table list (1000) in its
// record and counts it at its parent; nothing on a standby (0). -1 for a
// missing argument, an unregistered view or parent, or a text too long
// (then nothing is counted).
int32_t saveViewInfoToDbList(const char *viewName, const char *parentName, uint32_t viewMode,
                             const char *viewTables);
// One view more / less at the parent (never below 0); 0 / -1.
int32_t addParentDbInstdbRefCount(const char *parentName);
int32_t delParentDbInstdbRefCount(const char *viewName);
// The view's parent name copied out; 0 / -1.
int32_t getParentDbName(const char *viewName, char parent[KEMO_DB_INST_NAME_SIZE]);
// Every view_info_record row of the metadata database through the
// storage layer's row handler (saveViewInfoToDbList); 0 / -1.
int32_t getAllViewInfoFromCfgDb(void);
// An allocated 1000-byte copy of view dbId's table list into *tables (the
// caller frees it with freeKemoMemSub); 0 / -1.
int32_t getViewTablesByDbId(int32_t dbId, char **tables);
// Copies of the view records (id not 0) of priority / named name.
int32_t getViewInsts(uint8_t priority, list_head *list);
int32_t getViewInstsByName(const char *name, list_head *list);
