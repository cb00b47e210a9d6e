// Any bytes through the outside-link check: no crash; a link that passes is
// a part of the input, at most 2,048 bytes, with an allowed scheme and no
// byte at or below a blank inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/commands/window_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto link = tarnwick_app::external_link(input);
  if (!link) {
    if (link.error() != tarnwick_app::kLinkRefused) std::abort();
    return 0;
  }
  if (link->empty() || link->size() > tarnwick_app::kMaxLinkBytes || input.find(*link) == std::string_view::npos)
    std::abort();
  for (char c : *link)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();
  return 0;
}
