// The four metadata readers of the storage manager: any bytes read or fail
// cleanly, and what reads writes back to a text that reads equal and
// writes the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumerk_core/storage_manager/metadata/storage_metadata_json.h"

namespace {

template <class T, class Read>
void round_trip(std::span<const uint8_t> input, Read read) {
  auto value = read(input);
  if (!value) return;
  const std::string text = lumerk::serialize_json(*value);
  auto again = read(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!again || !(*again == *value)) std::abort();
  if (lumerk::serialize_json(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  round_trip<lumerk::OfflineSubkeyWriteMap>(input, lumerk::storage_metadata_offline_writes_from_json);
  round_trip<lumerk::OutboundWatchManagerPersisted>(input, lumerk::storage_metadata_watch_manager_from_json);
  round_trip<lumerk::RehydrationRequestMap>(input, lumerk::storage_metadata_rehydration_from_json);
  round_trip<lumerk::DescriptorCacheList>(input, lumerk::storage_metadata_descriptor_cache_from_json);
  return 0;
}
