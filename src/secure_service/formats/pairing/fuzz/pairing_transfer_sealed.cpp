// A pairing transfer opened for a fixed pending pairing. The input is the
// transfer's plaintext, sealed as the sending device seals it, so every
// input gets past the authenticated decryption to the checks behind it
// (reading, the one-time id and token, the transferred key). Never crashes;
// a transfer that opens gives exactly the state its plaintext reads to, and
// one that does not is refused by one of those checks.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/pairing/pairing.h"

namespace {

messenger::crypto::Key filled(uint8_t byte) {
  messenger::crypto::Key k{};
  k.fill(byte);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  // The sending identity's key is the one the seeds transfer.
  static const crypto::Key sender = filled(0x11);
  static const crypto::Key receiver = filled(0x5a);
  PendingPairing pending;
  pending.pairing_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  pending.token = "q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c";
  pending.pairing_code = "tkmpair1:";
  pending.expires_at = "2030-01-01T00:00:00Z";
  pending.secret_key = crypto::SecretKey(receiver);

  const std::span<const uint8_t> plaintext(data, size);
  auto box_key = crypto::x25519_shared_secret(sender, crypto::x25519_public_key(receiver));
  if (!box_key) std::abort();
  crypto::Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 7 + 3);
  PairingTransferEnvelope envelope;
  envelope.v = 1;
  envelope.kind = std::string(kPairingTransferKind);
  envelope.sender_public_key = encode_base64(crypto::x25519_public_key(sender));
  envelope.nonce = encode_base64(nonce);
  envelope.ciphertext = encode_base64(crypto::aead_seal(box_key->bytes, nonce, plaintext));

  auto opened = open_pairing_transfer(envelope, pending, UtcInstant{1'800'000'000, 0});
  auto read = parse_pairing_transfer_plaintext(plaintext);
  if (opened) {
    if (!read || read->pairing_id != pending.pairing_id || read->token != pending.token) std::abort();
    if (!(read->state == *opened)) std::abort();
  } else {
    if (opened.error() == "Identity-pairing transfer failed authenticated decryption.") std::abort();
    if (!read && opened.error() != "Identity-pairing transfer contains invalid data.") std::abort();
  }
  return 0;
}
