// One syslog datagram into one log-file line (see syslog_line.h).
//
// No state, no locks; the receiver calls it once per datagram.
#include "tools/logd/syslog_line.h"

// Facility 23 with severity 7 is the largest PRI a sender can put in front.
static constexpr unsigned s_maxPri = 191;

// Parses "<PRI>" at the start of the datagram. Returns the number of bytes it
// takes (0 when there is no valid head) and the severity in *severity.
static size_t parsePri(const char *message, size_t length, unsigned *severity) {
  if (length < 3 || message[0] != '<') {
    return 0;
  }
  unsigned pri = 0;
  size_t pos = 1;
  while (pos < length && pos <= 3 && message[pos] >= '0' && message[pos] <= '9') {
    pri = pri * 10 + static_cast<unsigned>(message[pos] - '0');
    pos++;
  }
  if (pos == 1 || pos >= length || message[pos] != '>' || pri > s_maxPri) {
    return 0;
  }
  *severity = pri & 7;
  return pos + 1;
}

size_t formatSyslogLine(const char *message, size_t length, char *out, size_t outSize) {
  // Room for the longest head "<?> ", the newline and the NUL.
  if (message == nullptr || out == nullptr || outSize < 6) {
    return 0;
  }
  while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\0')) {
    length--;
  }
  if (length == 0) {
    return 0;
  }

  unsigned severity = 0;
  size_t start = parsePri(message, length, &severity);
  size_t used = 0;
  out[used++] = '<';
  out[used++] = start != 0 ? static_cast<char>('0' + severity) : '?';
  out[used++] = '>';
  out[used++] = ' ';

  // Keep two bytes for the newline and the NUL.
  size_t limit = outSize - 2;
  for (size_t i = start; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7f) {
      if (used + 4 > limit) {
        break;
      }
      out[used++] = '#';
      out[used++] = static_cast<char>('0' + ((c >> 6) & 7));
      out[used++] = static_cast<char>('0' + ((c >> 3) & 7));
      out[used++] = static_cast<char>('0' + (c & 7));
    } else {
      if (used + 1 > limit) {
        break;
      }
      out[used++] = static_cast<char>(c);
    }
  }
  out[used++] = '\n';
  out[used] = '\0';
  return used;
}
