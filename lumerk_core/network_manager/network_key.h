// The network key: a secret that every node of one private overlay shares,
// derived from a configured password. Envelopes are built and opened under
// it, so nodes without the same key cannot talk to each other.
#pragma once

#include <optional>
#include <string>

#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_core/crypto/guard.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// Argon2id of the password's UTF-8 bytes, salted with the BLAKE3 digest of
// the same bytes; nothing for an absent or empty password. Nodes given the
// same password derive byte-identical keys. The derivation takes a
// noticeable time: runtime threads use the asynchronous form.
std::optional<SharedSecret> derive_network_key(const CryptoSystem& system, const std::optional<std::string>& password);

// The same, the Argon2 work on the CPU pool.
Awaitable<std::optional<SharedSecret>> derive_network_key_async(CryptoSystemGuard system,
                                                                std::optional<std::string> password);

// "Some(SharedSecret(...))" with the key bytes masked, or "None".
std::string network_key_debug_text(const std::optional<SharedSecret>& key);

}  // namespace lumerk
