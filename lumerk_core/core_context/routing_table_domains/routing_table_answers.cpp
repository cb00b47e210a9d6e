#include "lumerk_core/core_context/routing_table_domains/routing_table_answers.h"

#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/core_context/routing_table_domains/routing_table_domains.h"

namespace lumerk {

std::optional<RoutingDomain> ControllerPlatformRoutingTable::routing_domain_for_address(const Address& address) const {
  const std::shared_ptr<const RoutingDomainControllers> c = controllers_.lock();
  return c ? c->routing_domain_for_address(address) : std::nullopt;
}

bool ControllerPlatformRoutingTable::matches_own_socket_address(const SocketAddress& address) const {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  return table && table->matches_own_socket_address(address);
}

namespace {

PublishReadiness publish_readiness_of(PublicInternetInboundStage stage) {
  switch (stage) {
    case PublicInternetInboundStage::Invalid: return PublishReadiness::Invalid;
    case PublicInternetInboundStage::NeedsDialInfoConfirmation: return PublishReadiness::NeedsDialInfoConfirmation;
    case PublicInternetInboundStage::Unusable: return PublishReadiness::Unusable;
    case PublicInternetInboundStage::NeedsRelays: return PublishReadiness::NeedsRelays;
    case PublicInternetInboundStage::ReadyToPublish: return PublishReadiness::ReadyToPublish;
  }
  return PublishReadiness::Invalid;
}

}  // namespace

PublishReadiness ControllerConfirmationRoutingDomains::publish_readiness(RoutingDomain domain) const {
  const std::optional<SharedRoutingDomainController> c = made_routing_domain_controller(controllers_, domain);
  return c ? publish_readiness_of((*c)->compute_readiness().inbound) : PublishReadiness::Invalid;
}

bool ControllerConfirmationRoutingDomains::current_peer_info_has_dial_info(RoutingDomain domain) const {
  const std::optional<SharedRoutingDomainController> c = made_routing_domain_controller(controllers_, domain);
  if (!c) return false;
  const SharedPeerInfo current = (*c)->detail([](const RoutingDomainDetail& d) { return d.make_peer_info(); });
  return current && !current->node_info().dial_info_detail_list().empty();
}

std::optional<uint64_t> ControllerConfirmationRoutingDomains::node_count(RoutingDomain domain, CryptoKind kind) const {
  const std::optional<SharedRoutingDomainController> c = made_routing_domain_controller(controllers_, domain);
  if (!c) return std::nullopt;
  const SharedEntrySummary summary = (*c)->detail([](const RoutingDomainDetail& d) { return d.entry_summary(); });
  const auto found = summary->per_crypto_kind.find(kind);
  if (found == summary->per_crypto_kind.end()) return std::nullopt;
  return found->second.live.any_capabilities;
}

bool ControllerConfirmationRoutingDomains::dial_info_confirmed(RoutingDomain domain) const {
  const std::optional<SharedRoutingDomainController> c = made_routing_domain_controller(controllers_, domain);
  return c && (*c)->detail([](const RoutingDomainDetail& d) { return d.confirmed(); });
}

ConfirmationNetworkConfig ControllerConfirmationRoutingDomains::network_config(RoutingDomain domain) const {
  const std::optional<SharedRoutingDomainController> c = made_routing_domain_controller(controllers_, domain);
  if (!c) return {};
  return (*c)->detail([](const RoutingDomainDetail& d) {
    const RoutingDomainNetworkConfig& config = d.network_config();
    return ConfirmationNetworkConfig{config.outbound_protocols, config.inbound_protocols, config.address_types,
                                     std::set<Capability>(config.capabilities.begin(), config.capabilities.end())};
  });
}

void ControllerConfirmationRoutingDomains::unpublish_peer_info(RoutingDomain domain) {
  if (const std::optional<SharedRoutingDomainController> c = made_routing_domain_controller(controllers_, domain))
    (*c)->unpublish_peer_info();
}

std::vector<NetworkNodeRefPtr> TableAddressDetectionPeers::find_fastest_nodes_for_address_detection(
    RoutingDomain domain, std::size_t count, std::vector<DetectionFilter> filters) {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  if (!table) return {};
  get_nodes::EntryFilters entry_filters;
  // The candidate's node info in the domain, made once for all the filters.
  entry_filters.push_back([domain, filters = std::move(filters)](const get_nodes::Snapshot& entry, Timestamp) {
    std::optional<DetectionCandidateInfo> info;
    if (const SharedPeerInfo peer_info = entry ? get_nodes::snapshot_peer_info(*entry, domain) : nullptr) {
      const NodeInfo& node_info = peer_info->node_info();
      info = DetectionCandidateInfo{
          node_info.dial_info_detail_list(), node_info.relay_node_ids(),
          std::set<Capability>(node_info.capabilities().begin(), node_info.capabilities().end())};
    }
    for (const DetectionFilter& filter : filters)
      if (!filter(info)) return false;
    return true;
  });
  std::vector<NetworkNodeRefPtr> out;
  for (NodeRef& node : table->find_fastest_nodes_for_address_detection(domain, count, std::move(entry_filters)))
    out.push_back(std::make_shared<NodeRef>(std::move(node)));
  return out;
}

namespace {
// The table's entry of the node; none when the table is gone, the node is
// not in it or the look-up fails (the node's own id, a kind without a key).
std::optional<NodeRef> entry_of(const std::weak_ptr<const RoutingTable>& weak, const NodeId& node_id) {
  const std::shared_ptr<const RoutingTable> table = weak.lock();
  if (!table) return std::nullopt;
  auto found = table->lookup_node_ref(node_id);
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}
}  // namespace

void TablePunishmentMarks::mark_node_punished(const NodeId& node_id, PunishmentReason reason) {
  if (const std::optional<NodeRef> entry = entry_of(table_, node_id))
    entry->operate_mut([reason](BucketEntryInner& e) {
      e.set_punishment(reason);
      e.last_flows_mut().clear();
    });
}

void TablePunishmentMarks::clear_node_punishment(const NodeId& node_id) {
  if (const std::optional<NodeRef> entry = entry_of(table_, node_id))
    entry->operate_mut([](BucketEntryInner& e) { e.set_punishment(std::nullopt); });
}

}  // namespace lumerk
