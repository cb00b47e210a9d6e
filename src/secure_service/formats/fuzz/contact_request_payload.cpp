// Contact request payload reader: never crashes, its checks take whatever it
// reads, and a payload it reads writes back to a text that reads to the same
// payload, written the same way again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/secure_service/formats/contact_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto read = read_contact_request_body(body)) (void)check_contact_request_payload(*read);
  auto payload = parse_contact_request_payload(body);
  if (!payload) return 0;
  auto text = serialize_contact_request_payload(*payload);
  if (!text) std::abort();
  auto again = parse_contact_request_payload(*text);
  if (!again || !(*again == *payload)) std::abort();
  if (serialize_contact_request_payload(*again).value() != *text) std::abort();
  return 0;
}
