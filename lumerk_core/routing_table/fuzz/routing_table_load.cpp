// Arbitrary bytes as the two stored documents of a saved routing table, as
// its load reads them: a 32-bit little-endian length, that many bytes of
// the bucket map, the rest the entry list. What restores goes into a table,
// whose relay-only entries are purged as at a load; every entry a bucket
// then holds must carry that bucket's node id, and the table must save.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/persistence/saved_routing_table.h"

namespace {

using namespace lumerk;

std::shared_ptr<RoutingTable> load_fuzz_table() {
  auto table = RoutingTable::create({std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, {}});
  const std::vector<uint8_t> own(32, 0x55);
  table->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own))),
                          PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own))),
                          SecretKeyGroup::typed_group_from_value(
                              SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::size_t declared = std::size_t{data[0]} | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16 |
                               std::size_t{data[3]} << 24;
  const std::span<const uint8_t> rest(data + 4, size - 4);
  const std::size_t split = declared < rest.size() ? declared : rest.size();
  SavedRoutingTable saved;
  saved.serialized_bucket_map = ByteBuffer(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(split));
  saved.all_entry_bytes = ByteBuffer(rest.begin() + static_cast<std::ptrdiff_t>(split), rest.end());

  static const std::shared_ptr<RoutingTable> table = load_fuzz_table();
  auto restored = restore_routing_table(saved, std::make_shared<const BucketEntryContext>());
  if (!restored) return 0;
  table->with_inner_mut([&](RoutingTableInner& inner) {
    inner.init_buckets();
    table->populate_from_serialized(inner, std::move(*restored));
  });
  table->purge_entries_without_dial_info();
  table->with_inner([](const RoutingTableInner& inner) {
    for (const auto& [kind, buckets] : inner.buckets())
      for (const Bucket& bucket : buckets)
        for (const auto& [id, entry] : bucket.entries()) {
          const NodeId held(kind, id);
          if (!entry->with(
                  [&](const BucketEntryInner& e) { return e.node_ids().typed_group_get(held.kind()) == held; }))
            __builtin_trap();
        }
  });
  const RoutingTable::SerializedBuckets again = table->serialize_buckets();
  if (again.serialized_bucket_map.size() != kValidCryptoKinds.size()) __builtin_trap();
  return 0;
}
