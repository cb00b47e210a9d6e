// The validate dial info operation, both sides: a node asks a peer to send
// a signed receipt to one of the node's own dial infos (or to have other
// nodes send it), and only the bare receipt arriving out of band proves
// the dial info; the peer sends the receipt itself from a fresh socket, or
// walks its fastest suitable peers until one takes the request over.
//
// The receipt goes to an address the requester names, so the answering
// side holds the request to it: never a loopback, unspecified, multicast or
// (in the public internet) private address; with a redirect, which makes
// other nodes send too, only a dial info of the requester's own signed
// peer info in that domain or one on the address the request came from
// (the dial info being checked is not published yet); and each requester
// gets a few requests a minute.
#include <algorithm>
#include <string>
#include <utility>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/send_data/io_error_message.h"
#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/routes/request_targets.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/race.h"

namespace lumerk {

namespace {

constexpr std::string_view kValidationLog = "rpc";
constexpr Capability kDialCapability = Capability::from_chars("DIAL");

using R = NetworkResult<void>;

bool class_needs_signal(DialInfoClass c) {
  return c == DialInfoClass::Blocked || c == DialInfoClass::AddressRestrictedNAT ||
         c == DialInfoClass::PortRestrictedNAT;
}

// A node that offers the service in the domain: "DIAL", and reachable
// without signalling on every dial info it lists.
bool offers_validation(const PeerInfo* peer_info) {
  if (!peer_info) return false;
  const NodeInfo& info = peer_info->node_info();
  if (!info.has_capability(kDialCapability)) return false;
  const auto& details = info.dial_info_detail_list();
  return std::none_of(details.begin(), details.end(),
                      [](const DialInfoDetail& d) { return class_needs_signal(d.class_); });
}

bool lists_dial_info(const PeerInfo& peer_info, const DialInfo& dial_info) {
  const auto& details = peer_info.node_info().dial_info_detail_list();
  return std::any_of(details.begin(), details.end(), [&](const DialInfoDetail& d) { return d.dial_info == dial_info; });
}

// The asking side's destination: straight to the peer, on a flow or dial
// info of the validated dial info's address family only.
Destination validation_destination(const NodeRef& peer, const DialInfo& dial_info) {
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet::all();
  filter.dial_info_filter = DialInfoFilter{ProtocolTypeSet::all(), AddressTypeSet{dial_info.address_type()}};
  return Destination::direct(FilteredNodeRef(peer, filter, Sequencing::PreferOrdered),
                             SafetySelection::unsafe(Sequencing::PreferOrdered));
}

Destination redirect_destination(const NodeRef& candidate) {
  return Destination::direct(FilteredNodeRef(candidate, NodeRefFilter{}, Sequencing::PreferUnordered),
                             SafetySelection::unsafe(Sequencing::PreferUnordered));
}

std::string statement_text(const RPCStatement& statement, const ValidateDialInfoFields& fields) {
  return std::string(statement.detail().desc()) + " { dial_info: " + fields.dial_info.to_string() + ", receipt: (len " +
         std::to_string(fields.receipt.size()) + "), redirect: " + (fields.redirect ? "true" : "false") + " }";
}

bool same_node_id(const NodeIdGroup& ids, const NodeId& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const NodeId& n) { return n == id; });
}

}  // namespace

Awaitable<RPCResult<bool>> RPCProcessor::rpc_call_validate_dial_info(NodeRef peer, DialInfo dial_info, bool redirect,
                                                                     ReceiptProof proof) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  const std::optional<StopToken> stop = startup_lock_.stop_token();
  if (!stop) co_return err(RPCError::try_again("not started up"));
  const uint64_t lifetime_us = uint64_t{internal_config().network.dht.validate_dial_info_receipt_time_ms} * 1000;

  const std::shared_ptr<NetworkManager> nm =
      send_path_component<NetworkManager>(*deps_.registry, "no network manager in the registry");
  auto generating = nm->generate_single_shot_receipt(lifetime_us, {});
  Result<SignedReceipt, ErrorReport> receipt = co_await std::move(generating);
  if (!receipt) co_return err(RPCError::internal(receipt.error().to_string()));
  ReceiptWaiter waiter = std::move(receipt->waiter);

  RPCResult<RPCOperationValidateDialInfo> op = set_validate_dial_info(dial_info, std::move(receipt->bytes), redirect);
  if (!op) co_return err(std::move(op.error()));
  const std::string context = log::enabled(log::Level::Debug)
                                  ? ": peer=" + peer.to_string() +
                                        " statement=" + std::string("ValidateDialInfo { dial_info: ") +
                                        dial_info.to_string() + ", redirect: " + (redirect ? "true" : "false") + " }"
                                  : std::string();
  RPCStatement statement(RPCStatementDetail{std::move(*op)});

  auto sending = this->statement(validation_destination(peer, dial_info), std::move(statement), std::nullopt);
  RPCNetworkResult<> sent = co_await std::move(sending);
  if (!sent) co_return err(std::move(sent.error()));
  if (!sent->is_value()) {
    log_network_result(*sent, "RPCProcessor::rpc_call_validate_dial_info", context);
    co_return false;
  }

  // The receipt's expiry bounds the wait: the receipt manager completes the
  // waiter with Expired once it has passed.
  auto waiting = race_first(waiter.wait(), stop->async_wait(asio::deferred));
  std::optional<ReceiptEvent> event = co_await std::move(waiting);
  if (!event) co_return err(RPCError::try_again("not started up"));
  using Kind = ReceiptEvent::Kind;
  switch (event->kind) {
    case Kind::ReturnedOutOfBand:
      if (redirect && proof == ReceiptProof::FromStranger) {
        // A NAT that filters by address admits any port of an address this
        // node sent to: such a sender proves nothing about strangers.
        const std::optional<SocketAddress>& from = event->from;
        if (!from || nm->has_sent_to_recently(from->address)) {
          log::debug(kValidationLog, "validate_dial_info receipt returned from " +
                                         (from ? from->address.to_string() : std::string("an unknown address")) +
                                         ", which this node has sent to recently");
          co_return false;
        }
      }
      log::debug(kValidationLog, "validate_dial_info receipt returned");
      co_return true;
    case Kind::ReturnedInBand:
    case Kind::ReturnedSafety:
    case Kind::ReturnedPrivate:
      log::debug(kValidationLog, "validate_dial_info receipt should be returned out-of-band");
      co_return false;
    case Kind::Expired: log::debug(kValidationLog, "validate_dial_info receipt expired"); co_return false;
    case Kind::Cancelled: break;
  }
  co_return err(RPCError::internal("receipt was dropped before expiration"));
}

Awaitable<RPCNetworkResult<>> RPCProcessor::process_validate_dial_info(RPCMessage msg) {
  const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&msg.header.detail.value);
  if (!direct) co_return R::invalid_message("validate_dial_info must be direct");
  const RoutingDomain domain = direct->routing_domain;
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  if (!offers_validation(table->own_peer_info(domain).get()))
    co_return R::service_unavailable("validate dial info is not available");
  const RPCStatement* statement = msg.operation.kind().as_statement();
  if (!statement) co_return R::invalid_message("not a statement");
  const auto* request = std::get_if<RPCOperationValidateDialInfo>(&statement->detail().value);
  if (!request) co_return R::invalid_message("not a validate dial info");
  const DialInfo& dial_info = request->fields().dial_info;
  const bool redirect = request->fields().redirect;

  const std::shared_ptr<NetworkManager> nm =
      send_path_component<NetworkManager>(*deps_.registry, "no network manager in the registry");
  const NodeId requester = direct->envelope.sender_id();
  if (!nm->address_filter().admit_targeted_request(TargetedRequestKind::ValidateDialInfo, requester))
    co_return R::service_unavailable("too many validate dial info requests");
  if (!request_target_allowed(domain, dial_info))
    co_return R::invalid_message("validate dial info target is not allowed");

  if (!redirect) {
    auto sending = nm->send_out_of_band_receipt(dial_info, request->fields().receipt);
    Result<void, ErrorReport> sent = co_await std::move(sending);
    if (!sent) co_return err(RPCError::network(sent.error().to_string()));
    co_return R::ok();
  }

  // Other nodes are made to send only to what is the requester's: a dial
  // info its signed peer info lists, or one on the address it asked from.
  const bool from_its_address = dial_info.address().to_canonical() ==
                                direct->flow.remote.socket_address.address.to_canonical();
  bool in_its_peer_info = false;
  if (!from_its_address) {
    Result<std::optional<NodeRef>, ErrorReport> known = table->lookup_node_ref(requester);
    if (known && *known && (*known)->has_signed_peer_info(domain)) {
      const SharedPeerInfo its = (*known)->peer_info(domain);
      in_its_peer_info = its && lists_dial_info(*its, dial_info);
    }
  }
  if (!from_its_address && !in_its_peer_info)
    co_return R::invalid_message("validate dial info target is not the requester's");

  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  get_nodes::EntryFilters filters;
  // Reach: the candidate sends over the dial info's protocol and family.
  filters.push_back([domain, dial_info](const get_nodes::Snapshot& entry, Timestamp) {
    const SharedPeerInfo peer_info = entry ? get_nodes::snapshot_peer_info(*entry, domain) : nullptr;
    if (!peer_info) return false;
    const NodeInfo& info = peer_info->node_info();
    return info.outbound_protocols().contains(dial_info.protocol_type()) &&
           info.address_types().contains(dial_info.address_type());
  });
  // Service: it offers the validation itself.
  filters.push_back([domain](const get_nodes::Snapshot& entry, Timestamp) {
    const SharedPeerInfo peer_info = entry ? get_nodes::snapshot_peer_info(*entry, domain) : nullptr;
    return offers_validation(peer_info.get());
  });
  const std::vector<NodeRef> candidates = table->find_fastest_nodes_for_address_detection(
      domain, internal_config().network.dht.max_find_node_count, std::move(filters));
  if (candidates.empty())
    co_return no_connection_with_message<void>("no peers able to reach dialinfo '" + dial_info.to_string() + "'");

  for (const NodeRef& candidate : candidates) {
    if (same_node_id(candidate.node_ids(), requester)) continue;
    RPCResult<RPCOperationValidateDialInfo> redirected =
        set_validate_dial_info(dial_info, request->fields().receipt, false);
    if (!redirected) co_return err(std::move(redirected.error()));
    RPCStatement forward(RPCStatementDetail{std::move(*redirected)});
    const std::string context =
        log::enabled(log::Level::Debug)
            ? ": peer=" + candidate.to_string() + " statement=" +
                  statement_text(forward, std::get<RPCOperationValidateDialInfo>(forward.detail().value).fields())
            : std::string();
    auto sending = this->statement(redirect_destination(candidate), std::move(forward), std::nullopt);
    RPCNetworkResult<> sent = co_await std::move(sending);
    if (!sent) co_return err(std::move(sent.error()));
    if (sent->is_value()) co_return R::ok();
    log_network_result(*sent, "RPCProcessor::process_validate_dial_info", context);
  }
  co_return no_connection_with_message<void>("could not redirect, no peers were reachable");
}

}  // namespace lumerk
