// Names that arrive in request payloads (databases, tables, files) end up in
// paths, so every payload reader of a name asks isKemoNameSafe before it
// hands the name on. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Field sizes of the names, NUL included.
constexpr size_t KEMO_NAME_DB_FIELD = 32;      // database names and types
constexpr size_t KEMO_NAME_TABLE_FIELD = 128;  // table, key and field names of a table upgrade

// True when name fits a field of fieldSize bytes with its NUL and is safe as
// one path component: not null, not empty, no '/', no control character
// (below 0x20, or 0x7f), not "." or "..", not starting with '-'. A NUL
// inside a received string cannot reach here: the archive reader refuses it.
// Never cuts a name: an over-long one is refused.
bool isKemoNameSafe(const char *name, size_t fieldSize);

// True when text is not null, not empty and fits fieldSize bytes with its
// NUL: for names that are not path components (column names, type names).
bool isKemoTextFit(const char *text, size_t fieldSize);
