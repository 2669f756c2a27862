// Replies and server messages decoded for kemo-client with the messaging
// readers, and laid out as text. A message of a known kind that the readers
// refuse is printed as its operations instead, so nothing that arrived is
// hidden. No state; any thread.
#include "tools/client/printers.h"

#include "messaging/dbctl_payload.h"
#include "messaging/pub_payload.h"
#include "messaging/result_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "platform/kemo_mem.h"
#include "tools/client/archive_text.h"
#include "tools/client/requests.h"
#include "tools/client/value_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// These are opcodes of the message, not of the operations inside it; printServerMessage picks the
// reader by them. For the version notice one number serves as both, which printVersionNotice
// relies on when it checks the operation.
constexpr uint64_t kMsgPublication = 16;
constexpr uint64_t kMsgVersionNotice = PUB_OP_DB_VERSION;
constexpr uint64_t kMsgInvalidNotice = 84;

struct ArchiveDelete {
  void operator()(ArchiveObj *a) const { freeArchiveObj(a); }
};
using ArchiveHold = std::unique_ptr<ArchiveObj, ArchiveDelete>;

struct KemoMemDelete {
  // The column array comes from the messaging reader and must go back through freeKemoMemSub, not
  // delete.
  void operator()(KemoColumnInfo *p) const { freeKemoMemSub(p); }
};

// A text that quotedText refuses becomes a bare ? without quotes, so one bad name does not cost
// the rest of the line.
std::string quoted(const char *text) {
  std::string out;
  if (quotedText(text, &out) != 0) {
    out = "?";
  }
  return out;
}

// The operations of any archive, after a first line.
void appendOperations(const std::string &first, const ArchiveObj *archive, std::string *out) {
  *out += first + "\n";
  // The first line is already in the output by now, so a failure here adds a note below it and the
  // reader still learns which reply came.
  if (archiveToText(archive, out) != 0) {
    *out += "(the operations cannot be printed)\n";
  }
}

// Always returns -1, so a printer can report and fail in one return statement. For an echoed
// subscription the first line reads "reply opcode=9 cannot be decoded: not a subscription answer".
int undecodable(uint64_t opcode, const char *why, const ArchiveObj *archive, std::string *out) {
  appendOperations("reply opcode=" + std::to_string(opcode) + " cannot be decoded: " + why, archive, out);
  return -1;
}

// ---- result sets ---------------------------------------------------------------------------

// Lays out rows of cells in columns two blanks apart; the last column is not
// padded.
void appendTable(const std::vector<std::vector<std::string>> &rows, std::string *out) {
  std::vector<size_t> widths;
  for (const auto &row : rows) {
    // Rows may differ in length: the list grows to the longest row, and new columns start at width
    // 0.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (size_t i = 0; i < row.size(); i++) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      if (i + 1 < row.size()) {
        // Pads to the column's width plus the two blanks. With width 4, the cell "id" gets 4 - 2 +
        // 2 = 4 blanks. The subtraction cannot wrap, because the width is the maximum over these
        // same cells.
        line.append(widths[i] - row[i].size() + 2, ' ');
      }
    }
    *out += line + "\n";
  }
}

// Operation 34 holds the serialised column summary; one operation 35 per row
// follows. The first line names the columns (TABLE.COLUMN, or the column
// alone when it belongs to no table), the last counts the rows.
int printResultSet(uint64_t replyOpcode, ArchiveObj *reply, std::string *out) {
  // printReply has already opened operation 34, so the blob is read from the current operation.
  // The row loop depends on that position too.
  const void *blob = nullptr;
  uint32_t length = 0;
  if (IArchiveResultSummaryBlob(reply, &blob, &length) != 0) {
    return undecodable(replyOpcode, "no column summary", reply, out);
  }
  // The summary is an archive inside the archive and needs its own hold. Being declared before
  // columns, it is destroyed after them.
  ArchiveHold summary(deserArchiveObj(blob, length));
  KemoColumnInfo *info = nullptr;
  uint32_t count = 0;
  if (summary == nullptr || IArchiveResultSummary(summary.get(), &info, &count) != 0) {
    return undecodable(replyOpcode, "bad column summary", reply, out);
  }
  // Takes ownership at once, so the early returns below release the columns as well.
  std::unique_ptr<KemoColumnInfo, KemoMemDelete> columns(info);
  // Row 0 is the heading, which is why the final count is rows.size() - 1.
  std::vector<std::vector<std::string>> rows(1);
  for (uint32_t i = 0; i < count; i++) {
    const KemoColumnInfo &c = columns.get()[i];
    rows[0].push_back(c.tableName != nullptr && c.tableName[0] != '\0'
                          ? std::string(c.tableName) + "." + c.columnName
                          : std::string(c.columnName));
  }
  uint32_t operations = 0;
  getArchiveObjOperNum(reply, &operations);
  // One set of cells is reused for all rows, so their texts must be made before the next record is
  // read into them.
  std::vector<KemoResultCell> cells(count);
  // Starts at 1 because operation 0 was the summary: a reply of 3 operations has 2 rows.
  for (uint32_t op = 1; op < operations; op++) {
    uint64_t opcode = 0;
    if (IArchiveStartObjOper(reply, &opcode) != ARCHIVE_OK || opcode != RESULT_OP_RECORD) {
      return undecodable(replyOpcode, "an operation that is not a row", reply, out);
    }
    KemoResultRow row{reply, columns.get(), count, cells.data()};
    if (IArchiveResultRecord(&row) != 0) {
      return undecodable(replyOpcode, "a row that does not match the column summary", reply, out);
    }
    std::vector<std::string> texts(count);
    for (uint32_t i = 0; i < count; i++) {
      // Rows are only collected here and nothing is written until the last one is decoded. A bad
      // cell in a late row thus gives the plain operations, not half a table followed by an error.
      if (valueToText(&cells[i].value, false, &texts[i]) != 0) {
        return undecodable(replyOpcode, "a cell that cannot be printed", reply, out);
      }
    }
    rows.push_back(texts);
  }
  // Without columns the table would be nothing but blank lines, one for the heading and one per
  // row, so only the count is printed.
  if (count > 0) {
    appendTable(rows, out);
  }
  size_t n = rows.size() - 1;
  *out += "(" + std::to_string(n) + (n == 1 ? " row)\n" : " rows)\n");
  return 0;
}

// ---- other replies -----------------------------------------------------------------------

// Operation 9 answers a subscription with the version the subscriber starts at.
int printSubscribed(uint64_t replyOpcode, ArchiveObj *reply, std::string *out) {
  int32_t dbId = 0;
  const char *table = nullptr;
  const char *name = nullptr;
  uint64_t registered = 0;
  uint64_t version = 0;
  if (IArchivePubInfo(reply, &dbId, &table, &registered, &version) != 0) {
    return undecodable(replyOpcode, "not a subscription answer", reply, out);
  }
  if (IArchivePubNameInfo(reply, &name) != 0) {
    // The failed read left an error on the archive. A missing name is no failure, so the error is
    // cleared and the answer is still printed.
    reply->ops->clearError(reply);  // optional: the default name
  }
  *out += "subscribed db=" + std::to_string(dbId) + " name=" + quoted(name) + " table=" + quoted(table) +
          " version=" + std::to_string(registered) + "\n";
  return 0;
}

}  // namespace

// Chooses the layout by the opcode of the first operation; the message opcode decides only for
// errors. Returns 0 when the reply was laid out, also as plain operations, and -1 when a known
// kind could not be read.
int printReply(uint64_t replyOpcode, ArchiveObj *reply, std::string *out) {
  uint64_t first = 0;
  // The archive may have been read before, so it is moved back to its first operation. The
  // printers called from here then continue inside the operation opened below.
  mvArchiveObjFristOperPos(reply);
  if (IArchiveStartObjOper(reply, &first) != ARCHIVE_OK) {
    *out += "reply opcode=" + std::to_string(replyOpcode) + " without operations\n";
    return 0;
  }
  int32_t result = 0;
  // Either mark is enough: the error opcode on the message or on its first operation.
  if (replyOpcode == ACK_OP_ERROR || first == ACK_OP_ERROR) {
    if (IArchiveAck(reply, &result) != 0) {
      return undecodable(replyOpcode, "an error reply without its code", reply, out);
    }
    *out += "error " + std::to_string(result) + "\n";
    return 0;
  }
  if (first == RESULT_OP_SUMMARY) {
    return printResultSet(replyOpcode, reply, out);
  }
  if (first == PUB_OP_SUBSCRIBE) {
    return printSubscribed(replyOpcode, reply, out);
  }
  if (first == 48) {  // the open reply: the database's id
    int32_t dbId = 0;
    if (IArchiveDBIdDes(reply, &dbId) != 0) {
      return undecodable(replyOpcode, "an open reply without the database id", reply, out);
    }
    *out += "opened id=" + std::to_string(dbId) + "\n";
    return 0;
  }
  if (first == DBCTL_OP_CFGDB_BACKUP) {  // the newest configuration backup
    const char *product = nullptr;
    uint32_t version = 0;
    uint64_t time = 0;
    if (IArchiveKemoCfgdbBackupDes(reply, &product, &version, &time) != 0) {
      return undecodable(replyOpcode, "a backup answer without its items", reply, out);
    }
    *out += "cfgdb backup product=" + quoted(product) + " version=" + std::to_string(version) +
            " time=" + std::to_string(time) + "\n";
    return 0;
  }
  // Tried only after the known kinds, because any first operation with a readable result would
  // pass as an acknowledgement and hide what else the reply says.
  if (IArchiveAck(reply, &result) == 0) {
    *out += "ack opcode=" + std::to_string(first) + " result=" + std::to_string(result) + "\n";
    return 0;
  }
  // The attempt above left an error on the archive. An echoed scan ends here: its first operation,
  // 26, carries item 21 but no result, so its operations are listed, and that counts as success.
  reply->ops->clearError(reply);
  appendOperations("reply opcode=" + std::to_string(replyOpcode), reply, out);
  return 0;
}

int printSessionReply(uint64_t replyOpcode, const void *bytes, uint32_t length, std::string *out) {
  // Session answers are a plain struct, but an error reply is an archive even here, so it has to
  // be recognised before the length is checked.
  if (replyOpcode == ACK_OP_ERROR) {
    ArchiveHold reply(deserArchiveObj(bytes, length));
    if (reply == nullptr) {
      return -1;
    }
    return printReply(replyOpcode, reply.get(), out);
  }
  // Only the exact size is accepted, so the copy below can neither read past the payload nor leave
  // fields unset. On -1 nothing has been added to the output.
  if (length != sizeof(ClientSessionAck)) {
    return -1;
  }
  ClientSessionAck ack{};
  // Copied rather than cast, since the payload pointer need not be aligned for the struct.
  memcpy(&ack, bytes, sizeof(ack));
  *out +=
      "session result=" + std::to_string(ack.result) + " epoch=" + std::to_string(ack.sessionEpoch) + "\n";
  return 0;
}

namespace {

// One operation of a publication: the transaction's own operations, then
// operation 8 with the subscriber's publication item.
int appendPublicationOp(uint64_t opcode, ArchiveObj *m, std::string *line) {
  // The caller has opened the operation, and the reader called here must match its opcode. The
  // line counts only when 0 is returned.
  if (opcode == SET_OP_DBID) {
    int32_t dbId = 0;
    if (getSetDBIdFromArch(m, &dbId) != 0) return -1;
    *line = "transaction db=" + std::to_string(dbId);
  } else if (opcode == SET_OP_SERIID) {
    const SerialId *id = nullptr;
    if (getSetSeriIdFromArch(m, &id) != 0) return -1;
    char text[SERI_ID_STRING_SIZE] = {0};
    // A read can succeed and still give no serial id; that prints as "serial none".
    if (id != nullptr) seriIdtoString(id, text);
    *line = std::string("serial ") + (id != nullptr ? text : "none");
  } else if (opcode == SET_OP_TABLE_NAMES) {
    const char *names = nullptr;
    uint32_t count = 0;
    if (getSetTableNamesFromArch(m, &names, &count) != 0) return -1;
    *line = "tables";
    // The names lie in one block of slots, each SET_TABLE_NAME_SIZE bytes, so name i starts at i
    // times that size. The product is computed as size_t so that a large count cannot wrap it in
    // 32 bits.
    for (uint32_t i = 0; i < count; i++) {
      *line += " " + quoted(names + static_cast<size_t>(i) * SET_TABLE_NAME_SIZE);
    }
  } else if (opcode == PUB_OP_PUBLISH) {
    int32_t dbId = 0;
    const char *table = nullptr;
    uint64_t registered = 0;
    uint64_t version = 0;
    if (IArchivePubInfo(m, &dbId, &table, &registered, &version) != 0) return -1;
    *line = "publication db=" + std::to_string(dbId) + " table=" + quoted(table) +
            " registered=" + std::to_string(registered) + " version=" + std::to_string(version);
  } else if (setOpName(opcode) != nullptr) {
    SetItem item{};
    if (getSetOpFromArch(m, &item) != 0) return -1;
    *line = std::string(setOpName(opcode)) + " table=" + quoted(item.table);
    // What is printed follows what the operation addresses: creating or deleting a table has no
    // key, deleting a row has a key but no column, and the remaining writes have key, column and
    // value.
    if (opcode != SET_OP_CREATE_TABLE && opcode != SET_OP_DELETE_TABLE) {
      *line += " key=" + quoted(item.key);
    }
    if (opcode != SET_OP_DELETE && opcode != SET_OP_CREATE_TABLE && opcode != SET_OP_DELETE_TABLE) {
      *line += " column=" + quoted(item.column) + " ";
      if (valueToText(&item.cell, true, line) != 0) return -1;
    }
  } else {
    // One unknown operation refuses the whole publication, and printServerMessage then lists its
    // operations instead.
    return -1;
  }
  return 0;
}

int printPublication(ArchiveObj *m, std::string *out) {
  uint32_t operations = 0;
  if (getArchiveObjOperNum(m, &operations) != ARCHIVE_OK) {
    return -1;
  }
  mvArchiveObjFristOperPos(m);
  // Lines are gathered here and handed over only when all operations were read, so a refused
  // publication leaves no partial text before the fallback listing.
  std::string text;
  for (uint32_t i = 0; i < operations; i++) {
    uint64_t opcode = 0;
    std::string line;
    if (IArchiveStartObjOper(m, &opcode) != ARCHIVE_OK || appendPublicationOp(opcode, m, &line) != 0) {
      return -1;
    }
    text += line + "\n";
  }
  *out += text;
  return 0;
}

int printVersionNotice(ArchiveObj *m, std::string *out) {
  int32_t dbId = 0;
  uint64_t version = 0;
  const char *table = nullptr;
  uint64_t opcode = 0;
  // The order matters: the operation must be opened and its opcode checked before its items are
  // read, and the chain stops at the first failure.
  if (IArchiveStartObjOper(m, &opcode) != ARCHIVE_OK || opcode != PUB_OP_DB_VERSION ||
      IArchiveSyncDbInfo(m, &dbId, &version) != 0 || IArchiveSyncTblName(m, &table) != 0) {
    return -1;
  }
  *out += "version-notice db=" + std::to_string(dbId) + " table=" + quoted(table) +
          " version=" + std::to_string(version) + "\n";
  return 0;
}

// Its items stand in the archive's first operation, whatever its opcode.
int printInvalidNotice(ArchiveObj *m, std::string *out) {
  int32_t dbId = 0;
  const char *table = nullptr;
  // No operation is opened first, unlike in the version notice; printServerMessage has just moved
  // the archive to its start.
  if (IArchivePubInvalidNotify(m, &dbId, &table) != 0) {
    return -1;
  }
  *out += "invalid-notice db=" + std::to_string(dbId) + " table=" + quoted(table) + "\n";
  return 0;
}

}  // namespace

int printServerMessage(uint64_t opcode, ArchiveObj *message, std::string *out) {
  int result = 0;
  const char *kind = nullptr;
  mvArchiveObjFristOperPos(message);
  if (opcode == kMsgPublication) {
    kind = "publication";
    result = printPublication(message, out);
  } else if (opcode == kMsgVersionNotice) {
    kind = "version notice";
    result = printVersionNotice(message, out);
  } else if (opcode == kMsgInvalidNotice) {
    kind = "invalid notice";
    result = printInvalidNotice(message, out);
  }
  // A failed printer has added nothing to the output, so the listing below does not repeat or
  // contradict an earlier line.
  if (kind != nullptr && result == 0) {
    return 0;
  }
  if (archiveToText(message, out) != 0) {
    *out += "(the message cannot be printed)\n";
  }
  // An unknown kind is no error: its operations are the whole answer and 0 is returned. A known
  // kind that its reader refused gets the closing note and -1.
  if (kind == nullptr) {
    return 0;
  }
  *out += std::string("(not a well-formed ") + kind + ")\n";
  return -1;
}
