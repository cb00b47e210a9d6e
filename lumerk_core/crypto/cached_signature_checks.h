// A section of work on one thread in which no signature check may run (a
// decode on a runtime thread). While it is open on a thread, every
// Crypto::verify_signatures there answers from the checks the
// verified-signature cache passed before; one it would have to run fails
// instead with the Generic error "signature not checked here" and marks
// the section missed, and the caller does the work again where checks may
// run. Sections do not nest.
#pragma once

#include <cstdint>
#include <span>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

class CryptoSystem;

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
  friend APIResult<bool> verify_once(const CryptoSystem&, const PublicKey&, std::span<const uint8_t>, const Signature&);
  bool missed_ = false;
};

// Whether `signature` is `key`'s over `data`, checked by `system` unless
// the verified-signature cache passed the same check before; a pass is
// kept there. Inside a section a check the cache does not hold fails as
// Crypto::verify_signatures' does.
APIResult<bool> verify_once(const CryptoSystem& system, const PublicKey& key, std::span<const uint8_t> data,
                            const Signature& signature);

}  // namespace lumerk
