/*
 * Writes and reads the run journal as a chain of frames: a 4-byte big-endian payload length, the
 * payload, then a big-endian CRC-32 of the payload. The first frame is a header with the magic and
 * version, and each later frame is one record. JournalWriter queues encoded frames in memory, and
 * only Sync puts them on disk: it flushes the file and, the first time, its directory too.
 * ReadJournal keeps every good frame up to the first damaged one and reports any bytes after it as
 * torn instead of failing.
 */
#include "updater/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/crc32.h"
#include "common/errors.h"
#include "updater/log.h"

namespace {

const char kMagic[4] = {'Q', 'U', 'P', 'J'};
const uint8_t kHeader = 'H';
// A payload is a type, at most 13 bytes of fields and a path of a 4096-byte
// buffer; anything longer is damage, not a record.
const uint32_t kMaxPayload = 1 + 13 + 4096;

// Most significant byte first, so 0x01020304 is appended as 01 02 03 04; GetU32 reads the same
// order back.
void PutU32(std::string* out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(bytes, 4);
}

uint32_t GetU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The length counts only the payload: the 9-byte header payload makes a 17-byte frame.
std::string Frame(const std::string& payload) {
  std::string out;
  PutU32(&out, static_cast<uint32_t>(payload.size()));
  out += payload;
  PutU32(&out, crc32_buffer(reinterpret_cast<const unsigned char*>(payload.data()),
                            payload.size()));
  return out;
}

// Fills record from a payload; false when the payload is not a record of
// this version.
bool Decode(const unsigned char* p, uint32_t size, JournalRecord* record) {
  if (size < 1) return false;
  record->type = p[0];
  switch (p[0]) {
    case kJournalFile:
      // The type, existed flag, mode, uid and gid take 1+1+4+4+4 = 14 bytes, and the path is
      // everything after them.
      if (size < 14) return false;
      record->existed = p[1] != 0;
      record->mode = GetU32(p + 2);
      record->uid = GetU32(p + 6);
      record->gid = GetU32(p + 10);
      record->path.assign(reinterpret_cast<const char*>(p + 14), size - 14);
      // An empty path is treated as damage, so the reader stops at this frame.
      return !record->path.empty();
    case kJournalDir:
    case kJournalTemporary:
      record->path.assign(reinterpret_cast<const char*>(p + 1), size - 1);
      return !record->path.empty();
    case kJournalPackage:
      record->package.assign(reinterpret_cast<const char*>(p + 1), size - 1);
      return !record->package.empty();
    case kJournalReady:
    case kJournalCommit:
      // Ready and commit marks are the type byte alone.
      return size == 1;
    default:
      return false;
  }
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0) {
      // An interrupted write is retried, and a short write goes on from where it stopped.
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

std::string EncodeJournalHeader(uint32_t version) {
  std::string payload(1, static_cast<char>(kHeader));
  payload.append(kMagic, 4);
  PutU32(&payload, version);
  return Frame(payload);
}

std::string EncodeJournalRecord(const JournalRecord& record) {
  std::string payload(1, static_cast<char>(record.type));
  if (record.type == kJournalFile) {
    payload += static_cast<char>(record.existed ? 1 : 0);
    PutU32(&payload, record.mode);
    PutU32(&payload, record.uid);
    PutU32(&payload, record.gid);
  }
  if (record.type == kJournalFile || record.type == kJournalDir ||
      record.type == kJournalTemporary) {
    payload += record.path;
  }
  if (record.type == kJournalPackage) payload += record.package;
  return Frame(payload);
}

int JournalWriter::Create(const char* path) {
  // Records queued but not yet synced for an earlier journal are dropped, and an existing file at
  // path is truncated.
  Close();
  mPath = path;
  mFD = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (mFD < 0) {
    LogPrintf("open failed: %d (%s)\n", errno, path);
    return kErrWrite;
  }
  mNameSynced = false;
  // The header is only queued; nothing reaches the file until Sync.
  mPending = EncodeJournalHeader(kJournalVersion);
  return 0;
}

void JournalWriter::Add(const JournalRecord& record) { mPending += EncodeJournalRecord(record); }

int JournalWriter::Sync() {
  if (mFD < 0) return kErrWrite;
  if (!WriteAll(mFD, mPending.data(), mPending.size()) || fdatasync(mFD) != 0) {
    LogPrintf("journal write failed: %d (%s)\n", errno, mPath.c_str());
    return kErrWrite;
  }
  // Pending bytes are cleared only after fdatasync succeeds.
  mPending.clear();
  if (!mNameSynced) {
    // A new name is on disk only once its directory is.
    std::string dir = mPath;
    size_t slash = dir.rfind('/');
    // "journal" gives ".", "/journal" gives "/", and "a/b/journal" gives "a/b".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
      LogPrintf("journal write failed: %d (%s)\n", errno, dir.c_str());
      if (dfd >= 0) close(dfd);
      return kErrWrite;
    }
    close(dfd);
    // Set only after the directory fsync succeeds, so a failed one is tried again by the next
    // Sync.
    mNameSynced = true;
  }
  return 0;
}

void JournalWriter::Close() {
  if (mFD >= 0) close(mFD);
  mFD = -1;
  mPending.clear();
}

int ReadJournal(const char* path, JournalContents* contents) {
  *contents = JournalContents();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kErrRead;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read error is saved for the caller.
      int saved = errno;
      close(fd);
      errno = saved;
      return kErrRead;
    }
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  close(fd);

  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t pos = 0;
  bool header = true;
  while (pos < data.size()) {
    // Fewer than 8 bytes cannot hold a length and a checksum, which is a frame cut off part-way.
    if (data.size() - pos < 8) break;
    uint32_t size = GetU32(p + pos);
    // A zero size cannot hold the type byte. The bound is written as a subtraction, which cannot
    // wrap because at least 8 bytes remain.
    if (size == 0 || size > kMaxPayload || data.size() - pos - 8 < size) break;
    const unsigned char* payload = p + pos + 4;
    if (crc32_buffer(payload, size) != GetU32(payload + size)) break;
    if (header) {
      // If the first frame is not a valid header, reading stops with no records, and torn is set
      // when the file is not empty.
      if (size != 9 || payload[0] != kHeader || memcmp(payload + 1, kMagic, 4) != 0) break;
      contents->version = GetU32(payload + 5);
      // A journal of another version is an error rather than a torn tail, because its records
      // cannot be decoded.
      if (contents->version != kJournalVersion) return kErrBadData;
      header = false;
    } else {
      JournalRecord record;
      if (!Decode(payload, size, &record)) break;
      contents->records.push_back(record);
    }
    pos += 8 + size;
  }
  // An empty file gives no records and is not torn; any bytes after the last good frame make it
  // torn.
  contents->torn = pos < data.size();
  return 0;
}
