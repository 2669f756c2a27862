// Subscription registry and the publication service's queues: which client
// process subscribes to which table of which database, with each
// subscriber's versions; the record of one publication to one subscriber
// (PubContext) and of one committed version (PubJob); the two publish queues
// and the two retry queues with their semaphores; the log source the
// publication reads versions from. Registry calls need g_pubMutex held by the
// caller (init and exit excepted, which run on the init thread); queues are
// safe for any number of producers and have one consumer thread each.
#pragma once

#include <cstdint>
#include <list>

#include "messaging/pub_payload.h"

constexpr uint32_t PUB_TABLE_NAME_SIZE = 64;
constexpr uint16_t PUB_UNBLOCK_SID = 1;  // subscribers of this sid retry on the unblock queue
constexpr int16_t PUB_SUB_IDLE = 0;
constexpr int16_t PUB_SUB_PUBLISHING = 1;
constexpr uint32_t PUB_QUEUE_SIZE = 1024;
constexpr uint32_t PUB_UNBLOCK_QUEUE_SIZE = 1024;
constexpr uint32_t PUB_RETRY_QUEUE_SIZE = 60000;
constexpr uint32_t PUB_UNBLOCK_RETRY_QUEUE_SIZE = 20000;

// One client process subscribed to a table; (site, nodeId, sid) identify it.
struct RegSubEntry {
  char site[SUB_SITE_SIZE];
  uint16_t nodeId;
  uint16_t sid;
  uint64_t relPubVersion;     // last version the client confirmed
  uint64_t virPubVersion;     // last version the server finished with for it
  uint64_t syncSkipCount;     // database versions in a row that did not touch the table
  int16_t status;             // PUB_SUB_IDLE or PUB_SUB_PUBLISHING
  uint64_t epoch;             // clock value of its last registration
  uint64_t failRounds;        // steps in a row that did not move it on (its back-off count)
  uint64_t undecodableTries;  // reads in a row of a log entry that could not be decoded
};

struct SubTableEntry {
  char tableName[PUB_TABLE_NAME_SIZE];
  std::list<RegSubEntry> subscribers;  // creation order
};

struct SubDbEntry {
  int32_t dbId;
  uint64_t lastPubVersion;          // last log version that went through publication
  std::list<SubTableEntry> tables;  // creation order
};

// One publication, catch-up step or version notice for one subscriber;
// allocated with allocKemoMem (the messaging layer frees a context it cannot
// hand back with freeKemoMemSub). One holder at a time.
struct PubContext {
  char site[SUB_SITE_SIZE];
  uint16_t nodeId;
  uint16_t sid;
  int32_t dbId;
  char tableName[PUB_TABLE_NAME_SIZE];
  uint64_t needVersion;
  uint64_t epoch;
  uint64_t retryCount;
};
static_assert(sizeof(PubContext) == 128, "PubContext is 128 bytes");

// One committed version waiting for publication; data is an owned copy of
// the write request as stored in the database's log.
struct PubJob {
  int32_t dbId;
  uint32_t size;
  uint64_t version;
  void *data;
};

// ---- registry life (init thread) ----
int32_t kemoInitSubRegister(void);
int32_t kemoExitSubRegister(void);

// ---- registry (g_pubMutex held) ----
// Get or create; null when memory runs out. An existing entry keeps its
// lastPubVersion.
SubDbEntry *kemoGetSubMgDbInfoByDbid(int32_t dbId, uint64_t lastPubVersion);
SubTableEntry *kemoGetSubMgTabInfoByTab(SubDbEntry *dbEntry, const char *tableName);
// 0 (new, or re-registered in place when first), 11 (already registered and
// not first: nothing changes) or -1. subInfo.site must be set.
int32_t kemoAddRegSubInfo(SubTableEntry *tableEntry, const SubInfo *subInfo, bool first);
SubDbEntry *kemoFindSubMgDbInfoByDbid(int32_t dbId);
SubTableEntry *kemoFindSubMgTabInfoByTab(SubDbEntry *dbEntry, const char *tableName);
RegSubEntry *kemoFindSubInfobySid(SubTableEntry *tableEntry, uint16_t nodeId, uint16_t sid, const char *site);
// The context's subscriber, or null (logged at the first missing level).
RegSubEntry *kemoProcessConInfoFromSubInfo(const PubContext *context);
// Removals; each prunes a table entry left without subscribers and a
// database entry left without tables.
void kemoDelRegSubInfo(SubDbEntry *dbEntry, SubTableEntry *tableEntry, uint16_t nodeId, uint16_t sid,
                       const char *site);
void kemoDelRegSubInfoByTable(SubDbEntry *dbEntry, SubTableEntry *tableEntry);
void kemoDelSubRegister(const char *site, uint16_t nodeId, uint16_t sid);
void kemoDelSubRegisterOfDb(const char *site, uint16_t nodeId, uint16_t sid, int32_t dbId);
// Subscriber state.
bool isRegSubPublishing(const RegSubEntry *subscriber);
void setRegSubStatus(RegSubEntry *subscriber, int16_t status);
void setRegSubStatusByContext(const PubContext *context, int16_t status);
void setKemoRegVirVers(RegSubEntry *subscriber, uint64_t version);
// A clock value above every one given before.
void createRegSubEpoch(uint64_t *epoch);

// ---- contexts ----
PubContext *kemoCreatePubContext(const RegSubEntry *subscriber, uint64_t version, int32_t dbId,
                                 const char *tableName);
void kemoFreeContextOfPubAck(PubContext *context);

// ---- publish queues (init rows 1) ----
int32_t initServPubQueue(void);
int32_t exitServPubQueue(void);  // frees the jobs still queued
// 0, or -1 with the job and its data freed.
int32_t addPubContextToBlockPubQueue(PubJob *job);
int32_t addPubContextToUnBlockPubQueue(PubJob *job);
PubJob *fetchPubContextFromPubQueue(void);
PubJob *fetchPubContextFromUnBlockPubQueue(void);
// Semaphore waits; 0 after a post, -1 on an error other than EINTR.
int32_t waitPubQueueSem(void);
int32_t waitUnBlockPubQueueSem(void);
void postPubQueueSems(void);  // wakes both publish threads (stop)
bool isUnBolckDbInPub(int32_t dbId);
void freePubJob(PubJob *job);

// ---- retry queues (init row 2) ----
int32_t initServRetryPubQueue(void);
int32_t exitServRetryPubQueue(void);  // frees the contexts still queued
// 0, or -1 with the context still the caller's.
int32_t addContextToRetryPubQueue(PubContext *context);
PubContext *fetchContextMgFromRetryPubQueue(void);
PubContext *fetchContextMgFromUnblockRetryPubQueue(void);
int32_t waitRetryPubQueueSem(void);
int32_t waitUnblockRetryPubQueueSem(void);
void postRetryQueueSems(void);  // wakes both retry threads (stop)

// ---- the database log ----
// Reads of a database's Paxos log and versions, through the database's
// instance. readLog: 0 with *data (released with freeLog) or the log's code
// (119: no longer held). maxVersion: highest decided version; applied: the
// version the database file holds. 0 / -1.
struct PubLogSource {
  int32_t (*readLog)(int32_t dbId, uint64_t version, void **data, uint32_t *length);
  void (*freeLog)(void *data);
  int32_t (*maxVersion)(int32_t dbId, uint64_t *version);
  int32_t (*appliedVersion)(int32_t dbId, uint64_t *version);
};
const PubLogSource &pubLogSource(void);
constexpr int32_t PUB_LOG_TRIMMED = 119;

// Version 0 is "nothing yet"; kemoGetPaxosVersion is maxVersion.
int32_t kemoGetPaxosVersion(int32_t dbId, uint64_t *version);

#ifdef KEMO_TEST_HOOKS
// Replaces the log source (null: the databases' Paxos instances).
void pubTestSetLogSource(const PubLogSource *source);
// Elements held by the block and the unblock retry queue.
uint32_t pubTestRetryQueueCount(bool block);
// Replaces the queue sizes used by the next init (0: the built-in ones).
void pubTestSetQueueSizes(uint32_t pub, uint32_t retry);
#endif
