// deserialize_json over arbitrary bytes, into a plain JSON value and into
// typed key forms. A decoded JSON value must encode and decode to the same
// value; the typed forms must decode or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/core_types/values/json_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = lumerk::deserialize_json<lumerk::JsonValue>(text)) {
    const auto again = lumerk::deserialize_json<lumerk::JsonValue>(lumerk::serialize_json(*decoded));
    if (!again || *again != *decoded) __builtin_trap();
  }

  (void)lumerk::deserialize_json<lumerk::PublicKeyGroup>(text);
  (void)lumerk::deserialize_json<std::vector<lumerk::NodeId>>(text);
  // The bytes as the key text of a one-element group: reaches the typed key
  // decoding on most inputs instead of stopping at the JSON syntax.
  std::string wrapped = "[\"";
  wrapped.append(text);
  wrapped += "\"]";
  (void)lumerk::deserialize_json<lumerk::PublicKeyGroup>(wrapped);
  return 0;
}
