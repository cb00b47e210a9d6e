// The safety code two users compare to confirm each other's encryption
// identity: computed from the two public keys in an order of their own, so
// both devices show the same text.
#pragma once

#include <string>

#include "src/secure_service/crypto/sealing.h"

namespace messenger {

// Ten groups of four upper-case hex digits joined by "-", from the first 20
// bytes of SHA-256 over the domain text, one zero byte, then the lower and
// the higher of the two keys (as unsigned byte strings). Pure; the order of
// the arguments does not change the result.
std::string compute_safety_code(const crypto::Key& a, const crypto::Key& b);

}  // namespace messenger
