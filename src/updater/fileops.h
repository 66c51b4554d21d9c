// File operations and backup copies shared by the actions. Paths are taken as
// the manifest gives them, relative to the installation (the current
// directory). Failures are logged where they happen, with errno, and returned
// as a code of common/errors.h.
//
// Every path is resolved beneath the installation (common/beneath.h): a
// symbolic link on the way may lead elsewhere inside it (lib64 -> lib), never
// out; one that leads out fails the operation with the log line
// "path leads outside the installation: %s\n". A link at the path's own name
// is the link itself: it is replaced, removed, backed up and put back as a
// link, and nothing is ever written through it.
#ifndef QUP_UPDATER_FILEOPS_H_
#define QUP_UPDATER_FILEOPS_H_

class ArchiveReader;

// Adds the owner-write bit when it is missing; silent, errors ignored.
void ensure_write_permissions(const char* path);
// Makes the file writable and removes it: 0, or -1 (logged) on failure.
int ensure_remove(const char* path);
// Makes an existing file writable, then open(path, flags, mode).
int ensure_open(const char* path, int flags, int mode);
// Makes every directory above the last '/' (mode 0755): 0 or kErrWrite. The
// path is cut in place while it works and restored before it returns.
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
// process may give them; the backup of a link is a link to the same target. 0, kErrRead or
// kErrWrite; an incomplete backup is removed before the failure is returned.
int backup_create(const char* path);
// Copies the backup back over the file, gives the file the backup's
// permission bits, owner and group (as far as the process may), then removes
// the backup. A missing backup leaves the file
// as it is (kErrRead).
int backup_restore(char* path);
// Removes the backup: 0 or kErrWrite.
int backup_discard(const char* path);
// backup_restore when status is not 0, else backup_discard.
int backup_finish(char* path, int status);

#endif  // QUP_UPDATER_FILEOPS_H_
