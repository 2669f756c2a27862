// The SET_INFO replacement against scripted smb2 records: each refusal with its NT status and report,
// dispatch and result handling, the report's record lines and their absent forms, the print buffer, and the
// two token buckets of the log sites on a fake jiffies.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "klp_harness.h"

namespace {

int s_handlerResult;
u32 s_handlerStatus;
int s_handlerCalls;

// Writes a status only when one is scripted, so a test can also play a handler that fails and
// leaves the status at 0, the case in which the routine maps one itself.
int scriptedHandler(struct smb2_proto_req *req) {
  ++s_handlerCalls;
  if (s_handlerStatus) req->ctx->work->status = s_handlerStatus;
  return s_handlerResult;
}

class SetInfoTest : public ::testing::Test {
 public:
  void SetUp() override {
    klp_harness_reset();
    s_handlerResult = 0;
    s_handlerStatus = 0;
    s_handlerCalls = 0;
    // set_info_func is a global table in which one test clears an entry, so the types from
    // SMB2_0_INFO_FILE to SMB2_0_INFO_QUOTA are filled again here.
    for (int t = SMB2_0_INFO_FILE; t <= SMB2_0_INFO_QUOTA; ++t) set_info_func[t] = scriptedHandler;
    entry_ = {"a.txt", 5};
    open_ = {};
    // fnode_ and link_ are not cleared here. They start empty because gtest builds a new fixture
    // object for each test, but a second SetUp within one test keeps changes made to them.
    open_.fnode = &fnode_;
    open_.flags = SMB2_OPEN_KIND_FILE;
    open_.handle = &handle_;
    open_.entry = &entry_;
    open_.name = "dir/a.txt";
    open_.persistent_id = 11;
    open_.volatile_id = 22;
    open_.did = 33;
    // The request size limit comes first (4096). The other values reappear in the report's
    // connection line, numbers in hex: 0x51 as cid:51, 0x311 as neg:311.
    conn_ = {4096, 0x51, 0x311, 0x2, "10.0.0.9", "10.0.0.1"};
    sess_ = {0x61, 0x1, 0x0, "alice", "corp"};
    exp_.fsid = 0x71;
    share_.type = 0x10;  // low bits 0: a plain share
    // The report's tree line reads from tcon_ through share_ to exp_; without tcon_ or exp_ it
    // takes its absent form.
    share_.exp = &exp_;
    snprintf(share_.name, sizeof(share_.name), "%s", "data");
    tcon_ = {0x81, 0x0, 0x1f, &share_};
    body_ = {};
    body_.InfoType = SMB2_0_INFO_FILE;
    body_.BufferLength = 40;
    work_ = {};
    work_.req = &body_;
    work_.rsp = rsp_;
    work_.conn = &conn_;
    work_.sess = &sess_;
    work_.tcon = &tcon_;
    work_.command = 0x11;
    work_.io_id = 0x42;
    work_.tenant_id = 3;
    wctx_.work = &work_;
    preq_.ctx = &wctx_;
    // The open is handed out by the lookup and not stored in work_, because the routine puts it
    // there itself. This must follow the reset, which clears the script.
    klp_harness_smb2.open = &open_;
  }

  int run() { return smb2_set_info_process(&preq_); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < klp_harness_line_count(); ++i) out.emplace_back(klp_harness_line(i));
    return out;
  }
  bool logged(const char *text) const { return klp_harness_find_line(text) >= 0; }

  // Turns on the rate limit for every site at or above WARN.
  static void rateLimitOn() {
    gLogRateLimitSwitch = 1;
    gLogRateLimitLevel = NAS_LOG_WARN;
  }

  struct nas_entry entry_ {};
  struct smb2_handle handle_ {
    1
  };
  struct smb2_link link_ {};
  struct smb2_fnode fnode_ {};
  struct smb2_open open_ {};
  struct smb2_conn conn_ {};
  struct smb2_sess sess_ {};
  struct smb2_export exp_ {};
  struct smb2_share share_ {};
  struct smb2_tcon tcon_ {};
  struct smb2_set_info_req body_ {};
  u8 rsp_[8]{};
  struct smb2_work work_ {};
  struct smb2_worker_ctx wctx_ {};
  struct smb2_proto_req preq_ {};
};

// ---- refusals: return value, NT status and the report's result line --------------------------------
struct RefusalCase {
  const char *name;
  void (*mutate)(SetInfoTest *, struct smb2_work *, struct smb2_set_info_req *);
  int ret;
  u32 status;
  const char *resultLine;  // nullptr: nothing is reported
};

class SetInfoRefusalTest : public SetInfoTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SetInfoRefusalTest, RefusesWithItsStatusAndReport) {
  const RefusalCase &c = GetParam();
  c.mutate(this, &work_, &body_);
  EXPECT_EQ(run(), c.ret);
  EXPECT_EQ(work_.status, c.status);
  EXPECT_EQ(s_handlerCalls, 0);
  if (c.resultLine) {
    EXPECT_TRUE(logged(c.resultLine)) << c.resultLine;
  } else {
    EXPECT_EQ(klp_harness_line_count(), 0u) << klp_harness_line(0);
  }
  EXPECT_EQ(klp_harness_live(KLP_KIND_NASMEM), 0u);
}

// The err values are NT statuses printed as signed integers: 0xC000000D appears as -1073741811 and
// 0xC0000022 as -1073741790. A missing tree, share, request or response record and a failed open
// lookup leave the status at 0, and the lookup's own code 5 is returned as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetInfoRefusalTest,
    ::testing::Values(
        RefusalCase{"LengthOneAboveLimit",
                    [](SetInfoTest *, smb2_work *, smb2_set_info_req *b) { b->BufferLength = 4097; },
                    NAS_ERROR, STATUS_INVALID_PARAMETER, "Io:42, cmd:11, tenant_id:3, Size 4096,len 4097."},
        RefusalCase{"LengthZeroUnderLargeLimit",
                    [](SetInfoTest *, smb2_work *w, smb2_set_info_req *b) {
                      // No 32-bit length can exceed this limit, so the refusal is due to the zero
                      // length itself.
                      w->conn->max_req_size = 0xFFFFFFFFu;
                      b->BufferLength = 0;
                    },
                    NAS_ERROR, STATUS_INVALID_PARAMETER, "Size 4294967295,len 0."},
        RefusalCase{"LengthZeroWithoutConnection",
                    [](SetInfoTest *, smb2_work *w, smb2_set_info_req *b) {
                      w->conn = nullptr;
                      b->BufferLength = 0;
                    },
                    NAS_ERROR, STATUS_INVALID_PARAMETER, "Size 8388608,len 0."},
        RefusalCase{"LengthAboveWidestLimitWithoutConnection",
                    [](SetInfoTest *, smb2_work *w, smb2_set_info_req *b) {
                      // Without a connection the limit is SMB2_MAX_REQ_SIZE_LIMIT, 8388608, and
                      // one byte more is refused.
                      w->conn = nullptr;
                      b->BufferLength = SMB2_MAX_REQ_SIZE_LIMIT + 1;
                    },
                    NAS_ERROR, STATUS_INVALID_PARAMETER, "Size 8388608,len 8388609."},
        RefusalCase{"InfoTypeZero", [](SetInfoTest *, smb2_work *, smb2_set_info_req *b) { b->InfoType = 0; },
                    NAS_ERROR, STATUS_INVALID_PARAMETER, "Result 0,err -1073741811,ret NAS_ERROR."},
        RefusalCase{"InfoTypeFive", [](SetInfoTest *, smb2_work *, smb2_set_info_req *b) { b->InfoType = 5; },
                    NAS_ERROR, STATUS_INVALID_PARAMETER, "Result 5,err -1073741811,ret NAS_ERROR."},
        RefusalCase{"DeniedLink",
                    [](SetInfoTest *t, smb2_work *, smb2_set_info_req *) {
                      t->link_.kind = SMB2_LINK_KIND_DENIED;
                      t->fnode_.link = &t->link_;
                    },
                    NAS_ERROR, STATUS_ACCESS_DENIED, "Result 0,err -1073741790,ret NAS_ERROR."},
        RefusalCase{"StaleFileHandle",
                    [](SetInfoTest *, smb2_work *, smb2_set_info_req *) { klp_harness_smb2.fh_ret = 1; },
                    NAS_ERROR, STATUS_OBJECT_NAME_NOT_FOUND, "Result 0,err -1073741772,ret NAS_ERROR."},
        RefusalCase{"UnsupportedShare",
                    [](SetInfoTest *t, smb2_work *, smb2_set_info_req *) { t->share_.type = 0x13; },
                    NAS_ERROR, STATUS_NOT_SUPPORTED, nullptr},
        RefusalCase{"OpenWithoutFileNode",
                    [](SetInfoTest *t, smb2_work *, smb2_set_info_req *) { t->open_.fnode = nullptr; },
                    NAS_ERROR, STATUS_NOT_SUPPORTED, nullptr},
        RefusalCase{"NoOpenHandedOut",
                    [](SetInfoTest *, smb2_work *, smb2_set_info_req *) { klp_harness_smb2.open = nullptr; },
                    NAS_ERROR, STATUS_NOT_SUPPORTED, nullptr},
        RefusalCase{"NoTreeConnect",
                    [](SetInfoTest *, smb2_work *w, smb2_set_info_req *) { w->tcon = nullptr; }, NAS_ERROR, 0,
                    "Io:42, cmd:11, tenant_id:3, tcon is NULL,ret:NAS_ERROR."},
        RefusalCase{"NoShare",
                    [](SetInfoTest *t, smb2_work *, smb2_set_info_req *) { t->tcon_.share = nullptr; },
                    NAS_ERROR, 0, "Io:42, cmd:11, tenant_id:3, share is NULL,ret:NAS_ERROR."},
        RefusalCase{"NoRequestBody",
                    [](SetInfoTest *, smb2_work *w, smb2_set_info_req *) { w->req = nullptr; }, NAS_ERROR, 0,
                    "Io:42, cmd:11, tenant_id:3, req is NULL,ret:NAS_ERROR."},
        RefusalCase{"NoResponseBody",
                    [](SetInfoTest *, smb2_work *w, smb2_set_info_req *) { w->rsp = nullptr; }, NAS_ERROR, 0,
                    "Io:42, cmd:11, tenant_id:3, res is NULL,ret:NAS_ERROR."},
        RefusalCase{"OpenLookupFails",
                    [](SetInfoTest *, smb2_work *, smb2_set_info_req *) { klp_harness_smb2.open_ret = 5; }, 5,
                    0, "Err: ret is FAILD,return NAS_OK != ret."}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

TEST_F(SetInfoTest, AbsentProtocolRequestOrWorkItemWritesOneLine) {
  EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
  EXPECT_EQ(lines(), std::vector<std::string>{"[NAS_PROTO][ERROR] Err: pReq is NULL, return NAS_ERROR."});
  // A missing work item and a missing context give the same line. No record lines come with it,
  // since there is no work item to take them from.
  wctx_.work = nullptr;
  EXPECT_EQ(run(), NAS_ERROR);
  preq_.ctx = nullptr;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_EQ(klp_harness_line_count(), 3u);
  EXPECT_STREQ(klp_harness_line(1), "[NAS_PROTO][ERROR] Err: request is NULL, return NAS_ERROR.");
  EXPECT_STREQ(klp_harness_line(2), "[NAS_PROTO][ERROR] Err: request is NULL, return NAS_ERROR.");
}

TEST_F(SetInfoTest, RequestBodyIsTestedBeforeResponseBody) {
  // With both bodies missing only the request is reported, which fixes the order of the two tests,
  // and the open lookup is not reached.
  work_.req = nullptr;
  work_.rsp = nullptr;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_TRUE(logged("req is NULL"));
  EXPECT_FALSE(logged("res is NULL"));
  EXPECT_EQ(klp_harness_smb2.open_calls, 0);
}

// ---- accepted requests and dispatch -------------------------------------------------------------------
TEST_F(SetInfoTest, LengthEqualToLimitIsAccepted) {
  body_.BufferLength = 4096;
  EXPECT_EQ(run(), NAS_OK);
  EXPECT_EQ(work_.status, 0u);
  EXPECT_EQ(work_.open, &open_);
  EXPECT_EQ(s_handlerCalls, 1);
}

TEST_F(SetInfoTest, WithoutConnectionTheLengthIsBoundedByTheWidestLimit) {
  work_.conn = nullptr;
  body_.BufferLength = SMB2_MAX_REQ_SIZE_LIMIT;
  EXPECT_EQ(run(), NAS_OK);
  EXPECT_EQ(work_.status, 0u);
}

TEST_F(SetInfoTest, OtherOpenKindsSkipTheHandleCheck) {
  open_.flags = 0x21;  // kind 1
  // This result refuses a file open, as in StaleFileHandle, so NAS_OK here shows that the check
  // was skipped.
  klp_harness_smb2.fh_ret = 1;
  EXPECT_EQ(run(), NAS_OK);
  EXPECT_EQ(klp_harness_smb2.fh_calls, 0);
}

TEST_F(SetInfoTest, EmptyHandlerEntryCompletesWithoutStatus) {
  body_.InfoType = SMB2_0_INFO_QUOTA;
  // A null table entry is treated like a handler that returned 0.
  set_info_func[SMB2_0_INFO_QUOTA] = nullptr;
  EXPECT_EQ(run(), NAS_OK);
  EXPECT_EQ(work_.status, 0u);
  EXPECT_TRUE(logged("[NAS_PROTO][DEBUG] set info result: 0"));
}

struct DispatchCase {
  const char *name;
  int handlerResult;
  u32 statusBefore;  // what the handler leaves in the work item
  int ret;
  u32 status;
};

class SetInfoDispatchTest : public SetInfoTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(SetInfoDispatchTest, TurnsTheHandlerResultIntoTheAnswer) {
  const DispatchCase &c = GetParam();
  s_handlerResult = c.handlerResult;
  s_handlerStatus = c.statusBefore;
  klp_harness_smb2.error_code = 0x185;
  body_.InfoType = SMB2_0_INFO_SECURITY;
  EXPECT_EQ(run(), c.ret);
  EXPECT_EQ(work_.status, c.status);
  EXPECT_EQ(s_handlerCalls, 1);
  EXPECT_TRUE(logged(("set info result: " + std::to_string(c.handlerResult)).c_str()));
}

// Result 7 is passed back as it is, without a mapped status. Result 9 becomes NAS_ERROR and gets a
// mapped status only where the handler left 0: 0xC0000000 + 0x185 = 0xC0000185.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetInfoDispatchTest,
    ::testing::Values(DispatchCase{"Done", 0, 0, NAS_OK, 0}, DispatchCase{"KeepSevenUntouched", 7, 0, 7, 0},
                      DispatchCase{"KeepSevenWithHandlerStatus", 7, 0x103, 7, 0x103},
                      DispatchCase{"FailureGetsMappedStatus", 9, 0, NAS_ERROR, 0xC0000185u},
                      DispatchCase{"FailureKeepsHandlerStatus", 9, 0xC0000061u, NAS_ERROR, 0xC0000061u}),
    [](const ::testing::TestParamInfo<DispatchCase> &info) { return std::string(info.param.name); });

TEST_F(SetInfoTest, MappedStatusWrapsModulo32Bits) {
  s_handlerResult = -4;
  // 0xC0000000 + 0x40000001 is 0x100000001, whose low 32 bits are 1. Joining the two with OR would
  // give 0xC0000001, so this value also tells addition from OR.
  klp_harness_smb2.error_code = 0x40000001u;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_EQ(klp_harness_smb2.error_code_arg, -4);
  EXPECT_EQ(work_.status, 0x00000001u);
}

TEST_F(SetInfoTest, TraceLineCarriesTheOpenIdsAndEntryName) {
  EXPECT_EQ(run(), NAS_OK);
  EXPECT_TRUE(logged("[NAS_PROTO][DEBUG] 11, 22, a.txt, 33"));
  klp_harness_reset();
  SetUp();
  entry_.name = nullptr;
  EXPECT_EQ(run(), NAS_OK);
  EXPECT_TRUE(logged("[NAS_PROTO][DEBUG] 11, 22, NULL, 33"));
}

// ---- the report's record lines ------------------------------------------------------------------------
TEST_F(SetInfoTest, ReportWritesEveryRecordLineThenTheResult) {
  // The zero length is refused with the open already found, so the connection, session, tree and
  // open lines can all be written in full before the result.
  body_.BufferLength = 0;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[NAS_PROTO][ERROR] Io:42, cid:51, neg:311, flags:2, rip:10.0.0.9, lip:10.0.0.1.",
                "[NAS_PROTO][ERROR] Io:42, sid:61, state:1, flags:0, uname:alice, dname:corp. ",
                "[NAS_PROTO][ERROR] Io:42, tid:81, flags:0, acc:1f, fsid:71, shr:data. ",
                "[NAS_PROTO][ERROR] Io:42, did:33, dh:0, ph:0, flags:0, acc:0, modbit:0, path:dir/a.txt. ",
                "[NAS_PROTO][ERROR] Io:42, cmd:11, tenant_id:3, Size 4096,len 0.",
            }));
  EXPECT_EQ(klp_harness_last_mem_type, NAS_MEM_TYPE_PROTO);
  EXPECT_EQ(klp_harness_last_gfp, GFP_KERNEL);
  EXPECT_EQ(klp_harness_live(KLP_KIND_NASMEM), 0u);
}

TEST_F(SetInfoTest, ReportWritesTheAbsentFormOfEachMissingRecord) {
  // A missing request body is refused before the open lookup, so the open line takes its absent
  // form although a valid open is scripted.
  work_.req = nullptr;
  work_.conn = nullptr;
  work_.sess = nullptr;
  work_.tcon = nullptr;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[NAS_PROTO][WARN] SMB2_WARN:Conntion is NULL.",
                         "[NAS_PROTO][WARN] SMB2_WARN:Session is NULL.",
                         "[NAS_PROTO][WARN] SMB2_WARN:Tree or Share is NULL.",
                         "[NAS_PROTO][WARN] SMB2_WARN:Open is NULL.",
                         "[NAS_PROTO][ERROR] Io:42, cmd:11, tenant_id:3, req is NULL,ret:NAS_ERROR.",
                     }));
}

TEST_F(SetInfoTest, TreeLineNeedsTheExportRecord) {
  // The tree line prints fsid from the export record, so a tree and a share alone are not enough.
  share_.exp = nullptr;
  body_.InfoType = 0;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_TRUE(logged("SMB2_WARN:Tree or Share is NULL."));
}

TEST_F(SetInfoTest, OpenLineWithoutPathWhenThePrintBufferIsUnobtainable) {
  body_.InfoType = 0;
  klp_harness_fail_mask = 1;  // the first allocation: the print buffer
  // Code in atomic context must not sleep, so the buffer is asked for with GFP_ATOMIC. The harness
  // records the flags even though this allocation fails.
  klp_harness_in_atomic = 1;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_TRUE(logged("[NAS_PROTO][ERROR] Io:42, did:33, dh:0, ph:0, flags:0, acc:0, modbit:0. "));
  EXPECT_FALSE(logged("path:"));
  EXPECT_EQ(klp_harness_last_gfp, GFP_ATOMIC);
}

TEST_F(SetInfoTest, LongNamesAreCutToThePrintBuffer) {
  // The last byte of the print buffer holds the terminator, so SMB_PRINT_NAME_MAX - 1 characters
  // are printed. The full stop right after them in the expected text shows that no more follow.
  std::string longName(300, 'n');
  open_.name = longName.c_str();
  body_.InfoType = 0;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_TRUE(logged(("path:" + std::string(SMB_PRINT_NAME_MAX - 1, 'n') + ". ").c_str()));
  EXPECT_EQ(klp_harness_live(KLP_KIND_NASMEM), 0u);
}

// ---- level globals and the debug switch -----------------------------------------------------------------
TEST_F(SetInfoTest, LevelGlobalsDecideWhatPrints) {
  work_.sess = nullptr;
  body_.InfoType = 0;
  // Lines below gLevel are dropped: the WARN line for the absent session vanishes while the ERROR
  // result line stays.
  gLevel = NAS_LOG_ERROR;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_FALSE(logged("Session is NULL"));  // a WARN line
  EXPECT_TRUE(logged("Result 0,err"));

  klp_harness_reset();
  SetUp();
  gPrintMod = 0;
  body_.InfoType = 0;
  EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_EQ(klp_harness_line_count(), 0u);

  klp_harness_reset();
  SetUp();
  gDebugLevel = 0;  // below DebugHeadLevel: debug lines stay quiet
  EXPECT_EQ(run(), NAS_OK);
  EXPECT_EQ(klp_harness_line_count(), 0u);
}

TEST_F(SetInfoTest, DebugSwitchWritesPlainlyWhateverTheLimits) {
  rateLimitOn();
  // This level would drop ERROR lines too, and the rate limit would refuse the second and third
  // report. The debug switch overrides both, so 3 runs of 5 lines give 15.
  gLevel = NAS_LOG_ERROR + 1;
  klp_harness_debug_func = "smb2_set_info_process";
  body_.BufferLength = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_EQ(klp_harness_line_count(), 15u);
  EXPECT_FALSE(logged("suppressed"));
}

TEST_F(SetInfoTest, SitesBelowTheRateLimitLevelAreNotLimited) {
  gLogRateLimitSwitch = 1;
  // The limit covers sites at or above this level. The report's lines are ERROR at most, so none
  // is limited and 3 runs write 3 * 5 = 15 lines.
  gLogRateLimitLevel = NAS_LOG_ERROR + 1;
  body_.BufferLength = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(), NAS_ERROR);
  EXPECT_EQ(klp_harness_line_count(), 15u);
}

// ---- token buckets on a fake jiffies -------------------------------------------------------------------
TEST_F(SetInfoTest, SingleLineSiteLetsOneLinePerCapacityThrough) {
  rateLimitOn();
  const unsigned long t0 = jiffies;
  EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
  EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
  // A line uses up the full capacity of 7500, and each jiffy gives back one unit. At 7499 the
  // bucket is one short, which makes 2 refusals. At 7500 a line passes and carries that count,
  // which then returns to 0.
  jiffies = t0 + SMB2_SI_LINE_CAPACITY - 1;
  EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
  EXPECT_EQ(klp_harness_line_count(), 1u);
  EXPECT_EQ(smb2_set_info_log_rl[SMB2_SI_SITE_NULL_PREQ].suppressed, 2u);
  jiffies = t0 + SMB2_SI_LINE_CAPACITY;
  EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
  EXPECT_EQ(lines().back(), "[NAS_PROTO][ERROR] (2 suppressed) Err: pReq is NULL, return NAS_ERROR.");
  EXPECT_EQ(smb2_set_info_log_rl[SMB2_SI_SITE_NULL_PREQ].suppressed, 0u);
}

TEST_F(SetInfoTest, BucketsCountAcrossAJiffiesWrap) {
  rateLimitOn();
  // Ten jiffies before the counter wraps to 0. Elapsed time has to come from unsigned subtraction:
  // (7500 - 10) - (-10) is 7500, whereas comparing the two values directly would make time seem to
  // run backwards.
  jiffies = static_cast<unsigned long>(-10);
  EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
  jiffies = SMB2_SI_LINE_CAPACITY - 20;  // 7490 jiffies later
  EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
  jiffies = SMB2_SI_LINE_CAPACITY - 10;  // 7500 jiffies later
  EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
  EXPECT_EQ(klp_harness_line_count(), 2u);
  EXPECT_EQ(lines().back(), "[NAS_PROTO][ERROR] (1 suppressed) Err: pReq is NULL, return NAS_ERROR.");
}

// Report allowance (5000 jiffies) and the lines inside a report (7500 jiffies each), step by step.
TEST_F(SetInfoTest, ReportAllowanceAndLineBucketsCountApart) {
  rateLimitOn();
  body_.BufferLength = 4097;
  const unsigned long t0 = jiffies;
  const std::string conn = "Io:42, cid:51, neg:311, flags:2, rip:10.0.0.9, lip:10.0.0.1.";
  const std::string result = "Io:42, cmd:11, tenant_id:3, Size 4096,len 4097.";
  // lines holds the first and last of the five expected lines, and the three between them are only
  // counted. It is empty when nothing may be written.
  struct Step {
    unsigned long at;
    std::vector<std::string> lines;  // the connection and result lines written at that time
    size_t count;                    // lines written in all
  };
  const std::vector<Step> steps = {
      {t0, {"[NAS_PROTO][ERROR] " + conn, "[NAS_PROTO][ERROR] " + result}, 5},
      {t0 + 1, {}, 0},  // the report is refused: one report suppressed
      {t0 + 7500, {"[NAS_PROTO][ERROR] " + conn, "[NAS_PROTO][ERROR] " + result + ", 1 suppressed."}, 5},
      {t0 + 12500, {}, 0},  // report allowed, every line refused: one line suppressed per site
      {t0 + 15000, {}, 0},  // report refused again
      {t0 + 20000,
       {"[NAS_PROTO][ERROR] (1 suppressed) " + conn,
        "[NAS_PROTO][ERROR] (1 suppressed) " + result + ", 1 suppressed."},
       5},
  };
  for (const Step &s : steps) {
    // Drops only the captured lines. The steps build on each other, and a full reset would also
    // restart jiffies and clear the suppressed counts.
    klp_harness_reset_lines();
    jiffies = s.at;
    EXPECT_EQ(run(), NAS_ERROR);
    EXPECT_EQ(work_.status, STATUS_INVALID_PARAMETER);
    // Cleared so that the next step cannot pass on the status this step left behind.
    work_.status = 0;
    const std::vector<std::string> got = lines();
    EXPECT_EQ(got.size(), s.count) << "at t0+" << s.at - t0;
    // The size is tested again because EXPECT_EQ does not end the test, and front() on an empty
    // vector is undefined.
    if (!s.lines.empty() && got.size() == 5) {
      EXPECT_EQ(got.front(), s.lines.front()) << "at t0+" << s.at - t0;
      EXPECT_EQ(got.back(), s.lines.back()) << "at t0+" << s.at - t0;
    }
  }
}

}  // namespace
