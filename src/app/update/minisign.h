// Release signatures: the reader of a minisign public-key file and of a
// minisign signature file, each given as the Base64 text of the whole file,
// and the check of a package against them (Ed25519 through libsodium). Pure:
// no files, no network, no locks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/app/update/manifest.h"

namespace tarnwick_app::update {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  // "ED": the signature is over the BLAKE2b-512 digest of the package;
  // "Ed": over the package itself.
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  // The text after "trusted comment: ".
  std::string trusted_comment;
  // Over `signature` followed by `trusted_comment`.
  std::array<uint8_t, 64> global_signature{};
};

// The Base64 text of a public-key file: an untrusted comment line, then the
// Base64 of "Ed", the key id and the key.
UpdateResult<MinisignPublicKey> read_minisign_public_key(std::string_view base64_text);

// The Base64 text of a signature file: the untrusted comment, the Base64 of
// "Ed" or "ED", the key id and the signature, "trusted comment: " and its
// text, and the Base64 of the global signature.
UpdateResult<MinisignSignature> read_minisign_signature(std::string_view base64_text);

// Reads the key and the signature and checks the package: same key id, the
// signature, then the global signature. Any failure is the error.
UpdateResult<void> verify_minisign(std::span<const uint8_t> package, std::string_view signature_text,
                                   std::string_view public_key_text);

}  // namespace tarnwick_app::update
