// Arbitrary bytes read as one of the routing table's saved forms, picked by
// the first byte: A an entry, B a bucket, C the entry list, D the bucket
// map, E the network estimator. Whatever reads must write back and read
// again to the same text; the outer documents' own reader must agree with
// the general reader, value and failure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"
#include "lumerk_core/routing_table/network_estimator/network_estimator_json.h"
#include "lumerk_core/routing_table/persistence/saved_routing_table.h"

namespace {

using namespace lumerk;

template <class Fast, class General>
void agree(const Fast& fast, const General& general) {
  if (fast.has_value() != general.has_value()) __builtin_trap();
  if (fast.has_value() ? !(*fast == *general) : fast.error() != general.error()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      static const SharedBucketEntryContext context = std::make_shared<const BucketEntryContext>();
      auto entry = bucket_entry_from_json(input, context);
      if (!entry) return 0;
      const ByteBuffer written = bucket_entry_to_json(**entry);
      auto again = bucket_entry_from_json(written, context);
      if (!again || bucket_entry_to_json(**again) != written) __builtin_trap();
      return 0;
    }
    case 1: {
      auto bucket = serialized_bucket_data_from_json(input);
      if (!bucket) return 0;
      auto again = serialized_bucket_data_from_json(serialized_bucket_data_to_json(*bucket));
      if (!again || !(*again == *bucket)) __builtin_trap();
      return 0;
    }
    case 2: {
      auto list = routing_table_entries_from_json(input);
      agree(list, read_json_bytes<std::vector<ByteBuffer>>(input));
      if (list && routing_table_entries_from_json(routing_table_entries_to_json(*list)) != list) __builtin_trap();
      return 0;
    }
    case 3: {
      auto map = routing_table_buckets_from_json(input);
      agree(map, read_json_bytes<std::map<CryptoKind, std::vector<ByteBuffer>>>(input));
      if (map && routing_table_buckets_from_json(routing_table_buckets_to_json(*map)) != map) __builtin_trap();
      return 0;
    }
    default: {
      auto estimator = network_estimator_from_json(input);
      if (!estimator) return 0;
      const ByteBuffer written = network_estimator_to_json(*estimator);
      auto again = network_estimator_from_json(written);
      if (!again || network_estimator_to_json(*again) != written) __builtin_trap();
      return 0;
    }
  }
}
