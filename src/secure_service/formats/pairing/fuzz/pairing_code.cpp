// Pairing code reader, through decode_pairing_code: never crashes, refuses
// with a sentence, and a code it reads encodes back to a code that decodes
// to the same payload.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/secure_service/formats/pairing/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)messenger::parse_pairing_code_payload(std::span(data, size));
  auto payload = messenger::decode_pairing_code(text);
  if (!payload) {
    if (payload.error().empty()) std::abort();
    return 0;
  }
  auto code = messenger::encode_pairing_code(*payload);
  if (!code) std::abort();
  auto again = messenger::decode_pairing_code(*code);
  if (!again || !(*again == *payload)) std::abort();
  return 0;
}
