/*
 * Models what a directory tree would hold if power were cut part-way through a recorded run of
 * file system calls. ParseRecord turns the record bytes into FsCall values; a PowerCutModel
 * snapshots the tree under root into nodes and names, then Load replays the calls over those names
 * to give each call a node and a parent directory and to find, for each call, the first flush that
 * makes it durable. Build replays the first cut calls again, dropping, zeroing or shortening the
 * ones not yet durable as the CutMode says, and rewrites the real tree under root to match. Load
 * runs before FlushPoints and Build.
 */
#include "powercut.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "testutil.h"

namespace qup_test {
namespace {

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  // A path with no slash, or one whose only slash is first such as "/a", gives "/"; "/r/a/b" gives
  // "/r/a".
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Calls that change a file's contents or mode, which fsync of that file covers.
bool IsData(const FsCall& c) {
  return c.kind == FsCall::kTrunc || c.kind == FsCall::kWrite || c.kind == FsCall::kChmod;
}

// Calls that change directory entries, which only fsync of the parent directory or syncfs covers.
bool IsName(const FsCall& c) {
  return c.kind == FsCall::kCreate || c.kind == FsCall::kMkdir || c.kind == FsCall::kRename ||
         c.kind == FsCall::kLink || c.kind == FsCall::kUnlink || c.kind == FsCall::kRmdir;
}

bool IsFlush(const FsCall& c) {
  return c.kind == FsCall::kFsync || c.kind == FsCall::kFdatasync || c.kind == FsCall::kSyncfs;
}

// Moves path, and everything below it, to a new name.
void MoveName(std::map<std::string, int>* names, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  // Removes from and the entries after it in key order that start with from plus a slash, stopping
  // at the first that does neither, and remembers each under the new prefix: from "/r/a" to "/r/b"
  // turns "/r/a/x" into "/r/b/x".
  for (auto it = names->lower_bound(from); it != names->end();) {
    const std::string& p = it->first;
    if (p != from && p.compare(0, from.size() + 1, from + "/") != 0) break;
    moved.emplace_back(to + p.substr(from.size()), it->second);
    it = names->erase(it);
  }
  // A replaced target goes, and with it what was below it.
  for (auto it = names->lower_bound(to); it != names->end();) {
    const std::string& p = it->first;
    if (p != to && p.compare(0, to.size() + 1, to + "/") != 0) break;
    it = names->erase(it);
  }
  // Inserted only after the target's old entries are erased, so the moved names are not erased
  // with them.
  for (auto& [p, n] : moved) (*names)[p] = n;
}

void EraseName(std::map<std::string, int>* names, const std::string& path) {
  // Same prefix walk as MoveName: the path and the entries under it go, with no new names.
  for (auto it = names->lower_bound(path); it != names->end();) {
    const std::string& p = it->first;
    if (p != path && p.compare(0, path.size() + 1, path + "/") != 0) break;
    it = names->erase(it);
  }
}

// Tree scan with inode numbers.
struct ScanState {
  std::vector<std::pair<std::string, struct stat>> entries;
};
// nftw passes no user pointer to its callback, so the scan reaches its ScanState through this
// global, which the constructor sets before each walk.
ScanState* sScan;
int ScanOne(const char* path, const struct stat* st, int, struct FTW*) {
  sScan->entries.emplace_back(path, *st);
  return 0;
}

}  // namespace

const char* CutModeName(CutMode m) {
  switch (m) {
    case CutMode::kAllReached:
      return "all calls reached the disk";
    case CutMode::kDataLost:
      return "unflushed data lost";
    case CutMode::kDataZeroed:
      return "unflushed data zeroed";
    case CutMode::kNamesUndone:
      return "unflushed names undone, data lost";
    case CutMode::kMixed:
      return "unflushed calls kept, lost, zeroed or cut at random";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Each call is one line of tab-separated fields; a write line is followed directly by its data,
// whose length is its last field. For example "write\t12\t0\t5\nhello" gives a write of "hello" at
// offset 0 to inode 12. On a malformed record the calls parsed so far are returned and error is
// set.
std::vector<FsCall> ParseRecord(const std::string& bytes, std::string* error) {
  static const std::map<std::string, FsCall::Kind> kKinds = {
      {"create", FsCall::kCreate}, {"mkdir", FsCall::kMkdir},         {"trunc", FsCall::kTrunc},
      {"write", FsCall::kWrite},   {"chmod", FsCall::kChmod},         {"rename", FsCall::kRename},
      {"link", FsCall::kLink},     {"unlink", FsCall::kUnlink},       {"rmdir", FsCall::kRmdir},
      {"fsync", FsCall::kFsync},   {"fdatasync", FsCall::kFdatasync}, {"syncfs", FsCall::kSyncfs}};
  std::vector<FsCall> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) {
      *error = "record ends inside a line at byte " + std::to_string(pos);
      return out;
    }
    std::vector<std::string> f;
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    for (size_t a = 0;;) {
      size_t b = line.find('\t', a);
      // Splits on every tab; an empty field stays a field, so the count check below sees it.
      f.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
      a = b + 1;
    }
    auto kind = kKinds.find(f[0]);
    static const std::map<std::string, size_t> kFields = {
        {"create", 4}, {"mkdir", 4},  {"trunc", 3}, {"write", 4}, {"chmod", 3},     {"rename", 3},
        {"link", 3},   {"unlink", 2}, {"rmdir", 2}, {"fsync", 2}, {"fdatasync", 2}, {"syncfs", 1}};
    // The kind is checked first so that kFields.at is only reached for a known kind and cannot
    // throw.
    if (kind == kKinds.end() || f.size() != kFields.at(f[0])) {
      *error = "bad record line: " + line;
      return out;
    }
    FsCall c;
    c.kind = kind->second;
    switch (c.kind) {
      case FsCall::kCreate:
      case FsCall::kMkdir:
        c.path = f[1];
        c.ino = strtoull(f[2].c_str(), nullptr, 10);
        // Modes are recorded in octal; inodes, offsets and lengths in decimal.
        c.mode = static_cast<int>(strtol(f[3].c_str(), nullptr, 8));
        break;
      case FsCall::kTrunc:
        c.ino = strtoull(f[1].c_str(), nullptr, 10);
        c.offset = strtoll(f[2].c_str(), nullptr, 10);
        break;
      case FsCall::kWrite: {
        c.ino = strtoull(f[1].c_str(), nullptr, 10);
        c.offset = strtoll(f[2].c_str(), nullptr, 10);
        size_t len = strtoull(f[3].c_str(), nullptr, 10);
        // The data must lie entirely in the record; a length past the end means the record was cut
        // inside it.
        if (pos + len > bytes.size()) {
          *error = "record ends inside the data of: " + line;
          return out;
        }
        c.data = bytes.substr(pos, len);
        pos += len;
        break;
      }
      case FsCall::kChmod:
        c.ino = strtoull(f[1].c_str(), nullptr, 10);
        c.mode = static_cast<int>(strtol(f[2].c_str(), nullptr, 8));
        break;
      case FsCall::kRename:
      case FsCall::kLink:
        c.path = f[1];
        c.path2 = f[2];
        break;
      case FsCall::kUnlink:
      case FsCall::kRmdir:
        c.path = f[1];
        break;
      case FsCall::kFsync:
      case FsCall::kFdatasync:
        c.ino = strtoull(f[1].c_str(), nullptr, 10);
        break;
      case FsCall::kSyncfs:
        break;
    }
    out.push_back(c);
  }
  return out;
}

PowerCutModel::PowerCutModel(const std::string& root) : mRoot(root) {
  ScanState scan;
  sScan = &scan;
  // FTW_PHYS keeps symbolic links as they are; nftw reports a directory before its contents, so
  // root itself is the first entry.
  nftw(root.c_str(), ScanOne, 16, FTW_PHYS);
  for (const auto& [path, st] : scan.entries) {
    // A second name of a file seen already is that file.
    auto seen = mInitialInodes.find(static_cast<unsigned long long>(st.st_ino));
    // A further name of a regular file already seen maps to the same node, so hard links share one
    // node.
    if (S_ISREG(st.st_mode) && seen != mInitialInodes.end()) {
      mInitialNames[path] = seen->second;
      continue;
    }
    Node n;
    n.dir = S_ISDIR(st.st_mode);
    n.mode = static_cast<int>(st.st_mode & 07777);
    if (S_ISREG(st.st_mode))
      n.data = ReadFile(path);
    else if (!n.dir)
      continue;
    const int id = static_cast<int>(mInitialNodes.size());
    mInitialNodes.push_back(n);
    mInitialNames[path] = id;
    mInitialInodes[static_cast<unsigned long long>(st.st_ino)] = id;
  }
  mNodeCount = mInitialNodes.size();
}

bool PowerCutModel::Load(std::vector<FsCall> calls, std::string* error) {
  mCalls = std::move(calls);
  // The replay works on copies, so the initial snapshot stays unchanged for Build.
  std::map<std::string, int> names = mInitialNames;
  std::map<unsigned long long, int> inodes = mInitialInodes;
  std::vector<bool> is_dir;
  for (const Node& n : mInitialNodes) is_dir.push_back(n.dir);
  int next = static_cast<int>(mInitialNodes.size());
  auto named = [&](const std::string& p) {
    auto it = names.find(p);
    return it == names.end() ? -1 : it->second;
  };
  for (size_t i = 0; i < mCalls.size(); ++i) {
    FsCall& c = mCalls[i];
    const std::string where = "call " + std::to_string(i + 1) + " (" + c.path + ")";
    switch (c.kind) {
      case FsCall::kCreate:
      case FsCall::kMkdir:
        // New nodes are numbered after the initial ones; an inode number seen again is mapped to
        // the newest node.
        c.node = next++;
        is_dir.push_back(c.kind == FsCall::kMkdir);
        inodes[c.ino] = c.node;
        // parent is -1 when the directory is not in the tree, so no directory flush covers this
        // call.
        c.parent = named(Dirname(c.path));
        names[c.path] = c.node;
        break;
      case FsCall::kTrunc:
      case FsCall::kWrite:
      case FsCall::kChmod:
      case FsCall::kFsync:
      case FsCall::kFdatasync:
        // A data call or flush must name an inode created earlier in the record or present in the
        // snapshot.
        if (!inodes.count(c.ino)) {
          *error = where + ": inode " + std::to_string(c.ino) + " was never seen";
          return false;
        }
        c.node = inodes[c.ino];
        break;
      case FsCall::kRename:
      case FsCall::kLink:
        c.node = named(c.path);
        if (c.node < 0) {
          *error = where + ": source not in the tree";
          return false;
        }
        // Only the target's directory is recorded, so a rename between directories counts as
        // durable when the target directory is flushed.
        c.parent = named(Dirname(c.path2));
        if (c.kind == FsCall::kRename) {
          MoveName(&names, c.path, c.path2);
        } else {
          names[c.path2] = c.node;
        }
        break;
      case FsCall::kUnlink:
      case FsCall::kRmdir:
        c.node = named(c.path);
        c.parent = named(Dirname(c.path));
        EraseName(&names, c.path);
        break;
      case FsCall::kSyncfs:
        break;
    }
  }
  mNodeCount = static_cast<size_t>(next);
  // What each flush makes durable: syncfs everything before it; fsync of a
  // file its data and mode (fdatasync not the mode); fsync of a directory the
  // names in it.
  std::vector<size_t> pending;
  for (size_t j = 0; j < mCalls.size(); ++j) {
    FsCall& f = mCalls[j];
    // Calls no flush covers keep durable_at at mCalls.size(), above every cut.
    f.durable_at = mCalls.size();
    if (!IsFlush(f)) {
      pending.push_back(j);
      continue;
    }
    f.durable_at = j;
    std::vector<size_t> still;
    for (size_t i : pending) {
      const FsCall& c = mCalls[i];
      // For example in [write to inode 5, fdatasync 5, chmod 5], the write gets durable_at 1 and
      // the chmod keeps 3: fdatasync does not cover the mode.
      bool covered = f.kind == FsCall::kSyncfs;
      if (!covered && IsData(c) && c.node == f.node) {
        covered = f.kind == FsCall::kFsync || c.kind != FsCall::kChmod;
      }
      if (!covered && IsName(c) && f.kind == FsCall::kFsync &&
          is_dir[static_cast<size_t>(f.node)]) {
        covered = c.parent == f.node;
      }
      if (covered) {
        mCalls[i].durable_at = j;
      } else {
        still.push_back(i);
      }
    }
    // A covered call leaves the pending list, so its durable_at names the first flush that covers
    // it.
    pending.swap(still);
  }
  return true;
}

std::vector<size_t> PowerCutModel::FlushPoints() const {
  std::vector<size_t> out;
  for (size_t j = 0; j < mCalls.size(); ++j) {
    // Points are call counts, j + 1, so a cut there includes the flush itself.
    if (IsFlush(mCalls[j])) out.push_back(j + 1);
  }
  return out;
}

std::string PowerCutModel::Build(size_t cut, CutMode mode, std::mt19937* rng) const {
  std::vector<Node> nodes(mNodeCount);
  std::copy(mInitialNodes.begin(), mInitialNodes.end(), nodes.begin());
  std::map<std::string, int> names = mInitialNames;
  int lost = 0, zeroed = 0, torn = 0, undone = 0;
  // cut counts the calls that ran: cut 2 applies calls 0 and 1, and a call whose flush is call 1
  // has durable_at 1 < 2 and lands as made.
  for (size_t i = 0; i < cut && i < mCalls.size(); ++i) {
    const FsCall& c = mCalls[i];
    if (IsFlush(c)) continue;
    // 0 as made, 1 lost, 2 zeros, 3 cut short
    int how = 0;
    if (c.durable_at >= cut) {
      switch (mode) {
        case CutMode::kAllReached:
          break;
        case CutMode::kDataLost:
          how = IsData(c) ? 1 : 0;
          break;
        case CutMode::kDataZeroed:
          // Unflushed writes land as zeros of the same length, unflushed mode changes are lost,
          // and truncations still happen.
          how = c.kind == FsCall::kWrite ? 2 : c.kind == FsCall::kChmod ? 1 : 0;
          break;
        case CutMode::kNamesUndone:
          // Every unflushed call is lost, names and data alike.
          how = 1;
          break;
        case CutMode::kMixed:
          // Writes are kept, lost, zeroed or cut short with equal chance; other calls are kept or
          // lost.
          how = static_cast<int>((*rng)() % (c.kind == FsCall::kWrite ? 4 : 2));
          break;
      }
    }
    // A lost name call counts as undone, a lost data call as lost.
    if (how == 1) (IsName(c) ? undone : lost)++;
    if (how == 2) ++zeroed;
    if (how == 3) ++torn;
    Node* n = c.node >= 0 ? &nodes[static_cast<size_t>(c.node)] : nullptr;
    switch (c.kind) {
      case FsCall::kCreate:
      case FsCall::kMkdir:
        // The inode is made whether or not its name survives.
        *n = Node();
        n->dir = c.kind == FsCall::kMkdir;
        n->mode = c.mode;
        if (how != 1) names[c.path] = c.node;
        break;
      case FsCall::kTrunc:
        // Resizing pads with zeros when the file grows and drops the tail when it shrinks.
        if (how != 1) n->data.resize(static_cast<size_t>(c.offset), '\0');
        break;
      case FsCall::kWrite: {
        if (how == 1) break;
        std::string bytes = c.data;
        if (how == 2) bytes.assign(bytes.size(), '\0');
        // Keeps a random prefix of 0 to all bytes of the write.
        if (how == 3) bytes.resize((*rng)() % (bytes.size() + 1));
        const size_t at = static_cast<size_t>(c.offset);
        // A write past the end first fills the gap with zeros, as a sparse write would read back.
        if (n->data.size() < at + bytes.size()) n->data.resize(at + bytes.size(), '\0');
        n->data.replace(at, bytes.size(), bytes);
        break;
      }
      case FsCall::kChmod:
        if (how != 1) n->mode = c.mode;
        break;
      case FsCall::kRename:
        // Skipped when the source name is gone, for example after its create was undone.
        if (how != 1 && names.count(c.path)) MoveName(&names, c.path, c.path2);
        break;
      case FsCall::kLink:
        if (how != 1 && names.count(c.path)) names[c.path2] = names[c.path];
        break;
      case FsCall::kUnlink:
      case FsCall::kRmdir:
        if (how != 1) EraseName(&names, c.path);
        break;
      default:
        break;
    }
  }
  // The tree on disk: everything below root goes, the state is written.
  for (const std::string& name : ListDir(mRoot)) RemoveTree(mRoot + "/" + name);
  std::vector<std::pair<std::string, int>> dir_modes;
  std::map<std::string, bool> made;  // path -> is a directory
  made[mRoot] = true;
  // A file with several names (a backup that is a hard link) is written once
  // and linked under the others: one inode, as on the disk.
  std::map<int, std::string> written;
  for (const auto& [path, id] : names) {
    // Only names strictly below root are rebuilt; root itself stays.
    if (path == mRoot || path.compare(0, mRoot.size() + 1, mRoot + "/") != 0) continue;
    auto parent = made.find(Dirname(path));
    // Names are visited in key order, so a parent prefix comes before its children; a child whose
    // parent was not made or is not a directory is skipped.
    if (parent == made.end() || !parent->second) continue;  // its directory is gone
    const Node& n = nodes[static_cast<size_t>(id)];
    if (n.dir) {
      // Directories start as 0755 so that their children can be created; their own modes come at
      // the end.
      mkdir(path.c_str(), 0755);
      dir_modes.emplace_back(path, n.mode);
    } else if (written.count(id)) {
      // A second name of an already written node becomes a hard link, keeping one inode as on the
      // disk.
      link(written[id].c_str(), path.c_str());
    } else {
      written[id] = path;
      // Created as 0600 and given its mode only after the data, so a read-only mode such as 0444
      // does not block the write.
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        for (size_t done = 0; done < n.data.size();) {
          ssize_t w = write(fd, n.data.data() + done, n.data.size() - done);
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
        fchmod(fd, static_cast<mode_t>(n.mode));
        close(fd);
      }
    }
    made[path] = n.dir;
  }
  // Deepest directories first, so a parent with a restrictive mode does not stop its children's
  // chmod.
  for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it) {
    chmod(it->first.c_str(), static_cast<mode_t>(it->second));
  }
  std::ostringstream what;
  static const char* const kNames[] = {"create", "mkdir",  "trunc", "write", "chmod",     "rename",
                                       "link",   "unlink", "rmdir", "fsync", "fdatasync", "syncfs"};
  what << "power cut after call " << cut << " of " << mCalls.size();
  if (cut > 0) {
    // The last applied call is named in the summary, looked up in kNames by its kind.
    const FsCall& last = mCalls[cut - 1];
    what << " (" << kNames[last.kind] << " " << last.path << (last.path2.empty() ? "" : " ")
         << last.path2 << ")";
  }
  what << ", " << CutModeName(mode) << ": lost " << lost << ", zeroed " << zeroed << ", cut "
       << torn << ", names undone " << undone;
  return what.str();
}

}  // namespace qup_test
