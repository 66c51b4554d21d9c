#include "tools/qupmake/package.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/qbsdiff/qbsdiff.h"
#include "tools/qupmake/tree.h"
#include "tools/writers/qar_write.h"

namespace {

// Fixed, so that the same releases always give the same bytes.
constexpr int kLevel = 9;
// The patch header holds 32-bit lengths.
constexpr uint64_t kMaxPatchable = 0xFFFFFFFFull;

const char kManifestItem[] = "update.manifest";
const char kManifestHead[] = "# update package made by qup-make\n";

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

// The generator's cost models that a package tries on every changed file: its
// defaults first, then others that each make the smallest compressed patch
// of some files (measured on releases of a large JavaScript package), mostly
// text edited by hand. Every model is one more diff of the file: a file of
// kOneModelFrom or more, whose diff takes seconds to minutes, gets only the
// defaults.
const size_t kFewModelsFrom = size_t{256} << 10;
const size_t kOneModelFrom = size_t{16} << 20;
std::vector<QbsCostModel> CostModels(bool quick, size_t newLength) {
  std::vector<QbsCostModel> models(1);
  if (quick || newLength >= kOneModelFrom) return models;
  // Cheaper triples, fewer chance matches: more and longer alignments.
  QbsCostModel fewer;
  fewer.triple_base = 30 * 16;
  fewer.min_anchor = 8;
  models.push_back(fewer);
  // Cheaper triples, dearer extra bytes: more of the new text taken from
  // short matches in the old.
  QbsCostModel dearer;
  dearer.triple_base = 30 * 16;
  dearer.extra_surcharge = 16;
  models.push_back(dearer);
  if (newLength >= kFewModelsFrom) return models;
  // Smaller files take milliseconds to diff: four more models, each the best
  // for some of them.
  QbsCostModel dearTriples;
  dearTriples.triple_base = 50 * 16;
  models.push_back(dearTriples);
  QbsCostModel cheapTriples;
  cheapTriples.triple_base = 25 * 16;
  models.push_back(cheapTriples);
  QbsCostModel longMatches;
  longMatches.triple_base = 30 * 16;
  longMatches.extra_surcharge = 24;
  longMatches.min_anchor = 12;
  models.push_back(longMatches);
  QbsCostModel fewerMatches;
  fewerMatches.min_anchor = 10;
  models.push_back(fewerMatches);
  return models;
}

// The smallest compressed patch that one of the models makes (the first of
// equals). The package builder already runs one file per core; a second
// thread inside each diff would only compete with it. The models share one
// sort of the old file.
bool MakePackedPatch(const std::string& oldData, const std::string& newData, bool quick,
                     std::string* packedPatch) {
  QbsDiffOptions options;
  options.threads = 1;
  bool made = false;
  qbs_diff_patches(oldData, newData, CostModels(quick, newData.size()), options,
                   [&](size_t, std::string* patch) {
                     std::string packed;
                     if (qar_compress(patch->data(), patch->size(), kLevel, &packed) != 0) return;
                     if (!made || packed.size() < packedPatch->size()) packedPatch->swap(packed);
                     made = true;
                   });
  return made;
}

void RunTask(const MakeOptions& options, const Tree& oldTree, const Tree& newTree, const Task& t,
             Result* r) {
  const TreeEntry& cur = newTree[t.cur];
  std::string data;
  if (!ReadReleaseFile(options.to, cur.path, &data, &r->error)) {
    r->outcome = Outcome::kError;
    return;
  }
  std::string oldData;
  const TreeEntry* old = t.old >= 0 ? &oldTree[t.old] : nullptr;
  if (old) {
    if (!ReadReleaseFile(options.from, old->path, &oldData, &r->error)) {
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
    std::string packedPatch;
    if (MakePackedPatch(oldData, data, options.quick, &packedPatch) &&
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

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The index stores every item name uncompressed: patches are numbered in
// base 36 instead of being named after their files.
std::string PatchItemName(unsigned n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n);
  return kPatchPrefix + digits;
}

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

// True when the directory that is to hold path lies inside the tree at root.
// Directories are compared by identity, so that no other name for the
// release (a symbolic link, "..", a bind mount of the same directory) slips
// through.
bool InsideTree(const std::string& path, const std::string& root) {
  struct stat rootSt;
  if (stat(root.c_str(), &rootSt) != 0) return false;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return false;  // no such directory: the package cannot be created there anyway
  std::string p = real;
  free(real);
  for (;;) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && st.st_dev == rootSt.st_dev && st.st_ino == rootSt.st_ino) {
      return true;
    }
    if (p == "/") return false;
    size_t cut = p.rfind('/');
    p = cut == 0 ? "/" : p.substr(0, cut);
  }
}

// The package is written while the releases are read, and must never replace
// or add a file of either.
bool OutputOutsideReleases(const MakeOptions& options) {
  for (const std::string* root : {&options.to, &options.from}) {
    if (root->empty() || !InsideTree(options.output, *root)) continue;
    fprintf(stderr,
            "qup-make: %s: the package would be written inside the release %s; write it "
            "elsewhere\nqup-make: no package written\n",
            ShowPath(options.output).c_str(), ShowPath(*root).c_str());
    return false;
  }
  return true;
}

// What the package must do, decided from the two release trees before
// anything is read or written.
struct Plan {
  Tree oldTree, newTree;
  std::vector<Task> tasks;  // files of the new release to read, in path order
  // Old entries that must go before something else takes their place: files
  // and links where the new release has a directory, and directories (with
  // everything in them) where it has a file or a link.
  std::vector<std::string> earlyRemoves;
  std::vector<std::string> earlyRmdirs;  // deepest first
  // Lines that need no reading, by path: links to make or change, empty
  // directories to make.
  std::vector<std::pair<std::string, std::string>> otherLines;
  std::vector<std::string> removes;  // old files and links gone from the new release
  std::vector<std::string> rmdirs;   // old directories gone from it, deepest first
};

// Scans both releases and sorts every path into a task, a line, a remove or
// a refusal. False, with every refusal printed, when the package cannot be
// made.
bool PlanPackage(const MakeOptions& options, Plan* plan, MakeSummary* summary) {
  std::vector<std::string> problems;
  ScanTree(options.to, &plan->newTree, &problems);
  if (!options.from.empty()) ScanTree(options.from, &plan->oldTree, &problems);
  const Tree& oldTree = plan->oldTree;
  const Tree& newTree = plan->newTree;
  // Old paths that the early lines take care of.
  std::vector<char> handled(oldTree.size(), 0);
  for (size_t i = 0; i < newTree.size(); ++i) {
    const TreeEntry& e = newTree[i];
    long o = FindEntry(oldTree, e.path);
    const TreeEntry* old = o >= 0 ? &oldTree[o] : nullptr;
    if (e.is_dir) {
      // A file or link of the old release becomes a directory: it must go
      // before anything is made below it.
      if (old && !old->is_dir) {
        plan->earlyRemoves.push_back(e.path);
        handled[o] = 1;
      }
      if (IsEmptyDirectory(newTree, e.path) && !(old && old->is_dir)) {
        plan->otherLines.push_back({e.path, "mkdir " + Quote(e.path) + "\n"});
        ++summary->dirs_made;
      }
      continue;
    }
    if (old && old->is_dir) {
      // A directory becomes a file or a link: everything in it goes first,
      // then the directories, the deepest first.
      for (size_t k = static_cast<size_t>(o); k < oldTree.size(); ++k) {
        const TreeEntry& below = oldTree[k];
        if (k > static_cast<size_t>(o) && below.path.compare(0, e.path.size() + 1, e.path + "/") != 0) {
          continue;
        }
        handled[k] = 1;
        if (!below.is_dir) plan->earlyRemoves.push_back(below.path);
      }
      for (size_t k = oldTree.size(); k-- > static_cast<size_t>(o);) {
        const TreeEntry& below = oldTree[k];
        if (!below.is_dir || !handled[k]) continue;
        if (k > static_cast<size_t>(o) && below.path.compare(0, e.path.size() + 1, e.path + "/") != 0) {
          continue;
        }
        plan->earlyRmdirs.push_back(below.path);
      }
      old = nullptr;
      o = -1;
    }
    if (e.is_link) {
      if (old && old->is_link && old->target == e.target) {
        ++summary->unchanged;
        continue;
      }
      plan->otherLines.push_back({e.path, "link " + Quote(e.target) + " " + Quote(e.path) + "\n"});
      ++summary->links;
      continue;
    }
    // A link of the old release is replaced by the file like anything else;
    // its text is nothing to patch.
    if (old && old->is_link) o = -1;
    plan->tasks.push_back({static_cast<long>(i), o});
  }
  for (size_t k = 0; k < oldTree.size(); ++k) {
    const TreeEntry& e = oldTree[k];
    if (!handled[k] && !e.is_dir && FindEntry(newTree, e.path) < 0) plan->removes.push_back(e.path);
  }
  // The tree is in path order, so every directory comes after the ones it
  // lies in: backwards, the deepest come first.
  for (size_t k = oldTree.size(); k-- > 0;) {
    const TreeEntry& e = oldTree[k];
    if (!handled[k] && e.is_dir && FindEntry(newTree, e.path) < 0) plan->rmdirs.push_back(e.path);
  }
  if (problems.empty()) return true;
  for (const std::string& p : problems) fprintf(stderr, "qup-make: %s\n", p.c_str());
  fprintf(stderr, "qup-make: no package written\n");
  return false;
}

// A changed file that both a patch and a whole copy can carry; which one is
// settled once all savings are known.
struct Candidate {
  size_t task;
  std::string add, patch;
};

// The size a complete package for the new release would have. Unchanged
// files are never compressed: they count at the ratio of the files that were.
class CompleteEstimate {
 public:
  void AddFile(const TreeEntry& e, const Result& r) {
    mManifest += "add " + Quote(e.path) + "\n";
    if (r.compressed) {
      mSize.AddItem(e.path.size(), r.add_compressed);
      mSampledRaw += e.size;
      mSampledPacked += r.add_compressed;
    } else {
      mSize.AddItem(e.path.size(), 0);
      mUnchangedRaw += e.size;
    }
  }
  uint64_t Bytes() const {
    QarSize size = mSize;
    std::string packedManifest;
    qar_compress(mManifest.data(), mManifest.size(), kLevel, &packedManifest);
    size.AddItem(strlen(kManifestItem), packedManifest.size());
    uint64_t unchangedPacked = mUnchangedRaw;
    if (mSampledRaw > 0) {
      unchangedPacked = static_cast<uint64_t>(static_cast<double>(mUnchangedRaw) * mSampledPacked /
                                              static_cast<double>(mSampledRaw));
    }
    return size.Bytes() + unchangedPacked;
  }

 private:
  std::string mManifest = kManifestHead;
  QarSize mSize;
  uint64_t mSampledRaw = 0, mSampledPacked = 0, mUnchangedRaw = 0;
};

void PrintWriteFailed(const MakeOptions& options) {
  fprintf(stderr,
          "qup-make: %s: cannot write the package (disk full, or past the 2 GiB that an update "
          "archive can hold)\nqup-make: no package written\n",
          ShowPath(options.output).c_str());
}

int ThreadCount(const MakeOptions& options, size_t tasks) {
  int threads = options.jobs > 0 ? options.jobs : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  if (threads < 1) threads = 1;
  if (tasks > 0 && static_cast<size_t>(threads) > tasks) threads = static_cast<int>(tasks);
  return threads;
}

// Reads, compresses and diffs every file of the plan on worker threads. A
// file added whole goes into the archive at once, in path order; a file that
// a patch could carry becomes a candidate. *lines gets one manifest line per
// task ("" for candidates and unchanged files).
bool ProduceItems(const MakeOptions& options, const Plan& plan, QarWriter* writer,
                  std::vector<std::string>* lines, std::vector<Candidate>* candidates,
                  CompleteEstimate* complete, MakeSummary* summary) {
  lines->assign(plan.tasks.size(), std::string());
  Progress progress(options.progress);
  TaskRunner runner(options, plan.oldTree, plan.newTree, plan.tasks,
                    ThreadCount(options, plan.tasks.size()));
  for (size_t i = 0; i < plan.tasks.size(); ++i) {
    Result& r = runner.Wait(i);
    const TreeEntry& e = plan.newTree[plan.tasks[i].cur];
    if (r.outcome == Outcome::kError) {
      progress.Clear();
      fprintf(stderr, "qup-make: %s\nqup-make: no package written\n", r.error.c_str());
      return false;
    }
    complete->AddFile(e, r);
    if (r.outcome == Outcome::kSkip) {
      ++summary->unchanged;
    } else if (r.outcome == Outcome::kPatch) {
      candidates->push_back({i, std::move(r.stored), std::move(r.patch)});
    } else {
      ++summary->added;
      (*lines)[i] = "add " + Quote(e.path) + "\n";
      if (writer->AddRaw(e.path.c_str(), r.stored.data(), r.stored.size(), e.mode) != 0) {
        progress.Clear();
        PrintWriteFailed(options);
        return false;
      }
    }
    runner.Release(i);
    progress.Show(i + 1, plan.tasks.size());
  }
  progress.Clear();
  return true;
}

// Within the limits (none unless asked for), the candidates that save the
// most are patched, the others added whole. Returns one flag per candidate.
std::vector<char> ChoosePatches(const MakeOptions& options, const Plan& plan,
                                const std::vector<Candidate>& candidates, MakeSummary* summary) {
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
    uint64_t source = plan.oldTree[plan.tasks[candidates[k].task].old].size;
    if (chosen < options.max_patches &&
        patchSourceBytes + source <= options.max_patch_source_bytes) {
      usePatch[k] = 1;
      ++chosen;
      patchSourceBytes += source;
    } else {
      ++summary->patches_declined;
    }
  }
  return usePatch;
}

// Writes each candidate as its patch or as the whole file, as chosen, and
// fills in its manifest line.
bool WriteCandidates(const MakeOptions& options, const Plan& plan,
                     std::vector<Candidate>* candidates, const std::vector<char>& usePatch,
                     QarWriter* writer, std::vector<std::string>* lines, MakeSummary* summary) {
  // Identical patches (the same file changed the same way at several paths)
  // share one item: the updater looks items up by name for every line.
  std::map<std::string, std::string> patchItems;
  for (size_t k = 0; k < candidates->size(); ++k) {
    Candidate& c = (*candidates)[k];
    const TreeEntry& e = plan.newTree[plan.tasks[c.task].cur];
    int w = 0;
    if (usePatch[k]) {
      ++summary->patched;
      auto found = patchItems.find(c.patch);
      const bool fresh = found == patchItems.end();
      if (fresh) {
        found =
            patchItems.emplace(c.patch, PatchItemName(static_cast<unsigned>(patchItems.size())))
                .first;
      }
      const std::string& item = found->second;
      (*lines)[c.task] = "patch " + Quote(item) + " " + Quote(e.path) + "\n";
      if (fresh) w = writer->AddRaw(item.c_str(), c.patch.data(), c.patch.size(), 0644);
    } else {
      ++summary->added;
      (*lines)[c.task] = "add " + Quote(e.path) + "\n";
      w = writer->AddRaw(e.path.c_str(), c.add.data(), c.add.size(), e.mode);
    }
    if (w != 0) {
      PrintWriteFailed(options);
      return false;
    }
    std::string().swap(c.add);
    std::string().swap(c.patch);
  }
  return true;
}

std::string ComposeManifest(const Plan& plan, const std::vector<std::string>& lines) {
  std::string manifest = kManifestHead;
  for (const std::string& p : plan.earlyRemoves) manifest += "remove " + Quote(p) + "\n";
  for (const std::string& p : plan.earlyRmdirs) manifest += "rmdir " + Quote(p) + "\n";
  // Adds, patches, links and new directories in path order.
  std::vector<std::pair<std::string, std::string>> middle = plan.otherLines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) middle.push_back({plan.newTree[plan.tasks[i].cur].path, lines[i]});
  }
  std::stable_sort(middle.begin(), middle.end(),
                   [](const std::pair<std::string, std::string>& a,
                      const std::pair<std::string, std::string>& b) { return a.first < b.first; });
  for (const auto& line : middle) manifest += line.second;
  // Removes last: until then every old file is still in place, and the
  // updater restores what was replaced if any step fails. The directories
  // that the update empties go after their files.
  for (const std::string& p : plan.removes) manifest += "remove " + Quote(p) + "\n";
  for (const std::string& p : plan.rmdirs) manifest += "rmdir " + Quote(p) + "\n";
  return manifest;
}

// Adds the manifest, closes the archive and puts it in place of the output.
bool FinishPackage(const MakeOptions& options, const std::string& manifest, const std::string& temp,
                   QarWriter* writer) {
  if (writer->AddBuffer(kManifestItem, manifest.data(), manifest.size(), 0644, kLevel) != 0 ||
      writer->Finish() != 0) {
    PrintWriteFailed(options);
    return false;
  }
  if (rename(temp.c_str(), options.output.c_str()) != 0) {
    fprintf(stderr, "qup-make: %s: cannot rename the finished package into place: %s\n",
            ShowPath(options.output).c_str(), strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int MakePackage(const MakeOptions& options, MakeSummary* summary) {
  *summary = MakeSummary();
  if (!OutputOutsideReleases(options)) return 1;
  Plan plan;
  if (!PlanPackage(options, &plan, summary)) return 1;

  std::string temp = options.output + ".qup-make-tmp";
  QarWriter writer;  // its destructor removes an unfinished file on every early return
  if (writer.Create(temp.c_str()) != 0) {
    fprintf(stderr, "qup-make: %s: cannot create the package: %s\n", ShowPath(temp).c_str(),
            strerror(errno));
    return 1;
  }
  std::vector<std::string> lines;
  std::vector<Candidate> candidates;
  CompleteEstimate complete;
  if (!ProduceItems(options, plan, &writer, &lines, &candidates, &complete, summary)) return 1;
  std::vector<char> usePatch = ChoosePatches(options, plan, candidates, summary);
  if (!WriteCandidates(options, plan, &candidates, usePatch, &writer, &lines, summary)) return 1;

  summary->removed = static_cast<unsigned>(plan.removes.size() + plan.earlyRemoves.size());
  summary->dirs_removed = static_cast<unsigned>(plan.rmdirs.size() + plan.earlyRmdirs.size());
  if (summary->added + summary->patched + summary->removed + summary->links +
          summary->dirs_made + summary->dirs_removed ==
      0) {
    fprintf(stderr,
            "qup-make: the releases are identical (an updater refuses a package without "
            "actions)\nqup-make: no package written\n");
    return 1;
  }
  if (!FinishPackage(options, ComposeManifest(plan, lines), temp, &writer)) return 1;

  struct stat st;
  summary->package_size = stat(options.output.c_str(), &st) == 0 ? st.st_size : 0;
  summary->complete_size = complete.Bytes();
  summary->complete_estimated = summary->unchanged > 0;
  return 0;
}
