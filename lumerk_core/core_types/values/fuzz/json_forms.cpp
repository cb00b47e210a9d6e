// Arbitrary bytes read as a record that uses every shared element form.
// Whatever reads must write back in the compact form and read again as an
// equal value; the tree of any readable JSON must write back and read equal.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/core_types/values/testing/json_form_sample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (const auto read = lumerk::read_json_bytes<lumerk::testing::AllForms>(bytes)) {
    const auto written = lumerk::write_json_text(*read);
    if (!written) __builtin_trap();
    const auto again = lumerk::read_json_text<lumerk::testing::AllForms>(*written);
    if (!again || !(*again == *read)) __builtin_trap();
    if (lumerk::serialize_json(*again) != *written) __builtin_trap();
  }
  if (const auto tree = lumerk::read_json_bytes<lumerk::JsonValue>(bytes)) {
    const auto again = lumerk::read_json_text<lumerk::JsonValue>(lumerk::serialize_json(*tree));
    if (!again || !(*again == *tree)) __builtin_trap();
  }
  return 0;
}
