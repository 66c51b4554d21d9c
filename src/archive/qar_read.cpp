#include "archive/qar_read.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One slot of the look-up table: the full hash of the name beside the first
// item of that name in index order.
struct IndexSlot {
  uint32_t hash;
  QarItem_* item;  // null for a free slot
};

}  // namespace

// The 256 chains keep the order in which items are enumerated. Look-ups go
// through a separate open-addressed table that grows with the index, so that
// finding a name stays expected constant time however many items there are,
// also when their names crowd into one of the 256 chains.
struct QarArchive {
  FILE* archive_stream;
  QarItem_* buckets[256];
  QarItem_* bucket_tails[256];
  IndexSlot* slots;
  uint32_t slot_count;  // a power of two, at least twice item_names
  uint32_t item_names;  // distinct names in the table
};

namespace {

constexpr uint32_t kInitialSlots = 256;

// The last entry of an index needs a name of at least one byte, so that an
// index cut off after a name's NUL is not taken for a complete one.
constexpr size_t kMinLastEntry = 14;
constexpr size_t kFixedEntryBytes = 12;

uint32_t GetBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool ReadBE32(FILE* f, uint32_t* out) {
  unsigned char b[4];
  if (fread(b, sizeof b, 1, f) != 1) return false;
  *out = GetBE32(b);
  return true;
}

// Offsets are signed 32-bit quantities on disk, so anything from 2^31 on
// is negative and no seek can reach it.
long SignedOffset(uint32_t v) {
  return v > 0x7FFFFFFFu ? -1 - static_cast<long>(0xFFFFFFFFu - v) : static_cast<long>(v);
}

// h = h * 37 + b over the name's bytes; its low 8 bits are the chain.
uint32_t NameHash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = h * 37 + *p;
  }
  return h;
}

// Names that agree in their low bits (one chain) must still spread over the
// table, so the slot comes from the high bits of a multiplicative scramble.
uint32_t FirstSlot(uint32_t hash, uint32_t slot_count) {
  return (hash * 0x9E3779B1u) >> (32 - __builtin_ctz(slot_count));
}

// The slot that holds name, or the free slot where it belongs.
IndexSlot* FindSlot(IndexSlot* slots, uint32_t slot_count, uint32_t hash, const char* name) {
  const uint32_t mask = slot_count - 1;
  for (uint32_t i = FirstSlot(hash, slot_count);; i = (i + 1) & mask) {
    IndexSlot* slot = &slots[i];
    if (!slot->item) return slot;
    if (slot->hash == hash && strcmp(slot->item->item_name, name) == 0) return slot;
  }
}

bool GrowSlots(QarArchive* archive) {
  if (archive->slot_count > 0x40000000u) return false;
  const uint32_t count = archive->slot_count ? archive->slot_count * 2 : kInitialSlots;
  IndexSlot* slots = static_cast<IndexSlot*>(calloc(count, sizeof(IndexSlot)));
  if (!slots) return false;
  for (uint32_t i = 0; i < archive->slot_count; ++i) {
    const IndexSlot& old = archive->slots[i];
    if (old.item) *FindSlot(slots, count, old.hash, old.item->item_name) = old;
  }
  free(archive->slots);
  archive->slots = slots;
  archive->slot_count = count;
  return true;
}

// Appends the item at the tail of its chain and, when its name is new, enters
// it in the look-up table; a later item of the same name is only enumerated.
bool AppendItem(QarArchive* archive, QarItem_* item) {
  const uint32_t hash = NameHash(item->item_name);
  const unsigned chain = hash & 0xFF;
  if (archive->bucket_tails[chain]) {
    archive->bucket_tails[chain]->chain_next = item;
  } else {
    archive->buckets[chain] = item;
  }
  archive->bucket_tails[chain] = item;

  if ((archive->item_names + 1) * 2 > archive->slot_count && !GrowSlots(archive)) return false;
  IndexSlot* slot = FindSlot(archive->slots, archive->slot_count, hash, item->item_name);
  if (!slot->item) {
    slot->hash = hash;
    slot->item = item;
    ++archive->item_names;
  }
  return true;
}

// Copies the entries of the index block into the chains. False when the
// entries do not fill the block exactly or an allocation fails.
bool LoadEntries(QarArchive* archive, const unsigned char* block, size_t size) {
  size_t p = 0;
  while (p < size) {
    size_t remaining = size - p;
    if (remaining < kMinLastEntry) return false;
    const unsigned char* name = block + p + kFixedEntryBytes;
    const void* nul = memchr(name, 0, remaining - kFixedEntryBytes);
    if (!nul) return false;
    size_t n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - name);
    QarItem_* item = static_cast<QarItem_*>(malloc(offsetof(QarItem_, item_name) + n + 1));
    if (!item) return false;
    item->chain_next = nullptr;
    item->data_offset = GetBE32(block + p);
    item->data_length = GetBE32(block + p + 4);
    item->mode = GetBE32(block + p + 8);
    memcpy(item->item_name, name, n + 1);
    if (!AppendItem(archive, item)) return false;
    p += kFixedEntryBytes + n + 1;
  }
  return true;
}

bool ReadIndex(QarArchive* archive) {
  FILE* f = archive->archive_stream;
  char magic[4];
  if (fread(magic, sizeof magic, 1, f) != 1 || memcmp(magic, "QAR1", 4) != 0) return false;
  uint32_t indexOffset, indexSize;
  if (!ReadBE32(f, &indexOffset)) return false;
  if (fseek(f, SignedOffset(indexOffset), SEEK_SET) != 0) return false;
  if (!ReadBE32(f, &indexSize) || indexSize == 0) return false;
  // The read below could never deliver more than the file holds; refusing
  // early spares a huge allocation for a damaged size field.
  struct stat st;
  long pos = ftell(f);
  if (pos < 0 || fstat(fileno(f), &st) != 0 || indexSize > st.st_size - pos) return false;
  unsigned char* block = static_cast<unsigned char*>(malloc(indexSize));
  if (!block) return false;
  bool ok = fread(block, indexSize, 1, f) == 1 && LoadEntries(archive, block, indexSize);
  free(block);
  return ok;
}

// Takes the stream over: on failure it is closed with everything else.
QarArchive* OpenStream(FILE* f) {
  QarArchive* archive = static_cast<QarArchive*>(malloc(sizeof(QarArchive)));
  if (!archive) {
    fclose(f);
    return nullptr;
  }
  archive->archive_stream = f;
  for (QarItem_*& head : archive->buckets) head = nullptr;
  for (QarItem_*& tail : archive->bucket_tails) tail = nullptr;
  archive->slots = nullptr;
  archive->slot_count = 0;
  archive->item_names = 0;
  if (!ReadIndex(archive)) {
    qar_close(archive);
    return nullptr;
  }
  return archive;
}

}  // namespace

QarArchive* qar_open(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  return OpenStream(f);
}

QarArchive* qar_fdopen(int fd) {
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return nullptr;
  }
  if (fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return nullptr;
  }
  return OpenStream(f);
}

void qar_close(QarArchive* archive) {
  if (!archive) return;
  for (QarItem_* head : archive->buckets) {
    while (head) {
      QarItem_* next = head->chain_next;
      free(head);
      head = next;
    }
  }
  free(archive->slots);
  fclose(archive->archive_stream);
  free(archive);
}

const QarItem_* qar_find_item(QarArchive* archive, const char* name) {
  if (!archive->slots) return nullptr;
  return FindSlot(archive->slots, archive->slot_count, NameHash(name), name)->item;
}

int qar_read(QarArchive* archive, const QarItem_* item, int offset, char* buf, int bufsize) {
  long length = SignedOffset(item->data_length);
  if (offset < 0 || offset > length) return -1;
  if (offset == length) return 0;
  FILE* f = archive->archive_stream;
  long start = SignedOffset(item->data_offset);
  if (start < 0 || fseek(f, start + offset, SEEK_SET) != 0) return -1;
  long want = length - offset;
  if (bufsize < want) want = bufsize;
  if (want <= 0) return 0;
  return static_cast<int>(fread(buf, 1, static_cast<size_t>(want), f));
}

int qar_enum_items(QarArchive* archive, QarItemVisitor visitor, void* closure) {
  for (const QarItem_* head : archive->buckets) {
    for (const QarItem_* item = head; item;) {
      if (int r = visitor(archive, item, closure)) return r;
      item = item->chain_next;
    }
  }
  return 0;
}
