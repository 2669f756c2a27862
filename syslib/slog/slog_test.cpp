// The stand-ins' log line against the server's line layout: captured through
// the test sink and parsed with the layout the node-log tests match.
#include "syslib/slog/slog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

// Each test writes through SLOG or slogWrite; the sink installed in SetUp stores what comes out in
// s_lines, and only() matches the single stored line against kLayout and hands back its fields for
// comparison. s_lines is shared between the sink and the tests, so both sides take s_lock. A test
// that writes more than once has to call clear() before the next write, because only() accepts
// exactly one line.
struct Captured {
  int priority;
  std::string text;
};

std::mutex s_lock;
std::vector<Captured> s_lines;

void capture(int priority, const char *line) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_lines.push_back({priority, line});
}

// The server's layout: five-column seconds, microseconds, hex id, level,
// message, module, function and line, process.
const std::regex kLayout(
    R"(\[( {4}[0-9]| {3}[0-9]{2}| {2}[0-9]{3}| [0-9]{4}|[0-9]{5,})\.[0-9]{6}\])"
    R"(\[([0-9a-f]+)\]\[(CRI|ERR|WARN|INFO|DBG)\]\[(.*)\]\[([^\]]*)\]\[([^\],]*),([0-9]+)\]\[([^\]]*)\]\n)");

struct Parsed {
  std::string id, level, message, module, function, process;
  int line = 0;
};

class SlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear();
    slogTestSetSink(capture);
  }
  void TearDown() override { slogTestSetSink(nullptr); }
  static void clear() {
    std::lock_guard<std::mutex> guard(s_lock);
    s_lines.clear();
  }
  // The one captured line, parsed; fails the test when there is not exactly
  // one or it does not have the layout.
  static Parsed only(int *priority = nullptr) {
    std::lock_guard<std::mutex> guard(s_lock);
    Parsed p;
    EXPECT_EQ(s_lines.size(), 1u);
    // The expectation above records a failure but does not leave the function, and the ASSERT_
    // forms need a void one. This return keeps s_lines[0] from being read when nothing was
    // captured.
    if (s_lines.size() != 1) {
      return p;
    }
    std::smatch m;
    EXPECT_TRUE(std::regex_match(s_lines[0].text, m, kLayout)) << s_lines[0].text;
    if (m.empty()) {
      return p;
    }
    if (priority != nullptr) {
      *priority = s_lines[0].priority;
    }
    // Group 1 is the seconds column, which is not compared, so the fields start at group 2.
    p.id = m[2];
    p.level = m[3];
    p.message = m[4];
    p.module = m[5];
    p.function = m[6];
    p.line = std::stoi(m[7]);
    p.process = m[8];
    return p;
  }
};

TEST_F(SlogTest, LineHasTheServerLayoutWithModuleCallerAndProcess) {
  // The SLOG call has to stay on the line directly below this one, or the expected line number is
  // off.
  const int line = __LINE__ + 1;
  SLOG("rpm", LOG_WARNING, "rpm: endpoint %s unreachable: %s", "local stie QX-2/1.2.1035", "connect");
  int priority = -1;
  Parsed p = only(&priority);
  EXPECT_EQ(priority, LOG_WARNING);
  EXPECT_EQ(p.id, "1500000000000");
  EXPECT_EQ(p.level, "WARN");
  EXPECT_EQ(p.message, "rpm: endpoint local stie QX-2/1.2.1035 unreachable: connect");
  EXPECT_EQ(p.module, "rpm");
  EXPECT_EQ(p.function, "TestBody");
  EXPECT_EQ(p.line, line);
  EXPECT_EQ(p.process, program_invocation_short_name);
}

TEST_F(SlogTest, EachPriorityKeepsItselfAndGetsItsLevelName) {
  const struct {
    int priority;
    const char *level;
  } cases[] = {
      {LOG_EMERG, "CRI"},    {LOG_ALERT, "CRI"},   {LOG_CRIT, "CRI"},  {LOG_ERR, "ERR"},
      {LOG_WARNING, "WARN"}, {LOG_NOTICE, "INFO"}, {LOG_INFO, "INFO"}, {LOG_DEBUG, "DBG"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.level);
    clear();
    SLOG("paxos", c.priority, "PAXOS: line");
    int priority = -1;
    EXPECT_EQ(only(&priority).level, c.level);
    EXPECT_EQ(priority, c.priority);
  }
}

TEST_F(SlogTest, MessageIsKeptWholeWithBracketsAndBeyondTheServersCut) {
  // The message group of kLayout takes any character, brackets included, while the groups after it
  // exclude a closing bracket. That is why "span [3] of" still parses as one message.
  std::string longText(400, 'x');
  const char *messages[] = {"QOLM: span [3] of module 7 overran", longText.c_str()};
  for (const char *message : messages) {
    clear();
    SLOG("qolm", LOG_ERR, "%s", message);
    EXPECT_EQ(only().message, message);
  }
}

TEST_F(SlogTest, LongFunctionNameIsCutAsTheServerCutsIt) {
  // The name has 42 characters. The expected 32 are its first 29, two dots and its last character
  // "s".
  slogWrite("clsmon", LOG_INFO, "aFunctionNameOfMoreThanThirtyTwoCharacters", 7, "x");
  EXPECT_EQ(only().function, "aFunctionNameOfMoreThanThirty..s");
  clear();
  // Exactly 32 characters is the longest name expected to come through uncut.
  slogWrite("clsmon", LOG_INFO, "exactlyThirtyTwoCharactersLong__", 7, "x");
  EXPECT_EQ(only().function, "exactlyThirtyTwoCharactersLong__");
}

}  // namespace
