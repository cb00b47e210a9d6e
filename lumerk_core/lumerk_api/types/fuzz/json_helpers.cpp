// deserialize_json over arbitrary bytes, into a plain JSON value and into
// typed key forms; whatever decodes must encode and decode to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumerk_core/crypto/typed_group.h"
#include "lumerk_core/lumerk_api/types/json_helpers.h"

namespace {

template <class T>
void round_trip(std::string_view text) {
  const auto decoded = lumerk::deserialize_json<T>(text);
  if (!decoded) return;
  const auto again = lumerk::deserialize_json<T>(lumerk::serialize_json(*decoded));
  if (!again || !(*again == *decoded)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<nlohmann::json>(text);
  round_trip<lumerk::PublicKeyGroup>(text);
  round_trip<std::vector<lumerk::NodeId>>(text);
  return 0;
}
