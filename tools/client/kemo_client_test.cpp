// The bus client in one process over a temporary bus directory: the client
// joins as (0, 2) and the test serves the server endpoint (0, 2, 1035) of
// the same process. Covers replies with their opcode and result, no reply
// (time-out, no server), replies that are not archives, and the acknowledged
// delivery of server messages to the callback. Waits are condition waits.
#include "tools/client/kemo_client.h"

#include "tools/client/client_test_util.h"

#include "platform/test_tmpdir.h"
#include "syslib/archive/archive.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/rpm/rpm.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSid = RPM_SERVER_SID;  // the test's server shares the process
constexpr uint64_t kOpHold = 99;           // the server keeps it unanswered
constexpr uint64_t kOpGarbage = 98;        // the server answers with bytes that are no archive
constexpr uint64_t kOpUnknown = 97;        // the server answers with an error reply, code 82
constexpr uint64_t kOpEcho = 96;           // the server answers with the request's payload

// Builds the one-operation archive {operation = opcode, item 1 i32 = result}. The tests use it as
// a request, as a server's answer and as the expected acknowledgement. The caller owns it and must
// release it with freeArchiveObj.
ArchiveObj *ackArchive(uint64_t opcode, int32_t result) {
  ArchiveObj *a = createArchiveObj();
  OArchiveStartObjOper(a, opcode);
  a->ops->putI32(a, 1, result);
  return a;
}

// ---- the test's server endpoint --------------------------------------------
std::mutex s_lock;
std::condition_variable s_cv;
// serve adds to it under s_lock. TearDown walks it without the lock, which holds only because
// kemoClientClose has joined the bus threads by then.
std::vector<void *> s_held;  // requests kept unanswered, freed at tear-down

// Answers every request with {its opcode, 1: i32 = its payload length}, but
// for the opcodes above.
void serve(void *request) {
  RpmInfo info{};
  getRpmInfo(request, &info);
  if (info.opcode == kOpHold) {
    // Returning without a reply leaves the sender waiting until its own time-out ends the request.
    // The message now belongs to this list and has to stay allocated until TearDown.
    std::lock_guard<std::mutex> guard(s_lock);
    s_held.push_back(request);
    return;
  }
  if (info.opcode == kOpGarbage) {
    // 10 is the length of "no archive" without its terminating zero; the bad-reply test expects
    // the same number in reply.length.
    replyAsycRpmACK(request, messageOf("no archive"), 10);
    return;
  }
  if (info.opcode == kOpEcho) {
    // The handler's pointer addresses the payload itself. The copy goes by info.length because a
    // payload may hold zero bytes, at which a C string copy would stop.
    std::string payload(static_cast<char *>(request), info.length);
    replyAsycRpmACK(request, messageOf(payload), info.length);
    return;
  }
  std::string reply;
  if (info.opcode == kOpUnknown) {
    // The reply takes its message opcode from the request, so it is changed before replying: the
    // client then sees 47 instead of 97. The other branches leave it alone and answer under the
    // opcode they were asked with.
    setRpmOpcode(request, KEMO_CLIENT_ERROR_OPCODE);
    ArchiveObj *a = ackArchive(KEMO_CLIENT_ERROR_OPCODE, 82);
    reply = bytesOf(a);
    freeArchiveObj(a);
  } else {
    ArchiveObj *a = ackArchive(info.opcode, static_cast<int32_t>(info.length));
    // Sending back the length as the result lets a test check that the whole serialised request
    // arrived, not just that some answer came.
    reply = bytesOf(a);
    freeArchiveObj(a);
  }
  replyAsycRpmACK(request, messageOf(reply), static_cast<uint32_t>(reply.size()));
}

// ---- what the client's callback saw ----------------------------------------
struct Seen {
  // Holds copies, not pointers: the message record and its archive are gone when the callback
  // returns, while the test looks at these values afterwards.
  uint64_t opcode;
  uint16_t srcNodeId, srcSid, srcModuleId;
  std::string site;
  bool hasArchive;
  std::string bytes;
};
std::vector<Seen> s_seen;  // under s_lock
// Atomic because the test thread sets it while the callback reads it on a bus thread.
std::atomic<int32_t> s_callbackResult{0};

int32_t onMessage(const KemoClientMessage *m, void *context) {
  // The context must arrive as the very pointer given to kemoClientOpen; SetUp passes &s_seen.
  EXPECT_EQ(context, &s_seen);
  Seen seen{m->opcode,
            m->srcNodeId,
            m->srcSid,
            m->srcModuleId,
            m->site,
            m->archive != nullptr,
            m->archive != nullptr ? bytesOf(m->archive) : ""};
  std::lock_guard<std::mutex> guard(s_lock);
  s_seen.push_back(seen);
  s_cv.notify_all();
  return s_callbackResult.load();
}

// ---- a send from the test's own endpoints ----------------------------------
// Sends bytes from (0, 2, srcModule) to the client endpoint (0, 2, 1036).
int sendToClient(uint16_t srcModule, uint64_t opcode, const std::string &bytes, uint32_t timeout,
                 SentReply *sent) {
  RpmHead h{};
  h.srcNodeId = 0;
  h.srcSid = kSid;
  // Sender and receiver share node 0 and the same sid, so the module id is all that tells their
  // endpoints apart. It is a parameter so that a test can also send from an endpoint that is not a
  // server.
  h.srcModuleId = srcModule;
  h.dstNodeId = 0;
  h.dstSid = kSid;
  h.dstModuleId = RPM_MODULE_CLIENT;
  h.timeout = timeout;
  h.opcode = opcode;
  h.length = static_cast<uint32_t>(bytes.size());
  h.flags = RPM_FLAG_ORDINARY;
  // The completion gets sent as its context, so the caller must keep that object alive until its
  // wait has returned.
  RpmCompletionPair pair{onSent, sent};
  return sendRemoteProcessMsg(&h, messageOf(bytes), &pair);
}

// Gives each test a bus directory, configuration and open client of its own. The test's server
// endpoint lives in the same process and joins the bus through the client's open.
class KemoClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::string bus = dir_.join("bus");
    ASSERT_EQ(mkdir(bus.c_str(), 0700), 0);
    std::string conf = dir_.join("kemo_platform.conf");
    writeTestFile(conf, "node_id = 0\nbus_dir = " + bus + "\n");
    // The configuration has to be in place before kemoClientOpen, which takes this node's id from
    // it.
    setenv(PLATFORM_CONF_ENV, conf.c_str(), 1);
    platformConfTestReset();
    // The temporary bus directory belongs to whoever runs the test, so that user's id is set
    // before the bus is joined; TearDown puts 0 back.
    rpmTestSetTrustedUid(geteuid());
    s_seen.clear();
    s_callbackResult.store(0);
    ASSERT_EQ(kemoClientOpen(kSid, onMessage, &s_seen), 0);
    // Registered after the open because the handler belongs to the joined bus: a close drops it,
    // and the reopening test below has to register it again.
    ASSERT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_SERVER, serve), 0);
  }
  void TearDown() override {
    // Closing comes first: it joins the bus threads, so no handler can still add to s_held while
    // its messages are freed.
    kemoClientClose();
    for (void *m : s_held) {
      freeRemoteProcessMsg(m);
    }
    s_held.clear();
    rpmTestSetTrustedUid(0);
    platformConfTestReset();
    unsetenv(PLATFORM_CONF_ENV);
  }
  TestTmpDir dir_;
};

TEST_F(KemoClient, RequestGetsTheReplyWithItsOpcodeAndResult) {
  ArchiveObj *request = ackArchive(12, 5);
  uint32_t length = static_cast<uint32_t>(bytesOf(request).size());
  KemoClientReply reply{};
  ASSERT_EQ(kemoClientRequest(0, 12, request, 5, &reply), 0);
  EXPECT_EQ(reply.opcode, 12u);
  EXPECT_TRUE(reply.hasResult);
  EXPECT_EQ(reply.result, static_cast<int32_t>(length));  // the server's answer: our length
  ASSERT_NE(reply.archive, nullptr);
  uint64_t opcode = 0;
  // The client has already looked into the first operation for the result, yet must hand over the
  // archive positioned before it. Opening one operation here therefore yields 12.
  EXPECT_EQ(IArchiveStartObjOper(reply.archive, &opcode), ARCHIVE_OK);
  EXPECT_EQ(opcode, 12u);
  kemoClientReplyFree(&reply);
  EXPECT_EQ(reply.archive, nullptr);

  // An error reply is still a completed exchange, so the status is 0. Callers tell it apart by
  // opcode 47 and find the code, here 82, in result.
  ASSERT_EQ(kemoClientRequest(0, kOpUnknown, request, 5, &reply), 0);
  EXPECT_EQ(reply.opcode, KEMO_CLIENT_ERROR_OPCODE);
  EXPECT_TRUE(reply.hasResult);
  EXPECT_EQ(reply.result, 82);
  kemoClientReplyFree(&reply);
  freeArchiveObj(request);
}

// The result is item 1 as i32 of the first operation, nothing else.
TEST_F(KemoClient, ResultIsItemOneAsI32OfTheFirstOperation) {
  struct Case {
    const char *name;
    void (*build)(ArchiveObj *a);
    bool hasResult;
    int32_t result;
  };
  // The echo server returns the request unchanged, so each archive built here is also the reply
  // that the client examines. In the first case -3 must win over the 5 of the later operation; in
  // the others result must stay 0.
  const Case cases[] = {
      {"first operation holds it",
       [](ArchiveObj *a) {
         OArchiveStartObjOper(a, 12);
         a->ops->putI32(a, 1, -3);
         OArchiveStartObjOper(a, 13);
         a->ops->putI32(a, 1, 5);
       },
       true, -3},
      {"no item 1",
       [](ArchiveObj *a) {
         OArchiveStartObjOper(a, 12);
         a->ops->putI32(a, 2, 5);
       },
       false, 0},
      {"item 1 of another type",
       [](ArchiveObj *a) {
         OArchiveStartObjOper(a, 12);
         a->ops->putU32(a, 1, 5);
       },
       false, 0},
      {"only a later operation holds it",
       [](ArchiveObj *a) {
         OArchiveStartObjOper(a, 12);
         OArchiveStartObjOper(a, 13);
         a->ops->putI32(a, 1, 5);
       },
       false, 0},
      {"no operations", [](ArchiveObj *) {}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveObj *request = createArchiveObj();
    c.build(request);
    KemoClientReply reply{};
    ASSERT_EQ(kemoClientRequest(0, kOpEcho, request, 5, &reply), 0);
    EXPECT_EQ(reply.hasResult, c.hasResult);
    EXPECT_EQ(reply.result, c.result);
    ASSERT_NE(reply.archive, nullptr);
    // Looking for the result must not alter the reply: it still serialises to the bytes that were
    // sent.
    EXPECT_EQ(bytesOf(reply.archive), bytesOf(request));
    EXPECT_EQ(reply.archive->ops->status(reply.archive), ARCHIVE_OK);  // the probe left no error
    kemoClientReplyFree(&reply);
    freeArchiveObj(request);
  }
}

TEST_F(KemoClient, ReplyThatIsNoArchiveIsABadReply) {
  ArchiveObj *request = ackArchive(12, 0);
  KemoClientReply reply{};
  EXPECT_EQ(kemoClientRequest(0, kOpGarbage, request, 5, &reply), KEMO_CLIENT_BAD_REPLY);
  EXPECT_EQ(reply.status, KEMO_CLIENT_BAD_REPLY);
  // Opcode and length are filled in even though the payload could not be read, so a caller can
  // report what arrived. There is no archive to free.
  EXPECT_EQ(reply.opcode, kOpGarbage);
  EXPECT_EQ(reply.length, 10u);
  EXPECT_EQ(reply.archive, nullptr);
  EXPECT_FALSE(reply.hasResult);
  freeArchiveObj(request);
}

TEST_F(KemoClient, NoReplyEndsWithTheBusResult) {
  ArchiveObj *request = ackArchive(1, 0);
  KemoClientReply reply{};
  auto start = std::chrono::steady_clock::now();
  // The server holds the request, so the one-second time-out ends it. The 5 s bound below leaves
  // room for a slow machine but still catches a wait that ignores the time-out.
  EXPECT_EQ(kemoClientRequest(0, kOpHold, request, 1, &reply), RPM_ERR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(reply.archive, nullptr);
  // No process has joined this temporary bus as node 3. That is reported as unreachable, distinct
  // from a server that is there but stays silent.
  EXPECT_EQ(kemoClientRequest(3, 12, request, 5, &reply), RPM_ERR_UNREACHABLE);
  // Refused at once: bad arguments.
  EXPECT_EQ(kemoClientRequest(0, 12, request, 0, &reply), KEMO_CLIENT_REFUSED);
  EXPECT_EQ(kemoClientRequest(RPM_MAX_NODE_ID + 1, 12, request, 5, &reply), KEMO_CLIENT_REFUSED);
  EXPECT_EQ(kemoClientRequest(0, 12, nullptr, 5, &reply), KEMO_CLIENT_REFUSED);
  freeArchiveObj(request);
}

// Bytes requests share the send and wait; their replies are not read as
// archives.
TEST_F(KemoClient, BytesRequestGetsThePayloadAsItIs) {
  // The explicit length keeps the zero bytes: 2 leading bytes, the 7 letters of "session" and 2
  // trailing bytes make 11. Without it the string would end at the first byte and be empty.
  const std::string payload("\x00\x01session\x00\xff", 11);
  KemoClientBytesReply reply{};
  ASSERT_EQ(
      kemoClientRequestBytes(0, kOpEcho, payload.data(), static_cast<uint32_t>(payload.size()), 5, &reply),
      0);
  EXPECT_EQ(reply.opcode, kOpEcho);
  EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), payload);

  // The same answer that kemoClientRequest reports as KEMO_CLIENT_BAD_REPLY is a success here,
  // since the bytes are not interpreted.
  ASSERT_EQ(kemoClientRequestBytes(0, kOpGarbage, payload.data(), 1, 5, &reply), 0);
  EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), "no archive");

  EXPECT_EQ(kemoClientRequestBytes(0, kOpHold, payload.data(), 1, 1, &reply), RPM_ERR_TIMEOUT);
  // reply still held "no archive" from the previous call, so this shows that a failed request
  // clears the old payload.
  EXPECT_TRUE(reply.bytes.empty());
  // Refused at once: bad arguments.
  EXPECT_EQ(kemoClientRequestBytes(0, kOpEcho, nullptr, 1, 5, &reply), KEMO_CLIENT_REFUSED);
  EXPECT_EQ(kemoClientRequestBytes(0, kOpEcho, payload.data(), 1, 0, &reply), KEMO_CLIENT_REFUSED);
  EXPECT_EQ(kemoClientRequestBytes(RPM_MAX_NODE_ID + 1, kOpEcho, payload.data(), 1, 5, &reply),
            KEMO_CLIENT_REFUSED);
}

TEST_F(KemoClient, ServerMessagesReachTheCallbackAndAreAcknowledged) {
  struct Case {
    const char *name;
    uint64_t opcode;
    bool archive;  // payload is an archive (else garbage)
    int32_t callbackResult;
    int32_t ackResult;  // item 1 of the acknowledgement
  };
  const Case cases[] = {
      {"publication taken", 16, true, 0, 0},
      {"version notice taken", 69, true, 0, 0},
      {"the callback's result travels", 16, true, 7, 7},
      {"garbage still reaches the callback", 84, false, -1, -1},
  };
  ArchiveObj *payload = createArchiveObj();
  payload->ops->putI32(payload, 3, 5);  // implicit operation 0, as the invalid notice
  payload->ops->putStr(payload, 5, "t1");
  std::string bytes = bytesOf(payload);
  freeArchiveObj(payload);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The callback writes s_seen on a bus thread, so clearing it between cases takes the same
      // lock.
      std::lock_guard<std::mutex> guard(s_lock);
      s_seen.clear();
    }
    // Set before the send, because the callback may run before sendToClient returns.
    s_callbackResult.store(c.callbackResult);
    SentReply sent;
    ASSERT_EQ(sendToClient(RPM_MODULE_SERVER, c.opcode, c.archive ? bytes : "junk", 5, &sent), 0);
    ASSERT_TRUE(sent.wait(20));
    ASSERT_EQ(sent.result, 0);
    // The acknowledgement carries the callback's return value, so once it has arrived the callback
    // has already stored its record.
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(s_seen[0].opcode, c.opcode);
    EXPECT_EQ(s_seen[0].srcSid, RPM_SERVER_SID);
    EXPECT_EQ(s_seen[0].srcModuleId, RPM_MODULE_SERVER);
    EXPECT_EQ(s_seen[0].site, RPM_LOCAL_SITE);
    EXPECT_EQ(s_seen[0].hasArchive, c.archive);
    if (c.archive) {
      EXPECT_EQ(s_seen[0].bytes, bytes);
    }
    // The acknowledgement: the message's opcode, operation of that opcode
    // with item 1 = result.
    EXPECT_EQ(sent.opcode, c.opcode);
    ArchiveObj *expected = ackArchive(c.opcode, c.ackResult);
    EXPECT_EQ(sent.payload, bytesOf(expected));
    freeArchiveObj(expected);
  }
}

TEST_F(KemoClient, MessagesFromAnEndpointThatIsNoServerAreDropped) {
  ArchiveObj *payload = ackArchive(16, 0);
  SentReply sent;
  ASSERT_EQ(sendToClient(RPM_MODULE_CLIENT, 16, bytesOf(payload), 1, &sent), 0);
  ASSERT_TRUE(sent.wait(20));
  // The client sends no refusal to such a sender, which learns nothing until its own one-second
  // time-out. The 20-second wait above only has to outlast that.
  EXPECT_EQ(sent.result, RPM_ERR_TIMEOUT);
  EXPECT_TRUE(s_seen.empty());
  freeArchiveObj(payload);
}

TEST_F(KemoClient, CloseEndsRequestsAndTheClientOpensAgain) {
  // The refused second open must leave the first one working, so the close below still has a
  // client to close.
  EXPECT_EQ(kemoClientOpen(kSid, onMessage, &s_seen), -1);  // already open
  kemoClientClose();
  ArchiveObj *request = ackArchive(12, 0);
  KemoClientReply reply{};
  EXPECT_EQ(kemoClientRequest(0, 12, request, 5, &reply), KEMO_CLIENT_REFUSED);
  ASSERT_EQ(kemoClientOpen(kSid, nullptr, nullptr), 0);  // send-only
  // The close ended the earlier registration; without this line the request below would find no
  // server endpoint.
  ASSERT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_SERVER, serve), 0);
  EXPECT_EQ(kemoClientRequest(0, 12, request, 5, &reply), 0);
  kemoClientReplyFree(&reply);
  // Send-only: nobody serves the client endpoint.
  SentReply sent;
  ASSERT_EQ(sendToClient(RPM_MODULE_SERVER, 16, bytesOf(request), 5, &sent), 0);
  ASSERT_TRUE(sent.wait(20));
  // The process is on the bus and serves its server endpoint, but endpoints are registered per
  // module, and without a callback the client's own is missing.
  EXPECT_EQ(sent.result, RPM_ERR_UNREACHABLE);
  freeArchiveObj(request);
}

}  // namespace
