#include "tools/qupmake/package.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/qupmake/tree.h"
#include "tools/writers/qar_write.h"

const char kPatchPrefix[] = ".qup/";

namespace {

// Fixed, so that the same releases always give the same bytes.
constexpr int kLevel = 9;
// The patch header holds 32-bit lengths.
constexpr uint64_t kMaxPatchable = 0xFFFFFFFFull;

enum class Outcome { kPending, kSkip, kAdd, kPatch, kError };

// One file of the new release that needs reading, and maybe compressing and
// diffing. old < 0 for a file that is new.
struct Task {
  long cur;
  long old;
};

struct Result {
  Outcome outcome = Outcome::kPending;
  std::string stored;           // the compressed file, for an add and for a patch
  std::string patch;            // the compressed patch, for a patch
  uint64_t add_compressed = 0;  // compressed size of the whole file, when it was compressed
  bool compressed = false;
  std::string error;
};

void RunTask(const MakeOptions& options, const Tree& oldTree, const Tree& newTree, const Task& t,
             Result* r) {
  const TreeEntry& cur = newTree[t.cur];
  std::string data;
  if (!ReadWholeFile(options.to + "/" + cur.path, &data, &r->error)) {
    r->outcome = Outcome::kError;
    return;
  }
  std::string oldData;
  const TreeEntry* old = t.old >= 0 ? &oldTree[t.old] : nullptr;
  if (old) {
    if (!ReadWholeFile(options.from + "/" + old->path, &oldData, &r->error)) {
      r->outcome = Outcome::kError;
      return;
    }
    if (old->mode == cur.mode && oldData == data) {
      r->outcome = Outcome::kSkip;
      return;
    }
  }
  std::string packed;
  if (qar_compress(data.data(), data.size(), kLevel, &packed) != 0) {
    r->error = ShowPath(options.to + "/" + cur.path) + ": cannot compress";
    r->outcome = Outcome::kError;
    return;
  }
  r->add_compressed = packed.size();
  r->compressed = true;
  // A patched file keeps the mode of the file it replaces, so only a file
  // whose mode stays may be patched.
  if (old && old->mode == cur.mode && oldData.size() <= kMaxPatchable &&
      data.size() <= kMaxPatchable) {
    std::string patch, packedPatch;
    if (MakeBinaryPatch(oldData, data, &patch) &&
        qar_compress(patch.data(), patch.size(), kLevel, &packedPatch) == 0 &&
        packedPatch.size() < packed.size()) {
      // The whole file is kept too: the consumer may still add it, when the
      // package has reached its limits for patches.
      r->patch.swap(packedPatch);
      r->stored.swap(packed);
      r->outcome = Outcome::kPatch;
      return;
    }
  }
  r->stored.swap(packed);
  r->outcome = Outcome::kAdd;
}

// Runs the tasks on worker threads and hands the results to consume in task
// order, so that the archive's bytes do not depend on timing. Workers stay at
// most a window of tasks ahead of the consumer, which bounds the memory that
// finished, unwritten items hold.
class TaskRunner {
 public:
  TaskRunner(const MakeOptions& options, const Tree& oldTree, const Tree& newTree,
             const std::vector<Task>& tasks, int threads)
      : mOptions(options), mOld(oldTree), mNew(newTree), mTasks(tasks), mResults(tasks.size()) {
    mWindow = static_cast<size_t>(threads) * 4;
    for (int i = 0; i < threads; ++i) mThreads.emplace_back([this] { Work(); });
  }
  ~TaskRunner() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mCv.notify_all();
    for (std::thread& t : mThreads) t.join();
  }

  // Waits for result i, which the caller owns until Release(i).
  Result& Wait(size_t i) {
    std::unique_lock<std::mutex> lock(mMutex);
    mCv.wait(lock, [&] { return mResults[i].outcome != Outcome::kPending; });
    return mResults[i];
  }
  void Release(size_t i) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      std::string().swap(mResults[i].stored);
      std::string().swap(mResults[i].patch);
      mConsumed = i + 1;
    }
    mCv.notify_all();
  }

 private:
  void Work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait(lock, [&] { return mStop || mNext >= mTasks.size() || mNext < mConsumed + mWindow; });
        if (mStop || mNext >= mTasks.size()) return;
        i = mNext++;
      }
      Result r;
      RunTask(mOptions, mOld, mNew, mTasks[i], &r);
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mResults[i] = std::move(r);
      }
      mCv.notify_all();
    }
  }

  const MakeOptions& mOptions;
  const Tree& mOld;
  const Tree& mNew;
  const std::vector<Task>& mTasks;
  std::vector<Result> mResults;
  std::vector<std::thread> mThreads;
  std::mutex mMutex;
  std::condition_variable mCv;
  size_t mNext = 0, mConsumed = 0, mWindow = 1;
  bool mStop = false;
};

bool IsUnder(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// True when some file of the tree lies below the directory at index i (the
// tree is sorted, so its contents follow it, possibly after paths that share
// its name as a prefix, such as "a b" after "a").
bool HoldsFile(const Tree& tree, size_t i) {
  for (size_t j = i + 1; j < tree.size(); ++j) {
    if (IsUnder(tree[j].path, tree[i].path)) {
      if (!tree[j].is_dir) return true;
    } else if (tree[j].path.compare(0, tree[i].path.size(), tree[i].path) != 0) {
      break;
    }
  }
  return false;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

class Progress {
 public:
  explicit Progress(bool on) : mOn(on) {}
  void Show(size_t done, size_t total) {
    if (!mOn) return;
    unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 100;
    if (percent == mLast && done != total) return;
    mLast = percent;
    fprintf(stderr, "\rqup-make: %zu/%zu files (%u%%)", done, total, percent);
    fflush(stderr);
  }
  void Clear() {
    if (mOn) fputs("\r\033[K", stderr);
  }

 private:
  bool mOn;
  unsigned mLast = 101;
};

}  // namespace

int MakePackage(const MakeOptions& options, MakeSummary* summary) {
  *summary = MakeSummary();
  summary->diff_available = BinaryPatchAvailable();
  Tree oldTree, newTree;
  std::vector<std::string> problems;
  ScanTree(options.to, &newTree, &problems);
  if (!options.from.empty()) ScanTree(options.from, &oldTree, &problems);

  std::vector<Task> tasks;
  std::vector<std::string> earlyRemoves, removes;
  for (size_t i = 0; i < newTree.size(); ++i) {
    const TreeEntry& e = newTree[i];
    long o = FindEntry(oldTree, e.path);
    if (e.is_dir) {
      if (o >= 0 && !oldTree[o].is_dir) {
        // A file of the old release becomes a directory: it must go before
        // anything is added below it.
        earlyRemoves.push_back(e.path);
      }
      if (!HoldsFile(newTree, i)) ++summary->empty_dirs_left;
      continue;
    }
    if (o >= 0 && oldTree[o].is_dir) {
      problems.push_back(ShowPath(options.to + "/" + e.path) +
                         ": a directory in the old release and a file in the new one; a package "
                         "cannot remove a directory");
      continue;
    }
    tasks.push_back({static_cast<long>(i), o});
  }
  for (const TreeEntry& e : oldTree) {
    if (e.is_dir || FindEntry(newTree, e.path) >= 0) continue;
    removes.push_back(e.path);
  }
  if (!problems.empty()) {
    for (const std::string& p : problems) fprintf(stderr, "qup-make: %s\n", p.c_str());
    fprintf(stderr, "qup-make: no package written\n");
    return 1;
  }

  std::string temp = options.output + ".qup-make-tmp";
  QarWriter writer;
  if (writer.Create(temp.c_str()) != 0) {
    fprintf(stderr, "qup-make: %s: cannot create the package\n", ShowPath(temp).c_str());
    return 1;
  }

  int threads = options.jobs > 0 ? options.jobs : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  if (threads < 1) threads = 1;
  if (static_cast<size_t>(threads) > tasks.size()) threads = tasks.empty() ? 1 : static_cast<int>(tasks.size());

  std::string completeManifest = "# update package made by qup-make\n";
  uint64_t completeItems = 0, sampledRaw = 0, sampledPacked = 0, unchangedRaw = 0;
  // One manifest line per task, in task (path) order; patch candidates are
  // settled at the end, once their savings can be compared.
  std::vector<std::string> lines(tasks.size());
  struct Candidate {
    size_t task;
    std::string add, patch;
  };
  std::vector<Candidate> candidates;
  Progress progress(options.progress);
  const char* kWriteFailed =
      "qup-make: %s: cannot write the package (disk full, or past the 2 GiB that an update "
      "archive can hold)\nqup-make: no package written\n";
  {
    TaskRunner runner(options, oldTree, newTree, tasks, threads);
    for (size_t i = 0; i < tasks.size(); ++i) {
      Result& r = runner.Wait(i);
      const TreeEntry& e = newTree[tasks[i].cur];
      if (r.outcome == Outcome::kError) {
        progress.Clear();
        fprintf(stderr, "qup-make: %s\nqup-make: no package written\n", r.error.c_str());
        return 1;  // the writer's destructor removes the unfinished file
      }
      completeManifest += "add " + Quote(e.path) + "\n";
      completeItems += 13 + e.path.size();
      if (r.compressed) {
        completeItems += r.add_compressed;
        sampledRaw += e.size;
        sampledPacked += r.add_compressed;
      } else {
        unchangedRaw += e.size;
      }
      if (r.outcome == Outcome::kSkip) {
        ++summary->unchanged;
      } else if (r.outcome == Outcome::kPatch) {
        candidates.push_back({i, std::move(r.stored), std::move(r.patch)});
      } else {
        ++summary->added;
        lines[i] = "add " + Quote(e.path) + "\n";
        if (writer.AddRaw(e.path.c_str(), r.stored.data(), r.stored.size(), e.mode) != 0) {
          progress.Clear();
          fprintf(stderr, kWriteFailed, ShowPath(options.output).c_str());
          return 1;
        }
      }
      runner.Release(i);
      progress.Show(i + 1, tasks.size());
    }
  }
  progress.Clear();

  // Within the limits (none unless asked for), the files that save the most
  // are patched, the others added whole.
  std::vector<size_t> bySaving(candidates.size());
  for (size_t k = 0; k < bySaving.size(); ++k) bySaving[k] = k;
  std::sort(bySaving.begin(), bySaving.end(), [&](size_t a, size_t b) {
    uint64_t sa = candidates[a].add.size() - candidates[a].patch.size();
    uint64_t sb = candidates[b].add.size() - candidates[b].patch.size();
    return sa != sb ? sa > sb : a < b;
  });
  std::vector<char> usePatch(candidates.size(), 0);
  uint64_t patchSourceBytes = 0;
  unsigned chosen = 0;
  for (size_t k : bySaving) {
    uint64_t source = oldTree[tasks[candidates[k].task].old].size;
    if (chosen < options.max_patches &&
        patchSourceBytes + source <= options.max_patch_source_bytes) {
      usePatch[k] = 1;
      ++chosen;
      patchSourceBytes += source;
    } else {
      ++summary->patches_declined;
    }
  }
  for (size_t k = 0; k < candidates.size(); ++k) {
    const TreeEntry& e = newTree[tasks[candidates[k].task].cur];
    int w;
    if (usePatch[k]) {
      ++summary->patched;
      std::string item = kPatchPrefix + e.path + ".qbd";
      lines[candidates[k].task] = "patch " + Quote(item) + " " + Quote(e.path) + "\n";
      w = writer.AddRaw(item.c_str(), candidates[k].patch.data(), candidates[k].patch.size(), 0644);
    } else {
      ++summary->added;
      lines[candidates[k].task] = "add " + Quote(e.path) + "\n";
      w = writer.AddRaw(e.path.c_str(), candidates[k].add.data(), candidates[k].add.size(), e.mode);
    }
    if (w != 0) {
      fprintf(stderr, kWriteFailed, ShowPath(options.output).c_str());
      return 1;
    }
    std::string().swap(candidates[k].add);
    std::string().swap(candidates[k].patch);
  }

  std::string manifest = "# update package made by qup-make\n";
  for (const std::string& p : earlyRemoves) manifest += "remove " + Quote(p) + "\n";
  for (const std::string& line : lines) manifest += line;
  // Removes last: until then every old file is still in place, and the
  // updater restores what was replaced if any step fails.
  for (const std::string& p : removes) manifest += "remove " + Quote(p) + "\n";
  summary->removed = static_cast<unsigned>(removes.size() + earlyRemoves.size());

  if (summary->added + summary->patched + summary->removed == 0) {
    fprintf(stderr,
            "qup-make: the releases are identical (an updater refuses a package without "
            "actions)\nqup-make: no package written\n");
    return 1;
  }
  if (writer.AddBuffer("update.manifest", manifest.data(), manifest.size(), 0644, kLevel) != 0 ||
      writer.Finish() != 0) {
    fprintf(stderr, "qup-make: %s: cannot write the package\nqup-make: no package written\n",
            ShowPath(options.output).c_str());
    return 1;
  }
  if (rename(temp.c_str(), options.output.c_str()) != 0) {
    fprintf(stderr, "qup-make: %s: cannot rename the finished package into place\n",
            ShowPath(options.output).c_str());
    unlink(temp.c_str());
    return 1;
  }
  struct stat st;
  summary->package_size = stat(options.output.c_str(), &st) == 0 ? st.st_size : 0;

  // A complete package holds the header, one item per file, the manifest of
  // adds and the index. Unchanged files were never compressed: they count at
  // the ratio of the files that were.
  std::string packedManifest;
  qar_compress(completeManifest.data(), completeManifest.size(), kLevel, &packedManifest);
  uint64_t unchangedPacked = unchangedRaw;
  if (sampledRaw > 0) {
    unchangedPacked = static_cast<uint64_t>(static_cast<double>(unchangedRaw) * sampledPacked /
                                            static_cast<double>(sampledRaw));
  }
  summary->complete_size =
      8 + 4 + completeItems + unchangedPacked + 12 + sizeof("update.manifest") +
      packedManifest.size();
  summary->complete_estimated = summary->unchanged > 0;
  return 0;
}
