// Bounded string and memory functions (see boundstr.h for the contract).
// sscanf_s is built on the C library's sscanf, one conversion at a time, so
// that every string conversion can be given the width its buffer allows.
#include "syslib/boundstr/boundstr.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool badDest(const void *dest, size_t destMax) {
  return dest == nullptr || destMax == 0 || destMax > KEMO_SECUREC_MEM_MAX_LEN;
}

bool overlaps(const void *a, size_t alen, const void *b, size_t blen) {
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + blen && pb < pa + alen;
}

}  // namespace

errno_t memset_s(void *dest, size_t destMax, int c, size_t count) {
  if (badDest(dest, destMax)) return dest == nullptr ? EINVAL_S : ERANGE_S;
  if (count > destMax) {
    memset(dest, c, destMax);
    return ERANGE_S;
  }
  memset(dest, c, count);
  return EOK_S;
}

errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count) {
  if (badDest(dest, destMax)) return dest == nullptr ? EINVAL_S : ERANGE_S;
  if (src == nullptr) {
    memset(dest, 0, destMax);
    return EINVAL_S;
  }
  if (count > destMax) {
    memset(dest, 0, destMax);
    return ERANGE_S;
  }
  if (count == 0) return EOK_S;
  if (overlaps(dest, count, src, count)) {
    memset(dest, 0, destMax);
    return EOVERLAP_S;
  }
  memcpy(dest, src, count);
  return EOK_S;
}

errno_t strncpy_s(char *dest, size_t destMax, const char *src, size_t count) {
  if (badDest(dest, destMax)) return dest == nullptr ? EINVAL_S : ERANGE_S;
  if (src == nullptr) {
    dest[0] = '\0';
    return EINVAL_S;
  }
  size_t len = strnlen(src, count);
  if (len >= destMax) {
    dest[0] = '\0';
    return ERANGE_S;
  }
  if (overlaps(dest, len + 1, src, len + 1)) {
    dest[0] = '\0';
    return EOVERLAP_S;
  }
  memcpy(dest, src, len);
  dest[len] = '\0';
  return EOK_S;
}

errno_t strncat_s(char *dest, size_t destMax, const char *src, size_t count) {
  if (badDest(dest, destMax)) return dest == nullptr ? EINVAL_S : ERANGE_S;
  if (src == nullptr) {
    dest[0] = '\0';
    return EINVAL_S;
  }
  size_t have = strnlen(dest, destMax);
  if (have == destMax) {  // dest was not terminated inside its buffer
    dest[0] = '\0';
    return EINVAL_S;
  }
  size_t add = strnlen(src, count);
  if (have + add >= destMax) {
    dest[0] = '\0';
    return ERANGE_S;
  }
  if (overlaps(dest, destMax, src, add + 1)) {
    dest[0] = '\0';
    return EOVERLAP_S;
  }
  memcpy(dest + have, src, add);
  dest[have + add] = '\0';
  return EOK_S;
}

int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list ap) {
  if (badDest(dest, destMax)) return -1;
  if (format == nullptr) {
    dest[0] = '\0';
    return -1;
  }
  size_t room = count < destMax - 1 ? count : destMax - 1;
  int n = vsnprintf(dest, room + 1, format, ap);
  if (n < 0 || static_cast<size_t>(n) > room) {
    dest[0] = '\0';
    return -1;
  }
  return n;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf_s(dest, destMax, count, format, ap);
  va_end(ap);
  return n;
}

int sprintf_s(char *dest, size_t destMax, const char *format, ...) {
  if (badDest(dest, destMax)) return -1;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf_s(dest, destMax, destMax - 1, format, ap);
  va_end(ap);
  return n;
}

namespace {

// One conversion specification of a scanf format, split into its parts.
struct ScanSpec {
  bool suppress = false;
  long width = -1;        // -1: none given
  std::string lengthMod;  // "", "h", "hh", "l", "ll", "j", "z", "t", "L"
  std::string conv;       // "d", "s", "[abc]", "n", ...
};

// Parses the conversion after a '%' at fmt[i]; returns the index after it,
// or npos on a malformed specification.
size_t parseSpec(const char *fmt, size_t i, ScanSpec *spec) {
  if (fmt[i] == '*') {
    spec->suppress = true;
    ++i;
  }
  if (isdigit(static_cast<unsigned char>(fmt[i]))) {
    long w = 0;
    while (isdigit(static_cast<unsigned char>(fmt[i]))) {
      w = w * 10 + (fmt[i] - '0');
      if (w > 1000000) return std::string::npos;
      ++i;
    }
    spec->width = w;
  }
  static const char *const kMods[] = {"hh", "ll", "h", "l", "j", "z", "t", "L"};
  for (const char *m : kMods) {
    size_t ml = strlen(m);
    if (strncmp(fmt + i, m, ml) == 0) {
      spec->lengthMod = m;
      i += ml;
      break;
    }
  }
  char c = fmt[i];
  if (c == '\0') return std::string::npos;
  if (c == '[') {
    size_t j = i + 1;
    if (fmt[j] == '^') ++j;
    if (fmt[j] == ']') ++j;
    while (fmt[j] != '\0' && fmt[j] != ']') ++j;
    if (fmt[j] != ']') return std::string::npos;
    spec->conv.assign(fmt + i, j - i + 1);
    return j + 1;
  }
  if (strchr("diouxXaAeEfFgGsScpn", c) == nullptr) return std::string::npos;
  spec->conv.assign(1, c);
  return i + 1;
}

}  // namespace

int sscanf_s(const char *buffer, const char *format, ...) {
  if (buffer == nullptr || format == nullptr) return -1;
  va_list ap;
  va_start(ap, format);
  size_t pos = 0;  // position in buffer
  int assigned = 0;
  bool converted = false;  // whether any conversion was attempted on input
  int result = 0;
  for (size_t i = 0; format[i] != '\0';) {
    unsigned char fc = static_cast<unsigned char>(format[i]);
    if (isspace(fc)) {
      while (isspace(static_cast<unsigned char>(buffer[pos]))) ++pos;
      ++i;
      continue;
    }
    if (fc != '%' || format[i + 1] == '%') {
      size_t lit = fc == '%' ? 2 : 1;
      char want = static_cast<char>(fc);
      if (fc == '%') {
        while (isspace(static_cast<unsigned char>(buffer[pos]))) ++pos;
      }
      if (buffer[pos] == '\0') {
        result = converted ? assigned : -1;
        goto done;
      }
      if (buffer[pos] != want) {
        result = assigned;
        goto done;
      }
      ++pos;
      i += lit;
      continue;
    }
    ScanSpec spec;
    size_t next = parseSpec(format, i + 1, &spec);
    if (next == std::string::npos) {
      result = assigned;
      goto done;
    }
    i = next;
    char kind = spec.conv[0];
    if (kind == 'n') {
      if (!spec.suppress) {
        int *out = va_arg(ap, int *);
        *out = static_cast<int>(pos);
      }
      continue;
    }
    bool isString = kind == 's' || kind == 'c' || kind == '[';
    void *out = nullptr;
    unsigned size = 0;
    if (!spec.suppress) {
      out = va_arg(ap, void *);
      if (isString) size = va_arg(ap, unsigned);
    }
    // Skip leading white space the way the conversion itself would, so that
    // an input that ends here is an input failure, not a matching failure.
    if (kind != 'c' && kind != '[') {
      while (isspace(static_cast<unsigned char>(buffer[pos]))) ++pos;
    }
    if (buffer[pos] == '\0') {
      result = converted ? assigned : -1;
      goto done;
    }
    converted = true;
    long width = spec.width;
    if (isString && !spec.suppress) {
      if (out == nullptr || size == 0) {
        result = assigned;
        goto done;
      }
      long room = kind == 'c' ? static_cast<long>(size) : static_cast<long>(size) - 1;
      long want = width >= 0 ? width : (kind == 'c' ? 1 : room);
      if (want > room) {
        if (kind == 'c' || room <= 0) {
          static_cast<char *>(out)[0] = '\0';
          result = assigned;
          goto done;
        }
        want = room;  // clamp; a field longer than this is refused below
      }
      width = want;
    }
    std::string mini = "%";
    if (spec.suppress) mini += '*';
    if (width >= 0) mini += std::to_string(width);
    mini += spec.lengthMod + spec.conv + "%n";
    int used = -1;
    int got = spec.suppress ? sscanf(buffer + pos, mini.c_str(), &used)
                            : sscanf(buffer + pos, mini.c_str(), out, &used);
    if (used < 0 || (!spec.suppress && got != 1)) {
      result = assigned;
      goto done;
    }
    // A string field that filled its whole buffer and goes on does not fit.
    if (isString && !spec.suppress && kind != 'c' && (spec.width < 0 || spec.width > width)) {
      char nxt = buffer[pos + used];
      bool more = kind == 's' && nxt != '\0' && !isspace(static_cast<unsigned char>(nxt));
      if (kind == '[' && nxt != '\0') {
        // Probe whether the set would have taken one more character.
        std::string probe = "%1" + spec.conv;
        char tmp[2];
        more = sscanf(buffer + pos + used, probe.c_str(), tmp) == 1;
      }
      if (more && static_cast<long>(used) >= width) {
        static_cast<char *>(out)[0] = '\0';
        result = assigned;
        goto done;
      }
    }
    pos += static_cast<size_t>(used);
    if (!spec.suppress) ++assigned;
  }
  result = assigned;
done:
  va_end(ap);
  return result;
}
