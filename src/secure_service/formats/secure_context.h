// The signed-in identity as the record formats seal and sign with it: the
// context the session keeps for it, its key pair, and the key pair's check.
// Plain values and a pure function; no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/crypto/sealing.h"

namespace messenger {

inline constexpr std::string_view kIdentityUnavailable = "Secure identity is not available on this device.";

// The identity's X25519 key pair; the secret half is wiped when it ends.
struct IdentityKeyPair {
  crypto::SecretKey secret_key;
  crypto::Key public_key{};
};

// The signed-in identity. A copy copies every field, key material included.
struct SecureContext {
  std::string username;
  std::string device_id;
  std::optional<std::string> key_unavailable_reason;
  std::optional<std::string> rendezvous_record_key;
  std::optional<std::string> rendezvous_owner_keypair;
  std::optional<std::string> identity_record_key;
  std::optional<std::string> identity_owner_keypair;
  int64_t user_id = 0;
  crypto::SecretKey storage_key;
  std::optional<IdentityKeyPair> identity_keypair;
};

// The context's identity key pair, or why it has none.
lumerk::Result<IdentityKeyPair, std::string> identity_unavailable_error(const SecureContext& context);

}  // namespace messenger
