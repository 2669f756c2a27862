// Bounded string and memory functions.
//
// Every copy, fill, concatenation and formatting in the server goes through
// these. They never write past destMax bytes and report failure instead of
// silently cutting: a result that does not fit is an error, and string
// destinations are left as the empty string on error. Thread-safe: no state.
#pragma once

#include <cstdarg>
#include <cstddef>

typedef int errno_t;

// Error codes returned by the functions below (0 is success).
enum : errno_t {
  EOK_S = 0,
  EINVAL_S = 22,   // null pointer or zero-sized destination
  ERANGE_S = 34,   // destMax too large (above KEMO_SECUREC_MEM_MAX_LEN) or result does not fit
  EOVERLAP_S = 54  // source and destination overlap
};

// Largest destMax accepted (guards against negative sizes cast to size_t).
constexpr size_t KEMO_SECUREC_MEM_MAX_LEN = 0x7fffffffUL;

// Fills count bytes of dest with c. count > destMax fills destMax bytes and
// returns ERANGE_S.
errno_t memset_s(void *dest, size_t destMax, int c, size_t count);

// Copies count bytes. count > destMax or overlap: dest is zero-filled (up to
// destMax) and an error is returned.
errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count);

// Copies at most count characters of src and a terminating NUL. When the
// copied text and its NUL do not fit in destMax, dest becomes "" and
// ERANGE_S is returned.
errno_t strncpy_s(char *dest, size_t destMax, const char *src, size_t count);

// Appends at most count characters of src to the NUL-terminated dest. When
// the result and its NUL do not fit, dest becomes "" and ERANGE_S is returned.
errno_t strncat_s(char *dest, size_t destMax, const char *src, size_t count);

// Formats at most count characters (and a NUL) into dest. The result is the
// number of characters written, or -1 when an argument is invalid or the
// formatted text is longer than min(count, destMax - 1); dest is then "".
int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));

// As snprintf_s with count = destMax - 1.
int sprintf_s(char *dest, size_t destMax, const char *format, ...) __attribute__((format(printf, 3, 4)));

// sscanf with bounded string conversions: every %s, %c and %[ conversion
// takes two arguments, the buffer and its size in bytes as an unsigned int.
// A field that does not fit its buffer ends the scan (the conversions
// before it count). Returns the number of fields assigned, or -1 on input
// failure before the first conversion, like sscanf.
int sscanf_s(const char *buffer, const char *format, ...);
