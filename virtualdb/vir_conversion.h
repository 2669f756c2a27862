// Archive conversion of the virtual DB manager: a request aimed at a virtual
// database is rewritten into an ordinary request on its real database (ids
// to the real id, table names to their real names, the virtual name carried
// as the table schema name), and a publication of a real database is
// rewritten back before a subscriber of a virtual database receives it. Both
// walk the operations in order through a table of handlers; an opcode
// without a row fails the whole conversion. Stateless between calls; any
// thread; registry lookups hold its read lock only while ids are copied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/archive/archive.h"

constexpr size_t KEMO_VIR_CONV_NAME_SIZE = 64;          // converted and reverted table names
constexpr size_t KEMO_VIR_CONV_EXPRESSION_SIZE = 2048;  // free-text conditions, NUL included
constexpr uint64_t KEMO_VIR_RESUBSCRIBE_OP = 11;

// What the database-id operation of a request tells the table operations
// after it; zeroed for each conversion.
struct ArchiveConversionContext {
  int32_t virDbId;
  int32_t realDbId;
  int32_t sn;
  bool hasDbId;  // set once by the database-id operation (or by a reversion's table name)
};

typedef int32_t (*ArchiveConversionHandler)(uint64_t opcode, ArchiveObj *source, ArchiveObj *target,
                                            ArchiveConversionContext *context);
struct ArchiveConversionRow {
  uint64_t opcode;
  ArchiveConversionHandler handler;
  char name[32];
};

// Converts every operation of clientArchive (a request to a virtual
// database) into newArchive, which the caller created; 0 / -1. A table
// operation before the request's database-id operation, or a second
// database-id operation, fails the conversion.
int32_t requestArchiveObjConversion(ArchiveObj *clientArchive, ArchiveObj *newArchive);
// Reverts a publication of the real table realTableName into a new archive
// that the caller owns on 0 (none on -1).
int32_t requestArchiveObjReversion(const char *realTableName, ArchiveObj *publicationArchive,
                                   ArchiveObj **newArchive);
// True when dbId is a real database of the manager: its publications are
// reverted before they are sent.
bool isNeedConversionPubData(int32_t dbId);

// Names: out is KEMO_VIR_CONV_NAME_SIZE bytes. 0, or -1 (out untouched) when
// the name would pass 63 characters, or the real name is not
// "<name>_<|id|>_<sn>" with an id below -99 and a decimal sn.
int32_t tableConversion(const char *virtualName, char *out, int32_t virDbId, int32_t sn);
int32_t tableReversion(char *out, const char *realName);
int32_t getVirDbIdFromTableName(const char *realName, int32_t *virDbId);
// Rewrites every library table that qualifies a column ("cfg.a") of text to
// its real name into out (KEMO_VIR_CONV_EXPRESSION_SIZE bytes); 0, or -1 when
// text or the result does not fit: a condition is refused, never cut.
int32_t expressionConversion(char *out, const char *text, int32_t virDbId, int32_t sn);
