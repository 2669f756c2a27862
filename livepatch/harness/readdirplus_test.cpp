// The READDIRPLUS-ex replacement against a scripted pyx: the checks on what the peer sent, the context and
// reply head it builds, every failure path with what it releases, and the flow-print limit on a fake
// jiffies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "klp_harness.h"

namespace {

constexpr int kErr = static_cast<int>(PYX_ERR_GENERAL);

class ReaddirPlusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    klp_harness_reset();
    std::memset(bytes_, 0, sizeof(bytes_));
    req()->cookie = 0x1111;
    req()->dircount = 0x22;
    req()->reply_size = 4096;
    req()->verifier = 0x3333;
    req()->attr_mask = 0x44;
    // With no flag set the reply buffer comes from the message's memory; PYX_FLAG_POOL_REPLY takes
    // it from the pool.
    req()->flags = 0;
    req()->data_buf = 0x5000;
    recv_ = {bytes_, sizeof(bytes_)};
    desc_ = {1, 0x6666, 100};
    data_ = {};
    data_.opcode = PYX_OP_READDIRPLUS_EX;
    // Has to come after klp_harness_reset(), which clears the scripts; with a null pointer here
    // the call returns kErr.
    klp_harness_pyx.data = &data_;
  }

  struct pyx_readdirplus_req *req() {
    return reinterpret_cast<struct pyx_readdirplus_req *>(bytes_);
  }
  int run() { return remoteUnpackageReaddirPlusEx(&recv_, &desc_, nullptr); }
  bool logged(const char *text) const { return klp_harness_find_line(text) >= 0; }
  // What pyx does once the operation ends: releases the data record's resources.
  void finish() {
    freeRemoteReaddirPlusExRes(&data_);
    EXPECT_EQ(klp_harness_live(KLP_KIND_POOL), 0u);
    EXPECT_EQ(klp_harness_live(KLP_KIND_SGL), 0u);
  }

  // Aligned for the request record that req() lays over it. The 600 bytes after the record serve
  // as received credential data.
  alignas(8) u8 bytes_[sizeof(struct pyx_readdirplus_req) + 600];
  struct pyx_recv_data recv_ {};
  struct pyx_msg_desc desc_ {};
  struct pyx_readdirplus_data data_ {};
};

TEST_F(ReaddirPlusTest, SuccessFillsContextAndReplyHead) {
  ASSERT_EQ(run(), 0);
  struct pyx_readdirplus_ctx *ctx = data_.ctx;
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->desc_val, 0x6666u);
  EXPECT_EQ(ctx->cookie, 0x1111u);
  EXPECT_EQ(ctx->reply_size, 4096u);
  EXPECT_EQ(ctx->dircount, 0x22u);
  EXPECT_EQ(ctx->fill, fillDirPlusExRemote);
  EXPECT_EQ(ctx->flags, 0u);
  EXPECT_EQ(ctx->marker, PYX_CTX_MARKER);
  EXPECT_EQ(ctx->verifier, 0x3333u);
  EXPECT_EQ(ctx->attr_mask, 0x44u);
  EXPECT_EQ(ctx->cred_len, 0u);
  EXPECT_EQ(ctx->cred, nullptr);
  ASSERT_NE(ctx->reply_buf, nullptr);
  EXPECT_EQ(klp_harness_live(KLP_KIND_POOL), 0u);  // reply buffer from the message's memory
  const auto *head = static_cast<const struct pyx_reply_head *>(ctx->reply_buf);
  // The head takes the first 32 bytes of the reply buffer, so entries begin at offset 32 and 4096
  // - 32 = 4064 bytes are left for them.
  EXPECT_EQ(head->next, reinterpret_cast<uintptr_t>(ctx->reply_buf) + 32);
  EXPECT_EQ(head->used, 0u);
  EXPECT_EQ(head->free, 4096u - 32);
  EXPECT_EQ(head->verifier, 0x3333u);
  EXPECT_EQ(head->zero, 0u);
  EXPECT_EQ(klp_harness_line_count(), 0u);
  finish();
}

struct SizeCase {
  u32 replySize;
  bool accepted;
  u16 pages;
};

class ReaddirPlusSizeTest : public ReaddirPlusTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ReaddirPlusSizeTest, ReplySizeDecidesPagesOrIsRefusedBeforeAllocating) {
  const SizeCase &c = GetParam();
  req()->reply_size = c.replySize;
  if (!c.accepted) {
    EXPECT_EQ(run(), kErr);
    EXPECT_EQ(data_.ctx, nullptr);
    EXPECT_EQ(klp_harness_alloc_count(), 1u);  // the request record only
    EXPECT_TRUE(logged("[301][2] Invalid reply size(-2147438964)."));
    return;
  }
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(klp_harness_pyx.sgl_pages, c.pages);
  EXPECT_EQ(klp_harness_pyx.map_pages, c.pages);
  EXPECT_EQ(static_cast<const struct pyx_reply_head *>(data_.ctx->reply_buf)->free, c.replySize - 32);
  finish();
}

// Accepted sizes run from 32, which holds the head and leaves free at 0, to 0xFFFF * 4096 =
// 268431360, the largest whose page count fits a u16. One byte more would need 65536 pages, which
// a u16 turns into 0. 4097 shows the rounding up: one byte over a page asks for 2 pages.
INSTANTIATE_TEST_SUITE_P(Cases, ReaddirPlusSizeTest,
                         ::testing::Values(SizeCase{0, false, 0}, SizeCase{1, false, 0},
                                           SizeCase{31, false, 0}, SizeCase{32, true, 1},
                                           SizeCase{4096, true, 1}, SizeCase{4097, true, 2},
                                           SizeCase{0xFFFFu * 4096u, true, 0xFFFF},
                                           SizeCase{0xFFFFu * 4096u + 1, false, 0},
                                           SizeCase{0xFFFFFFFFu, false, 0}));

TEST_F(ReaddirPlusTest, OtherOperationCodesLeaveTheFillCallback) {
  data_.opcode = 38;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(data_.ctx->fill, nullptr);
  finish();
}

TEST_F(ReaddirPlusTest, ZeroCredentialLengthSkipsEveryCredentialStep) {
  data_.cred_mode = PYX_CRED_MODE_INLINE;
  // Level 5 would display a credential and inline mode would decode one, so both zero counts below
  // come from the zero length alone.
  g_pyxFlowPrint = 5;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(data_.ctx->cred, nullptr);
  EXPECT_EQ(klp_harness_pyx.decode_calls, 0);
  EXPECT_EQ(klp_harness_pyx.show_calls, 0);
  EXPECT_EQ(data_.cred_buf, nullptr);
  finish();
}

TEST_F(ReaddirPlusTest, InlineCredentialIsDecoded) {
  data_.cred_mode = PYX_CRED_MODE_INLINE;
  req()->cred_len = PYX_INLINE_CRED_LEN;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(klp_harness_pyx.decode_len, static_cast<u32>(PYX_INLINE_CRED_LEN));
  EXPECT_NE(data_.ctx->cred, nullptr);
  EXPECT_EQ(data_.ctx->cred_len, static_cast<u32>(PYX_INLINE_CRED_LEN));
  finish();
}

TEST_F(ReaddirPlusTest, CopiedCredentialComesFromTheReceivedData) {
  // cred_mode stays 0, so the bytes are copied into cred_buf and the credential is made from that
  // copy; both blocks are still live after the call.
  req()->cred_len = 16;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(klp_harness_pyx.copied_len, 16u);
  EXPECT_FALSE(klp_harness_pyx.copied_past_inline);
  EXPECT_TRUE(klp_harness_is_live(data_.ctx->cred));
  EXPECT_TRUE(klp_harness_is_live(data_.cred_buf));
  finish();
}

// The message length plus its 56-byte head against 864, without overflow at the top of the range.
TEST_F(ReaddirPlusTest, InlineLimitTestOnTheMessageLength) {
  req()->cred_len = 8;
  // 808 + 56 = 864 still counts as inline and 809 + 56 = 865 does not. In 32 bits 0xFFFFFFFF + 56
  // wraps to 55, which would pass for a short message, so the sum must not be formed that way.
  for (const auto &[len, past] :
       std::vector<std::pair<u32, bool>>{{808, false}, {809, true}, {0xFFFFFFFFu, true}}) {
    // Starts each round with an empty data record and cleared counters. The lengths have to be set
    // after it, because it rewrites bytes_ and desc_.
    SetUp();
    req()->cred_len = 8;
    desc_.len = len;
    ASSERT_EQ(run(), 0) << len;
    EXPECT_EQ(klp_harness_pyx.copied_past_inline, past) << len;
    finish();
  }
}

struct CredLimitCase {
  const char *name;
  u32 mode;
  u32 len;
  u32 descLen;  // above 808: the credential lies past the request record
  bool accepted;
};

class ReaddirPlusCredLimitTest : public ReaddirPlusTest,
                                 public ::testing::WithParamInterface<CredLimitCase> {};

TEST_P(ReaddirPlusCredLimitTest, CredentialLengthIsBoundedBeforeAllocating) {
  const CredLimitCase &c = GetParam();
  // Cuts the trailing data from 600 bytes to 100, which makes 100 and 101 the two sides of the
  // limit.
  recv_.len = sizeof(struct pyx_readdirplus_req) + 100;
  data_.cred_mode = c.mode;
  req()->cred_len = c.len;
  desc_.len = c.descLen;
  if (c.accepted) {
    ASSERT_EQ(run(), 0);
    finish();
    return;
  }
  EXPECT_EQ(run(), kErr);
  EXPECT_EQ(data_.ctx, nullptr);
  EXPECT_EQ(klp_harness_pyx.decode_calls, 0);
  EXPECT_TRUE(logged("Invalid cred length(-2147438964)."));
}

// Where the credential starts decides how long it may be. With descLen 900 it starts after the
// request record, so 100 bytes fit and 101 do not. With descLen 100 it starts 432 bytes before the
// record's end, so 532 bytes fit and 533 do not. Inline mode is bounded by PYX_INLINE_CRED_LEN
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaddirPlusCredLimitTest,
    ::testing::Values(CredLimitCase{"InlineFits", PYX_CRED_MODE_INLINE, PYX_INLINE_CRED_LEN, 100, true},
                      CredLimitCase{"InlineOverflows", PYX_CRED_MODE_INLINE, PYX_INLINE_CRED_LEN + 1, 100,
                                    false},
                      CredLimitCase{"CopiedFitsReceivedData", 0, 100, 900, true},
                      CredLimitCase{"CopiedPastReceivedData", 0, 101, 900, false},
                      CredLimitCase{"CopiedFromInlineStartFits", 0, 432 + 100, 100, true},
                      CredLimitCase{"CopiedFromInlineStartOverflows", 0, 432 + 101, 100, false},
                      CredLimitCase{"AboveMaximum", 0, PYX_CRED_MAX + 1, 100, false}),
    [](const ::testing::TestParamInfo<CredLimitCase> &info) { return std::string(info.param.name); });

TEST_F(ReaddirPlusTest, CredentialAboveMaximumIsRefusedEvenWhenTheDataHoldsIt) {
  // The buffer has room for 8 bytes more than the maximum, so a length of PYX_CRED_MAX + 1 lies
  // within the received data and only the maximum can refuse it.
  std::vector<u8> big(sizeof(struct pyx_readdirplus_req) + PYX_CRED_MAX + 8);
  std::memcpy(big.data(), bytes_, sizeof(struct pyx_readdirplus_req));
  recv_ = {big.data(), static_cast<u32>(big.size())};
  auto *r = reinterpret_cast<struct pyx_readdirplus_req *>(big.data());
  r->cred_len = PYX_CRED_MAX + 1;
  EXPECT_EQ(run(), kErr);
  r->cred_len = PYX_CRED_MAX;
  ASSERT_EQ(run(), 0);
  finish();
}

// ---- failure paths: code, release and no pointer into freed memory ----------------------------------------
TEST_F(ReaddirPlusTest, MissingRequestRecord) {
  klp_harness_pyx.no_msg = true;
  EXPECT_EQ(run(), kErr);
  EXPECT_TRUE(logged("[301][2] Get msg failed(-2147438964)."));
  klp_harness_pyx.no_msg = false;
  klp_harness_pyx.data = nullptr;
  EXPECT_EQ(run(), kErr);
  EXPECT_EQ(remoteUnpackageReaddirPlusEx(&recv_, nullptr, nullptr), kErr);
}

TEST_F(ReaddirPlusTest, ContextOrReplyBufferUnobtainableFreesNothing) {
  // Bit 1 fails the context and bit 2 the reply buffer; both report the same line.
  for (u64 mask : {u64{1} << 1, u64{1} << 2}) {  // allocation 0 is the request record
    SetUp();
    req()->flags = PYX_FLAG_POOL_REPLY;
    klp_harness_fail_mask = mask;
    EXPECT_EQ(run(), kErr);
    EXPECT_TRUE(logged("Malloc context data failed(-2147438964)."));
    EXPECT_EQ(klp_harness_pyx.release_calls, 0);
    EXPECT_EQ(klp_harness_live(KLP_KIND_POOL), 0u);
  }
}

TEST_F(ReaddirPlusTest, UnobtainableCredentialBufferGivesBackThePoolReply) {
  req()->flags = PYX_FLAG_POOL_REPLY;
  req()->cred_len = 8;
  klp_harness_fail_mask = u64{1} << 3;  // record, context, reply, credential buffer
  EXPECT_EQ(run(), kErr);
  EXPECT_TRUE(logged("Malloc credBuffer failed(-2147438964)."));
  // The context is still reachable after the failed call, so its pointer to the returned pool
  // block has to be cleared or it would refer to freed memory.
  EXPECT_EQ(data_.ctx->reply_buf, nullptr);
  EXPECT_EQ(klp_harness_live(KLP_KIND_POOL), 0u);
  EXPECT_EQ(klp_harness_pyx.release_calls, 0);
}

TEST_F(ReaddirPlusTest, UnobtainableCredentialBufferKeepsAMessageReply) {
  req()->cred_len = 8;
  klp_harness_fail_mask = u64{1} << 3;
  EXPECT_EQ(run(), kErr);
  // Without PYX_FLAG_POOL_REPLY the buffer is the message's memory, so this path leaves it alone
  // and the pointer may stay.
  EXPECT_TRUE(klp_harness_is_live(data_.ctx->reply_buf));
}

struct ReleaseCase {
  const char *name;
  u32 mode;
  u32 flags;
  void (*script)();
  int ret;
  const char *line;
};

class ReaddirPlusReleaseTest : public ReaddirPlusTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReaddirPlusReleaseTest, ReleasesTheDataRecordAndKeepsNoFreedPointer) {
  const ReleaseCase &c = GetParam();
  data_.cred_mode = c.mode;
  req()->flags = c.flags;
  req()->cred_len = 8;
  c.script();
  EXPECT_EQ(run(), c.ret);
  EXPECT_TRUE(logged(c.line)) << c.line;
  // This path leaves the clean-up to freeRemoteReaddirPlusExRes, unlike the failed credential
  // buffer above, where the count stays 0.
  EXPECT_EQ(klp_harness_pyx.release_calls, 1);
  EXPECT_EQ(klp_harness_live(KLP_KIND_POOL), 0u);
  EXPECT_EQ(klp_harness_live(KLP_KIND_SGL), 0u);
  ASSERT_NE(data_.ctx, nullptr);
  EXPECT_EQ(data_.ctx->cred, nullptr);
  EXPECT_EQ(data_.cred_buf, nullptr);
  EXPECT_EQ(data_.sgl, nullptr);
  EXPECT_TRUE(data_.ctx->reply_buf == nullptr || klp_harness_is_live(data_.ctx->reply_buf));
}

// Decode failures pass their own code through (-22, -5), while a failed chain or mapping returns
// kErr in place of -12 or -14. In inline mode allocation 3 is the credential itself, because no
// copy buffer is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaddirPlusReleaseTest,
    ::testing::Values(
        ReleaseCase{"CredentialUnobtainable", PYX_CRED_MODE_INLINE, PYX_FLAG_POOL_REPLY,
                    [] { klp_harness_fail_mask = u64{1} << 3; }, kErr,
                    "Malloc ContextData failed(-2147438964)."},
        ReleaseCase{"InlineDecodeFails", PYX_CRED_MODE_INLINE, PYX_FLAG_POOL_REPLY,
                    [] { klp_harness_pyx.decode_ret = -22; }, -22, "Decode cred failed(-22)."},
        ReleaseCase{"CopiedDecodeFails", 0, PYX_FLAG_POOL_REPLY, [] { klp_harness_pyx.cred_info_ret = -5; },
                    -5, "Get cred info from buffer failed(-5)."},
        ReleaseCase{"CopiedDecodeFailsAfterMakingACredential", 0, 0,
                    [] {
                      // The step fails yet leaves a credential behind, so the failure path has to
                      // release it too and clear ctx->cred.
                      klp_harness_pyx.cred_info_ret = -5;
                      klp_harness_pyx.cred_info_allocates = true;
                    },
                    -5, "Get cred info from buffer failed(-5)."},
        ReleaseCase{"ChainUnobtainable", 0, PYX_FLAG_POOL_REPLY, [] { klp_harness_pyx.sgl_ret = -12; }, kErr,
                    "Alloc sgl failed(-2147438964)."},
        ReleaseCase{"ChainNotMapped", 0, PYX_FLAG_POOL_REPLY, [] { klp_harness_pyx.map_ret = -14; }, kErr,
                    "Map sgl failed(-2147438964)."}),
    [](const ::testing::TestParamInfo<ReleaseCase> &info) { return std::string(info.param.name); });

// ---- flow print ------------------------------------------------------------------------------------------
TEST_F(ReaddirPlusTest, FlowPrintLevelDecidesLoggingAndCredentialDisplay) {
  struct Case {
    int level;
    size_t failureLines;
    int shows;
  };
  for (const Case &c : {Case{0, 0, 0}, Case{1, 0, 0}, Case{2, 1, 0}, Case{5, 1, 1}}) {
    SetUp();
    g_pyxFlowPrint = c.level;
    req()->cred_len = 8;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(klp_harness_pyx.show_calls, c.shows) << c.level;
    finish();
    SetUp();
    // The second half of the round is a failing call after a new SetUp, so its lines are counted
    // from zero and the level is set again.
    g_pyxFlowPrint = c.level;
    klp_harness_pyx.no_msg = true;
    EXPECT_EQ(run(), kErr);
    EXPECT_EQ(klp_harness_line_count(), c.failureLines) << c.level;
  }
}

TEST_F(ReaddirPlusTest, EachSiteAllowsFlowPrintLinesPerWindow) {
  // The level is also the allowance: with 2, four failures inside one window print two lines and
  // count two as missed.
  g_pyxFlowPrint = 2;
  klp_harness_pyx.no_msg = true;
  const unsigned long t0 = jiffies;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run(), kErr);
  EXPECT_EQ(klp_harness_line_count(), 2u);
  EXPECT_EQ(pyx_readdirplus_flow_sites[PYX_RDP_SITE_GET_MSG].missed, 2u);
  // One jiffy short of the window the site still prints nothing. At exactly PYX_FLOW_WINDOW a new
  // window starts: one line is printed, missed goes back to 0 and printed to 1.
  jiffies = t0 + PYX_FLOW_WINDOW - 1;
  EXPECT_EQ(run(), kErr);
  EXPECT_EQ(klp_harness_line_count(), 2u);
  jiffies = t0 + PYX_FLOW_WINDOW;
  EXPECT_EQ(run(), kErr);
  EXPECT_EQ(klp_harness_line_count(), 3u);
  EXPECT_EQ(pyx_readdirplus_flow_sites[PYX_RDP_SITE_GET_MSG].missed, 0u);
  EXPECT_EQ(pyx_readdirplus_flow_sites[PYX_RDP_SITE_GET_MSG].printed, 1u);
  // another site keeps its own allowance
  klp_harness_pyx.no_msg = false;
  req()->reply_size = 1;
  EXPECT_EQ(run(), kErr);
  EXPECT_EQ(klp_harness_line_count(), 4u);
}

}  // namespace
