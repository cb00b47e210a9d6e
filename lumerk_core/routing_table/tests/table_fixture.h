// A routing table with a fixed own identity, a manual clock and no
// registry, and short ways to put entries into it.
#pragma once

#include <memory>
#include <vector>

#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/tests/record_builders.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::testing {

// The own node id: 32 bytes of 0x55.
inline std::vector<uint8_t> own_id_bytes() { return std::vector<uint8_t>(32, 0x55); }
// The own id with the bits of `mask` at `byte` flipped.
inline NodeId id_near_own(std::size_t byte, uint8_t mask, uint8_t last = 0) {
  auto b = own_id_bytes();
  b[byte] ^= mask;
  b[31] ^= last;
  return NodeId(kCryptoKindLMK0, BareNodeId(b));
}

class OwnPeerInfoDouble final : public OwnPeerInfoSource {
 public:
  SharedPeerInfo own_peer_info(RoutingDomain domain) const override {
    return domain == RoutingDomain::LocalNetwork ? local : public_internet;
  }
  SharedPeerInfo local;
  SharedPeerInfo public_internet;
};

struct TableFixture {
  ScopedManualClock clock;
  std::shared_ptr<OwnPeerInfoDouble> own_peer_info = std::make_shared<OwnPeerInfoDouble>();
  std::shared_ptr<RoutingTable> rt = make_table(own_peer_info);

  static std::shared_ptr<RoutingTable> make_table(std::shared_ptr<OwnPeerInfoDouble> own = nullptr) {
    auto rt =
        RoutingTable::create({std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), std::move(own), {}});
    const auto own_bytes = own_id_bytes();
    rt->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own_bytes))),
                         PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own_bytes))),
                         SecretKeyGroup::typed_group_from_value(
                             SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
    return rt;
  }

  // A new entry for `id` in its bucket and in the table of all entries; the
  // entry is not referenced by any node reference.
  SharedBucketEntry add(const NodeId& id) const { return add_to(*rt, id); }
  static SharedBucketEntry add_to(const RoutingTable& rt, const NodeId& id) {
    const BucketIndex index = rt.calculate_bucket_index(id).value();
    return rt.with_inner_mut([&](RoutingTableInner& inner) {
      SharedBucketEntry e = inner.bucket_mut(index).add_new_entry(id.value());
      inner.insert_entry(e);
      return e;
    });
  }
};

}  // namespace lumerk::testing
