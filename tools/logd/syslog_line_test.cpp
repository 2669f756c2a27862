// Tests of the datagram-to-line conversion of the node log receiver.
#include "tools/logd/syslog_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace {

// Feeds formatSyslogLine a table of datagrams with the exact line expected for each, then covers
// input that yields nothing, growth to the largest size and a buffer that is too small.
struct LineCase {
  const char *name;
  std::string datagram;
  std::string line;
};

// Datagrams with a NUL inside are built with an explicit length, since a plain literal would end
// at the first NUL. One literal is split after \x1b because the c behind it would otherwise be
// read as another hex digit.
const LineCase s_cases[] = {
    {"user facility keeps only the severity", "<13>Dec 16 22:00:00 probe: [hello]\n",
     "<5> Dec 16 22:00:00 probe: [hello]\n"},
    {"priority without facility", "<3>Jan  2 03:04:05 kemo: text", "<3> Jan  2 03:04:05 kemo: text\n"},
    {"highest valid priority", "<191>x", "<7> x\n"},
    {"priority zero", "<0>x", "<0> x\n"},
    {"trailing newlines and NULs dropped", std::string("<14>a\n\n\0", 8), "<6> a\n"},
    {"embedded newline escaped", "<14>one\ntwo", "<6> one#012two\n"},
    {"tab, escape and DEL escaped",
     "<14>a\tb\x1b"
     "c\x7f",
     "<6> a#011b#033c#177\n"},
    {"embedded NUL escaped", std::string("<14>a\0b", 7), "<6> a#000b\n"},
    {"high bytes kept", "<14>caf\xc3\xa9", "<6> caf\xc3\xa9\n"},
    {"no head", "plain text", "<?> plain text\n"},
    {"priority out of range", "<192>x", "<?> <192>x\n"},
    {"four digits", "<0013>x", "<?> <0013>x\n"},
    {"empty priority", "<>x", "<?> <>x\n"},
    {"unclosed head", "<13", "<?> <13\n"},
    {"head only", "<13>", "<5> \n"},
};

TEST(SyslogLine, FormatsEachDatagramAsOneLine) {
  for (const LineCase &c : s_cases) {
    char out[256];
    size_t n = formatSyslogLine(c.datagram.data(), c.datagram.size(), out, sizeof(out));
    EXPECT_EQ(std::string(out, n), c.line) << c.name;
    EXPECT_EQ(out[n], '\0') << c.name;
  }
}

TEST(SyslogLine, EmptyDatagramWritesNothing) {
  char out[64];
  EXPECT_EQ(formatSyslogLine("", 0, out, sizeof(out)), 0u);
  EXPECT_EQ(formatSyslogLine("\n\n", 2, out, sizeof(out)), 0u);
}

TEST(SyslogLine, WorstCaseFitsTheAdvertisedCapacity) {
  std::string datagram(300, '\n');
  datagram.front() = 'x';
  // The last letter keeps the newlines before it from being trimmed as trailing ones, which leaves
  // 298 bytes to escape.
  datagram.back() = 'y';
  std::string out(syslogLineCapacity(datagram.size()), '\xff');
  size_t n = formatSyslogLine(datagram.data(), datagram.size(), out.data(), out.size());
  // Head 4, x 1, 298 escapes of 4 bytes, y 1 and newline 1 make 1199, within the capacity of 4 *
  // 300 + 8 = 1208.
  ASSERT_EQ(n, 4 + 1 + 298 * 4 + 1 + 1);
  EXPECT_EQ(out.substr(0, 9), "<?> x#012");
  EXPECT_EQ(out.substr(n - 2, 2), "y\n");
}

TEST(SyslogLine, SmallBufferCutsBeforeAnEscapeAndEndsTheLine) {
  // 12 bytes: "<5> " + 6 bytes of text + newline + NUL. The escape after
  // "abcd" does not fit into the remaining two bytes, so the text ends there.
  const char datagram[] = "<13>abcd\x01zzzz";
  char out[12];
  // With a non-zero filler, the NUL check below proves that the function wrote that byte.
  std::fill(std::begin(out), std::end(out), '\xff');
  size_t n = formatSyslogLine(datagram, sizeof(datagram) - 1, out, sizeof(out));
  EXPECT_EQ(std::string(out, n), "<5> abcd\n");
  EXPECT_EQ(out[n], '\0');

  // Five bytes cannot hold the four-byte head, the newline and the NUL.
  EXPECT_EQ(formatSyslogLine(datagram, sizeof(datagram) - 1, out, 5), 0u);
}

}  // namespace
