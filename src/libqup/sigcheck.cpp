/*
 * Checks a download against a minisign signature while its bytes arrive. Begin loads the keys and
 * signature into a fresh State and starts a verify context, Update feeds it bytes, Restart starts
 * the context over, and Finish gives the verdict. started records whether the context exists and
 * must be freed. failed makes later updates do nothing and makes Finish refuse.
 */
#include "libqup/sigcheck.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "sign/minisign.h"

struct SignatureCheck::State {
  MinisignKeyList_ keys;
  MinisignSignature_ signature;
  MinisignVerify_ verify;
  bool started = false;
  bool failed = false;  // an update ran out of memory
};

SignatureCheck::SignatureCheck() {}

SignatureCheck::~SignatureCheck() {
  if (mState && mState->started) minisign_verify_free(&mState->verify);
}

bool SignatureCheck::Begin(const std::string& keyFile, const std::string& signatureText,
                           std::string* why) {
  // Each Begin replaces any earlier State; nothrow turns a failed allocation into a false return
  // with *why instead of an exception.
  mState.reset(new (std::nothrow) State);
  if (!mState) {
    *why = "out of memory";
    return false;
  }
  char reason[kMinisignWhySize];
  int fd = open(keyFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open the public key file " + keyFile + ": " + strerror(errno);
    return false;
  }
  int rv = minisign_read_public_keys(fd, &mState->keys, reason, sizeof reason);
  close(fd);
  if (rv != 0) {
    *why = "the public key file " + keyFile + " is not usable: " + reason;
    return false;
  }
  if (minisign_parse_signature(signatureText.data(), signatureText.size(), &mState->signature, reason,
                               sizeof reason) != 0) {
    *why = std::string("malformed signature: ") + reason;
    return false;
  }
  if (minisign_verify_init(&mState->verify, &mState->keys, &mState->signature, reason,
                           sizeof reason) != 0) {
    // started stays false after this free, so the destructor does not free the context a second
    // time.
    minisign_verify_free(&mState->verify);
    *why = reason;
    return false;
  }
  mState->started = true;
  return true;
}

void SignatureCheck::Restart() {
  if (!mState || !mState->started) return;
  minisign_verify_free(&mState->verify);
  char reason[kMinisignWhySize];
  // If starting over fails, started is false and failed is true: Update then does nothing, Finish
  // reports out of memory, and the destructor frees nothing.
  mState->started = minisign_verify_init(&mState->verify, &mState->keys, &mState->signature, reason,
                                         sizeof reason) == 0;
  mState->failed = !mState->started;
}

void SignatureCheck::Update(const char* data, size_t size) {
  if (!mState || !mState->started || mState->failed) return;
  if (minisign_verify_update(&mState->verify, data, size) != 0) mState->failed = true;
}

bool SignatureCheck::Finish(std::string* why) {
  // A check that never began, a failed restart and a failed update all get this same message.
  if (!mState || !mState->started || mState->failed) {
    *why = "the signature could not be checked (out of memory)";
    return false;
  }
  char reason[kMinisignWhySize];
  if (minisign_verify_final(&mState->verify, reason, sizeof reason) != 0) {
    *why = std::string("the signature does not verify: ") + reason;
    return false;
  }
  return true;
}
