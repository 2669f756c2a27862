// Multi-node tasks of the master (import, configuration restore): a fixed
// table of actions run in order; each action sends one command to a set of
// nodes (or to this server) and the task moves on when every child of the
// action is accounted for. The task lives on the master from its request to
// its answer. Threads: the DB management thread starts a task; the bus's
// completion threads report children and move it on. Each task has its own
// mutex: the counters, the results and the decision that an action is
// complete are taken under it, so exactly one report moves the task on.
#pragma once

#include <cstdint>
#include <mutex>

#include "messaging/serv_reply.h"
#include "syslib/archive/archive.h"

constexpr uint32_t IMPORT_NODE_RESULT_NUM = 288;
constexpr uint32_t IMPORT_ACTION_NAME_SIZE = 132;
constexpr uint32_t IMPORT_ACTION_NONE = 0xFFFFFFFF;

struct ImportTask;

// One row of an action table: action starts the step (0, or non-zero when
// it could not start: the task then ends as after a failed step); done
// decides, once every child is accounted for, whether the task goes on (0).
struct ImportAction {
  uint32_t actionId;
  char name[IMPORT_ACTION_NAME_SIZE];
  int32_t (*action)(ImportTask *task);
  int32_t (*done)(ImportTask *task);
};

// Action ids of the rows.
constexpr uint32_t IMPORT_ACTION_FETCH = 0;
constexpr uint32_t IMPORT_ACTION_WRITE_LOG = 2;
constexpr uint32_t IMPORT_ACTION_DIRTY_FLAG = 4;
constexpr uint32_t IMPORT_ACTION_OVER = 5;
constexpr uint32_t IMPORT_ACTION_RESTART = 6;
constexpr uint32_t IMPORT_ACTION_LOCK = 7;
constexpr uint32_t IMPORT_ACTION_UNLOCK = 8;
constexpr uint32_t IMPORT_ACTION_STOP = 9;

struct ImportTask {
  std::mutex lock;  // guards every field below that changes after the start
  uint32_t pos = 0;
  int32_t result = 0;
  uint32_t childNum = 0;
  uint32_t doneNum = 0;
  int32_t nodeResult[IMPORT_NODE_RESULT_NUM] = {};
  const ImportAction *actions = nullptr;
  uint32_t actionNum = 0;
  void *clientMsg = nullptr;                  // answered when the task ends
  uint64_t clientOpcode = 0;                  // opcode of that answer
  ArchiveObj *cmdArchive = nullptr;           // the command sent to the nodes; freed with the task
  bool starting = false;                      // the current action is still sending
  bool decided = false;                       // the current action's outcome is taken
  bool locked = false;                        // "lock import" succeeded: its unlock row must run
  void (*onEnd)(ImportTask *task) = nullptr;  // called once, just before the task is freed
  // The nodes of the task's node commands (bitmap of nodes 0-7) and their
  // count; null: importWorkNodes.
  uint32_t (*nodes)(uint8_t *bitmap, uint32_t size) = nullptr;
  uint32_t ackTimeout = 0;  // seconds the node commands wait for their acknowledgements; 0: by opcode
};

// Runs row 0 of the task's table. 0 once it started (the task then owns its
// message and archive and ends by itself); non-zero when row 0 could not
// start: nothing was sent, the caller still owns the task.
int32_t beginImportAction(ImportTask *task);
// Moves to the next row and starts it.
void excuteNextImportAction(ImportTask *task);
// Accounts for one child of the current action with its result (node id
// outside the table: not stored); moves the task on when it was the last.
void reportImportChild(ImportTask *task, uint32_t nodeId, int32_t result);
// Answers the client with the task result, runs onEnd, frees the task and
// removes the import directory.
void endImportAction(ImportTask *task);
// Frees the task and its archive (not the client's message).
void destoryImportTask(ImportTask *task);
// Sends cmdArchive with opcode to every node of the task's node set (the
// working nodes unless the task names its own) with procImportActionAck;
// a failed send counts as a child done with the send's error. 0 once the
// loop ran; -1 when the nodes cannot be counted (nothing sent).
int32_t notifyImportTaskToKemoServ(ImportTask *task, uint64_t opcode);
// Sends cmdArchive with opcode to this node's server as the one child.
int32_t notifyImportTaskToSelf(ImportTask *task, uint64_t opcode);
// Acknowledgement of a node command: item 3 node id, item 4 result.
int32_t procImportActionAck(int32_t status, ArchiveObj *archive, void *task);
int32_t defaultTaskAcitonDone(ImportTask *task);
int32_t notifyImportActionOver(ImportTask *task);

// Sends archive with opcode to node's server with callback (the test seam
// of importTaskTestSetSend, else the bus: the default acknowledgement
// time-out, 90 s for the transfer commands 57 and 81, 60 s for the restart
// 60 with its retries); 0 once sent.
int32_t sendImportCmd(uint16_t node, ArchiveObj *archive, uint64_t opcode, KemoAckCallback callback,
                      void *userData);

// The nodes that hold disk databases (bitmap of nodes 0-7) and their count.
uint32_t importWorkNodes(uint8_t *bitmap, uint32_t size);
// Every node of the node map and their count (0 when it cannot be read).
uint32_t importMapNodes(uint8_t *bitmap, uint32_t size);

#ifdef KEMO_TEST_HOOKS
// Replaces the send to a node's server (null: the bus).
void importTaskTestSetSend(int32_t (*send)(uint16_t node, ArchiveObj *archive, uint64_t opcode,
                                           KemoAckCallback callback, void *userData));
// Replaces the answer to the client (null: servReplyProcessResult).
void importTaskTestSetReply(void (*reply)(int32_t result, void *message, uint64_t opcode));
#endif
