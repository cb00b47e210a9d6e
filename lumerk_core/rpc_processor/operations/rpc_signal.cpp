// The signal operation, both sides: the statement that asks a node reached
// through its relay to connect back to this node or to punch a UDP hole
// toward it, and the handler that does so and returns the signal's receipt
// in band over the new path. The core's SignalRpc (the network manager's
// signalled connections) sends through rpc_call_signal.
//
// A signal makes this node send to an address of the requester's choice,
// so the handler holds it to what the requester has signed: the peer info
// must be the envelope sender's own, a hole punch goes only to a UDP dial
// info that peer info lists in the public internet, never to a loopback,
// unspecified, multicast or (in the public internet) private address, and
// each requester gets a few signals a minute.
#include <algorithm>
#include <string>
#include <utility>

#include "lumerk_core/network_manager/network/native/protocol/endpoints.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/send_data/io_error_message.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/routes/request_targets.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/stop_race.h"

namespace lumerk {

namespace {

constexpr Capability kSignalCapability = Capability::from_chars("SGNL");
constexpr uint32_t kHolePunchReceiptDelayMs = 100;
constexpr const char kNetworkStopping[] = "the network is stopping";

using R = NetworkResult<void>;

// The receipt back to the asking node, in band over the path the signal
// opened.
Awaitable<RPCNetworkResult<>> send_return_receipt(RPCProcessor& processor, Destination dest,
                                                  std::vector<uint8_t> receipt) {
  RPCResult<RPCOperationReturnReceipt> op = set_return_receipt(std::move(receipt));
  if (!op) co_return err(std::move(op.error()));
  RPCStatement statement(RPCStatementDetail{std::move(*op)});
  auto sending = processor.statement(std::move(dest), std::move(statement), std::nullopt);
  co_return co_await std::move(sending);
}

bool lists_node_id(const PeerInfo& peer_info, const NodeId& id) {
  return std::any_of(peer_info.node_ids().begin(), peer_info.node_ids().end(),
                     [&](const NodeId& n) { return n == id; });
}

// A hole punch's requested dial info when it may be used: a UDP dial info
// the requester's own public-internet peer info lists, at an address a
// public node can have.
std::optional<DialInfo> listed_punch_target(const SignalInfo::HolePunch& punch) {
  if (!punch.opt_dial_info || !punch.peer_info) return std::nullopt;
  const DialInfo& wanted = *punch.opt_dial_info;
  if (!wanted.is_udp() || punch.peer_info->routing_domain() != RoutingDomain::PublicInternet) return std::nullopt;
  if (!request_target_allowed(RoutingDomain::PublicInternet, wanted)) return std::nullopt;
  const auto& details = punch.peer_info->node_info().dial_info_detail_list();
  const bool listed =
      std::any_of(details.begin(), details.end(), [&](const DialInfoDetail& d) { return d.dial_info == wanted; });
  return listed ? std::optional<DialInfo>(wanted) : std::nullopt;
}

NodeRefFilter punch_filter(ProtocolTypeSet protocols, AddressTypeSet address_types) {
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
  filter.dial_info_filter = DialInfoFilter{protocols, address_types};
  return filter;
}

UniqueFlow punched_flow(const DialInfo& target, std::optional<SocketAddress> local) {
  return make_unique_flow(Flow{PeerAddress{ProtocolType::UDP, target.socket_address()}, std::move(local)});
}

}  // namespace

Awaitable<RPCNetworkResult<>> RPCProcessor::rpc_call_signal(Destination dest, SignalInfo signal_info) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  if (dest.as_private_route()) co_return err(RPCError::internal("Never send signal requests over private routes"));
  RPCStatement statement(RPCStatementDetail{RPCOperationSignal(std::move(signal_info))});
  auto sending = this->statement(std::move(dest), std::move(statement), std::nullopt);
  co_return co_await std::move(sending);
}

Awaitable<RPCNetworkResult<>> RPCProcessor::process_signal(RPCMessage msg) {
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  const RoutingDomain domain = msg.header.routing_domain();
  const SharedPeerInfo own = table->own_peer_info(domain);
  if (!own || !own->node_info().has_capability(kSignalCapability))
    co_return R::service_unavailable("signal is not available");
  const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&msg.header.detail.value);
  if (!direct) co_return R::invalid_message("signal must be direct");
  const RPCStatement* statement = msg.operation.kind().as_statement();
  if (!statement) co_return R::invalid_message("not a statement");
  const auto* signal = std::get_if<RPCOperationSignal>(&statement->detail().value);
  if (!signal) co_return R::invalid_message("not a signal");
  const SignalInfo& info = signal->fields().signal_info;

  const std::shared_ptr<NetworkManager> nm =
      send_path_component<NetworkManager>(*deps_.registry, "no network manager in the registry");
  // Held to the end: the punch, the pause and the receipt's send are each
  // raced against the lock's stop, so a shut-down does not wait for them.
  auto network_guard = nm->startup_context()->startup_lock->enter();
  std::optional<StopToken> network_stop = nm->startup_context()->startup_lock->stop_token();
  if (!network_guard || !network_stop) co_return R::service_unavailable("network is not started");

  // The requester is the node that signed the envelope; the peer info it
  // sends must be its own.
  const NodeId requester = direct->envelope.sender_id();
  const auto* punch = std::get_if<SignalInfo::HolePunch>(&info.value);
  const auto* reverse = std::get_if<SignalInfo::ReverseConnect>(&info.value);
  const SharedPeerInfo& peer_info = punch ? punch->peer_info : reverse->peer_info;
  if (!peer_info || !lists_node_id(*peer_info, requester))
    co_return R::invalid_message("signal peer info is not the sender's");
  if (!nm->address_filter().admit_targeted_request(TargetedRequestKind::Signal, requester))
    co_return R::service_unavailable("too many signal requests");

  const std::string_view kind_text = punch ? "hole punch connect" : "reverse connect";
  Result<FilteredNodeRef, ErrorReport> registered = table->register_node_with_peer_info(peer_info, false);
  if (!registered)
    co_return R::invalid_message("unable to register " + std::string(kind_text) +
                                 " peerinfo: " + registered.error().to_string());
  const NodeRef node = registered->node_ref();

  std::optional<Destination> dest;
  std::vector<uint8_t> receipt;
  if (reverse) {
    // An ordered transport whenever the signal itself came over one.
    const Sequencing sequencing = direct->flow.protocol_type() == ProtocolType::UDP ? Sequencing::PreferUnordered
                                                                                    : Sequencing::EnsureOrdered;
    dest = Destination::direct(FilteredNodeRef(node, registered->filter(), sequencing),
                               SafetySelection::unsafe(sequencing));
    receipt = reverse->receipt;
  } else {
    std::optional<DialInfo> target = listed_punch_target(*punch);
    NodeRefFilter filter;
    if (target) {
      filter = punch_filter(ProtocolTypeSet{target->protocol_type()}, AddressTypeSet{target->address_type()});
    } else {
      const SharedPeerInfo own_public = table->own_peer_info(RoutingDomain::PublicInternet);
      const AddressTypeSet own_types = own_public ? own_public->node_info().address_types() : AddressTypeSet::all();
      filter = punch_filter(ProtocolTypeSet{ProtocolType::UDP}, own_types);
      for (const DialInfoDetail& d : FilteredNodeRef(node, filter).all_filtered_dial_info_details())
        if (request_target_allowed(RoutingDomain::PublicInternet, d.dial_info)) {
          target = d.dial_info;
          break;
        }
      if (!target)
        co_return no_connection_with_message<void>("No hole punch capable dialinfo found for node: " +
                                                   node.to_string());
      filter.dial_info_filter.address_type_set = AddressTypeSet{target->address_type()};
    }

    const std::shared_ptr<PlatformNetwork> net = nm->net();
    auto punching = race_stop(net->send_hole_punch(*target), *network_stop);
    std::optional<Result<NetworkResult<void>, ErrorReport>> punch_done = co_await std::move(punching);
    if (!punch_done) co_return R::service_unavailable(kNetworkStopping);
    Result<NetworkResult<void>, ErrorReport> punched = *std::move(punch_done);
    if (!punched) co_return err(RPCError::network(punched.error().to_string()));
    if (!punched->is_value()) co_return *punched;
    // The peer's punch toward us has to meet the mapping ours just opened.
    auto pausing = race_stop(sleep(kHolePunchReceiptDelayMs), *network_stop);
    if (!co_await std::move(pausing)) co_return R::service_unavailable(kNetworkStopping);
    nm->set_last_flow(std::make_shared<NodeRef>(node),
                      punched_flow(*target, net->lookup_preferred_local_address(*target)), raw_timestamp());
    dest = Destination::direct(FilteredNodeRef(node, filter), SafetySelection::unsafe());
    receipt = punch->receipt;
  }

  auto returning = race_stop(send_return_receipt(*this, std::move(*dest), std::move(receipt)), *network_stop);
  std::optional<RPCNetworkResult<>> return_done = co_await std::move(returning);
  if (!return_done) co_return R::service_unavailable(kNetworkStopping);
  RPCNetworkResult<> returned = *std::move(return_done);
  if (!returned) co_return err(RPCError::network("rpc failure"));
  co_return std::move(*returned);
}

}  // namespace lumerk
