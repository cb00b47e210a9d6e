// The routing table the route benchmarks run over: this node with a key
// pair of its own and its published public internet peer info, and keyed
// peers whose node id is their public key, each with a public internet
// peer info that lists that key (placeholder signatures: nothing here
// checks them).
#pragma once

#include <memory>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/routing_table_inner.h"

namespace bench_route_peers {

using namespace lumerk;

class OwnPeerInfo final : public OwnPeerInfoSource {
 public:
  SharedPeerInfo own_peer_info(RoutingDomain domain) const override {
    return domain == RoutingDomain::PublicInternet ? info : nullptr;
  }
  SharedPeerInfo info;
};

inline SharedPeerInfo peer_info(const NodeId& id, const PublicKey& key) {
  const NodeInfo node =
      NodeInfo::create(1700000000000000, {{'E', 'N', 'V', '0'}}, {CryptoInfo::lmk0(key.value())},
                       {Capability::from_chars("ROUT")}, {ProtocolType::UDP}, AddressTypeSet::all(),
                       {{DialInfoClass::Direct, DialInfo::udp(SocketAddress::parse("192.0.2.7:5150").value())}}, {});
  return std::make_shared<const PeerInfo>(
      PeerInfo(RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(id), node, {0, 1, 2},
               {Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x44)))}));
}

inline NodeId node_id_of(const KeyPair& keys) {
  return NodeId(kCryptoKindLMK0, BareNodeId(key_pair_public(keys).value().bytes()));
}

// A table of `crypto` whose own identity is `own_keys`, its peer info
// published through `own`.
inline std::shared_ptr<RoutingTable> make_table(std::shared_ptr<Crypto> crypto, const std::shared_ptr<OwnPeerInfo>& own,
                                                const KeyPair& own_keys) {
  auto table = RoutingTable::create({std::move(crypto), own, {}});
  const NodeId own_id = node_id_of(own_keys);
  table->set_own_identity(NodeIdGroup::typed_group_from_value(own_id),
                          PublicKeyGroup::typed_group_from_value(key_pair_public(own_keys)),
                          SecretKeyGroup::typed_group_from_value(key_pair_secret(own_keys)));
  own->info = peer_info(own_id, key_pair_public(own_keys));
  return table;
}

// The peer of `keys` entered into the table with its peer info.
inline NodeRef add_peer(RoutingTable& table, const KeyPair& keys) {
  const NodeId id = node_id_of(keys);
  const BucketIndex index = table.calculate_bucket_index(id).value();
  const SharedBucketEntry entry = table.with_inner_mut([&](RoutingTableInner& inner) {
    SharedBucketEntry e = inner.bucket_mut(index).add_new_entry(id.value());
    inner.insert_entry(e);
    return e;
  });
  entry->with_mut([&](BucketEntryInner& e) {
    e.update_signed_node_info(RoutingDomain::PublicInternet, peer_info(id, key_pair_public(keys)), 1);
  });
  return table.lookup_node_ref(id).value().value();
}

}  // namespace bench_route_peers
