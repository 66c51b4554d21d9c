// The check of a downloaded package against its minisign signature, fed the
// bytes as they arrive.
#ifndef QUP_LIBQUP_SIGCHECK_H_
#define QUP_LIBQUP_SIGCHECK_H_

#include <stddef.h>

#include <memory>
#include <string>

class SignatureCheck {
 public:
  SignatureCheck();
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // Reads the public keys from keyFile and parses signatureText; checks the
  // global signature over the trusted comment. False with *why on failure.
  bool Begin(const std::string& keyFile, const std::string& signatureText, std::string* why);
  // Forgets the bytes fed so far (a download that starts over).
  void Restart();
  void Update(const char* data, size_t size);
  // Whether the bytes fed are the bytes that were signed.
  bool Finish(std::string* why);

 private:
  struct State;
  std::unique_ptr<State> mState;
};

#endif  // QUP_LIBQUP_SIGCHECK_H_
