// Writes update archives ("QAR1"). Used by the vendor's tools and by tests;
// never linked into the updater.
#ifndef QUP_TOOLS_WRITERS_QAR_WRITE_H_
#define QUP_TOOLS_WRITERS_QAR_WRITE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// Compresses len bytes into one bzip2 stream at the given level (1 to 9).
// 0, or a code of common/errors.h.
int qar_compress(const void* data, size_t len, int level, std::string* out);

// Counts the bytes of an archive from its items' names and stored lengths,
// for a size that is wanted without writing the archive.
class QarSize {
 public:
  void AddItem(size_t nameLength, uint64_t storedLength) {
    // Item data, plus its index entry: three 32-bit fields and the name with its NUL.
    mBytes += storedLength + 12 + nameLength + 1;
  }
  // The header (magic and index offset) and the index size field included.
  uint64_t Bytes() const { return 8 + mBytes + 4; }

 private:
  uint64_t mBytes = 0;
};

// Builds an archive item by item: the item data is written as it is added,
// and Finish appends the index and patches its offset into the header.
class QarWriter {
 public:
  QarWriter() = default;
  ~QarWriter();  // abandons an unfinished archive: the file is closed and removed
  QarWriter(const QarWriter&) = delete;
  QarWriter& operator=(const QarWriter&) = delete;

  // Creates (or truncates) the archive at path. 0 or kErrWrite.
  int Create(const char* path);
  // Compresses data as one item. 0, kErrNoMemory or kErrWrite.
  int AddBuffer(const char* name, const void* data, size_t len, uint32_t mode, int level = 9);
  // Compresses the file at srcPath, streaming, as one item. 0, kErrRead or kErrWrite.
  int AddFile(const char* name, const char* srcPath, uint32_t mode, int level = 9);
  // Stores bytes as they are (an already compressed stream, or deliberately
  // damaged data for tests). 0 or kErrWrite.
  int AddRaw(const char* name, const void* stored, size_t len, uint32_t mode);
  // Writes the index and closes the file. 0 or kErrWrite.
  int Finish();

 private:
  struct Entry {
    std::string name;
    uint32_t offset;
    uint32_t length;
    uint32_t mode;
  };
  FILE* mFile = nullptr;
  std::string mPath;
  uint64_t mOffset = 0;
  std::vector<Entry> mEntries;
};

#endif  // QUP_TOOLS_WRITERS_QAR_WRITE_H_
