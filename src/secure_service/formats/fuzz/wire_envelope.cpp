// Wire envelope reader: never crashes, and whatever it reads writes back to
// a text that reads to the same envelope, written the same way again.
// fuzz-flags: -max_len=65536
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/secure_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto envelope = messenger::parse_wire_envelope(std::span(data, size));
  if (!envelope) return 0;
  auto text = messenger::serialize_wire_envelope(*envelope);
  if (!text) std::abort();
  auto again = messenger::parse_wire_envelope(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *envelope)) std::abort();
  if (messenger::serialize_wire_envelope(*again).value() != *text) std::abort();
  return 0;
}
