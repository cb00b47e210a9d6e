// The routing table as the bootstrap sees it: this node's own keys, and a
// 32-byte key as its own node id.
#pragma once

#include <optional>

#include "lumerk_core/rpc_coders/peer_info_routing.h"

namespace lumerk::testing {

class PeerInfoRoutingDouble final : public PeerInfoRoutingTable {
 public:
  std::optional<RoutingDomain> routing_domain_for_received_node_info(RoutingDomain received_in,
                                                                     const NodeInfo&) const override {
    return received_in;
  }
  APIResult<NodeId> generate_node_id_hash(const PublicKey& key) const override {
    if (key.bytes().size() != 32) return err(LumerkAPIError::generic("unsupported cryptosystem"));
    return NodeId(key.kind(), BareNodeId(key.bytes()));
  }
  std::optional<PublicKey> public_key(CryptoKind kind) const override { return own_keys.typed_group_get(kind); }

  PublicKeyGroup own_keys;
};

}  // namespace lumerk::testing
