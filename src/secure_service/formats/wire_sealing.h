// Sealing a chat event into the wire envelope for one recipient identity,
// and the format checks by which a receiving identity opens an envelope
// (from the missing identity key to the sender metadata). The dispatcher
// makes the checks that need the database and acts on the event. Pure
// functions of their arguments; no locks.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/secure_context.h"
#include "src/secure_service/formats/secure_event.h"

namespace messenger {

// The opening's last refusal, of an event that did authenticate.
inline constexpr std::string_view kInvalidSenderMetadata = "Invalid sender metadata.";

// Where a sealer takes its nonces; tests give a fixed one.
using NonceSource = std::function<crypto::Nonce()>;

// The envelope's JSON text for `event`, sealed from the context's identity
// key to `recipient_public_key`, or the failing step's sentence.
lumerk::Result<std::string, std::string> encode_wire_envelope(const SecureContext& context,
                                                              const crypto::Key& recipient_public_key,
                                                              const SecureEvent& event,
                                                              const NonceSource& nonces = crypto::random_nonce);

// The sealing and framing under encode_wire_envelope, on any plaintext.
lumerk::Result<std::string, std::string> seal_wire_plaintext(const IdentityKeyPair& keys,
                                                             const crypto::Key& recipient_public_key,
                                                             const crypto::Nonce& nonce,
                                                             std::span<const uint8_t> plaintext);

struct OpenedEnvelope {
  SecureEvent event;
  // The sender key as the standard Base64 of its 32 bytes.
  std::string sender_key;
  // Lower-case hex SHA-256 of the payload as received and of the plaintext.
  std::string payload_sha256;
  std::string plaintext_sha256;
};

struct OpenFailure {
  std::string reason;
  // The sender key (canonical Base64) once it has decoded.
  std::optional<std::string> sender_key;
};

lumerk::Result<OpenedEnvelope, OpenFailure> open_wire_envelope(const SecureContext& context,
                                                               std::span<const uint8_t> payload);

}  // namespace messenger
