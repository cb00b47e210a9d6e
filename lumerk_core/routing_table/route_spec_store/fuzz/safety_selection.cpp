// Arbitrary text read as a stored safety selection. Whatever reads must
// write back and read again as an equal value, written the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/net_base/routes/safety_selection_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = lumerk::read_json_text<lumerk::SafetySelection>(text);
  if (!read) return 0;
  const auto written = lumerk::write_json_text(*read);
  if (!written) __builtin_trap();
  const auto again = lumerk::read_json_text<lumerk::SafetySelection>(*written);
  if (!again || !(*again == *read)) __builtin_trap();
  if (lumerk::serialize_json(*again) != *written) __builtin_trap();
  return 0;
}
