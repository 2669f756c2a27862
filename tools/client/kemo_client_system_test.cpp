// kemo-client between node sandboxes, run through the launcher as users run
// it: the echo peer serves node 1's server endpoint and `kemo-client raw` on
// node 0 prints the echoed archive, or fails without a reply; `kemo-client
// listen` on node 0 prints and acknowledges a message that this test sends
// as node 1's server over the run's bus directory.
#include "tools/client/kemo_client.h"

#include "tools/client/client_test_util.h"

#include "syslib/archive/archive.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/rpm/rpm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

std::string clientProgram() { return buildProgram("tools/kemo-client"); }

// Runs kemo-client as node 0; its exit status and standard output.
int runClient(const TestRunDir &run, const std::vector<std::string> &args, std::string *out) {
  std::vector<std::string> command = {"--run", run.path(), "node", "0", "--", clientProgram()};
  command.insert(command.end(), args.begin(), args.end());
  std::string outPath = run.path() + "/client.out";
  int status = runLauncher(command, outPath);
  *out = readFile(outPath);
  return status;
}

}  // namespace

TEST(KemoClientNodes, RawPrintsTheEchoedReplyAndFailsWithoutOne) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  LauncherProgram echo({"--run", run.path(), "node", "1", "--", buildProgram("tests/rpm_peer"), "echo"});
  std::string ready = echo.line();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << "\n" << readFile(run.nodePath(1, "log/syslog.log"));

  std::string out;
  EXPECT_EQ(runClient(run,
                      {"--node", "1", "raw", "12", "op=12", "1:i32=7", "2:str=two words", "3:blob=hex:00ff",
                       "op=13", "4:u64=18446744073709551615"},
                      &out),
            0)
      << readFile(run.nodePath(0, "log/syslog.log"));
  EXPECT_EQ(out,
            "reply opcode=12 result=7\n"
            "op=12 1:i32=7 2:str=\"two words\" 3:blob=hex:00ff\n"
            "op=13 4:u64=18446744073709551615\n");

  // The echo keeps opcode 99: the request times out after its second.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runClient(run, {"--node", "1", "--timeout", "1", "raw", "99", "op=99"}, &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // No server on node 2.
  EXPECT_EQ(runClient(run, {"--node", "2", "raw", "12"}, &out), 1);
  EXPECT_EQ(out, "");
  // A bad operation list sends nothing.
  EXPECT_EQ(runClient(run, {"--node", "1", "raw", "12", "1:bogus=1"}, &out), 2);
  EXPECT_EQ(out, "");

  EXPECT_EQ(echo.stop(), 0);
}

TEST(KemoClientNodes, ListenPrintsAndAcknowledgesAServerMessage) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  LauncherProgram listener({"--run", run.path(), "node", "0", "--", clientProgram(), "--sid", "7", "listen"});
  ASSERT_EQ(listener.line(), "listening node=0 sid=7") << readFile(run.nodePath(0, "log/syslog.log"));

  // This process joins the run's bus as the server of node 1.
  std::string conf = run.path() + "/test_platform.conf";
  FILE *f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "node_id = 1\nbus_dir = %s/bus\n", run.path().c_str());
  fclose(f);
  setenv(PLATFORM_CONF_ENV, conf.c_str(), 1);
  platformConfTestReset();
  ASSERT_EQ(messageInit(1, RPM_SERVER_SID), 0);
  ASSERT_EQ(initRemoteProcessMsgClientWithQueueSize(16), 0);

  ArchiveObj *publication = createArchiveObj();
  OArchiveStartObjOper(publication, 16);
  publication->ops->putI32(publication, 3, 5);
  publication->ops->putStr(publication, 5, "t1");
  std::string bytes = bytesOf(publication);
  freeArchiveObj(publication);
  RpmHead h{};
  h.srcNodeId = 1;
  h.srcSid = RPM_SERVER_SID;
  h.srcModuleId = RPM_MODULE_SERVER;
  h.dstNodeId = 0;
  h.dstSid = 7;
  h.dstModuleId = RPM_MODULE_CLIENT;
  h.timeout = 8;
  h.opcode = 16;
  h.length = static_cast<uint32_t>(bytes.size());
  h.flags = RPM_FLAG_ORDINARY;
  void *message = messageOf(bytes);
  ASSERT_NE(message, nullptr);
  SentReply sent;
  RpmCompletionPair pair{onSent, &sent};
  ASSERT_EQ(sendRemoteProcessMsg(&h, message, &pair), 0);
  ASSERT_TRUE(sent.wait(30));
  rpmTeardown();
  platformConfTestReset();
  unsetenv(PLATFORM_CONF_ENV);

  EXPECT_EQ(sent.result, 0);
  EXPECT_EQ(sent.opcode, 16u);
  ArchiveObj *ack = createArchiveObj();
  OArchiveStartObjOper(ack, 16);
  ack->ops->putI32(ack, 1, 0);
  EXPECT_EQ(sent.payload, bytesOf(ack));
  freeArchiveObj(ack);

  EXPECT_EQ(listener.line(), "message opcode=16 from=1.2.1035");
  EXPECT_EQ(listener.line(), "op=16 3:i32=5 5:str=\"t1\"");
  EXPECT_EQ(listener.stop(), 0);
}
