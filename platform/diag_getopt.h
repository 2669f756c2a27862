// Reentrant option parser for diagnose command handlers: all scanning state
// lives in the caller's DiagOptState, so the four command threads parse at
// once. Elements are never reordered and grouped options ("-ab") are refused.
// Also option-letter bit sets and number arguments. No state, no locks.
#pragma once

#include <cstdint>

constexpr uint32_t DIAG_OPT_ERRMSG_LEN = 80;

// The caller's record; zero-fill it before the first call.
struct DiagOptState {
  char *optarg;                      // argument of the option just returned, or the non-option returned as 1
  int32_t optind;                    // next argv element to scan; 0 starts at element 1
  char optopt;                       // option character of the last error; once set the scan is over
  char errMsg[DIAG_OPT_ERRMSG_LEN];  // text of the last error; emptied by every call
};

// Option string: letters; "x:" required argument, "x::" optional argument,
// "W;" makes -W take a word; a leading ':' silences error texts and makes a
// missing argument return ':'; a leading '+' stops at the first non-option,
// a leading '-' (or none) returns non-options in order as 1.
// Returns the option character, 1 for a non-option, '?' or ':' for an error,
// -1 at the end or for a null option string or state.
int32_t DBG_GetOpt(int32_t argc, char **argv, const char *optString, DiagOptState *state);

// Sets / tests bit (letter - 'a') of a 32-bit set for letters 'a' to 'z'.
void DBG_SetOpt(uint32_t *set, char letter);
uint32_t DBG_TestOpt(uint32_t set, char letter);

// Unsigned decimal or 0x-hexadecimal text to a number; 0, or -1 for other text.
int32_t DBG_GetParamU64(const char *text, uint64_t *value);
int32_t DBG_GetParamU32(const char *text, uint32_t *value);  // the low 32 bits
int32_t DBG_GetParamPointer(const char *text, void **pointer);
