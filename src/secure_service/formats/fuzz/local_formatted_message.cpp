// History row reader: never crashes; whatever record it reads writes back
// to a text that reads to the same record, and a format of it that passes
// validation holds version 1; a decoded plaintext encodes to a plaintext
// that decodes the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_tools/text_checks.h"
#include "src/secure_service/formats/message_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = messenger::parse_local_formatted_message(text)) {
    auto written = messenger::write_local_formatted_message(*record);
    if (!written) std::abort();
    auto again = messenger::parse_local_formatted_message(*written);
    if (!again || !(*again == *record)) std::abort();
    if (auto valid = messenger::validate_message_format(record->body, record->format)) {
      if (*valid && (*valid)->v != 1) std::abort();
    }
  }
  // History plaintexts are UTF-8 by the time they are decoded.
  if (lumerk::utf8_check(text)) return 0;
  if (auto plain = messenger::decode_local_plaintext(text)) {
    auto encoded = messenger::encode_local_plaintext(plain->body, plain->format);
    if (!encoded) std::abort();
    auto decoded = messenger::decode_local_plaintext(*encoded);
    if (!decoded || !(*decoded == *plain)) std::abort();
  }
  return 0;
}
