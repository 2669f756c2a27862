// Reentrant option parser and argument helpers of diagnose command handlers.
// Every call copies the caller's record into a fresh internal one, takes one
// step and copies the result back, so a call always starts at a fresh argv
// element. No state of its own; any thread may call it.
#include "platform/diag_getopt.h"

#include <cstring>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "syslib/boundstr/boundstr.h"

#define KEMO_LOG_MODULE KEMO_PID_DIAGNOSE

namespace {

enum class Ordering { RequireOrder, ReturnInOrder };

// One parser step's working record.
struct OpenOptData {
  char *optarg;
  int32_t optind;
  char optopt;
  char errMsg[DIAG_OPT_ERRMSG_LEN];
};

// The option letter c in optString, or null; ':' is never an option letter.
const char *my_index(const char *optString, char c) {
  // strchr would find the terminating NUL when asked for '\0', and a ':' in optString marks an
  // argument, so neither may count as a letter.
  if (c == ':' || c == '\0') {
    return nullptr;
  }
  return strchr(optString, c);
}

// Error texts name at most this much of argv[0], so that they fit errMsg.
#define DIAG_OPT_ERR_INVALID "Error %.40s: invalid option -- %c"
#define DIAG_OPT_ERR_NEEDARG "Error %.39s: option requires an argument -- %c"

// Reports the missing argument as ':' when optString starts with ':', and otherwise as '?' with a
// text. Setting optopt also makes DBG_GetOpt refuse further calls on this state.
int32_t missingArgument(OpenOptData *d, char **argv, char option, bool quiet) {
  if (!quiet) {
    (void)snprintf_s(d->errMsg, sizeof(d->errMsg), sizeof(d->errMsg) - 1, DIAG_OPT_ERR_NEEDARG, argv[0],
                     option);
  }
  d->optopt = option;
  return quiet ? ':' : '?';
}

int32_t _getopt_internal(OpenOptData *d, int32_t argc, char **argv, const char *optString) {
  bool quiet = optString[0] == ':';
  if (argc <= 0) {
    return -1;
  }
  // A zeroed state starts at argv[1], skipping the command name.
  if (d->optind == 0) {
    d->optind = 1;
  }
  // Without a prefix, or with '-', an operand is returned as 1 with optarg pointing to it. With
  // '+' the first operand ends parsing, and optind keeps pointing at it.
  Ordering ordering = Ordering::ReturnInOrder;
  if (optString[0] == '+') {
    ordering = Ordering::RequireOrder;
    optString++;
  } else if (optString[0] == '-') {
    optString++;
  }
  d->optarg = nullptr;

  if (d->optind >= argc) {
    return -1;
  }
  char *element = argv[d->optind];
  if (strcmp(element, "--") == 0) {
    // Moves past all remaining elements, so those after "--" are not returned and later calls also
    // give -1.
    d->optind = argc;
    return -1;
  }
  // A lone "-" and an empty string count as operands, not options.
  if (element[0] != '-' || element[1] == '\0') {
    if (ordering == Ordering::RequireOrder) {
      return -1;
    }
    d->optarg = element;
    d->optind++;
    return 1;
  }

  char c = element[1];
  char *rest = &element[2];
  // For an option standing alone, optind moves on now, so that argv[optind] is its possible
  // argument. With text attached, the branch that takes the text moves it instead.
  if (*rest == '\0') {
    d->optind++;
  }
  const char *found = my_index(optString, c);
  if (found == nullptr) {
    if (!quiet) {
      (void)snprintf_s(d->errMsg, sizeof(d->errMsg), sizeof(d->errMsg) - 1, DIAG_OPT_ERR_INVALID, argv[0], c);
    }
    d->optopt = c;
    return '?';
  }
  // "W;" in optString makes -W take a required argument, which is handed back unparsed as optarg.
  if (c == 'W' && found[1] == ';') {
    if (*rest != '\0') {
      d->optarg = rest;
      d->optind++;
    } else if (d->optind >= argc) {
      return missingArgument(d, argv, 'W', quiet);
    } else {
      d->optarg = argv[d->optind++];
    }
    return 'W';
  }
  // One colon means a required argument. With "a:", "-a5" gives "5" and moves optind by one, while
  // "-a 5" gives "5" and moves it by two.
  if (found[1] == ':' && found[2] != ':') {
    if (*rest != '\0') {
      d->optarg = rest;
      d->optind++;
    } else if (d->optind >= argc) {
      return missingArgument(d, argv, c, quiet);
    } else {
      d->optarg = argv[d->optind++];
    }
    return c;
  }
  if (found[1] == ':') {  // optional argument: only from the same element
    if (*rest != '\0') {
      d->optarg = rest;
      d->optind++;
    }
    // With nothing attached optarg stays null, and the next element is left for the next call.
    return c;
  }
  // For two plain flags, "-ab" gives '?' with optopt 'a' and an empty errMsg.
  if (*rest != '\0') {  // grouped options are not accepted
    d->optopt = c;
    d->optind++;
    return '?';
  }
  return c;
}

// The parser without long options.
int32_t open_getopt(OpenOptData *d, int32_t argc, char **argv, const char *optString) {
  return _getopt_internal(d, argc, argv, optString);
}

}  // namespace

// Call repeatedly with the same state until it returns -1. The state must start with optopt 0, and
// optind 0 or 1 to begin at argv[1].
int32_t DBG_GetOpt(int32_t argc, char **argv, const char *optString, DiagOptState *state) {
  if (optString == nullptr || state == nullptr) {
    return -1;
  }
  // Cleared on each call, so an error text has to be used before the next one.
  state->errMsg[0] = '\0';
  // A non-zero optopt is left by an earlier error, so a caller's loop ends on the call after it.
  if (state->optopt != 0) {
    return -1;
  }
  // Zeroed so that errMsg is an empty string when the step reports no error.
  OpenOptData d = {};
  d.optarg = state->optarg;
  d.optind = state->optind;
  d.optopt = state->optopt;
  int32_t rc = open_getopt(&d, argc, argv, optString);
  state->optarg = d.optarg;
  state->optind = d.optind;
  state->optopt = d.optopt;
  (void)strncpy_s(state->errMsg, sizeof(state->errMsg), d.errMsg, sizeof(state->errMsg) - 1);
  return rc;
}

// Letter 'a' is bit 0 and 'z' bit 25, so 'c' sets the value 4. Other characters are ignored, which
// keeps the shift within 32 bits.
void DBG_SetOpt(uint32_t *set, char letter) {
  if (set == nullptr || letter < 'a' || letter > 'z') {
    return;
  }
  *set |= 1U << (letter - 'a');
}

uint32_t DBG_TestOpt(uint32_t set, char letter) {
  if (letter < 'a' || letter > 'z') {
    return 0;
  }
  // Returns the bit itself, not 1: for 'c' the result is 4 when set, so test it against 0.
  return set & (1U << (letter - 'a'));
}

int32_t DBG_GetParamU64(const char *text, uint64_t *value) {
  if (text == nullptr || value == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "null pointer, pszParam(%p), pullData(%p).", static_cast<const void *>(text),
             static_cast<void *>(value));
    return -1;
  }
  // The check returns 0 for text it accepts. On failure *value is left as it was, so a caller's
  // default survives.
  if (DRUK_IsUnsignedNumbericStr(text) != 0) {
    return -1;
  }
  *value = DRUK_StrToU64(text);
  return 0;
}

int32_t DBG_GetParamU32(const char *text, uint32_t *value) {
  if (text == nullptr || value == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "null pointer, pszParam(%p), puiData(%p).", static_cast<const void *>(text),
             static_cast<void *>(value));
    return -1;
  }
  // Parsed into a local first, so *value is not touched when the text is refused.
  uint64_t wide = 0;
  if (DBG_GetParamU64(text, &wide) != 0) {
    return -1;
  }
  *value = static_cast<uint32_t>(wide);
  return 0;
}

int32_t DBG_GetParamPointer(const char *text, void **pointer) {
  if (text == nullptr || pointer == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "null pointer, pszParam(%p), ppPointer(%p).\n", static_cast<const void *>(text),
             static_cast<void *>(pointer));
    return -1;
  }
  // The text goes through the same number check as DBG_GetParamU64, and the value becomes the
  // address as it stands; nothing tests that it points to anything.
  uint64_t wide = 0;
  if (DBG_GetParamU64(text, &wide) != 0) {
    return -1;
  }
  *pointer = reinterpret_cast<void *>(static_cast<uintptr_t>(wide));
  return 0;
}
