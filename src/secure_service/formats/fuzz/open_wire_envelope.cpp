// Opening wire envelopes with a fixed identity key: never crashes, every
// refusal carries a reason, and an opened event is one this receiver would
// check further (version 1, another sender).
// fuzz-flags: -max_len=65536
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/wire_sealing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const messenger::SecureContext receiver = [] {
    messenger::SecureContext c;
    c.user_id = 22;
    messenger::crypto::Key secret{};
    secret.fill(0x5a);
    c.identity_keypair =
        messenger::IdentityKeyPair{messenger::crypto::SecretKey(secret), messenger::crypto::x25519_public_key(secret)};
    return c;
  }();
  auto opened = messenger::open_wire_envelope(receiver, std::span(data, size));
  if (!opened) {
    if (opened.error().reason.empty()) std::abort();
    return 0;
  }
  if (opened->event.v != 1 || opened->event.sender_user_id == receiver.user_id) std::abort();
  if (opened->sender_key.size() != 44 || opened->payload_sha256.size() != 64) std::abort();
  return 0;
}
