// One syslog datagram into one log-file line, for the node log receiver.
//
// Pure function, no state, callable from any thread. A datagram as syslog(3)
// sends it ("<PRI>TIMESTAMP ident: text") becomes "<SEV> TIMESTAMP ident: text\n"
// with control characters escaped, so that every message is exactly one line.
#pragma once

#include <cstddef>

// Room that formatSyslogLine needs to write a datagram of `length` bytes whole:
// every byte may grow to a four-byte escape, plus the "<?> " head and the newline.
constexpr size_t syslogLineCapacity(size_t length) { return 4 * length + 8; }

// Writes the line for the datagram (message, length) into out (outSize bytes,
// NUL-terminated) and returns its length without the NUL; 0 when the datagram
// holds nothing to write. The severity is PRI's low three bits; a datagram
// without a valid "<PRI>" head is written whole under "<?>". Bytes below 0x20
// and 0x7f are written as "#" and three octal digits; trailing newlines and
// NULs are dropped. When out is too small the text is cut before the first byte
// or escape that does not fit and the line still ends with a newline.
size_t formatSyslogLine(const char *message, size_t length, char *out, size_t outSize);
