// Input: an archive file. It is opened exactly as the updater opens
// "update.qar" (by path, through ArchiveReader) and every item is extracted
// to /dev/null; lookups and raw reads are checked against the index walk.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "archive/archivereader.h"
#include "archive/qar_read.h"
#include "common/errors.h"
#include "fuzz_input.h"

namespace {

// Many index entries may point at one highly compressible stream; past this
// many extractions an input only slows the fuzzer down without new paths.
constexpr int kMaxExtractions = 64;

struct Walk {
  ArchiveReader* reader;
  FILE* sink;
  int extractions;
};

int VisitItem(QarArchive* archive, const QarItem_* item, void* closure) {
  Walk* walk = static_cast<Walk*>(closure);
  // The first item of a name in index order is the one a lookup finds.
  const QarItem_* found = qar_find_item(archive, item->item_name);
  if (!found || strcmp(found->item_name, item->item_name) != 0) abort();

  char buf[64];
  int got = qar_read(archive, item, 0, buf, sizeof buf);
  if (got > static_cast<int>(sizeof buf)) abort();
  if (item->data_length <= 0x7FFFFFFFu &&
      qar_read(archive, item, static_cast<int>(item->data_length), buf, sizeof buf) != 0) {
    abort();
  }

  if (walk->extractions++ >= kMaxExtractions) return 0;
  int rv = walk->reader->ExtractItemToStream(item, walk->sink);
  if (rv != 0 && rv != kErrRead && rv != kErrBadData) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = MemoryFileFrom("archive", data, size);
  char path[64];
  PathOfDescriptor(fd, path);

  ArchiveReader reader;
  if (reader.Open(path) == 0) {
    FILE* sink = fopen("/dev/null", "wb");
    if (!sink) abort();
    Walk walk{&reader, sink, 0};
    if (qar_enum_items(reader.handle(), VisitItem, &walk) != 0) abort();
    fclose(sink);
  } else if (reader.handle() != nullptr) {
    abort();
  }
  reader.Close();
  close(fd);
  return 0;
}
