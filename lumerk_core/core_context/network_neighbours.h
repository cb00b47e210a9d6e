// What the network manager asks of the layers above it, answered by the
// core's real ones: the routing table's recent peers and own ids for the
// network state update, the RPC processor's questions for the external
// address discovery and its signal for the signalled connections. Each
// holds its part weakly (the directory that hands them out outlives it):
// once it is gone the table answers nothing and a question is an error
// naming what is gone.
#pragma once

#include <memory>

#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/send_data/signal_rpc.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk {

class TableNetworkState final : public NetworkStateRoutingTable {
 public:
  explicit TableNetworkState(std::weak_ptr<const RoutingTable> table) : table_(std::move(table)) {}
  // The table's recent peers with their last flows, least recent first.
  std::vector<RecentPeer> get_recent_peers() override;
  // The entry's node ids and statistics; nothing for an unknown or own id.
  std::optional<PeerEntry> lookup_peer(const NodeId& node_id) const override;
  NodeIdGroup node_ids() const override;

 private:
  std::weak_ptr<const RoutingTable> table_;
};

class ProcessorDiscoveryRpc final : public DiscoveryRpc {
 public:
  explicit ProcessorDiscoveryRpc(std::weak_ptr<RPCProcessor> processor) : processor_(std::move(processor)) {}
  // An unsafe status question straight to the peer (a routing-table node),
  // its dial infos narrowed by `filter`: the address the peer saw comes back;
  // a question that never left gives its network result, one without a
  // usable answer a time-out; the processor's own refusals are errors.
  Awaitable<Result<NetworkResult<StatusAnswerSender>, std::string>> rpc_call_status(NetworkNodeRefPtr peer,
                                                                                    DialInfoFilter filter) override;
  // The processor's validation through the peer (a routing-table node);
  // its errors as their text.
  Awaitable<Result<bool, std::string>> rpc_call_validate_dial_info(NetworkNodeRefPtr peer, DialInfo dial_info,
                                                                   bool redirect, ReceiptProof proof) override;

 private:
  std::weak_ptr<RPCProcessor> processor_;
};

// The signalled connections' Signal statement, through the real processor:
// to the node, handed to its relay's dial info.
class ProcessorSignalRpc final : public SignalRpc {
 public:
  explicit ProcessorSignalRpc(std::weak_ptr<RPCProcessor> processor) : processor_(std::move(processor)) {}
  // Internal "no RPC processor" once it is gone, "not a routing-table
  // node" for another kind of node.
  Awaitable<RPCNetworkResult<void>> rpc_call_signal(DialInfo dial_info, NetworkNodeRefPtr node,
                                                    SignalInfo signal_info) override;

 private:
  std::weak_ptr<RPCProcessor> processor_;
};

}  // namespace lumerk
