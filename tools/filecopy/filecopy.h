// Node file copies over the bus's authenticated TCP transport (platform
// configuration bus_transport = tcp): the client side that sends one file
// into a directory of a peer node or fetches one file of it, and the
// service that answers on each node. Both sides prove the cluster key with
// the channel.s handshake (syslib/seclink/seclink.h); every record is sealed. A
// file lands under a temporary name in its target directory and is renamed
// only once its length and checksum are checked. Format in README.md.
//
// Threads: the client calls run on the caller's thread. The service runs one
// accepting thread and one thread per connection (at most
// FILECOPY_MAX_CONNECTIONS); its lock guards the connection set and the
// logged refusals. No state outside a FileCopyServer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/seclink/seclink.h"

// Exit statuses of the copies (those of the scripts).
constexpr int FILECOPY_OK = 0;
constexpr int FILECOPY_FAILED = 1;     // refused, not found, broken connection, bad copy
constexpr int FILECOPY_TIMEOUT = 124;  // the time-out passed

constexpr size_t FILECOPY_PATH_MAX = 4095;  // bytes of a path on the wire
constexpr size_t FILECOPY_NAME_MAX = 200;   // a file name, so that its temporary name fits NAME_MAX
constexpr size_t FILECOPY_CHUNK = 64 * 1024;
constexpr uint32_t FILECOPY_TIMEOUT_MAX = 999999;  // seconds
constexpr size_t FILECOPY_MAX_CONNECTIONS = 16;
constexpr size_t FILECOPY_MAX_ROOTS = 4;

// What a node's copies need: its identity, every node's two addresses, the
// service's port and the cluster key, and the roots of the node's own tree
// (the only places the service reads or writes).
struct FileCopyConf {
  uint16_t nodeId = 0;
  ClusterNodeIpInfo addrs[PLATFORM_MAX_NODE_ID + 1] = {};
  uint16_t port = 0;
  uint8_t key[SECLINK_KEY_SIZE] = {};
  const char *roots[FILECOPY_MAX_ROOTS] = {"/QIR", "/tmp", "/startup_disk", nullptr};
  ~FileCopyConf();  // wipes the key
};

// From the process's platform configuration: node_id, node_addr_N (or the
// defaults), bus_port_base (the service listens at bus_port_base - 1) and
// bus_key_file (a file owned by this process's user, mode 0600). 0, or -1
// (logged) when bus_transport is not tcp or a value is missing.
int fileCopyConfLoad(FileCopyConf *conf);

// True when ip is one of node's addresses in conf (a FileCopyConf): the
// claim check of the service's side of the handshake.
bool fileCopyConfOwns(void *conf, uint16_t node, const char *ip);

// Sends localFile into remoteDir of the node that owns address, or fetches
// remoteFile of it into localDir, within timeoutSeconds (1 to
// FILECOPY_TIMEOUT_MAX) in all. FILECOPY_OK, FILECOPY_FAILED (logged) or
// FILECOPY_TIMEOUT.
int fileCopyPut(const FileCopyConf &conf, const char *address, const char *localFile, const char *remoteDir,
                uint32_t timeoutSeconds);
int fileCopyGet(const FileCopyConf &conf, const char *address, const char *remoteFile, const char *localDir,
                uint32_t timeoutSeconds);

// The service: listens on both of the node's addresses at conf.port (the
// conf must outlive it). Start gives 0, or -1 (logged) when it listens on
// neither address. Stop ends every connection (a copy in progress leaves
// no file) and joins every thread.
class FileCopyServer {
 public:
  explicit FileCopyServer(const FileCopyConf &conf);
  ~FileCopyServer();
  int start();
  void stop();
  struct State;

 private:
  State *m_state;
};

// ---- wire (the client, the service and their tests) --------------------------
constexpr uint32_t FILECOPY_MAGIC = 0x5043464Bu;  // "KFCP" in little-endian byte order
constexpr uint16_t FILECOPY_VERSION = 1;
constexpr uint16_t FILECOPY_OP_PUT = 1;
constexpr uint16_t FILECOPY_OP_GET = 2;
constexpr size_t FILECOPY_REQUEST_SIZE = 32;
constexpr size_t FILECOPY_REPLY_SIZE = 112;
constexpr size_t FILECOPY_REASON_MAX = 87;  // characters of a reply's reason
constexpr size_t FILECOPY_END_SIZE = 40;
constexpr uint16_t FILECOPY_STATUS_OK = 0;
constexpr uint16_t FILECOPY_STATUS_REFUSED = 1;
constexpr uint16_t FILECOPY_STATUS_FAILED = 2;

struct FileCopyRequest {
  uint16_t op;
  uint32_t timeoutSeconds;
  uint16_t pathLength;  // then the path (and for a put the name) in the next record
  uint16_t nameLength;
  uint64_t size;  // put: the file's length
  uint32_t mode;  // put: the file's permission bits
};
struct FileCopyReply {
  uint16_t status;
  uint64_t size;  // get: the file's length
  uint32_t mode;  // get: the file's permission bits
  char reason[FILECOPY_REASON_MAX + 1];
};
void fileCopyRequestEncode(const FileCopyRequest &r, uint8_t out[FILECOPY_REQUEST_SIZE]);
// nullptr when sound, else the reason.
const char *fileCopyRequestDecode(const uint8_t in[FILECOPY_REQUEST_SIZE], FileCopyRequest *r);
void fileCopyReplyEncode(const FileCopyReply &r, uint8_t out[FILECOPY_REPLY_SIZE]);
const char *fileCopyReplyDecode(const uint8_t in[FILECOPY_REPLY_SIZE], FileCopyReply *r);
// The end record: the length sent and the BLAKE2b-256 hash of the bytes.
void fileCopyEndEncode(uint64_t length, const uint8_t hash[32], uint8_t out[FILECOPY_END_SIZE]);
