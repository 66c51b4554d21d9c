// File operations and backup copies shared by the actions, and the one place
// that makes the changes of a run to the installation safe: it journals what
// undoes each change and makes every backup durable before the first change.
// Paths are taken as the manifest gives them, relative to the installation
// (the current directory). Failures are logged where they happen, with errno,
// and returned as a code of common/errors.h.
//
// Every path is resolved beneath the installation (common/beneath.h): a
// symbolic link on the way may lead elsewhere inside it (lib64 -> lib), never
// out; one that leads out fails the operation with the log line
// "path leads outside the installation: %s\n". A link at the path's own name
// is the link itself: it is replaced, removed, backed up and put back as a
// link, and nothing is ever written through it.
#ifndef QUP_UPDATER_FILEOPS_H_
#define QUP_UPDATER_FILEOPS_H_

#include <signal.h>
#include <stddef.h>

#include <string>

class ArchiveReader;

// Adds the owner-write bit when it is missing; silent, errors ignored. A file
// with a second name (a backup shares its inode) keeps its bits.
void ensure_write_permissions(const char* path);
// Makes the file writable and removes it: 0, or -1 (logged) on failure.
int ensure_remove(const char* path);
// Makes an existing file writable, then opens the name (never through a link
// there) with flags and mode: a descriptor, or -1. Opened to be written and
// created, a file with a second name is replaced by a new one rather than
// written in place.
int ensure_open(const char* path, int flags, int mode);
// Makes every directory above the last '/' (mode 0755): 0 or kErrWrite.
int ensure_parent_dir(char* path);
// Copies source to destination (parent directories made): 0, kErrRead or
// kErrWrite. A destination that failed part-way stays as it is. A link is
// copied as a link with the same target.
int copy_file(const char* source, char* destination);

// 1 when anything, a link too, is at path; 0 when nothing is; -1 (logged)
// when the path leads outside the installation.
int path_exists(const char* path);
// 0, or kErrWrite (logged) when the path leads outside the installation. A
// path whose directories do not exist yet is fine.
int path_check(const char* path);
// Opens path for reading, following links as long as they stay inside: a
// descriptor, or -1 (logged when the path leads outside).
int open_for_reading(const char* path);
// Writes the archive item to path, a new file made with the item's mode. The
// parent directory must exist. 0, or what ExtractFileAt returns.
int extract_file(ArchiveReader* reader, const char* item, const char* path);

// The backup of a file is its path followed by ".qup-backup", with the
// file's contents, exact permission bits, and owner and group where the
// process may give them; the backup of a link is a link to the same target.
// It is a second name of the file's inode (a hard link) where the file system
// allows one, else a copy; nothing writes a file in place while a backup
// shares it. Whatever was under the backup name is replaced. 0, kErrRead or
// kErrWrite; an incomplete backup is removed before the failure is returned.
// Within a run the backups were made by changes_begin, and this returns 0 at
// once.
int backup_create(const char* path);
// Opens read-only the contents that path had before the run: the backup
// that the run made of it, or the file itself when it has none (the run has
// not begun, or the file is not one the run backed up). A descriptor, or -1
// with errno set.
int open_original(const char* path);
// Puts the backup back in place of the file, with the file's old permission
// bits (and owner, when the run may set it), and so removes the backup. A
// file that did not exist before the run is removed instead. A backup that
// this process did not make is never used (kErrRead).
int backup_restore(char* path);
// Removes the backup: 0 or kErrWrite.
int backup_discard(const char* path);
// backup_restore when status is not 0, else backup_discard.
int backup_finish(char* path, int status);

// Makes a symbolic link with the text target at path, where nothing is
// (parent directories made). The text is never followed. 0 or kErrWrite.
int link_create(const char* target, const char* path);
// Makes the directory path and the missing ones above it (mode 0755 less the
// file-creation mask). One that exists is fine; anything else there, a link
// too, fails. 0 or kErrWrite.
int directory_make(const char* path);
// Removes the directory path within a run when it holds nothing but backups
// of this run (of files and directories the run removed from it): it goes
// aside whole under its backup name, "<path>.qup-backup", so that those
// backups stay where the journal says until the run ends. *removed tells
// whether it went; one that holds anything else stays (logged). 0 or
// kErrWrite.
int directory_remove(const char* path, bool* removed);
// After a run that removed the directory: on success its backup goes, with
// everything in it; on failure the journal's undo (changes_end) brings it
// back. Returns 0 or kErrWrite.
int directory_finish(const char* path, int status);

// What a run does at a path: puts a file or link in place of what is there
// or removes it; makes a directory; removes a directory.
enum PathChange { kChangeEntry, kChangeMakeDirectory, kChangeRemoveDirectory };
struct PlannedChange {
  const char* path;
  PathChange kind;
};

// The changes of one run. Before the first change, changes_begin records in
// the journal the package the run applies (its identity, for the recovery of
// a run cut off after its commit), how each path is now (whether it exists,
// its mode and owner, the directories above it that do not exist, the
// directories it may remove), makes every backup, flushes them with one
// syncfs, and only then marks the journal ready. changes may repeat a path;
// the first state of a path is what a failure restores. temporaries are
// files of the run (temporary patch files) that recovery removes. stop, when
// set, is looked at between backups: a non-zero value fails with
// kErrInterrupted.
int changes_begin(const char* journal_path, const char* package, const PlannedChange* changes,
                  size_t count, const char* const* temporaries, size_t temporary_count,
                  const volatile sig_atomic_t* stop);
// Once every change is made: flushes them and appends the commit mark, after
// which the new release stands even if the run is cut off. 0 or kErrWrite.
int changes_commit();
// After the actions' Finish: on failure removes what the run created (files,
// then directories left empty) and puts back any backup still there; after
// success (or when nothing changed) removes every backup of the run still
// there; then flushes. The journal stays until changes_forget, so that a run
// cut off before its status is written is settled again by the next start.
// Returns 0, or the first failure of that: a backup that could not be
// removed then stays beside the new release, and the journal, which names
// it, must stay for the next start.
int changes_end(int status);
// Removes the journal for good, once the run's status is written.
void changes_forget(const char* journal_path);

// What recover_changes found and did.
enum RecoveryResult {
  kRecoveryNone,        // no journal
  kRecoveryRolledBack,  // an interrupted run was undone
  kRecoveryCompleted,   // an interrupted run had committed: completed
};
struct Recovery {
  RecoveryResult result = kRecoveryNone;
  // The identity of the package that the interrupted run applied; empty when
  // its journal does not tell.
  std::string package;
  // false: the new release of a committed run stands, but a backup of it
  // could not be removed. The journal stays, and the next start removes it.
  bool settled = true;
};
// Replays the journal that an interrupted run left: without a commit mark
// every change is undone, with one the backups are discarded; its temporary
// files are removed in both cases. Logs what it does; may itself be cut off
// and repeated. 0, or a code when the journal cannot be read or something
// cannot be put back (the journal then stays). A completed run's journal
// stays for changes_forget after its status.
int recover_changes(const char* journal_path, Recovery* recovery);

#endif  // QUP_UPDATER_FILEOPS_H_
