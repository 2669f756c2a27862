/*
 * Checks the log codec on in-memory images and the file functions on real files in a temporary
 * directory. One fixed set of records is encoded into an expected byte image, together with the
 * offset where each record ends. The format tests damage that image at chosen offsets and look at
 * the scan result and the length of the good prefix. The file tests compare what lies on disk with
 * the same image, allowing for zero bytes after it once appends have reserved space.
 */
#include "syslib/paxos/paxos_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "syslib/paxos/paxos.h"

namespace {

constexpr uint32_t kCluster = 12;

// Covers the five record types with values the decoder accepts. Encoded sizes are 20 bytes for the
// promise, 28 for the config, 35 for each entry (12 head, 16 fixed, 7 of value) and 20 each for
// commit and trim. After the 16-byte header the records therefore end at 36, 64, 99, 134, 169, 189
// and 209; tests that index by position depend on this order.
std::vector<PaxosLogRecord> sampleRecords() {
  std::vector<PaxosLogRecord> out;
  PaxosLogRecord r{};
  r.type = PAXOS_REC_PROMISE;
  r.ballot = paxosBallot(3, 1);
  out.push_back(r);
  // Starting from a blank record matters: the codec stores only the fields its type uses and the
  // decoder leaves the others zero, so a ballot left over from the promise would make the round
  // trip comparison fail.
  r = PaxosLogRecord{};
  r.type = PAXOS_REC_CONFIG;
  r.cs.idBallot = paxosBallot(3, 1);
  r.cs.idSeq = 2;
  // Must not be zero, because the decoder rejects a config record whose members byte is 0.
  r.cs.members = 0x07;
  out.push_back(r);
  // Versions start at 1 since an entry with version 0 does not decode.
  for (uint64_t v = 1; v <= 3; v++) {
    r = PaxosLogRecord{};
    r.type = PAXOS_REC_ENTRY;
    // Only the middle entry is decided, so both flag values an entry may carry go through the
    // codec.
    r.flags = v == 2 ? PAXOS_ENTRY_DECIDED : 0;
    r.version = v;
    r.ballot = paxosBallot(3, 1);
    std::string value = "value-" + std::to_string(v);
    r.value = paxosMakeBytes(value.data(), value.size());
    out.push_back(r);
  }
  r = PaxosLogRecord{};
  r.type = PAXOS_REC_COMMIT;
  r.version = 2;
  out.push_back(r);
  r = PaxosLogRecord{};
  r.type = PAXOS_REC_TRIM;
  r.version = 1;
  out.push_back(r);
  return out;
}

// Builds the bytes a log of these records should have, without any reserved space. When ends is
// given, ends[i] is the offset just past record i, which is also where record i + 1 starts.
std::vector<uint8_t> image(const std::vector<PaxosLogRecord> &records, std::vector<size_t> *ends = nullptr) {
  std::vector<uint8_t> bytes;
  paxosLogEncodeHeader(kCluster, &bytes);
  for (const PaxosLogRecord &r : records) {
    paxosLogEncodeRecord(r, &bytes);
    if (ends != nullptr) ends->push_back(bytes.size());
  }
  return bytes;
}

void expectSame(const PaxosLogRecord &a, const PaxosLogRecord &b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.ballot, b.ballot);
  EXPECT_EQ(a.cs.idBallot, b.cs.idBallot);
  EXPECT_EQ(a.cs.idSeq, b.cs.idSeq);
  EXPECT_EQ(a.cs.members, b.cs.members);
  // Compares presence first, then contents: the values are separate allocations, so comparing the
  // pointers themselves would fail for equal records.
  EXPECT_EQ(a.value == nullptr, b.value == nullptr);
  if (a.value && b.value) {
    EXPECT_EQ(*a.value, *b.value);
  }
}

class PaxosLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/paxos_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/paxos_db1.db";
  }
  void TearDown() override {
    std::string cmd = "rm -rf -- '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Returns an empty vector for a file that cannot be opened, so callers cannot tell a missing
  // file from an empty one.
  std::vector<uint8_t> readFile(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    // Kept as int so that a 0xFF byte stays distinct from EOF.
    int ch;
    while ((ch = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(ch));
    fclose(f);
    return out;
  }
  void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  }
  // The file holds exactly the log `expected`, then only zero bytes (the
  // space reserved for later appends).
  void expectLog(const std::string &path, const std::vector<uint8_t> &expected) {
    std::vector<uint8_t> bytes = readFile(path);
    // Has to stop the helper here: the comparison below reads expected.size() bytes from bytes.
    ASSERT_GE(bytes.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
    EXPECT_EQ(std::count(bytes.begin() + static_cast<long>(expected.size()), bytes.end(), 0),
              static_cast<long>(bytes.size() - expected.size()));
  }
  std::string dir_;
  std::string path_;
};

}  // namespace

TEST(PaxosLogFormat, RecordsRoundTrip) {
  std::vector<PaxosLogRecord> records = sampleRecords();
  std::vector<uint8_t> bytes = image(records);
  std::vector<PaxosLogRecord> back;
  size_t valid = 0;
  ASSERT_EQ(paxosLogDecode(bytes.data(), bytes.size(), kCluster, &back, &valid), PAXOS_LOG_CLEAN);
  EXPECT_EQ(valid, bytes.size());
  ASSERT_EQ(back.size(), records.size());
  for (size_t i = 0; i < records.size(); i++) expectSame(back[i], records[i]);
}

// A crash can leave any prefix of the unsynced tail, possibly with garbage
// after it: every such tail is cut back to the last whole record.
TEST(PaxosLogFormat, TornTailIsCutAtTheLastWholeRecord) {
  std::vector<size_t> ends;
  std::vector<uint8_t> whole = image(sampleRecords(), &ends);
  // Start of the trim record, at 189: the end of the record before it.
  size_t lastStart = ends[ends.size() - 2];
  // Starts one byte in, because a cut exactly at lastStart leaves only whole records and scans as
  // clean. The lengths run from 190 to 208.
  for (size_t length = lastStart + 1; length < whole.size(); length++) {
    for (bool garbage : {false, true}) {
      std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(length));
      if (garbage) bytes.back() ^= 0x5A;
      std::vector<PaxosLogRecord> back;
      size_t valid = 0;
      EXPECT_EQ(paxosLogDecode(bytes.data(), bytes.size(), kCluster, &back, &valid), PAXOS_LOG_TORN)
          << length;
      EXPECT_EQ(valid, lastStart);
      EXPECT_EQ(back.size(), ends.size() - 1);
    }
  }
  // A complete last record whose checksum fails is torn as well.
  std::vector<uint8_t> bytes = whole;
  bytes.back() ^= 1;
  std::vector<PaxosLogRecord> back;
  size_t valid = 0;
  EXPECT_EQ(paxosLogDecode(bytes.data(), bytes.size(), kCluster, &back, &valid), PAXOS_LOG_TORN);
  EXPECT_EQ(valid, lastStart);
}

TEST(PaxosLogFormat, DamageBeforeGoodRecordsIsCorruption) {
  std::vector<size_t> ends;
  std::vector<uint8_t> bytes = image(sampleRecords(), &ends);
  // Byte 98, the last of "value-1". The checksum of that entry fails, the scan stops at 64, and
  // probing onwards finds the intact entry at 99, which turns a torn tail into corruption.
  bytes[ends[2] - 1] ^= 0x10;  // inside the value of the first entry
  std::vector<PaxosLogRecord> back;
  size_t valid = 0;
  EXPECT_EQ(paxosLogDecode(bytes.data(), bytes.size(), kCluster, &back, &valid), PAXOS_LOG_CORRUPT);
  EXPECT_EQ(valid, ends[1]);
  // Zeroed records with good ones after them are damage too, not free space.
  bytes = image(sampleRecords());
  // Clears bytes 64 to 133, the first two entries. A zeroed head has type 0 and is no record, but
  // the rest of the image is not all zero and the entry at 134 still checks out.
  std::fill(bytes.begin() + static_cast<long>(ends[1]), bytes.begin() + static_cast<long>(ends[3]), 0);
  EXPECT_EQ(paxosLogDecode(bytes.data(), bytes.size(), kCluster, &back, &valid), PAXOS_LOG_CORRUPT);
  EXPECT_EQ(valid, ends[1]);
}

TEST(PaxosLogFormat, HeaderOfAnotherLogIsRefused) {
  std::vector<uint8_t> bytes = image(sampleRecords());
  std::vector<PaxosLogRecord> back;
  size_t valid = 0;
  // The cluster id is part of the header, so an otherwise intact log is refused under another id.
  EXPECT_EQ(paxosLogDecode(bytes.data(), bytes.size(), kCluster + 1, &back, &valid), PAXOS_LOG_BAD_HEADER);
  bytes[5] = 9;  // format version
  EXPECT_EQ(paxosLogDecode(bytes.data(), bytes.size(), kCluster, &back, &valid), PAXOS_LOG_BAD_HEADER);
  // A header cut short while the log was being made holds nothing yet.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 7);
  // Seven bytes are enough to show the magic but too few for a header, so the changed format byte
  // among them is not looked at.
  EXPECT_EQ(paxosLogDecode(cut.data(), cut.size(), kCluster, &back, &valid), PAXOS_LOG_TORN);
  EXPECT_EQ(valid, 0u);
}

TEST_F(PaxosLogFileTest, AppendedRecordsComeBackAfterReopen) {
  PaxosLogFile *file = nullptr;
  std::vector<PaxosLogRecord> back;
  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  EXPECT_TRUE(back.empty());
  // A new log is just its header; space is reserved by the first append that needs it.
  EXPECT_EQ(readFile(path_).size(), PAXOS_LOG_HEADER_BYTES);
  std::vector<PaxosLogRecord> records = sampleRecords();
  ASSERT_EQ(paxosLogAppend(file, records.data(), 3), PAXOS_OK);
  ASSERT_EQ(paxosLogAppend(file, records.data() + 3, records.size() - 3), PAXOS_OK);
  ASSERT_EQ(paxosLogSync(file), PAXOS_OK);
  paxosLogClose(file);

  // The file now ends in reserved zeros, which the scan reports as torn; the open still succeeds
  // and keeps them.
  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  ASSERT_EQ(back.size(), records.size());
  for (size_t i = 0; i < records.size(); i++) expectSame(back[i], records[i]);
  paxosLogClose(file);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PaxosLogFileTest, OpenCutsATornTailAndAppendsAfterIt) {
  std::vector<size_t> ends;
  std::vector<uint8_t> whole = image(sampleRecords(), &ends);
  // Leaves 17 of the last record's 20 bytes. They are not all zero, so the open truncates to 189
  // instead of taking them for reserved space.
  std::vector<uint8_t> torn(whole.begin(), whole.end() - 3);
  writeFile(path_, torn);
  PaxosLogFile *file = nullptr;
  std::vector<PaxosLogRecord> back;
  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  EXPECT_EQ(back.size(), ends.size() - 1);
  EXPECT_EQ(readFile(path_).size(), ends[ends.size() - 2]);
  std::vector<PaxosLogRecord> records = sampleRecords();
  ASSERT_EQ(paxosLogAppend(file, &records.back(), 1), PAXOS_OK);
  ASSERT_EQ(paxosLogSync(file), PAXOS_OK);
  paxosLogClose(file);
  expectLog(path_, whole);
}

// Appends go into zero space reserved ahead of them; a reopen keeps that space
// and goes on right after the last record, whether the space came from this
// library or from a crash that lost appends into it. Garbage inside it is a
// torn append and is cut away with it.
TEST_F(PaxosLogFileTest, ReservedZeroTailIsKeptAndFilledInOrder) {
  std::vector<PaxosLogRecord> records = sampleRecords();
  std::vector<size_t> ends;
  std::vector<uint8_t> whole = image(records, &ends);
  PaxosLogFile *file = nullptr;
  std::vector<PaxosLogRecord> back;
  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  ASSERT_EQ(paxosLogAppend(file, records.data(), 3), PAXOS_OK);
  ASSERT_EQ(paxosLogSync(file), PAXOS_OK);
  paxosLogClose(file);
  size_t reserved = readFile(path_).size();
  // The append ends at 99, and 99 plus the 64 KiB minimum step, rounded up to whole 4 KiB blocks,
  // gives a file of 69632 bytes.
  EXPECT_GT(reserved, ends[2]);
  expectLog(path_, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(ends[2])));

  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(readFile(path_).size(), reserved);
  ASSERT_EQ(paxosLogAppend(file, records.data() + 3, records.size() - 3), PAXOS_OK);
  ASSERT_EQ(paxosLogSync(file), PAXOS_OK);
  paxosLogClose(file);
  // All records end at 209, well inside the reserved space, so the second append leaves the file
  // size alone.
  EXPECT_EQ(readFile(path_).size(), reserved);
  expectLog(path_, whole);

  // A torn append inside the reserved space: the tail goes, records stay.
  std::vector<uint8_t> bytes = readFile(path_);
  // Lands in the length field of what would be the next record. No good record follows, so the
  // whole tail from 209 is cut, zeros included.
  bytes[whole.size() + 5] = 0x5A;
  writeFile(path_, bytes);
  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  ASSERT_EQ(back.size(), records.size());
  for (size_t i = 0; i < records.size(); i++) expectSame(back[i], records[i]);
  paxosLogClose(file);
  EXPECT_EQ(readFile(path_), whole);

  // Appends larger than one step of reserved space.
  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  PaxosLogRecord big{};
  big.type = PAXOS_REC_ENTRY;
  big.version = 4;
  big.ballot = paxosBallot(3, 1);
  // At 1.5 MiB of value, each append ends beyond the space reserved so far. The first extends the
  // file to 2363392 bytes, but the second ends at 3145993 and must extend it again, this time by
  // the 1 MiB maximum step.
  std::vector<uint8_t> value(3 * 1024 * 1024 / 2, 0x33);
  big.value = paxosMakeBytes(value.data(), value.size());
  ASSERT_EQ(paxosLogAppend(file, &big, 1), PAXOS_OK);
  // The same version twice is fine here: the log keeps records in append order and does not
  // compare versions.
  ASSERT_EQ(paxosLogAppend(file, &big, 1), PAXOS_OK);
  ASSERT_EQ(paxosLogSync(file), PAXOS_OK);
  paxosLogClose(file);
  records.push_back(big);
  records.push_back(big);
  expectLog(path_, image(records));
  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  ASSERT_EQ(back.size(), records.size());
  expectSame(back.back(), big);
  paxosLogClose(file);
}

TEST_F(PaxosLogFileTest, CorruptLogIsRefusedAndLeftAsItIs) {
  std::vector<size_t> ends;
  std::vector<uint8_t> bytes = image(sampleRecords(), &ends);
  bytes[ends[0] + 2] ^= 0x01;  // the checksum of the second record
  writeFile(path_, bytes);
  PaxosLogFile *file = nullptr;
  std::vector<PaxosLogRecord> back;
  EXPECT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_ERR_LOG_CORRUPT);
  EXPECT_EQ(file, nullptr);
  // The promise before the damage did decode, but a failed open hands back no records.
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(readFile(path_), bytes);
}

TEST_F(PaxosLogFileTest, RewriteAndMoveReplaceTheWholeFile) {
  PaxosLogFile *file = nullptr;
  std::vector<PaxosLogRecord> back;
  ASSERT_EQ(paxosLogOpen(path_.c_str(), kCluster, &file, &back), PAXOS_OK);
  std::vector<PaxosLogRecord> records = sampleRecords();
  ASSERT_EQ(paxosLogAppend(file, records.data(), records.size()), PAXOS_OK);
  std::vector<PaxosLogRecord> kept(records.begin() + 2, records.begin() + 4);
  ASSERT_EQ(paxosLogRewrite(file, kept.data(), kept.size()), PAXOS_OK);
  // Exact equality holds because a rewrite reserves no space; only the next append adds zeros.
  EXPECT_EQ(readFile(path_), image(kept));
  EXPECT_TRUE(readFile(path_ + ".tmp").empty());
  // Appends go to the new file.
  ASSERT_EQ(paxosLogAppend(file, &records.back(), 1), PAXOS_OK);
  kept.push_back(records.back());
  // Would fail if the append still went to the descriptor of the replaced file, whose name now
  // belongs to the new one.
  expectLog(path_, image(kept));

  std::string moved = dir_ + "/moved_paxos_db1.db";
  ASSERT_EQ(paxosLogMove(file, moved.c_str(), kept.data(), kept.size()), PAXOS_OK);
  EXPECT_STREQ(paxosLogPath(file), moved.c_str());
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);
  EXPECT_EQ(readFile(moved), image(kept));
  paxosLogClose(file);
}

TEST_F(PaxosLogFileTest, UnreadablePathIsAnError) {
  PaxosLogFile *file = nullptr;
  std::vector<PaxosLogRecord> back;
  std::string missingDir = dir_ + "/no/such/dir/paxos_x";
  // Opening creates a missing file but not missing directories.
  EXPECT_EQ(paxosLogOpen(missingDir.c_str(), kCluster, &file, &back), PAXOS_ERR_LOG_IO);
  EXPECT_EQ(paxosLogOpen("", kCluster, &file, &back), PAXOS_ERR_INVALID);
  EXPECT_EQ(file, nullptr);
}
