// Replies and server messages as kemo-client prints them, decoded with the
// messaging readers: result sets as a table, acknowledgements as opcode and
// result, error replies as "error CODE", session answers, publications and
// their notices. What the readers refuse is printed as its operations (the
// `raw` form) with a line saying so. Pure functions; any thread.
#pragma once

#include "syslib/archive/archive.h"

#include <cstdint>
#include <string>

// Appends the reply to a request: 0 when it decoded, or when it is an
// archive of no kind known here (then printed as "reply opcode=N" and its
// operations); -1 when the readers refuse a reply of a known kind (an error
// reply, a result set, an open or subscription reply). Moves the archive's
// read position.
int printReply(uint64_t replyOpcode, ArchiveObj *reply, std::string *out);

// Appends the reply to a session message: the 16-byte session answer, or
// an error reply (opcode 47) through printReply. 0, or -1 for anything else.
int printSessionReply(uint64_t replyOpcode, const void *bytes, uint32_t length, std::string *out);

// Appends the lines of a message a server sent to this client (after the
// caller's own heading): publications (16), database-version notices (69)
// and publication-invalid notices (84) decoded, any other message as its
// operations. 0, or -1 when a message of those three kinds does not decode
// (its operations are appended instead, then a line saying so). Moves the
// archive's read position.
int printServerMessage(uint64_t opcode, ArchiveObj *message, std::string *out);
