// Archives as text for the command-line client: an operation list in words
// ("op=12 1:u32=5 2:str=abc 3:blob=hex:00ff") into an ArchiveObj, and any
// archive back into lines of the same form. Pure functions, no state, any
// thread. The syntax is documented in tools/README.md (kemo-client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ArchiveObj;

// Room for any message archiveFromWords writes into err.
constexpr size_t ARCHIVE_TEXT_ERR_LEN = 192;

// Builds a new archive from count words. "op=OPCODE" starts an operation;
// "TAG:TYPE=VALUE" puts an item into the last one (items before the first
// "op=" go into the archive's implicit operation 0). 0 with *out set (the
// caller frees it), or -1 with *out null and a message naming the word in err
// (ARCHIVE_TEXT_ERR_LEN bytes).
int archiveFromWords(const char *const *words, int count, ArchiveObj **out, char *err, size_t errSize);

// The value syntax of one item on its own, for texts that share it (typed
// values of the request commands). Reads text as archiveFromWords reads the
// VALUE of an item of type itemType ("u8" .. "i64", "str", "blob"): an
// integer of the type's width and sign into *bits (two's complement,
// sign-extended to 64 bits), a string's or a blob's bytes into *bytes. 0, or
// -1 with the reason archiveFromWords would give.
int archiveTextReadValue(const char *itemType, const char *text, uint64_t *bits, std::string *bytes,
                         const char **reason);

// Appends length bytes as archiveToText prints a string: quoted, printable
// ASCII as it is, '"' and '\' escaped, every other byte as \xHH.
void archiveTextQuote(const void *bytes, size_t length, std::string *out);

// Appends length bytes as archiveToText prints a blob: "hex:" and two
// lower-case digits a byte.
void archiveTextHex(const void *bytes, size_t length, std::string *out);

// Appends one line per operation of the archive to *out:
// "op=OPCODE TAG:TYPE=VALUE ...\n", items in tag order, strings quoted with
// escapes, blobs in hex. An archive without operations adds nothing. 0, or -1
// when the archive cannot be serialised (nothing is appended then).
int archiveToText(const ArchiveObj *archive, std::string *out);
