// File operations and backup copies shared by the actions. Paths are taken as
// the manifest gives them, relative to the installation. Failures are logged
// where they happen, with errno, and returned as a code of common/errors.h.
#ifndef QUP_UPDATER_FILEOPS_H_
#define QUP_UPDATER_FILEOPS_H_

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
// kErrWrite. A destination that failed part-way stays as it is.
int copy_file(const char* source, char* destination);

// The backup of a file is its path followed by ".qup-backup", with the
// file's contents and exact permission bits. 0, kErrRead or kErrWrite; an
// incomplete backup is removed before the failure is returned.
int backup_create(const char* path);
// Copies the backup back over the file, gives the file the backup's
// permission bits, then removes the backup. A missing backup leaves the file
// as it is (kErrRead).
int backup_restore(char* path);
// Removes the backup: 0 or kErrWrite.
int backup_discard(const char* path);
// backup_restore when status is not 0, else backup_discard.
int backup_finish(char* path, int status);

#endif  // QUP_UPDATER_FILEOPS_H_
