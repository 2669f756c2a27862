// The load tools' shared pieces: percentiles, the summary of merged tallies,
// failure codes, kemo-bench's command line, and row counts of replies.
#include "tools/bench/bench_core.h"

#include <gtest/gtest.h>

#include "messaging/result_payload.h"
#include "messaging/set_payload.h"
#include "syslib/archive/archive.h"

namespace {

// Counts up from 1, so in sorted order the value at rank r is r itself, and an expected percentile
// below can be read directly as a rank.
std::vector<uint64_t> oneTo(uint64_t n) {
  std::vector<uint64_t> v;
  for (uint64_t i = 1; i <= n; i++) v.push_back(i);
  return v;
}

// The rank is p times the count, rounded up, and the answer is a value from the list rather than
// one interpolated between two.
TEST(BenchCore, PercentileIsTheNearestRank) {
  struct Case {
    std::vector<uint64_t> sorted;
    double p;
    uint64_t want;
  };
  // Of ten values, 0.99 gives 9.9 and so rank 10; of two, 0.5 gives exactly rank 1, not the
  // midpoint 1.5. An empty list yields 0. The cases with 100 and 1000 values land on whole ranks,
  // where a product a hair too large would be rounded up to 100 or 991.
  const Case cases[] = {
      {{}, 0.5, 0},          {{7}, 0.5, 7},         {{7}, 0.99, 7},           {{1, 2}, 0.5, 1},
      {{1, 2}, 0.99, 2},     {oneTo(100), 0.5, 50}, {oneTo(100), 0.99, 99},   {oneTo(100), 1.0, 100},
      {oneTo(10), 0.99, 10}, {oneTo(10), 0.5, 5},   {oneTo(1000), 0.99, 990},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(benchPercentile(c.sorted, c.p), c.want) << c.sorted.size() << " values, p " << c.p;
  }
}

// Latencies go in as 300, 100 and then 200 across two tallies, so the percentiles come out right
// only if the merged list is sorted first.
TEST(BenchCore, SummaryMergesClientsSortsAndCountsFailuresByCode) {
  BenchTally a;
  a.succeeded(300, 30);
  a.succeeded(100, 30);
  a.failed("status110");
  BenchTally b;
  b.succeeded(200, 30);
  b.failed("result5");
  b.failed("result5");
  BenchTally all;
  all.merge(a);
  all.merge(b);
  // Three operations in 2.0 seconds give 1.5 a second, and their 3 * 30 = 90 rows give 45. The
  // mean is 600 / 3 = 200. Failures are counted apart and enter none of these figures.
  BenchSummary s = benchSummarize(&all, 2.0);
  EXPECT_EQ(s.ops, 3u);
  EXPECT_EQ(s.failed, 3u);
  EXPECT_DOUBLE_EQ(s.opsPerSecond, 1.5);
  EXPECT_DOUBLE_EQ(s.rowsPerSecond, 45.0);
  EXPECT_DOUBLE_EQ(s.meanUs, 200.0);
  EXPECT_EQ(s.p50Us, 200u);
  EXPECT_EQ(s.p99Us, 300u);
  EXPECT_EQ(s.codes, "result5:2,status110:1");

  // With nothing recorded the summary must still be well formed: codes becomes "-" rather than an
  // empty text.
  BenchTally none;
  s = benchSummarize(&none, 1.0);
  EXPECT_EQ(s.ops, 0u);
  EXPECT_EQ(s.codes, "-");
}

// The checks have an order: a nonzero status decides first, then the error opcode, then a nonzero
// result. An empty code means the operation succeeded.
TEST(BenchCore, FailureCodeNamesWhatWentWrong) {
  struct Case {
    int32_t status;
    uint64_t opcode;
    bool hasResult;
    int32_t result;
    const char *want;
  };
  const Case cases[] = {
      {110, 0, false, 0, "status110"},  // no reply
      {KEMO_CLIENT_BAD_REPLY, 45, false, 0, "status-2"},
      {0, KEMO_CLIENT_ERROR_OPCODE, true, 3, "error3"},
      {0, KEMO_CLIENT_ERROR_OPCODE, false, 0, "error?"},
      {0, 45, true, 5, "result5"},
      {0, 45, true, 0, ""},   // acknowledged
      {0, 25, false, 0, ""},  // a result set carries no result
  };
  for (const Case &c : cases) {
    // Zeroed first, so fields the case does not set, the archive among them, hold no leftover
    // values.
    KemoClientReply reply{};
    reply.status = c.status;
    reply.opcode = c.opcode;
    reply.hasResult = c.hasResult;
    reply.result = c.result;
    EXPECT_EQ(benchFailureCode(c.status, reply), c.want) << c.status << " " << c.opcode << " " << c.result;
  }
}

// Each case checks two things that must agree: the return value is 0 exactly when the error text
// stays empty.
TEST(BenchCore, LoadOptionsReadTheCommandLineAndRefuseBadOnes) {
  struct Case {
    std::vector<const char *> args;
    bool ok;
  };
  // Pairs of neighbouring values pin the limits: a scan takes 100 rows but not 99. Numbers must be
  // whole, so "16x", "-1" and "" are refused, as is 99999999999999999999, which exceeds 64 bits.
  // "--client" shows that a shortened option name is not accepted.
  const Case cases[] = {
      {{"--db", "4"}, true},
      {{"--db", "4", "--workload", "subscribe"}, true},
      {{"--workload", "write"}, false},  // no database
      {{"--db", "4", "--workload", "delete"}, false},
      {{"--db", "4", "--clients", "0"}, false},
      {{"--db", "4", "--clients", "257"}, false},
      {{"--db", "4", "--clients", "16x"}, false},
      {{"--db", "4", "--clients", "-1"}, false},
      {{"--db", "4", "--clients", ""}, false},
      {{"--db", "4", "--seconds", "99999999999999999999"}, false},
      {{"--db", "4", "--clients"}, false},  // no value
      {{"--db", "4", "--client", "3"}, false},
      {{"--db", "4", "--workload", "scan", "--rows", "99"}, false},
      {{"--db", "4", "--workload", "scan", "--rows", "100"}, true},
      {{"--db", "4", "--progress", "0"}, true},
      {{"--db", "4", "--sid", "65535"}, false},
  };
  for (const Case &c : cases) {
    // The cases leave out the program name, which takes the first place in argv as it does in
    // main.
    std::vector<const char *> argv = {"kemo-bench"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Fresh for each case, so the message of a refused line cannot make the next accepted one look
    // refused.
    BenchLoadOptions o;
    std::string err;
    std::string line;
    for (const char *a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(benchLoadOptions(static_cast<int>(argv.size()), argv.data(), &o, &err) == 0, c.ok) << line;
    EXPECT_EQ(err.empty(), c.ok) << line << ": " << err;
  }

  // One line with many options set, to check that each value reaches its own field, while progress
  // and table, which are absent, keep their defaults.
  const char *argv[] = {"kemo-bench", "--workload", "package", "--db",     "12", "--node", "2",  "--clients",
                        "64",         "--seconds",  "30",      "--prefix", "p3", "--rows", "500"};
  BenchLoadOptions o;
  std::string err;
  ASSERT_EQ(benchLoadOptions(sizeof(argv) / sizeof(argv[0]), argv, &o, &err), 0) << err;
  EXPECT_EQ(o.workload, BenchWorkload::PACKAGE);
  EXPECT_EQ(o.db, "12");
  EXPECT_EQ(o.node, 2u);
  EXPECT_EQ(o.clients, 64u);
  EXPECT_EQ(o.seconds, 30u);
  EXPECT_EQ(o.prefix, "p3");
  EXPECT_EQ(o.rows, 500u);
  EXPECT_EQ(o.progress, 5u);  // not given: kept
  EXPECT_EQ(o.table, "test_p2_kv");
  EXPECT_STREQ(benchWorkloadName(o.workload), "package");
}

// Each key becomes a key word followed by its insert word, and the value grows by one per key from
// the number given: 7 for a-1, 8 for a-2.
TEST(BenchCore, InsertWordsMakeAValidWriteTransaction) {
  std::vector<std::string> words = benchInsertWords("4", "t", "v", {"a-1", "a-2"}, 7);
  EXPECT_EQ(words, (std::vector<std::string>{"4", "table=t", "key=a-1", "insert:v:i64=7", "key=a-2",
                                             "insert:v:i64=8"}));
  // argv only borrows the characters held by words, so words must stay unchanged while argv is in
  // use.
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  ClientRequest request;
  char err[CLIENT_REQUEST_ERR_LEN] = "";
  // Feeding the words to the request parser ties the two together: a change of syntax on one side
  // alone fails here.
  ASSERT_EQ(parseClientRequest(ClientRequestKind::SET, static_cast<int>(argv.size()), argv.data(), &request,
                               err, sizeof(err)),
            0)
      << err;
  ASSERT_EQ(request.setOps.size(), 2u);
  EXPECT_STREQ(request.setOps[1].key, "a-2");
  EXPECT_EQ(request.setOps[1].value.value.i64, 8);
}

TEST(BenchCore, ResultRowsCountTheRowsAfterTheSummary) {
  // The operations are left without items, because the count depends on opcodes only. The reply's
  // own opcode is set separately from those in the archive.
  auto reply = [](std::vector<uint64_t> ops, uint64_t opcode) {
    ArchiveObj *a = createArchiveObj();
    for (uint64_t op : ops) OArchiveStartObjOper(a, op);
    KemoClientReply r{};
    r.opcode = opcode;
    r.archive = a;
    return r;
  };
  KemoClientReply r = reply({RESULT_OP_SUMMARY, RESULT_OP_RECORD, RESULT_OP_RECORD, RESULT_OP_RECORD}, 25);
  EXPECT_EQ(benchResultRows(r), 3);
  EXPECT_EQ(benchResultRows(r), 3);  // read again from the start
  kemoClientReplyFree(&r);
  // An empty result set counts 0 rows, which is distinct from -1 for a reply that is no result
  // set.
  r = reply({RESULT_OP_SUMMARY}, 25);
  EXPECT_EQ(benchResultRows(r), 0);
  kemoClientReplyFree(&r);
  r = reply({45}, 25);  // an acknowledgement, not a result set
  EXPECT_EQ(benchResultRows(r), -1);
  kemoClientReplyFree(&r);
  // The archive alone would count one row; the error opcode of the reply overrides it.
  r = reply({RESULT_OP_SUMMARY, RESULT_OP_RECORD}, KEMO_CLIENT_ERROR_OPCODE);
  EXPECT_EQ(benchResultRows(r), -1);
  kemoClientReplyFree(&r);
  KemoClientReply none{};
  none.status = 110;
  EXPECT_EQ(benchResultRows(none), -1);
}

// Inserts and deletes both contribute their key, in the order the archive holds them.
TEST(BenchCore, PublishedKeysAreTheRowKeysOfAPublication) {
  ArchiveObj *a = createArchiveObj();
  OArchiveStartObjOper(a, SET_OP_INSERT);
  a->ops->putStr(a, SET_TAG_KEY, "k-1");
  OArchiveStartObjOper(a, SET_OP_VERSION);  // not a row: skipped
  OArchiveStartObjOper(a, SET_OP_DELETE);
  a->ops->putStr(a, SET_TAG_KEY, "k-2");
  EXPECT_EQ(benchPublishedKeys(BENCH_PUBLICATION_OPCODE, a), (std::vector<std::string>{"k-1", "k-2"}));
  EXPECT_EQ(benchPublishedKeys(BENCH_PUBLICATION_OPCODE, a).size(), 2u);  // read again from the start
  EXPECT_TRUE(benchPublishedKeys(45, a).empty());                         // not a publication
  EXPECT_TRUE(benchPublishedKeys(BENCH_PUBLICATION_OPCODE, nullptr).empty());
  // Reading the keys leaves the archive with the caller, who frees it once after the last read.
  freeArchiveObj(a);
}

}  // namespace
