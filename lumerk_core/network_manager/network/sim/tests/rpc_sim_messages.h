// Received RPC messages made in-process for whole cores on the simulated
// network: a statement of one core as another core's processor would get
// it (directly on a given flow, at the end of a safety route, or over a
// private route), handed to a handler without going over the wire; and
// the publication of a core's peer info, which on the simulated network
// waits for a dial-info confirmation the tests make for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_editor.h"
#include "lumerk_core/rpc_processor/send_tail.h"

namespace lumerk::sim::testing {

enum class HeaderKind : uint8_t { Direct, SafetyRouted, PrivateRouted };

// The core's relays dropped (what it published stays); nothing to drop on a
// core already shut down.
inline void drop_relays(const SimCore& core) {
  if (!core.api().core_context()) return;
  const std::shared_ptr<RoutingDomainController> domain = core.public_internet();
  if (!domain) return;
  std::unique_ptr<RoutingDomainEditor> undo = domain->edit();
  undo->set_relay_compilation(std::nullopt);
  undo->commit();
}

// Marks the core's public-internet dial info confirmed and publishes its
// peer info; whether it is published. A core whose dial info leaves a
// transport it speaks uncovered (a NAT'd address the test added) needs a
// relay: `relay`, a core it knows, is made its relay for the publication,
// and stays its relay with `keep_relay` (to be dropped with drop_relays
// before the core shuts down), as its own relay management keeps one.
inline bool publish(const SimCore& core, const SimCore& relay, bool keep_relay = false) {
  const std::shared_ptr<RoutingDomainController> domain = core.public_internet();
  if (!domain) return false;
  std::unique_ptr<RoutingDomainEditor> editor = domain->edit();
  editor->set_confirmed(true);
  editor->commit();
  if (domain->compute_readiness().inbound == PublicInternetInboundStage::NeedsRelays) {
    Result<std::optional<NodeRef>, ErrorReport> relay_node = core.routing_table()->lookup_node_ref(relay.node_id());
    if (!relay_node || !*relay_node) {
      ADD_FAILURE() << core.name() << " does not know " << relay.name();
      return false;
    }
    // The relay's directly reachable dial infos go with it, as a relay
    // compilation lists them: a relay info without any makes the peer
    // info one no receiver accepts.
    RoutingDomainRelay record =
        RoutingDomainRelay::create(RoutingDomain::PublicInternet, **relay_node, RelayKind::Inbound);
    if (const SharedPeerInfo relay_info = (*relay_node)->peer_info(RoutingDomain::PublicInternet))
      for (const DialInfoDetail& d : relay_info->node_info().dial_info_detail_list())
        if (is_directly_reachable(d.class_)) record.dial_info_details.push_back(d);
    std::unique_ptr<RoutingDomainEditor> relayed = domain->edit();
    relayed->set_relay_compilation(RelayCompilation{
        std::make_shared<const RelayRequirements>(),
        std::make_shared<const std::vector<RoutingDomainRelay>>(std::vector<RoutingDomainRelay>{std::move(record)})});
    relayed->commit();
    domain->publish_peer_info();
    // Else the relay record goes again at once (what is published stays):
    // a relay record that outlives the table's own ids at shut-down stops
    // the program when it releases its node reference.
    if (!keep_relay) drop_relays(core);
  } else {
    domain->publish_peer_info();
  }
  if (core.published_peer_info()) return true;
  const RoutingDomainReadiness readiness = domain->compute_readiness();
  ADD_FAILURE() << core.name() << " not published: inbound " << to_string(readiness.inbound);
  return false;
}

// The core's UDP or TCP listener as the public internet reaches it (a
// public host only).
inline DialInfo listener_dial_info(SimCores& cores, const SimCore& core, ProtocolType protocol) {
  const SocketAddress local =
      core.network_manager()->net()->lookup_preferred_local_address_by_key(protocol, AddressType::IPV4).value();
  SocketAddress at;
  at.address = cores.net().address_of(core.host());
  at.port = local.port;
  return protocol == ProtocolType::UDP ? DialInfo::udp(at) : DialInfo::tcp(at);
}

inline Flow flow_from(const DialInfo& remote) {
  return Flow{PeerAddress{remote.protocol_type(), remote.socket_address()}, std::nullopt};
}

// `from`'s statement as `at` receives it on `flow`, `from` known to `at`
// (registered with its introduction peer info when it has one).
inline RPCMessage received_statement(SimCores& cores, const SimCore& at, const SimCore& from, RPCStatementDetail detail,
                                     Flow flow, HeaderKind kind = HeaderKind::Direct,
                                     RoutingDomain domain = RoutingDomain::PublicInternet) {
  Result<std::optional<NodeRef>, ErrorReport> known = at.routing_table()->lookup_node_ref(from.node_id());
  std::optional<NodeRef> sender = known ? *known : std::nullopt;
  if (!sender) {
    auto introduced = cores.introduce(at, from);
    if (introduced) sender = introduced->node_ref();
  }
  if (!sender) {
    auto registered = at.routing_table()->register_node_with_id(domain, from.node_id());
    EXPECT_TRUE(registered) << registered.error().to_string();
    sender = registered->node_ref();
  }
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{domain};
  APIResult<EnvelopeENV0> envelope = EnvelopeENV0::create(*registry_crypto(at.context()), kCryptoKindLMK0,
                                                          raw_timestamp(), Nonce(std::vector<uint8_t>(24, 7)),
                                                          from.node_id(), at.node_id());
  EXPECT_TRUE(envelope) << envelope.error().to_string();
  RPCMessageHeaderDetailDirect direct{*envelope, network_node_ref_of(FilteredNodeRef(*sender, filter)), std::move(flow),
                                      domain};
  const PublicKey route_key(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 9)));
  auto detail_of = [&]() -> RPCMessageHeaderDetail {
    switch (kind) {
      case HeaderKind::SafetyRouted:
        return RPCMessageHeaderDetail{
            RPCMessageHeaderDetailSafetyRouted{std::move(direct), route_key, Sequencing::PreferUnordered, 0}};
      case HeaderKind::PrivateRouted:
        return RPCMessageHeaderDetail{
            RPCMessageHeaderDetailPrivateRouted{std::move(direct), route_key, route_key, SafetySpec{}, 0}};
      case HeaderKind::Direct: break;
    }
    return RPCMessageHeaderDetail{std::move(direct)};
  };
  MessageHeader header{monotonic_timestamp(), 0, detail_of()};
  RPCOperation operation = RPCOperation::new_statement(RPCStatement(std::move(detail)), SenderPeerInfo{});
  return RPCMessage{std::move(header), std::move(operation), std::nullopt, nullptr};
}

// The outcome as text, a NoConnection with its error's own message.
inline std::string outcome_text(const NetworkResult<void>& r) {
  if (r.kind() == NetworkResultKind::NoConnection) return "NoConnection(" + r.io_error()->message() + ")";
  return r.to_string();
}

inline ReceiptReturned returned_in_band(NetworkNodeRefPtr node) {
  return ReceiptReturnedInBand{
      FilteredNetworkNodeRef{std::move(node), std::nullopt, std::nullopt, std::nullopt, Sequencing::PreferUnordered}};
}

// What the router saw go from one host to an address, since the trace was
// last cleared.
inline std::vector<TraceEntry> sent_to(SimCores& cores, const SocketAddress& to) {
  std::vector<TraceEntry> out;
  for (const TraceEntry& e : cores.net().trace())
    if (e.to == to) out.push_back(e);
  return out;
}

inline std::vector<TraceEntry> sent_to_host(SimCores& cores, NodeIndex host) {
  std::vector<TraceEntry> out;
  const Address address = cores.net().address_of(host);
  for (const TraceEntry& e : cores.net().trace())
    if (e.to.address == address) out.push_back(e);
  return out;
}

}  // namespace lumerk::sim::testing
