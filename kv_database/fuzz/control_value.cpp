// The control row's value is text of the database file. Any input parses or
// fails cleanly; a parsed value is exactly the digits given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv_database/key_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = lumerk::parse_control_u32(text);
  if (value) {
    std::string_view digits = text.substr(!text.empty() && text[0] == '+' ? 1 : 0);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits != std::to_string(*value)) std::abort();
  }
  return 0;
}
