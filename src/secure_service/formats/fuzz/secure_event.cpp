// Chat event reader: never crashes, and whatever it reads writes back to a
// text that reads to the same event, written the same way again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/secure_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto event = messenger::parse_secure_event(std::span(data, size));
  if (!event) return 0;
  (void)messenger::check_event_kind(*event);
  auto text = messenger::serialize_secure_event(*event);
  if (!text) std::abort();
  auto again = messenger::parse_secure_event(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *event)) std::abort();
  if (messenger::serialize_secure_event(*again).value() != *text) std::abort();
  return 0;
}
