// Built when the minisign library is not part of the tree: a public key
// cannot be honoured, so every signed download is refused.
#include "libqup/sigcheck.h"

struct SignatureCheck::State {};

SignatureCheck::SignatureCheck() {}
SignatureCheck::~SignatureCheck() {}

bool SignatureCheck::Begin(const std::string&, const std::string&, std::string* why) {
  *why = "this build of libqup cannot check signatures";
  return false;
}
void SignatureCheck::Restart() {}
void SignatureCheck::Update(const char*, size_t) {}
bool SignatureCheck::Finish(std::string* why) {
  *why = "this build of libqup cannot check signatures";
  return false;
}
