// Result codes shared by every fallible operation of the updater.
// 0 is success; the numbers are part of the status file format and never change.
#ifndef QUP_COMMON_ERRORS_H_
#define QUP_COMMON_ERRORS_H_

enum {
  kErrNoMemory = 1,  // a memory allocation failed
  kErrChecksum = 4,  // a file to be patched has the wrong CRC-32
  kErrSyntax = 5,    // a manifest line or the strings file cannot be parsed
  kErrRead = 6,      // a file, archive or item cannot be opened, found, stat'ed or read
  kErrWrite = 7,     // a file cannot be created, written or removed; a directory not made
  kErrBadData = 8,   // contents are not as expected
  kErrSignature = 9,    // the package's signature is missing, malformed or does not verify
  kErrInterrupted = 10, // the run was asked to stop by a signal
  kErrBusy = 11,        // another updater holds the installation or the update directory
};

#endif  // QUP_COMMON_ERRORS_H_
