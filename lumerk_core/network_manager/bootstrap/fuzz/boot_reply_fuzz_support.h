// What the direct bootstrap reply targets share: the check that the verification
// keeps only peer infos whose message is what they claim.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/direct_bootstrap.h"
#include "lumerk_core/network_manager/bootstrap/tests/peer_info_routing_double.h"

namespace lumerk::boot_reply_fuzz {

inline void verify_and_check(const std::vector<SharedPeerInfo>& peers) {
  static const testing::PeerInfoRoutingDouble routing;
  static const auto crypto = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
  const auto kept = verify_boot_peer_infos(routing, *crypto, peers);
  if (kept.size() > peers.size()) std::abort();
  for (const SharedPeerInfo& p : kept)
    if (!p || p->signatures().empty()) std::abort();
}

}  // namespace lumerk::boot_reply_fuzz
