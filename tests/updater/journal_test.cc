// The journal's record format on real files: what is written is read back,
// and a journal whose end was cut off or damaged yields exactly the whole
// records before the damage.
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "testutil.h"
#include "updater/journal.h"

namespace qup_test {
namespace {

// File derives owner and group from the mode so that each file record carries distinct values; for
// example mode 0755 (493) gives uid 1493 and gid 2493, and mode 04711 (2505) gives uid 3505 and
// gid 4505.
JournalRecord File(const std::string& path, bool existed, uint32_t mode) {
  JournalRecord r;
  r.type = kJournalFile;
  r.path = path;
  r.existed = existed;
  r.mode = mode;
  r.uid = 1000 + mode;
  r.gid = 2000 + mode;
  return r;
}

// Named sets only a type and an optional path. The other fields keep JournalRecord's defaults, and
// ExpectSame compares those as well.
JournalRecord Named(uint8_t type, const std::string& path = "") {
  JournalRecord r;
  r.type = type;
  r.path = path;
  return r;
}

void ExpectSame(const std::vector<JournalRecord>& got, const std::vector<JournalRecord>& want) {
  // The size is asserted first, so that a short read stops the test before the loop indexes past
  // the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].existed, want[i].existed);
    EXPECT_EQ(got[i].mode, want[i].mode);
    EXPECT_EQ(got[i].uid, want[i].uid);
    EXPECT_EQ(got[i].gid, want[i].gid);
    EXPECT_EQ(got[i].package, want[i].package);
  }
}

JournalRecord Package(const std::string& identity) {
  JournalRecord r;
  r.type = kJournalPackage;
  r.package = identity;
  return r;
}

// Sample covers each record type used here, plus awkward paths: blanks, 4000 bytes, an absolute
// temporary path, and records with no path. The tests below index into this order.
std::vector<JournalRecord> Sample() {
  return {Package(std::string(64, 'c') + " 123456789"),
          File("bin/tool", true, 0755),
          Named(kJournalDir, "new"),
          Named(kJournalDir, "new/deep"),
          File("new/deep/file with blanks", false, 0),
          File(std::string(4000, 'p'), true, 04711),
          Named(kJournalTemporary, "/tmp/update/0.patch"),
          Named(kJournalReady),
          Named(kJournalCommit)};
}

TEST(JournalTest, WrittenInBatchesAndReadBack) {
  ScratchDir scratch;
  std::string path = scratch / "update.journal";
  std::vector<JournalRecord> records = Sample();
  {
    JournalWriter writer;
    ASSERT_EQ(writer.Create(path.c_str()), 0);
    for (size_t i = 0; i < records.size(); ++i) {
      writer.Add(records[i]);
      // Three batches: the file grows only at Sync.
      if (i == 2 || i == 5) {
        ASSERT_EQ(writer.Sync(), 0);
      }
      // Record 3 was added after the second Sync but not yet synced, so a reader must see exactly
      // the first three records.
      if (i == 3) {
        JournalContents partial;
        ASSERT_EQ(ReadJournal(path.c_str(), &partial), 0);
        ExpectSame(partial.records, {records.begin(), records.begin() + 3});
      }
    }
    // The last Sync writes the third batch, which holds records 6 to 8, ending with the ready and
    // commit records.
    ASSERT_EQ(writer.Sync(), 0);
  }
  JournalContents contents;
  ASSERT_EQ(ReadJournal(path.c_str(), &contents), 0);
  EXPECT_EQ(contents.version, kJournalVersion);
  EXPECT_FALSE(contents.torn);
  ExpectSame(contents.records, records);

  // Create starts over.
  JournalWriter again;
  // Create on an existing journal starts it over with a header alone, so the reader gets the
  // current version and no records.
  ASSERT_EQ(again.Create(path.c_str()), 0);
  ASSERT_EQ(again.Sync(), 0);
  ASSERT_EQ(ReadJournal(path.c_str(), &contents), 0);
  EXPECT_TRUE(contents.records.empty());
  EXPECT_EQ(contents.version, kJournalVersion);
}

// Every cut of the journal: the records that lie wholly before the cut are
// read, nothing of the cut one; the cut is reported unless it falls between
// records.
TEST(JournalTest, EveryCutYieldsTheWholeRecordsBeforeIt) {
  ScratchDir scratch;
  std::string path = scratch / "update.journal";
  std::vector<JournalRecord> records = Sample();
  std::string whole = EncodeJournalHeader(kJournalVersion);
  // ends[0] is where the header ends, and ends[i] is where record i-1 ends; each cut is judged
  // against these offsets.
  std::vector<size_t> ends = {whole.size()};
  for (const JournalRecord& r : records) {
    whole += EncodeJournalRecord(r);
    ends.push_back(whole.size());
  }
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFile(path, whole.substr(0, cut));
    JournalContents contents;
    ASSERT_EQ(ReadJournal(path.c_str(), &contents), 0);
    size_t whole_records = 0;
    // A cut at 0 is an empty file, which counts as a boundary and so is not torn.
    bool at_boundary = cut == 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      // The check i > 0 skips the header, which is not a record. For example, a cut one byte past
      // ends[0] yields no records and is torn, because it falls inside record 0.
      if (ends[i] <= cut && i > 0) whole_records = i;
      if (ends[i] == cut) at_boundary = true;
    }
    // The version is known only once the whole header lies before the cut; any shorter file
    // reports version 0.
    EXPECT_EQ(contents.version, cut >= ends[0] ? kJournalVersion : 0u);
    ExpectSame(contents.records, {records.begin(), records.begin() + whole_records});
    EXPECT_EQ(contents.torn, !at_boundary);
  }
}

// A damaged byte anywhere in a record ends the journal before that record:
// length, type, fields, path or checksum.
TEST(JournalTest, DamagedRecordEndsTheJournal) {
  ScratchDir scratch;
  std::string path = scratch / "update.journal";
  std::vector<JournalRecord> records = Sample();
  // Record 3 directly follows record 0 here, and the intact tail after it must be dropped too:
  // reading stops at the first bad record instead of skipping over it.
  std::string head = EncodeJournalHeader(kJournalVersion) + EncodeJournalRecord(records[0]);
  std::string victim = EncodeJournalRecord(records[3]);
  std::string tail = EncodeJournalRecord(records[6]);
  for (size_t at = 0; at < victim.size(); ++at) {
    // Flipping the lowest and the highest bit of every byte reaches each field of the victim,
    // including its length and checksum.
    for (unsigned char flip : {0x01, 0x80}) {
      SCOPED_TRACE(std::to_string(at) + " " + std::to_string(flip));
      std::string damaged = victim;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      WriteFile(path, head + damaged + tail);
      JournalContents contents;
      ASSERT_EQ(ReadJournal(path.c_str(), &contents), 0);
      ExpectSame(contents.records, {records[0]});
      EXPECT_TRUE(contents.torn);
    }
  }
}

TEST(JournalTest, VersionsAndHeaders) {
  ScratchDir scratch;
  std::string path = scratch / "update.journal";
  std::string record = EncodeJournalRecord(Sample()[0]);
  struct Case {
    const char* what;
    std::string data;
    int result;
    uint32_t version;
    size_t records;
  } cases[] = {
      {"this version", EncodeJournalHeader(kJournalVersion) + record, 0, kJournalVersion, 1},
      {"a later version", EncodeJournalHeader(kJournalVersion + 1) + record, kErrBadData,
       kJournalVersion + 1, 0},
      {"version 0", EncodeJournalHeader(0) + record, kErrBadData, 0, 0},
      {"no header", record + record, 0, 0, 0},
      {"empty", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.data);
    JournalContents contents;
    EXPECT_EQ(ReadJournal(path.c_str(), &contents), c.result);
    EXPECT_EQ(contents.version, c.version);
    EXPECT_EQ(contents.records.size(), c.records);
  }
  JournalContents contents;
  errno = 0;
  // A missing journal fails with kErrRead and leaves errno at ENOENT.
  EXPECT_EQ(ReadJournal((scratch / "none").c_str(), &contents), kErrRead);
  EXPECT_EQ(errno, ENOENT);
}

TEST(JournalTest, CreateInAMissingDirectoryFails) {
  ScratchDir scratch;
  JournalWriter writer;
  // A failed Create leaves the writer closed, and a later Sync then fails with kErrWrite.
  EXPECT_EQ(writer.Create((scratch / "no/such/update.journal").c_str()), kErrWrite);
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_EQ(writer.Sync(), kErrWrite);
}

}  // namespace
}  // namespace qup_test
