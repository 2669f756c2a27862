// The object-description library over catalogue files written by the tests:
// a full catalogue and every call's answers, each kind of bad line refused
// with its line number and nothing loaded, unknown types, the catalogue the
// launcher ships, and a description built by hand in the server's layout read
// like one from the catalogue.
#include "syslib/vask/vask.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "syslib/slog/slog.h"

namespace {

// Three attributes come to 688 + 888 = 1576 bytes. The test that builds a description by hand
// allocates its block with these same numbers.
static_assert(vaskObjDescSize(0) == 688);
static_assert(vaskObjDescSize(3) == 688 + 3 * 296);

// Held for every access to s_logLines: the sink appends under it, and the fixture clears or copies
// under it.
std::mutex s_logLock;
std::vector<std::string> s_logLines;

// Log sink installed by SetUp. It stores its own copy of the text, so the caller's buffer may go
// away afterwards, and it drops the priority: tests can check only what a line says, not how
// severe it is.
void captureLog(int priority, const char *line) {
  (void)priority;
  std::lock_guard<std::mutex> guard(s_logLock);
  s_logLines.push_back(line);
}

// Shared by most tests, which expect exactly 4 types and 2 tables from it, so a change here means
// changing their tables too. It mixes spelled-out keys with left-out ones to show the defaults: id
// has no version and takes its table's 20170101, while b sets its own 7. The tabbed line checks
// that tabs separate words as well as spaces, and plain_t and wc_t check types without tables.
const char *const kCatalogue = R"(# a test catalogue
catalogue 1

type meta_t priority=0 flags=read-cache,write-cache
table rec_tbl key=id version=20170101
column id type=int32 size=4
column name type=string size=32 index=unique alias=rec_name
column blobby type=blob size=16 count=4 attr=0x3
	column	tabbed   type=uint64b size=8

type plain_t priority=3
type vir_t priority=4 flags=virtual-db,real-db,import-export
table vir_tbl key=k case=insensitive upgrade-access=yes
column k type=string size=64
column a type=int16 size=2 index=composite
column s type=struct size=24
column b type=uint8 size=1 index=composite version=7
column c type=int64 size=8 index=single
type wc_t priority=1 flags=write-cache
)";

// Gives each test its own directory and catalogue path, a library with nothing loaded, and an
// empty captured log. No file exists at the path until a test calls write or load.
class VaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vask_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    m_path = m_dir + "/catalogue";
    // The reset comes before the path is set, because it forgets the path as well as the loaded
    // catalogue. The other way round, loads would go to the default catalogue.
    vaskTestReset();
    vaskTestSetCataloguePath(m_path.c_str());
    slogTestSetSink(captureLog);
    // The captured lines are global and outlive a test. Without this clear, tests that expect
    // exactly one line would also count those of earlier tests.
    std::lock_guard<std::mutex> guard(s_logLock);
    s_logLines.clear();
  }
  // The file is removed before its directory because rmdir refuses a directory that is not empty.
  // Results are ignored: some tests never write the file.
  void TearDown() override {
    slogTestSetSink(nullptr);
    // Also drops the path into the directory that is about to be removed, so it does not carry
    // over to whatever runs next.
    vaskTestReset();
    (void)unlink(m_path.c_str());
    (void)rmdir(m_dir.c_str());
  }

  // Binary mode keeps the bytes exactly as given, which the carriage-return and non-ASCII cases
  // need. The stream closes on return, so the text is in the file before a following load opens
  // it.
  void write(const std::string &text) {
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Replaces the file and loads it, giving back the library's result so that a test can expect
  // either 0 or -1.
  int32_t load(const std::string &text) {
    write(text);
    return initVASKManager();
  }
  // Returns a copy taken under the lock, so callers can walk the lines without holding it while
  // the sink may want to append.
  static std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> guard(s_logLock);
    return s_logLines;
  }
  // True when some captured line contains part. It matches substrings, so text the logger puts
  // around the message does not matter.
  static bool logged(const std::string &part) {
    for (const std::string &line : logLines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string m_dir;
  std::string m_path;
};

// Copies the names into strings, so the result can still be compared after freeDbTypeList. An
// empty list never has its names pointer read, which may be null.
std::vector<std::string> typeNames(const VaskDbTypeList &list) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < list.count; i++) names.emplace_back(list.names[i]);
  return names;
}

// Reads the names through pointers into the loaded catalogue, so it must run before the catalogue
// is freed or replaced.
std::vector<std::string> attrNames(const VaskAttrDescList &list) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < list.count; i++) names.emplace_back(list.attrs[i]->name);
  return names;
}

// Column names of a description in getNextAttrDesc's order.
std::vector<std::string> columnsOf(const VaskObjDesc *desc) {
  std::vector<std::string> names;
  // Null asks getNextAttrDesc for the first attribute; after that, each result is the starting
  // point of the next step.
  const VaskAttrDesc *attr = nullptr;
  // Bounded by attrNum and not by the null at the end, so a step function that went round in
  // circles would fail the test instead of hanging it.
  for (uint32_t i = 0; i < desc->attrNum; i++) {
    attr = getNextAttrDesc(desc, attr);
    // An early null gives a one-entry list that no expected column list equals, so the caller's
    // comparison fails and shows the reason.
    if (attr == nullptr) return {"<null step>"};
    names.emplace_back(attr->name);
  }
  // After attrNum steps the walk must be at its end; a further attribute would mean that the count
  // and the walk disagree.
  EXPECT_EQ(getNextAttrDesc(desc, attr), nullptr);
  return names;
}

TEST_F(VaskTest, FullCatalogueAnswersEveryTypeCall) {
  ASSERT_EQ(load(kCatalogue), 0);
  // What each type line of kCatalogue should answer. A capability that is not among the flags must
  // read false, and a type without tables still answers 0 with an empty list.
  struct Case {
    const char *type;
    int32_t priority;
    bool readCache, writeCache, importExport;
    std::vector<std::string> tables;
  } cases[] = {
      {"meta_t", 0, true, true, false, {"rec_tbl"}},
      {"plain_t", 3, false, false, false, {}},
      {"vir_t", 4, false, false, true, {"vir_tbl"}},
      {"wc_t", 1, false, true, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(isDBTypeExist(c.type), 1);
    EXPECT_EQ(getDbObjStartPriority(c.type), c.priority);
    EXPECT_EQ(isDbObjSupportReadCache(c.type), c.readCache);
    EXPECT_EQ(isDbObjSupportWriteCache(c.type), c.writeCache);
    EXPECT_EQ(isDbObjSupportImportExport(c.type), c.importExport);
    VaskObjDescList list{};
    ASSERT_EQ(findObjectDescsByDbType(c.type, &list), 0);
    std::vector<std::string> tables;
    for (uint32_t i = 0; i < list.count; i++) {
      tables.emplace_back(list.descs[i]->name);
      EXPECT_STREQ(list.descs[i]->mark, c.type);
      const VaskObjDesc *found = nullptr;
      EXPECT_EQ(findObjectDescsByDbTypeAndTableName(c.type, list.descs[i]->name, &found), 0);
      // Compares addresses, not contents: the lookups by type, by type and name, and by name alone
      // must all lead to the same description.
      EXPECT_EQ(found, list.descs[i]);
      EXPECT_EQ(findObjectDescByObjName(list.descs[i]->name), list.descs[i]);
    }
    freeObjectDescList(&list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(tables, c.tables);
  }
  // vir_tbl exists, but under vir_t. The lookup by type and name must not fall back to the name
  // alone, and found must still be null after the -1.
  const VaskObjDesc *found = nullptr;
  EXPECT_EQ(findObjectDescsByDbTypeAndTableName("meta_t", "vir_tbl", &found), -1)
      << "a table of another type";
  EXPECT_EQ(found, nullptr);

  VaskDbTypeList list{};
  ASSERT_EQ(findAllRegistedDbType(&list), 0);
  EXPECT_EQ(typeNames(list), (std::vector<std::string>{"meta_t", "plain_t", "vir_t", "wc_t"}));
  freeDbTypeList(&list);
  // Covers the whole range 0 to 5. Priorities 2 and 5 have no type here, which is a success with
  // an empty list and not an error.
  struct PriorityCase {
    uint8_t priority;
    std::vector<std::string> types;
  } priorities[] = {{0, {"meta_t"}}, {1, {"wc_t"}}, {2, {}}, {3, {"plain_t"}}, {4, {"vir_t"}}, {5, {}}};
  for (const PriorityCase &c : priorities) {
    SCOPED_TRACE(c.priority);
    ASSERT_EQ(findAllRegistedDbTypeByPriority(c.priority, &list), 0);
    EXPECT_EQ(typeNames(list), c.types);
    freeDbTypeList(&list);
  }
  ASSERT_EQ(findAllDbTypeOfRealDb(&list), 0);
  EXPECT_EQ(typeNames(list), std::vector<std::string>{"vir_t"});
  freeDbTypeList(&list);
  EXPECT_EQ(list.names, nullptr);

  // Flags are logged in a fixed order, not the order of the file: vir_t is written
  // virtual-db,real-db,import-export but logged with import-export first. A type without flags
  // logs "none".
  EXPECT_TRUE(logged("vask: type meta_t priority 0 flags read-cache,write-cache tables 1"));
  EXPECT_TRUE(logged("vask: type plain_t priority 3 flags none tables 0"));
  EXPECT_TRUE(logged("vask: type vir_t priority 4 flags import-export,virtual-db,real-db tables 1"));
  EXPECT_TRUE(logged("loaded: 4 types, 2 tables"));
}

TEST_F(VaskTest, FullCatalogueAnswersEveryDescriptionCall) {
  ASSERT_EQ(load(kCatalogue), 0);
  const VaskObjDesc *rec = findObjectDescByObjName("rec_tbl");
  const VaskObjDesc *vir = findObjectDescByObjName("vir_tbl");
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(vir, nullptr);

  EXPECT_EQ(rec->version, 20170101u);
  EXPECT_EQ(vir->version, VASK_DESC_VERSION) << "the default schema version";
  EXPECT_EQ(columnsOf(rec), (std::vector<std::string>{"id", "name", "blobby", "tabbed"}));
  EXPECT_EQ(columnsOf(vir), (std::vector<std::string>{"k", "a", "s", "b", "c"}));
  EXPECT_EQ(getObjectKeyTypeOfDesc(rec), VASK_ELEM_INT32);
  EXPECT_EQ(getObjectKeyTypeOfDesc(vir), VASK_ELEM_STRING);
  // rec_tbl gives neither case nor upgrade-access, so it shows the defaults: case-sensitive, and
  // not writable during an online upgrade. vir_tbl sets both the other way.
  EXPECT_EQ(isDbObjCaseSensitiveByDesc(rec), 1);
  EXPECT_EQ(isDbObjCaseSensitiveByDesc(vir), 0);
  EXPECT_EQ(isObjSupUpgradeAccessByDesc(rec), 0);
  EXPECT_EQ(isObjSupUpgradeAccessByDesc(vir), 1);
  // The table line has no key for this flag; it comes from virtual-db on the type the table
  // belongs to.
  EXPECT_EQ(rec->virDbFlag, 0);
  EXPECT_EQ(vir->virDbFlag, 1);
  EXPECT_EQ(getNoStructFieldNum(rec), 4u);
  EXPECT_EQ(getNoStructFieldNum(vir), 4u) << "the struct holds no column";

  // One row per column with all its values after defaults. Without count the row expects 1,
  // without alias the column's own name, without attr 0, and without version the table's version.
  // For blobby, attr=0x3 must be read as hexadecimal 3.
  struct AttrCase {
    const VaskObjDesc *desc;
    const char *name;
    uint32_t type, size, count, index, version;
    uint64_t attribute;
    const char *alias;
    uint32_t cellType;
    const char *sqlType;
  } attrs[] = {
      {rec, "id", VASK_ELEM_INT32, 4, 1, VASK_INDEX_NONE, 20170101, 0, "id", 2, "INTEGER"},
      {rec, "name", VASK_ELEM_STRING, 32, 1, VASK_INDEX_UNIQUE, 20170101, 0, "rec_name", 8, "TEXT"},
      {rec, "blobby", VASK_ELEM_BLOB, 16, 4, VASK_INDEX_NONE, 20170101, 3, "blobby", 9, "BLOB"},
      {rec, "tabbed", VASK_ELEM_UINT64_2, 8, 1, VASK_INDEX_NONE, 20170101, 0, "tabbed", 10, "INTEGER"},
      {vir, "a", VASK_ELEM_INT16, 2, 1, VASK_INDEX_COMPOSITE, VASK_DESC_VERSION, 0, "a", 1, "INTEGER"},
      {vir, "s", VASK_ELEM_STRUCT, 24, 1, VASK_INDEX_NONE, VASK_DESC_VERSION, 0, "s", 9, "BLOB"},
      {vir, "b", VASK_ELEM_UINT8, 1, 1, VASK_INDEX_COMPOSITE, 7, 0, "b", 4, "INTEGER"},
  };
  for (const AttrCase &c : attrs) {
    SCOPED_TRACE(c.name);
    const VaskAttrDesc *attr = findAttrDescByAttrName(c.desc, c.name);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->elemType, c.type);
    EXPECT_EQ(attr->elemSize, c.size);
    EXPECT_EQ(attr->elemCount, c.count);
    EXPECT_EQ(attr->indexKind, c.index);
    EXPECT_EQ(attr->version, c.version);
    EXPECT_EQ(attr->attribute, c.attribute);
    EXPECT_STREQ(attr->alias, c.alias);
    EXPECT_EQ(getKemoCellType(attr->elemType), c.cellType);
    EXPECT_STREQ(getSqliteType(attr->elemType), c.sqlType);
  }
  EXPECT_EQ(findAttrDescByAttrName(rec, "nam"), nullptr) << "names compare whole";
  EXPECT_EQ(findAttrDescByAttrName(rec, "a"), nullptr) << "a column of another table";
  // A cur from another description must be recognised as foreign and answered with null, not used
  // to step through that other table.
  EXPECT_EQ(getNextAttrDesc(rec, findAttrDescByAttrName(vir, "a")), nullptr) << "a step from another table";

  // vir_tbl has composite members a and b with the unindexed struct s between them, so members
  // need not be neighbours. The second list takes both kinds of own index: c is single here, and
  // name in rec_tbl is unique.
  VaskAttrDescList composite{};
  VaskAttrDescList others{};
  ASSERT_EQ(getIndexAttrByobjName("vir_tbl", &composite, &others), 0);
  EXPECT_EQ(attrNames(composite), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(attrNames(others), std::vector<std::string>{"c"});
  freeAttrDescList(&composite);
  freeAttrDescList(&others);
  ASSERT_EQ(getIndexAttrByobjName("rec_tbl", &composite, &others), 0);
  EXPECT_EQ(attrNames(composite), std::vector<std::string>{});
  EXPECT_EQ(attrNames(others), std::vector<std::string>{"name"});
  freeAttrDescList(&composite);
  freeAttrDescList(&others);
}

// Each kind of bad line: the load fails naming the file and the line, and
// nothing is loaded, not even what an earlier load held.
TEST_F(VaskTest, BadLinesAreRefusedWithTheirLineAndLeaveNothingLoaded) {
  const std::string head =
      "catalogue 1\ntype good_t priority=1\ntable good_tbl key=k\ncolumn k type=int32 size=4\n";
  struct Case {
    const char *name;
    std::string text;
    uint32_t line;
    const char *reason;
  } cases[] = {
      {"empty file", "", 0, "no \"catalogue 1\" line"},
      {"comments only", "# nothing\n\n", 2, "no \"catalogue 1\" line"},
      {"no header", "type a priority=1\n", 1, "the first line must be \"catalogue 1\""},
      {"unknown format", "catalogue 2\n", 1, "unknown catalogue format \"2\""},
      {"unknown record", head + "view x\n", 5, "unknown record \"view\""},
      {"carriage return", head + "type b priority=1\r\n", 5, "byte 13 is not printable ASCII"},
      {"non-ASCII byte", head + "type b\xc3\xa9 priority=1\n", 5, "byte 195 is not printable ASCII"},
      {"long line", head + "# " + std::string(1100, 'x') + "\n", 5, "line longer than 1024 bytes"},
      {"type without name", head + "type\n", 5, "type needs a name"},
      {"type name too long", head + "type " + std::string(32, 't') + " priority=1\n", 5, "type needs a name"},
      {"type name with a dash", head + "type a-b priority=1\n", 5, "type needs a name"},
      {"type twice", head + "type good_t priority=2\n", 5, "type \"good_t\" declared twice"},
      {"missing priority", head + "type b flags=read-cache\n", 5, "missing key \"priority\""},
      {"priority 6", head + "type b priority=6\n", 5, "priority must be 0-5"},
      {"priority with sign", head + "type b priority=+1\n", 5, "priority must be 0-5"},
      {"priority leading zero", head + "type b priority=01\n", 5, "priority must be 0-5"},
      {"unknown flag", head + "type b priority=1 flags=read-cache,nvram\n", 5, "unknown flag \"nvram\""},
      {"empty flag", head + "type b priority=1 flags=read-cache,\n", 5, "unknown flag \"\""},
      {"flag twice", head + "type b priority=1 flags=real-db,real-db\n", 5, "flag \"real-db\" given twice"},
      {"key twice", head + "type b priority=1 priority=2\n", 5, "key \"priority\" given twice"},
      {"unknown key", head + "type b priority=1 cache=yes\n", 5, "unknown key \"cache\""},
      {"not key=value", head + "type b priority=1 read-cache\n", 5, "\"read-cache\" is not key=value"},
      {"empty value", head + "type b priority=\n", 5, "key \"priority\" has no value"},
      {"table before type", "catalogue 1\ntable t key=k\n", 2, "table before any type"},
      {"table twice", head + "type b priority=2\ntable good_tbl key=k\n", 6,
       "table \"good_tbl\" declared twice"},
      {"table without key", head + "table t\n", 5, "missing key \"key\""},
      {"bad case", head + "table t key=k case=upper\n", 5, "case must be sensitive or insensitive"},
      {"bad version", head + "table t key=k version=4294967296\n", 5, "version must be a number"},
      {"bad upgrade access", head + "table t key=k upgrade-access=1\n", 5,
       "upgrade-access must be yes or no"},
      {"table without columns", head + "table t key=k\ntable u key=k\ncolumn k type=int8 size=1\n", 5,
       "table \"t\" has no column"},
      {"last table without columns", head + "table t key=k\n", 5, "table \"t\" has no column"},
      {"key not a column", head + "table t key=x\ncolumn k type=int8 size=1\n", 5,
       "key \"x\" is not a column of table \"t\""},
      {"struct key", head + "table t key=k\ncolumn k type=struct size=8\n", 5,
       "key \"k\" must be one element"},
      {"key of two elements", head + "table t key=k\ncolumn k type=blob size=8 count=2\n", 5,
       "key \"k\" must be one element"},
      {"column before table", "catalogue 1\ntype b priority=1\ncolumn k type=int8 size=1\n", 3,
       "column before any table"},
      {"column twice", head + "column k type=int64 size=8\n", 5, "column \"k\" declared twice"},
      {"record-version column", head + "column kemo_resverved_version type=int64 size=8\n", 5,
       "column name reserved"},
      {"unknown element type", head + "column c type=float size=4\n", 5, "unknown element type \"float\""},
      {"missing size", head + "column c type=int8\n", 5, "missing key \"size\""},
      {"size zero", head + "column c type=string size=0\n", 5, "size must be a number 1-1048576"},
      {"integer of the wrong width", head + "column c type=int32 size=8\n", 5,
       "an element of type int32 has size 4"},
      {"count zero", head + "column c type=blob size=8 count=0\n", 5, "count must be a number 1-65535"},
      {"attr overflow", head + "column c type=int8 size=1 attr=0x10000000000000000\n", 5, "attr must be"},
      {"unknown index", head + "column c type=int8 size=1 index=hash\n", 5, "index must be none"},
      {"indexed struct", head + "column c type=struct size=8 index=single\n", 5, "a struct column holds no"},
      {"bad alias", head + "column c type=int8 size=1 alias=a.b\n", 5, "bad alias name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Loads a good catalogue before each case, so that there is something for the failing load to
    // throw away.
    ASSERT_EQ(load(kCatalogue), 0);
    {
      // Removes the lines of the good load, so the count below sees only the failing one. The
      // inner block ends the lock before the next load: captureLog takes the same mutex, and
      // holding it here would deadlock.
      std::lock_guard<std::mutex> guard(s_logLock);
      s_logLines.clear();
    }
    EXPECT_EQ(load(c.text), -1);
    std::string expected = "vask: catalogue " + m_path + " line " + std::to_string(c.line) + ": " + c.reason;
    std::vector<std::string> lines = logLines();
    // Exactly one line: the valid types ahead of the fault must not be logged as loaded.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("nothing loaded"), std::string::npos);
    EXPECT_EQ(isDBTypeExist("good_t"), 0);
    EXPECT_EQ(isDBTypeExist("meta_t"), 0) << "the earlier catalogue is gone too";
    EXPECT_EQ(findObjectDescByObjName("good_tbl"), nullptr);
    VaskDbTypeList list{};
    // Having nothing loaded is not an error for this call, even right after a failed load: it
    // returns 0 with an empty list.
    EXPECT_EQ(findAllRegistedDbType(&list), 0);
    EXPECT_EQ(list.count, 0u);
    freeDbTypeList(&list);
  }
}

// SetUp set a path in a fresh directory and nothing was written there, so opening fails. The
// message carries the path but no line number.
TEST_F(VaskTest, MissingFileFailsNamingIt) {
  EXPECT_EQ(initVASKManager(), -1);
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("vask: catalogue " + m_path + ": cannot open"), std::string::npos) << lines[0];
}

TEST_F(VaskTest, AnUnknownTypeIsUnknownToEveryCall) {
  // The unloaded round must come first, since the second leaves its catalogue in place. The checks
  // after the loop rely on that to show what kemoVASKExit takes away.
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "catalogue loaded" : "nothing loaded");
    if (loaded) {
      ASSERT_EQ(load(kCatalogue), 0);
    }
    // Near misses of meta_t (other case, one character more), then the empty name and null. The
    // cast is needed because a bare nullptr has a different type from the literals, and the list
    // could not be deduced.
    for (const char *type : {"no_such_t", "META_T", "meta_t_", "", static_cast<const char *>(nullptr)}) {
      SCOPED_TRACE(type != nullptr ? type : "(null)");
      EXPECT_EQ(isDBTypeExist(type), 0);
      EXPECT_EQ(getDbObjStartPriority(type), -1);
      EXPECT_FALSE(isDbObjSupportReadCache(type));
      EXPECT_FALSE(isDbObjSupportWriteCache(type));
      EXPECT_FALSE(isDbObjSupportImportExport(type));
      VaskObjDescList list{};
      EXPECT_EQ(findObjectDescsByDbType(type, &list), -1);
      EXPECT_EQ(list.count, 0u);
      const VaskObjDesc *desc = nullptr;
      EXPECT_EQ(findObjectDescsByDbTypeAndTableName(type, "rec_tbl", &desc), -1);
      EXPECT_EQ(desc, nullptr);
    }
    VaskDbTypeList list{};
    ASSERT_EQ(findAllRegistedDbType(&list), 0);
    // Asking for an unknown type must not add it to the catalogue as a side effect.
    for (const std::string &name : typeNames(list)) EXPECT_NE(name, "no_such_t");
    freeDbTypeList(&list);
    EXPECT_EQ(findObjectDescByObjName("no_such_tbl"), nullptr);
    VaskAttrDescList composite{};
    VaskAttrDescList others{};
    EXPECT_EQ(getIndexAttrByobjName("no_such_tbl", &composite, &others), -1);
  }
  ASSERT_EQ(kemoVASKExit(), 0);
  EXPECT_EQ(isDBTypeExist("meta_t"), 0) << "nothing is known after the exit";
  EXPECT_EQ(findObjectDescByObjName("rec_tbl"), nullptr);
}

// A description in the server's own layout, built byte by byte as the
// schema manager builds one for a table added online, and the catalogue's
// description of the same table: every call reads both alike.
TEST_F(VaskTest, ADescriptionBuiltInTheServerLayoutReadsLikeACatalogueOne) {
  ASSERT_EQ(load("catalogue 1\ntype t priority=2\n"
                 "table online_tbl key=k\n"
                 "column k type=string size=64\n"
                 "column v type=int64 size=8 attr=1\n"
                 "column b type=blob size=32 attr=2\n"),
            0);
  const VaskObjDesc *fromCatalogue = findObjectDescByObjName("online_tbl");
  ASSERT_NE(fromCatalogue, nullptr);

  // The same three columns as the catalogue text above, with the element types as plain codes: 8
  // string, 3 int64, 9 blob.
  struct Field {
    const char *name;
    uint16_t type;
    uint32_t size;
    uint64_t attribute;
  } fields[] = {{"k", 8, 64, 0}, {"v", 3, 8, 1}, {"b", 9, 32, 2}};
  const uint32_t count = 3;
  // The trailing () zeroes all 1576 bytes. The code below relies on it: names are copied without
  // their NUL, and fields it never writes, such as indexKind and upgradeAccess, must read as 0.
  std::unique_ptr<unsigned char[]> block(new unsigned char[688 + 296 * count]());
  unsigned char *raw = block.get();
  auto putU32 = [](unsigned char *at, uint32_t value) { std::memcpy(at, &value, 4); };
  const char mark[] = "NZDF_ADF_AFDADSFK_KEMO_VASK_FROM_SCHEMA_MAGIC_ADFSAFD";
  // Copies the text without its NUL. The mark differs from the catalogue's, which is the type name
  // t, and the shared checks below must pass all the same.
  std::memcpy(raw, mark, sizeof(mark) - 1);
  std::memcpy(raw + 128, "online_tbl", 10);
  // Offsets are written as numbers, not taken from VaskObjDesc, so the block stays an independent
  // statement of the layout and a moved member would show up here.
  putU32(raw + 268, 20140808);
  std::memcpy(raw + 400, "k", 1);
  putU32(raw + 656, count);
  raw[672] = 0;
  raw[681] = 1;  // attribute bit 0 clear: case-sensitive
  for (uint32_t i = 0; i < count; i++) {
    // Attributes follow the head without a gap: k at 688, v at 984, b at 1280.
    unsigned char *attr = raw + 688 + 296 * i;
    std::memcpy(attr, fields[i].name, std::strlen(fields[i].name));
    std::memcpy(attr + 128, fields[i].name, std::strlen(fields[i].name));
    putU32(attr + 260, fields[i].size);
    putU32(attr + 264, 1);
    putU32(attr + 268, fields[i].type);
    putU32(attr + 272, 20140808);
    std::memcpy(attr + 288, &fields[i].attribute, 8);
  }
  // The cast needs the block aligned for the 64-bit members; new of an unsigned char array
  // provides that.
  const VaskObjDesc *built = reinterpret_cast<const VaskObjDesc *>(raw);

  for (const VaskObjDesc *desc : {built, fromCatalogue}) {
    SCOPED_TRACE(desc == built ? "built" : "catalogue");
    EXPECT_STREQ(desc->name, "online_tbl");
    EXPECT_EQ(desc->version, 20140808u);
    EXPECT_EQ(columnsOf(desc), (std::vector<std::string>{"k", "v", "b"}));
    EXPECT_EQ(getObjectKeyTypeOfDesc(desc), VASK_ELEM_STRING);
    EXPECT_EQ(getNoStructFieldNum(desc), 3u);
    EXPECT_EQ(isDbObjCaseSensitiveByDesc(desc), 1);
    EXPECT_EQ(isObjSupUpgradeAccessByDesc(desc), 0);
    for (const Field &field : fields) {
      SCOPED_TRACE(field.name);
      const VaskAttrDesc *attr = findAttrDescByAttrName(desc, field.name);
      ASSERT_NE(attr, nullptr);
      EXPECT_STREQ(attr->alias, field.name);
      EXPECT_EQ(getKemoCellType(attr->elemType), field.type);
      EXPECT_EQ(attr->elemSize, field.size);
      EXPECT_EQ(attr->elemCount, 1u);
      EXPECT_EQ(attr->version, 20140808u);
      EXPECT_EQ(attr->attribute, field.attribute);
    }
  }
  // Changes the byte behind the description's back: the next call must see it, since these
  // functions read the description they are given and keep nothing about it.
  raw[681] = 0;
  EXPECT_EQ(isDbObjCaseSensitiveByDesc(built), 0);
  EXPECT_EQ(findAttrDescByAttrName(built, "x"), nullptr);
}

TEST_F(VaskTest, ElementTypesMapToCellAndSqlTypes) {
  // The last two rows are the special ones. A struct (14) maps to the blob cell type 9. Code 11
  // names no element type, and its fallbacks differ: cell type 7 (UINT64) but SQL type BLOB.
  struct Case {
    uint32_t elemType;
    uint32_t cellType;
    const char *sqlType;
  } cases[] = {
      {0, 0, "INTEGER"}, {3, 3, "INTEGER"},   {7, 7, "INTEGER"}, {8, 8, "TEXT"},
      {9, 9, "BLOB"},    {10, 10, "INTEGER"}, {14, 9, "BLOB"},   {11, 7, "BLOB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.elemType);
    EXPECT_EQ(getKemoCellType(c.elemType), c.cellType);
    EXPECT_STREQ(getSqliteType(c.elemType), c.sqlType);
  }
}

TEST_F(VaskTest, TheShippedCatalogueDescribesTheSystemTypes) {
  vaskTestSetCataloguePath(KEMO_SHIPPED_CATALOGUE);
  // On failure this prints the last captured log line, which says where the load stopped. The
  // empty check keeps back() from being called on an empty vector.
  ASSERT_EQ(initVASKManager(), 0) << (logLines().empty() ? "" : logLines().back());
  struct Case {
    const char *type;
    int32_t priority;
    bool readCache, writeCache;
  } cases[] = {
      {"kemo_metadata", 0, true, true}, {"DLMDB", 1, true, true},
      {"cfg_database", 2, true, false}, {"kemo_vir_metadata", 2, true, false},
      {"test_p1_wc", 1, true, true},    {"test_p2", 2, false, false},
      {"test_p3_rc", 3, true, false},   {"test_p4_vir", 4, false, false},
      {"test_p5_rc", 5, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(getDbObjStartPriority(c.type), c.priority);
    EXPECT_EQ(isDbObjSupportReadCache(c.type), c.readCache);
    EXPECT_EQ(isDbObjSupportWriteCache(c.type), c.writeCache);
  }
  const VaskObjDesc *record = findObjectDescByObjName("db_instance_record");
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->mark, "kemo_metadata");
  // Names and order are compared in full, so adding, removing or moving a column of this table in
  // the shipped catalogue means updating this list.
  EXPECT_EQ(columnsOf(record),
            (std::vector<std::string>{"id", "db_store_type", "db_type", "db_file_name", "db_file_path",
                                      "paxos_log_file_name", "paxos_log_file_path", "import_seq",
                                      "is_support_export", "config_attribute"}));
  const VaskObjDesc *vir = findObjectDescByObjName("vir_db_record");
  ASSERT_NE(vir, nullptr);
  EXPECT_EQ(columnsOf(vir),
            (std::vector<std::string>{"dbid", "dbName", "status", "realDbId", "realDbName", "dbType", "sn"}));
  VaskDbTypeList list{};
  ASSERT_EQ(findAllDbTypeOfRealDb(&list), 0);
  EXPECT_EQ(typeNames(list), (std::vector<std::string>{"test_p4_vir", "test_vir"}));
  freeDbTypeList(&list);
  VaskObjDescList descs{};
  ASSERT_EQ(findObjectDescsByDbType("test_p4_vir", &descs), 0);
  // Must stop the test when the list is empty, because the next line reads entry 0. More tables
  // under this type are fine.
  ASSERT_GE(descs.count, 1u);
  EXPECT_EQ(descs.descs[0]->virDbFlag, 1);
  freeObjectDescList(&descs);
}

TEST_F(VaskTest, TheWriteCacheHookChangesOrAddsAType) {
  ASSERT_EQ(load(kCatalogue), 0);
  // Acts on what is loaded now, so it has to come after load; a later load would replace the
  // change.
  vaskTestSetSupportWriteCache("meta_t", false);
  EXPECT_FALSE(isDbObjSupportWriteCache("meta_t"));
  EXPECT_TRUE(isDbObjSupportReadCache("meta_t")) << "only the write cache changes";
  EXPECT_NE(findObjectDescByObjName("rec_tbl"), nullptr);
  vaskTestSetSupportWriteCache("hook_t", true);
  EXPECT_TRUE(isDbObjSupportWriteCache("hook_t"));
  // The hook gives a type it adds start priority 2.
  EXPECT_EQ(getDbObjStartPriority("hook_t"), 2);
  vaskTestReset();
  EXPECT_FALSE(isDbObjSupportWriteCache("hook_t"));
}

// Readers on other threads while the catalogue is loaded and freed again:
// each answer is the whole catalogue's or nothing's, never a mix.
TEST_F(VaskTest, ReadersSeeAWholeCatalogueOrNoneWhileItIsReplaced) {
  // Written once, before the threads start. The rounds below only read the file again, so each
  // load sees the same complete text.
  write(kCatalogue);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  // Each call is judged alone: vir_t has priority 4 or is unknown (-1), and the list has 4 types
  // or none. The two answers are not compared with each other, because the catalogue may be
  // swapped between the calls.
  auto reader = [&] {
    while (!stop.load()) {
      int32_t priority = getDbObjStartPriority("vir_t");
      if (priority != 4 && priority != -1) mixed++;
      VaskDbTypeList list{};
      if (findAllRegistedDbType(&list) != 0 || (list.count != 0 && list.count != 4)) mixed++;
      freeDbTypeList(&list);
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  for (int round = 0; round < 200; round++) {
    // EXPECT and not ASSERT: an ASSERT would return from the test while both threads are still
    // joinable, and their destructors would end the program.
    EXPECT_EQ(initVASKManager(), 0);
    EXPECT_EQ(kemoVASKExit(), 0);
  }
  // Set before the joins, as the readers loop until they see it. mixed is read only after both
  // have finished, so no late count is missed.
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
