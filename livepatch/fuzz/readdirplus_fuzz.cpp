// Fuzzes the READDIRPLUS-ex replacement: the 464-byte request and the received data around it, the message
// description, the data record, what pyx's routines answer, the flow-print level, the clock and the
// allocation failure schedule. Checks the context and reply head on success and what is left allocated on
// every path; the sanitizers and the harness (which aborts on reads past the received data or the inline
// area) catch memory faults.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "klp_harness.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "readdirplus_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  klp_harness_reset();
  const uint32_t extra = in.take<uint16_t>() % 8192;
  std::vector<uint8_t> bytes(sizeof(struct pyx_readdirplus_req) + extra);
  in.bytes(bytes.data(), bytes.size());
  auto *req = reinterpret_cast<struct pyx_readdirplus_req *>(bytes.data());
  // keep most sizes quick to allocate; the fuzzer still reaches the limits through the shape bits
  const uint8_t shape = in.take<uint8_t>();
  if ((shape & 3) != 3) req->reply_size %= 70000;
  if ((shape & 3) != 0) req->cred_len %= 5000;
  // the received data may end before the buffer does
  const size_t cut = (shape & 4) ? in.take<uint16_t>() % (bytes.size() + 1) : 0;
  struct pyx_recv_data recv {
    bytes.data(), static_cast<u32>(bytes.size() - cut)
  };
  struct pyx_msg_desc desc {};
  desc.val = in.take<uint64_t>();
  desc.len = in.take<uint32_t>();
  struct pyx_readdirplus_data record {};
  record.opcode = in.take<uint8_t>();
  record.cred_mode = in.take<uint8_t>() % 3;
  klp_harness_pyx.data = (shape & 8) ? nullptr : &record;
  klp_harness_pyx.no_msg = shape & 16;
  klp_harness_pyx.decode_ret = (shape & 32) ? in.take<int8_t>() : 0;
  klp_harness_pyx.cred_info_ret = (shape & 64) ? in.take<int8_t>() : 0;
  klp_harness_pyx.cred_info_allocates = shape & 128;
  const uint8_t more = in.take<uint8_t>();
  klp_harness_pyx.sgl_ret = (more & 1) ? -12 : 0;
  klp_harness_pyx.map_ret = (more & 2) ? -14 : 0;
  g_pyxFlowPrint = in.take<uint8_t>() % 8;
  klp_harness_fail_mask = in.take<uint64_t>();
  jiffies = jiffies + in.take<uint32_t>();

  const u32 replySize = req->reply_size;
  const u32 credLen = req->cred_len;
  const int ret = remoteUnpackageReaddirPlusEx(&recv, (more & 4) ? nullptr : &desc, nullptr);
  if (ret == 0) {
    struct pyx_readdirplus_ctx *ctx = record.ctx;
    check(ctx && ctx->reply_buf && record.sgl, "success without context, reply or chain");
    check(replySize >= 32 && (static_cast<u64>(replySize) + 4095) / 4096 <= 0xFFFF,
          "accepted a refused size");
    const auto *head = static_cast<const struct pyx_reply_head *>(ctx->reply_buf);
    check(head->free == replySize - 32 && head->used == 0, "reply head");
    check(ctx->cred_len == credLen && (credLen == 0) == (ctx->cred == nullptr), "credential and its length");
    check(credLen <= PYX_CRED_MAX, "credential above the maximum");
    check(ctx->marker == PYX_CTX_MARKER, "marker");
    freeRemoteReaddirPlusExRes(&record);  // what pyx does when the operation ends
  } else if (record.ctx) {
    check(record.ctx->cred == nullptr || klp_harness_is_live(record.ctx->cred), "freed credential kept");
    check(record.ctx->reply_buf == nullptr || klp_harness_is_live(record.ctx->reply_buf), "freed reply kept");
    check(record.cred_buf == nullptr || klp_harness_is_live(record.cred_buf), "freed credential buffer kept");
  }
  check(klp_harness_live(KLP_KIND_POOL) == 0 && klp_harness_live(KLP_KIND_SGL) == 0,
        "pool memory left behind");
  return 0;
}
