// The stored name map: any bytes parse as a map of texts or fail cleanly,
// and a parsed map serialises back to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumerk_core/table_store/table_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto map = lumerk::parse_name_map({data, size});
  if (!map) return 0;
  const std::string text = lumerk::serialize_json(*map);
  auto again = lumerk::parse_name_map({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!again || *again != *map) std::abort();
  return 0;
}
