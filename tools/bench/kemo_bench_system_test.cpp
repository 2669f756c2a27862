// kemo-bench beside the master of a one-node cluster, every workload for a
// moment: the summary reports acknowledged operations and no failure, and
// the writes it counts are the rows the table holds.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

class KemoBenchTest : public ClusterTest {
 protected:
  // Runs kemo-bench on node 0 with args (through a shell that adds its
  // standard error to its output when withErrors); its exit status, its
  // output and the fields of its summary line.
  int bench(const std::vector<std::string> &args, std::map<std::string, std::string> *fields,
            std::string *out, bool withErrors = false) {
    std::vector<std::string> command = {"exec", "0", "--"};
    if (withErrors) command.insert(command.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    command.push_back(buildProgram("tools/kemo-bench"));
    command.insert(command.end(), args.begin(), args.end());
    int status = launcher(command, out, scaledSeconds(120));
    fields->clear();
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("workload=", 0) != 0) continue;
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) (*fields)[word.substr(0, eq)] = word.substr(eq + 1);
      }
    }
    return status;
  }

  // Rows of the table whose key contains part.
  long rowsWith(const std::string &db, const std::string &part) {
    std::string out = client(0, {"scan", db, "test_p2_kv", "count=*:n", "where=k:contains:str=" + part});
    std::istringstream lines(out);
    std::string header, value;
    std::getline(lines, header);
    std::getline(lines, value);
    return value.empty() ? -1 : std::stol(value);
  }
};

TEST_F(KemoBenchTest, EveryWorkloadIsAcknowledgedWithoutFailure) {
  ASSERT_EQ(up(1), 0);
  std::string db = createDatabase("kbench", "test_p2");
  ASSERT_FALSE(db.empty());
  struct Case {
    const char *workload;
    long rowsPerOp;  // rows each counted write leaves in the table; 0 for reads
  };
  const Case cases[] = {{"write", 1}, {"package", 30}, {"read", 0}, {"scan", 0}, {"subscribe", 1}};
  for (const Case &c : cases) {
    std::string prefix = std::string("kb") + c.workload;
    std::map<std::string, std::string> f;
    std::string out;
    EXPECT_EQ(bench({"--db", db, "--workload", c.workload, "--clients", "4", "--seconds", "1", "--progress",
                     "0", "--rows", "200", "--prefix", prefix},
                    &f, &out),
              0)
        << out;
    EXPECT_EQ(f["workload"], c.workload) << out;
    EXPECT_EQ(f["failed"], "0") << out;
    EXPECT_EQ(f["codes"], "-") << out;
    ASSERT_FALSE(f["ops"].empty()) << out;
    long ops = std::stol(f["ops"]);
    EXPECT_GT(ops, 0) << out;
    EXPECT_FALSE(f["p99_us"].empty()) << out;
    if (c.rowsPerOp > 0) {
      // Every write counted is in the table, and nothing else of the run.
      EXPECT_EQ(rowsWith(db, prefix + "-"), ops * c.rowsPerOp) << out;
    }
  }
  // A longer run shows its progress every second on standard error.
  {
    std::map<std::string, std::string> f;
    std::string out;
    EXPECT_EQ(
        bench({"--db", db, "--seconds", "3", "--progress", "1", "--prefix", "kbprogress"}, &f, &out, true), 0)
        << out;
    std::vector<std::string> progress;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("kemo-bench: ", 0) == 0 && line.find(" s write ops=") != std::string::npos) {
        progress.push_back(line);
      }
    }
    EXPECT_EQ(progress.size(), 2u) << out;
    EXPECT_EQ(f["failed"], "0") << out;
  }

  // Writes to a database that is not open all fail, and the summary says so.
  std::map<std::string, std::string> f;
  std::string out;
  EXPECT_EQ(bench({"--db", "999", "--seconds", "1", "--progress", "0", "--prefix", "kbnone"}, &f, &out), 1)
      << out;
  EXPECT_EQ(f["ops"], "0") << out;
  EXPECT_NE(f["failed"], "0") << out;
  EXPECT_NE(f["codes"], "-") << out;
}

}  // namespace
