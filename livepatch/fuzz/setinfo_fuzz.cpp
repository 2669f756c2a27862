// Fuzzes the SET_INFO replacement: request bytes, which records exist, what smb2's routines and handlers
// answer, the logging globals, the clock and the allocation failure schedule. Checks the answer against the
// routine's contract; the sanitizers and the harness catch memory faults.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "klp_harness.h"

namespace {

// The handler's signature has no room for a script, so its result and status travel through these
// two; they are set anew for each input before the first call.
int s_handlerResult;
u32 s_handlerStatus;

// A zero s_handlerStatus leaves work->status as it was, which plays a handler that reports only
// through its return value.
int handler(struct smb2_proto_req *req) {
  if (s_handlerStatus) req->ctx->work->status = s_handlerStatus;
  return s_handlerResult;
}

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "setinfo_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  klp_harness_reset();
  const uint32_t present = in.take<uint32_t>();
  // Each bit of present decides on one record, pointer or switch, so a single changed bit adds or
  // removes exactly that one.
  auto has = [present](int bit) { return (present >> bit) & 1; };

  static char names[4][80];
  for (auto &n : names) {
    in.bytes(n, sizeof(n) - 1);
    // The fuzzed bytes may contain no zero at all, so the last of the 80 is set by hand.
    n[sizeof(n) - 1] = '\0';
  }
  struct nas_entry entry {
    names[0], 1
  };
  struct smb2_handle handle {
    in.take<uint8_t>()
  };
  struct smb2_link link {
    in.take<int8_t>()
  };
  struct smb2_fnode fnode {
    has(0) ? &link : nullptr
  };
  struct smb2_open open {};
  open.fnode = has(1) ? &fnode : nullptr;
  open.flags = in.take<uint8_t>();
  open.handle = has(2) ? &handle : nullptr;
  open.entry = has(3) ? &entry : nullptr;
  open.name = has(4) ? names[1] : nullptr;
  open.persistent_id = in.take<uint64_t>();
  struct smb2_conn conn {};
  conn.max_req_size = in.take<uint32_t>();
  // Filling one byte less than the array keeps the final zero from the initialiser, so the text
  // stays terminated; uname and share.name are filled the same way.
  in.bytes(conn.rip, sizeof(conn.rip) - 1);
  struct smb2_sess sess {};
  in.bytes(sess.uname, sizeof(sess.uname) - 1);
  struct smb2_export exp {
    in.take<uint32_t>()
  };
  struct smb2_share share {};
  share.type = in.take<uint8_t>();
  share.exp = has(5) ? &exp : nullptr;
  in.bytes(share.name, sizeof(share.name) - 1);
  struct smb2_tcon tcon {};
  tcon.share = has(6) ? &share : nullptr;
  struct smb2_set_info_req body {};
  in.bytes(&body, sizeof(body));
  uint8_t rsp[4] = {};
  struct smb2_work work {};
  work.req = has(7) ? &body : nullptr;
  work.rsp = has(8) ? rsp : nullptr;
  work.conn = has(9) ? &conn : nullptr;
  work.sess = has(10) ? &sess : nullptr;
  work.tcon = has(11) ? &tcon : nullptr;
  work.open = has(12) ? &open : nullptr;
  const u32 statusBefore = has(13) ? in.take<uint32_t>() : 0;
  work.status = statusBefore;
  struct smb2_worker_ctx wctx {
    has(14) ? &work : nullptr
  };
  struct smb2_proto_req preq {
    has(15) ? &wctx : nullptr
  };

  klp_harness_smb2.open_ret = has(16) ? in.take<int8_t>() : 0;
  klp_harness_smb2.open = has(17) ? &open : nullptr;
  klp_harness_smb2.fh_ret = in.take<int8_t>();
  klp_harness_smb2.error_code = in.take<uint32_t>();
  klp_harness_smb2.convert_null = has(18);
  // Slot 1 follows bit 19, slot 2 bit 20 and so on. Slot 0 is skipped and stays null from the
  // reset.
  for (int t = 1; t < SMB2_SET_INFO_FUNC_NUM; ++t) set_info_func[t] = has(18 + t) ? handler : nullptr;
  s_handlerResult = in.take<int8_t>();
  s_handlerStatus = has(23) ? in.take<uint32_t>() : 0;
  // These settings replace the print-everything defaults of klp_harness_reset, so they must come
  // after it.
  gLogRateLimitSwitch = has(24);
  gLogRateLimitLevel = in.take<uint8_t>() % 6;
  gLevel = in.take<uint8_t>() % 5;
  klp_harness_debug_func = has(25) ? "smb2_set_info_process" : nullptr;
  klp_harness_in_atomic = has(26);
  klp_harness_fail_mask = in.take<uint64_t>();

  // One to four calls on the same records: the rate-limit state is cleared only by the reset, so
  // later rounds meet what earlier ones left, with the clock moved on in between.
  const int rounds = 1 + in.take<uint8_t>() % 4;
  for (int r = 0; r < rounds; ++r) {
    jiffies = jiffies + in.take<uint16_t>();
    // A handler may have overwritten the status in the round before.
    work.status = statusBefore;
    const int ret = smb2_set_info_process(has(27) ? nullptr : &preq);
    check(ret == NAS_OK || ret == NAS_ERROR || ret == SMB2_RESULT_KEEP || ret == klp_harness_smb2.open_ret,
          "answer outside the contract");
    // A failed lookup's code is passed through and may happen to equal SMB2_RESULT_KEEP; such an
    // answer does not mean the request was accepted, so the checks below are skipped.
    const bool fromLookup = klp_harness_smb2.open_ret != NAS_OK && ret == klp_harness_smb2.open_ret;
    if (!fromLookup && (ret == NAS_OK || ret == SMB2_RESULT_KEEP)) {
      // Must come first: check aborts on a null work.req, which the next lines read through.
      check(work.req && work.rsp && work.tcon && work.tcon->share, "accepted without its records");
      const u32 len = work.req->BufferLength;
      check(len != 0 && len <= (work.conn ? work.conn->max_req_size : SMB2_MAX_REQ_SIZE_LIMIT),
            "accepted a refused length");
      check(work.req->InfoType >= 1 && work.req->InfoType <= 4, "accepted an unknown InfoType");
    }
    // Checked in every round, since a later call would not reveal which one kept the buffer.
    check(klp_harness_live(KLP_KIND_NASMEM) == 0, "print buffer left allocated");
  }
  return 0;
}
