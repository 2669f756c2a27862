// Messages between the Paxos peers of one instance, and their wire form.
//
// Plain records shared by the protocol core, the log file and the transports;
// the codec is pure (no state), so any thread may call it. The decoder trusts
// nothing: every count, length and order is checked against the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A value as the core holds it: shared, never changed after it is made.
using PaxosBytes = std::shared_ptr<const std::vector<uint8_t>>;

PaxosBytes paxosMakeBytes(const void *data, size_t length);

constexpr uint8_t PAXOS_NODE_NONE = 0xFF;
constexpr uint32_t PAXOS_MAX_VALUE_BYTES = 64u << 20;  // largest value accepted anywhere

// Ballot (term) = round << 8 | node id of the master that opened it.
inline uint64_t paxosBallot(uint64_t round, uint8_t node) { return (round << 8) | node; }
inline uint64_t paxosBallotRound(uint64_t ballot) { return ballot >> 8; }

// Membership as the protocol replicates it: the member set, versioned by the
// ballot of the master that made it and a sequence number within that ballot.
struct PaxosConfigState {
  uint64_t idBallot;  // 0 with idSeq 0: no membership learned yet
  uint32_t idSeq;
  uint8_t members;  // bit n: node n
  uint8_t reserved[3];
};

inline bool paxosConfigKnown(const PaxosConfigState &cs) { return cs.idBallot != 0 || cs.idSeq != 0; }
// True when a is a newer membership than b.
inline bool paxosConfigNewer(const PaxosConfigState &a, const PaxosConfigState &b) {
  return a.idBallot != b.idBallot ? a.idBallot > b.idBallot : a.idSeq > b.idSeq;
}

constexpr uint8_t PAXOS_ENTRY_DECIDED = 0x01;  // the value is known to be the decided one

struct PaxosEntry {
  uint64_t version;
  uint64_t ballot;
  uint8_t flags;
  PaxosBytes value;
};

enum PaxosMsgType : uint8_t {
  PAXOS_MSG_PREPARE = 1,   // master -> member: ballot, version = first version asked about
  PAXOS_MSG_PROMISE = 2,   // member -> master: entries above its decided version
  PAXOS_MSG_ACCEPT = 3,    // master -> member: consecutive entries, decided = commit (heartbeat when empty)
  PAXOS_MSG_ACCEPTED = 4,  // member -> master: [version, version2] held durably at ballot
  PAXOS_MSG_CATCHUP_REQ = 5,  // any -> peer: decided values from version on
  PAXOS_MSG_CATCHUP = 6,      // peer -> asker: decided values
  PAXOS_MSG_TYPE_MAX = 6,
};

constexpr uint8_t PAXOS_MSGF_REJECT = 0x01;   // PROMISE/ACCEPTED: ballot is the higher promise
constexpr uint8_t PAXOS_MSGF_MORE = 0x02;     // PROMISE: more entries from version2 on
constexpr uint8_t PAXOS_MSGF_NEED = 0x04;     // ACCEPTED: entries missing from version on
constexpr uint8_t PAXOS_MSGF_TRIMMED = 0x08;  // CATCHUP: version is no longer held
constexpr uint8_t PAXOS_MSGF_ALL = 0x0F;

struct PaxosMsg {
  uint8_t type;
  uint8_t flags;
  uint8_t from;
  uint8_t to;
  uint32_t clusterId;
  uint64_t ballot;
  uint64_t version;
  uint64_t version2;
  uint64_t decided;  // sender's decided version (ACCEPT: the master's commit)
  uint64_t base;     // sender's log base: versions at or below it are trimmed
  PaxosConfigState cs;
  std::vector<PaxosEntry> entries;  // ascending versions
};

constexpr uint32_t PAXOS_MSG_MAX_ENTRIES = 65536;

// Appends the wire form of msg to out.
void paxosMsgEncode(const PaxosMsg &msg, std::vector<uint8_t> *out);
// Joins messages of one outgoing batch that say in one message what they say
// in several: consecutive accepts of one ballot to one member (at most
// maxEntries entries and maxBytes of values per message; the later commit
// point wins) and the contiguous acknowledgements of one ballot to the
// master (one range; an empty acknowledgement only renews the member's
// report). Only a message's latest predecessor to the same peer is joined,
// so what each peer receives keeps its order; any other message stays a
// barrier. Membership and log base must match.
void paxosMsgCoalesce(std::vector<PaxosMsg> *msgs, uint32_t maxEntries, uint64_t maxBytes);
// Decodes one message that fills data exactly. 0, or PAXOS_ERR_INVALID for
// anything malformed (msg is then unspecified).
int32_t paxosMsgDecode(const uint8_t *data, size_t length, PaxosMsg *msg);
