// Typed cells (KemoValue) as kemo-client writes and prints them: "i32=-5",
// "str=abc", "str=\"a\\x09b\"", "blob=hex:00ff". Values are read and written
// with the item value syntax of archive_text.h, so a value reads and prints
// exactly as an item of `raw` does. Pure functions; any thread.
#pragma once

#include "platform/kemo_value.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The name of a cell type: i8 i16 i32 i64 u8 u16 u32 u64 str blob, and u64s
// for code 10 (unsigned 64-bit, compared as a signed number in a where
// condition). Null for a code above 10.
const char *valueTypeName(uint32_t type);

// Reads a value of the type named by typeName (typeLength bytes) from text.
// 0 with *value set; a string's or blob's bytes are kept in *holder, which
// must outlive the value and not move (a deque's element, say). -1 with the
// reason in *reason and *holder empty.
int valueFromText(const char *typeName, size_t typeLength, const char *text, KemoValue *value,
                  std::string *holder, std::string *reason);

// The same for the integer types only, into a 64-bit number (signed types
// sign-extended): for the numbers of a command line. True when text is a
// number of that type.
bool integerFromText(const char *typeName, const char *text, uint64_t *bits);

// Appends the value as "TYPE=VALUE" (withType) or "VALUE" alone: integers in
// decimal, strings quoted (printable ASCII as it is, other bytes \xHH),
// blobs as hex:DIGITS. 0, or -1 for a type above 10, a null string or a null
// blob with bytes (nothing is appended then).
int valueToText(const KemoValue *value, bool withType, std::string *out);

// Appends text quoted as valueToText quotes a string; 0 or -1.
int quotedText(const char *text, std::string *out);
