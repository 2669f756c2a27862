// The authenticated channel between the machines of a cluster: the cluster
// key, the hello/proof handshake that proves it both ways and derives the
// session keys, the authenticated encryption of each record, and the
// blocking use of one TCP connection (dialing from our own address,
// listening, both sides of the handshake, sealed records). The bus between
// nodes, the file copies and the cluster monitor's link all use it, so that
// they authenticate alike. No state of its own: every function runs on the
// caller's thread, on the caller's session. Format in README.md.
#include "syslib/seclink/seclink.h"

#include "syslib/seclink/seclink_le.h"
#include "syslib/slog/slog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Turns one shared cluster key and two exchanged hellos into a session that seals and opens
// records in strict order. The hellos fill the session's transcript, the client's half first.
// Keyed hashes of that transcript serve as the proof of each side, and once the proofs hold
// secLinkSessionKeys derives a key per direction and zeroes the counters. The blocking handshakes
// and an event loop's use of secLinkServerStep end in the same session state. Socket calls try
// first and fall back to waitFd, bounded by a monotonic deadline, when the socket would block.
constexpr const char *kLabelClient = "kemo-bus proof client";
constexpr const char *kLabelServer = "kemo-bus proof server";
// All four labels differ, so the same key and transcript give four unrelated hashes: a proof seen
// on the wire reveals neither session key, and one side's proof cannot be sent back as the
// other's.
constexpr const char *kLabelC2S = "kemo-bus key client to server";
constexpr const char *kLabelS2C = "kemo-bus key server to client";

// A keyed hash of label and transcript.
void keyedHash(const uint8_t key[SECLINK_KEY_SIZE], const char *label, const uint8_t *transcript,
               uint8_t out[32]) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key, SECLINK_KEY_SIZE, 32);
  // The + 1 hashes the label's NUL as well, which marks where the label ends and the transcript
  // begins.
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t *>(label), strlen(label) + 1);
  crypto_generichash_update(&st, transcript, SECLINK_TRANSCRIPT_SIZE);
  crypto_generichash_final(&st, out, 32);
  sodium_memzero(&st, sizeof(st));
}

// Spreads the record count over the first eight nonce bytes, low byte first, and leaves the last
// four zero: count 258 (0x102) gives 02 01 00 and so on. Both ends must build it identically or no
// record opens.
void counterNonce(uint64_t count, uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12, "96-bit nonce");
  memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
  for (int i = 0; i < 8; i++) {
    nonce[i] = static_cast<uint8_t>(count >> (8 * i));
  }
}

}  // namespace

// ---- codec and crypto --------------------------------------------------------
// Hello: u32 magic, u16 version, u16 node, 32 nonce bytes.
void secLinkHelloEncode(const SecLinkHello &hello, uint8_t out[SECLINK_HELLO_SIZE]) {
  // Magic and version come from the constants, so the caller supplies just the id and nonce. The
  // offsets 0, 4, 6 and 8 plus 32 nonce bytes make up the 40 of SECLINK_HELLO_SIZE.
  lePut32(out, SECLINK_HELLO_MAGIC);
  lePut16(out + 4, SECLINK_VERSION);
  lePut16(out + 6, hello.nodeId);
  memcpy(out + 8, hello.nonce, SECLINK_NONCE_SIZE);
}

const char *secLinkHelloDecode(const uint8_t in[SECLINK_HELLO_SIZE], SecLinkHello *hello) {
  if (leGet32(in) != SECLINK_HELLO_MAGIC) {
    return "not a bus hello";
  }
  if (leGet16(in + 4) != SECLINK_VERSION) {
    return "unknown handshake version";
  }
  // The id is stored before its range check, so a caller can still name the claimed node after
  // that refusal. The nonce is copied only on success, and a wrong magic or version leaves hello
  // untouched.
  hello->nodeId = leGet16(in + 6);
  if (hello->nodeId > SECLINK_MAX_NODE_ID && hello->nodeId != SECLINK_NO_NODE) {
    return "node id out of range";
  }
  memcpy(hello->nonce, in + 8, SECLINK_NONCE_SIZE);
  return nullptr;
}

// The client flag names whose proof is computed, not who is calling: a server passes true to work
// out what the client must have sent.
void secLinkProof(const uint8_t key[SECLINK_KEY_SIZE], bool client,
                  const uint8_t transcript[SECLINK_TRANSCRIPT_SIZE], uint8_t out[SECLINK_PROOF_SIZE]) {
  keyedHash(key, client ? kLabelClient : kLabelServer, transcript, out);
}

bool secLinkProofValid(const uint8_t key[SECLINK_KEY_SIZE], bool client,
                       const uint8_t transcript[SECLINK_TRANSCRIPT_SIZE],
                       const uint8_t proof[SECLINK_PROOF_SIZE]) {
  uint8_t want[SECLINK_PROOF_SIZE];
  secLinkProof(key, client, transcript, want);
  // sodium_memcmp takes the same time wherever the first difference lies; memcmp could reveal how
  // many leading bytes of a guess were right.
  bool ok = sodium_memcmp(want, proof, SECLINK_PROOF_SIZE) == 0;
  sodium_memzero(want, sizeof(want));
  return ok;
}

SecLinkSession::~SecLinkSession() {
  sodium_memzero(sendKey, sizeof(sendKey));
  sodium_memzero(recvKey, sizeof(recvKey));
}

// Needs both halves of s->transcript in place. The labels are swapped between the two sides, so
// the client's sendKey equals the server's recvKey and the other way round. Both counters restart
// at 0 with the new keys, which keeps the ends in step from the first record.
void secLinkSessionKeys(const uint8_t key[SECLINK_KEY_SIZE], bool client, SecLinkSession *s) {
  static_assert(SECLINK_KEY_SIZE == crypto_aead_chacha20poly1305_IETF_KEYBYTES, "session key size");
  keyedHash(key, client ? kLabelC2S : kLabelS2C, s->transcript, s->sendKey);
  keyedHash(key, client ? kLabelS2C : kLabelC2S, s->transcript, s->recvKey);
  s->sendCount = 0;
  s->recvCount = 0;
}

void secLinkSeal(SecLinkSession *s, const uint8_t *in, size_t length, uint8_t *out,
                 uint8_t tag[SECLINK_TAG_SIZE]) {
  static_assert(SECLINK_TAG_SIZE == crypto_aead_chacha20poly1305_IETF_ABYTES, "tag size");
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  // The count moves on with each seal, whether or not the record is later sent, because a nonce
  // must not be used twice under one key. Two threads sealing on one session would need a lock of
  // their own.
  counterNonce(s->sendCount++, nonce);
  unsigned long long tagLen = 0;
  // An empty payload still gets its tag; the library wants buffers even then.
  uint8_t none = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out != nullptr ? out : &none, tag, &tagLen,
                                                     in != nullptr ? in : &none, length, nullptr, 0, nullptr,
                                                     nonce, s->sendKey);
}

bool secLinkOpen(SecLinkSession *s, uint8_t *bytes, size_t length, const uint8_t tag[SECLINK_TAG_SIZE]) {
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  counterNonce(s->recvCount, nonce);
  uint8_t none = 0;
  uint8_t *data = bytes != nullptr ? bytes : &none;
  // The same buffer is input and output, so the plaintext replaces the ciphertext. The nonce is
  // not sent with the record: a replayed or reordered one is checked against the wrong count and
  // fails its tag.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(data, nullptr, data, length, tag, nullptr, 0, nonce,
                                                         s->recvKey) != 0) {
    return false;
  }
  // Advances only after a record has verified, so a failed one does not use up its number.
  s->recvCount++;
  return true;
}

int secLinkLoadKey(const char *path, uint32_t uid, uint8_t key[SECLINK_KEY_SIZE]) {
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link. The checks below
  // use fstat on the open descriptor, so they describe the very file that is read, even if the
  // path is replaced meanwhile.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SLOG("rpm", LOG_ERR, "rpm: cluster key %s: %s", path, strerror(errno));
    return -1;
  }
  struct stat st;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0) {
    why = "cannot stat";
  } else if (!S_ISREG(st.st_mode)) {
    // Any bit for group or others refuses the file: 0644 & 077 leaves 044, while 0600 and 0400
    // leave 0.
    why = "not a regular file";
  } else if (st.st_uid != uid || (st.st_mode & 077) != 0) {
    why = "must be owned by the bus's user with mode 0600";
  } else if (st.st_size != static_cast<off_t>(SECLINK_KEY_SIZE)) {
    why = "must hold exactly 32 bytes";
  }
  size_t have = 0;
  // Skipped when a check has already failed. A read may return fewer bytes than asked, so the loop
  // continues at key + have; end of file before 32 bytes counts as a failure.
  while (why == nullptr && have < SECLINK_KEY_SIZE) {
    ssize_t r = read(fd, key + have, SECLINK_KEY_SIZE - have);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      why = "cannot read";
      break;
    }
    have += static_cast<size_t>(r);
  }
  close(fd);
  if (why != nullptr) {
    // A read that failed midway may have left part of the key in the caller's buffer.
    sodium_memzero(key, SECLINK_KEY_SIZE);
    SLOG("rpm", LOG_ERR, "rpm: cluster key %s refused: %s", path, why);
    return -1;
  }
  return 0;
}

// ---- blocking use of one connection ------------------------------------------
// What the bus's sending threads and the file-copy program share: dialing
// from our own address, the client's and the server's side of the handshake
// with a deadline, and sealed records on a blocking socket.
namespace {

// Waits until fd is ready or the deadline passes. An error or hang-up also makes poll return above
// 0, so true means only that the next socket call will not block; that call reports the error.
bool waitFd(int fd, short events, uint64_t deadline) {
  for (;;) {
    uint64_t now = secLinkMonoMs();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    // poll takes an int, so a longer wait is capped at INT32_MAX ms; on a time-out or a signal the
    // loop computes the remaining time afresh.
    int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX)));
    if (r > 0) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      return false;
    }
  }
}

bool toSockaddr(const char *ip, uint16_t port, sockaddr_in *sa) {
  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  // inet_pton gives 1 only for a valid dotted IPv4 address; host names are not resolved.
  return inet_pton(AF_INET, ip, &sa->sin_addr) == 1;
}

}  // namespace

uint64_t secLinkMonoMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool secLinkSendAll(int fd, const uint8_t *p, size_t n, uint64_t deadline) {
  while (n > 0) {
    // MSG_DONTWAIT lets the deadline hold even on a blocking socket. MSG_NOSIGNAL turns a write to
    // a closed connection into an EPIPE error instead of a SIGPIPE that could end the process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFd(fd, POLLOUT, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool secLinkRecvAll(int fd, uint8_t *p, size_t n, uint64_t deadline) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r == 0) {
      // recv does not set errno when the peer closes in an orderly way, so a value is given here
      // for callers that report it. A close after part of the n bytes fails likewise.
      errno = ECONNRESET;
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFd(fd, POLLIN, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

void secLinkSetNoDelay(int fd) {
  int one = 1;
  // Without this, Nagle's algorithm could hold back a small write, such as the tag that follows a
  // payload, until earlier data is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int secLinkListen(const char *ip, uint16_t port) {
  sockaddr_in sa;
  int one = 1;
  if (!toSockaddr(ip, port, &sa)) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  // SO_REUSEADDR has to be set before bind; it lets a restarted program take the port while old
  // connections are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, SOMAXCONN) != 0) {
    // close may change errno, so the cause is saved around it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int secLinkDial(const char *ourIp, const char *peerIp, uint16_t port, uint64_t deadline, const char **why,
                int *err) {
  sockaddr_in local;
  sockaddr_in remote;
  // Port 0 on our side lets the kernel choose a free one; only the address matters to the peer's
  // check.
  if (!toSockaddr(ourIp, 0, &local) || !toSockaddr(peerIp, port, &remote)) {
    *why = "bad address";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = "socket";
    *err = errno;
    return -1;
  }
  // From our own address on the same network, which the peer checks
  // against the node we claim to be.
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
    *why = "bind to our address";
    *err = errno;
    close(fd);
    return -1;
  }
  // On a non-blocking socket connect usually returns EINPROGRESS. The socket turns writable when
  // the attempt ends, well or badly, and SO_ERROR tells which; when soErr is 0, errno holds the
  // failure of the wait (ETIMEDOUT) or of getsockopt.
  if (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
    if (errno != EINPROGRESS) {
      *why = "connect";
      *err = errno;
      close(fd);
      return -1;
    }
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    if (!waitFd(fd, POLLOUT, deadline) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 ||
        soErr != 0) {
      *why = "connect";
      *err = soErr != 0 ? soErr : errno;
      close(fd);
      return -1;
    }
  }
  secLinkSetNoDelay(fd);
  return fd;
}

const char *secLinkCheckClaim(const uint8_t hello[SECLINK_HELLO_SIZE], const char *peerIp,
                              SecLinkOwnsAddr owns, void *ctx, SecLinkHello *theirs) {
  const char *why = secLinkHelloDecode(hello, theirs);
  // Asked only once the hello has decoded, so owns sees an id of 0-7 or SECLINK_NO_NODE.
  if (why == nullptr && !owns(ctx, theirs->nodeId, peerIp)) {
    why = "the node it claims has not that address";
  }
  return why;
}

int secLinkClientHandshake(int fd, const uint8_t key[SECLINK_KEY_SIZE], uint16_t ourNode, uint16_t wantNode,
                           uint64_t deadline, SecLinkSession *s, const char **why) {
  SecLinkHello mine{ourNode, {}};
  randombytes_buf(mine.nonce, sizeof(mine.nonce));
  // Our hello is written straight into the transcript's first half and sent from there, so the
  // bytes hashed are exactly the bytes sent; the peer's lands in the second half.
  secLinkHelloEncode(mine, s->transcript);
  uint8_t proof[SECLINK_PROOF_SIZE];
  SecLinkHello theirs{};
  if (!secLinkSendAll(fd, s->transcript, SECLINK_HELLO_SIZE, deadline) ||
      !secLinkRecvAll(fd, s->transcript + SECLINK_HELLO_SIZE, SECLINK_HELLO_SIZE, deadline)) {
    *why = "handshake: peer closed or did not answer";
    return -1;
  }
  if ((*why = secLinkHelloDecode(s->transcript + SECLINK_HELLO_SIZE, &theirs)) != nullptr) {
    return -1;
  }
  // The id is only a claim at this point; the peer's proof covers it later, as part of the
  // transcript.
  if (theirs.nodeId != wantNode) {
    *why = "another node answers at that address";
    return -1;
  }
  secLinkProof(key, true, s->transcript, proof);
  // The client proves itself first. A server that rejects the proof sends none back, so a failed
  // receive here often means differing keys. The buffer is reused: ours goes out, then the peer's
  // comes in.
  if (!secLinkSendAll(fd, proof, sizeof(proof), deadline) ||
      !secLinkRecvAll(fd, proof, sizeof(proof), deadline)) {
    *why = "handshake: peer refused us (not the same cluster key?)";
    return -1;
  }
  if (!secLinkProofValid(key, false, s->transcript, proof)) {
    *why = "peer does not prove the cluster key";
    return -1;
  }
  // Reached only after the peer's proof has verified, so a failed handshake leaves the stage short
  // of Open.
  secLinkSessionKeys(key, true, s);
  s->peerNode = wantNode;
  s->stage = SecLinkSession::Stage::Open;
  return 0;
}

int secLinkServerStep(SecLinkSession *s, const uint8_t key[SECLINK_KEY_SIZE], uint16_t ourNode,
                      SecLinkOwnsAddr owns, void *ctx, const uint8_t *bytes, size_t avail, size_t *used,
                      uint8_t out[SECLINK_HELLO_SIZE], size_t *outLength, const char **why) {
  *used = 0;
  *outLength = 0;
  // Each call takes at most one message, so a caller holding more input calls again after dropping
  // *used bytes. Too little input returns 0 and changes nothing in the session.
  if (s->stage == SecLinkSession::Stage::AwaitHello) {
    if (avail < SECLINK_HELLO_SIZE) {
      return 0;
    }
    SecLinkHello theirs{};
    *why = secLinkCheckClaim(bytes, s->peerIp, owns, ctx, &theirs);
    // Set even on refusal so that the caller can name the claimed node; it is 0 when the magic or
    // version did not match, since theirs starts zeroed.
    s->peerNode = theirs.nodeId;
    if (*why != nullptr) {
      return -1;
    }
    memcpy(s->transcript, bytes, SECLINK_HELLO_SIZE);
    SecLinkHello mine{ourNode, {}};
    // A fresh nonce for each connection makes the transcript new, so a client proof recorded
    // earlier does not verify again.
    randombytes_buf(mine.nonce, sizeof(mine.nonce));
    secLinkHelloEncode(mine, s->transcript + SECLINK_HELLO_SIZE);
    memcpy(out, s->transcript + SECLINK_HELLO_SIZE, SECLINK_HELLO_SIZE);
    *outLength = SECLINK_HELLO_SIZE;
    *used = SECLINK_HELLO_SIZE;
    s->stage = SecLinkSession::Stage::AwaitProof;
    return 1;
  }
  if (avail < SECLINK_PROOF_SIZE) {
    return 0;
  }
  // Checked before our own proof is made, so a peer without the key gets no keyed hash from us.
  if (!secLinkProofValid(key, true, s->transcript, bytes)) {
    *why = "it does not prove the cluster key";
    return -1;
  }
  secLinkProof(key, false, s->transcript, out);
  *outLength = SECLINK_PROOF_SIZE;
  *used = SECLINK_PROOF_SIZE;
  secLinkSessionKeys(key, false, s);
  s->stage = SecLinkSession::Stage::Open;
  return 1;
}

int secLinkServerHandshake(int fd, const uint8_t key[SECLINK_KEY_SIZE], uint16_t ourNode,
                           SecLinkOwnsAddr owns, void *ctx, uint64_t deadline, SecLinkSession *s,
                           const char **why) {
  uint8_t in[SECLINK_HELLO_SIZE];
  uint8_t out[SECLINK_HELLO_SIZE];
  size_t used = 0;
  size_t outLength = 0;
  // s->peerIp must already hold the peer's address, because the hello step checks the claim
  // against it.
  s->stage = SecLinkSession::Stage::AwaitHello;
  if (!secLinkRecvAll(fd, in, SECLINK_HELLO_SIZE, deadline)) {
    *why = "no hello in time";
    return -1;
  }
  // A whole message is passed, so the step cannot ask for more input: anything but 1 is a refusal,
  // with *why set by the step.
  if (secLinkServerStep(s, key, ourNode, owns, ctx, in, SECLINK_HELLO_SIZE, &used, out, &outLength, why) !=
      1) {
    return -1;
  }
  if (!secLinkSendAll(fd, out, outLength, deadline) ||
      !secLinkRecvAll(fd, in, SECLINK_PROOF_SIZE, deadline)) {
    *why = "no proof in time";
    return -1;
  }
  if (secLinkServerStep(s, key, ourNode, owns, ctx, in, SECLINK_PROOF_SIZE, &used, out, &outLength, why) !=
      1) {
    return -1;
  }
  if (!secLinkSendAll(fd, out, outLength, deadline)) {
    *why = "peer closed";
    return -1;
  }
  return 0;
}

bool secLinkSendSealed(int fd, SecLinkSession *s, const uint8_t *bytes, size_t length, uint8_t *scratch,
                       uint64_t deadline) {
  uint8_t tag[SECLINK_TAG_SIZE];
  // Sealing uses up a send number, so after a failed send the peer's count or byte stream no
  // longer matches and the session cannot carry on.
  secLinkSeal(s, bytes, length, scratch, tag);
  return secLinkSendAll(fd, scratch, length, deadline) && secLinkSendAll(fd, tag, sizeof(tag), deadline);
}

bool secLinkRecvSealed(int fd, SecLinkSession *s, uint8_t *bytes, size_t length, uint64_t deadline) {
  uint8_t tag[SECLINK_TAG_SIZE];
  // The length is not on the wire: both ends must agree on it beforehand, or bytes of the tag are
  // taken for payload. Until secLinkOpen returns true, bytes holds unverified data.
  return secLinkRecvAll(fd, bytes, length, deadline) && secLinkRecvAll(fd, tag, sizeof(tag), deadline) &&
         secLinkOpen(s, bytes, length, tag);
}

bool secLinkRefusalFirst(SecLinkRefusals *r, const char *address, const char *reason) {
  // Emptying the whole map bounds its memory; the price is that recently logged refusals may be
  // logged again early.
  if (r->lastMs.size() >= 256) {
    r->lastMs.clear();
  }
  std::string k = std::string(address) + "|" + reason;
  uint64_t now = secLinkMonoMs();
  auto it = r->lastMs.find(k);
  // A suppressed call does not renew the time, so a peer that retries constantly is still logged
  // each minute: after a line at 1000 ms, 60999 is suppressed and 61000 is logged.
  if (it != r->lastMs.end() && now - it->second < 60000) {
    return false;
  }
  r->lastMs[k] = now;
  return true;
}
