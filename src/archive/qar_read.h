// Procedural reader of update archives ("QAR1"): the index is loaded into
// 256 chains for enumeration and a growing table for look-ups; item bytes are
// read raw (still bzip2-compressed).
// These functions report failure only by a null pointer or -1, and never log.
#ifndef QUP_ARCHIVE_QAR_READ_H_
#define QUP_ARCHIVE_QAR_READ_H_

#include <stdint.h>

// One index entry; allocated with room for its name, which is stored inline.
struct QarItem_ {
  QarItem_* chain_next;  // next item of the same bucket, null at the end
  uint32_t data_offset;  // absolute offset of the item's bzip2 stream
  uint32_t data_length;  // stored length of the stream
  uint32_t mode;         // permission bits for a file extracted from the item
  char item_name[1];     // the name and its NUL; really n + 1 bytes
};

struct QarArchive;

typedef int (*QarItemVisitor)(QarArchive* archive, const QarItem_* item, void* closure);

// Opens the archive and reads its index. Returns null on any failure, with
// nothing left open or allocated.
QarArchive* qar_open(const char* path);
// The same on an open descriptor, positioned anywhere, which the archive then
// owns: it is closed by qar_close, or at once when this fails.
QarArchive* qar_fdopen(int fd);

// Closes the stream and frees every item and the handle. Never null.
void qar_close(QarArchive* archive);

// Returns the first item of that exact name in index order, or null.
const QarItem_* qar_find_item(QarArchive* archive, const char* name);

// Reads raw item bytes starting offset bytes into the item. Returns 0 when
// offset equals the data length, -1 when it is greater or the seek fails,
// otherwise the count that one read delivered (short at end of file or error).
int qar_read(QarArchive* archive, const QarItem_* item, int offset, char* buf, int bufsize);

// Calls visitor for every item, buckets 0 to 255, each chain from its head.
// A non-zero visitor result stops the walk and is returned; else 0.
int qar_enum_items(QarArchive* archive, QarItemVisitor visitor, void* closure);

#endif  // QUP_ARCHIVE_QAR_READ_H_
