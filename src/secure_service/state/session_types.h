// The signed-in identity as the messenger services see it (its context
// and key pair are the record formats', formats/secure_context.h, its row
// the store's, store/identity_rows.h), and the
// entry types of the session cells of the messenger service state (the open
// pairing offer is the formats' too, formats/pairing/pending_pairing.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "src/secure_service/formats/pairing/pending_pairing.h"
#include "src/secure_service/formats/secure_context.h"
#include "src/secure_service/store/identity_rows.h"

namespace messenger {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Who is typing where: one entry per (conversation, sender), with the
// sender's display name and when the entry lapses.
struct TypingKey {
  std::string conversation_type;
  int64_t target_id = 0;
  int64_t sender_user_id = 0;
  auto operator<=>(const TypingKey&) const = default;
};
struct TypingEntry {
  std::string sender_name;
  MonotonicInstant expires_at{};
};
using TypingTable = std::map<TypingKey, TypingEntry>;

// One secure transport proof waiting for its answer, under its proof id:
// what was sent (the challenge text and the SHA-256 hex digests of the
// sealed envelope and of the event text it seals), to whom, and once the
// peer's answer was accepted its time and the digests the peer reported.
struct PendingProof {
  std::string challenge;
  std::string tx_ciphertext_sha256;
  std::string tx_plaintext_sha256;
  std::optional<std::string> response_at;
  std::optional<std::string> peer_ciphertext_sha256;
  std::optional<std::string> peer_plaintext_sha256;
  int64_t peer_user_id = 0;
  bool operator==(const PendingProof&) const = default;
};

// What the pairing status poll shows.
struct PairingStatus {
  bool active = false;
  bool completed = false;
  std::string pairing_code;
  std::string message;
  std::string username;
  std::string fingerprint;
  bool operator==(const PairingStatus&) const = default;
};

}  // namespace messenger
