#include "lumerk_core/rpc_processor/fanout/fanout_call.h"

#include <algorithm>

namespace lumerk {

RPCResult<FanoutCallOutput> find_node_fanout_output(RPCNetworkResult<PeerList> result) {
  if (!result) return err(std::move(result.error()));
  if (result->is_value()) return FanoutCallOutput{std::move(*result).value(), FanoutCallDisposition::Accepted};
  if (result->is_timeout()) return FanoutCallOutput{{}, FanoutCallDisposition::Timeout};
  return FanoutCallOutput{{}, FanoutCallDisposition::Rejected};
}

bool peers_meet_capabilities(const PeerList& peers, const std::vector<Capability>& capabilities) {
  return std::all_of(peers.begin(), peers.end(), [&](const SharedPeerInfo& peer) {
    const std::vector<Capability>& offered = peer->node_info().capabilities();
    return std::all_of(capabilities.begin(), capabilities.end(), [&](const Capability& wanted) {
      return std::find(offered.begin(), offered.end(), wanted) != offered.end();
    });
  });
}

}  // namespace lumerk
