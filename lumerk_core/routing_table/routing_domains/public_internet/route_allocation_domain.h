// The public internet routing domain as route allocation reads it: this
// node's current relays, whether one peer reaches another (the domain's
// contact methods, every transport, signalling allowed), and the relay
// selection's candidate test with the domain's parameters of the moment.
#pragma once

#include <memory>
#include <vector>

#include "lumerk_core/routing_table/route_spec_store/route_allocation.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"

namespace lumerk {

class PublicInternetRouteAllocationDomain final : public RouteAllocationDomain {
 public:
  explicit PublicInternetRouteAllocationDomain(std::shared_ptr<const RoutingDomainController> controller);

  std::vector<NodeIdGroup> relay_node_ids() const override;
  bool has_contact_method(const SharedPeerInfo& a, const SharedPeerInfo& b, Sequencing sequencing) const override;
  RelayCandidateTest relay_candidate_test() const override;

 private:
  std::shared_ptr<const RoutingDomainController> controller_;
};

// Over the table's public internet controller; a table without one is a
// broken invariant.
std::shared_ptr<const RouteAllocationDomain> public_internet_route_allocation_domain(const RoutingTable& table);

}  // namespace lumerk
