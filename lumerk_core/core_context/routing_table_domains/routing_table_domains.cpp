#include "lumerk_core/core_context/routing_table_domains/routing_table_domains.h"

#include <utility>

namespace lumerk {

std::optional<SharedRoutingDomainController> made_routing_domain_controller(
    const std::weak_ptr<const RoutingDomainControllers>& weak, RoutingDomain domain) {
  const std::shared_ptr<const RoutingDomainControllers> controllers = weak.lock();
  if (!controllers) return std::nullopt;
  SharedRoutingDomainController found = controllers->made_controller(domain);
  if (!found) return std::nullopt;
  return found;
}

std::optional<SharedRoutingDomainController> ControllerRoutingTableDomains::controller(RoutingDomain domain) const {
  return made_routing_domain_controller(controllers_, domain);
}

std::shared_ptr<const RoutingDomainControllers> ControllerRoutingTableDomains::with_controller(
    RoutingDomain domain) const {
  return controller(domain) ? controllers_.lock() : nullptr;
}

RoutingDomainSet ControllerRoutingTableDomains::routing_domains_for_peer_info(const NodeInfo& node_info) const {
  const std::shared_ptr<const RoutingDomainControllers> controllers = controllers_.lock();
  return controllers ? controllers->routing_domains_for_peer_info(node_info) : RoutingDomainSet{};
}

RoutingDomainSet ControllerRoutingTableDomains::peer_info_source_domains(RoutingDomain domain) const {
  const std::shared_ptr<const RoutingDomainControllers> controllers = with_controller(domain);
  return controllers ? controllers->peer_info_source_domains(domain) : RoutingDomainSet{};
}

SharedPeerInfo ControllerRoutingTableDomains::current_peer_info(RoutingDomain domain) const {
  const std::shared_ptr<const RoutingDomainControllers> controllers = with_controller(domain);
  return controllers ? controllers->get_current_peer_info(domain) : nullptr;
}

std::vector<RoutingDomainRelay> ControllerRoutingTableDomains::relays(RoutingDomain domain) const {
  const std::shared_ptr<const RoutingDomainControllers> controllers = with_controller(domain);
  return controllers ? controllers->routing_domain_relays(domain) : std::vector<RoutingDomainRelay>{};
}

std::vector<NodeIdGroup> ControllerRoutingTableDomains::relay_node_ids(RoutingDomain domain) const {
  std::vector<NodeIdGroup> out;
  for (const RoutingDomainRelay& relay : relays(domain)) out.push_back(relay.relay_node.node_ref().node_ids());
  return out;
}

std::vector<RelayDialInfos> ControllerRoutingTableDomains::relay_dial_infos(RoutingDomain domain) const {
  std::vector<RelayDialInfos> out;
  for (const RoutingDomainRelay& relay : relays(domain)) {
    std::vector<DialInfo> dial_infos;
    dial_infos.reserve(relay.dial_info_details.size());
    for (const DialInfoDetail& detail : relay.dial_info_details) dial_infos.push_back(detail.dial_info);
    out.push_back(RelayDialInfos{relay.relay_node.node_ref(), std::move(dial_infos)});
  }
  return out;
}

void ControllerRoutingTableDomains::republish_peer_info(RoutingDomain domain) {
  const std::optional<SharedRoutingDomainController> found = controller(domain);
  if (!found) return;
  (*found)->detail([](const RoutingDomainDetail& d) { d.clear_caches(); });
  (void)(*found)->publish_peer_info();
}

std::vector<DialInfoDetail> ControllerRoutingTableDomains::own_dial_info_details(RoutingDomain domain) const {
  const std::optional<SharedRoutingDomainController> found = controller(domain);
  if (!found) return {};
  return (*found)->detail([](const RoutingDomainDetail& d) { return d.common().dial_info_details; });
}

DialInfoFilter ControllerRoutingTableDomains::outbound_dial_info_filter(RoutingDomain domain) const {
  const std::shared_ptr<const RoutingDomainControllers> controllers = with_controller(domain);
  return controllers ? controllers->outbound_dial_info_filter(domain)
                     : DialInfoFilter{ProtocolTypeSet{}, AddressTypeSet{}};
}

std::vector<ContactMethod> ControllerRoutingTableDomains::get_contact_method(
    RoutingDomain domain, const ContactMethodRequest& request) const {
  const std::shared_ptr<const RoutingDomainControllers> controllers = with_controller(domain);
  return controllers ? controllers->get_contact_method(domain, request) : std::vector<ContactMethod>{};
}

}  // namespace lumerk
