// Object descriptions of database types and tables (platform library), loaded
// from the catalogue file (format in README.md) by the init-flow row "init
// vask". One state record under one lock holds the loaded catalogue; the
// descriptions it hands out stay valid and unchanged until kemoVASKExit (or
// the next load). Functions that read a description read only the
// description, so they also serve descriptions the server builds itself in
// the same layout. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t VASK_NAME_LEN = 128;    // table, column and alias names, with their NUL
constexpr uint32_t VASK_DB_TYPE_LEN = 32;  // database type names, with their NUL
constexpr uint32_t VASK_DESC_VERSION = 20140808;
constexpr uint8_t VASK_MAX_START_PRIORITY = 5;
// Where the launcher installs the catalogue in the node's tree.
constexpr const char *VASK_CATALOGUE_PATH = "/QIR/conf/kemo_vask.catalogue";

// Element types of an attribute: 0 to 10 are the server's cell type codes;
// a struct attribute holds no column of its own.
enum VaskElemType : uint32_t {
  VASK_ELEM_INT8 = 0,
  VASK_ELEM_INT16 = 1,
  VASK_ELEM_INT32 = 2,
  VASK_ELEM_INT64 = 3,
  VASK_ELEM_UINT8 = 4,
  VASK_ELEM_UINT16 = 5,
  VASK_ELEM_UINT32 = 6,
  VASK_ELEM_UINT64 = 7,
  VASK_ELEM_STRING = 8,
  VASK_ELEM_BLOB = 9,
  VASK_ELEM_UINT64_2 = 10,
  VASK_ELEM_STRUCT = 14,
};

// Index kind of an attribute: member of the table's composite index, an
// index of its own, a unique index of its own.
enum VaskIndexKind : uint32_t {
  VASK_INDEX_NONE = 0,
  VASK_INDEX_COMPOSITE = 1,
  VASK_INDEX_SINGLE = 2,
  VASK_INDEX_UNIQUE = 3,
};

// One attribute (column) of a table description, 296 bytes.
struct VaskAttrDesc {
  char name[VASK_NAME_LEN];   // 0
  char alias[VASK_NAME_LEN];  // 128: second name
  uint32_t indexKind;         // 256: VaskIndexKind (0 in descriptions the server builds)
  uint32_t elemSize;          // 260: bytes of one element
  uint32_t elemCount;         // 264
  uint32_t elemType;          // 268: VaskElemType
  uint32_t version;           // 272
  uint32_t reserved0;         // 276
  uint64_t reserved1;         // 280
  uint64_t attribute;         // 288: attribute word
};
static_assert(sizeof(VaskAttrDesc) == 296);
static_assert(offsetof(VaskAttrDesc, alias) == 128);
static_assert(offsetof(VaskAttrDesc, indexKind) == 256);
static_assert(offsetof(VaskAttrDesc, elemSize) == 260);
static_assert(offsetof(VaskAttrDesc, elemCount) == 264);
static_assert(offsetof(VaskAttrDesc, elemType) == 268);
static_assert(offsetof(VaskAttrDesc, version) == 272);
static_assert(offsetof(VaskAttrDesc, reserved1) == 280);
static_assert(offsetof(VaskAttrDesc, attribute) == 288);

// The head of a table description, 688 bytes; attrNum VaskAttrDesc follow
// it directly (vaskAttrAt). The library's descriptions carry their database
// type's name in mark; the server's own carry its mark there.
struct VaskObjDesc {
  char mark[VASK_NAME_LEN];     // 0
  char name[VASK_NAME_LEN];     // 128: table (schema) name
  uint8_t reserved0[12];        // 256
  uint32_t version;             // 268: the table's schema version
  uint8_t reserved1[128];       // 272
  char keyName[VASK_NAME_LEN];  // 400: key column
  uint8_t reserved2[128];       // 528
  uint32_t attrNum;             // 656
  uint8_t reserved3[12];        // 660
  uint8_t virDbFlag;            // 672: 1 when the table's type serves virtual databases
  uint8_t reserved4[8];         // 673
  uint8_t caseSensitive;        // 681: 1 when keys compare case-sensitively
  uint8_t upgradeAccess;        // 682: 1 when the table may be written during an online upgrade
  uint8_t reserved5[5];         // 683
};
static_assert(sizeof(VaskObjDesc) == 688);
static_assert(offsetof(VaskObjDesc, name) == 128);
static_assert(offsetof(VaskObjDesc, version) == 268);
static_assert(offsetof(VaskObjDesc, keyName) == 400);
static_assert(offsetof(VaskObjDesc, attrNum) == 656);
static_assert(offsetof(VaskObjDesc, virDbFlag) == 672);
static_assert(offsetof(VaskObjDesc, caseSensitive) == 681);
static_assert(offsetof(VaskObjDesc, upgradeAccess) == 682);
static_assert(sizeof(VaskObjDesc) % alignof(VaskAttrDesc) == 0);

// Bytes of a description with attrNum attributes.
constexpr size_t vaskObjDescSize(uint32_t attrNum) {
  return sizeof(VaskObjDesc) + sizeof(VaskAttrDesc) * static_cast<size_t>(attrNum);
}

// Attribute i of desc (i < desc->attrNum: not checked).
inline const VaskAttrDesc *vaskAttrAt(const VaskObjDesc *desc, uint32_t i) {
  return reinterpret_cast<const VaskAttrDesc *>(reinterpret_cast<const char *>(desc) + sizeof(VaskObjDesc)) +
         i;
}
inline VaskAttrDesc *vaskAttrAt(VaskObjDesc *desc, uint32_t i) {
  return reinterpret_cast<VaskAttrDesc *>(reinterpret_cast<char *>(desc) + sizeof(VaskObjDesc)) + i;
}

// Caller-owned lists. The entries point into the loaded catalogue (never
// freed by the caller); the list itself is freed with its free function,
// which leaves it empty.
using VaskDbTypeName = char[VASK_DB_TYPE_LEN];
struct VaskDbTypeList {
  uint32_t count;
  VaskDbTypeName *names;
};
struct VaskObjDescList {
  uint32_t count;
  const VaskObjDesc **descs;
};
struct VaskAttrDescList {
  uint32_t count;
  const VaskAttrDesc **attrs;
};

// Loads the catalogue (VASK_CATALOGUE_PATH), replacing what was loaded, and
// logs one line per type. 0; -1 when the file cannot be read or has a bad
// line (logged with file and line): nothing is loaded then, not even what
// was loaded before.
int32_t initVASKManager(void);
// Frees the loaded catalogue; every type is unknown afterwards. 0.
int32_t kemoVASKExit(void);

// Table descriptions by name, by type, by type and name. An unknown name or
// type gives null / -1; a known type without tables gives 0 and an empty list.
const VaskObjDesc *findObjectDescByObjName(const char *objName);
int32_t findObjectDescsByDbType(const char *dbType, VaskObjDescList *list);
int32_t findObjectDescsByDbTypeAndTableName(const char *dbType, const char *tableName,
                                            const VaskObjDesc **desc);
void freeObjectDescList(VaskObjDescList *list);

// Attributes of a description, in its order: the one named attrName (exact
// name), or null; the one after cur (the first for cur null), or null past the
// last and for a cur that is not an attribute of desc.
const VaskAttrDesc *findAttrDescByAttrName(const VaskObjDesc *desc, const char *attrName);
const VaskAttrDesc *getNextAttrDesc(const VaskObjDesc *desc, const VaskAttrDesc *cur);
// The indexed attributes of a catalogue table: composite-index members, and
// attributes with an index of their own (single or unique). 0, or -1 (lists
// empty) for an unknown table.
int32_t getIndexAttrByobjName(const char *objName, VaskAttrDescList *composite, VaskAttrDescList *others);
void freeAttrDescList(VaskAttrDescList *list);

// The element type of the key attribute; -1 when the description has none.
int32_t getObjectKeyTypeOfDesc(const VaskObjDesc *desc);
// The server's cell type code (0-10) of an element type: itself for 0-10,
// BLOB for a struct, UINT64 for anything else.
uint32_t getKemoCellType(uint32_t elemType);
// The SQL column type of an element type: "INTEGER", "TEXT" or "BLOB".
const char *getSqliteType(uint32_t elemType);
// Attributes that hold a column (every element type but struct).
uint32_t getNoStructFieldNum(const VaskObjDesc *desc);
// 1 or 0 from the description's flags; -1 for no description.
int32_t isDbObjCaseSensitiveByDesc(const VaskObjDesc *desc);
int32_t isObjSupUpgradeAccessByDesc(const VaskObjDesc *desc);

// Capabilities of a database type; false for a type that is not described.
bool isDbObjSupportReadCache(const char *dbType);
// True when the database type keeps an NVRAM write-cache copy (with the
// NVRAM start feature).
bool isDbObjSupportWriteCache(const char *dbType);
bool isDbObjSupportImportExport(const char *dbType);
// Start priority 0-5; -1 for a type that is not described.
int32_t getDbObjStartPriority(const char *dbType);
// 1 when the type is described, else 0.
int32_t isDBTypeExist(const char *dbType);

// Type names in catalogue order: all, those of one start priority, those
// that use real databases of the virtual-DB manager. 0 (an empty list when
// nothing is loaded), -1 when memory runs out.
int32_t findAllRegistedDbType(VaskDbTypeList *list);
int32_t findAllRegistedDbTypeByPriority(uint8_t priority, VaskDbTypeList *list);
int32_t findAllDbTypeOfRealDb(VaskDbTypeList *list);
void freeDbTypeList(VaskDbTypeList *list);

#ifdef KEMO_TEST_HOOKS
// Reads the catalogue from path instead (null: back to the default). Without
// a path set here, test builds take the environment variable
// KEMO_TEST_VASK_CATALOGUE when it is set.
void vaskTestSetCataloguePath(const char *path);
// Describes dbType as supporting (or not) the NVRAM write cache in what is
// loaded; an undescribed type is added with start priority 2 and no tables.
void vaskTestSetSupportWriteCache(const char *dbType, bool support);
// Forgets what is loaded and the path set above.
void vaskTestReset(void);
#endif
