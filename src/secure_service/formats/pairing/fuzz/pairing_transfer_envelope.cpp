// Pairing transfer envelope reader: never crashes, and whatever it reads writes back to a text that reads
// to the same record, written the same way again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/pairing/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = messenger::parse_pairing_transfer_envelope(std::span(data, size));
  if (!record) return 0;
  auto text = messenger::serialize_pairing_transfer_envelope(*record);
  if (!text) std::abort();
  auto again = messenger::parse_pairing_transfer_envelope(
      std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *record)) std::abort();
  if (messenger::serialize_pairing_transfer_envelope(*again).value() != *text) std::abort();
  return 0;
}
