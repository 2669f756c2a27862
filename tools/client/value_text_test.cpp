// Typed values of kemo-client: text into cells of the right type and width,
// cells back into the same text, and the values that are refused.
#include "tools/client/value_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Where a string's or blob's bytes live.
struct Hold {
  // Starts non-empty so that a test can see valueFromText clear it on refusal.
  std::string bytes = "left over";
};

// Returns type 99, which no cell type uses, when the text is refused. A string or blob in the
// result points into hold->bytes, so hold must outlive it.
KemoValue read(const char *type, const char *text, Hold *hold, std::string *reason) {
  KemoValue v{};
  v.type = 99;
  if (valueFromText(type, strlen(type), text, &v, &hold->bytes, reason) != 0) {
    v.type = 99;
  }
  return v;
}

TEST(ValueText, EveryTypeReadsAndPrintsBackTheSame) {
  struct Case {
    const char *type;
    const char *text;
    uint32_t code;
    // Differs from the input where that is not the printed form: 0x7fff comes back as 32767, and
    // the bare words gain quotes.
    const char *printed;  // with its type
  } cases[] = {
      {"i8", "-128", KEMO_VALUE_INT8, "i8=-128"},
      {"i16", "0x7fff", KEMO_VALUE_INT16, "i16=32767"},
      {"i32", "-5", KEMO_VALUE_INT32, "i32=-5"},
      {"i64", "-9223372036854775808", KEMO_VALUE_INT64, "i64=-9223372036854775808"},
      {"u8", "255", KEMO_VALUE_UINT8, "u8=255"},
      {"u16", "65535", KEMO_VALUE_UINT16, "u16=65535"},
      {"u32", "4294967295", KEMO_VALUE_UINT32, "u32=4294967295"},
      {"u64", "18446744073709551615", KEMO_VALUE_UINT64, "u64=18446744073709551615"},
      {"u64s", "7", KEMO_VALUE_UINT64_2, "u64s=7"},
      {"str", "two words=x", KEMO_VALUE_STRING, "str=\"two words=x\""},
      {"str", "\"tab\\x09q\\\"\"", KEMO_VALUE_STRING, "str=\"tab\\x09q\\\"\""},
      {"blob", "hex:00ff", KEMO_VALUE_BLOB, "blob=hex:00ff"},
      {"blob", "hex:", KEMO_VALUE_BLOB, "blob=hex:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + "=" + c.text);
    Hold hold;
    std::string reason;
    KemoValue v = read(c.type, c.text, &hold, &reason);
    // A failed ASSERT leaves the whole test, so later cases do not run; the trace above names the
    // case that stopped it.
    ASSERT_EQ(v.type, c.code) << reason;
    std::string printed;
    ASSERT_EQ(valueToText(&v, true, &printed), 0);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST(ValueText, CellsHoldTheValueInTheirOwnWidth) {
  // One holder per value: each read clears its holder, so sharing one would destroy the string's
  // bytes before they are checked.
  Hold a, b, c;
  std::string reason;
  KemoValue i16 = read("i16", "-2", &a, &reason);
  EXPECT_EQ(i16.value.i16, -2);
  // After C++ escaping the text is "a\\b" in quotes; the parser turns the doubled backslash into
  // one, which gives three bytes.
  KemoValue str = read("str", "\"a\\\\b\"", &b, &reason);
  EXPECT_STREQ(str.value.str, "a\\b");
  EXPECT_EQ(str.length, 3u);
  KemoValue blob = read("blob", "hex:0a0b0c", &c, &reason);
  // Asserted, not just expected, because memcmp below reads three bytes.
  ASSERT_EQ(blob.length, 3u);
  EXPECT_EQ(memcmp(blob.value.blob, "\x0a\x0b\x0c", 3), 0);
}

// Numbers one past a limit (128, 65536, 2^64, -1 for unsigned) stand beside malformed text: an
// empty number, an open quote, a zero byte in a string, a missing hex: prefix, an odd digit count
// and a non-hex digit.
TEST(ValueText, RefusesWhatDoesNotFitItsType) {
  struct Case {
    const char *type;
    const char *text;
  } cases[] = {
      {"i8", "128"},    {"u8", "-1"},        {"u16", "65536"},
      {"i32", "5x"},    {"i32", ""},         {"u64", "18446744073709551616"},
      {"float", "1"},   {"str", "\"open"},   {"str", "\"nul\\x00\""},
      {"blob", "00ff"}, {"blob", "hex:abc"}, {"blob", "hex:zz"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + "=" + c.text);
    Hold hold;
    std::string reason;
    KemoValue v = read(c.type, c.text, &hold, &reason);
    EXPECT_EQ(v.type, 99u);
    EXPECT_TRUE(hold.bytes.empty());
    EXPECT_FALSE(reason.empty());
  }
}

TEST(ValueText, IntegersOfTheCommandLineAreSignExtended) {
  uint64_t bits = 0;
  ASSERT_TRUE(integerFromText("i32", "-1", &bits));
  // All 64 bits are set, not just the low 32 that an unsigned widening would give.
  EXPECT_EQ(bits, UINT64_MAX);
  ASSERT_TRUE(integerFromText("u16", "0x10", &bits));
  EXPECT_EQ(bits, 16u);
  EXPECT_FALSE(integerFromText("u16", "-1", &bits));
  // "5" is a valid number, so it is the type name that causes the refusal.
  EXPECT_FALSE(integerFromText("str", "5", &bits));
}

TEST(ValueText, PrintsWithoutTypeAndQuotesOtherBytes) {
  std::string out;
  // The newline and the byte 0xff are not printable ASCII, so each becomes a \xHH escape.
  ASSERT_EQ(quotedText("a\nb\xff", &out), 0);
  EXPECT_EQ(out, "\"a\\x0ab\\xff\"");
  KemoValue bad{};
  // One above the highest code, 10. The text already in out is kept on purpose, so that anything
  // appended by the failing call would show.
  bad.type = 11;
  EXPECT_EQ(valueToText(&bad, true, &out), -1);
  EXPECT_EQ(out, "\"a\\x0ab\\xff\"");  // nothing appended
}

}  // namespace
