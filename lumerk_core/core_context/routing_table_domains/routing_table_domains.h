// The routing domains as the routing table asks them: the controllers'
// answers, and nothing (an empty set, no peer info, no relay) for a domain
// whose controller the table's init has not made yet, or once the
// controllers are gone. The controllers hold the core's registry, which
// holds the table: so the table holds them weakly.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"
#include "lumerk_core/routing_table/routing_table_parts.h"

namespace lumerk {

// The domain's controller among the controllers; none before it is made or
// once they are gone.
std::optional<SharedRoutingDomainController> made_routing_domain_controller(
    const std::weak_ptr<const RoutingDomainControllers>& controllers, RoutingDomain domain);

class ControllerRoutingTableDomains final : public RoutingTableDomains {
 public:
  explicit ControllerRoutingTableDomains(std::weak_ptr<const RoutingDomainControllers> controllers)
      : controllers_(std::move(controllers)) {}

  RoutingDomainSet routing_domains_for_peer_info(const NodeInfo& node_info) const override;
  RoutingDomainSet peer_info_source_domains(RoutingDomain domain) const override;
  SharedPeerInfo current_peer_info(RoutingDomain domain) const override;
  std::vector<NodeIdGroup> relay_node_ids(RoutingDomain domain) const override;
  std::vector<RelayDialInfos> relay_dial_infos(RoutingDomain domain) const override;
  // Drops the domain's cached own peer info, then publishes it when it
  // changed.
  void republish_peer_info(RoutingDomain domain) override;
  std::vector<DialInfoDetail> own_dial_info_details(RoutingDomain domain) const override;
  DialInfoFilter outbound_dial_info_filter(RoutingDomain domain) const override;
  std::vector<ContactMethod> get_contact_method(RoutingDomain domain,
                                                const ContactMethodRequest& request) const override;

 private:
  // The controllers when they are there and have made the domain's.
  std::shared_ptr<const RoutingDomainControllers> with_controller(RoutingDomain domain) const;
  // The domain's controller; none before it is made.
  std::optional<SharedRoutingDomainController> controller(RoutingDomain domain) const;
  std::vector<RoutingDomainRelay> relays(RoutingDomain domain) const;

  std::weak_ptr<const RoutingDomainControllers> controllers_;
};

// The own peer infos of controllers held weakly (none once they are gone).
class WeakOwnPeerInfoSource final : public OwnPeerInfoSource {
 public:
  explicit WeakOwnPeerInfoSource(std::weak_ptr<const RoutingDomainControllers> controllers)
      : controllers_(std::move(controllers)) {}
  SharedPeerInfo own_peer_info(RoutingDomain domain) const override {
    const std::shared_ptr<const RoutingDomainControllers> c = controllers_.lock();
    return c ? c->own_peer_info(domain) : nullptr;
  }

 private:
  std::weak_ptr<const RoutingDomainControllers> controllers_;
};

}  // namespace lumerk
