// The authenticated channel between the machines of a cluster (the bus
// between nodes, the file copies, the cluster monitor's link): the cluster
// key, the handshake that proves it both ways and derives the session keys,
// the authenticated encryption of every record, and the blocking use of one
// TCP connection. The codec and crypto functions are pure (any thread); the
// blocking ones run on the caller's thread on the caller's socket and
// session. Format in README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

constexpr uint16_t SECLINK_MAX_NODE_ID = 7;  // node ids 0-7
// The id in the hello of a party that is not a node (the cluster monitor
// daemon): owns no node's address, so no node's claim check passes it.
constexpr uint16_t SECLINK_NO_NODE = 0xFFFF;
constexpr size_t SECLINK_IP_STR_SIZE = 16;  // one dotted IPv4 address with its NUL
constexpr size_t SECLINK_KEY_SIZE = 32;     // the cluster key file holds exactly these bytes
constexpr size_t SECLINK_NONCE_SIZE = 32;   // fresh random bytes of each side's hello
constexpr size_t SECLINK_HELLO_SIZE = 40;
constexpr size_t SECLINK_PROOF_SIZE = 32;
constexpr size_t SECLINK_TAG_SIZE = 16;
constexpr size_t SECLINK_TRANSCRIPT_SIZE = 2 * SECLINK_HELLO_SIZE;
constexpr uint32_t SECLINK_HELLO_MAGIC = 0x5043544Bu;  // "KTCP" in little-endian byte order
constexpr uint16_t SECLINK_VERSION = 1;

// What each side says first: who it is and its fresh nonce.
struct SecLinkHello {
  uint16_t nodeId;
  uint8_t nonce[SECLINK_NONCE_SIZE];
};

void secLinkHelloEncode(const SecLinkHello &hello, uint8_t out[SECLINK_HELLO_SIZE]);
// nullptr when the hello is sound (magic, version, node 0-7 or
// SECLINK_NO_NODE), else the reason.
const char *secLinkHelloDecode(const uint8_t in[SECLINK_HELLO_SIZE], SecLinkHello *hello);

// The proof that one side (client: the one that connected) holds the key:
// a keyed hash of the transcript (client hello, then server hello).
void secLinkProof(const uint8_t key[SECLINK_KEY_SIZE], bool client,
                  const uint8_t transcript[SECLINK_TRANSCRIPT_SIZE], uint8_t out[SECLINK_PROOF_SIZE]);
// True when proof is the given side's proof (constant time).
bool secLinkProofValid(const uint8_t key[SECLINK_KEY_SIZE], bool client,
                       const uint8_t transcript[SECLINK_TRANSCRIPT_SIZE],
                       const uint8_t proof[SECLINK_PROOF_SIZE]);

// One direction-pair of an authenticated connection.
struct SecLinkSession {
  enum class Stage { AwaitHello, AwaitProof, Open };
  Stage stage = Stage::AwaitHello;        // accepted connections; outbound ones start Open
  uint16_t peerNode = 0;                  // the node the peer proved to be
  char peerIp[SECLINK_IP_STR_SIZE] = {};  // dotted address the connection came from or went to
  uint64_t handshakeDeadlineMs = 0;       // accepted connections: closed when not Open by then
  uint8_t transcript[SECLINK_TRANSCRIPT_SIZE] = {};
  uint8_t sendKey[SECLINK_KEY_SIZE] = {};
  uint8_t recvKey[SECLINK_KEY_SIZE] = {};
  uint64_t sendCount = 0;              // nonce of the next record sealed
  uint64_t recvCount = 0;              // nonce of the next record opened
  uint8_t tag[SECLINK_TAG_SIZE] = {};  // read state: the tag of the payload being read
  uint32_t tagHave = 0;
  ~SecLinkSession();  // wipes the keys
};

// Derives the session's two keys from the cluster key and the transcript.
void secLinkSessionKeys(const uint8_t key[SECLINK_KEY_SIZE], bool client, SecLinkSession *s);
// Seals length bytes of in into out (may be in) with the next send nonce.
void secLinkSeal(SecLinkSession *s, const uint8_t *in, size_t length, uint8_t *out,
                 uint8_t tag[SECLINK_TAG_SIZE]);
// Opens length bytes in place with the next receive nonce. False when the
// record is not the next one the peer sealed (altered, replayed, reordered).
bool secLinkOpen(SecLinkSession *s, uint8_t *bytes, size_t length, const uint8_t tag[SECLINK_TAG_SIZE]);

// Reads the cluster key: a regular file (not a link) owned by uid with no
// bits for group or others, exactly SECLINK_KEY_SIZE bytes. 0, or -1 (logged
// with the path, never the contents).
int secLinkLoadKey(const char *path, uint32_t uid, uint8_t key[SECLINK_KEY_SIZE]);

// ---- blocking use of one connection (bus senders, file copies) ---------------
// Deadlines are on secLinkMonoMs(); every call gives up at its deadline
// (errno ETIMEDOUT).
uint64_t secLinkMonoMs();
bool secLinkSendAll(int fd, const uint8_t *p, size_t n, uint64_t deadlineMs);
bool secLinkRecvAll(int fd, uint8_t *p, size_t n, uint64_t deadlineMs);
void secLinkSetNoDelay(int fd);
// A non-blocking listening socket on ip:port. The descriptor, or -1 (errno).
int secLinkListen(const char *ip, uint16_t port);
// A connection from ourIp to peerIp:port, made by deadlineMs. The socket
// (non-blocking), or -1 with *why set and *err an errno value (0: none).
int secLinkDial(const char *ourIp, const char *peerIp, uint16_t port, uint64_t deadlineMs, const char **why,
                int *err);

// True when ip (dotted) is one of node's addresses.
using SecLinkOwnsAddr = bool (*)(void *ctx, uint16_t node, const char *ip);
// Decodes a peer's hello and checks that the node it claims owns peerIp.
// nullptr when it does, else the reason.
const char *secLinkCheckClaim(const uint8_t hello[SECLINK_HELLO_SIZE], const char *peerIp,
                              SecLinkOwnsAddr owns, void *ctx, SecLinkHello *theirs);

// The client's side of the handshake: our hello as ourNode, the peer's hello
// (it must be wantNode), our proof, the peer's proof. 0 with the session
// open, or -1 with *why set.
int secLinkClientHandshake(int fd, const uint8_t key[SECLINK_KEY_SIZE], uint16_t ourNode, uint16_t wantNode,
                           uint64_t deadlineMs, SecLinkSession *s, const char **why);
// The server's side, blocking (the bus's I/O thread runs the same steps as
// input arrives): the claim checked against s->peerIp, our hello, the
// client's proof checked before ours is sent. 0 with the session open and
// s->peerNode set, or -1 with *why set.
int secLinkServerHandshake(int fd, const uint8_t key[SECLINK_KEY_SIZE], uint16_t ourNode,
                           SecLinkOwnsAddr owns, void *ctx, uint64_t deadlineMs, SecLinkSession *s,
                           const char **why);

// The server's side step by step, as input arrives (an event loop's
// accepted connection, s->stage AwaitHello and s->peerIp set): avail bytes
// of input so far. 1 with *used bytes taken and *outLength bytes of out to
// send at once (the stage advanced; Open after the client's proof), 0 when
// more input is needed, -1 refused with *why (the claim does not fit
// s->peerIp, the proof does not check; s->peerNode is the claimed node
// once the hello decoded).
int secLinkServerStep(SecLinkSession *s, const uint8_t key[SECLINK_KEY_SIZE], uint16_t ourNode,
                      SecLinkOwnsAddr owns, void *ctx, const uint8_t *bytes, size_t avail, size_t *used,
                      uint8_t out[SECLINK_HELLO_SIZE], size_t *outLength, const char **why);

// One sealed record of length bytes and its tag (scratch: length bytes for
// the sealed copy; may be bytes, which it then overwrites).
bool secLinkSendSealed(int fd, SecLinkSession *s, const uint8_t *bytes, size_t length, uint8_t *scratch,
                       uint64_t deadlineMs);
// Reads and opens the next record of exactly length bytes in place. False on
// a time-out, a closed connection or a record that does not open.
bool secLinkRecvSealed(int fd, SecLinkSession *s, uint8_t *bytes, size_t length, uint64_t deadlineMs);

// Which refusals were logged when, so that a peer that keeps retrying (a
// node started with another key) does not flood the log: one line a minute
// per address and reason. At most 256 remembered (then forgotten at once).
// The owner's thread or lock guards it.
struct SecLinkRefusals {
  std::map<std::string, uint64_t> lastMs;  // "address|reason" -> when logged
};
// True when the refusal of address for reason is to be logged now.
bool secLinkRefusalFirst(SecLinkRefusals *r, const char *address, const char *reason);
