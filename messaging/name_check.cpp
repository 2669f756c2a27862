// Names from requests become path components: one check that refuses, never
// cuts, a name that does not fit or could leave its directory. Stateless.
#include "messaging/name_check.h"

#include <cstring>

bool isKemoTextFit(const char *text, size_t fieldSize) {
  if (text == nullptr || fieldSize == 0) {
    return false;
  }
  size_t length = strnlen(text, fieldSize);
  return length != 0 && length < fieldSize;
}

bool isKemoNameSafe(const char *name, size_t fieldSize) {
  if (!isKemoTextFit(name, fieldSize)) {
    return false;
  }
  if (name[0] == '-' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return false;
  }
  for (const char *p = name; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}
