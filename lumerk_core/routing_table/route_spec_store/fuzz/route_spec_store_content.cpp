// Arbitrary text read as the route store's stored document. Whatever reads
// must write back and read again, written the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store_content_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = lumerk::route_spec_store_content_from_json(text);
  if (!read) return 0;
  const std::string written = lumerk::route_spec_store_content_to_json(*read);
  const auto again = lumerk::route_spec_store_content_from_json(written);
  if (!again) __builtin_trap();
  if (lumerk::route_spec_store_content_to_json(*again) != written) __builtin_trap();
  return 0;
}
