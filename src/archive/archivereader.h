// Extracts items of one open update archive, decompressed with bzip2.
// Every result is 0 or a code of common/errors.h.
#ifndef QUP_ARCHIVE_ARCHIVEREADER_H_
#define QUP_ARCHIVE_ARCHIVEREADER_H_

#include <stdio.h>

#include "archive/qar_read.h"

class ArchiveReader {
 public:
  ArchiveReader() : mHandle(nullptr) {}
  ~ArchiveReader() { Close(); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Closes any open archive, then opens path. 0, or kErrRead.
  int Open(const char* path);
  // The same on a descriptor, which the reader owns from then on (closed
  // also when this fails). 0, or kErrRead.
  int OpenDescriptor(int fd);
  // Closes the open archive; does nothing when none is open.
  void Close();

  // Writes item `name` to a new file at destPath created with the item's mode.
  // kErrRead when there is no such item, kErrWrite when the file cannot be
  // created, else the result of ExtractItemToStream. A partly written file
  // stays in place.
  int ExtractFile(const char* name, const char* destPath);
  // The same for the file `destName` in the directory dirfd, which is never
  // followed when it is a symbolic link (kErrWrite).
  int ExtractFileAt(const char* name, int dirfd, const char* destName);
  // Writes item `name` to stream, which stays open. kErrRead when missing.
  int ExtractFileToStream(const char* name, FILE* stream);
  // Decompresses item to stream: kErrBadData for damaged or empty data,
  // kErrRead when its bytes cannot be fetched, kErrWrite when fwrite fails.
  int ExtractItemToStream(const QarItem_* item, FILE* stream);

  QarArchive* handle() const { return mHandle; }

 private:
  int ExtractTo(const char* name, int dirfd, const char* destPath, int flags);

  QarArchive* mHandle;
};

#endif  // QUP_ARCHIVE_ARCHIVEREADER_H_
