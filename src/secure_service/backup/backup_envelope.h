// The identity backup's envelope: the key-derivation parameters, the nonce
// and the sealed portable identity state, as one compact JSON record, and the
// backup text "tkmbak1:" with the unpadded base64url of that record. The
// reader checks JSON types only; version, KDF name, base64 and lengths are
// the import's checks. No locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/codec/record_codec.h"

namespace messenger {

inline constexpr std::string_view kBackupTextPrefix = "tkmbak1:";
inline constexpr uint8_t kBackupEnvelopeVersion = 1;
inline constexpr std::string_view kBackupKdfName = "argon2id";
// The associated data of every backup's seal. Never changes: every backup
// made under it would stop opening.
inline constexpr std::string_view kBackupLabel = "Tarnwick Messenger identity backup v1";

// The bytes of a text, as the sealing and base64 calls take them.
inline std::span<const uint8_t> backup_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct BackupEnvelope {
  uint8_t v = 0;
  std::string kdf;
  // Unpadded base64url of the 16-byte salt, the 24-byte nonce and the sealed
  // payload (ciphertext then tag).
  std::string salt;
  std::string nonce;
  std::string ciphertext;
  bool operator==(const BackupEnvelope&) const = default;
};

// One envelope (object or array form), then only white space.
codec::ReadResult<BackupEnvelope> parse_backup_envelope(std::span<const uint8_t> bytes);

// The envelope's compact JSON, keys in declaration order.
lumerk::Result<std::string, codec::WriteError> write_backup_envelope(const BackupEnvelope& envelope);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<BackupEnvelope> {
  using R = BackupEnvelope;
  static constexpr auto table = codec::table<R>(5, required("v", &R::v), required("kdf", &R::kdf),
                                                required("salt", &R::salt), required("nonce", &R::nonce),
                                                required("ciphertext", &R::ciphertext));
};

}  // namespace messenger::codec
