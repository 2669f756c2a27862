// Test support for tests that run start flows in one process: a stand-in of
// the rest of the cluster for the version synchronisation. A report of this
// node is answered in the process, as the bus would: on the master every
// other node of the node map reports the same versions, and every report is
// decided by the real decision; on any other role the stand-in master finds
// every database in sync. The loop's pause is skipped. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/cls_info.h"
#include "state/serv_state.h"
#include "syslib/cluster/cluster_info.h"
#include "transaction/snapshot_sync.h"

namespace snapshottest {

inline int32_t answerAsAgreeingCluster(uint16_t master, ArchiveObj *report, SyncContext *context) {
  (void)master;
  bool isMaster = getKemoServRole() == KEMO_SERV_MASTER_ROLE;
  uint8_t nodes[CLUSTER_NODE_BITMAP_SIZE] = {};
  (void)getKemoClsNodeMap(nodes);
  ArchiveObj *reply = createArchiveObj();
  std::vector<std::string> names;
  names.reserve(64);
  uint64_t opcode = 0;
  while (IArchiveStartObjOper(report, &opcode) == 0) {
    SyncDbInfo request{};
    EXPECT_EQ(getSyncDBInfoFromArch(report, &request), 0);
    SyncNodeInfo answer{KEMO_SNAPSHOT_RESULT_SYNCED, 0xFFFF, request.dbName};
    if (isMaster) {
      for (uint16_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
        if (node == request.nodeId || checkNodeBitmap(nodes, node) != 1) continue;
        SyncDbInfo peer = request;
        peer.nodeId = node;
        SyncNodeInfo ignored{};
        decideSyncSnapshotReport(node, &peer, &ignored);
      }
      decideSyncSnapshotReport(request.nodeId, &request, &answer);
    }
    names.emplace_back(answer.dbName);
    answer.dbName = names.back().c_str();
    EXPECT_EQ(addSyncNodeInfoToArch(reply, &answer), 0);
  }
  (void)procSyncSnapshotAck(0, reply, context);
  return 0;
}

inline void skipPause(uint32_t) {}

// Installs (true) or removes (false) the stand-in.
inline void setAgreeingCluster(bool on) {
  snapshotSyncTestSetSend(on ? answerAsAgreeingCluster : nullptr);
  snapshotSyncTestSetSleep(on ? skipPause : nullptr);
}

}  // namespace snapshottest
