// The journal of a run, "update.journal" in the update directory: what is
// needed to undo every change to the installation, made durable before the
// first change, and the marks that tell how far the run came. It is only a
// record format and its file; what the records mean is the file operations'.
//
// A record is a 32-bit big-endian payload length, the payload, and the CRC-32
// of the payload. The first record is the header ("QUPJ" and the version).
// Reading stops at the first record that is cut or whose CRC does not match:
// such a record was being written when the run ended and is never trusted.
#ifndef QUP_UPDATER_JOURNAL_H_
#define QUP_UPDATER_JOURNAL_H_

#include <stdint.h>

#include <string>
#include <vector>

constexpr uint32_t kJournalVersion = 2;

enum JournalRecordType : uint8_t {
  kJournalPackage = 'P',    // the package the run applies (its identity), first of all
  kJournalFile = 'F',       // a file the run may change, as it was before
  kJournalDir = 'D',        // a directory that did not exist; the run may make it
  kJournalTemporary = 'T',  // a temporary file of the run, in the update directory
  kJournalReady = 'R',      // every backup complete and on disk: changes begin
  kJournalCommit = 'C',     // every change made and on disk: the new release stands
};

struct JournalRecord {
  uint8_t type = 0;
  // kJournalFile only: whether the file existed, and then its mode and owner.
  bool existed = false;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string path;  // kJournalFile, kJournalDir and kJournalTemporary
  std::string package;  // kJournalPackage: the identity of update.qar
};

// Appends records to a new journal. Records are gathered in memory until Sync
// writes them and makes them durable, so one flush covers a whole batch.
class JournalWriter {
 public:
  JournalWriter() = default;
  ~JournalWriter() { Close(); }
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Creates (or truncates) the journal with its header record: 0 or kErrWrite.
  int Create(const char* path);
  void Add(const JournalRecord& record);
  // Writes what was added, then fdatasync; the first Sync also flushes the
  // directory so that the journal's name is on disk. 0 or kErrWrite (logged).
  int Sync();
  void Close();
  bool IsOpen() const { return mFD >= 0; }

 private:
  int mFD = -1;
  bool mNameSynced = false;
  std::string mPath;
  std::string mPending;
};

struct JournalContents {
  uint32_t version = 0;  // 0: not even a whole header
  std::vector<JournalRecord> records;
  bool torn = false;  // bytes behind the last whole record were ignored
};

// Reads a journal: 0 (the records up to the first cut or damaged one),
// kErrRead when it cannot be opened or read (errno tells why; ENOENT when there
// is none), kErrBadData for a version this program does not know.
int ReadJournal(const char* path, JournalContents* contents);

// The bytes of one record, for tests that build journals of their own.
std::string EncodeJournalRecord(const JournalRecord& record);
std::string EncodeJournalHeader(uint32_t version);

#endif  // QUP_UPDATER_JOURNAL_H_
