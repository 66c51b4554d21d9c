// qar: creates, lists and extracts update archives, in the manner of tar.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archivereader.h"
#include "archive/qar_read.h"
#include "common/beneath.h"
#include "common/errors.h"
#include "tools/writers/qar_write.h"
#include "tools/writers/sig_write.h"

namespace {

// Printed after each usage error, which ends the run with status 2; kHelp repeats these lines and
// then describes every mode and option.
const char kUsage[] =
    "Usage: qar -c -f ARCHIVE [-C DIR] PATH...\n"
    "       qar -t -f ARCHIVE [-v] [-p PUBLIC_KEY] [NAME...]\n"
    "       qar -x -f ARCHIVE [-C DIR] [-p PUBLIC_KEY] [NAME...]\n"
    "Try 'qar --help' for more information.\n";

const char kHelp[] =
    "Usage: qar -c -f ARCHIVE [-C DIR] PATH...\n"
    "       qar -t -f ARCHIVE [-v] [-p PUBLIC_KEY] [NAME...]\n"
    "       qar -x -f ARCHIVE [-C DIR] [-p PUBLIC_KEY] [NAME...]\n"
    "\n"
    "Creates, lists and extracts update archives (QAR1), the format that the\n"
    "updater reads as update.qar. Each item is one file, stored as a bzip2\n"
    "stream, with the permission bits the file gets when it is extracted.\n"
    "\n"
    "Modes (exactly one):\n"
    "  -c, --create    write ARCHIVE from the PATHs. A directory is walked and\n"
    "                  every regular file under it becomes an item; empty\n"
    "                  directories are not stored. Item names are the paths\n"
    "                  relative to DIR with '/' separators (\"./\" and repeated\n"
    "                  or trailing slashes dropped), stored in byte-wise sorted\n"
    "                  order; each item is compressed at bzip2 level 9 and gets\n"
    "                  its file's permission bits. A PATH must be relative and\n"
    "                  must not contain a '..' component. Symbolic links, devices,\n"
    "                  sockets and FIFOs are refused, and nothing is written.\n"
    "  -t, --list      print the item names of ARCHIVE (all, or the NAMEs given),\n"
    "                  sorted by name.\n"
    "  -x, --extract   extract the items of ARCHIVE (all, or the NAMEs given) into\n"
    "                  DIR, making parent directories as needed and replacing\n"
    "                  existing files. Items whose name is empty, absolute or has\n"
    "                  a '..' component are refused and not written. When a name\n"
    "                  occurs more than once, the first item of that name in the\n"
    "                  index is extracted, as the updater does.\n"
    "\n"
    "Options:\n"
    "  -f, --file ARCHIVE     the archive to create, list or extract (required)\n"
    "  -C, --directory DIR    with -c, take the PATHs relative to DIR; with -x,\n"
    "                         extract into DIR (default: the current directory)\n"
    "  -v, --verbose          with -t, print before each name its mode in octal,\n"
    "                         its stored (compressed) size and its extracted size,\n"
    "                         in bytes; with -c and -x, print each name as it is\n"
    "                         done\n"
    "  -p, --public-key PUBLIC_KEY\n"
    "                         with -t and -x, first check ARCHIVE.minisig, a\n"
    "                         minisign signature, against the trusted keys in\n"
    "                         PUBLIC_KEY (as `minisign -G` writes them, one or\n"
    "                         more); nothing is listed or extracted unless it\n"
    "                         verifies, and the items come from the bytes checked.\n"
    "                         The signer's key id and trusted comment go to\n"
    "                         standard error\n"
    "  -h, --help             print this help and exit\n"
    "\n"
    "Short options may be bundled (qar -cvf out.qar dir). A name that begins\n"
    "with '-' can be given after '--'.\n"
    "\n"
    "Exit status: 0 when everything was done; 1 when something failed (each\n"
    "failure is reported on standard error with the file and the reason; with\n"
    "-x and -t the other items are still processed); 2 for a usage error.\n";

// Filled in once by main from the command line and only read after that; mode is 'c', 't' or 'x',
// or 0 while none has been given.
struct Options {
  char mode = 0;
  const char* archive = nullptr;
  const char* dir = nullptr;
  const char* public_key = nullptr;
  bool verbose = false;
  std::vector<std::string> operands;
};

// Every failure is reported as 'qar: subject: reason' on standard error; the caller keeps its own
// failure flag, because Fail does not change the exit status.
void Fail(const std::string& subject, const std::string& reason) {
  fprintf(stderr, "qar: %s: %s\n", subject.c_str(), reason.c_str());
}

// Turns the error codes of the archive reader and writer into the text shown after the subject; an
// unknown code reads as 'failed'.
const char* ReasonOf(int code) {
  switch (code) {
    case kErrNoMemory:
      return "out of memory";
    case kErrRead:
      return "item data cannot be read (archive cut short or unreadable)";
    case kErrWrite:
      return "cannot be written";
    case kErrBadData:
      return "item data is damaged or not a bzip2 stream";
    default:
      return "failed";
  }
}

// Splits on '/' and drops empty components, so 'a//b/' gives {a, b} and both '' and '/' give none;
// '.' and '..' are kept as they are, for the callers to judge.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Why a name must not be written below the destination, or null when it may.
const char* UnsafeName(const std::string& name) {
  if (name.empty()) return "refusing an item with an empty name";
  if (name[0] == '/') return "refusing an absolute item name";
  std::vector<std::string> parts = Components(name);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return "refusing an item name with a '..' component";
  }
  // parts cannot be empty here, because a non-empty name that does not begin with '/' has a first
  // component; 'a/' and 'a/.' both name a directory and are refused.
  if (name.back() == '/' || parts.back() == ".")
    return "refusing an item name that names a directory";
  return nullptr;
}

// With no DIR the relative path stands alone, and a DIR that already ends in '/' gets no second
// one, so ('out/', 'a') gives 'out/a'.
std::string JoinPath(const char* dir, const std::string& rel) {
  if (!dir || !*dir) return rel;
  std::string out = dir;
  if (out.back() != '/') out += '/';
  return out + rel;
}

// ---- create ----

struct Source {
  std::string name;  // item name
  std::string path;  // where the file is read from
  // st_mode & 07777 keeps the setuid, setgid and sticky bits as well as the permissions.
  uint32_t mode;
};

// Collects the files to store while the PATHs are walked, before anything is written; a refusal
// sets ok to false, after which Create writes nothing. archiveDev and archiveIno identify an
// existing archive file, so that the walk can leave it out instead of storing the archive into
// itself.
struct Creator {
  const Options& options;
  std::vector<Source> sources;
  dev_t archiveDev = 0;
  ino_t archiveIno = 0;
  bool haveArchive = false;
  bool ok = true;

  // name is the item name the path stands for ("" for DIR itself).
  void Walk(const std::string& name) {
    // DIR itself is walked as '.', so an operand of '.' walks the whole of DIR, and the item names
    // come out relative to it.
    std::string path = JoinPath(options.dir, name.empty() ? "." : name);
    struct stat st;
    // lstat rather than stat, so a symbolic link is seen as a link and refused instead of being
    // followed.
    if (lstat(path.c_str(), &st) != 0) {
      Fail(path, strerror(errno));
      ok = false;
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      Fail(path, "refusing a symbolic link (only regular files and directories can be stored)");
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      WalkDir(name, path);
    } else if (S_ISREG(st.st_mode)) {
      // When the archive lies inside a walked directory, its old contents would otherwise become
      // an item; this is only a note and does not fail the run.
      if (haveArchive && st.st_dev == archiveDev && st.st_ino == archiveIno) {
        fprintf(stderr, "qar: %s: is the archive itself, not stored\n", path.c_str());
        return;
      }
      sources.push_back({name, path, static_cast<uint32_t>(st.st_mode & 07777)});
    } else {
      Fail(path,
           "refusing a special file (device, socket or FIFO); only regular files and "
           "directories can be stored");
      ok = false;
    }
  }

  // All entries are read and the directory is closed before any of them is walked, so no directory
  // stream stays open during the recursion; the order of readdir does not matter because Create
  // sorts afterwards.
  void WalkDir(const std::string& name, const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) {
      Fail(path, std::string("cannot read directory: ") + strerror(errno));
      ok = false;
      return;
    }
    std::vector<std::string> entries;
    // readdir returns null both at the end and on an error; errno is cleared before every call, so
    // a nonzero value after the loop can only mean an error.
    errno = 0;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
      errno = 0;
    }
    // The entries read before the error are still walked, so their own problems get reported too,
    // but ok stays false and nothing is written.
    if (errno != 0) {
      Fail(path, std::string("cannot read directory: ") + strerror(errno));
      ok = false;
    }
    closedir(d);
    for (const std::string& entry : entries) Walk(name.empty() ? entry : name + "/" + entry);
  }
};

// Walks every operand, then sorts the collected files, drops duplicates and writes them in name
// order. Every refusal found during the walk is reported before the run fails, so one run shows
// all of them.
int Create(const Options& options) {
  if (options.operands.empty()) {
    fprintf(stderr, "qar: -c needs at least one PATH to store\n%s", kUsage);
    return 2;
  }
  Creator creator{options};
  struct stat ast;
  // A missing archive only means there is nothing to leave out; stat follows links, so the
  // comparison is made against the file the archive path leads to.
  if (stat(options.archive, &ast) == 0) {
    creator.haveArchive = true;
    creator.archiveDev = ast.st_dev;
    creator.archiveIno = ast.st_ino;
  }
  for (const std::string& operand : options.operands) {
    // A bad operand is reported and skipped, so the remaining operands are still checked.
    if (operand.empty() || operand[0] == '/') {
      Fail(operand, "a PATH must be relative (use -C DIR to start elsewhere)");
      creator.ok = false;
      continue;
    }
    std::vector<std::string> parts = Components(operand);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
      Fail(operand, "a PATH must not contain a '..' component");
      creator.ok = false;
      continue;
    }
    std::string name;
    // Turns the operand into an item name: 'a/./b//' becomes 'a/b', and '.' alone becomes '',
    // which Walk takes to mean DIR itself.
    for (const std::string& part : parts) {
      if (part == ".") continue;
      name += name.empty() ? part : "/" + part;
    }
    creator.Walk(name);
  }
  if (!creator.ok) {
    fprintf(stderr, "qar: %s: not written\n", options.archive);
    return 1;
  }
  std::vector<Source>& sources = creator.sources;
  // stable_sort keeps files of one name in walk order, so unique below keeps the first Source
  // found for each name.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.name < b.name; });
  // Overlapping PATHs ("dir" and "dir/file") name one file twice.
  sources.erase(std::unique(sources.begin(), sources.end(),
                            [](const Source& a, const Source& b) { return a.name == b.name; }),
                sources.end());
  // Happens when the PATHs hold only empty directories or only the archive itself.
  if (sources.empty()) {
    Fail(options.archive, "nothing to store: no regular file among the PATHs");
    return 1;
  }
  QarWriter writer;
  // The archive is created only after every source is known, so a walk that refused something
  // never leaves a new or truncated archive behind.
  if (writer.Create(options.archive) != 0) {
    Fail(options.archive, std::string("cannot create archive: ") + strerror(errno));
    return 1;
  }
  for (const Source& s : sources) {
    // Cleared so that a failure the writer reports without setting errno shows as 'read error' or
    // 'too large' rather than a stale errno.
    errno = 0;
    // 9 is the bzip2 level that the help text promises for every item.
    int rv = writer.AddFile(s.name.c_str(), s.path.c_str(), s.mode, 9);
    if (rv == kErrRead) {
      Fail(s.path, std::string("cannot read: ") + (errno ? strerror(errno) : "read error"));
      return 1;  // the writer removes the unfinished archive
    }
    if (rv != 0) {
      Fail(options.archive, rv == kErrWrite ? std::string("cannot write archive (") +
                                                  (errno ? strerror(errno) : "too large") + ")"
                                            : ReasonOf(rv));
      return 1;
    }
    // Each name is printed after its item is stored, so with -v the output ends at the last item
    // that was added.
    if (options.verbose) printf("%s\n", s.name.c_str());
  }
  // Even when every AddFile succeeded, an error while finishing the archive fails the whole run.
  if (writer.Finish() != 0) {
    Fail(options.archive,
         std::string("cannot write archive: ") + (errno ? strerror(errno) : "too large"));
    return 1;
  }
  return 0;
}

// ---- list and extract ----

int CollectItem(QarArchive*, const QarItem_* item, void* closure) {
  // closure is the vector that SortedItems passes in; each item is appended in the order the index
  // enumerates it.
  static_cast<std::vector<const QarItem_*>*>(closure)->push_back(item);
  return 0;
}

// Every item, sorted by name and, for one name, in index order as far as the
// data offsets show it.
std::vector<const QarItem_*> SortedItems(QarArchive* archive) {
  std::vector<const QarItem_*> items;
  qar_enum_items(archive, CollectItem, &items);
  // Ties on a name are broken by data offset, so the copy whose data comes first in the file comes
  // first.
  std::stable_sort(items.begin(), items.end(), [](const QarItem_* a, const QarItem_* b) {
    int c = strcmp(a->item_name, b->item_name);
    return c != 0 ? c < 0 : a->data_offset < b->data_offset;
  });
  return items;
}

// With trusted keys, the archive is read through the one descriptor whose
// bytes the signature was checked over.
bool OpenSignedArchive(ArchiveReader* reader, const char* path, const char* keys) {
  // Opened once and handed on after the check, so a file renamed over the path after the check is
  // not the one that gets read.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(path, std::string("cannot open archive: ") + strerror(errno));
    return false;
  }
  std::string comment, id, why;
  // The signature is read from the archive path with '.minisig' added; why receives the reason
  // shown when the check fails.
  if (!sig_verify_descriptor(keys, fd, path, std::string(path) + ".minisig", &comment, &id, &why)) {
    close(fd);
    Fail(path, "signature check failed: " + why);
    return false;
  }
  fprintf(stderr, "qar: %s: signature verified: key %s, trusted comment: %s\n", path, id.c_str(),
          comment.c_str());
  // A signature that verifies is not enough: the checked bytes must still parse as a QAR1 archive.
  if (reader->OpenDescriptor(fd) == 0) return true;
  Fail(path, "cannot open archive: not a QAR1 archive, or its index is damaged");
  return false;
}

// Without keys the archive is opened by its path. When that fails, access separates a missing or
// unreadable file, reported with its errno, from a readable file that is not a valid archive.
bool OpenArchive(ArchiveReader* reader, const char* path, const char* keys) {
  if (keys) return OpenSignedArchive(reader, path, keys);
  if (reader->Open(path) == 0) return true;
  if (access(path, R_OK) != 0) {
    Fail(path, std::string("cannot open archive: ") + strerror(errno));
  } else {
    Fail(path, "cannot open archive: not a QAR1 archive, or its index is damaged");
  }
  return false;
}

// Names asked for on the command line that the archive lacks are reported.
bool Selected(const Options& options, QarArchive* archive, std::vector<const QarItem_*>* items) {
  // With no NAMEs, every item comes back sorted. With NAMEs, the items follow the order of the
  // command line, one per NAME, and every NAME that is not found is reported while the rest are
  // still collected.
  if (options.operands.empty()) {
    *items = SortedItems(archive);
    return true;
  }
  bool ok = true;
  for (const std::string& name : options.operands) {
    const QarItem_* item = qar_find_item(archive, name.c_str());
    if (!item) {
      Fail(name, std::string("not found in archive ") + options.archive);
      ok = false;
      continue;
    }
    items->push_back(item);
  }
  return ok;
}

// A write function for fopencookie that throws the bytes away and only adds up their count, giving
// an item's extracted size without storing its data.
ssize_t CountBytes(void* cookie, const char*, size_t size) {
  *static_cast<uint64_t*>(cookie) += size;
  return static_cast<ssize_t>(size);
}

// With -v the extracted size is learned by decompressing the whole item, so a verbose listing
// reads all the item data and can report damage that a plain listing never touches.
int List(const Options& options) {
  ArchiveReader reader;
  if (!OpenArchive(&reader, options.archive, options.public_key)) return 1;
  std::vector<const QarItem_*> items;
  bool ok = Selected(options, reader.handle(), &items);
  for (const QarItem_* item : items) {
    if (!options.verbose) {
      printf("%s\n", item->item_name);
      continue;
    }
    uint64_t size = 0;
    cookie_io_functions_t io = {nullptr, CountBytes, nullptr, nullptr};
    FILE* counter = fopencookie(&size, "w", io);
    // When no counting stream could be made, the item is reported as out of memory.
    int rv = counter ? reader.ExtractItemToStream(item, counter) : kErrNoMemory;
    if (counter) fclose(counter);
    if (rv == 0) {
      printf("%04o %12u %12llu %s\n", item->mode & 07777, item->data_length,
             static_cast<unsigned long long>(size), item->item_name);
    } else {
      // A damaged item still gets its line, with '?' for the extracted size; stdout is flushed so
      // that the line comes out before the error message.
      printf("%04o %12u %12s %s\n", item->mode & 07777, item->data_length, "?", item->item_name);
      fflush(stdout);
      Fail(item->item_name, ReasonOf(rv));
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

// Writes one item below the destination. Every directory on the way is
// resolved beneath the destination, so a symbolic link there may lead
// elsewhere inside it but never out; a link at the item's own name is
// replaced, never written through.
bool ExtractItem(ArchiveReader* reader, const QarItem_* item, int root, const Options& options) {
  const char* name = item->item_name;
  std::string dest = JoinPath(options.dir, name);
  BeneathParent parent;
  // On success, parent holds a descriptor of the item's directory and the item's last name
  // component, and every later call works relative to that descriptor.
  if (beneath_open_parent(root, name, true, &parent) != 0) {
    // EXDEV is how the beneath functions report a path that would leave the destination.
    if (errno == EXDEV) {
      Fail(dest, "refusing a path that a symbolic link leads outside the destination");
      return false;
    }
    // Name the first directory on the way that could not be had.
    int err = errno;
    std::string dir = name;
    // Tries each leading directory in turn, for 'a/b/c' first 'a' and then 'a/b', and stops at the
    // first that does not open; an errno other than ENOENT from that open replaces the original
    // one.
    for (size_t slash = dir.find('/'); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
      int fd = beneath_open(root, dir.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0) {
        close(fd);
        continue;
      }
      if (errno != ENOENT) err = errno;
      dir.resize(slash);
      break;
    }
    // When every leading directory opened, dir is still the whole name, so the error is reported
    // against it.
    Fail(JoinPath(options.dir, dir), std::string("cannot make directory: ") + strerror(err));
    return false;
  }
  // A fresh file gets the item's mode; an existing one would keep its own.
  struct stat st;
  // Anything at the name that is not a directory, whether a file, a link or a special file, is
  // unlinked first, so that the O_EXCL open below makes a fresh file with the item's mode; a
  // directory is left in place, and the open then fails with EEXIST.
  if (fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      unlinkat(parent.fd(), parent.name(), 0) != 0) {
    Fail(dest, std::string("cannot replace: ") + strerror(errno));
    return false;
  }
  // O_EXCL together with O_NOFOLLOW refuses anything that appeared at the name after the unlink, a
  // symbolic link included, instead of writing through it.
  int fd = openat(parent.fd(), parent.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  item->mode & 07777);
  if (fd < 0) {
    Fail(dest, std::string("cannot write: ") + strerror(errno));
    return false;
  }
  // From here on, every failure removes the new file.
  FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    close(fd);
    unlinkat(parent.fd(), parent.name(), 0);
    Fail(dest, std::string("cannot write: ") + strerror(errno));
    return false;
  }
  // Cleared so that a write failure that leaves errno unset is reported as 'write error'.
  errno = 0;
  int rv = reader->ExtractItemToStream(item, stream);
  int err = errno;
  // The last buffered bytes reach the file only here.
  if (fclose(stream) != 0 && rv == 0) {
    rv = kErrWrite;
    err = errno;
  }
  if (rv == 0) return true;
  if (rv == kErrWrite) {
    Fail(dest, std::string("cannot write: ") + (err ? strerror(err) : "write error"));
  } else {
    // Read and decoding errors concern the archive rather than the destination, so they are
    // reported against the item name.
    Fail(name, ReasonOf(rv));
  }
  // A partly written file is of no use to anyone.
  unlinkat(parent.fd(), parent.name(), 0);
  return false;
}

// The destination is opened once, and every item is resolved beneath that descriptor, so a DIR
// renamed during the run does not change where the items go.
int Extract(const Options& options) {
  ArchiveReader reader;
  if (!OpenArchive(&reader, options.archive, options.public_key)) return 1;
  const char* dir = options.dir && *options.dir ? options.dir : ".";
  int root = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    Fail(dir, std::string("cannot extract into it: ") + strerror(errno));
    return 1;
  }
  std::vector<const QarItem_*> items;
  bool ok = Selected(options, reader.handle(), &items);
  // With no NAMEs the items are sorted, so all copies of a name sit next to each other and only
  // the first, the earliest in the file, is extracted; with NAMEs, a NAME given twice in a row is
  // extracted once.
  const char* previous = nullptr;
  for (const QarItem_* item : items) {
    std::string name = item->item_name;
    // Later items of a name are shadowed by the first, as in the updater.
    if (previous && name == previous) continue;
    previous = item->item_name;
    // Checked after duplicates are skipped, so each refused name is reported only once.
    if (const char* why = UnsafeName(name)) {
      Fail(name.empty() ? "(empty name)" : name, why);
      ok = false;
      continue;
    }
    if (!ExtractItem(&reader, item, root, options)) {
      ok = false;
      continue;
    }
    if (options.verbose) printf("%s\n", name.c_str());
  }
  close(root);
  return ok ? 0 : 1;
}

}  // namespace

// Parses the options, rejects combinations that cannot work, and then hands over to the chosen
// mode. Usage errors return 2 before any file is touched; a -C that cannot be used with -x returns
// 1.
int main(int argc, char** argv) {
  static const option kLong[] = {{"create", no_argument, nullptr, 'c'},
                                 {"list", no_argument, nullptr, 't'},
                                 {"extract", no_argument, nullptr, 'x'},
                                 {"file", required_argument, nullptr, 'f'},
                                 {"directory", required_argument, nullptr, 'C'},
                                 {"verbose", no_argument, nullptr, 'v'},
                                 {"public-key", required_argument, nullptr, 'p'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  // opterr is 0 and the option string begins with ':', so getopt_long prints nothing itself and
  // returns ':' for a missing argument, which lets the messages below add the usage text.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":ctxf:C:vp:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'c':
      case 't':
      case 'x':
        // Repeating one mode, as in -c -c, is accepted; two different modes are not.
        if (options.mode && options.mode != c) {
          fprintf(stderr, "qar: choose one of -c, -t and -x\n%s", kUsage);
          return 2;
        }
        options.mode = static_cast<char>(c);
        break;
      case 'f':
        options.archive = optarg;
        break;
      case 'C':
        options.dir = optarg;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'p':
        options.public_key = optarg;
        break;
      case 'h':
        fputs(kHelp, stdout);
        return 0;
      case ':':
        // When optopt is 0, the option is named as it was typed, taken from argv.
        if (optopt) {
          fprintf(stderr, "qar: option -%c needs an argument\n%s", optopt, kUsage);
        } else {
          fprintf(stderr, "qar: option %s needs an argument\n%s", argv[optind - 1], kUsage);
        }
        return 2;
      default:
        if (optopt) {
          fprintf(stderr, "qar: unknown option -%c\n%s", optopt, kUsage);
        } else {
          fprintf(stderr, "qar: unknown option %s\n%s", argv[optind - 1], kUsage);
        }
        return 2;
    }
  }
  // Everything after '--' lands here too, so a name that begins with '-' reaches the operands.
  for (int i = optind; i < argc; ++i) options.operands.push_back(argv[i]);
  if (!options.mode) {
    fprintf(stderr, "qar: choose one of -c, -t and -x\n%s", kUsage);
    return 2;
  }
  if (!options.archive || !*options.archive) {
    fprintf(stderr, "qar: -f ARCHIVE is required\n%s", kUsage);
    return 2;
  }
  if (options.public_key && options.mode == 'c') {
    fprintf(stderr, "qar: -p has no use with -c\n%s", kUsage);
    return 2;
  }
  if (options.dir && options.mode == 't') {
    fprintf(stderr, "qar: -C has no use with -t\n%s", kUsage);
    return 2;
  }
  // The destination is checked before the archive is opened, so a DIR that is missing or is not a
  // directory fails at once with status 1.
  if (options.dir && options.mode == 'x') {
    struct stat st;
    if (stat(options.dir, &st) != 0) {
      Fail(options.dir, std::string("cannot extract into it: ") + strerror(errno));
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      Fail(options.dir, "cannot extract into it: not a directory");
      return 1;
    }
  }
  // default covers 'x', the only mode left after the checks above.
  switch (options.mode) {
    case 'c':
      return Create(options);
    case 't':
      return List(options);
    default:
      return Extract(options);
  }
}
