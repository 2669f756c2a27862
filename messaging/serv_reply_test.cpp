// Replies, the server's own messages and their acknowledgements over the real
// bus: error replies only in the working states, result and OK replies, replies
// across sites, sends whose acknowledgement comes, fails or times out, the
// acknowledgement table's rows, the callbacks that hand acknowledgements to
// the manage queues, the compressed-payload probe and the compressed send.
#include "messaging/serv_reply.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <mutex>
#include <random>

#include "messaging/manage_queue.h"
#include "messaging/serv_test_bus.h"
#include "messaging/wait_context.h"
#include "platform/kemo_mem.h"

namespace {

using namespace servtest;

// The capture endpoint plays the peer: a test takes the request as it arrived, passes it to the
// function under test, and checks what comes back in the sender's completion.
class ServReplyTest : public ServBusTest {
 protected:
  // A request from the server's address to the capture endpoint, as the
  // endpoint received it; the sender's completion is `call`.
  void *captureRequest(uint64_t opcode, Call *call, uint16_t flags = RPM_FLAG_ORDINARY,
                       const std::vector<uint8_t> &payload = {1, 2, 3}) {
    // The default payload is three bytes, which is why tests calling parseClientSetReq on such a
    // request pass length 3.
    EXPECT_EQ(sendBytes(kServer, kCapture, opcode, payload, call, 5, flags), 0);
    return nextCaptured();
  }
};

// The acknowledgement callbacks of the tests record what they got.
struct AckSeen {
  // The start values lie outside anything the tests expect, so a field the callback did not write
  // cannot pass for a real result.
  int calls = 0;
  int32_t result = -12345;
  int32_t item1 = -99999;
  bool archive = false;
};

// Follows the ownership rule of KemoAckCallback and frees the reply. userData is a test's local
// object here, so it is filled in but not freed.
int32_t recordAck(int32_t result, ArchiveObj *reply, void *userData) {
  auto *seen = static_cast<AckSeen *>(userData);
  // The callback runs on a bus thread, so the fields are written under the same mutex that
  // waitAck's condition is checked with.
  std::lock_guard<std::mutex> guard(g_lock);
  seen->calls++;
  seen->result = result;
  seen->archive = reply != nullptr;
  if (reply != nullptr) {
    reply->ops->getI32(reply, 1, &seen->item1);
    freeArchiveObj(reply);
  }
  g_cv.notify_all();
  return 0;
}

// Returns false when kWaitLimit passes without a call, so a missing acknowledgement fails the test
// instead of hanging it.
bool waitAck(const AckSeen &seen) {
  std::unique_lock<std::mutex> lk(g_lock);
  return g_cv.wait_for(lk, kWaitLimit, [&] { return seen.calls > 0; });
}

// Same shape as the archive of servReplyProcessResult: one operation with the result as item 1,
// which recordAck reads back.
ArchivePtr ackArchive(uint64_t opcode, int32_t result) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), opcode);
  a->ops->putI32(a.get(), 1, result);
  return a;
}

TEST_F(ServReplyTest, ErrorReplyLeavesOnlyAWorkingServer) {
  struct Case {
    uint16_t state;
    bool replied;
  };
  // Lists the seven states with the expected outcome, so that widening or narrowing the check in
  // servReplyErrorMsg shows up.
  const Case cases[] = {{KEMO_UNINIT_STATE, false}, {KEMO_INITING_STATE, false},  {KEMO_READY_STATE, false},
                        {KEMO_NORMAL_STATE, true},  {KEMO_ABNORMAL_STATE, false}, {KEMO_RECONF_STATE, false},
                        {KEMO_UPGRADE_STATE, true}};
  for (const Case &c : cases) {
    (void)setKemoServState(c.state);
    Call &call = newCall();
    void *request = captureRequest(25, &call);
    ASSERT_NE(request, nullptr);
    // The log keeps growing over the loop, so the count before the call is subtracted. A
    // suppressed reply adds 1, a sent one adds 0.
    size_t suppressed = logCount("KEMO Server status is not normal or upgrade, do not send ack to client.");
    EXPECT_EQ(servReplyErrorMsg(request, 3), 0) << c.state;
    EXPECT_EQ(
        logCount("KEMO Server status is not normal or upgrade, do not send ack to client.") - suppressed,
        c.replied ? 0u : 1u);
    // For the other states the sender gets no reply, so waiting on the call here would just run
    // into a time-out.
    if (c.replied) {
      ASSERT_TRUE(waitCall(call));
      EXPECT_EQ(call.opcode, KEMO_ERROR_REPLY_OPCODE);
      EXPECT_EQ(call.firstOperation(), KEMO_ERROR_REPLY_OPCODE);
      EXPECT_EQ(call.item1(), 3);
    }
  }
  // The null check comes before the state check, so this gives -1 and not the 0 of a suppressed
  // reply.
  EXPECT_EQ(servReplyErrorMsg(nullptr, 3), -1);
}

TEST_F(ServReplyTest, ResultAndOkRepliesCarryTheirOpcodeAndItem1) {
  Call &result = newCall();
  void *request = captureRequest(14, &result);
  ASSERT_NE(request, nullptr);
  // A negative result shows that item 1 travels as a signed value and that a failure code is still
  // delivered as a successful reply.
  EXPECT_EQ(servReplyProcessResult(-1, request, 14), 0);
  ASSERT_TRUE(waitCall(result));
  EXPECT_EQ(result.opcode, 14u);
  EXPECT_EQ(result.firstOperation(), 14u);
  EXPECT_EQ(result.item1(), -1);

  Call &ok = newCall();
  request = captureRequest(78, &ok);
  ASSERT_NE(request, nullptr);
  // No opcode is passed: 78 below can come only from the request's head.
  EXPECT_EQ(servReplyOkMsg(request), 0);
  ASSERT_TRUE(waitCall(ok));
  EXPECT_EQ(ok.opcode, 78u);
  EXPECT_EQ(ok.firstOperation(), 78u);
  EXPECT_EQ(ok.item1(), 0);

  Call dbId;
  request = captureRequest(48, &dbId);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(servReplyDbId(17, request, 48), 0);
  ASSERT_TRUE(waitCall(dbId));
  ArchivePtr reply = dbId.archive();
  ASSERT_NE(reply, nullptr);
  int32_t id = 0;
  reply->ops->getI32(reply.get(), 21, &id);
  // The status is checked besides the value, because a failed read of item 21 would otherwise show
  // up only as an unchanged id.
  EXPECT_EQ(reply->ops->status(reply.get()), 0);
  EXPECT_EQ(id, 17);
}

TEST_F(ServReplyTest, PostWithoutArchiveFreesTheRequest) {
  Call &call = newCall();
  void *request = captureRequest(62, &call);
  ASSERT_NE(request, nullptr);
  // The request is consumed although the call fails, so the test must not free it again.
  EXPECT_EQ(postAckToSrcNode(request, nullptr), -1);
  EXPECT_EQ(logCount("post ack to src node fail, archive is NULL."), 1u);
}

// A request from an endpoint of another site is answered through that site.
TEST_F(ServReplyTest, ReplyToAnotherSiteGoesThroughItsSite) {
  // The request goes to the server's own endpoint instead of the capture endpoint, so the server
  // has to be in a working state to answer it.
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  const Addr remote{0, RPM_SERVER_SID, 1040};
  ASSERT_EQ(rpmTestRegisterAtSite("QX-9", remote.module, captureHandler), 0);
  Call &call = newCall();
  ASSERT_EQ(sendBytes(remote, kServer, 62, emptyPayload(62), &call), 0);
  ASSERT_TRUE(waitCall(call));
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.opcode, 62u);
}

TEST_F(ServReplyTest, SendGetsItsAcknowledgementThroughTheTable) {
  // The archive stays the test's after the send, since only a serialised copy goes out.
  ArchivePtr archive = ackArchive(45, 0);
  AckSeen seen;
  ASSERT_EQ(sendServArchiveObjToNode(0, RPM_SERVER_SID, archive.get(), 45, recordAck, &seen, RPM_LOCAL_SITE),
            0);
  void *request = nextCaptured();
  ASSERT_NE(request, nullptr);
  RpmInfo info{};
  ASSERT_EQ(getRpmInfo(request, &info), 0);
  EXPECT_EQ(info.opcode, 45u);
  EXPECT_EQ(info.srcModuleId, RPM_MODULE_SERVER);
  EXPECT_EQ(info.flags, RPM_FLAG_ORDINARY);
  // The peer's answer carries 7, different from the 0 that was sent, so the value seen at the end
  // must come from the reply.
  ArchivePtr ack = ackArchive(45, 7);
  ASSERT_EQ(postAckToSrcNode(request, ack.get()), 0);
  ASSERT_TRUE(waitAck(seen));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.result, 0);
  EXPECT_TRUE(seen.archive);
  EXPECT_EQ(seen.item1, 7);
}

// The context decides the row even when the peer answers under another opcode.
TEST_F(ServReplyTest, AcknowledgementUnderAnotherOpcodeStillReachesTheCallback) {
  // servReplyErrorMsg plays the peer here and answers only in the normal or upgrade state;
  // otherwise no acknowledgement would come.
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  ArchivePtr archive = ackArchive(45, 0);
  AckSeen seen;
  ASSERT_EQ(sendServArchiveObjToNode(0, RPM_SERVER_SID, archive.get(), 45, recordAck, &seen, RPM_LOCAL_SITE),
            0);
  void *request = nextCaptured();
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(servReplyErrorMsg(request, 9), 0);
  ASSERT_TRUE(waitAck(seen));
  // The bus result is 0 because a reply did arrive. The peer's error code 9 is found in the
  // archive, not in result.
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.item1, 9);
  EXPECT_EQ(logCount("kemo server process msg,kemo opcode(45) rpm opcode(47)."), 1u);
}

TEST_F(ServReplyTest, FailedSendsAndMissingRowsNeverLoseTheirData) {
  // A send the bus refuses at once: -1 and the callback is never called.
  ArchivePtr archive = ackArchive(45, 0);
  AckSeen refused;
  rpmTestFailNextSend();
  EXPECT_EQ(
      sendServArchiveObjToNode(0, RPM_SERVER_SID, archive.get(), 45, recordAck, &refused, RPM_LOCAL_SITE),
      -1);
  // sendKemoRpmToNode has already turned the bus's code into -1, so that is the value in the log.
  EXPECT_EQ(logCount("kemo serv send msg fail, ret=-1."), 1u);

  // No such endpoint: the callback gets the bus's code and no archive.
  AckSeen unreachable;
  // Here the send itself is accepted and returns 0; the failure arrives later through the
  // callback. This is the difference from the refused send above.
  ASSERT_EQ(sendServArchiveObjToServer(5, archive.get(), 45, recordAck, &unreachable), 0);
  ASSERT_TRUE(waitAck(unreachable));
  EXPECT_EQ(unreachable.result, RPM_ERR_UNREACHABLE);
  EXPECT_FALSE(unreachable.archive);

  // No reply within the time-out.
  rpmTestBlackHole(kServer.node, kServer.sid, kServer.module, true);
  AckSeen late;
  // Started early with a time-out of 1 and awaited at the end, so the cases in between run while
  // it is pending.
  ASSERT_EQ(sendServArchiveObjToServerWithTimeout(0, archive.get(), 45, recordAck, &late, 1), 0);
  rpmTestBlackHole(kServer.node, kServer.sid, kServer.module, false);
  EXPECT_EQ(refused.calls, 0);

  // A publication-invalid notice has no callback: its row frees the reply.
  ASSERT_EQ(sendServArchiveObjToNode(0, RPM_SERVER_SID, archive.get(), 84, nullptr, nullptr, RPM_LOCAL_SITE),
            0);
  void *notice = nextCaptured();
  ASSERT_NE(notice, nullptr);
  // The reply is built by the test and goes through the row for 84, which takes no callback and
  // frees it.
  ArchivePtr ack = ackArchive(84, 0);
  ASSERT_EQ(postAckToSrcNode(notice, ack.get()), 0);

  // A context opcode without a row: the reply is freed and logged.
  ASSERT_EQ(sendServArchiveObjToNode(0, RPM_SERVER_SID, archive.get(), 200, nullptr, nullptr, RPM_LOCAL_SITE),
            0);
  void *unknown = nextCaptured();
  ASSERT_NE(unknown, nullptr);
  // The archive made for 84 is used again. The log still names 200, because the opcode is read
  // from the message head and not from the operation inside the archive.
  ASSERT_EQ(postAckToSrcNode(unknown, ack.get()), 0);
  EXPECT_TRUE(waitLog("kemo server process client reply fail, unknown command (200)."));

  // Must come before the test ends: the pending callback writes to late, which lives on this stack
  // frame.
  ASSERT_TRUE(waitAck(late));
  EXPECT_EQ(late.result, RPM_ERR_TIMEOUT);
  EXPECT_FALSE(late.archive);
  // Checked again after all other acknowledgements have come in, to catch a late call for the
  // refused send.
  EXPECT_EQ(refused.calls, 0);
}

// Calls the functions directly without a bus. Each consumes the archive it is given, so none is
// freed here.
TEST(ServReplyAck, CallbackRowWithoutCallbackReleasesTheReply) {
  AsynContext context{45, nullptr, nullptr};
  EXPECT_EQ(procKemoSendMsgAck(0, createArchiveObj(), &context), -1);
  EXPECT_EQ(procKemoSendMsgAck(0, createArchiveObj(), nullptr), -1);
  EXPECT_EQ(procKemoPubInvalidNotifyAck(0, createArchiveObj(), nullptr), 0);
  // The user data has to come from allocKemoMem, as the function returns it to that allocator.
  EXPECT_EQ(procKemoSyncDbVersAck(0, createArchiveObj(), allocKemoMem(16)), 0);
}

// Without the manage queues (not created in this process) the callbacks that
// queue acknowledgements must release what they were given, and the snapshot
// reporter waiting on its context must wake with -1.
TEST(ServReplyAck, AcknowledgementsThatCannotBeQueuedAreReleased) {
  // Queueing fails and the hand-off falls back to dropPubAck, which frees the 32 bytes.
  EXPECT_EQ(procKemoPubInfoAck(0, createArchiveObj(), allocKemoMem(32)), -1);
  // A failed send gives a code with no archive, and user data may be missing too; the cleanup has
  // to cope with both being null.
  EXPECT_EQ(procKemoPubInfoAck(110, nullptr, nullptr), -1);

  SyncContext *waiter = allocSyncContext();
  ASSERT_NE(waiter, nullptr);
  // The archive is consumed, but the waiter is not: it is read and freed below by the test in the
  // reporter's role.
  EXPECT_EQ(procKemoSyncSnapshotAck(0, createArchiveObj(), waiter), -1);
  // The notification has already been made by this thread, so the wait must return at once. The
  // failure is carried in waiter->result, while the wait itself succeeds.
  EXPECT_EQ(waitSyncContext(waiter), 0);
  EXPECT_EQ(waiter->result, -1);
  freeSyncContext(waiter);
}

TEST_F(ServReplyTest, CompressedFlagMakesAWriteUnreadable) {
  struct Case {
    uint16_t flags;
    bool compressed;
  };
  // The compressed flag is set together with the ordinary one, as sendCompressArchiveObjToNode
  // does it. The payload is not really compressed: the decision depends on the flags alone.
  const Case cases[] = {{RPM_FLAG_ORDINARY, false}, {RPM_FLAG_ORDINARY | RPM_FLAG_COMPRESSED, true}};
  for (const Case &c : cases) {
    Call &call = newCall();
    void *request = captureRequest(45, &call, c.flags);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(isMsgCompress(request), c.compressed);
    void *payload = nullptr;
    uint32_t payloadLength = 0;
    int32_t ret = parseClientSetReq(request, 3, &payload, &payloadLength);
    if (c.compressed) {
      EXPECT_EQ(ret, -1);
    } else {
      EXPECT_EQ(ret, 0);
      // The same address proves that nothing was copied for an ordinary message.
      EXPECT_EQ(payload, request);
      EXPECT_EQ(payloadLength, 3u);
      parseClientSetReqEnd(request, payload);  // must leave the message alone
    }
    // Neither function takes the message over, so the caller frees it in both cases. An ordinary
    // message released by parseClientSetReqEnd would be freed twice here.
    freeRemoteProcessMsg(request);
  }
  void *out = nullptr;
  uint32_t outLength = 0;
  EXPECT_EQ(decompressMsg(nullptr, 0, &out, &outLength), -1);
  // An unreadable head counts as not compressed.
  EXPECT_FALSE(isMsgCompress(nullptr));
}

// The compressed send: the peer gets the LZ4 form of the serialised archive
// under flags 3; incompressible data and a missing mutex fail with 65487.
TEST_F(ServReplyTest, CompressedSendDeliversTheLz4FormOfTheArchive) {
  ArchivePtr archive(createArchiveObj());
  OArchiveStartObjOper(archive.get(), 45);
  // One repeated character packs far below its size, so the output fits the buffer that is only as
  // large as the input.
  std::string text(4000, 'k');
  archive->ops->putStr(archive.get(), 1, text.c_str());
  // The serialised form is kept as reference for the comparison after unpacking.
  std::vector<uint8_t> plain = archiveBytes(archive.get());

  std::mutex lock;
  RpmSendDes des{};
  des.srcNodeId = 0;
  des.srcSid = RPM_SERVER_SID;
  des.srcModuleId = RPM_MODULE_SERVER;
  des.dstNodeId = 0;
  des.dstSid = RPM_SERVER_SID;
  des.dstModuleId = kCaptureModule;
  snprintf(des.site, sizeof(des.site), "%s", RPM_LOCAL_SITE);
  des.timeout = 5;
  Call &call = newCall();
  // The pair is given directly, without an AsynContext, so handleServRpmAck takes no part in this
  // send.
  RpmCompletionPair pair{onCallDone, &call};
  ASSERT_EQ(sendCompressArchiveObjToNode(&des, archive.get(), 45, &pair, &lock), 0);
  void *request = nextCaptured();
  ASSERT_NE(request, nullptr);
  RpmInfo info{};
  ASSERT_EQ(getRpmInfo(request, &info), 0);
  EXPECT_EQ(info.flags, RPM_FLAG_ORDINARY | RPM_FLAG_COMPRESSED);
  // The bus carries the packed length, not the archive's. The receiver has to know the plain size
  // from elsewhere; the test takes it from its reference.
  EXPECT_LT(info.length, plain.size());
  std::vector<char> unpacked(plain.size());
  int n = LZ4_decompress_safe(static_cast<const char *>(request), unpacked.data(),
                              static_cast<int>(info.length), static_cast<int>(unpacked.size()));
  ASSERT_EQ(n, static_cast<int>(plain.size()));
  EXPECT_EQ(memcmp(unpacked.data(), plain.data(), plain.size()), 0);
  freeRemoteProcessMsg(request);

  // The null mutex is rejected before compression, so the log text counted at the end is not
  // written by this call.
  EXPECT_EQ(sendCompressArchiveObjToNode(&des, archive.get(), 45, &pair, nullptr), KEMO_COMPRESS_SEND_FAIL);
  ArchivePtr noise(createArchiveObj());
  OArchiveStartObjOper(noise.get(), 45);
  // A fixed seed makes the bytes the same on every run, so the outcome does not vary.
  std::mt19937 random(42);
  std::vector<uint8_t> bytes(65536);  // LZ4 adds a byte per 255 literals: more than the head saves
  for (uint8_t &b : bytes) {
    b = static_cast<uint8_t>(random());
  }
  noise->ops->putBlob(noise.get(), 1, bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(sendCompressArchiveObjToNode(&des, noise.get(), 45, &pair, &lock), KEMO_COMPRESS_SEND_FAIL);
  // Just the noise archive reaches the compressor and fails there, hence exactly one line.
  EXPECT_EQ(logCount("compress archive obj failed. archiveLen:"), 1u);
}

TEST(ServReplyHelpers, CompressHashIsFnv1a) {
  struct Case {
    const char *text;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL}, {"a", 0xaf63dc4c8601ec8cULL}, {"foobar", 0x85944171f73967e8ULL}};
  // The one-letter case checks a single XOR and multiplication; the longer text shows that the
  // value is carried from byte to byte.
  for (const Case &c : cases) {
    uint64_t hash = 0;
    EXPECT_EQ(kemoCompressHash(c.text, static_cast<uint32_t>(strlen(c.text)), &hash), 0);
    EXPECT_EQ(hash, c.hash) << c.text;
  }
  EXPECT_EQ(kemoCompressHash("a", 1, nullptr), -1);
}

TEST(ServReplyHelpers, PrintbufWritesSeventyBytesPerLine) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Lines captured by earlier tests are dropped so that the count of four below holds. The lock
    // is needed because the list is shared with the log sink.
    g_logLines.clear();
  }
  DBG_TestSetSyslogSink(logSink);
  // One byte more than a full line, the smallest size that forces a second line.
  std::vector<uint8_t> bytes(71);
  std::string first;
  for (size_t i = 0; i < bytes.size(); i++) {
    // The values run from a0 to e6 (160 + 70 = 230) without wrapping, so each byte is distinct and
    // two digits wide.
    bytes[i] = static_cast<uint8_t>(0xa0 + i);
    char hex[3];
    snprintf(hex, sizeof(hex), "%02x", bytes[i]);
    if (i < 70) {
      first += hex;
    }
  }
  kemoPrintbuf(bytes.data(), static_cast<uint32_t>(bytes.size()), "frame");
  DBG_TestSetSyslogSink(nullptr);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const std::string &line : g_logLines) {
      // Keeps only lines logged by kemoPrintbuf itself, so messages from other code do not disturb
      // the count.
      if (line.find("[kemoPrintbuf,") != std::string::npos) {
        lines.push_back(line);
      }
    }
  }
  // Begin, the 70-byte line, the 1-byte line and end.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("[frame begin]"), std::string::npos);
  EXPECT_NE(lines[1].find("[" + first + "]"), std::string::npos);
  // The brackets enclose the whole text, so this also shows that no digits of the longer previous
  // line were left behind.
  EXPECT_NE(lines[2].find("[e6]"), std::string::npos);
  EXPECT_NE(lines[3].find("[frame end]"), std::string::npos);
}

}  // namespace
