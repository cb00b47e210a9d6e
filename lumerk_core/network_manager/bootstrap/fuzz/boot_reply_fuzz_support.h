// What the direct bootstrap reply targets share: a routing table that takes
// every node info where it arrived, and the check that the verification
// keeps only peer infos whose message is what they claim.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/direct_bootstrap.h"

namespace lumerk::boot_reply_fuzz {

class AnyDomainRouting final : public PeerInfoRoutingTable {
 public:
  std::optional<RoutingDomain> routing_domain_for_received_node_info(RoutingDomain received_in,
                                                                     const NodeInfo&) const override {
    return received_in;
  }
  APIResult<NodeId> generate_node_id_hash(const PublicKey& key) const override {
    if (key.bytes().size() != 32) return err(LumerkAPIError::generic("unsupported cryptosystem"));
    return NodeId(key.kind(), BareNodeId(key.bytes()));
  }
  std::optional<PublicKey> public_key(CryptoKind) const override { return std::nullopt; }
};

inline void verify_and_check(const std::vector<SharedPeerInfo>& peers) {
  static const AnyDomainRouting routing;
  static const auto crypto = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
  const auto kept = verify_boot_peer_infos(routing, *crypto, peers);
  if (kept.size() > peers.size()) std::abort();
  for (const SharedPeerInfo& p : kept)
    if (!p || p->signatures().empty()) std::abort();
}

}  // namespace lumerk::boot_reply_fuzz
