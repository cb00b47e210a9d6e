#include "lumerk_core/rpc_processor/rpc_routing_table.h"

#include <utility>

namespace lumerk {

namespace {

constexpr std::string_view kRpcRoutingTableGone = "routing table is not there";

TransportKey rpc_transport_key(AddressType address_type, ProtocolType protocol_type) {
  return TransportKey{protocol_type, address_type};
}

}  // namespace

std::optional<RoutingDomain> RoutingTableRPCNodeRef::best_routing_domain() const {
  return node_ref_.best_routing_domain(RoutingDomainSet::all());
}

std::optional<Timestamp> RoutingTableRPCNodeRef::set_seen_our_node_info_ts(RoutingDomain domain, Timestamp ts) const {
  return node_ref_.operate_mut([&](BucketEntryInner& e) -> std::optional<Timestamp> {
    Timestamp& stored = e.domain_info(domain).last_seen_our_node_info_ts;
    if (stored == ts) return std::nullopt;
    return std::exchange(stored, ts);
  });
}

void RoutingTableRPCNodeRef::stats_question_rcvd(Timestamp ts, uint64_t bytes, AddressType address_type,
                                                 ProtocolType protocol_type) const {
  node_ref_.stats_message_rcvd(ts, bytes, rpc_transport_key(address_type, protocol_type));
}

void RoutingTableRPCNodeRef::stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, uint64_t bytes,
                                               AddressType address_type, ProtocolType protocol_type) const {
  node_ref_.stats_answer_rcvd(send_ts, recv_ts, bytes, rpc_transport_key(address_type, protocol_type));
}

void RoutingTableRPCNodeRef::stats_question_lost(AddressType address_type, ProtocolType protocol_type,
                                                 Timestamp send_ts) const {
  node_ref_.stats_question_lost(rpc_transport_key(address_type, protocol_type), send_ts);
}

std::optional<Timestamp> RoutingTableRPCNodeRef::last_seen_ts() const {
  return node_ref_.operate([](const BucketEntryInner& e) { return e.rpc_stats().last_seen_ts; });
}

bool RoutingTableRPCNodeRef::is_reliable(Timestamp cur_ts) const {
  return node_ref_.state(cur_ts) == BucketEntryState::Reliable;
}

std::optional<PublicKey> RoutingTableRPCAdapter::own_public_key(CryptoKind kind) const {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  if (!table) return std::nullopt;
  return table->public_keys().typed_group_get(kind);
}

Result<std::optional<NodeRef>, std::string> RoutingTableRPCAdapter::lookup(const NodeId& id) const {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  if (!table) return err(std::string(kRpcRoutingTableGone));
  auto found = table->lookup_node_ref(id);
  if (!found) return err(found.error().to_string());
  return std::move(*found);
}

Result<std::optional<RPCNodeRefPtr>, std::string> RoutingTableRPCAdapter::lookup_node_ref(const NodeId& id) {
  auto found = lookup(id);
  if (!found) return err(std::move(found.error()));
  if (!*found) return std::optional<RPCNodeRefPtr>();
  return std::optional<RPCNodeRefPtr>(std::make_shared<const RoutingTableRPCNodeRef>(std::move(**found)));
}

Result<RPCNodeRefPtr, std::string> RoutingTableRPCAdapter::register_node_with_peer_info(SharedPeerInfo peer_info,
                                                                                        bool allow_invalid) {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  if (!table) return err(std::string(kRpcRoutingTableGone));
  auto registered = table->register_node_with_peer_info(std::move(peer_info), allow_invalid);
  if (!registered) return err(registered.error().to_string());
  return RPCNodeRefPtr(std::make_shared<const RoutingTableRPCNodeRef>(registered->node_ref()));
}

}  // namespace lumerk
