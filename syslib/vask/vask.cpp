// Object descriptions of database types and tables (platform library). The
// catalogue file is parsed whole into a new catalogue record (types, and one
// description block per table in the layout of vask.h); only a catalogue
// without a bad line replaces the loaded one. Every call that looks at the
// loaded catalogue holds s_vask.lock; the descriptions handed out never
// change and are freed only with their catalogue, so they are read without it.
#include "syslib/vask/vask.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "syslib/slog/slog.h"

namespace {

// Turns a text catalogue into description blocks and answers lookups by database type, table and
// column. initVASKManager picks the path, drops what is loaded, reads the file and runs a Parser
// over it: a type line adds a TypeRecord, a table line opens a PendingTable, column lines fill it,
// and finishTable makes it a block at the next type or table line or at the end of the text.
// Lookups hand out pointers into those blocks, which end with the catalogue, while lists of type
// names are copies. Lists are released with the matching free function.
constexpr const char *kModule = "vask";
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kMaxFileBytes = 1u << 20;
constexpr size_t kMaxLineBytes = 1024;
// This limit and the two below are also written out as numbers in the error texts of onColumn, so
// a change here needs the same change there.
constexpr uint32_t kMaxAttrs = 1024;
constexpr uint64_t kMaxElemSize = 1u << 20;
constexpr uint64_t kMaxElemCount = 65535;
// Every table the server creates gets this column; a catalogue may not name it.
constexpr const char *kRecordVersionColumn = "kemo_resverved_version";

// One bit per property, so a type's flags combine in one word and a repeated flag can be noticed
// while parsing.
enum TypeFlag : uint32_t {
  FLAG_READ_CACHE = 1u << 0,
  FLAG_WRITE_CACHE = 1u << 1,
  FLAG_IMPORT_EXPORT = 1u << 2,
  FLAG_VIRTUAL_DB = 1u << 3,
  FLAG_REAL_DB = 1u << 4,
};

struct FlagWord {
  const char *word;
  uint32_t flag;
};
constexpr FlagWord kFlagWords[] = {
    {"read-cache", FLAG_READ_CACHE}, {"write-cache", FLAG_WRITE_CACHE}, {"import-export", FLAG_IMPORT_EXPORT},
    {"virtual-db", FLAG_VIRTUAL_DB}, {"real-db", FLAG_REAL_DB},
};

// Element type words; size 0: any size from 1 up, else exactly that size.
struct ElemWord {
  const char *word;
  uint32_t type;
  uint32_t size;
};
constexpr ElemWord kElemWords[] = {
    {"int8", VASK_ELEM_INT8, 1},     {"int16", VASK_ELEM_INT16, 2},      {"int32", VASK_ELEM_INT32, 4},
    {"int64", VASK_ELEM_INT64, 8},   {"uint8", VASK_ELEM_UINT8, 1},      {"uint16", VASK_ELEM_UINT16, 2},
    {"uint32", VASK_ELEM_UINT32, 4}, {"uint64", VASK_ELEM_UINT64, 8},    {"string", VASK_ELEM_STRING, 0},
    {"blob", VASK_ELEM_BLOB, 0},     {"uint64b", VASK_ELEM_UINT64_2, 8}, {"struct", VASK_ELEM_STRUCT, 0},
};

struct IndexWord {
  const char *word;
  uint32_t kind;
};
constexpr IndexWord kIndexWords[] = {
    {"none", VASK_INDEX_NONE},
    {"composite", VASK_INDEX_COMPOSITE},
    {"single", VASK_INDEX_SINGLE},
    {"unique", VASK_INDEX_UNIQUE},
};

// The blocks come from calloc, so they have to go back through free and not delete.
struct DescFree {
  void operator()(VaskObjDesc *desc) const { std::free(desc); }
};
using DescPtr = std::unique_ptr<VaskObjDesc, DescFree>;

// The table pointers do not own anything. They stay valid when the vectors grow, because each
// block is a separate allocation that does not move with its DescPtr.
struct TypeRecord {
  std::string name;
  uint8_t priority;
  uint32_t flags;
  std::vector<const VaskObjDesc *> tables;  // into Catalogue::descs, in file order
};

struct Catalogue {
  std::vector<TypeRecord> types;
  std::vector<DescPtr> descs;  // every table, in file order
};

// The lock guards both the loaded catalogue and, in test builds, the test path. It is not
// recursive, so code that holds it must not call another function here that takes it.
struct VaskState {
  std::mutex lock;
  std::unique_ptr<Catalogue> loaded;  // null: nothing loaded
#ifdef KEMO_TEST_HOOKS
  std::string testPath;
#endif
};
VaskState s_vask;

// ---- names and numbers ----------------------------------------------------------

bool isIdentifier(std::string_view word, size_t maxLength) {
  if (word.empty() || word.size() > maxLength) return false;
  for (size_t i = 0; i < word.size(); i++) {
    char c = word[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Decimal without sign or leading zeros; with hex, also "0x" and hex digits.
bool parseNumber(std::string_view word, uint64_t max, bool hex, uint64_t *out) {
  uint64_t base = 10;
  // A bare "0x" is too short for this branch and is then refused by the next one for its leading
  // zero. Zeros after the prefix are allowed, so 0x0010 reads as 16.
  if (hex && word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  } else if (word.size() > 1 && word[0] == '0') {
    return false;
  }
  // Twenty digits are enough for the largest 64-bit value in decimal.
  if (word.empty() || word.size() > 20) return false;
  uint64_t value = 0;
  for (char c : word) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Checks before multiplying, so value never wraps or passes max. With max 65535 and the word
    // 65536, value is 6553 at the last digit and (65535 - 6) / 10 is 6552, so the word is refused;
    // 65535 gives 6553 and passes. Testing digit against max first keeps the subtraction from
    // wrapping when max is small, such as the digit 6 with max 5.
    if (digit > max || value > (max - digit) / base) return false;
    value = value * base + digit;
  }
  *out = value;
  return true;
}

// The name in a fixed name field, which may fill the field without a NUL.
std::string_view fieldName(const char *field, size_t size) { return {field, strnlen(field, size)}; }

// The comparison is exact, including case. A null name matches nothing.
bool nameIs(const char *field, size_t size, const char *name) {
  return name != nullptr && fieldName(field, size) == std::string_view(name);
}

void copyName(char *field, std::string_view name) {
  // Names were checked shorter than their field; the field is zero-filled.
  std::memcpy(field, name.data(), name.size());
}

// ---- the parser -------------------------------------------------------------------

struct Option {
  const char *key;
  bool required;
  bool seen;
  std::string_view value;
};

// A table whose column lines are still being read. It keeps the line of its table record because
// faults found only once the columns are known, such as a missing key column, are reported there.
struct PendingTable {
  uint32_t line;
  std::string name;
  std::string keyName;
  uint32_t version;
  bool caseSensitive;
  bool upgradeAccess;
  std::vector<VaskAttrDesc> attrs;
};

// Holds the position and the open table while a text is read. parse does not reset the line count
// or the header mark, so each text needs a fresh Parser.
class Parser {
 public:
  // Parses the whole text into *out. False with the line and the reason.
  bool parse(std::string_view text, Catalogue *out, uint32_t *badLine, std::string *reason);

 private:
  bool fail(uint32_t line, std::string reason) {
    m_badLine = line;
    m_reason = std::move(reason);
    return false;
  }
  bool takeOptions(const std::vector<std::string_view> &words, Option *options, size_t count);
  bool onLine(const std::vector<std::string_view> &words);
  bool onType(const std::vector<std::string_view> &words);
  bool onTable(const std::vector<std::string_view> &words);
  bool onColumn(const std::vector<std::string_view> &words);
  bool finishTable();

  Catalogue *m_out = nullptr;
  uint32_t m_line = 0;
  bool m_sawHeader = false;
  bool m_hasTable = false;
  PendingTable m_table;
  uint32_t m_badLine = 0;
  std::string m_reason;
};

bool Parser::parse(std::string_view text, Catalogue *out, uint32_t *badLine, std::string *reason) {
  m_out = out;
  bool ok = true;
  size_t at = 0;
  while (ok && at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Steps past the newline, or to the end when the last line has none. A final newline therefore
    // does not produce an extra empty line.
    at = end == std::string_view::npos ? text.size() : end + 1;
    m_line++;
    if (line.size() > kMaxLineBytes) {
      ok = fail(m_line, "line longer than " + std::to_string(kMaxLineBytes) + " bytes");
      break;
    }
    std::vector<std::string_view> words;
    size_t i = 0;
    while (ok && i < line.size()) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == ' ' || c == '\t') {
        i++;
        continue;
      }
      // Words end at the first byte outside printable ASCII, and the next pass reports that byte
      // here. A carriage return is such a byte, so a file with CRLF line ends fails with byte 13.
      // Comment lines are checked as well, since they are recognised only after splitting.
      if (c < 0x20 || c >= 0x7f) {
        ok = fail(m_line, "byte " + std::to_string(c) + " is not printable ASCII");
        break;
      }
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' &&
             static_cast<unsigned char>(line[i]) >= 0x20 && static_cast<unsigned char>(line[i]) < 0x7f) {
        i++;
      }
      words.push_back(line.substr(start, i - start));
    }
    // Only a first word that begins with # makes a comment; after other words it is ordinary text.
    if (!ok || words.empty() || words[0][0] == '#') continue;
    ok = onLine(words);
  }
  if (ok && !m_sawHeader) ok = fail(m_line, "no \"catalogue 1\" line");
  // No further record closes the last table, so the end of the text has to.
  if (ok && m_hasTable) ok = finishTable();
  if (!ok) {
    *badLine = m_badLine;
    *reason = m_reason;
  }
  return ok;
}

bool Parser::onLine(const std::vector<std::string_view> &words) {
  // Blank and comment lines do not reach this method, so they may stand before the header. Until
  // the header has been accepted no other record is looked at.
  if (!m_sawHeader) {
    if (words.size() != 2 || words[0] != "catalogue")
      return fail(m_line, "the first line must be \"catalogue 1\"");
    uint64_t version = 0;
    if (!parseNumber(words[1], UINT32_MAX, false, &version) || version != kFormatVersion) {
      return fail(m_line, "unknown catalogue format \"" + std::string(words[1]) + "\"");
    }
    m_sawHeader = true;
    return true;
  }
  if (words[0] == "type") return onType(words);
  if (words[0] == "table") return onTable(words);
  if (words[0] == "column") return onColumn(words);
  return fail(m_line, "unknown record \"" + std::string(words[0]) + "\"");
}

// words[2...] as key=value options: each known key at most once, the
// required ones present.
bool Parser::takeOptions(const std::vector<std::string_view> &words, Option *options, size_t count) {
  for (size_t w = 2; w < words.size(); w++) {
    // Splits at the first equals sign, so a further one stays in the value: "key=a=b" gives the
    // value "a=b".
    size_t eq = words[w].find('=');
    if (eq == std::string_view::npos)
      return fail(m_line, "\"" + std::string(words[w]) + "\" is not key=value");
    std::string_view key = words[w].substr(0, eq);
    Option *option = nullptr;
    for (size_t o = 0; o < count; o++) {
      if (key == options[o].key) option = &options[o];
    }
    if (option == nullptr) return fail(m_line, "unknown key \"" + std::string(key) + "\"");
    if (option->seen) return fail(m_line, "key \"" + std::string(key) + "\" given twice");
    option->seen = true;
    option->value = words[w].substr(eq + 1);
    if (option->value.empty()) return fail(m_line, "key \"" + std::string(key) + "\" has no value");
  }
  for (size_t o = 0; o < count; o++) {
    if (options[o].required && !options[o].seen) {
      return fail(m_line, std::string("missing key \"") + options[o].key + "\"");
    }
  }
  return true;
}

bool Parser::onType(const std::vector<std::string_view> &words) {
  // The open table must be finished before the new type is added, because finishTable attaches it
  // to the last type in the list.
  if (m_hasTable && !finishTable()) return false;
  if (words.size() < 2 || !isIdentifier(words[1], VASK_DB_TYPE_LEN - 1)) {
    return fail(m_line, "type needs a name of 1-31 letters, digits and _");
  }
  for (const TypeRecord &type : m_out->types) {
    if (type.name == words[1]) return fail(m_line, "type \"" + std::string(words[1]) + "\" declared twice");
  }
  // takeOptions matches by key, but the code below reads the results by position, so the order
  // here and the indexes must agree.
  Option options[] = {{"priority", true, false, {}}, {"flags", false, false, {}}};
  if (!takeOptions(words, options, 2)) return false;
  uint64_t priority = 0;
  if (!parseNumber(options[0].value, VASK_MAX_START_PRIORITY, false, &priority)) {
    return fail(m_line, "priority must be 0-5");
  }
  uint32_t flags = 0;
  // "none" counts only as the whole value. Inside a list it is an unknown flag.
  if (options[1].seen && options[1].value != "none") {
    std::string_view rest = options[1].value;
    while (true) {
      // Takes one word per pass. For "read-cache,real-db" the comma is at 10, the first pass sets
      // bit 0, the second finds no comma and sets bit 4, giving 17. A doubled or trailing comma
      // leaves an empty word, which matches no flag and is refused.
      size_t comma = rest.find(',');
      std::string_view word = rest.substr(0, comma);
      uint32_t flag = 0;
      for (const FlagWord &known : kFlagWords) {
        if (word == known.word) flag = known.flag;
      }
      if (flag == 0) return fail(m_line, "unknown flag \"" + std::string(word) + "\"");
      if ((flags & flag) != 0) return fail(m_line, "flag \"" + std::string(word) + "\" given twice");
      flags |= flag;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  m_out->types.push_back({std::string(words[1]), static_cast<uint8_t>(priority), flags, {}});
  return true;
}

bool Parser::onTable(const std::vector<std::string_view> &words) {
  // Finishing the previous table first puts it among the descriptions, so the duplicate check
  // below sees it as well.
  if (m_hasTable && !finishTable()) return false;
  if (m_out->types.empty()) return fail(m_line, "table before any type");
  if (words.size() < 2 || !isIdentifier(words[1], VASK_NAME_LEN - 1)) {
    return fail(m_line, "table needs a name of 1-127 letters, digits and _");
  }
  // Looks through the tables of every type, not just the current one, since findTable searches by
  // table name alone.
  for (const DescPtr &desc : m_out->descs) {
    if (nameIs(desc->name, VASK_NAME_LEN, std::string(words[1]).c_str())) {
      return fail(m_line, "table \"" + std::string(words[1]) + "\" declared twice");
    }
  }
  Option options[] = {{"key", true, false, {}},
                      {"case", false, false, {}},
                      {"version", false, false, {}},
                      {"upgrade-access", false, false, {}}};
  if (!takeOptions(words, options, 4)) return false;
  // Replaces the whole pending table, so no column of the previous one remains. It also sets the
  // defaults: case sensitive, version VASK_DESC_VERSION and no upgrade access. Whether the key
  // names a real column can be told only in finishTable.
  m_table = PendingTable{
      m_line, std::string(words[1]), std::string(options[0].value), VASK_DESC_VERSION, true, false, {}};
  if (!isIdentifier(options[0].value, VASK_NAME_LEN - 1)) return fail(m_line, "bad key column name");
  if (options[1].seen) {
    if (options[1].value != "sensitive" && options[1].value != "insensitive") {
      return fail(m_line, "case must be sensitive or insensitive");
    }
    m_table.caseSensitive = options[1].value == "sensitive";
  }
  uint64_t version = VASK_DESC_VERSION;
  if (options[2].seen && !parseNumber(options[2].value, UINT32_MAX, false, &version)) {
    return fail(m_line, "version must be a number 0-4294967295");
  }
  m_table.version = static_cast<uint32_t>(version);
  if (options[3].seen) {
    if (options[3].value != "yes" && options[3].value != "no")
      return fail(m_line, "upgrade-access must be yes or no");
    m_table.upgradeAccess = options[3].value == "yes";
  }
  // Set last, so a table line that was refused never leaves a table open for columns.
  m_hasTable = true;
  return true;
}

bool Parser::onColumn(const std::vector<std::string_view> &words) {
  if (!m_hasTable) return fail(m_line, "column before any table");
  if (words.size() < 2 || !isIdentifier(words[1], VASK_NAME_LEN - 1)) {
    return fail(m_line, "column needs a name of 1-127 letters, digits and _");
  }
  if (words[1] == kRecordVersionColumn) return fail(m_line, "column name reserved for the record version");
  for (const VaskAttrDesc &attr : m_table.attrs) {
    if (nameIs(attr.name, VASK_NAME_LEN, std::string(words[1]).c_str())) {
      return fail(m_line, "column \"" + std::string(words[1]) + "\" declared twice in the table");
    }
  }
  if (m_table.attrs.size() >= kMaxAttrs) return fail(m_line, "more than 1024 columns in the table");
  Option options[] = {{"type", true, false, {}},    {"size", true, false, {}},   {"count", false, false, {}},
                      {"attr", false, false, {}},   {"index", false, false, {}}, {"alias", false, false, {}},
                      {"version", false, false, {}}};
  if (!takeOptions(words, options, 7)) return false;
  // The zero fill supplies the NUL after the names copied in and the value 0 for an attr that is
  // not given.
  VaskAttrDesc attr{};
  copyName(attr.name, words[1]);
  const ElemWord *elem = nullptr;
  for (const ElemWord &known : kElemWords) {
    if (options[0].value == known.word) elem = &known;
  }
  if (elem == nullptr) return fail(m_line, "unknown element type \"" + std::string(options[0].value) + "\"");
  attr.elemType = elem->type;
  uint64_t number = 0;
  if (!parseNumber(options[1].value, kMaxElemSize, false, &number) || number == 0) {
    return fail(m_line, "size must be a number 1-1048576");
  }
  // Types with a fixed width must state exactly that width: int32 with size 4 passes, with size 8
  // it is refused. A string may have any size within the limit.
  if (elem->size != 0 && number != elem->size) {
    return fail(m_line,
                "an element of type " + std::string(elem->word) + " has size " + std::to_string(elem->size));
  }
  attr.elemSize = static_cast<uint32_t>(number);
  attr.elemCount = 1;
  if (options[2].seen) {
    if (!parseNumber(options[2].value, kMaxElemCount, false, &number) || number == 0) {
      return fail(m_line, "count must be a number 1-65535");
    }
    attr.elemCount = static_cast<uint32_t>(number);
  }
  // The only option that accepts hex, and the only one that may use all 64 bits.
  if (options[3].seen && !parseNumber(options[3].value, UINT64_MAX, true, &attr.attribute)) {
    return fail(m_line, "attr must be a decimal or 0x hex 64-bit number");
  }
  if (options[4].seen) {
    bool known = false;
    for (const IndexWord &index : kIndexWords) {
      if (options[4].value == index.word) {
        attr.indexKind = index.kind;
        known = true;
      }
    }
    if (!known) return fail(m_line, "index must be none, composite, single or unique");
    if (attr.indexKind != VASK_INDEX_NONE && attr.elemType == VASK_ELEM_STRUCT) {
      return fail(m_line, "a struct column holds no column to index");
    }
  }
  // Without an alias the column's own name is used, so the alias field is never empty.
  std::string_view alias = options[5].seen ? options[5].value : words[1];
  if (!isIdentifier(alias, VASK_NAME_LEN - 1)) return fail(m_line, "bad alias name");
  copyName(attr.alias, alias);
  // A column without a version takes its table's. parseNumber writes number only when it succeeds,
  // so this default holds if the option is absent.
  number = m_table.version;
  if (options[6].seen && !parseNumber(options[6].value, UINT32_MAX, false, &number)) {
    return fail(m_line, "version must be a number 0-4294967295");
  }
  attr.version = static_cast<uint32_t>(number);
  m_table.attrs.push_back(attr);
  return true;
}

// The pending table, checked as a whole, becomes a description of its type.
bool Parser::finishTable() {
  // Cleared before the checks, so the table counts as closed even when one of them fails.
  m_hasTable = false;
  const PendingTable &table = m_table;
  if (table.attrs.empty()) return fail(table.line, "table \"" + table.name + "\" has no column");
  const VaskAttrDesc *key = nullptr;
  for (const VaskAttrDesc &attr : table.attrs) {
    if (nameIs(attr.name, VASK_NAME_LEN, table.keyName.c_str())) key = &attr;
  }
  if (key == nullptr) {
    return fail(table.line, "key \"" + table.keyName + "\" is not a column of table \"" + table.name + "\"");
  }
  // A key has to be a single value, so neither a struct nor an array of elements can serve.
  if (key->elemType == VASK_ELEM_STRUCT || key->elemCount != 1) {
    return fail(table.line, "key \"" + table.keyName + "\" must be one element of a column type");
  }
  uint32_t count = static_cast<uint32_t>(table.attrs.size());
  // One zeroed block holds the header and all count columns, so a single free releases the
  // description. The zeros also terminate the names copied below.
  DescPtr desc(static_cast<VaskObjDesc *>(std::calloc(1, vaskObjDescSize(count))));
  if (!desc) return fail(table.line, "out of memory");
  TypeRecord &type = m_out->types.back();
  copyName(desc->mark, type.name);
  copyName(desc->name, table.name);
  desc->version = table.version;
  copyName(desc->keyName, table.keyName);
  desc->attrNum = count;
  desc->virDbFlag = (type.flags & FLAG_VIRTUAL_DB) != 0 ? 1 : 0;
  desc->caseSensitive = table.caseSensitive ? 1 : 0;
  desc->upgradeAccess = table.upgradeAccess ? 1 : 0;
  for (uint32_t i = 0; i < count; i++) {
    *vaskAttrAt(desc.get(), i) = table.attrs[i];
  }
  // The raw pointer is taken before the move below empties desc. Both refer to the same block, and
  // the catalogue keeps the ownership.
  type.tables.push_back(desc.get());
  m_out->descs.push_back(std::move(desc));
  return true;
}

// ---- loading ----------------------------------------------------------------------

std::string cataloguePath() {
#ifdef KEMO_TEST_HOOKS
  {
    // A path set by a test wins over the environment variable, which in turn wins over the
    // built-in path. Because the lock is taken here, initVASKManager must call this before it
    // holds the lock itself.
    std::lock_guard<std::mutex> guard(s_vask.lock);
    if (!s_vask.testPath.empty()) return s_vask.testPath;
  }
  const char *env = std::getenv("KEMO_TEST_VASK_CATALOGUE");
  if (env != nullptr && env[0] != '\0') return env;
#endif
  return VASK_CATALOGUE_PATH;
}

// The whole file, at most kMaxFileBytes. False with a reason.
bool readCatalogueFile(const std::string &path, std::string *text, std::string *reason) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *reason = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  // One byte more than the limit, so that a file of exactly 1048576 bytes can be told from a
  // larger one: the first reads 1048576 bytes and is accepted, the second fills the buffer with
  // 1048577 and is refused.
  text->assign(kMaxFileBytes + 1, '\0');
  size_t length = std::fread(text->data(), 1, text->size(), file);
  // fread reports a short count both at the end of the file and on an error, so the error mark is
  // read before the file is closed.
  bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) {
    *reason = "read error";
    return false;
  }
  if (length > kMaxFileBytes) {
    *reason = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  text->resize(length);
  return true;
}

// Writes flags back in the words of the catalogue, in table order: 17 becomes "read-cache,real-db"
// and 0 becomes "none".
std::string flagText(uint32_t flags) {
  std::string text;
  for (const FlagWord &known : kFlagWords) {
    if ((flags & known.flag) != 0) text += (text.empty() ? "" : ",") + std::string(known.word);
  }
  return text.empty() ? "none" : text;
}

// The caller must hold s_vask.lock and keep it while using the result, because the record goes
// away with the catalogue. Null arguments and unknown names both give null.
const TypeRecord *findType(const Catalogue *catalogue, const char *dbType) {
  if (catalogue == nullptr || dbType == nullptr) return nullptr;
  for (const TypeRecord &type : catalogue->types) {
    if (type.name == dbType) return &type;
  }
  return nullptr;
}

const VaskObjDesc *findTable(const Catalogue *catalogue, const char *name) {
  if (catalogue == nullptr || name == nullptr) return nullptr;
  for (const DescPtr &desc : catalogue->descs) {
    if (nameIs(desc->name, VASK_NAME_LEN, name)) return desc.get();
  }
  return nullptr;
}

// An unknown type, a null name and an empty catalogue all answer false, so the caller cannot tell
// them from a type without the flag.
bool typeHasFlag(const char *dbType, uint32_t flag) {
  std::lock_guard<std::mutex> guard(s_vask.lock);
  const Catalogue *catalogue = s_vask.loaded.get();
  const TypeRecord *type = findType(catalogue, dbType);
  return type != nullptr && (type->flags & flag) != 0;
}

template <typename Pick>
int32_t listTypes(VaskDbTypeList *list, Pick pick) {
  if (list == nullptr) return -1;
  *list = VaskDbTypeList{0, nullptr};
  std::lock_guard<std::mutex> guard(s_vask.lock);
  const Catalogue *catalogue = s_vask.loaded.get();
  if (catalogue == nullptr || catalogue->types.empty()) return 0;
  // Room for every type, since the number picked is not known yet. If pick accepts none, count is
  // 0 but the array exists and still has to be freed.
  list->names = static_cast<VaskDbTypeName *>(std::calloc(catalogue->types.size(), sizeof(VaskDbTypeName)));
  if (list->names == nullptr) {
    SLOG(kModule, LOG_ERR, "vask: out of memory listing database types");
    return -1;
  }
  for (const TypeRecord &type : catalogue->types) {
    if (pick(type)) copyName(list->names[list->count++], type.name);
  }
  return 0;
}

// A caller-owned array of count pointers, or null (logged) when memory runs out.
template <typename T>
const T **allocPointers(size_t count) {
  // Null here means that nothing is needed and is not logged, so callers must look at the count
  // before they treat null as a failure.
  if (count == 0) return nullptr;
  auto **array = static_cast<const T **>(std::calloc(count, sizeof(const T *)));
  if (array == nullptr) SLOG(kModule, LOG_ERR, "vask: out of memory listing descriptions");
  return array;
}

}  // namespace

// Loads the catalogue and returns 0, or logs the reason and returns -1. Descriptions obtained
// earlier must not be used once this is called, since the old catalogue is released before the new
// file is even opened.
int32_t initVASKManager(void) {
  std::string path = cataloguePath();
  (void)kemoVASKExit();  // a failed load leaves nothing loaded
  std::string text;
  std::string reason;
  if (!readCatalogueFile(path, &text, &reason)) {
    SLOG(kModule, LOG_ERR, "vask: catalogue %s: %s; nothing loaded", path.c_str(), reason.c_str());
    return -1;
  }
  auto catalogue = std::make_unique<Catalogue>();
  uint32_t badLine = 0;
  Parser parser;
  if (!parser.parse(text, catalogue.get(), &badLine, &reason)) {
    SLOG(kModule, LOG_ERR, "vask: catalogue %s line %u: %s; nothing loaded", path.c_str(), badLine,
         reason.c_str());
    return -1;
  }
  for (const TypeRecord &type : catalogue->types) {
    SLOG(kModule, LOG_INFO, "vask: type %s priority %u flags %s tables %zu", type.name.c_str(), type.priority,
         flagText(type.flags).c_str(), type.tables.size());
  }
  SLOG(kModule, LOG_INFO, "vask: catalogue %s loaded: %zu types, %zu tables", path.c_str(),
       catalogue->types.size(), catalogue->descs.size());
  // Reading and parsing ran without the lock, so lookups from other threads were not held up;
  // until this point they find nothing loaded. Only the hand-over needs the lock.
  std::lock_guard<std::mutex> guard(s_vask.lock);
  s_vask.loaded = std::move(catalogue);
  return 0;
}

// Frees the catalogue and with it every description and column pointer handed out. With nothing
// loaded it changes nothing and still returns 0.
int32_t kemoVASKExit(void) {
  std::lock_guard<std::mutex> guard(s_vask.lock);
  s_vask.loaded.reset();
  return 0;
}

// The pointer outlives the lock taken here and stays good until the catalogue is dropped, so the
// caller must not free it.
const VaskObjDesc *findObjectDescByObjName(const char *objName) {
  std::lock_guard<std::mutex> guard(s_vask.lock);
  const Catalogue *catalogue = s_vask.loaded.get();
  return findTable(catalogue, objName);
}

// An unknown type gives -1, a known type without tables gives 0 and an empty list. The caller owns
// the array and releases it with freeObjectDescList, but the descriptions in it remain the
// catalogue's.
int32_t findObjectDescsByDbType(const char *dbType, VaskObjDescList *list) {
  if (list == nullptr) return -1;
  *list = VaskObjDescList{0, nullptr};
  std::lock_guard<std::mutex> guard(s_vask.lock);
  const Catalogue *catalogue = s_vask.loaded.get();
  const TypeRecord *type = findType(catalogue, dbType);
  if (type == nullptr) return -1;
  if (type->tables.empty()) return 0;
  list->descs = allocPointers<VaskObjDesc>(type->tables.size());
  if (list->descs == nullptr) return -1;
  for (const VaskObjDesc *desc : type->tables) list->descs[list->count++] = desc;
  return 0;
}

int32_t findObjectDescsByDbTypeAndTableName(const char *dbType, const char *tableName,
                                            const VaskObjDesc **desc) {
  if (desc == nullptr) return -1;
  *desc = nullptr;
  std::lock_guard<std::mutex> guard(s_vask.lock);
  const Catalogue *catalogue = s_vask.loaded.get();
  const TypeRecord *type = findType(catalogue, dbType);
  if (type == nullptr || tableName == nullptr) return -1;
  // Searches only the tables of this type, so a table that exists under another type is not found.
  for (const VaskObjDesc *table : type->tables) {
    if (nameIs(table->name, VASK_NAME_LEN, tableName)) {
      *desc = table;
      return 0;
    }
  }
  return -1;
}

void freeObjectDescList(VaskObjDescList *list) {
  if (list == nullptr) return;
  std::free(list->descs);
  *list = VaskObjDescList{0, nullptr};
}

// Searches by column name, not by alias. It takes no lock, so the caller must see to it that the
// catalogue stays loaded.
const VaskAttrDesc *findAttrDescByAttrName(const VaskObjDesc *desc, const char *attrName) {
  if (desc == nullptr || attrName == nullptr) return nullptr;
  for (uint32_t i = 0; i < desc->attrNum; i++) {
    const VaskAttrDesc *attr = vaskAttrAt(desc, i);
    if (nameIs(attr->name, VASK_NAME_LEN, attrName)) return attr;
  }
  return nullptr;
}

// Walks the columns: null for cur gives the first one, and null comes back after the last.
const VaskAttrDesc *getNextAttrDesc(const VaskObjDesc *desc, const VaskAttrDesc *cur) {
  if (desc == nullptr || desc->attrNum == 0) return nullptr;
  if (cur == nullptr) return vaskAttrAt(desc, 0);
  // Works on addresses as integers, so a cur that is no column of desc can be turned down without
  // comparing unrelated pointers. With three columns, the third lies two sizes from the first,
  // next becomes 3, and the walk ends.
  uintptr_t first = reinterpret_cast<uintptr_t>(vaskAttrAt(desc, 0));
  uintptr_t at = reinterpret_cast<uintptr_t>(cur);
  if (at < first || (at - first) % sizeof(VaskAttrDesc) != 0) return nullptr;
  uintptr_t next = (at - first) / sizeof(VaskAttrDesc) + 1;
  return next < desc->attrNum ? vaskAttrAt(desc, static_cast<uint32_t>(next)) : nullptr;
}

// Splits the indexed columns of a table into members of the composite index and columns with an
// index of their own, both in column order. It counts first and fills afterwards, so each array
// has exactly the size needed: composite, none, unique, composite gives 2 and 1.
int32_t getIndexAttrByobjName(const char *objName, VaskAttrDescList *composite, VaskAttrDescList *others) {
  if (composite == nullptr || others == nullptr) return -1;
  *composite = VaskAttrDescList{0, nullptr};
  *others = VaskAttrDescList{0, nullptr};
  std::lock_guard<std::mutex> guard(s_vask.lock);
  const Catalogue *catalogue = s_vask.loaded.get();
  const VaskObjDesc *desc = findTable(catalogue, objName);
  if (desc == nullptr) return -1;
  size_t members = 0;
  size_t own = 0;
  for (uint32_t i = 0; i < desc->attrNum; i++) {
    uint32_t kind = vaskAttrAt(desc, i)->indexKind;
    members += kind == VASK_INDEX_COMPOSITE ? 1 : 0;
    own += (kind == VASK_INDEX_SINGLE || kind == VASK_INDEX_UNIQUE) ? 1 : 0;
  }
  composite->attrs = allocPointers<VaskAttrDesc>(members);
  others->attrs = allocPointers<VaskAttrDesc>(own);
  // Either array may have been allocated when the other failed, so both are released and the
  // caller gets two empty lists.
  if ((members != 0 && composite->attrs == nullptr) || (own != 0 && others->attrs == nullptr)) {
    freeAttrDescList(composite);
    freeAttrDescList(others);
    return -1;
  }
  for (uint32_t i = 0; i < desc->attrNum; i++) {
    const VaskAttrDesc *attr = vaskAttrAt(desc, i);
    if (attr->indexKind == VASK_INDEX_COMPOSITE) {
      composite->attrs[composite->count++] = attr;
    } else if (attr->indexKind == VASK_INDEX_SINGLE || attr->indexKind == VASK_INDEX_UNIQUE) {
      others->attrs[others->count++] = attr;
    }
  }
  return 0;
}

void freeAttrDescList(VaskAttrDescList *list) {
  if (list == nullptr) return;
  std::free(list->attrs);
  *list = VaskAttrDescList{0, nullptr};
}

int32_t getObjectKeyTypeOfDesc(const VaskObjDesc *desc) {
  if (desc == nullptr) return -1;
  // The name field may be full without a NUL, so it is copied into a string before it is passed on
  // as a C string.
  std::string keyName(fieldName(desc->keyName, VASK_NAME_LEN));
  const VaskAttrDesc *key = findAttrDescByAttrName(desc, keyName.c_str());
  return key != nullptr ? static_cast<int32_t>(key->elemType) : -1;
}

// Codes up to VASK_ELEM_UINT64_2 pass unchanged, a struct is stored as a blob and any other code
// becomes VASK_ELEM_UINT64. The test depends on the numeric order of the element codes.
uint32_t getKemoCellType(uint32_t elemType) {
  if (elemType <= VASK_ELEM_UINT64_2) return elemType;
  return elemType == VASK_ELEM_STRUCT ? static_cast<uint32_t>(VASK_ELEM_BLOB)
                                      : static_cast<uint32_t>(VASK_ELEM_UINT64);
}

// Gives the column type as a constant string that must not be freed. Codes that are neither
// integers nor strings, unknown ones included, come out as BLOB.
const char *getSqliteType(uint32_t elemType) {
  if (elemType <= VASK_ELEM_UINT64 || elemType == VASK_ELEM_UINT64_2) return "INTEGER";
  return elemType == VASK_ELEM_STRING ? "TEXT" : "BLOB";
}

// Counts columns, not elements: a column with count 10 adds one.
uint32_t getNoStructFieldNum(const VaskObjDesc *desc) {
  if (desc == nullptr) return 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < desc->attrNum; i++) {
    count += vaskAttrAt(desc, i)->elemType != VASK_ELEM_STRUCT ? 1 : 0;
  }
  return count;
}

// Three answers: 1, 0, or -1 for a null description. Compare with 1, since -1 also counts as true
// in a condition.
int32_t isDbObjCaseSensitiveByDesc(const VaskObjDesc *desc) {
  if (desc == nullptr) return -1;
  return desc->caseSensitive == 1 ? 1 : 0;
}

int32_t isObjSupUpgradeAccessByDesc(const VaskObjDesc *desc) {
  if (desc == nullptr) return -1;
  return desc->upgradeAccess == 1 ? 1 : 0;
}

bool isDbObjSupportReadCache(const char *dbType) { return typeHasFlag(dbType, FLAG_READ_CACHE); }

bool isDbObjSupportWriteCache(const char *dbType) { return typeHasFlag(dbType, FLAG_WRITE_CACHE); }

bool isDbObjSupportImportExport(const char *dbType) { return typeHasFlag(dbType, FLAG_IMPORT_EXPORT); }

// 0 is a valid priority, so only -1 means that the type is unknown or nothing is loaded.
int32_t getDbObjStartPriority(const char *dbType) {
  std::lock_guard<std::mutex> guard(s_vask.lock);
  const Catalogue *catalogue = s_vask.loaded.get();
  const TypeRecord *type = findType(catalogue, dbType);
  return type != nullptr ? type->priority : -1;
}

int32_t isDBTypeExist(const char *dbType) {
  std::lock_guard<std::mutex> guard(s_vask.lock);
  const Catalogue *catalogue = s_vask.loaded.get();
  return findType(catalogue, dbType) != nullptr ? 1 : 0;
}

int32_t findAllRegistedDbType(VaskDbTypeList *list) {
  return listTypes(list, [](const TypeRecord &) { return true; });
}

// A priority that no type has is not an error; the result is 0 with a count of 0.
int32_t findAllRegistedDbTypeByPriority(uint8_t priority, VaskDbTypeList *list) {
  return listTypes(list, [priority](const TypeRecord &type) { return type.priority == priority; });
}

int32_t findAllDbTypeOfRealDb(VaskDbTypeList *list) {
  return listTypes(list, [](const TypeRecord &type) { return (type.flags & FLAG_REAL_DB) != 0; });
}

// Empties the list after freeing, so a second call on the same list does nothing.
void freeDbTypeList(VaskDbTypeList *list) {
  if (list == nullptr) return;
  std::free(list->names);
  *list = VaskDbTypeList{0, nullptr};
}

#ifdef KEMO_TEST_HOOKS
// Takes effect at the next initVASKManager. Null clears the path, which brings the environment
// variable and the built-in path back into play.
void vaskTestSetCataloguePath(const char *path) {
  std::lock_guard<std::mutex> guard(s_vask.lock);
  s_vask.testPath = path != nullptr ? path : "";
}

void vaskTestSetSupportWriteCache(const char *dbType, bool support) {
  // The name later goes through copyName into a fixed field, so it has to meet the same length
  // rule as a parsed one.
  if (dbType == nullptr || !isIdentifier(dbType, VASK_DB_TYPE_LEN - 1)) return;
  std::lock_guard<std::mutex> guard(s_vask.lock);
  if (s_vask.loaded == nullptr) s_vask.loaded = std::make_unique<Catalogue>();
  TypeRecord *type = nullptr;
  for (TypeRecord &known : s_vask.loaded->types) {
    if (known.name == dbType) type = &known;
  }
  if (type == nullptr) {
    // A type added this way has priority 2, no flags and no tables. The pointer is taken after the
    // insertion, because growing the vector may move its records.
    s_vask.loaded->types.push_back({dbType, 2, 0, {}});
    type = &s_vask.loaded->types.back();
  }
  uint32_t flag = FLAG_WRITE_CACHE;
  type->flags = support ? (type->flags | flag) : (type->flags & ~flag);
}

// Drops the catalogue and the test path but leaves the environment variable as it is.
void vaskTestReset(void) {
  std::lock_guard<std::mutex> guard(s_vask.lock);
  s_vask.loaded.reset();
  s_vask.testPath.clear();
}
#endif
