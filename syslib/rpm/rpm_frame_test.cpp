// Frame heads: the byte layout on the wire and every check of the decoder.
#include "syslib/rpm/rpm_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// The sound head that the tests start from. Its values are chosen to show mistakes: the opcode has
// eight different bytes, the module ids need two bytes each, and source and destination differ.
RpmFrameHead validRequest() {
  RpmFrameHead h{};
  h.kind = RPM_KIND_REQUEST;
  h.opcode = 0x0102030405060708ull;
  h.corrId = 77;
  h.length = 5;
  h.timeout = 8;
  h.src = RpmAddr{1, 2, 1036};
  h.dst = RpmAddr{0, 2, 1035};
  h.flags = RPM_FLAG_ORDINARY;
  h.srcPid = 4242;
  strcpy(h.srcSite, RPM_LOCAL_SITE);
  strcpy(h.dstSite, RPM_LOCAL_SITE);
  return h;
}

}  // namespace

TEST(RpmFrame, HeadIsLittleEndianAtFixedOffsets) {
  RpmFrameHead h = validRequest();
  uint8_t b[RPM_FRAME_HEAD_SIZE];
  rpmFrameEncode(&h, b);
  const uint8_t magic[] = {0x4B, 0x52, 0x50, 0x4D};  // "KRPM"
  EXPECT_EQ(memcmp(b, magic, 4), 0);
  EXPECT_EQ(b[4], 1);  // version
  EXPECT_EQ(b[6], RPM_KIND_REQUEST);
  // The lowest byte, 0x08, comes first on the wire.
  const uint8_t opcode[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(b + 8, opcode, 8), 0);
  EXPECT_EQ(b[16], 77);
  EXPECT_EQ(b[24], 5);
  EXPECT_EQ(b[28], 8);
  EXPECT_EQ(b[32], 1);                    // source node
  // The module is the third 16-bit value of the address, at 32 + 4. 1036 is 0x040C, so b[36] is 12
  // and b[37] is 4: 12 + 4 * 256.
  EXPECT_EQ(b[36] | (b[37] << 8), 1036);  // source module
  EXPECT_EQ(b[42] | (b[43] << 8), 1035);  // destination module
  EXPECT_EQ(b[48] | (b[49] << 8), 4242);  // pid
  // Reading the field as a C string relies on the zero fill that putSite leaves behind the name.
  EXPECT_STREQ(reinterpret_cast<char *>(b + 56), RPM_LOCAL_SITE);
  EXPECT_STREQ(reinterpret_cast<char *>(b + 88), RPM_LOCAL_SITE);

  RpmFrameHead back;
  // Fatal on failure, because a refused head leaves fields of back unset.
  ASSERT_EQ(rpmFrameDecode(b, &back), nullptr);
  EXPECT_EQ(back.opcode, h.opcode);
  EXPECT_EQ(back.corrId, h.corrId);
  EXPECT_EQ(back.length, h.length);
  EXPECT_TRUE(rpmAddrEqual(back.src, h.src));
  EXPECT_TRUE(rpmAddrEqual(back.dst, h.dst));
  EXPECT_EQ(back.srcPid, h.srcPid);
}

TEST(RpmFrame, DecoderRefusesEveryBadField) {
  struct Case {
    const char *name;
    // Works on the encoded bytes, since some faults, such as set reserved bytes or junk behind a
    // site's NUL, cannot be produced through rpmFrameEncode.
    std::function<void(uint8_t *)> spoil;
    // A part of the expected reason is enough, so both request cases share one text. It also pins
    // which check fires, so reordering the decoder's checks can matter here.
    const char *why;
  } cases[] = {
      {"magic", [](uint8_t *b) { b[0] ^= 1; }, "bad magic"},
      {"version", [](uint8_t *b) { b[4] = 2; }, "unknown version"},
      {"kind 0", [](uint8_t *b) { b[6] = 0; }, "unknown kind"},
      {"kind 4", [](uint8_t *b) { b[6] = 4; }, "unknown kind"},
      {"reserved 46", [](uint8_t *b) { b[46] = 1; }, "reserved bytes not zero"},
      {"reserved 52", [](uint8_t *b) { b[55] = 1; }, "reserved bytes not zero"},
      {"length", [](uint8_t *b) { b[27] = 0x04; }, "payload too long"},  // 64 MiB + 5
      {"src node", [](uint8_t *b) { b[32] = 16; }, "node id out of range"},
      {"dst node", [](uint8_t *b) { b[38] = 0xFF; }, "node id out of range"},
      {"flags", [](uint8_t *b) { b[44] = 4; }, "unknown flags"},
      {"empty site", [](uint8_t *b) { memset(b + 56, 0, 32); }, "bad site name"},
      {"unterminated site", [](uint8_t *b) { memset(b + 88, 'x', 32); }, "bad site name"},
      {"control char in site", [](uint8_t *b) { b[58] = '\n'; }, "bad site name"},
      {"junk after site NUL", [](uint8_t *b) { b[56 + 31] = 'x'; }, "bad site name"},
      {"request without time-out", [](uint8_t *b) { memset(b + 28, 0, 4); }, "request without time-out"},
      {"request without correlation", [](uint8_t *b) { memset(b + 16, 0, 8); }, "request without time-out"},
      {"reply with time-out", [](uint8_t *b) { b[6] = RPM_KIND_REPLY; }, "reply with time-out"},
      {"report with correlation",
       [](uint8_t *b) {
         // The time-out of 8 has to be cleared as well, or it alone would get the report refused;
         // this way the correlation id 77 is the one thing wrong.
         b[6] = RPM_KIND_REPORT;
         memset(b + 28, 0, 4);
       },
       "report with time-out"},
  };
  RpmFrameHead h = validRequest();
  for (const auto &c : cases) {
    uint8_t b[RPM_FRAME_HEAD_SIZE];
    // Encoded afresh for each case, so that one case's damage does not reach the next.
    rpmFrameEncode(&h, b);
    c.spoil(b);
    RpmFrameHead out;
    const char *why = rpmFrameDecode(b, &out);
    // Stops the test before strstr could be handed a null reason; the case name tells which row
    // failed.
    ASSERT_NE(why, nullptr) << c.name;
    EXPECT_NE(strstr(why, c.why), nullptr) << c.name << ": " << why;
  }
}

TEST(RpmFrame, SiteNamesMustFitAndBePrintable) {
  EXPECT_TRUE(rpmSiteNameValid(RPM_LOCAL_SITE));
  // 31 characters and the NUL fill the 32-byte field exactly; with 32 there is no room left for
  // the NUL.
  EXPECT_TRUE(rpmSiteNameValid(std::string(31, 's').c_str()));
  EXPECT_FALSE(rpmSiteNameValid(std::string(32, 's').c_str()));
  EXPECT_FALSE(rpmSiteNameValid(""));
  EXPECT_FALSE(rpmSiteNameValid(nullptr));
  // A tab is 0x09, below the first accepted character 0x20.
  EXPECT_FALSE(rpmSiteNameValid("tab\there"));
}
