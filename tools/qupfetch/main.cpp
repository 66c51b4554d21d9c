// qup-fetch: the client library for applications started from shell
// scripts. Looks for a newer release in a feed, downloads and checks it into
// the update directory, and optionally starts the updater.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qup/qup.h"

namespace {

// Printed whole to standard output by -h or --help. A usage error prints only a one-line reason
// and refers the user to this text.
const char kUsage[] =
    "Usage: qup-fetch --feed URL --current VERSION --update-dir DIR [--channel NAME]\n"
    "                 [--public-key FILE] [--connect-timeout S] [--stall-timeout S] [-q]\n"
    "                 [--start UPDATER [--install-dir DIR] [--pid PID] [--workdir DIR]\n"
    "                  -- COMMAND [ARGS...]]\n"
    "       qup-fetch --status --update-dir DIR\n"
    "\n"
    "Reads the release feed at URL (http or https) and looks in the channel\n"
    "(default: stable) for the newest release newer than VERSION. Downloads its\n"
    "package into DIR: the delta from VERSION when the feed has one, else the\n"
    "complete package. The download resumes where an interrupted one stopped,\n"
    "takes at most the size the feed gives and must have the feed's SHA-256; with\n"
    "--public-key its minisign signature must verify too. Only then are\n"
    "DIR/update.qar (and DIR/update.qar.minisig) put in place.\n"
    "\n"
    "With --start, the updater UPDATER is then started in the background, in\n"
    "DIR_OF_INSTALLATION (--install-dir, default: the current directory); it waits\n"
    "for process PID (default: the process that ran qup-fetch), applies the update\n"
    "and runs COMMAND ARGS... in --workdir (default: the current directory). The\n"
    "calling script should exit at once.\n"
    "\n"
    "--status prints the outcome of the last update in DIR: \"succeeded\",\n"
    "\"failed: CODE\" or \"none\".\n"
    "\n"
    "Options:\n"
    "  --feed URL            the feed, releases.json on a web server\n"
    "  --current VERSION     the version installed now\n"
    "  --update-dir DIR      where the package goes (made when missing)\n"
    "  --channel NAME        the channel to follow (default: stable)\n"
    "  --public-key FILE     a minisign public key; packages must be signed by it\n"
    "  --connect-timeout S   seconds to connect (default 30)\n"
    "  --stall-timeout S     seconds without data before giving up (default 60)\n"
    "  -q                    no progress bar, no messages but errors\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 when a package was placed (its version is printed), 3 when\n"
    "nothing is newer, 1 on an error (the reason on standard error), 2 on a usage\n"
    "error. After an error nothing is placed as update.qar.\n";

// Returns 2, the usage-error exit status, so that main can simply return UsageError(...) from any
// check.
int UsageError(const std::string& message) {
  fprintf(stderr, "qup-fetch: %s\nTry 'qup-fetch --help'.\n", message.c_str());
  return 2;
}

// Accepts only a whole decimal number in lo..hi with nothing after it. Empty text, trailing
// characters such as "30s", overflow (errno set by strtol) and out-of-range values give false and
// leave *out unchanged. For example, "3601" against hi 3600 fails.
bool ParseLong(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  // strtol sets errno only on failure, so errno is cleared first to make the later test mean this
  // call.
  errno = 0;
  long v = strtol(text, &end, 10);
  if (!*text || *end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Uses decimal units (1000, not 1024) and switches to MB at one million bytes. For example, 999999
// gives "1000.0 kB" and 1500000 gives "1.5 MB".
std::string Megabytes(uint64_t n) {
  char buf[32];
  if (n < 1000000) {
    snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(n) / 1e3);
  } else {
    snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
  }
  return buf;
}

// Holds the last percentage drawn. The value -1 means nothing has been drawn yet; main checks this
// after the download to decide whether the bar's line needs ending.
struct Bar {
  int last = -1;
};

// Redraws only when the whole percentage changes, so a download draws the bar about 101 times at
// most. An unknown total (0) shows 0%. For example, 2500000 of 10000000 bytes gives 25%, which
// fills 25*30/100 = 7 of the 30 cells. It always returns 0.
int ShowProgress(void* user, uint64_t done, uint64_t total) {
  Bar* bar = static_cast<Bar*>(user);
  int percent = total ? static_cast<int>(done * 100 / total) : 0;
  if (percent == bar->last) return 0;
  bar->last = percent;
  const int width = 30;
  int filled = percent * width / 100;
  std::string line(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(width - filled), '.');
  // The leading "\r" returns to the start of the line, so each drawing overwrites the one before.
  fprintf(stderr, "\r[%s] %3d%% %s of %s", line.c_str(), percent, Megabytes(done).c_str(),
          Megabytes(total).c_str());
  fflush(stderr);
  return 0;
}

// Owns the library handle and frees it when main returns, whichever return that is, including the
// usage errors after it is made.
struct Client {
  qup_client* c;
  ~Client() { qup_client_free(c); }
};

}  // namespace

int main(int argc, char** argv) {
  // Long-only option codes start at 256, so they cannot collide with the short letters 'h' and 'q'
  // or with the ':' and '?' that getopt_long returns.
  enum {
    kFeed = 256, kCurrent, kUpdateDir, kChannel, kPublicKey, kConnect, kStall, kStart, kInstallDir,
    kPid, kWorkdir, kStatus
  };
  static const option kLong[] = {{"feed", required_argument, nullptr, kFeed},
                                 {"current", required_argument, nullptr, kCurrent},
                                 {"update-dir", required_argument, nullptr, kUpdateDir},
                                 {"channel", required_argument, nullptr, kChannel},
                                 {"public-key", required_argument, nullptr, kPublicKey},
                                 {"connect-timeout", required_argument, nullptr, kConnect},
                                 {"stall-timeout", required_argument, nullptr, kStall},
                                 {"start", required_argument, nullptr, kStart},
                                 {"install-dir", required_argument, nullptr, kInstallDir},
                                 {"pid", required_argument, nullptr, kPid},
                                 {"workdir", required_argument, nullptr, kWorkdir},
                                 {"status", no_argument, nullptr, kStatus},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  std::string feed, current, updateDir, channel, publicKey, updater, installDir, workdir;
  long connect = 30, stall = 60, pid = 0;
  bool quiet = false, status = false;
  // Stops getopt_long from printing its own messages; errors come back as ':' or '?' and are
  // reported through UsageError.
  opterr = 0;
  int opt;
  // "+": stop at the first non-option, so that COMMAND's own options after
  // "--" are left alone.
  while ((opt = getopt_long(argc, argv, "+:hq", kLong, nullptr)) != -1) {
    // The ':' after '+' in the option string makes a missing value return ':' rather than '?', so
    // the two errors get different messages.
    switch (opt) {
      case 'h': fputs(kUsage, stdout); return 0;
      case 'q': quiet = true; break;
      case kFeed: feed = optarg; break;
      case kCurrent: current = optarg; break;
      case kUpdateDir: updateDir = optarg; break;
      case kChannel: channel = optarg; break;
      case kPublicKey: publicKey = optarg; break;
      case kConnect:
        if (!ParseLong(optarg, 1, 3600, &connect)) return UsageError("--connect-timeout wants 1 to 3600 seconds");
        break;
      case kStall:
        if (!ParseLong(optarg, 1, 3600, &stall)) return UsageError("--stall-timeout wants 1 to 3600 seconds");
        break;
      case kStart: updater = optarg; break;
      case kInstallDir: installDir = optarg; break;
      case kPid:
        if (!ParseLong(optarg, 1, 0x7fffffffL, &pid)) return UsageError(std::string("--pid wants a process id, not '") + optarg + "'");
        break;
      case kWorkdir: workdir = optarg; break;
      case kStatus: status = true; break;
      // argv[optind - 1] is the option that lacked its value.
      case ':': return UsageError(std::string(argv[optind - 1]) + " needs a value");
      default: return UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  // Holds whatever getopt_long did not consume: everything after "--", or everything from the
  // first non-option onward, because of the "+".
  std::vector<char*> command(argv + optind, argv + argc);
  // Both modes need the update directory, so it is checked before the client is made.
  if (updateDir.empty()) return UsageError("--update-dir DIR is required");
  // The feed and the current version may still be empty here (the --status path); the other mode
  // checks them afterwards.
  Client client{qup_client_new(feed.c_str(), current.c_str(), updateDir.c_str())};
  if (!client.c) {
    fputs("qup-fetch: out of memory\n", stderr);
    return 1;
  }
  qup_client* c = client.c;
  if (status) {
    // Only --feed, --current and a command are refused here.
    if (!feed.empty() || !current.empty() || !command.empty()) return UsageError("--status takes only --update-dir");
    int code = -1;
    if (qup_last_outcome(c, &code) != QUP_OK) {
      fprintf(stderr, "qup-fetch: %s\n", qup_error(c));
      return 1;
    }
    // A negative code means no outcome is recorded, 0 means success, and any other value is
    // printed as the failure code.
    if (code < 0) {
      puts("none");
    } else if (code == 0) {
      puts("succeeded");
    } else {
      printf("failed: %d\n", code);
    }
    return 0;
  }
  if (feed.empty()) return UsageError("--feed URL is required");
  if (current.empty()) return UsageError("--current VERSION is required");
  // pid 0 means --pid was not given, since ParseLong accepts nothing below 1 for it.
  if (updater.empty() && (!command.empty() || !installDir.empty() || pid || !workdir.empty())) {
    return UsageError("--install-dir, --pid, --workdir and a command go with --start");
  }
  if (!updater.empty() && command.empty()) return UsageError("--start needs the command after --");
  // The null terminator turns command.data() into an argv-style array for qup_start_updater. It is
  // pushed only after the emptiness checks, so it never counts as a command.
  command.push_back(nullptr);

  // The channel and key are set only when given. A refused setting exits with status 2 and carries
  // the library's own message.
  if ((!channel.empty() && qup_set_channel(c, channel.c_str()) != QUP_OK) ||
      (!publicKey.empty() && qup_set_public_key_file(c, publicKey.c_str()) != QUP_OK) ||
      qup_set_timeouts(c, connect, stall) != QUP_OK) {
    return UsageError(qup_error(c));
  }
  Bar bar;
  // The bar is drawn only for a terminal, so redirected standard error does not fill with
  // carriage-return redraws.
  bool terminal = !quiet && isatty(2);
  if (terminal) qup_set_progress(c, ShowProgress, &bar);

  qup_result r = qup_check(c);
  if (r == QUP_NO_UPDATE) {
    if (!quiet) {
      fprintf(stderr, "qup-fetch: nothing newer than %s in channel \"%s\"\n", current.c_str(),
              channel.empty() ? "stable" : channel.c_str());
    }
    // Exit status 3 lets a script tell "nothing newer" apart from both success (0) and error (1).
    return 3;
  }
  if (r != QUP_OK) {
    fprintf(stderr, "qup-fetch: %s\n", qup_error(c));
    return 1;
  }
  if (!quiet) {
    // The temporary string from "delta from " + current lives until the end of the whole
    // statement, so its c_str() pointer stays valid throughout fprintf.
    fprintf(stderr, "qup-fetch: %s: %s, %s\n", qup_update_version(c),
            qup_update_is_delta(c) ? ("delta from " + current).c_str() : "complete package",
            Megabytes(qup_update_size(c)).c_str());
  }
  r = qup_download(c);
  // Ends the bar's line only if ShowProgress drew at least once.
  if (terminal && bar.last >= 0) fputs("\n", stderr);
  if (r != QUP_OK) {
    fprintf(stderr, "qup-fetch: %s\n", qup_error(c));
    return 1;
  }
  if (!updater.empty()) {
    char cwd[4096];
    // If getcwd fails, for example on a path longer than the 4096-byte buffer, "." is passed
    // instead.
    if (installDir.empty()) installDir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    // By default the updater waits for the parent process, the script that ran qup-fetch, which is
    // expected to exit at once.
    qup_set_wait_pid(c, pid ? pid : static_cast<long>(getppid()));
    if (qup_start_updater(c, updater.c_str(), installDir.c_str(), workdir.empty() ? nullptr : workdir.c_str(),
                          command.data()) != QUP_OK) {
      fprintf(stderr, "qup-fetch: %s\n", qup_error(c));
      return 1;
    }
  }
  // Only the version goes to standard output, so a script can capture it; every message goes to
  // standard error.
  printf("%s\n", qup_update_version(c));
  return 0;
}
