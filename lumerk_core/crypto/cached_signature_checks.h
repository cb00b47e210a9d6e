// A section of work on one thread in which no signature check may run (a
// decode on a runtime thread). While it is open on a thread, every
// Crypto::verify_signatures there answers from the checks the
// verified-signature cache passed before; one it would have to run fails
// instead with the Generic error "signature not checked here" and marks
// the section missed, and the caller does the work again where checks may
// run. Sections do not nest.
#pragma once

namespace lumerk {

class CachedSignatureChecksOnly {
 public:
  CachedSignatureChecksOnly();
  ~CachedSignatureChecksOnly();
  CachedSignatureChecksOnly(const CachedSignatureChecksOnly&) = delete;
  CachedSignatureChecksOnly& operator=(const CachedSignatureChecksOnly&) = delete;

  // Whether a check was wanted that the cache did not hold.
  bool missed() const { return missed_; }

 private:
  friend class Crypto;
  bool missed_ = false;
};

}  // namespace lumerk
