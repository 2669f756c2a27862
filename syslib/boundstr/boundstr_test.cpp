/*
 * Checks the bounded string functions at the edge of their buffers: a result that just fits, one
 * that is a character too long, and arguments that are refused. Most tests reuse one buffer from
 * call to call, so the order of the checks matters.
 */
#include "syslib/boundstr/boundstr.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(BoundStr, CopyThatDoesNotFitFailsAndEmptiesDest) {
  char buf[4] = "xyz";
  EXPECT_EQ(strncpy_s(buf, sizeof(buf), "abcd", 4), ERANGE_S);
  EXPECT_STREQ(buf, "");
  // Three characters and the NUL fill the 4 bytes exactly.
  EXPECT_EQ(strncpy_s(buf, sizeof(buf), "abcd", 3), EOK_S);
  EXPECT_STREQ(buf, "abc");
}

TEST(BoundStr, ConcatenationIsBounded) {
  char buf[6] = "ab";
  // 2 + 3 characters and the NUL make 6, the whole buffer; one more character fails and empties
  // it.
  EXPECT_EQ(strncat_s(buf, sizeof(buf), "cde", 3), EOK_S);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(strncat_s(buf, sizeof(buf), "f", 1), ERANGE_S);
  EXPECT_STREQ(buf, "");
}

TEST(BoundStr, MemoryCopyAndFill) {
  char dst[4];
  EXPECT_EQ(memcpy_s(dst, sizeof(dst), "abcdef", 5), ERANGE_S);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(memcpy_s(dst, sizeof(dst), "abcd", 4), EOK_S);
  EXPECT_EQ(memcmp(dst, "abcd", 4), 0);
  // Bytes 0 to 1 and 1 to 2 share byte 1.
  EXPECT_EQ(memcpy_s(dst, sizeof(dst), dst + 1, 2), EOVERLAP_S);
  EXPECT_EQ(memset_s(dst, sizeof(dst), 'x', 4), EOK_S);
  EXPECT_EQ(memset_s(dst, sizeof(dst), 'y', 5), ERANGE_S);
  EXPECT_EQ(memset_s(nullptr, 4, 0, 4), EINVAL_S);
  EXPECT_EQ(memset_s(dst, static_cast<size_t>(-1), 0, 1), ERANGE_S);
}

TEST(BoundStr, FormattingThatDoesNotFitIsNegative) {
  char buf[8];
  EXPECT_EQ(snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "%d", 1234567), 7);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_LT(snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "%d", 12345678), 0);
  EXPECT_STREQ(buf, "");
  // The limit is the smaller of count 3 and destMax - 1 = 7, so four characters fail although the
  // buffer could hold them.
  EXPECT_LT(snprintf_s(buf, sizeof(buf), 3, "%s", "abcd"), 0);
  EXPECT_EQ(sprintf_s(buf, sizeof(buf), "<%u>", 603u), 5);
  EXPECT_STREQ(buf, "<603>");
  EXPECT_LT(sprintf_s(buf, 0, "x"), 0);
}

TEST(BoundStr, ScanBoundsStringFields) {
  unsigned pid = 0, gid = 0;
  char name[8];
  // The width 31 is cut to the 7 characters name can hold; "kemo" ends before that.
  EXPECT_EQ(sscanf_s("pid=603 pid_name=kemo gid=7", "pid=%u pid_name=%31s gid=%u", &pid, name,
                     static_cast<unsigned>(sizeof(name)), &gid),
            3);
  EXPECT_EQ(pid, 603u);
  EXPECT_STREQ(name, "kemo");
  EXPECT_EQ(gid, 7u);
  // A name longer than its buffer ends the scan; earlier fields count.
  EXPECT_EQ(sscanf_s("pid=1 pid_name=abcdefghij gid=2", "pid=%u pid_name=%s gid=%u", &pid, name,
                     static_cast<unsigned>(sizeof(name)), &gid),
            1);
  EXPECT_STREQ(name, "");
  // Exactly filling the buffer is fine.
  EXPECT_EQ(sscanf_s("abcdefg", "%s", name, static_cast<unsigned>(sizeof(name))), 1);
  EXPECT_STREQ(name, "abcdefg");
  EXPECT_EQ(sscanf_s("", "%u", &pid), -1);
  // The input ends where the second comma is expected, so the two fields already read are
  // returned.
  EXPECT_EQ(sscanf_s("gid=1,num=2", "gid=%u,num=%u,interval=%u", &pid, &gid, &gid), 2);
  int n = 0;
  // %n stores the position but is not counted as a field.
  EXPECT_EQ(sscanf_s("12 ab", "%u%n", &pid, &n), 1);
  EXPECT_EQ(n, 2);
}
