#include "src/secure_service/formats/wire_sealing.h"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

std::span<const uint8_t> sealing_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

OpenFailure failure(std::string_view reason, std::optional<std::string> sender_key = std::nullopt) {
  return OpenFailure{std::string(reason), std::move(sender_key)};
}

}  // namespace

lumerk::Result<std::string, std::string> seal_wire_plaintext(const IdentityKeyPair& keys,
                                                             const crypto::Key& recipient_public_key,
                                                             const crypto::Nonce& nonce,
                                                             std::span<const uint8_t> plaintext) {
  // A recipient key of small order gives no box key; nothing can be sealed.
  auto box_key = crypto::x25519_shared_secret(keys.secret_key.bytes, recipient_public_key);
  if (!box_key) return lumerk::err(std::string("Could not encrypt message."));
  const crypto::Bytes sealed = crypto::aead_seal(box_key->bytes, nonce, plaintext);
  WireEnvelope envelope;
  envelope.v = 1;
  envelope.sender_public_key = encode_base64(keys.public_key);
  envelope.nonce = encode_base64(nonce);
  envelope.ciphertext = encode_base64(sealed);
  auto text = serialize_wire_envelope(envelope);
  if (!text) return lumerk::err("Could not encode encrypted Lumerk envelope: " + text.error().text);
  if (text->size() > kMaxEnvelopeBytes)
    return lumerk::err(std::string("Encrypted message is too large for a Lumerk AppMessage."));
  return std::move(*text);
}

lumerk::Result<std::string, std::string> encode_wire_envelope(const SecureContext& context,
                                                              const crypto::Key& recipient_public_key,
                                                              const SecureEvent& event, const NonceSource& nonces) {
  auto keys = identity_unavailable_error(context);
  if (!keys) return lumerk::err(std::move(keys.error()));
  const crypto::Nonce nonce = nonces();
  auto text = serialize_secure_event(event);
  if (!text) return lumerk::err("Could not encode encrypted message: " + text.error().text);
  auto envelope = seal_wire_plaintext(*keys, recipient_public_key, nonce, sealing_bytes(*text));
  sodium_memzero(text->data(), text->size());
  return envelope;
}

lumerk::Result<OpenedEnvelope, OpenFailure> open_wire_envelope(const SecureContext& context,
                                                               std::span<const uint8_t> payload) {
  auto keys = identity_unavailable_error(context);
  if (!keys) return lumerk::err(failure(keys.error()));
  auto envelope = parse_wire_envelope(payload);
  if (!envelope) return lumerk::err(failure("Incoming Lumerk payload is not a Tarnwick secure message."));
  if (envelope->v != 1) return lumerk::err(failure("Incoming secure message uses an unsupported protocol version."));
  auto sender = parse_secure_public_key(envelope->sender_public_key);
  if (!sender) return lumerk::err(failure(sender.error()));
  crypto::Key sender_key{};
  std::copy_n(sender->begin(), sender_key.size(), sender_key.begin());
  std::string sender_text = encode_base64(sender_key);

  auto nonce_bytes = decode_base64(envelope->nonce);
  if (!nonce_bytes) return lumerk::err(failure("Incoming secure message nonce is invalid.", sender_text));
  if (nonce_bytes->size() != crypto::Nonce{}.size())
    return lumerk::err(failure("Incoming secure message nonce has the wrong size.", sender_text));
  crypto::Nonce nonce{};
  std::copy_n(nonce_bytes->begin(), nonce.size(), nonce.begin());
  auto sealed = decode_base64(envelope->ciphertext);
  if (!sealed) return lumerk::err(failure("Incoming secure message ciphertext is invalid.", sender_text));

  // A sender key of small order gives no box key: that fails as a box that
  // does not authenticate.
  constexpr std::string_view kAuthFailed = "Incoming secure message authentication failed.";
  auto box_key = crypto::x25519_shared_secret(keys->secret_key.bytes, sender_key);
  if (!box_key) return lumerk::err(failure(kAuthFailed, sender_text));
  auto plaintext = crypto::aead_open(box_key->bytes, nonce, *sealed);
  if (!plaintext) return lumerk::err(failure(kAuthFailed, sender_text));

  OpenedEnvelope opened;
  opened.payload_sha256 = crypto::sha256_hex(payload);
  opened.plaintext_sha256 = crypto::sha256_hex(*plaintext);
  auto event = parse_secure_event(*plaintext);
  sodium_memzero(plaintext->data(), plaintext->size());
  if (!event) return lumerk::err(failure("Incoming encrypted message contained invalid data.", sender_text));
  if (event->v != 1) return lumerk::err(failure("Incoming secure event version is unsupported.", sender_text));
  if (event->sender_user_id == context.user_id || trim_white_space(event->sender_username).empty())
    return lumerk::err(failure(kInvalidSenderMetadata, sender_text));
  opened.event = std::move(*event);
  opened.sender_key = std::move(sender_text);
  return opened;
}

}  // namespace messenger
