// Command lines of kemo-client's request commands into requests, and requests
// into payloads through the messaging writers. One row of s_kinds per kind:
// its message opcode, its parser and its builder. No state of its own (a
// write transaction's serial id takes the messaging layer's counter); any
// thread.
#include "tools/client/requests.h"

#include "messaging/dbctl_payload.h"
#include "messaging/name_check.h"
#include "messaging/pub_payload.h"
#include "messaging/set_payload.h"
#include "syslib/boundstr/boundstr.h"
#include "tools/client/value_text.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// Names go into fixed fields: a database name into 32 bytes, a table name
// into a 64-byte slot of the write transaction's table list; column names
// and aliases are not path components but fit the 128-byte name fields.
constexpr size_t kTableNameSize = SET_TABLE_NAME_SIZE;
constexpr size_t kColumnNameSize = KEMO_NAME_TABLE_FIELD;
// Takes the place of the alias when count= or count-distinct= has no ":ALIAS" part.
constexpr const char *kDefaultAlias = "count";

// Message opcodes of the requests whose payload module has no operation of
// the same number.
constexpr uint64_t kMsgScan = 25;
constexpr uint64_t kMsgSet = 45;
constexpr uint64_t kMsgSession = 66;

// The words of one command line and where the parse stands.
struct Parser {
  int argc;
  // The request keeps pointers straight into these words (names, paths, table names), so argv must
  // live at least as long as the request.
  const char *const *argv;
  ClientRequest *req;
  // Receives the failure message. A size of 0 means that no message is wanted, and the buffer is
  // then not touched.
  char *err;
  size_t errSize;
};

int fail(Parser &p, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Returns -1 in every case, so a parser can report and leave in one statement with return
// fail(...).
int fail(Parser &p, const char *format, ...) {
  // With a size of 0 the bound errSize - 1 below would wrap around to a huge value.
  if (p.errSize > 0) {
    va_list ap;
    va_start(ap, format);
    vsnprintf_s(p.err, p.errSize, p.errSize - 1, format, ap);
    va_end(ap);
  }
  return -1;
}

// A failure that names word i (0-based; printed from 1), cut so that any
// word fits the message.
int failWord(Parser &p, int i, const char *reason) {
  // Words count from the first one after the command: a bad argv[0] is reported as word 1. The
  // caller's text is cut to 40 bytes so that the reason after it still has room.
  return fail(p, "word %d \"%.40s\": %s", i + 1, p.argv[i], reason);
}

// The rest of word after prefix, or null when it does not start with it.
const char *after(const char *word, const char *prefix) {
  // "view=cfg" with prefix "view=" gives "cfg", and "view=" alone gives an empty string, not null.
  // Callers therefore see an empty value as present and leave its refusal to the check that
  // follows.
  size_t n = strlen(prefix);
  return strncmp(word, prefix, n) == 0 ? word + n : nullptr;
}

// A copy of length bytes of text that lives as long as the request.
const char *keep(Parser &p, const char *text, size_t length) {
  // The returned pointer is good as long as the string object stays where it is. Short strings
  // keep their characters inside the object, so the container behind texts must not move its
  // elements when it grows, and a copied request would still point into the texts of the first
  // one.
  p.req->texts.emplace_back(text, length);
  return p.req->texts.back().c_str();
}

int parseInteger(Parser &p, int i, const char *text, const char *type, uint64_t *bits) {
  if (!integerFromText(type, text, bits)) {
    // The reason is built as a local string; that is enough, because failWord formats it into the
    // message buffer before returning.
    std::string reason = std::string("not a number of type ") + type;
    return failWord(p, i, reason.c_str());
  }
  return 0;
}

int parseDbId(Parser &p, int i, const char *text, int32_t *dbId) {
  // integerFromText hands back 64 raw bits. Narrowing through uint32_t keeps the low half, so "-1"
  // becomes -1 whatever the upper half holds.
  uint64_t bits = 0;
  if (parseInteger(p, i, text, "i32", &bits) != 0) {
    return -1;
  }
  *dbId = static_cast<int32_t>(static_cast<uint32_t>(bits));
  return 0;
}

// "TYPE=VALUE" (the type's name runs to the first '=').
int parseTypedValue(Parser &p, int i, const char *text, KemoValue *value) {
  // Splitting at the first '=' leaves later ones to the value: "str=a=b" has type "str" and value
  // "a=b".
  const char *equals = strchr(text, '=');
  if (equals == nullptr) {
    return failWord(p, i, "a value is written TYPE=VALUE");
  }
  std::string reason;
  // Each value gets its own new entry in texts to hold decoded characters, so a later value cannot
  // overwrite the string of an earlier one. An entry left by a failed parse goes away when
  // parseClientRequest resets the request.
  if (valueFromText(text, static_cast<size_t>(equals - text), equals + 1, value, &p.req->texts.emplace_back(),
                    &reason) != 0) {
    return failWord(p, i, reason.c_str());
  }
  return 0;
}

// A text in the string syntax: as it is, or quoted with escapes.
int parseText(Parser &p, int i, const char *text, const char **out) {
  // Goes through the reader for the type str, so quotes and escapes mean the same here as in
  // TYPE=VALUE. *out is set on success and otherwise left alone.
  KemoValue v{};
  std::string reason;
  if (valueFromText("str", 3, text, &v, &p.req->texts.emplace_back(), &reason) != 0) {
    return failWord(p, i, reason.c_str());
  }
  *out = v.value.str;
  return 0;
}

int checkDbName(Parser &p, int i, const char *name) {
  // The size given is that of the field with its terminating zero, hence 32 for a name of at most
  // 31 bytes; checkTable passes 64 for 63 in the same way.
  if (!isKemoNameSafe(name, KEMO_NAME_DB_FIELD)) {
    return failWord(p, i,
                    "not a database name (1-31 bytes, no '/', no control character, not . or .., "
                    "no leading '-')");
  }
  return 0;
}

int checkTable(Parser &p, int i, const char *table) {
  if (!isKemoNameSafe(table, kTableNameSize)) {
    return failWord(p, i,
                    "not a table name (1-63 bytes, no '/', no control character, not . or .., "
                    "no leading '-')");
  }
  return 0;
}

int checkColumn(Parser &p, int i, const char *column) {
  if (!isKemoTextFit(column, kColumnNameSize)) {
    return failWord(p, i, "a column name or alias has 1-127 bytes");
  }
  return 0;
}

// "COLUMN" of the command's table, or "TABLE.COLUMN"; length bytes of text.
// starAllowed lets "*" stand for all rows (aggregations).
int parseColumnRef(Parser &p, int i, const char *text, size_t length, bool starAllowed, const char **table,
                   const char **column) {
  // The search stops at length because text may run on past the reference. In "k:eq:str=a.b" the
  // length is 1, so the dot in the value is not taken for a table separator. The first dot within
  // length splits, and the column keeps later ones.
  const char *dot = static_cast<const char *>(memchr(text, '.', length));
  *table = p.req->table;
  if (dot != nullptr) {
    *table = keep(p, text, static_cast<size_t>(dot - text));
    // For "users.id" the length is 8 and the dot stands at 5, so 6 bytes are dropped and 2 remain
    // for "id".
    length -= static_cast<size_t>(dot - text) + 1;
    text = dot + 1;
    if (checkTable(p, i, *table) != 0) {
      return -1;
    }
  }
  *column = keep(p, text, length);
  // The star is tested before the length check, and after a table prefix as well, so "t2.*" counts
  // rows of t2 where a star is allowed.
  if (strcmp(*column, "*") == 0) {
    return starAllowed ? 0 : failWord(p, i, "\"*\" only counts rows; all columns are asked with all");
  }
  return checkColumn(p, i, *column);
}

int parseExactly(Parser &p, int count, const char *usage) {
  if (p.argc != count) {
    return fail(p, "expected %s", usage);
  }
  return 0;
}

// ---- database control --------------------------------------------------------------

int parseCreateDb(Parser &p) {
  ClientRequest *r = p.req;
  if (p.argc < 2) {
    return fail(p, "expected NAME TYPE [virtual | view=PARENT mode=N tables=LIST]");
  }
  r->name = p.argv[0];
  r->type = p.argv[1];
  if (checkDbName(p, 0, r->name) != 0) {
    return -1;
  }
  if (!isKemoTextFit(r->type, KEMO_NAME_DB_FIELD)) {
    return failWord(p, 1, "a database type has 1-31 bytes");
  }
  // Mode needs its own flag because 0 is a legal value; for the parent and the table list a null
  // pointer already says "not given".
  bool hasMode = false;
  for (int i = 2; i < p.argc; i++) {
    const char *w = p.argv[i];
    const char *v = nullptr;
    uint64_t bits = 0;
    // Accepted as the single option after NAME and TYPE. Beside another option the condition
    // fails, no later branch matches the word, and it ends in the error at the bottom of the
    // chain, as a repeated view=, mode= or tables= does.
    if (strcmp(w, "virtual") == 0 && r->virtualOption == 0 && i == 2 && p.argc == 3) {
      r->virtualOption = DBCTL_VIR_OPTION_VIRTUAL_DB;
    } else if ((v = after(w, "view=")) != nullptr && r->parent == nullptr) {
      r->parent = v;
      if (checkDbName(p, i, v) != 0) {
        return -1;
      }
    } else if ((v = after(w, "mode=")) != nullptr && !hasMode) {
      if (parseInteger(p, i, v, "i32", &bits) != 0) {
        return -1;
      }
      r->viewMode = static_cast<int32_t>(static_cast<uint32_t>(bits));
      hasMode = true;
    } else if ((v = after(w, "tables=")) != nullptr && r->viewTables == nullptr) {
      if (parseText(p, i, v, &r->viewTables) != 0) {
        return -1;
      }
      // Measured after decoding, so quotes and escapes in the word do not count towards the 999
      // bytes.
      if (!isKemoTextFit(r->viewTables, DBCTL_VIEW_TABLES_SIZE)) {
        return failWord(p, i, "a view's table list has 1-999 bytes");
      }
    } else {
      return failWord(p, i, "expected virtual alone, or view=PARENT, mode=N and tables=LIST, each once");
    }
  }
  // The three view options come together or not at all: "mode=1" alone sets any but not all and is
  // refused, while a command with none of them leaves both false and makes an ordinary database.
  bool any = r->parent != nullptr || hasMode || r->viewTables != nullptr;
  bool all = r->parent != nullptr && hasMode && r->viewTables != nullptr;
  if (any && !all) {
    return fail(p, "a view database needs view=PARENT, mode=N and tables=LIST");
  }
  r->viewFlag = all ? DBCTL_VIEW_DB_FLAG : 0;
  return 0;
}

int parseNameOnly(Parser &p) {
  if (parseExactly(p, 1, "the database NAME") != 0) {
    return -1;
  }
  p.req->name = p.argv[0];
  return checkDbName(p, 0, p.req->name);
}

int parseDbIdOnly(Parser &p) {
  if (parseExactly(p, 1, "the database id DBID") != 0) {
    return -1;
  }
  return parseDbId(p, 0, p.argv[0], &p.req->dbId);
}

// NAME PATH [all]: one database, or with "all" every exportable one (NAME
// then names the package).
int parseTransfer(Parser &p) {
  // argv[2] is read only once argc is known to be 3.
  if (p.argc != 2 && !(p.argc == 3 && strcmp(p.argv[2], "all") == 0)) {
    return fail(p, "expected NAME PATH [all]");
  }
  p.req->name = p.argv[0];
  p.req->path = p.argv[1];
  p.req->option = p.argc == 3 ? 1 : 0;
  // An empty PATH is refused by the first test, since its first character is the terminating zero.
  // The longest path accepted has 255 bytes.
  if (p.req->path[0] != '/' || strlen(p.req->path) >= 256) {
    return failWord(p, 1, "PATH is absolute and shorter than 256 bytes");
  }
  return checkDbName(p, 0, p.req->name);
}

// Serves both export and import: r.opcode, taken from the kind's row, is what tells the two
// payloads apart. Node and session id are unnamed because just the subscription builder uses them;
// they are there to fit the common signature.
int buildTransfer(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  *out = createDbInfoArch(r.path, r.name, r.option, r.opcode);
  return *out != nullptr ? 0 : -1;
}

// For a database that is no view, viewFlag is 0 and the parent and table list are passed on as
// null pointers.
int buildCreateDb(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  *out = createDbDesArch(r.name, r.type, r.viewFlag, r.parent, r.viewMode, r.viewTables, r.virtualOption);
  return *out != nullptr ? 0 : -1;
}

int buildDeleteDb(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  *out = deleteDbDesArch(r.name);
  return *out != nullptr ? 0 : -1;
}

int buildOpenDb(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  *out = openDbDesArch(r.name);
  return *out != nullptr ? 0 : -1;
}

int buildCloseDb(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  *out = closeDbDesArch(r.dbId);
  return *out != nullptr ? 0 : -1;
}

int buildFlushDb(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  *out = flushDbDesArch(r.dbId);
  return *out != nullptr ? 0 : -1;
}

// Configuration backup, restore and backup query: no words, one empty
// operation of the message's opcode.
int parseNoWords(Parser &p) { return parseExactly(p, 0, "no words"); }

// One builder for three kinds; the opcode from the table row is the entire difference between
// them.
int buildNoWords(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  *out = commonDesArchWithoutPara(r.opcode);
  return *out != nullptr ? 0 : -1;
}

// ---- scan ------------------------------------------------------------------------------

struct ScanOperator {
  const char *name;
  uint32_t code;
};

constexpr ScanOperator s_operators[] = {
    {"lt", SCAN_OPER_LT},
    {"le", SCAN_OPER_LE},
    {"eq", SCAN_OPER_EQ},
    {"gt", SCAN_OPER_GT},
    {"ge", SCAN_OPER_GE},
    {"ne", SCAN_OPER_NE},
    {"contains", SCAN_OPER_CONTAINS},
};

// "COLUMN:OP:TYPE=VALUE" of where= and where-nocase=.
int parseWhere(Parser &p, int i, const char *text, uint64_t opcode) {
  ClientScanClause c{};
  c.opcode = opcode;
  // The first two colons separate the parts and later ones belong to the value: "name:eq:str=a:b"
  // compares with "a:b".
  const char *colon = strchr(text, ':');
  const char *colon2 = colon != nullptr ? strchr(colon + 1, ':') : nullptr;
  if (colon2 == nullptr) {
    return failWord(p, i, "a condition is written COLUMN:OP:TYPE=VALUE");
  }
  if (parseColumnRef(p, i, text, static_cast<size_t>(colon - text), false, &c.table, &c.column) != 0) {
    return -1;
  }
  // In "i:ge:i32=5" the colons stand at 1 and 4, which leaves 2 bytes for the operator.
  size_t opLength = static_cast<size_t>(colon2 - colon - 1);
  const ScanOperator *op = nullptr;
  for (const ScanOperator &o : s_operators) {
    // The operator is not zero-terminated inside the word, so lengths are compared first; this
    // also keeps "l" or "lte" from matching "lt" or "le" in part.
    if (strlen(o.name) == opLength && memcmp(o.name, colon + 1, opLength) == 0) {
      op = &o;
    }
  }
  if (op == nullptr) {
    return failWord(p, i, "unknown operator (lt le eq gt ge ne contains)");
  }
  c.code = op->code;
  if (parseTypedValue(p, i, colon2 + 1, &c.value) != 0) {
    return -1;
  }
  p.req->clauses.push_back(c);
  return 0;
}

// "COLUMN[:ALIAS]" of count= and count-distinct=.
int parseCount(Parser &p, int i, const char *text, uint32_t kind) {
  ClientScanClause c{};
  c.opcode = SCAN_OP_AGGREGATION;
  c.code = kind;
  const char *colon = strchr(text, ':');
  size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  if (parseColumnRef(p, i, text, length, true, &c.table, &c.column) != 0) {
    return -1;
  }
  // "k:n" counts column k under the name n. In "k:" the alias is an empty string and not the
  // default, and checkColumn refuses it.
  c.alias = colon != nullptr ? colon + 1 : kDefaultAlias;
  if (checkColumn(p, i, c.alias) != 0) {
    return -1;
  }
  p.req->clauses.push_back(c);
  return 0;
}

// "COLUMN=TABLE2.COLUMN2": rows where both are equal.
int parseJoin(Parser &p, int i, const char *text) {
  ClientScanClause c{};
  c.opcode = SCAN_OP_JOIN;
  const char *equals = strchr(text, '=');
  // The right-hand side must name its table, since a bare column would fall back to the command's
  // own table. The left-hand side may do just that.
  if (equals == nullptr || strchr(equals + 1, '.') == nullptr) {
    return failWord(p, i, "a join is written COLUMN=TABLE2.COLUMN2");
  }
  if (parseColumnRef(p, i, text, static_cast<size_t>(equals - text), false, &c.join.table, &c.join.column) !=
          0 ||
      parseColumnRef(p, i, equals + 1, strlen(equals + 1), false, &c.join.joinTable, &c.join.joinColumn) !=
          0) {
    return -1;
  }
  p.req->clauses.push_back(c);
  return 0;
}

// "COLUMN", "COLUMN:asc" or "COLUMN:desc".
int parseOrder(Parser &p, int i, const char *text) {
  ClientScanClause c{};
  c.opcode = SCAN_OP_ORDER;
  // Ascending holds unless the word says "desc", so ":asc" is merely accepted and changes nothing.
  c.code = SCAN_ORDER_ASC;
  const char *colon = strchr(text, ':');
  size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  if (colon != nullptr) {
    if (strcmp(colon + 1, "desc") == 0) {
      c.code = SCAN_ORDER_DESC;
    } else if (strcmp(colon + 1, "asc") != 0) {
      return failWord(p, i, "an order is written COLUMN, COLUMN:asc or COLUMN:desc");
    }
  }
  if (parseColumnRef(p, i, text, length, false, &c.table, &c.column) != 0) {
    return -1;
  }
  p.req->clauses.push_back(c);
  return 0;
}

// limit= and offset= make one limit operation, written where the first of
// them stands. Without limit= every row after the offset is asked for.
int parseLimit(Parser &p, int i, const char *text, bool isOffset, int *limitClause, bool *seen) {
  uint64_t bits = 0;
  if (parseInteger(p, i, text, "u64", &bits) != 0) {
    return -1;
  }
  // A negative index means that neither limit= nor offset= has been seen. An index is kept instead
  // of a pointer because clauses added later may move the list's elements.
  if (*limitClause < 0) {
    ClientScanClause c{};
    c.opcode = SCAN_OP_LIMIT;
    // Stands in until a limit= arrives: "offset=10" alone asks for rows from 10 without a bound,
    // and "offset=10 limit=5" ends as one clause with offset 10 and limit 5.
    c.limit = UINT64_MAX;
    p.req->clauses.push_back(c);
    *limitClause = static_cast<int>(p.req->clauses.size()) - 1;
  }
  // The two words share a clause but have separate flags, so either may come first and each may
  // come once.
  if (*seen) {
    return failWord(p, i, isOffset ? "offset= given twice" : "limit= given twice");
  }
  *seen = true;
  ClientScanClause &c = p.req->clauses[static_cast<size_t>(*limitClause)];
  (isOffset ? c.offset : c.limit) = bits;
  return 0;
}

int parseScanClause(Parser &p, int i, int *limitClause, bool *seenLimit, bool *seenOffset) {
  ClientRequest *r = p.req;
  const char *w = p.argv[i];
  const char *v = nullptr;
  // Branches that fill c run on to the push_back at the end, while those that return a helper's
  // result leave the adding to the helper. A new branch has to do one or the other, or its clause
  // is lost or added twice.
  ClientScanClause c{};
  if (strcmp(w, "distinct") == 0) {
    c.opcode = SCAN_OP_DISTINCT;
  } else if (strcmp(w, "all") == 0 || (v = after(w, "all=")) != nullptr) {
    c.opcode = SCAN_OP_ALL_COLUMN;
    // v is still null for a bare "all", because the first comparison succeeds and after() is not
    // called; the command's table is meant then.
    c.table = v != nullptr ? v : r->table;
    if (checkTable(p, i, c.table) != 0) {
      return -1;
    }
  } else if ((v = after(w, "col=")) != nullptr) {
    c.opcode = SCAN_OP_COLUMN;
    if (parseColumnRef(p, i, v, strlen(v), false, &c.table, &c.column) != 0) {
      return -1;
    }
  } else if ((v = after(w, "count=")) != nullptr) {
    // The prefixes include their '=', so "count-distinct=" cannot match here, nor "where-nocase="
    // at "where="; the order of these tests is free.
    return parseCount(p, i, v, SCAN_AGG_COUNT);
  } else if ((v = after(w, "count-distinct=")) != nullptr) {
    return parseCount(p, i, v, SCAN_AGG_COUNT_DISTINCT);
  } else if ((v = after(w, "where=")) != nullptr) {
    return parseWhere(p, i, v, SCAN_OP_WHERE);
  } else if ((v = after(w, "where-nocase=")) != nullptr) {
    return parseWhere(p, i, v, SCAN_OP_WHERE_NOCASE);
  } else if ((v = after(w, "where-text=")) != nullptr) {
    c.opcode = SCAN_OP_SIMPLE_WHERE;
    if (parseText(p, i, v, &c.text) != 0) {
      return -1;
    }
  } else if ((v = after(w, "join=")) != nullptr) {
    return parseJoin(p, i, v);
  } else if ((v = after(w, "order=")) != nullptr) {
    return parseOrder(p, i, v);
  } else if ((v = after(w, "limit=")) != nullptr) {
    return parseLimit(p, i, v, false, limitClause, seenLimit);
  } else if ((v = after(w, "offset=")) != nullptr) {
    return parseLimit(p, i, v, true, limitClause, seenOffset);
  } else if ((v = after(w, "isolation=")) != nullptr) {
    uint64_t bits = 0;
    if (parseInteger(p, i, v, "u16", &bits) != 0) {
      return -1;
    }
    c.opcode = SCAN_OP_ISOLATION_LEVEL;
    // Parsed as u16 above, so the cast drops nothing.
    c.level = static_cast<uint16_t>(bits);
  } else {
    return failWord(p, i, "unknown scan clause");
  }
  r->clauses.push_back(c);
  return 0;
}

int parseScan(Parser &p) {
  ClientRequest *r = p.req;
  if (p.argc < 2) {
    return fail(p, "expected DBID TABLE [CLAUSES...]");
  }
  if (parseDbId(p, 0, p.argv[0], &r->dbId) != 0) {
    return -1;
  }
  r->table = p.argv[1];
  if (checkTable(p, 1, r->table) != 0) {
    return -1;
  }
  // These three are shared by all words of the command, so that a limit= and an offset= standing
  // apart still meet in one clause.
  int limitClause = -1;
  bool seenLimit = false;
  bool seenOffset = false;
  for (int i = 2; i < p.argc; i++) {
    if (parseScanClause(p, i, &limitClause, &seenLimit, &seenOffset) != 0) {
      return -1;
    }
  }
  bool selects = false;
  // Columns, all columns and aggregations choose what comes back; conditions, joins, order and the
  // rest do not. Thus "5 t order=i" still gets every column.
  for (const ClientScanClause &c : r->clauses) {
    selects = selects || c.opcode == SCAN_OP_COLUMN || c.opcode == SCAN_OP_ALL_COLUMN ||
              c.opcode == SCAN_OP_AGGREGATION;
  }
  if (!selects) {  // nothing chosen: every column of the table
    ClientScanClause all{};
    all.opcode = SCAN_OP_ALL_COLUMN;
    all.table = r->table;
    // Put in front of the other clauses. This shifts their positions, so limitClause must not be
    // used from here on.
    r->clauses.insert(r->clauses.begin(), all);
  }
  return 0;
}

// The opcode decides which members of the clause are meaningful. A kind of clause that the parser
// learns needs a case here too; otherwise the default fails the entire build.
int32_t addScanClause(ArchiveObj *a, const ClientScanClause &c) {
  switch (c.opcode) {
    case SCAN_OP_COLUMN:
      return addScanColumnToArch(a, c.table, c.column);
    case SCAN_OP_ALL_COLUMN:
      return addScanAllColumnToArch(a, c.table);
    case SCAN_OP_AGGREGATION:
      return addScanAggregationToArch(a, c.table, c.column, c.alias, c.code);
    case SCAN_OP_WHERE:
    case SCAN_OP_WHERE_NOCASE:
      return addScanWhereToArch(a, c.table, c.column, c.code, &c.value, c.opcode);
    case SCAN_OP_SIMPLE_WHERE:
      return addScanSimpleWhereToArch(a, c.text);
    case SCAN_OP_JOIN:
      return addScanJoinToArch(a, &c.join);
    case SCAN_OP_ORDER:
      return addScanOrderToArch(a, c.table, c.column, c.code);
    case SCAN_OP_LIMIT:
      return addScanLimitToArch(a, c.offset, c.limit);
    case SCAN_OP_DISTINCT:
      return addScanDistinctToArch(a);
    case SCAN_OP_ISOLATION_LEVEL:
      return addScanIsolationLevelToArch(a, c.level);
    default:
      return -1;
  }
}

int buildScan(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  ArchiveObj *a = createArchiveObj();
  // Database id first, then the clauses in the order kept in the request, then the closing exec.
  // The first failure stops the chain, the archive is freed, and *out stays as buildClientRequest
  // set it, null.
  bool ok = a != nullptr && addScanDbIdToArchive(a, r.dbId) == 0;
  for (size_t i = 0; ok && i < r.clauses.size(); i++) {
    ok = addScanClause(a, r.clauses[i]) == 0;
  }
  if (!ok || addScanExecToArch(a) != 0) {
    freeArchiveObj(a);
    return -1;
  }
  *out = a;
  return 0;
}

// ---- set ---------------------------------------------------------------------------------

struct SetWord {
  const char *name;    // as printed
  const char *prefix;  // "insert:" takes COLUMN:TYPE=VALUE; "delete" stands alone
  uint32_t opcode;
  bool row;  // needs table= and key=
  bool takesValue;
};

// Read in both directions: parseSet goes from a word to its row, and setOpName from an opcode to
// the printed name.
constexpr SetWord s_setWords[] = {
    {"insert", "insert:", SET_OP_INSERT, true, true},
    {"update", "update:", SET_OP_UPDATE, true, true},
    {"version", "version:", SET_OP_VERSION, true, true},
    {"delete", "delete", SET_OP_DELETE, true, false},
    {"create-table", "create-table", SET_OP_CREATE_TABLE, false, false},
    {"delete-table", "delete-table", SET_OP_DELETE_TABLE, false, false},
};

int parseSetOp(Parser &p, int i, const SetWord &sw, const char *table, const char *key) {
  const char *w = p.argv[i];
  // Table and key come from earlier words of the command, so a missing one is a matter of word
  // order and is reported at the operation that needs it.
  if (table == nullptr || (sw.row && key == nullptr)) {
    return failWord(p, i,
                    sw.row ? "a row operation needs table= and key= before it"
                           : "a table operation needs table= before it");
  }
  ClientSetOp op{};
  op.opcode = sw.opcode;
  op.table = table;
  // A table operation gets an empty key even when a key= stands before it.
  op.key = sw.row ? key : "";
  op.column = "";
  if (sw.takesValue) {
    // For "insert:c:i32=9" the text after the prefix is "c:i32=9"; its first colon ends the column
    // "c", and "i32=9" goes to the value parser.
    const char *text = w + strlen(sw.prefix);
    const char *colon = strchr(text, ':');
    if (colon == nullptr) {
      return failWord(p, i, "a column operation is written OP:COLUMN:TYPE=VALUE");
    }
    op.column = keep(p, text, static_cast<size_t>(colon - text));
    if (checkColumn(p, i, op.column) != 0 || parseTypedValue(p, i, colon + 1, &op.value) != 0) {
      return -1;
    }
    // Stays unset for delete and the table operations; buildSet then passes a null value.
    op.hasValue = true;
  }
  p.req->setOps.push_back(op);
  return 0;
}

int parseSet(Parser &p) {
  if (p.argc < 1 || parseDbId(p, 0, p.argv[0], &p.req->dbId) != 0) {
    // parseDbId has already written its message, so that case returns a plain -1 and keeps it.
    return p.argc < 1 ? fail(p, "expected DBID OPERATIONS...") : -1;
  }
  // Both hold for all following operations until given again, and a new table= leaves the key as
  // it was: "table=a key=1 delete table=b delete" deletes key 1 in a and in b.
  const char *table = nullptr;
  const char *key = nullptr;
  for (int i = 1; i < p.argc; i++) {
    const char *w = p.argv[i];
    const char *v = nullptr;
    if ((v = after(w, "table=")) != nullptr) {
      if (checkTable(p, i, v) != 0) {
        return -1;
      }
      table = v;
      continue;
    }
    if ((v = after(w, "key=")) != nullptr) {
      if (parseText(p, i, v, &key) != 0) {
        return -1;
      }
      // Checked on the decoded key, after quotes and escapes are gone.
      if (strlen(key) > UINT16_MAX) {
        return failWord(p, i, "a key has at most 65535 bytes");
      }
      continue;
    }
    const SetWord *sw = nullptr;
    for (const SetWord &s : s_setWords) {
      // Words without a value must match in full, so "delete-table" is not taken for "delete" and
      // the rows of s_setWords can stand in any order. Words with a value match by their prefix,
      // colon included.
      if (s.takesValue ? after(w, s.prefix) != nullptr : strcmp(w, s.prefix) == 0) {
        sw = &s;
        break;
      }
    }
    if (sw == nullptr) {
      return failWord(p, i, "unknown set operation");
    }
    if (parseSetOp(p, i, *sw, table, key) != 0) {
      return -1;
    }
  }
  // A command of nothing but table= and key= words gets this far and is refused here.
  if (p.req->setOps.empty()) {
    return fail(p, "a write needs at least one operation");
  }
  return 0;
}

int buildSet(const ClientRequest &r, uint16_t, uint16_t, ArchiveObj **out) {
  SetOpDes *des = createSetOpDes();
  if (des == nullptr) {
    return -1;
  }
  SerialId id{};
  // The serial id is drawn when the payload is built and not when the command is parsed, so
  // building a request again draws again.
  generateKEMOSeriId(&id);
  // Both ids go in ahead of the operations; the table list has to wait until after the loop,
  // because it is made from the operations in the holder.
  bool ok = addSetDBIdToArch(des->archive, r.dbId) == 0 && addSetSeriIdToArch(des->archive, &id) == 0;
  for (size_t i = 0; ok && i < r.setOps.size(); i++) {
    const ClientSetOp &op = r.setOps[i];
    createKemoSetOp(des, op.table, op.key, op.column, op.hasValue ? &op.value : nullptr, op.opcode);
  }
  // A failed operation marks the holder and the builder goes on: the flag
  // decides, once, whether the transaction is sent.
  ok = ok && des->errFlag == 0 && addSetTableNameToArch(des->archive, des) == 0;
  if (ok) {
    *out = des->archive;
    des->archive = nullptr;  // taken over; the holder frees the rest
  }
  // Runs on success and failure alike. On success the archive pointer has been cleared, so the
  // caller's archive survives; on failure the archive goes with the holder.
  destorySetOpDes(des);
  return ok ? 0 : -1;
}

// ---- subscriptions -------------------------------------------------------------------

// The table at word tableWord, the database name (optional) at nameWord.
int checkSubscription(Parser &p, int tableWord, int nameWord, ClientSubscription *s) {
  if (checkTable(p, tableWord, s->table) != 0) {
    return -1;
  }
  if (s->dbName == nullptr) {
    s->dbName = KEMO_DB_DEFAULT_NAME;
    return 0;
  }
  return checkDbName(p, nameWord, s->dbName);
}

// subscribe and unsubscribe: DBID TABLE [db=NAME].
int parseSubscribe(Parser &p) {
  if (p.argc < 2 || p.argc > 3) {
    return fail(p, "expected DBID TABLE [db=NAME]");
  }
  ClientSubscription s{};
  if (parseDbId(p, 0, p.argv[0], &s.dbId) != 0) {
    return -1;
  }
  s.table = p.argv[1];
  // With two words dbName stays null and checkSubscription puts in the default name. A bare "db="
  // gives an empty name instead, which the name check refuses.
  if (p.argc == 3 && (s.dbName = after(p.argv[2], "db=")) == nullptr) {
    return failWord(p, 2, "expected db=NAME");
  }
  if (checkSubscription(p, 1, 2, &s) != 0) {
    return -1;
  }
  p.req->subscriptions.push_back(s);
  return 0;
}

// One resubscription: "DBID:TABLE:TABLE_VERSION:DB_VERSION[:DBNAME]".
int parseResubscription(Parser &p, int i) {
  const char *w = p.argv[i];
  // Start of each field within the word; nothing is copied or terminated yet, so a field's end has
  // to come from lengths.
  const char *fields[5] = {w, nullptr, nullptr, nullptr, nullptr};
  size_t lengths[5] = {};
  int n = 1;
  for (const char *c = w; *c != '\0'; c++) {
    if (*c == ':') {
      // A fifth colon would start a sixth field. Stopping here keeps n within the arrays and also
      // means that no field can contain a colon.
      if (n == 5) {
        return failWord(p, i, "too many fields (DBID:TABLE:TABLE_VERSION:DB_VERSION[:DBNAME])");
      }
      fields[n++] = c + 1;
    }
  }
  if (n < 4) {
    return failWord(p, i, "expected DBID:TABLE:TABLE_VERSION:DB_VERSION[:DBNAME]");
  }
  for (int f = 0; f < n; f++) {
    // A field ends one byte before the next one starts, the byte between being the colon:
    // "5:users:17:20" gives lengths 1, 5, 2 and 2. The last field runs to the end of the word.
    lengths[f] = f + 1 < n ? static_cast<size_t>(fields[f + 1] - fields[f] - 1) : strlen(fields[f]);
  }
  ClientSubscription s{};
  uint64_t bits[2] = {};
  // The number parsers read up to a terminating zero, so each field is first copied out of the
  // word with keep.
  if (parseDbId(p, i, keep(p, fields[0], lengths[0]), &s.dbId) != 0 ||
      parseInteger(p, i, keep(p, fields[2], lengths[2]), "u64", &bits[0]) != 0 ||
      parseInteger(p, i, keep(p, fields[3], lengths[3]), "u64", &bits[1]) != 0) {
    return -1;
  }
  s.table = keep(p, fields[1], lengths[1]);
  s.tableVersion = bits[0];
  s.dbVersion = bits[1];
  // The fifth field ends where the word ends, so it can be used in place without a copy.
  s.dbName = n == 5 ? fields[4] : nullptr;
  if (checkSubscription(p, i, i, &s) != 0) {
    return -1;
  }
  p.req->subscriptions.push_back(s);
  return 0;
}

int parseResubscribe(Parser &p) {
  for (int i = 0; i < p.argc; i++) {
    // epoch= may stand anywhere among the subscriptions; wherever it is, it holds for all of them.
    const char *v = after(p.argv[i], "epoch=");
    if (v == nullptr) {
      if (parseResubscription(p, i) != 0) {
        return -1;
      }
      continue;
    }
    if (p.req->hasEpoch) {
      return failWord(p, i, "epoch= given twice");
    }
    if (parseInteger(p, i, v, "u64", &p.req->epoch) != 0) {
      return -1;
    }
    p.req->hasEpoch = true;
  }
  // An epoch on its own is refused as well, since the payload is made of one operation per
  // subscription.
  if (p.req->subscriptions.empty()) {
    return fail(p, "expected [epoch=N] DBID:TABLE:TABLE_VERSION:DB_VERSION[:DBNAME]...");
  }
  return 0;
}

SubInfo subInfoOf(const ClientSubscription &s, uint16_t node, uint16_t sid) {
  SubInfo info{};
  info.nodeId = node;
  info.sid = sid;
  info.dbId = s.dbId;
  info.dbPubVersion = s.dbVersion;
  // The two names are passed as pointers into the request or argv, so the result must not outlive
  // them.
  info.tableName = s.table;
  info.tablePubVersion = s.tableVersion;
  info.dbName = s.dbName;
  return info;
}

// One operation per subscription; the session epoch only with opcode 11,
// the only request that reads it.
int buildSubscriptions(const ClientRequest &r, uint16_t node, uint16_t sid, ArchiveObj **out) {
  ArchiveObj *a = createArchiveObj();
  bool ok = a != nullptr;
  for (size_t i = 0; ok && i < r.subscriptions.size(); i++) {
    // The operation is started before its items, because items go to the operation opened last. A
    // given epoch is repeated in each one: three subscriptions with epoch=9 make three operations,
    // each carrying 9.
    ok = OArchiveStartObjOper(a, r.opcode) == ARCHIVE_OK &&
         OArchiveSubinfo(a, subInfoOf(r.subscriptions[i], node, sid)) == 0 &&
         (!r.hasEpoch || OArchiveSessionEpoch(a, r.epoch) == 0);
  }
  if (!ok) {
    freeArchiveObj(a);
    return -1;
  }
  *out = a;
  return 0;
}

// ---- sessions ----------------------------------------------------------------------------

int parseSessionJoin(Parser &p) {
  // Stays 0 when no epoch is given, and that is then the value sent.
  uint64_t bits = 0;
  if (p.argc > 1) {
    return fail(p, "expected [CLIENT_EPOCH]");
  }
  if (p.argc == 1 && parseInteger(p, 0, p.argv[0], "u16", &bits) != 0) {
    return -1;
  }
  p.req->session = ClientSessionMsg{static_cast<uint16_t>(bits), 0, CLIENT_SESSION_JOIN, 0};
  return 0;
}

// Without an epoch the keep asks for no comparison.
int parseSessionKeep(Parser &p) {
  uint64_t bits = 0;
  if (p.argc > 1) {
    return fail(p, "expected [SESSION_EPOCH]");
  }
  if (p.argc == 1 && parseInteger(p, 0, p.argv[0], "u64", &bits) != 0) {
    return -1;
  }
  // The second member tells whether an epoch was given, so the word "0" (flag 1, epoch 0) differs
  // from no word at all (flag 0, epoch 0).
  p.req->session = ClientSessionMsg{0, static_cast<uint16_t>(p.argc == 1 ? 1 : 0), CLIENT_SESSION_KEEP, bits};
  return 0;
}

// ---- the kinds ---------------------------------------------------------------------------

struct KindRow {
  ClientRequestKind kind;
  uint64_t opcode;
  // Fills the request from the words and returns 0, or leaves a message and returns -1. It may
  // leave the request half filled, since parseClientRequest resets it.
  int (*parse)(Parser &p);
  int (*build)(const ClientRequest &r, uint16_t node, uint16_t sid, ArchiveObj **out);  // null: session
};

// Rows are found by kind and not by opcode, because both session kinds share one opcode. A kind
// without a row here can be neither parsed nor built.
constexpr KindRow s_kinds[] = {
    {ClientRequestKind::CREATE_DB, DBCTL_OP_CREATE_DB, parseCreateDb, buildCreateDb},
    {ClientRequestKind::DELETE_DB, DBCTL_OP_DELETE_DB, parseNameOnly, buildDeleteDb},
    {ClientRequestKind::OPEN_DB, DBCTL_OP_OPEN_DB, parseNameOnly, buildOpenDb},
    {ClientRequestKind::CLOSE_DB, DBCTL_OP_CLOSE_DB, parseDbIdOnly, buildCloseDb},
    {ClientRequestKind::FLUSH_DB, DBCTL_OP_FLUSH_DB, parseDbIdOnly, buildFlushDb},
    {ClientRequestKind::SCAN, kMsgScan, parseScan, buildScan},
    {ClientRequestKind::SET, kMsgSet, parseSet, buildSet},
    {ClientRequestKind::SUBSCRIBE, PUB_OP_SUBSCRIBE, parseSubscribe, buildSubscriptions},
    {ClientRequestKind::UNSUBSCRIBE, PUB_OP_UNSUBSCRIBE, parseSubscribe, buildSubscriptions},
    {ClientRequestKind::RESUBSCRIBE, PUB_OP_ALL_SUBSCRIBE, parseResubscribe, buildSubscriptions},
    {ClientRequestKind::SESSION_JOIN, kMsgSession, parseSessionJoin, nullptr},
    {ClientRequestKind::SESSION_KEEP, kMsgSession, parseSessionKeep, nullptr},
    {ClientRequestKind::EXPORT_DB, 55, parseTransfer, buildTransfer},
    {ClientRequestKind::IMPORT_DB, 56, parseTransfer, buildTransfer},
    {ClientRequestKind::BACKUP_CFGDB, 78, parseNoWords, buildNoWords},
    {ClientRequestKind::RESTORE_CFGDB, 79, parseNoWords, buildNoWords},
    {ClientRequestKind::CFGDB_BACKUP_INFO, DBCTL_OP_CFGDB_BACKUP, parseNoWords, buildNoWords},
};

const KindRow *rowOf(ClientRequestKind kind) {
  for (const KindRow &row : s_kinds) {
    if (row.kind == kind) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

// Resets the request, finds the row of the kind and runs its parser. A failure resets the request
// a second time, so the caller gets a complete request or an empty one and never a part; the
// message in err stays.
int parseClientRequest(ClientRequestKind kind, int argc, const char *const *argv, ClientRequest *request,
                       char *err, size_t errSize) {
  *request = ClientRequest{};
  request->kind = kind;
  // Marks requests that name no database id, such as those that go by database name; 0 is not used
  // for this.
  request->dbId = -1;
  // Cleared first, so the buffer holds an empty string after a success and no message from an
  // earlier call.
  if (errSize > 0) {
    err[0] = '\0';
  }
  Parser p{argc, argv, request, err, errSize};
  const KindRow *row = rowOf(kind);
  if (row == nullptr) {
    return fail(p, "unknown request kind");
  }
  // Set before the parser runs, so the parser may rely on it; a failed parse clears it with the
  // rest.
  request->opcode = row->opcode;
  if (row->parse(p) != 0) {
    *request = ClientRequest{};
    return -1;
  }
  return 0;
}

// On success the caller takes over the archive in *out and has to free it. On failure *out is
// null, also for session kinds, whose message is the struct in the request and not an archive.
int buildClientRequest(const ClientRequest *request, uint16_t node, uint16_t sid, ArchiveObj **out) {
  *out = nullptr;
  const KindRow *row = rowOf(request->kind);
  if (row == nullptr || row->build == nullptr) {
    return -1;
  }
  return row->build(*request, node, sid, out);
}

// The names are string literals, so the result stays valid for good; an opcode outside the set
// operations gives null, which the caller has to handle.
const char *setOpName(uint64_t opcode) {
  for (const SetWord &s : s_setWords) {
    if (s.opcode == opcode) {
      return s.name;
    }
  }
  return nullptr;
}

bool isSessionRequest(ClientRequestKind kind) {
  const KindRow *row = rowOf(kind);
  // A missing builder is the mark of a session kind. An unknown kind has no row and answers false,
  // so it is not mistaken for one.
  return row != nullptr && row->build == nullptr;
}
