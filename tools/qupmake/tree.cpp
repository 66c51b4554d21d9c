#include "tools/qupmake/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The updater formats "<path>.qup-backup" into 4096 bytes; a longer path
// would give a cut backup name.
constexpr size_t kMaxPathLength = 4095 - sizeof(".qup-backup") + 1;

const char kBackupSuffix[] = ".qup-backup";

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Why a manifest cannot name path, or null when it can.
const char* NameProblem(const std::string& path, bool is_dir) {
  if (path.find('"') != std::string::npos) {
    return "its name holds a double quote, which a manifest argument cannot carry";
  }
  if (path.find_first_of("\r\n") != std::string::npos) {
    return "its name holds a line break, which a manifest line cannot carry";
  }
  if (path.size() > kMaxPathLength) return "its path is too long for the updater's buffers";
  // Patch items are stored under ".qup/"; a release path there could clash.
  if (path == ".qup" && is_dir) return "the directory .qup is reserved for patch items";
  if (path.compare(0, 5, ".qup/") == 0) return "paths under .qup/ are reserved for patch items";
  if (path == "update.manifest" && !is_dir) {
    return "update.manifest at the top is the name of the package's own manifest item";
  }
  // The updater keeps the backup of "x" as "x.qup-backup" and deletes it at
  // the end, which would delete such a release file.
  if (EndsWith(path, kBackupSuffix)) return "names ending in .qup-backup are the updater's backups";
  return nullptr;
}

const char* TypeName(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir) closedir(dir);
  }
};

void Walk(const std::string& root, const std::string& rel, bool checkNames, Tree* tree,
          std::vector<std::string>* problems) {
  std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DirCloser d{opendir(dirPath.c_str())};
  if (!d.dir) {
    problems->push_back(dirPath + ": cannot read the directory: " + strerror(errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d.dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + child;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      problems->push_back(ShowPath(full) + ": cannot stat: " + strerror(errno));
      continue;
    }
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) {
      problems->push_back(ShowPath(full) + ": " + TypeName(st.st_mode) +
                          "; a release may hold only regular files and directories");
      continue;
    }
    const char* why = checkNames ? NameProblem(child, isDir) : nullptr;
    if (why) {
      problems->push_back(ShowPath(full) + ": " + why);
      continue;
    }
    TreeEntry entry;
    entry.path = child;
    entry.is_dir = isDir;
    entry.mode = st.st_mode & 07777;
    entry.size = isDir ? 0 : static_cast<uint64_t>(st.st_size);
    tree->push_back(entry);
    if (isDir) Walk(root, child, checkNames, tree, problems);
  }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

bool CopyFileExact(const std::string& from, const std::string& to, uint32_t mode,
                   std::string* error) {
  int in = open(from.c_str(), O_RDONLY);
  if (in < 0) {
    *error = ShowPath(from) + ": cannot open: " + strerror(errno);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) {
    *error = ShowPath(to) + ": cannot create: " + strerror(errno);
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      *error = ShowPath(from) + ": cannot read: " + strerror(errno);
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n && ok;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        *error = ShowPath(to) + ": cannot write: " + strerror(errno);
        ok = false;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  if (close(out) != 0 && ok) {
    *error = ShowPath(to) + ": cannot write: " + strerror(errno);
    ok = false;
  }
  // chmod rather than the creation mode: the file-creation mask must not
  // change the copy.
  if (ok && chmod(to.c_str(), mode) != 0) {
    *error = ShowPath(to) + ": cannot set its mode: " + strerror(errno);
    ok = false;
  }
  return ok;
}

std::string ShowPath(const std::string& path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ScanTree(const std::string& root, Tree* tree, std::vector<std::string>* problems,
              bool check_names) {
  tree->clear();
  size_t before = problems->size();
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    problems->push_back(ShowPath(root) + ": " + strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    problems->push_back(ShowPath(root) + ": not a directory");
    return false;
  }
  Walk(root, "", check_names, tree, problems);
  // The walk sorts each directory's names, but "a b/x" must still come before
  // "a/x" in byte order of whole paths.
  std::sort(tree->begin(), tree->end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return problems->size() == before;
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error) {
  data->clear();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = ShowPath(path) + ": cannot open: " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) data->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      *error = ShowPath(path) + ": cannot read: " + strerror(errno);
      close(fd);
      return false;
    }
    data->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool CopyTree(const std::string& from, const std::string& to, std::string* error) {
  Tree tree;
  std::vector<std::string> problems;
  if (!ScanTree(from, &tree, &problems)) {
    *error = problems.empty() ? ShowPath(from) + ": cannot be read" : problems.front();
    return false;
  }
  if (mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = ShowPath(to) + ": cannot create: " + strerror(errno);
    return false;
  }
  for (const TreeEntry& e : tree) {
    std::string dst = to + "/" + e.path;
    if (e.is_dir) {
      if (mkdir(dst.c_str(), 0700) != 0) {
        *error = ShowPath(dst) + ": cannot create: " + strerror(errno);
        return false;
      }
    } else if (!CopyFileExact(from + "/" + e.path, dst, e.mode, error)) {
      return false;
    }
  }
  // Directory modes last: a read-only directory must be filled first.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (it->is_dir) chmod((to + "/" + it->path).c_str(), it->mode);
  }
  return true;
}

void RemoveWholeTree(const std::string& path) {
  if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

long FindEntry(const Tree& tree, const std::string& path) {
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const TreeEntry& e, const std::string& p) { return e.path < p; });
  if (it == tree.end() || it->path != path) return -1;
  return static_cast<long>(it - tree.begin());
}

bool HoldsFile(const Tree& tree, const std::string& dir) {
  // The tree is sorted, so everything below dir is one run of entries that
  // starts at the first path not less than "dir/".
  std::string prefix = dir + "/";
  auto it = std::lower_bound(tree.begin(), tree.end(), prefix,
                             [](const TreeEntry& e, const std::string& p) { return e.path < p; });
  for (; it != tree.end() && it->path.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (!it->is_dir) return true;
  }
  return false;
}
