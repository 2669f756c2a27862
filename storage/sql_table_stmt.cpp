// The statements of tables, indexes and schema rows: library tables of a
// database type with their indexes (18, 31), dropping a table (32), the
// schema meta tables and their rows (35 to 41, 44), tables and columns built
// from a schema table (42, 43) and its indexes (45, 46). Names go into the
// text as quoted identifiers; values are bound. Runs on the thread that owns
// the context; the schema list is read under its read lock only while a
// description is looked up and built.
#include <cstring>

#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "storage/sql_stmt.h"
#include "storage/table_schema.h"
#include "syslib/vask/vask.h"

namespace {

// Declared width of the name columns in the meta tables, and the most bytes of a looked-up name
// that the two SELECT builders bind. SQLite does not enforce an nvarchar length, so the row
// handlers check lengths again when they read.
constexpr uint32_t kMetaNameSize = 256;
// Size of one column definition. createFieldPartOfCreateTblBySchema gets only a bare pointer and
// assumes this many bytes behind it, so its caller must declare the buffer with this constant.
constexpr size_t kFieldDefSize = 128;
// Twice a name's size leaves room for a name in which quoting doubles every character, and the
// extra 8 bytes hold the enclosing quotes and the NUL.
constexpr size_t kIdentSize = 2 * SCHEMA_NAME_SIZE + 8;

// Length of the statement text built so far, used for the room checks ahead of an append. The scan
// stops at the buffer size.
size_t textLength(const SqlExec *exec) { return strnlen(exec->sql, KEMO_SQL_TEXT_SIZE); }

// name quoted into buffer; false when it does not fit.
bool quoted(char *buffer, size_t size, const char *name) { return quoteSqlIdent(buffer, size, name) >= 0; }

// The SQL column type of a schema field: " INTEGER" for 0-7, " TEXT", " BLOB".
const char *getFieldTypeSqlStr(uint16_t type) {
  // The leading space is part of the text, so a caller puts it straight after the column name. A
  // code above 9 gives null, which has to be tested before the result reaches a format.
  if (type <= 7) return " INTEGER";
  if (type == 8) return " TEXT";
  if (type == 9) return " BLOB";
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:unsupported type:%u", static_cast<unsigned>(type));
  return nullptr;
}

// Type 8 must be tested first, because the range test below it also covers 8 and would give a text
// column the default 0. Blob columns (9) do take 0.
const char *getFieldDefaultValueSqlStr(uint16_t type) {
  if (type == 8) return " DEFAULT ''";
  if (type <= 9) return " DEFAULT 0";
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:unsupported type:%u", static_cast<unsigned>(type));
  return nullptr;
}

// The cast is unchecked: commands that come through here must have a SchemaTableInfo in result.
// Null passes through, and each builder tests for it before reading the table.
const SchemaTableInfo *schemaTableOf(const DbProcReqContext *context) {
  return static_cast<const SchemaTableInfo *>(context->result);
}

// ---- library tables (18, 31) -------------------------------------------------------

int32_t procAttrOfGetCreateTblSql(SqlExec *exec, const VaskObjDesc *desc) {
  // Walks the description by handing the previous attribute back to getNextAttrDesc, starting from
  // null. The walk has to yield attrNum attributes; running out earlier means the description
  // contradicts itself, and the build fails.
  const VaskAttrDesc *attr = nullptr;
  bool first = true;
  for (uint32_t i = 0; i < desc->attrNum; i++) {
    attr = getNextAttrDesc(desc, attr);
    if (attr == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "Return pointer is NULL, curAttrDesc is invalid.");
      return -1;
    }
    // A struct attribute gets no column. Skipping it before first is cleared keeps a comma from
    // appearing ahead of the first real column.
    if (attr->elemType == VASK_ELEM_STRUCT) continue;
    const char *keyClause = "";
    // The attribute named by keyName becomes the primary key. Unless caseSensitive is exactly 1
    // the key collates NOCASE, so "Abc" and "abc" count as the same key and the second insert
    // conflicts.
    if (strncmp(attr->name, desc->keyName, VASK_NAME_LEN) == 0) {
      keyClause = desc->caseSensitive != 1 ? " PRIMARY KEY COLLATE NOCASE " : " PRIMARY KEY ";
    }
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO server key = %s, alies=%s.", keyClause, attr->name);
    const char *type = getSqliteType(attr->elemType);
    char name[kIdentSize];
    // The format below adds at most 13 characters of its own: a comma, a space, " DEFAULT " (9)
    // and two quotes. The 43 covers these and leaves 30 spare. strlen(name) is reached only after
    // quoting succeeded, so it reads a finished string.
    if (!quoted(name, sizeof(name), attr->name) ||
        textLength(exec) + strlen(name) + strlen(type) + strlen(keyClause) + 43 >= KEMO_SQL_TEXT_SIZE) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get create table sql fail, sql string is too long.");
      return -1;
    }
    if (sqlAppend(exec, "%s%s %s%s DEFAULT %s", first ? "" : ",", name, type, keyClause,
                  attr->elemType == VASK_ELEM_STRING ? "''" : "0") != 0) {
      return -1;
    }
    first = false;
  }
  return 0;
}

// table is the name the new table gets, schema the name its description is looked up under; the
// two can differ. The head is appended before the lookup, so a failure leaves a partial statement
// in exec and the caller must give up the command.
int32_t getCreateTableSqlStr(SqlExec *exec, DbProcReqContext *context, const char *table,
                             const char *schema) {
  if (sqlAppend(exec, "CREATE TABLE IF NOT EXISTS ") != 0 || sqlAppendIdent(exec, table) != 0 ||
      sqlAppend(exec, "(") != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get create table sql fail, sql string is too long.");
    return -1;
  }
  const VaskObjDesc *desc = nullptr;
  // Both failure kinds refuse the table; -2 differs only in the line logged. The description is
  // held only from a successful lookup until releaseTableDesc.
  int32_t found = findTableDescOfDb(context->dbId, schema, true, &desc);
  if (found == -2) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:generate dbid:%d, table:%s info vask fail.", context->dbId, schema);
    return -1;
  }
  if (found != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "find object desc by tableName(%s) failed.", schema);
    return -1;
  }
  int32_t ret = procAttrOfGetCreateTblSql(exec, desc);
  // Released before the result is tested, so success and failure both give the description back.
  // desc must not be read after this.
  releaseTableDesc(desc);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get sql of tableName(%s) failed.", table);
    return -1;
  }
  // The record-version column closes the column list and starts at 1 for rows inserted without it.
  // The 3 bytes checked for are ");" and the NUL.
  if (sqlAppend(exec, ",%s INTEGER DEFAULT 1", KEMO_RECORD_VERSION_COLUMN) != 0 ||
      KEMO_SQL_TEXT_SIZE - textLength(exec) < 3 || sqlAppend(exec, ");") != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get create table sql fail, sql string is too long.");
    return -1;
  }
  return 0;
}

// Builds one index over all attributes of indexKind 1, in list order. For table t with a and b of
// kind 1 and c of kind 2, the text is, quoting left out, CREATE INDEX IF NOT EXISTS t_idx on
// t(a,b); and c is left to getCreateOtherIndexSqlStr. With no attribute of kind 1 nothing is
// appended and the result is still 0.
int32_t getCreateUnionIndexSqlStr(SqlExec *exec, const char *table, const VaskAttrDescList *composite) {
  bool any = false;
  for (uint32_t i = 0; i < composite->count; i++) any = any || composite->attrs[i]->indexKind == 1;
  if (!any) return 0;
  char index[kIdentSize];
  char name[kIdentSize];
  char indexName[SCHEMA_NAME_SIZE + 8];
  // snprintf returns the length it wanted to write, so a result of the buffer size or more means
  // the name was cut. A cut name is refused because it could equal another index's name, and IF
  // NOT EXISTS would then skip this index without an error.
  bool ok = snprintf(indexName, sizeof(indexName), "%s_idx", table) < static_cast<int>(sizeof(indexName)) &&
            quoted(index, sizeof(index), indexName) && quoted(name, sizeof(name), table) &&
            textLength(exec) + 2 * strlen(name) + 36 < KEMO_SQL_TEXT_SIZE &&
            sqlAppend(exec, "CREATE INDEX IF NOT EXISTS %s on %s(", index, name) == 0;
  bool first = true;
  // ok is part of the loop condition, so the first failed step ends the loop and every failure
  // leaves through the one exit below.
  for (uint32_t i = 0; ok && i < composite->count; i++) {
    if (composite->attrs[i]->indexKind != 1) continue;
    // name held the quoted table name until the head was appended; from here on it is reused for
    // the columns.
    ok = quoted(name, sizeof(name), composite->attrs[i]->name) &&
         sqlAppend(exec, "%s%s", first ? "" : ",", name) == 0;
    first = false;
  }
  if (!ok || sqlAppend(exec, ");") != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get create union index sql fail, sql string is too long.");
    KEMO_LOG(LOG_LEVEL_WARN, "get union index sqlstr fail.");
    return -1;
  }
  return 0;
}

// Appends one statement for each attribute of kind 2 (plain) or 3 (unique) and passes over the
// other kinds. Attribute a of kind 3 in table t gives, quoting left out, CREATE UNIQUE INDEX IF
// NOT EXISTS t_a_idx on t(a);
int32_t getCreateOtherIndexSqlStr(SqlExec *exec, const char *table, const VaskAttrDescList *others) {
  for (uint32_t i = 0; i < others->count; i++) {
    const VaskAttrDesc *attr = others->attrs[i];
    const char *head = nullptr;
    const char *tooLong = nullptr;
    if (attr->indexKind == 2) {
      head = "CREATE INDEX IF NOT EXISTS ";
      tooLong = "KEMO server get create common index sql fail, sql string is too long.";
    } else if (attr->indexKind == 3) {
      head = "CREATE UNIQUE INDEX IF NOT EXISTS ";
      tooLong = "KEMO server get create unique index sql fail, sql string is too long.";
    } else {
      continue;
    }
    // The index name joins a table and an attribute name, so it and its quoted form need about
    // twice the room of a single identifier.
    char indexName[2 * SCHEMA_NAME_SIZE + 8];
    char index[2 * kIdentSize];
    char tableName[kIdentSize];
    char column[kIdentSize];
    // SQLite keeps index names unique across a database, not per table, which is why the table
    // name is part of them. In the room check, 12 covers " on ", "(", ")" and ";" (7 characters)
    // plus the NUL, with 4 to spare.
    bool ok = snprintf(indexName, sizeof(indexName), "%s_%s_idx", table, attr->name) <
                  static_cast<int>(sizeof(indexName)) &&
              quoted(index, sizeof(index), indexName) && quoted(tableName, sizeof(tableName), table) &&
              quoted(column, sizeof(column), attr->name) &&
              textLength(exec) + strlen(index) + strlen(tableName) + strlen(column) + strlen(head) + 12 <
                  KEMO_SQL_TEXT_SIZE &&
              sqlAppend(exec, "%s%s on %s(%s);", head, index, tableName, column) == 0;
    if (!ok) {
      KEMO_LOG(LOG_LEVEL_WARN, "%s", tooLong);
      KEMO_LOG(LOG_LEVEL_WARN, "get other index sqlstr fail.");
      return -1;
    }
  }
  return 0;
}

// Appends the index statements behind the CREATE TABLE already in exec, the composite index first
// and then the single-column ones.
int32_t getCreateIndexSqlStr(SqlExec *exec, const char *table, const char *schema) {
  VaskAttrDescList composite{};
  VaskAttrDescList others{};
  if (getIndexAttrByobjName(schema, &composite, &others) != 0) {
    // A table the library does not describe (one of the schema list) has no
    // library indexes.
    KEMO_LOG(LOG_LEVEL_WARN, "get index list info fail.");
    return 0;
  }
  int32_t ret = getCreateUnionIndexSqlStr(exec, table, &composite);
  if (ret == 0) ret = getCreateOtherIndexSqlStr(exec, table, &others);
  // Both lists are freed whether or not the builders succeeded, so no return may be put between
  // them and these calls.
  freeAttrDescList(&composite);
  freeAttrDescList(&others);
  return ret;
}

// The table statement has to come first in the text, because each index statement after it refers
// to that table.
int32_t buildLibraryTable(SqlExec *exec, DbProcReqContext *context, const char *table, const char *schema) {
  exec->conn = context->conn;
  if (getCreateTableSqlStr(exec, context, table, schema) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create table sqlstr fail");
    return -1;
  }
  if (getCreateIndexSqlStr(exec, table, schema) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create index sqlstr fail");
    return -1;
  }
  return 0;
}

// ---- schema tables (42, 43, 45, 46) -----------------------------------------------------

namespace {

// The SQL type and default of a schema field's type code; -1 (logged) for
// a code without them.
int32_t fieldTypeAndDefault(const SchemaFieldInfo *field, const char **type, const char **defaultText) {
  *type = getFieldTypeSqlStr(field->type);
  if (*type == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:get field:%s type fail", field->fieldName);
    return -1;
  }
  *defaultText = getFieldDefaultValueSqlStr(field->type);
  if (*defaultText == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:get field:%s default value fail", field->fieldName);
    return -1;
  }
  return 0;
}

}  // namespace

// Writes one column definition without a separator. For a field id of type 3 that is also the
// table's key, the result is, quoting left out, id INTEGER PRIMARY KEY DEFAULT 0; SQLite makes
// such a column an alias of the rowid.
int32_t createFieldPartOfCreateTblBySchema(const SchemaTableInfo *table, const SchemaFieldInfo *field,
                                           char *buffer) {
  const char *type = nullptr;
  const char *defaultText = nullptr;
  if (fieldTypeAndDefault(field, &type, &defaultText) != 0) return -1;
  size_t nameLength = strnlen(field->fieldName, SCHEMA_NAME_SIZE);
  // Lengths are compared before the bytes, so a key "id" does not match a field "id2". The
  // comparison is case-sensitive, and the length scan stays within the name arrays.
  bool isKey = nameLength == strnlen(table->keyName, SCHEMA_NAME_SIZE) &&
               memcmp(field->fieldName, table->keyName, nameLength) == 0;
  char name[kIdentSize];
  if (!quoted(name, sizeof(name), field->fieldName)) return -1;
  // A definition that does not fit is refused, since a cut one could lose its key or default
  // clause and still be valid SQL.
  int written =
      snprintf(buffer, kFieldDefSize, "%s%s%s%s", name, type, isKey ? " PRIMARY KEY" : "", defaultText);
  return written >= 0 && static_cast<size_t>(written) < kFieldDefSize ? 0 : -1;
}

// Appends "CREATE INDEX IF NOT EXISTS" name "on" table(columns) for the
// fields flagged with mask.
int32_t appendMultiIndex(SqlExec *exec, const SchemaTableInfo *table) {
  // The name strings together the table and every flagged field, so it gets a buffer as large as a
  // whole statement. Table t with a and c flagged gives the index t_a_c_idx on t(a,c).
  char indexName[KEMO_SQL_TEXT_SIZE];
  size_t used = static_cast<size_t>(snprintf(indexName, sizeof(indexName), "%s", table->tableName));
  const SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    if ((field->attribute & SCHEMA_FIELD_ATTR_MULTI_IDX) == 0) continue;
    // used is the offset of the terminating NUL, so each part overwrites it and ends with a new
    // one. A part that was cut makes the sum reach the buffer size and fails the build.
    int written = snprintf(indexName + used, sizeof(indexName) - used, "_%s", field->fieldName);
    if (written < 0 || used + static_cast<size_t>(written) >= sizeof(indexName)) return -1;
    used += static_cast<size_t>(written);
  }
  // The 5 bytes are "_idx" and its NUL; the copy takes the NUL along and so ends the name.
  if (used + 5 >= sizeof(indexName)) return -1;
  memcpy(indexName + used, "_idx", 5);
  if (sqlAppend(exec, "CREATE INDEX IF NOT EXISTS ") != 0 || sqlAppendIdent(exec, indexName) != 0 ||
      sqlAppend(exec, " on ") != 0 || sqlAppendIdent(exec, table->tableName) != 0 ||
      sqlAppend(exec, "(") != 0) {
    return -1;
  }
  // The second pass uses the same filter and order as the first, so the columns match the order
  // spelled out in the index name. At least one field must be flagged, because SQLite rejects an
  // empty column list.
  bool first = true;
  list_for_each_entry(field, &table->fields, list) {
    if ((field->attribute & SCHEMA_FIELD_ATTR_MULTI_IDX) == 0) continue;
    if ((!first && sqlAppend(exec, ",") != 0) || sqlAppendIdent(exec, field->fieldName) != 0) return -1;
    first = false;
  }
  return sqlAppend(exec, ");");
}

}  // namespace

// ---- builders ------------------------------------------------------------------------------

int32_t createSqlCreateTbl(SqlExec *exec, void *input, DbProcReqContext *context) {
  // The archive supplies a single name, which serves both as the name of the new table and as the
  // name its description is found under.
  const char *table = nullptr;
  if (input == nullptr || IArchiveTableDes(static_cast<ArchiveObj *>(input), &table) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create delete record sql fail, get set opertion from archive fail.");
    return -1;
  }
  return buildLibraryTable(exec, context, table, table);
}

// Here the archive holds a SetItem that may name a schema of its own, so a table can be built from
// the description of a differently named one. Without a schema the table's own name is used.
int32_t createSqlCreateTable(SqlExec *exec, void *input, DbProcReqContext *context) {
  SetItem item{};
  if (input == nullptr || getSetOpFromArch(static_cast<ArchiveObj *>(input), &item) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get item failed.");
    return -1;
  }
  return buildLibraryTable(exec, context, item.table, item.schema != nullptr ? item.schema : item.table);
}

// IF EXISTS makes dropping an absent table succeed. SQLite removes the table's indexes with it,
// but this statement leaves its rows in the schema meta tables alone.
int32_t createSqlDeleteTable(SqlExec *exec, void *input, DbProcReqContext *context) {
  SetItem item{};
  if (input == nullptr || getSetOpFromArch(static_cast<ArchiveObj *>(input), &item) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, " ");
    return -1;
  }
  exec->conn = context->conn;
  if (sqlAppend(exec, "DROP TABLE IF EXISTS ") != 0 || sqlAppendIdent(exec, item.table) != 0 ||
      sqlAppend(exec, ";") != 0) {
    return -1;
  }
  return 0;
}

// Both tables go into one text, and IF NOT EXISTS lets it run again on a database that has them.
// The field table is keyed by table and field name together: two tables may each have a field
// "id", but one table cannot have it twice.
int32_t createSqlCreateMetaTbl(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  return sqlAppend(exec,
                   "CREATE TABLE IF NOT EXISTS kemo_table_schema_info(table_name nvarchar(%u) PRIMARY KEY  "
                   "DEFAULT '', key_name  nvarchar(%u), extend_attr INTEGER DEFAULT 0);CREATE TABLE IF NOT "
                   "EXISTS kemo_field_schema_info(table_name nvarchar(%u) DEFAULT '', field_name "
                   "nvarchar(%u) DEFAULT '', field_type INTEGER DEFAULT 0,field_size INTEGER DEFAULT 0, "
                   "extend_attr INTEGER DEFAULT 0, primary key(table_name, field_name));",
                   kMetaNameSize, kMetaNameSize, kMetaNameSize, kMetaNameSize);
}

// The name is bound as a value, so quotes in it cannot alter the statement. The order of the
// selected columns is a contract with procGetMetaTblInfoResult, which reads them by position.
int32_t createSqGetMetaTblInfo(SqlExec *exec, void *input, DbProcReqContext *context) {
  exec->conn = context->conn;
  const char *name = static_cast<const char *>(input);
  if (name == nullptr) return -1;
  if (sqlAppend(
          exec,
          "SELECT table_name, key_name, extend_attr FROM kemo_table_schema_info WHERE table_name = ?;") !=
      0) {
    return -1;
  }
  return sqlBindText(exec, 0, 1, name, static_cast<uint32_t>(strnlen(name, kMetaNameSize)));
}

int32_t procGetMetaTblInfoResult(sqlite3_stmt *statement, DbProcReqContext *context) {
  // These pointers belong to the statement and last only while it stays on this row, hence the
  // copies below. key_name has no default, so a row stored without one reads as null and is
  // refused.
  const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
  const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
  if (name == nullptr || key == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get null result .");
    return -1;
  }
  auto *table = static_cast<SchemaTableInfo *>(context->result);
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get null result of table:%s.", name);
    return -1;
  }
  // Stored text can be longer than the record's arrays. Such a row is refused instead of
  // shortened, because a shortened name could be that of a different table.
  if (strnlen(name, SCHEMA_NAME_SIZE) >= SCHEMA_NAME_SIZE ||
      strnlen(key, SCHEMA_NAME_SIZE) >= SCHEMA_NAME_SIZE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:table or key name of %.64s too long.", name);
    return -1;
  }
  (void)snprintf(table->tableName, SCHEMA_NAME_SIZE, "%s", name);
  (void)snprintf(table->keyName, SCHEMA_NAME_SIZE, "%s", key);
  // SQLite integers are signed, so an attribute with bit 63 set is stored as a negative number;
  // the cast restores the same 64 bits.
  table->attribute = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:Get table:%s key:%s,exten_attr:%llu.", table->tableName,
           table->keyName, static_cast<unsigned long long>(table->attribute));
  return 0;
}

// There is no ORDER BY, so the fields come in the order SQLite finds them, and
// procGetMetaFieldInfoResult keeps that order in the table's list.
int32_t createSqGetMetaFieldInfo(SqlExec *exec, void *input, DbProcReqContext *context) {
  exec->conn = context->conn;
  const char *name = static_cast<const char *>(input);
  if (name == nullptr) return -1;
  if (sqlAppend(exec,
                "SELECT field_name, field_type, field_size, extend_attr FROM kemo_field_schema_info WHERE "
                "table_name = ?;") != 0) {
    return -1;
  }
  return sqlBindText(exec, 0, 1, name, static_cast<uint32_t>(strnlen(name, kMetaNameSize)));
}

// Adds one field to the table for each row. The table in result must already have an initialised
// field list, since the row is linked straight onto its tail.
int32_t procGetMetaFieldInfoResult(sqlite3_stmt *statement, DbProcReqContext *context) {
  auto *table = static_cast<SchemaTableInfo *>(context->result);
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get null result of table");
    return -1;
  }
  const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get null result of field");
    return -1;
  }
  if (strnlen(name, SCHEMA_NAME_SIZE) >= SCHEMA_NAME_SIZE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:field name of table:%s too long.", table->tableName);
    return -1;
  }
  // Allocated only after the checks that can refuse the row, so no failure path has a field to
  // free. Once linked below, the field belongs to the table's list.
  auto *field = static_cast<SchemaFieldInfo *>(allocKemoMem(sizeof(SchemaFieldInfo)));
  if (field == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Alloc mem fail");
    return -1;
  }
  (void)snprintf(field->fieldName, SCHEMA_NAME_SIZE, "%s", name);
  field->type = static_cast<uint16_t>(sqlite3_column_int(statement, 1));
  field->size = static_cast<uint32_t>(sqlite3_column_int64(statement, 2));
  field->attribute = static_cast<uint64_t>(sqlite3_column_int64(statement, 3));
  field->existType = SCHEMA_EXIST_LOADED;
  list_add_tail(&field->list, &table->fields);
  // fieldNum has to stay equal to the length of the list, so it changes together with the link
  // above.
  table->fieldNum++;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:Add field:%s type:%u size:%u attr:%llu to Table:%s ", field->fieldName,
           static_cast<unsigned>(field->type), field->size, static_cast<unsigned long long>(field->attribute),
           table->tableName);
  return 0;
}

int32_t createSqlGetAllSchemaTbls(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  return sqlAppend(exec, "SELECT table_name FROM kemo_table_schema_info;");
}

// Appends one new table per row with only its name taken from the database; key, attribute and
// fields need commands 36 and 37. If a later row fails, the tables already appended stay in the
// list, so its owner must release them after an error too.
int32_t procGetSchemaTblsResult(sqlite3_stmt *statement, DbProcReqContext *context) {
  const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
  auto *list = static_cast<list_head *>(context->result);
  if (name == nullptr || list == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get null result .");
    return -1;
  }
  if (strnlen(name, SCHEMA_NAME_SIZE) >= SCHEMA_NAME_SIZE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:table name %.64s too long.", name);
    return -1;
  }
  SchemaTableInfo *table = generateSchemaTableInfo();
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:alloc mem fail.");
    return -1;
  }
  (void)snprintf(table->tableName, SCHEMA_NAME_SIZE, "%s", name);
  list_add_tail(&table->list, list);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:Get table:%s.", table->tableName);
  return 0;
}

// A plain INSERT: a second row for the same table name breaks the primary key and fails. Existing
// rows are changed through createSqlUpdateSchemaTable.
int32_t createSqlInsertSchemaTable(SqlExec *exec, void *, DbProcReqContext *context) {
  const SchemaTableInfo *table = schemaTableOf(context);
  if (table == nullptr) return -1;
  exec->conn = context->conn;
  if (sqlAppend(exec,
                "INSERT INTO kemo_table_schema_info(table_name, key_name, extend_attr) VALUES(?, ?, ?);") !=
      0) {
    return -1;
  }
  // The results are joined with a bitwise or, so the sum is 0 only when all three binds returned
  // 0; 0 | -1 | 0 gives -1. Unlike ||, this also attempts the remaining binds after a failure.
  return sqlBindText(exec, 0, 1, table->tableName,
                     static_cast<uint32_t>(strnlen(table->tableName, SCHEMA_NAME_SIZE))) |
         sqlBindText(exec, 0, 2, table->keyName,
                     static_cast<uint32_t>(strnlen(table->keyName, SCHEMA_NAME_SIZE))) |
         sqlBindInt64(exec, 0, 3, static_cast<int64_t>(table->attribute));
}

// Only extend_attr is rewritten; the key name stays as first inserted. If no row has the table
// name, SQLite changes nothing and reports no error.
int32_t createSqlUpdateSchemaTable(SqlExec *exec, void *, DbProcReqContext *context) {
  const SchemaTableInfo *table = schemaTableOf(context);
  if (table == nullptr) return -1;
  exec->conn = context->conn;
  if (sqlAppend(exec, "UPDATE kemo_table_schema_info SET extend_attr = ? WHERE table_name = ?;") != 0)
    return -1;
  // Parameter numbers follow the question marks in the text, so the new value is 1 and the name in
  // the WHERE clause is 2.
  return sqlBindInt64(exec, 0, 1, static_cast<int64_t>(table->attribute)) |
         sqlBindText(exec, 0, 2, table->tableName,
                     static_cast<uint32_t>(strnlen(table->tableName, SCHEMA_NAME_SIZE)));
}

// Needs both records of the context: the table supplies only its name, and the field in
// fieldSchema supplies the rest of the row.
int32_t createSqlInsertSchemaField(SqlExec *exec, void *, DbProcReqContext *context) {
  const SchemaTableInfo *table = schemaTableOf(context);
  const auto *field = static_cast<const SchemaFieldInfo *>(context->fieldSchema);
  if (table == nullptr || field == nullptr) return -1;
  exec->conn = context->conn;
  if (sqlAppend(exec,
                "INSERT INTO kemo_field_schema_info(table_name, field_name, field_type, field_size, "
                "extend_attr) VALUES(?, ?, ?, ?, ?);") != 0) {
    return -1;
  }
  return sqlBindText(exec, 0, 1, table->tableName,
                     static_cast<uint32_t>(strnlen(table->tableName, SCHEMA_NAME_SIZE))) |
         sqlBindText(exec, 0, 2, field->fieldName,
                     static_cast<uint32_t>(strnlen(field->fieldName, SCHEMA_NAME_SIZE))) |
         sqlBindInt64(exec, 0, 3, field->type) | sqlBindInt64(exec, 0, 4, field->size) |
         sqlBindInt64(exec, 0, 5, static_cast<int64_t>(field->attribute));
}

// Size and attribute are the only columns that change. A field's type is not part of the
// statement, so a different type in the record is not written.
int32_t createSqlUpdateSchemaField(SqlExec *exec, void *, DbProcReqContext *context) {
  const SchemaTableInfo *table = schemaTableOf(context);
  const auto *field = static_cast<const SchemaFieldInfo *>(context->fieldSchema);
  if (table == nullptr || field == nullptr) return -1;
  exec->conn = context->conn;
  if (sqlAppend(exec,
                "UPDATE kemo_field_schema_info SET field_size = ?, extend_attr = ? WHERE table_name = ? AND "
                "field_name = ?;") != 0) {
    return -1;
  }
  return sqlBindInt64(exec, 0, 1, field->size) |
         sqlBindInt64(exec, 0, 2, static_cast<int64_t>(field->attribute)) |
         sqlBindText(exec, 0, 3, table->tableName,
                     static_cast<uint32_t>(strnlen(table->tableName, SCHEMA_NAME_SIZE))) |
         sqlBindText(exec, 0, 4, field->fieldName,
                     static_cast<uint32_t>(strnlen(field->fieldName, SCHEMA_NAME_SIZE)));
}

// Each field is followed by a comma and the record-version column always ends the list, so no
// trailing comma can remain, even for a table without fields. Fields id (type 3, the key) and name
// (type 8) give id INTEGER PRIMARY KEY DEFAULT 0,name TEXT DEFAULT '', ahead of the version
// column, quoting left out.
int32_t createSqlCreateTblBySchema(SqlExec *exec, void *, DbProcReqContext *context) {
  const SchemaTableInfo *table = schemaTableOf(context);
  if (table == nullptr) return -1;
  exec->conn = context->conn;
  if (sqlAppend(exec, "CREATE TABLE IF NOT EXISTS ") != 0 || sqlAppendIdent(exec, table->tableName) != 0 ||
      sqlAppend(exec, "(") != 0) {
    return -1;
  }
  const SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    char definition[kFieldDefSize];
    if (createFieldPartOfCreateTblBySchema(table, field, definition) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:create field sql fail, fieldType=%u",
               static_cast<unsigned>(field->type));
      return -1;
    }
    // The definition is passed as an argument, not as the format, so a percent sign in a field
    // name is copied as it is.
    if (sqlAppend(exec, "%s,", definition) != 0) return -1;
  }
  if (sqlAppend(exec, "%s INTEGER DEFAULT 1);", KEMO_RECORD_VERSION_COLUMN) != 0) return -1;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:create tbl sql:%s", exec->sql);
  return 0;
}

// Existing rows read the new column as its default, 0 or ''. SQLite has no IF NOT EXISTS for ADD
// COLUMN, so the command fails if the column is already there and must be run only for missing
// fields. It also cannot add a primary key, and none is written here.
int32_t createSqlAddFieldBySchema(SqlExec *exec, void *, DbProcReqContext *context) {
  const SchemaTableInfo *table = schemaTableOf(context);
  const auto *field = static_cast<const SchemaFieldInfo *>(context->fieldSchema);
  if (table == nullptr || field == nullptr) return -1;
  exec->conn = context->conn;
  const char *type = nullptr;
  const char *defaultText = nullptr;
  if (fieldTypeAndDefault(field, &type, &defaultText) != 0) return -1;
  if (sqlAppend(exec, "ALTER TABLE ") != 0 || sqlAppendIdent(exec, table->tableName) != 0 ||
      sqlAppend(exec, " ADD COLUMN ") != 0 || sqlAppendIdent(exec, field->fieldName) != 0 ||
      sqlAppend(exec, "%s%s;", type, defaultText) != 0) {
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:add field sql:%s", exec->sql);
  return 0;
}

// The columns come from the flags on the table's own fields, so context->fieldSchema is not needed
// here, unlike in createSqlSingleIndex.
int32_t createSqlMultiIndex(SqlExec *exec, void *, DbProcReqContext *context) {
  const SchemaTableInfo *table = schemaTableOf(context);
  if (table == nullptr) return -1;
  exec->conn = context->conn;
  if (appendMultiIndex(exec, table) != 0) return -1;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:multi index sql:%s", exec->sql);
  return 0;
}

// Indexes whatever field the caller put in fieldSchema, without looking at its attribute flags.
// The name follows the pattern of the library's single-column indexes: table t and field a give
// t_a_idx.
int32_t createSqlSingleIndex(SqlExec *exec, void *, DbProcReqContext *context) {
  const SchemaTableInfo *table = schemaTableOf(context);
  const auto *field = static_cast<const SchemaFieldInfo *>(context->fieldSchema);
  if (table == nullptr || field == nullptr) return -1;
  exec->conn = context->conn;
  char indexName[2 * SCHEMA_NAME_SIZE + 8];
  // The length test comes first in the chain, so a name that would be cut is refused before
  // anything is appended to the statement.
  if (snprintf(indexName, sizeof(indexName), "%s_%s_idx", table->tableName, field->fieldName) >=
          static_cast<int>(sizeof(indexName)) ||
      sqlAppend(exec, "CREATE INDEX IF NOT EXISTS ") != 0 || sqlAppendIdent(exec, indexName) != 0 ||
      sqlAppend(exec, " on ") != 0 || sqlAppendIdent(exec, table->tableName) != 0 ||
      sqlAppend(exec, "(") != 0 || sqlAppendIdent(exec, field->fieldName) != 0 ||
      sqlAppend(exec, ");") != 0) {
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:single index sql:%s", exec->sql);
  return 0;
}
