#include "lumerk_core/core_context/network_neighbours.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

namespace lumerk {

std::vector<NetworkStateRoutingTable::RecentPeer> TableNetworkState::get_recent_peers() {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  if (!table) return {};
  std::vector<RecentPeer> out;
  table->with_recent_peers([&](const RecentPeers& peers) {
    for (const auto& [id, entry] : peers.snapshot()) out.push_back(RecentPeer{id, entry.last_connection});
  });
  return out;
}

std::optional<NetworkStateRoutingTable::PeerEntry> TableNetworkState::lookup_peer(const NodeId& node_id) const {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  if (!table) return std::nullopt;
  Result<std::optional<NodeRef>, ErrorReport> found = table->lookup_node_ref(node_id);
  if (!found || !*found) return std::nullopt;
  return PeerEntry{(*found)->node_ids(), (*found)->peer_stats()};
}

NodeIdGroup TableNetworkState::node_ids() const {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  return table ? table->node_ids() : NodeIdGroup{};
}

namespace {

std::string status_answer_text(const StatusSenderInfo& info) {
  std::string text = "StatusSenderInfo { opt_sender_info: ";
  text += info.opt_sender_info ? info.opt_sender_info->socket_address.to_string() : std::string("None");
  text += ", opt_previous_sender_info: ";
  text += info.opt_previous_sender_info ? info.opt_previous_sender_info->socket_address.to_string()
                                        : std::string("None");
  return text + " }";
}

}  // namespace

Awaitable<Result<NetworkResult<StatusAnswerSender>, std::string>> ProcessorDiscoveryRpc::rpc_call_status(
    NetworkNodeRefPtr peer, DialInfoFilter filter) {
  using R = NetworkResult<StatusAnswerSender>;
  const std::shared_ptr<RPCProcessor> processor = processor_.lock();
  if (!processor) co_return err(std::string("no RPC processor"));
  const std::shared_ptr<NodeRef> node = std::dynamic_pointer_cast<NodeRef>(peer);
  if (!node) co_return err(std::string("not a routing-table node: ") + (peer ? peer->to_string() : "none"));
  const NodeRefFilter node_filter{RoutingDomainSet::all(), filter};
  Destination dest = Destination::direct(FilteredNodeRef(*node, node_filter));
  auto asking = processor->rpc_call_status(std::move(dest));
  RPCResult<StatusOutcome> outcome = co_await std::move(asking);
  if (!outcome) co_return err(outcome.error().to_string());
  if (const StatusOutcome::NotSent* not_sent = outcome->as_not_sent())
    co_return not_sent->network_result.template failure_as<StatusAnswerSender>();
  const StatusOutcome::Answer* answer = outcome->as_answer();
  if (!answer) co_return R::timeout();
  const StatusSenderInfo& info = answer->answer.answer;
  std::optional<SocketAddress> seen;
  if (info.opt_sender_info) seen = info.opt_sender_info->socket_address;
  co_return R::ok(StatusAnswerSender{seen, status_answer_text(info)});
}

Awaitable<Result<bool, std::string>> ProcessorDiscoveryRpc::rpc_call_validate_dial_info(NetworkNodeRefPtr peer,
                                                                                        DialInfo dial_info,
                                                                                        bool redirect,
                                                                                        ReceiptProof proof) {
  const std::shared_ptr<RPCProcessor> processor = processor_.lock();
  if (!processor) co_return err(std::string("no RPC processor"));
  const std::shared_ptr<NodeRef> node = std::dynamic_pointer_cast<NodeRef>(peer);
  if (!node) co_return err(std::string("not a routing-table node: ") + (peer ? peer->to_string() : "none"));
  auto validating = processor->rpc_call_validate_dial_info(*node, std::move(dial_info), redirect, proof);
  RPCResult<bool> validated = co_await std::move(validating);
  if (!validated) co_return err(validated.error().to_string());
  co_return *validated;
}

Awaitable<RPCNetworkResult<void>> ProcessorSignalRpc::rpc_call_signal(DialInfo dial_info, NetworkNodeRefPtr node,
                                                                      SignalInfo signal_info) {
  const std::shared_ptr<RPCProcessor> processor = processor_.lock();
  if (!processor) co_return err(RPCError::internal("no RPC processor"));
  const std::shared_ptr<NodeRef> target = std::dynamic_pointer_cast<NodeRef>(node);
  if (!target) co_return err(RPCError::internal("not a routing-table node: " + (node ? node->to_string() : "none")));
  auto signalling =
      processor->rpc_call_signal(Destination::dial_info(std::move(dial_info), *target), std::move(signal_info));
  co_return co_await std::move(signalling);
}

}  // namespace lumerk
