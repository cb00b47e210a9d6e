// HPKE (RFC 9180) in single-shot base mode with the suite
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_tools/result.h"

namespace lumerk::hpke {

using Bytes = std::span<const uint8_t>;
// Fills a buffer with random bytes.
using RandomFill = std::function<void(std::span<uint8_t>)>;

struct X25519KeyPair {
  std::array<uint8_t, 32> public_key;
  std::array<uint8_t, 32> secret_key;
  ~X25519KeyPair();
};

// DeriveKeyPair of the KEM (RFC 9180, section 7.1.3).
X25519KeyPair derive_key_pair(Bytes ikm);

struct Sealed {
  std::array<uint8_t, 32> encapsulated_key;
  std::vector<uint8_t> ciphertext;  // plaintext length + 16
};

// Failures carry the HPKE error's text.
enum class ErrorKind : uint8_t { InvalidRecipientKey, InvalidSecretKey, InvalidEncapsulatedKey, Failure };
struct Error {
  ErrorKind kind;
  std::string text;
};

// The ephemeral key comes from 32 bytes of `random`.
Result<Sealed, Error> hpke_seal(Bytes recipient, Bytes info, Bytes associated_data, Bytes plaintext,
                                const RandomFill& random);
Result<std::vector<uint8_t>, Error> hpke_open(Bytes secret, Bytes encapsulated_key, Bytes info, Bytes associated_data,
                                              Bytes ciphertext);

}  // namespace lumerk::hpke
