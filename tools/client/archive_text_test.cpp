// Tests of the operation-list parser and the archive printer of kemo-client:
// words to archive to text for every type and limit, refused words with the
// word's number, strings that only the quoted form carries, and text that
// reads back into the same archive bytes.
#include "tools/client/archive_text.h"

#include "syslib/archive/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The serialised bytes of an archive ("" when it cannot be serialised).
std::string builtBytes(const ArchiveObj *a) {
  uint32_t length = 0;
  if (getArchiveObjLen(a, &length) != ARCHIVE_OK) {
    return "";
  }
  // The string serves as a plain byte buffer of the exact serialised length. It may contain NULs,
  // and comparing two such strings still covers every byte.
  std::string bytes(length, '\0');
  if (serArchiveObj(a, bytes.data(), length) != ARCHIVE_OK) {
    return "";
  }
  return bytes;
}

// Runs archiveFromWords on owned strings. The pointers in argv borrow from words, which outlives
// the call. On success the caller owns *out and must free it.
int parse(const std::vector<std::string> &words, ArchiveObj **out, std::string *err) {
  std::vector<const char *> argv;
  for (const std::string &w : words) {
    argv.push_back(w.c_str());
  }
  // Needs no initial value, because archiveFromWords empties the message before doing anything
  // else; a successful parse therefore leaves err empty.
  char buffer[ARCHIVE_TEXT_ERR_LEN];
  int rc = archiveFromWords(argv.data(), static_cast<int>(argv.size()), out, buffer, sizeof(buffer));
  *err = buffer;
  return rc;
}

// archiveToText appends, so it starts from an empty text here. A failure is recorded without
// stopping the test, and the text returned is then empty.
std::string printed(const ArchiveObj *a) {
  std::string text;
  EXPECT_EQ(archiveToText(a, &text), 0);
  return text;
}

// One accepted word list and the complete text its archive must print, newlines included.
struct TextCase {
  const char *name;
  std::vector<std::string> words;
  std::string text;
};

// The output is often not the input: items are sorted by tag, numbers print in decimal and strings
// print quoted. For -0x80000000 the sign is taken off first, leaving 2147483648, which equals 1 <<
// 31 and is allowed for a negative i32 only. Text is read as quoted only when its first character
// is a quote, so a "b"\c is taken literally and gains its escapes on printing. A tag must be
// unique within one operation, not across the archive.
const TextCase s_textCases[] = {
    {"the example of the manual",
     {"op=12", "1:u32=5", "2:str=abc", "3:blob=hex:00ff", "op=13"},
     "op=12 1:u32=5 2:str=\"abc\" 3:blob=hex:00ff\nop=13\n"},
    {"items come out in tag order", {"op=1", "9:u8=1", "2:u8=2", "5:u8=3"}, "op=1 2:u8=2 5:u8=3 9:u8=1\n"},
    {"items before any operation go into operation 0",
     {"3:i32=-7", "5:str=t1"},
     "op=0 3:i32=-7 5:str=\"t1\"\n"},
    {"no words, no operations", {}, ""},
    {"unsigned limits",
     {"op=18446744073709551615", "1:u8=255", "2:u16=65535", "3:u32=4294967295", "4:u64=18446744073709551615"},
     "op=18446744073709551615 1:u8=255 2:u16=65535 3:u32=4294967295 4:u64=18446744073709551615\n"},
    {"signed limits",
     {"op=2", "1:i8=-128", "2:i8=127", "3:i16=-32768", "4:i32=-2147483648", "5:i64=-9223372036854775808",
      "6:i64=9223372036854775807"},
     "op=2 1:i8=-128 2:i8=127 3:i16=-32768 4:i32=-2147483648 5:i64=-9223372036854775808 "
     "6:i64=9223372036854775807\n"},
    {"hexadecimal numbers",
     {"op=0x10", "0x2:u16=0xFFff", "3:i32=-0x80000000"},
     "op=16 2:u16=65535 3:i32=-2147483648\n"},
    {"empty string and empty blob", {"op=5", "1:str=", "2:blob=hex:"}, "op=5 1:str=\"\" 2:blob=hex:\n"},
    {"raw text keeps blanks, quotes and backslashes",
     {"op=5", "1:str=a \"b\"\\c"},
     "op=5 1:str=\"a \\\"b\\\"\\\\c\"\n"},
    {"quoted text with escapes",
     {"op=5", "1:str=\"tab\\x09 quote\\\" slash\\\\\""},
     "op=5 1:str=\"tab\\x09 quote\\\" slash\\\\\"\n"},
    {"control and high bytes print as escapes",
     {"op=5", "1:str=\"\\x01\\x7f\\xc3\\xa9\""},
     "op=5 1:str=\"\\x01\\x7f\\xc3\\xa9\"\n"},
    {"the same tag in two operations",
     {"op=1", "1:i32=0", "op=1", "1:i32=1"},
     "op=1 1:i32=0\nop=1 1:i32=1\n"},
    {"upper-case hex blob prints lower-case",
     {"op=1", "38:blob=hex:DEADbeef"},
     "op=1 38:blob=hex:deadbeef\n"},
};

TEST(ArchiveText, WordsBuildTheArchiveThatPrintsAsExpected) {
  for (const TextCase &c : s_textCases) {
    SCOPED_TRACE(c.name);
    ArchiveObj *a = nullptr;
    std::string err;
    ASSERT_EQ(parse(c.words, &a, &err), 0) << err;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(printed(a), c.text);
    freeArchiveObj(a);
  }
}

// One refused word list. A word before the bad one may already have been put into the archive when
// the refusal comes.
struct BadCase {
  const char *name;
  std::vector<std::string> words;
  std::string error;  // the whole message
};

// Values sit just past each limit. For i8 the limit is 1 << 7 = 128, and a positive number must
// stay below it. The u64 case stops before its last digit: 1844674407370955161 is more than
// (UINT64_MAX - 6) / 10 = 1844674407370955160, so the multiplication never wraps. In "a\" the
// backslash claims the final quote, leaving no character for the escape. The long word is cut to
// 40 characters, the 13 of "1:nosuchtype=" and 27 more.
const BadCase s_badCases[] = {
    {"unknown type",
     {"op=1", "1:u33=5"},
     "word 2 \"1:u33=5\": unknown type (str, u8, u16, u32, u64, i8, i16, i32, i64, blob)"},
    {"no type", {"1=5"}, "word 1 \"1=5\": expected op=OPCODE or TAG:TYPE=VALUE"},
    {"no value", {"1:u8"}, "word 1 \"1:u8\": expected op=OPCODE or TAG:TYPE=VALUE"},
    {"tag not a number", {"x:u8=1"}, "word 1 \"x:u8=1\": the tag is not a 32-bit unsigned number"},
    {"tag above 32 bits",
     {"4294967296:u8=1"},
     "word 1 \"4294967296:u8=1\": the tag is not a 32-bit unsigned number"},
    {"u8 over its range", {"1:u8=256"}, "word 1 \"1:u8=256\": not a number of the item's type and range"},
    {"negative unsigned", {"1:u32=-1"}, "word 1 \"1:u32=-1\": not a number of the item's type and range"},
    {"i8 over its range", {"1:i8=128"}, "word 1 \"1:i8=128\": not a number of the item's type and range"},
    {"i64 under its range",
     {"1:i64=-9223372036854775809"},
     "word 1 \"1:i64=-9223372036854775809\": not a number of the item's type and range"},
    {"u64 over 64 bits",
     {"1:u64=18446744073709551616"},
     "word 1 \"1:u64=18446744073709551616\": not a number of the item's type and range"},
    {"blanks in a number", {"1:u8= 1"}, "word 1 \"1:u8= 1\": not a number of the item's type and range"},
    {"trailing text after a number",
     {"1:u8=1x"},
     "word 1 \"1:u8=1x\": not a number of the item's type and range"},
    {"empty number", {"1:i32="}, "word 1 \"1:i32=\": not a number of the item's type and range"},
    {"bare 0x", {"1:u8=0x"}, "word 1 \"1:u8=0x\": not a number of the item's type and range"},
    {"opcode not a number", {"op=abc"}, "word 1 \"op=abc\": the opcode is not a 64-bit unsigned number"},
    {"negative opcode", {"op=-1"}, "word 1 \"op=-1\": the opcode is not a 64-bit unsigned number"},
    {"duplicate tag",
     {"op=1", "1:u8=1", "1:u32=2"},
     "word 3 \"1:u32=2\": the operation already holds this tag"},
    {"blob without hex:", {"1:blob=00ff"}, "word 1 \"1:blob=00ff\": a blob is written hex:DIGITS"},
    {"odd hex digits", {"1:blob=hex:0ff"}, "word 1 \"1:blob=hex:0ff\": odd number of hex digits"},
    {"not a hex digit", {"1:blob=hex:0g"}, "word 1 \"1:blob=hex:0g\": not a hex digit"},
    {"quoted string not closed",
     {"1:str=\"abc"},
     "word 1 \"1:str=\"abc\": quoted string without its closing quote"},
    {"a lone quote", {"1:str=\""}, "word 1 \"1:str=\"\": quoted string without its closing quote"},
    {"NUL escape", {"1:str=\"a\\x00\""}, "word 1 \"1:str=\"a\\x00\"\": a string cannot hold a NUL"},
    {"unknown escape",
     {"1:str=\"a\\n\""},
     "word 1 \"1:str=\"a\\n\"\": unknown escape in a quoted string (\\\", \\\\ or \\xHH)"},
    {"short hex escape",
     {"1:str=\"\\x4\""},
     "word 1 \"1:str=\"\\x4\"\": unknown escape in a quoted string (\\\", \\\\ or \\xHH)"},
    {"escape eats the closing quote",
     {"1:str=\"a\\\""},
     "word 1 \"1:str=\"a\\\"\": escape at the end of a quoted string"},
    {"bare quote inside",
     {"1:str=\"a\"b\""},
     "word 1 \"1:str=\"a\"b\"\": quote inside a quoted string (write \\\")"},
    {"long word cut in the message",
     {"1:nosuchtype=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
     "word 1 \"1:nosuchtype=aaaaaaaaaaaaaaaaaaaaaaaaaaa\": unknown type (str, u8, u16, u32, u64, i8, "
     "i16, i32, i64, blob)"},
};

TEST(ArchiveText, BadWordsAreRefusedNamingTheWord) {
  for (const BadCase &c : s_badCases) {
    SCOPED_TRACE(c.name);
    // A non-null value that is never dereferenced; it only shows that a refusal sets the pointer
    // to null instead of leaving it alone.
    ArchiveObj *a = reinterpret_cast<ArchiveObj *>(&a);  // must be cleared
    std::string err;
    // Nothing is freed here, because archiveFromWords releases its partly built archive itself
    // before it returns -1.
    EXPECT_EQ(parse(c.words, &a, &err), -1);
    EXPECT_EQ(a, nullptr);
    // Comparing the whole message also checks the word's number, which counts from 1: the
    // duplicate tag in the third word reports "word 3".
    EXPECT_EQ(err, c.error);
  }
}

// What the printer writes reads back into the same bytes, whatever a
// string holds: each case is one string item.
TEST(ArchiveText, PrintedStringsReadBackUnchanged) {
  // The last case is a backslash followed by x41, not the letter A: the printer must double the
  // backslash, or the parser would decode it as an escape. No case holds a NUL, since putStr takes
  // a C string and the parser refuses one.
  const std::string strings[] = {"",           "plain",       "two words", "\"quoted\"", "back\\slash",
                                 "\t\n\r\x1b", "caf\xc3\xa9", "\x7f\xff",  "\\x41"};
  for (const std::string &s : strings) {
    SCOPED_TRACE(s);
    // Built through the archive's own calls rather than the parser, so a mistake in the parser
    // cannot hide in both archives being compared.
    ArchiveObj *built = createArchiveObj();
    ASSERT_NE(built, nullptr);
    OArchiveStartObjOper(built, 7);
    built->ops->putStr(built, 4, s.c_str());
    std::string line = printed(built);
    ASSERT_EQ(line.rfind("op=7 ", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    // Drops the five characters of "op=7 " in front and the newline at the end. For plain the line
    // has 19 characters, and the 13 of 4:str="plain" remain.
    std::string item = line.substr(5, line.size() - 6);  // one item: no need to split further
    ArchiveObj *read = nullptr;
    std::string err;
    ASSERT_EQ(parse({"op=7", item}, &read, &err), 0) << err;
    // Equal bytes mean that opcode, tag, type and length survived as well as the text.
    EXPECT_EQ(builtBytes(read), builtBytes(built));
    freeArchiveObj(read);
    freeArchiveObj(built);
  }
}

// Covers an archive that arrives as bytes, the way a reply would, rather than one just built in
// memory.
TEST(ArchiveText, PrinterShowsADeserialisedArchiveAndRefusesNone) {
  ArchiveObj *a = createArchiveObj();
  ASSERT_NE(a, nullptr);
  OArchiveStartObjOper(a, 47);
  a->ops->putI32(a, 1, 82);
  std::string bytes = builtBytes(a);
  ArchiveObj *read = deserArchiveObj(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(read, nullptr);
  // Text already present shows that the printer appends instead of overwriting.
  std::string text = "kept\n";
  EXPECT_EQ(archiveToText(read, &text), 0);
  EXPECT_EQ(text, "kept\nop=47 1:i32=82\n");
  // A null archive is refused before anything is appended, so the text must be the same as after
  // the successful call.
  EXPECT_EQ(archiveToText(nullptr, &text), -1);
  EXPECT_EQ(text, "kept\nop=47 1:i32=82\n");
  // The deserialised archive is an object of its own, so both are freed.
  freeArchiveObj(read);
  freeArchiveObj(a);
}

}  // namespace
