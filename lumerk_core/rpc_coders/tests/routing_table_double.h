// A stand-in for the routing table as the peer-info coders see it: the test
// says in which routing domains every node info is valid, a 32-byte key is
// its own node id, and each question is counted.
#pragma once

#include <atomic>
#include <optional>

#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"

namespace lumerk::testing {

class RoutingTableDouble final : public PeerInfoRoutingTable {
 public:
  explicit RoutingTableDouble(RoutingDomainSet valid_in = RoutingDomainSet::all()) : valid_in(valid_in) {}

  std::optional<RoutingDomain> routing_domain_for_received_node_info(RoutingDomain received_in,
                                                                     const NodeInfo&) const override {
    ++calls;
    for (const RoutingDomain d : kRoutingDomains) {
      const bool accepts = d == RoutingDomain::PublicInternet || received_in == RoutingDomain::LocalNetwork;
      if (valid_in.contains(d) && accepts) return d;
    }
    return std::nullopt;
  }

  APIResult<NodeId> generate_node_id_hash(const PublicKey& key) const override {
    ++calls;
    if (key.bytes().size() != 32) return err(LumerkAPIError::generic("unsupported cryptosystem"));
    return NodeId(key.kind(), BareNodeId(key.bytes()));
  }

  std::optional<PublicKey> public_key(CryptoKind kind) const override { return own_keys.typed_group_get(kind); }

  RoutingDomainSet valid_in;
  PublicKeyGroup own_keys;
  mutable std::atomic<int> calls{0};
};

}  // namespace lumerk::testing
