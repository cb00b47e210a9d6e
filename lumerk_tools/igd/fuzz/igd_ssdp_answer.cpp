// Feeds arbitrary SSDP answers to the location reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_tools/igd/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto location = lumerk::igd::igd_parse_ssdp_location(answer);
  if (location) {
    if (!location->path.starts_with('/')) std::abort();
    if (location->addr.address().is_v6() && location->addr.address().to_v6().scope_id() != 0) std::abort();
  } else if (!location.error().message.starts_with("parse error: ")) {
    std::abort();
  }
  (void)lumerk::igd::igd_parse_u16(answer);
  return 0;
}
