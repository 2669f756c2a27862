// Tests of the reentrant option parser and the argument helpers: each case
// is an argument vector, an option string and the expected sequence of
// results (option, optarg, optopt, error text) up to the end of the scan.
#include "platform/diag_getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every field is compared on every step, so a step that expects success still demands optopt 0 and
// an empty text. A null optarg demands that the parser cleared the pointer.
struct Step {
  int32_t rc;
  const char *optarg;  // null: none expected
  char optopt;
  const char *errMsg;
};

// Only the listed steps are called, so a row that stops at '?' checks nothing about the call after
// the error.
struct Case {
  const char *name;
  const char *optString;
  std::vector<std::string> args;  // argv[1..]; argv[0] is "help"
  std::vector<Step> steps;        // the last is the -1 that ends the scan
};

// A lone "-c" under "c:" shows the error rules: the first call gives '?', optopt 'c' and a text;
// the second gives -1, still with optopt 'c' but with the text emptied. Under ":c:" the same input
// gives ':' and no text.
const Case s_cases[] = {
    {"separate argument", "c:", {"-c", "stat"}, {{'c', "stat", 0, ""}, {-1, nullptr, 0, ""}}},
    {"attached argument", "c:", {"-cstat"}, {{'c', "stat", 0, ""}, {-1, nullptr, 0, ""}}},
    {"missing argument",
     "c:",
     {"-c"},
     {{'?', nullptr, 'c', "Error help: option requires an argument -- c"}, {-1, nullptr, 'c', ""}}},
    {"missing argument quiet", ":c:", {"-c"}, {{':', nullptr, 'c', ""}, {-1, nullptr, 'c', ""}}},
    {"invalid option",
     "c:",
     {"-x"},
     {{'?', nullptr, 'x', "Error help: invalid option -- x"}, {-1, nullptr, 'x', ""}}},
    {"colon is no option", "c:", {"-:"}, {{'?', nullptr, ':', "Error help: invalid option -- :"}}},
    {"non-option in order", "c:", {"stat"}, {{1, "stat", 0, ""}, {-1, nullptr, 0, ""}}},
    {"non-option with minus",
     "-c:",
     {"stat", "-c", "x"},
     {{1, "stat", 0, ""}, {'c', "x", 0, ""}, {-1, nullptr, 0, ""}}},
    {"plus stops at non-option", "+c:", {"stat", "-c", "x"}, {{-1, nullptr, 0, ""}}},
    {"lone minus is a non-option", "c:", {"-"}, {{1, "-", 0, ""}, {-1, nullptr, 0, ""}}},
    {"double dash ends", "c:", {"--", "-c", "x"}, {{-1, nullptr, 0, ""}}},
    {"repeated option",
     "c:",
     {"-c", "a", "-c", "b"},
     {{'c', "a", 0, ""}, {'c', "b", 0, ""}, {-1, nullptr, 0, ""}}},
    {"grouped options refused", "ab", {"-ab"}, {{'?', nullptr, 'a', ""}, {-1, nullptr, 'a', ""}}},
    {"flag", "ab", {"-b", "-a"}, {{'b', nullptr, 0, ""}, {'a', nullptr, 0, ""}, {-1, nullptr, 0, ""}}},
    {"optional argument attached", "o::", {"-ofile"}, {{'o', "file", 0, ""}, {-1, nullptr, 0, ""}}},
    {"optional argument not taken",
     "o::",
     {"-o", "file"},
     {{'o', nullptr, 0, ""}, {1, "file", 0, ""}, {-1, nullptr, 0, ""}}},
    {"word option", "W;", {"-W", "word"}, {{'W', "word", 0, ""}, {-1, nullptr, 0, ""}}},
    {"word option attached", "W;", {"-Wword"}, {{'W', "word", 0, ""}, {-1, nullptr, 0, ""}}},
    {"word option missing",
     "W;",
     {"-W"},
     {{'?', nullptr, 'W', "Error help: option requires an argument -- W"}}},
    {"no arguments", "c:", {}, {{-1, nullptr, 0, ""}}},
};

TEST(DiagGetOpt, CasesFromTheTable) {
  for (const Case &c : s_cases) {
    // All strings are stored before any pointer to them is taken; a later insertion could move
    // them and leave argv dangling.
    std::vector<std::string> storage = {"help"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) {
      argv.push_back(s.data());
    }
    // The closing null is not counted in argc, which is taken from storage.
    argv.push_back(nullptr);
    // One zeroed state serves all steps of a row, because the scan position has to survive from
    // call to call, and a fresh one starts each row.
    DiagOptState state = {};
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step &want = c.steps[i];
      int32_t rc = DBG_GetOpt(static_cast<int32_t>(storage.size()), argv.data(), c.optString, &state);
      // Names the row and step in the failures below, since all rows share one test body.
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i));
      EXPECT_EQ(rc, want.rc);
      if (want.optarg == nullptr) {
        EXPECT_EQ(state.optarg, nullptr);
      } else {
        // A null here leaves the whole test, so the rows after it do not run.
        ASSERT_NE(state.optarg, nullptr);
        EXPECT_STREQ(state.optarg, want.optarg);
      }
      EXPECT_EQ(state.optopt, want.optopt);
      EXPECT_STREQ(state.errMsg, want.errMsg);
    }
  }
}

// Compares addresses, not text: optarg has to be the caller's own argv element, so it stays usable
// only as long as argv does.
TEST(DiagGetOpt, OptargPointsIntoArgv) {
  char name[] = "help", opt[] = "-c", value[] = "stat";
  char *argv[] = {name, opt, value, nullptr};
  DiagOptState state = {};
  ASSERT_EQ(DBG_GetOpt(3, argv, "c:", &state), 'c');
  EXPECT_EQ(state.optarg, value);
}

// An empty vector (argc 0) ends the scan just as a null option string or null state does.
TEST(DiagGetOpt, NullOptionStringOrStateEndsAtOnce) {
  char name[] = "help";
  char *argv[] = {name, nullptr};
  DiagOptState state = {};
  EXPECT_EQ(DBG_GetOpt(1, argv, nullptr, &state), -1);
  EXPECT_EQ(DBG_GetOpt(1, argv, "c:", nullptr), -1);
  EXPECT_EQ(DBG_GetOpt(0, argv, "c:", &state), -1);
}

// The 200-character name cannot fit the 80-byte text. The result must still be terminated and
// contain the part after the name, so it is the name that has to be cut.
TEST(DiagGetOpt, LongProgramNameStillGivesATerminatedText) {
  std::string longName(200, 'n');
  char opt[] = "-x";
  char *argv[] = {longName.data(), opt, nullptr};
  DiagOptState state = {};
  ASSERT_EQ(DBG_GetOpt(2, argv, "c:", &state), '?');
  EXPECT_LT(strlen(state.errMsg), sizeof(state.errMsg));
  EXPECT_NE(std::string(state.errMsg).find("invalid option -- x"), std::string::npos);
}

// 'a' is bit 0 and 'z' is bit 25. 'A' must leave the set unchanged, a null set is ignored, and
// '{', the character right after 'z', must test as absent.
TEST(DiagGetOpt, LetterSets) {
  uint32_t set = 0;
  DBG_SetOpt(&set, 'a');
  DBG_SetOpt(&set, 'z');
  DBG_SetOpt(&set, 'A');
  DBG_SetOpt(nullptr, 'b');
  EXPECT_EQ(set, 1U | (1U << 25));
  EXPECT_NE(DBG_TestOpt(set, 'z'), 0U);
  EXPECT_EQ(DBG_TestOpt(set, 'b'), 0U);
  EXPECT_EQ(DBG_TestOpt(set, '{'), 0U);
}

// The 2^32 + 42 row separates the helpers: the 32-bit one succeeds with 42, while the pointer one
// must keep the full value, which needs 64-bit pointers.
TEST(DiagGetOpt, NumberArguments) {
  struct Case {
    const char *text;
    int32_t rc;
    uint64_t u64;
    uint32_t u32;
  } cases[] = {
      {"0x1F", 0, 31, 31}, {"0X1f", 0, 31, 31},
      {"42", 0, 42, 42},   {"4294967338", 0, 4294967338ULL, 42},  // 2^32 + 42
      {"-1", -1, 0, 0},    {"12a", -1, 0, 0},
      {"0x1g", -1, 0, 0},
  };
  for (const Case &c : cases) {
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    void *pointer = nullptr;
    EXPECT_EQ(DBG_GetParamU64(c.text, &u64), c.rc) << c.text;
    EXPECT_EQ(DBG_GetParamU32(c.text, &u32), c.rc) << c.text;
    EXPECT_EQ(DBG_GetParamPointer(c.text, &pointer), c.rc) << c.text;
    // After a refusal only the result code is checked; what the outputs hold then is left open.
    if (c.rc == 0) {
      EXPECT_EQ(u64, c.u64) << c.text;
      EXPECT_EQ(u32, c.u32) << c.text;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer), c.u64) << c.text;
    }
  }
  uint64_t v = 0;
  EXPECT_EQ(DBG_GetParamU64(nullptr, &v), -1);
  EXPECT_EQ(DBG_GetParamU64("1", nullptr), -1);
}

}  // namespace
