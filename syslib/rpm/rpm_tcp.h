// The bus between nodes over TCP (platform configuration bus_transport =
// tcp): the cluster key, the handshake that proves it both ways and derives
// the session keys, and the authenticated encryption of every frame. The
// codec and crypto functions are pure (any thread); the bus's use of them
// (listeners, connecting, accepting) is in rpm_tcp.cpp. Format in README.md.
// Not for use outside syslib/rpm (and its tests), except the blocking use of
// one connection at the end, which the file-copy program (tools/filecopy)
// shares with the bus so that both authenticate alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm_frame.h"

constexpr size_t RPM_TCP_KEY_SIZE = 32;    // the cluster key file holds exactly these bytes
constexpr size_t RPM_TCP_NONCE_SIZE = 32;  // fresh random bytes of each side's hello
constexpr size_t RPM_TCP_HELLO_SIZE = 40;
constexpr size_t RPM_TCP_PROOF_SIZE = 32;
constexpr size_t RPM_TCP_TAG_SIZE = 16;
constexpr size_t RPM_TCP_TRANSCRIPT_SIZE = 2 * RPM_TCP_HELLO_SIZE;
// A frame's head on the wire: the sealed 120-byte head and its tag.
constexpr size_t RPM_TCP_HEAD_WIRE_SIZE = RPM_FRAME_HEAD_SIZE + RPM_TCP_TAG_SIZE;
constexpr uint32_t RPM_TCP_HELLO_MAGIC = 0x5043544Bu;  // "KTCP" in little-endian byte order
constexpr uint16_t RPM_TCP_VERSION = 1;

// What each side says first: who it is and its fresh nonce.
struct RpmTcpHello {
  uint16_t nodeId;
  uint8_t nonce[RPM_TCP_NONCE_SIZE];
};

void rpmTcpHelloEncode(const RpmTcpHello &hello, uint8_t out[RPM_TCP_HELLO_SIZE]);
// nullptr when the hello is sound (magic, version, zero bytes, node 0-7),
// else the reason.
const char *rpmTcpHelloDecode(const uint8_t in[RPM_TCP_HELLO_SIZE], RpmTcpHello *hello);

// The proof that one side (client: the one that connected) holds the key:
// a keyed hash of the transcript (client hello, then server hello).
void rpmTcpProof(const uint8_t key[RPM_TCP_KEY_SIZE], bool client,
                 const uint8_t transcript[RPM_TCP_TRANSCRIPT_SIZE], uint8_t out[RPM_TCP_PROOF_SIZE]);
// True when proof is the given side's proof (constant time).
bool rpmTcpProofValid(const uint8_t key[RPM_TCP_KEY_SIZE], bool client,
                      const uint8_t transcript[RPM_TCP_TRANSCRIPT_SIZE],
                      const uint8_t proof[RPM_TCP_PROOF_SIZE]);

// One direction-pair of an authenticated connection.
struct RpmTcpSession {
  enum class Stage { AwaitHello, AwaitProof, Open };
  Stage stage = Stage::AwaitHello;   // accepted connections; outbound ones start Open
  uint16_t peerNode = 0;             // the node the peer proved to be
  char peerIp[16] = {};              // dotted address the connection came from or went to
  uint64_t handshakeDeadlineMs = 0;  // accepted connections: closed when not Open by then
  uint8_t transcript[RPM_TCP_TRANSCRIPT_SIZE] = {};
  uint8_t sendKey[RPM_TCP_KEY_SIZE] = {};
  uint8_t recvKey[RPM_TCP_KEY_SIZE] = {};
  uint64_t sendCount = 0;              // nonce of the next record sealed
  uint64_t recvCount = 0;              // nonce of the next record opened
  uint8_t tag[RPM_TCP_TAG_SIZE] = {};  // read state: the tag of the payload being read
  uint32_t tagHave = 0;
  ~RpmTcpSession();  // wipes the keys
};

// Derives the session's two keys from the cluster key and the transcript.
void rpmTcpSessionKeys(const uint8_t key[RPM_TCP_KEY_SIZE], bool client, RpmTcpSession *s);
// Seals length bytes of in into out (may be in) with the next send nonce.
void rpmTcpSeal(RpmTcpSession *s, const uint8_t *in, size_t length, uint8_t *out,
                uint8_t tag[RPM_TCP_TAG_SIZE]);
// Opens length bytes in place with the next receive nonce. False when the
// record is not the next one the peer sealed (altered, replayed, reordered).
bool rpmTcpOpen(RpmTcpSession *s, uint8_t *bytes, size_t length, const uint8_t tag[RPM_TCP_TAG_SIZE]);

// Reads the cluster key: a regular file (not a link) owned by uid with no
// bits for group or others, exactly RPM_TCP_KEY_SIZE bytes. 0, or -1 (logged
// with the path, never the contents).
int rpmTcpLoadKey(const char *path, uint32_t uid, uint8_t key[RPM_TCP_KEY_SIZE]);

// ---- blocking use of one connection (bus senders, file copies) ---------------
// Deadlines are on rpmTcpMonoMs(); every call gives up at its deadline
// (errno ETIMEDOUT).
uint64_t rpmTcpMonoMs();
bool rpmTcpSendAll(int fd, const uint8_t *p, size_t n, uint64_t deadlineMs);
bool rpmTcpRecvAll(int fd, uint8_t *p, size_t n, uint64_t deadlineMs);
void rpmTcpSetNoDelay(int fd);
// A non-blocking listening socket on ip:port. The descriptor, or -1 (errno).
int rpmTcpListen(const char *ip, uint16_t port);
// A connection from ourIp to peerIp:port, made by deadlineMs. The socket
// (non-blocking), or -1 with *why set and *err an errno value (0: none).
int rpmTcpDial(const char *ourIp, const char *peerIp, uint16_t port, uint64_t deadlineMs, const char **why,
               int *err);

// The two addresses of a node: 0, or -1 for a node that has none.
using RpmTcpNodeAddrs = int (*)(void *ctx, uint16_t node, ClusterNodeIpInfo *ips);
// The cluster information's addresses (getClusterNodeIpInfoByNid).
int rpmTcpClusterAddrs(void *ctx, uint16_t node, ClusterNodeIpInfo *ips);
// Decodes a peer's hello and checks that the node it claims owns peerIp.
// nullptr when it does, else the reason.
const char *rpmTcpCheckClaim(const uint8_t hello[RPM_TCP_HELLO_SIZE], const char *peerIp,
                             RpmTcpNodeAddrs addrs, void *ctx, RpmTcpHello *theirs);

// The client's side of the handshake: our hello as ourNode, the peer's hello
// (it must be wantNode), our proof, the peer's proof. 0 with the session
// open, or -1 with *why set.
int rpmTcpClientHandshake(int fd, const uint8_t key[RPM_TCP_KEY_SIZE], uint16_t ourNode, uint16_t wantNode,
                          uint64_t deadlineMs, RpmTcpSession *s, const char **why);
// The server's side, blocking (the bus's I/O thread runs the same steps as
// input arrives): the claim checked against s->peerIp, our hello, the
// client's proof checked before ours is sent. 0 with the session open and
// s->peerNode set, or -1 with *why set.
int rpmTcpServerHandshake(int fd, const uint8_t key[RPM_TCP_KEY_SIZE], uint16_t ourNode,
                          RpmTcpNodeAddrs addrs, void *ctx, uint64_t deadlineMs, RpmTcpSession *s,
                          const char **why);

// One sealed record of length bytes and its tag (scratch: length bytes for
// the sealed copy; may be bytes, which it then overwrites).
bool rpmTcpSendSealed(int fd, RpmTcpSession *s, const uint8_t *bytes, size_t length, uint8_t *scratch,
                      uint64_t deadlineMs);
// Reads and opens the next record of exactly length bytes in place. False on
// a time-out, a closed connection or a record that does not open.
bool rpmTcpRecvSealed(int fd, RpmTcpSession *s, uint8_t *bytes, size_t length, uint64_t deadlineMs);
