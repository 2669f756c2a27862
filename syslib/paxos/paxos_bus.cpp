// The Paxos transport over the message bus (module 1037): sends each peer
// message as a report from this node's Paxos endpoint and hands received
// reports to the library. Sends run on the instances' worker threads, receipt
// on the bus's request threads; the only shared state is the atomic run flag,
// so no bus lock is ever held while the library runs.
#include "syslib/paxos/paxos_bus.h"
#include "syslib/slog/slog.h"

#include <atomic>
#include <cstring>

#include "syslib/cluster/cluster_info.h"
#include "syslib/paxos/paxos.h"
#include "syslib/paxos/paxos_transport.h"
#include "syslib/rpm/rpm.h"

namespace {

std::atomic<bool> s_running{false};
std::atomic<bool> s_registered{false};

// Peer messages are far below the bus's limit; a larger one is a fault.
constexpr uint32_t kMaxPeerMessage = 16u * 1024u * 1024u;

int32_t busSend(void *, uint8_t from, uint8_t to, const uint8_t *bytes, size_t length) {
  if (!s_running.load() || to >= PAXOS_MAX_NODES || length == 0 || length > kMaxPeerMessage) {
    return -1;
  }
  void *message = allocRemoteProcessMsg(static_cast<uint32_t>(length));
  if (message == nullptr) {
    return -1;
  }
  memcpy(message, bytes, length);
  RpmHead head{};
  head.srcNodeId = from;
  head.srcSid = PAXOS_PEER_SID;
  head.srcModuleId = PAXOS_PEER_MODULE;
  head.dstNodeId = to;
  head.dstSid = PAXOS_PEER_SID;
  head.dstModuleId = PAXOS_PEER_MODULE;
  head.opcode = PAXOS_BUS_OPCODE;
  head.length = static_cast<uint32_t>(length);
  head.flags = RPM_FLAG_ORDINARY;
  // A peer that is down refuses the report at once; the core resends later.
  return sendRemoteReportMsg(&head, message) == 0 ? 0 : -1;
}

// Only a report from another node's Paxos endpoint at the local site, to
// ours, is taken. The sender node comes from the bus's own head, never from
// the payload; the library drops a payload that claims another sender.
void busReceive(void *message) {
  RpmInfo info{};
  char site[RPM_SITE_NAME_LEN] = {};
  bool ok = s_running.load() && getRpmInfo(message, &info) == 0 &&
            getRPMSiteInfoFromRpmMsg(message, site) == 0 && strcmp(site, RPM_LOCAL_SITE) == 0 &&
            info.opcode == PAXOS_BUS_OPCODE && info.srcNodeId < PAXOS_MAX_NODES &&
            info.srcSid == PAXOS_PEER_SID && info.srcModuleId == PAXOS_PEER_MODULE &&
            info.dstSid == PAXOS_PEER_SID && info.dstModuleId == PAXOS_PEER_MODULE && info.length > 0;
  if (ok) {
    paxosTransportReceive(info.srcNodeId, static_cast<const uint8_t *>(message), info.length);
  }
  freeRemoteProcessMsg(message);
}

}  // namespace

int32_t paxosBusStart(void) {
  if (!s_registered.load()) {
    if (registerRPMHandleFuncByPID(RPM_MODULE_PAXOS, busReceive) != 0) {
      SLOG("paxos", LOG_ERR, "paxos bus: cannot register module %u on node %u", RPM_MODULE_PAXOS,
           getLocalNodeId());
      return -1;
    }
    s_registered.store(true);
  }
  s_running.store(true);
  PaxosTransport transport{busSend, nullptr};
  paxosSetTransport(&transport);
  return 0;
}

void paxosBusStop(void) {
  paxosSetTransport(nullptr);
  s_running.store(false);
}
