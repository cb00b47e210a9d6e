// The signed-in context the history benchmarks read and write under: a
// fixed storage key and identity key pair, so that every run seals alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/crypto/sealing.h"

namespace lumerk::bench {

inline messenger::SecureContext history_context(int64_t user_id, std::string username) {
  messenger::SecureContext context;
  messenger::crypto::Key key{};
  key.fill(9);
  context.user_id = user_id;
  context.username = std::move(username);
  context.storage_key = messenger::crypto::SecretKey(key);
  key.fill(1);
  context.identity_keypair =
      messenger::IdentityKeyPair{messenger::crypto::SecretKey(key), messenger::crypto::x25519_public_key(key)};
  return context;
}

}  // namespace lumerk::bench
