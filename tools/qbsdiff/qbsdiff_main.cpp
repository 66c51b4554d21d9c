// qbsdiff OLD NEW PATCH: writes the binary patch that turns OLD into NEW.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/crc32.h"
#include "common/errors.h"
#include "tools/qbsdiff/qbsdiff.h"
#include "tools/writers/qbs_write.h"

namespace {

// Printed to standard output only for -h or --help; usage errors print a one-line reason and point
// here instead.
const char kUsage[] =
    "Usage: qbsdiff [--progress | --no-progress] OLD NEW PATCH\n"
    "\n"
    "Writes to PATCH a binary patch (\"QBDIFF10\") that turns the file OLD into the\n"
    "file NEW exactly. The updater applies it with a manifest line\n"
    "  patch \"ITEM\" \"PATH\"\n"
    "where ITEM is PATCH stored in the update archive and PATH the installed copy\n"
    "of OLD; the patch records OLD's length and CRC-32 and is refused by any\n"
    "other file.\n"
    "\n"
    "The patch is stored uncompressed; the update archive compresses it.\n"
    "Both files must be smaller than 2 GiB. Memory use is about five times the\n"
    "size of OLD plus the size of NEW while matching, and OLD plus twice NEW\n"
    "while the patch is written.\n"
    "\n"
    "Options:\n"
    "  --progress      show progress on standard error (the default when standard\n"
    "                  error is a terminal); shown only once a run takes more than\n"
    "                  a second\n"
    "  --no-progress   never show progress\n"
    "  -h, --help      show this help and exit\n"
    "\n"
    "Exit status: 0 when the patch was written, 1 on any error (the message names\n"
    "the file and the reason; no partial PATCH is left behind), 2 on wrong usage.\n";

// Seconds on the monotonic clock as a double, used only to measure time since the start, so
// wall-clock changes do not affect it.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// State shared by the progress callback and main: start is set just before qbs_diff, and shown
// becomes true at the first printed line and then stays true.
struct Progress {
  double start = 0;
  bool shown = false;
};

// Prints nothing until one second has passed since start; once something is shown, every later
// call prints, so the time is not checked again. The leading carriage return rewrites the same
// line, and trailing spaces cover any longer text left from an earlier line.
void ShowProgress(void* context, QbsDiffPhase phase, uint64_t done, uint64_t total) {
  Progress* p = static_cast<Progress*>(context);
  if (!p->shown && Now() - p->start < 1.0) return;
  p->shown = true;
  if (phase == kQbsSorting) {
    fprintf(stderr, "\rqbsdiff: indexing old file (%.1f MB)...   ", total / 1e6);
  } else {
    // An empty new file gives a total of 0, which is shown as 100% rather than divided by.
    // Example: 3,000,000 of 12,000,000 bytes done shows 25.0%.
    const double percent = total ? 100.0 * static_cast<double>(done) / total : 100.0;
    fprintf(stderr, "\rqbsdiff: matching new file %5.1f%%        ", percent);
  }
  fflush(stderr);
}

// Reads a whole file of less than 2 GiB; prints the reason on failure.
bool ReadInput(const char* what, const char* path, unsigned char** data, size_t* length) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "qbsdiff: cannot open %s file '%s': %s\n", what, path, strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fprintf(stderr, "qbsdiff: cannot stat %s file '%s': %s\n", what, path, strerror(errno));
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "qbsdiff: %s file '%s' is not a regular file\n", what, path);
    close(fd);
    return false;
  }
  // A file of exactly kQbsDiffMaxInput bytes is still accepted, since only larger sizes are
  // refused.
  if (static_cast<uint64_t>(st.st_size) > kQbsDiffMaxInput) {
    fprintf(stderr,
            "qbsdiff: %s file '%s' is too large: %lld bytes; patches describe files of less "
            "than 2 GiB (%llu bytes at most)\n",
            what, path, static_cast<long long>(st.st_size),
            static_cast<unsigned long long>(kQbsDiffMaxInput));
    close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  unsigned char* buf = static_cast<unsigned char*>(qbs_alloc_large(size));
  if (!buf) {
    fprintf(stderr, "qbsdiff: out of memory reading %s file '%s' (%zu bytes)\n", what, path, size);
    close(fd);
    return false;
  }
  size_t have = 0;
  // read may return fewer bytes than asked for, so this loops; EINTR is retried, and a zero return
  // before size bytes means the file shrank after fstat. Bytes added after fstat are not read.
  while (have < size) {
    const ssize_t n = read(fd, buf + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "qbsdiff: cannot read %s file '%s': %s\n", what, path,
              n < 0 ? strerror(errno) : "it became shorter while being read");
      free(buf);
      close(fd);
      return false;
    }
    have += static_cast<size_t>(n);
  }
  close(fd);
  *data = buf;
  *length = size;
  return true;
}

// fmt takes arg as its only %s; callers with a fixed message pass it through "%s" so it is never
// read as a format. Returns exit status 2.
int Usage(const char* fmt, const std::string& arg) {
  fputs("qbsdiff: ", stderr);
  fprintf(stderr, fmt, arg.c_str());
  fputs("\nTry 'qbsdiff --help'.\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The codes start at 256 so they cannot collide with any one-character option that getopt_long
  // returns.
  enum { kProgress = 256, kNoProgress };
  static const option kLong[] = {{"progress", no_argument, nullptr, kProgress},
                                 {"no-progress", no_argument, nullptr, kNoProgress},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  // The default follows whether standard error is a terminal; when both options are given, the
  // last one wins.
  int progress = isatty(STDERR_FILENO) ? 1 : 0;
  // Silences getopt's own message so that only Usage reports a bad option.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kProgress:
        progress = 1;
        break;
      case kNoProgress:
        progress = 0;
        break;
      default:
        // A nonzero optopt is treated as an unknown short option and shown as "-x"; otherwise the
        // whole word is taken from the argument just consumed.
        return Usage("unknown option '%s'",
                     optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]);
    }
  }
  if (argc - optind > 3) return Usage("%s", "too many arguments");
  if (argc - optind < 3) return Usage("%s", "expected OLD NEW PATCH");
  const char* const* paths = argv + optind;
  // Writing the patch truncates PATCH: it must not be one of the inputs under
  // any name (the same path, a hard link, a symbolic link).
  struct stat patchSt;
  // stat follows symbolic links, so comparing device and inode also catches links to an input. If
  // PATCH does not exist yet, there is nothing to check; an input that cannot be stat'ed is
  // skipped here and reported by ReadInput.
  if (stat(paths[2], &patchSt) == 0) {
    const char* roles[2] = {"OLD", "NEW"};
    for (int i = 0; i < 2; ++i) {
      struct stat inSt;
      if (stat(paths[i], &inSt) == 0 && inSt.st_dev == patchSt.st_dev &&
          inSt.st_ino == patchSt.st_ino) {
        fprintf(stderr,
                "qbsdiff: PATCH '%s' is the same file as %s '%s'; refusing to overwrite an "
                "input\n",
                paths[2], roles[i], paths[i]);
        return 1;
      }
    }
  }
  unsigned char* old_data = nullptr;
  unsigned char* new_data = nullptr;
  size_t old_length = 0, new_length = 0;
  if (!ReadInput("old", paths[0], &old_data, &old_length)) return 1;
  if (!ReadInput("new", paths[1], &new_data, &new_length)) {
    free(old_data);
    return 1;
  }

  Progress state;
  state.start = Now();
  QbsDiffOptions options;
  if (progress) {
    options.progress = ShowProgress;
    options.progress_context = &state;
  }
  QbsDelta delta;
  int r = qbs_diff(old_data, old_length, new_data, new_length, options, &delta);
  // Ends the progress line only when a line was actually printed.
  if (state.shown) fputs("\n", stderr);
  // NEW is no longer needed once the delta exists; OLD is kept only to compute its CRC.
  free(new_data);
  if (r != 0) {
    // Default costs are always in range, so any code other than out of memory is reported as an
    // input that is too large.
    fprintf(stderr, "qbsdiff: cannot compare '%s' with '%s': %s\n", paths[0], paths[1],
            r == kErrNoMemory ? "out of memory" : "input too large");
    free(old_data);
    return 1;
  }
  const uint32_t crc = crc32_buffer(old_data, old_length);
  free(old_data);

  FILE* out = fopen(paths[2], "wb");
  if (!out) {
    fprintf(stderr, "qbsdiff: cannot create patch file '%s': %s\n", paths[2], strerror(errno));
    return 1;
  }
  r = qbs_write_patch(out, static_cast<uint32_t>(old_length), crc,
                      static_cast<uint32_t>(new_length), delta.triples, delta.diff.data(),
                      delta.diff.size(), delta.extra.data(), delta.extra.size());
  // errno is saved before fclose, which can change it; if it is 0, the message uses EIO instead.
  const int saved_errno = errno;
  // A failed flush on close counts as a write error only when writing otherwise succeeded, so a
  // kErrBadData result keeps its own message.
  if (fclose(out) != 0 && r == 0) r = kErrWrite;
  if (r != 0) {
    if (r == kErrBadData) {
      fprintf(stderr,
              "qbsdiff: the patch from '%s' to '%s' needs %zu control triples, more than its "
              "32-bit control length can hold\n",
              paths[0], paths[1], delta.triples.size());
    } else {
      fprintf(stderr, "qbsdiff: cannot write patch file '%s': %s\n", paths[2],
              strerror(saved_errno ? saved_errno : EIO));
    }
    // Deletes the truncated or partly written file, so a failed run leaves no partial PATCH
    // behind.
    remove(paths[2]);
    return 1;
  }
  return 0;
}
