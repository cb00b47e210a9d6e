// Arbitrary text read as the answer to "BOOT", a list of peer infos (what
// a bootstrap node sends back). Whatever reads must write back and read
// again as an equal list, written the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/net_base/peers/peer_info_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = lumerk::peer_info_list_from_json(text);
  if (!read) return 0;
  const auto written = lumerk::write_json_text(*read);
  if (!written) __builtin_trap();
  const auto again = lumerk::peer_info_list_from_json(*written);
  if (!again || !(*again == *read)) __builtin_trap();
  if (lumerk::serialize_json(*again) != *written) __builtin_trap();
  return 0;
}
