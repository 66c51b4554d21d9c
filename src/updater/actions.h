// The kinds of manifest line: the five that change files, and those that
// make symbolic links and directories.
#ifndef QUP_UPDATER_ACTIONS_H_
#define QUP_UPDATER_ACTIONS_H_

#include "archive/archivereader.h"
#include "patch/bspatch.h"
#include "updater/actionlist.h"

// The one archive reader, opened on "update.qar" by the update run; the
// actions extract their items from it.
extern ArchiveReader gArchiveReader;

// True for a path that stays inside the installation: relative, and without
// a ".." component. Files that actions write, replace or remove must be.
bool IsInstallationPath(const char* path);

// "add": puts the archive item of the same name in place of the file.
class AddFile : public Action {
 public:
  int Parse(char* text) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  const char* ChangedPath() const override { return mFile; }

  char* mFile = nullptr;
};

// "add-if": adds only when the test file exists at Prepare.
class AddIfFile : public AddFile {
 public:
  int Parse(char* text) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  const char* ChangedPath() const override { return mTestFile ? mFile : nullptr; }

  char* mTestFile = nullptr;  // null once switched off
};

// "remove": deletes the file, keeping a backup until the run ends.
class RemoveFile : public Action {
 public:
  int Parse(char* text) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  const char* ChangedPath() const override { return mSkip ? nullptr : mFile; }

  char* mFile = nullptr;
  int mSkip = 0;  // 1 once the file was found missing
};

// "patch": applies a binary patch item to the file. Prepare tests the file's
// size and CRC-32 against the patch before anything changes, then lets go of
// both; Execute loads and tests them again, so that one patch at a time holds
// a descriptor and its file in memory.
class PatchFile : public Action {
 public:
  ~PatchFile() override;
  int Parse(char* text) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  const char* ChangedPath() const override { return mFile; }

  // Reads the whole file into mSourceBuffer and tests it against mHeader:
  // 0, kErrRead, kErrBadData (size), kErrNoMemory or kErrChecksum.
  int LoadSourceFile(int fd);

  // Numbers the temporary patch files of the process: 0.patch, 1.patch, ...
  static int sPatchIndex;

  char* mPatchItem = nullptr;
  char* mFile = nullptr;
  int mPatchIndex = -1;
  QBSPatchHeader_ mHeader = {};
  int mPatchFD = -1;
  unsigned char* mSourceBuffer = nullptr;

 private:
  // Opens the temporary patch file as mPatchFD and reads its header into
  // *header: 0, or kErrRead / the code of QBS_ReadHeader.
  int OpenPatch(QBSPatchHeader_* header);
  // Reads the file behind fd and tests its size and CRC-32 against mHeader,
  // into `into` (source_length bytes) or, when that is null, through a
  // bounded buffer. Codes as LoadSourceFile.
  int CheckSource(int fd, unsigned char* into);
  // Opens the patch and loads the file's contents from before the run, both
  // tested as at Prepare.
  int Reload();
  // Closes mPatchFD and frees mSourceBuffer.
  void Release();
};

// "patch-if": patches only when the test file exists at Prepare.
class PatchIfFile : public PatchFile {
 public:
  int Parse(char* text) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  const char* ChangedPath() const override { return mTestFile ? mFile : nullptr; }

  char* mTestFile = nullptr;  // null once switched off
};

// "link": puts a symbolic link whose text is mTarget in place of the entry at
// mFile (a file or a link; a directory there must have been removed by an
// earlier line). The text is stored as given and never followed.
class AddLink : public Action {
 public:
  int Parse(char* text) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  const char* ChangedPath() const override { return mFile; }

  char* mTarget = nullptr;
  char* mFile = nullptr;
};

// "mkdir": makes the directory and the directories above it that are missing
// (mode 0755 less the file-creation mask); one that exists is left as it is.
class MakeDirectory : public Action {
 public:
  int Parse(char* text) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  const char* ChangedPath() const override { return mDir; }
  PathChange ChangeKind() const override { return kChangeMakeDirectory; }

  char* mDir = nullptr;
};

// "rmdir": removes a directory that the update leaves empty. One that still
// holds anything the run did not remove (files a user put there) stays,
// with a log line; a missing one is skipped.
class RemoveDirectory : public Action {
 public:
  int Parse(char* text) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  const char* ChangedPath() const override { return mSkip ? nullptr : mDir; }
  PathChange ChangeKind() const override { return kChangeRemoveDirectory; }

  char* mDir = nullptr;
  int mSkip = 0;  // 1 once the directory was found missing
  bool mRemoved = false;
};

#endif  // QUP_UPDATER_ACTIONS_H_
