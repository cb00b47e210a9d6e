// Identity directory reader: never crashes, the peer lookup and the
// writer take whatever it reads, and a directory it reads writes back to a
// text that reads to the same directory, written the same way again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/identity_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  const std::span<const uint8_t> input(data, size);
  auto devices = check_peer_identity_directory(input, PeerIdentity{7, "k"});
  if (devices) {
    if (devices->entries == 0 || devices->pointers.size() > devices->entries) std::abort();
    for (const auto& p : devices->pointers)
      if (p.record_key.size() > kMaxRecordKeyBytes) std::abort();
  }
  SecureContext context;
  context.user_id = 7;
  context.device_id = "d";
  context.identity_record_key = "r";
  context.identity_owner_keypair = "o";
  context.identity_keypair = IdentityKeyPair{};
  (void)build_identity_directory(context, "n", "r", input, 1773039900);

  auto directory = parse_identity_directory(input);
  if (!directory) return 0;
  auto text = serialize_identity_directory(*directory);
  if (!text) std::abort();
  auto again = parse_identity_directory(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *directory)) std::abort();
  if (serialize_identity_directory(*again).value() != *text) std::abort();
  return 0;
}
