// The Paxos log file: a versioned header, then checksummed records appended
// in order; the format is documented in README.md (it outlives processes).
//
// The record codec is pure. A PaxosLogFile belongs to one thread at a time
// (the instance's owner); the functions take no lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "syslib/paxos/paxos_msg.h"

enum PaxosRecType : uint16_t {
  PAXOS_REC_PROMISE = 1,  // version: unused; ballot: the highest ballot promised
  PAXOS_REC_ENTRY = 2,    // an accepted (or, with PAXOS_ENTRY_DECIDED, decided) value
  PAXOS_REC_COMMIT = 3,   // version: every version up to it is decided and held
  PAXOS_REC_TRIM = 4,     // version: every version up to it is trimmed
  PAXOS_REC_CONFIG = 5,   // cs: a membership learned or made
};

struct PaxosLogRecord {
  uint16_t type;
  uint16_t flags;  // ENTRY: PAXOS_ENTRY_DECIDED
  uint64_t version;
  uint64_t ballot;
  PaxosConfigState cs;
  PaxosBytes value;  // ENTRY
};

constexpr uint32_t PAXOS_LOG_MAGIC = 0x4C58504B;  // "KPXL"
constexpr uint16_t PAXOS_LOG_FORMAT = 1;
constexpr size_t PAXOS_LOG_HEADER_BYTES = 16;
constexpr size_t PAXOS_LOG_RECORD_HEAD_BYTES = 12;

// Appends the file header of a new log of that instance.
void paxosLogEncodeHeader(uint32_t clusterId, std::vector<uint8_t> *out);
// Appends one record.
void paxosLogEncodeRecord(const PaxosLogRecord &rec, std::vector<uint8_t> *out);

enum PaxosLogScan : int32_t {
  PAXOS_LOG_CLEAN = 0,    // every byte belongs to a good record
  PAXOS_LOG_TORN = 1,     // a damaged tail with nothing good after it: cut at validBytes
  PAXOS_LOG_CORRUPT = 2,  // a damaged record with good records after it
  PAXOS_LOG_BAD_HEADER = 3,
};

// Reads a whole log image. records gets every good record before the first
// damaged one; validBytes the length of that good prefix. An empty image is
// CLEAN with no header (validBytes 0): a new log.
PaxosLogScan paxosLogDecode(const uint8_t *data, size_t length, uint32_t clusterId,
                            std::vector<PaxosLogRecord> *records, size_t *validBytes);

// ---- the file ------------------------------------------------------------------

struct PaxosLogFile;

// Opens (creating it with its header when absent) the log at path, cuts a torn
// tail, and returns its records. 0; PAXOS_ERR_LOG_CORRUPT when damaged records
// lie before good ones or the header is not ours (the file is left as it is);
// PAXOS_ERR_LOG_IO.
int32_t paxosLogOpen(const char *path, uint32_t clusterId, PaxosLogFile **file,
                     std::vector<PaxosLogRecord> *records);
// Appends records to the file (not yet durable). 0 or PAXOS_ERR_LOG_IO.
int32_t paxosLogAppend(PaxosLogFile *file, const PaxosLogRecord *records, size_t count);
// Makes everything appended so far durable. 0 or PAXOS_ERR_LOG_IO.
int32_t paxosLogSync(PaxosLogFile *file);
// Replaces the file by one holding only records (written to "<path>.tmp",
// synced, renamed over the log, directory synced). 0 or PAXOS_ERR_LOG_IO; on
// failure the old file stays in use.
int32_t paxosLogRewrite(PaxosLogFile *file, const PaxosLogRecord *records, size_t count);
// Moves the log to a new path the same way (the old file is removed after).
int32_t paxosLogMove(PaxosLogFile *file, const char *newPath, const PaxosLogRecord *records, size_t count);
void paxosLogClose(PaxosLogFile *file);

#ifdef KEMO_TEST_HOOKS
// While the gate is closed, every paxosLogSync waits (before it syncs) for a
// permit that paxosLogTestAllowSyncs grants; opening it lets all pass.
void paxosLogTestGateSyncs(bool closed);
void paxosLogTestAllowSyncs(uint32_t count);
// Waits up to timeoutMs until `arrived` syncs reached the closed gate since it
// was closed; true when they did.
bool paxosLogTestWaitSyncs(uint32_t arrived, uint32_t timeoutMs);
#endif
const char *paxosLogPath(const PaxosLogFile *file);
