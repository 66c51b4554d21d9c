// What a power cut can leave of a run: the file calls of one run, recorded by
// the fault shim, replayed up to a cut point on the disk as it was before the
// run, with what no flush had yet made durable lost, cut, zeroed or undone.
#ifndef QUP_TESTS_FAULTS_POWERCUT_H_
#define QUP_TESTS_FAULTS_POWERCUT_H_

#include <map>
#include <random>
#include <string>
#include <vector>

namespace qup_test {

// One recorded call that changes a file or a directory.
struct FsCall {
  enum Kind {
    kCreate,
    kMkdir,
    kTrunc,
    kWrite,
    kChmod,
    kRename,
    kLink,
    kUnlink,
    kRmdir,
    kFsync,
    kFdatasync,
    kSyncfs,
  };
  Kind kind = kSyncfs;
  std::string path, path2;  // absolute
  unsigned long long ino = 0;
  long long offset = 0;  // write: where; trunc: the new length
  int mode = 0;
  std::string data;  // write
  // Filled by the model:
  int node = -1;          // the file or directory the call concerns
  int parent = -1;        // the directory whose entry it changes
  size_t durable_at = 0;  // index of the first flush that covers it (or the end)
};

// Parses the shim's record; an error text on a malformed record.
std::vector<FsCall> ParseRecord(const std::string& bytes, std::string* error);

// How the unflushed part of the state is treated.
enum class CutMode {
  kAllReached,   // everything up to the cut reached the disk (a kill)
  kDataLost,     // unflushed writes, truncations and mode changes lost
  kDataZeroed,   // unflushed writes arrived as zeros
  kNamesUndone,  // unflushed creations, renames and removals undone too, data lost
  kMixed,        // each unflushed call kept, lost, zeroed or cut at random
};
const char* CutModeName(CutMode m);

class PowerCutModel {
 public:
  // root: the directory under which the calls were recorded; its tree as it
  // was before the run is read from disk now (with the inode numbers that the
  // record refers to).
  explicit PowerCutModel(const std::string& root);
  // Takes the record of the run; false (with *error) when it does not fit.
  bool Load(std::vector<FsCall> calls, std::string* error);

  size_t size() const { return mCalls.size(); }
  const FsCall& call(size_t i) const { return mCalls[i]; }
  // Indices just after a flush: the states that differ most.
  std::vector<size_t> FlushPoints() const;

  // Replaces the tree under root with what a power cut after `cut` calls can
  // leave in the given mode. Returns a line describing what was lost.
  std::string Build(size_t cut, CutMode mode, std::mt19937* rng) const;

 private:
  struct Node {
    bool dir = false;
    std::string data;
    int mode = 0644;
  };
  std::string mRoot;
  std::vector<Node> mInitialNodes;           // by node id; later ids are created by calls
  std::map<std::string, int> mInitialNames;  // path -> node, under root
  std::map<unsigned long long, int> mInitialInodes;
  std::vector<FsCall> mCalls;
  size_t mNodeCount = 0;
};

}  // namespace qup_test

#endif  // QUP_TESTS_FAULTS_POWERCUT_H_
