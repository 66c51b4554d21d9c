// Signed packages: when the installation trusts keys, only a package that one
// of them signed is opened.
#ifndef QUP_UPDATER_SIGNCHECK_H_
#define QUP_UPDATER_SIGNCHECK_H_

#include "archive/archivereader.h"

// Opens "<sourcePath>/update.qar" in reader.
//
// When "<programPath>.pub" (the trusted keys, as `minisign -G` writes them,
// one or more) does not exist, the package is opened by its path as it
// always was. A run with more rights than its starter (file capabilities)
// ignores programPath and looks beside its own executable instead. Otherwise
// "<sourcePath>/update.qar.minisig" must be a valid signature of the package by one of those keys.
// The package is read once, through one descriptor, into an unnamed file that only this process can
// reach while the signature is checked over the very same bytes; the reader
// then gets that file, so nothing written to the update directory afterwards
// changes what is applied.
//
// Returns 0; kErrSignature (9) when the keys file or the signature cannot be
// read or is malformed, the signing key is not trusted, or the signature does
// not verify; kErrRead when the package cannot be opened or read or is no
// archive; kErrWrite when the private copy cannot be written; kErrNoMemory.
// Every failure about keys or signatures is logged with its reason; the
// trusted comment of a verified signature is logged.
int OpenCheckedArchive(ArchiveReader* reader, const char* programPath, const char* sourcePath);

#endif  // QUP_UPDATER_SIGNCHECK_H_
