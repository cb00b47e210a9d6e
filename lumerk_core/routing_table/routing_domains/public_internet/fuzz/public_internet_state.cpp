// Arbitrary bytes read as the public internet domain's stored state (its
// low-water mark of capability counts per crypto kind) and as one set of
// capability counts. Whatever reads must write back and read again as an
// equal value, written the same way, and print in both text forms.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/routing_table/buckets/capability_counts.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/persisted_state.h"

namespace {

template <class T>
void round_trip(std::span<const uint8_t> bytes) {
  const auto read = lumerk::read_json_bytes<T>(bytes);
  if (!read) return;
  const auto written = lumerk::write_json_text(*read);
  if (!written) __builtin_trap();
  const auto again = lumerk::read_json_text<T>(*written);
  if (!again || !(*again == *read)) __builtin_trap();
  if (lumerk::serialize_json(*again) != *written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  round_trip<lumerk::PublicInternetPersistedState>(bytes);
  round_trip<lumerk::CapabilityCounts>(bytes);
  if (const auto state = lumerk::read_json_bytes<lumerk::PublicInternetPersistedState>(bytes)) {
    (void)state->low_water_mark.to_text(false);
    (void)state->low_water_mark.to_text(true);
  }
  if (const auto counts = lumerk::read_json_bytes<lumerk::CapabilityCounts>(bytes)) {
    (void)counts->to_text(false);
    (void)counts->to_text(true);
  }
  return 0;
}
