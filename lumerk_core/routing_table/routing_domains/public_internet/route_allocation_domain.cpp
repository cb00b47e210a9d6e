#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

PublicInternetRouteAllocationDomain::PublicInternetRouteAllocationDomain(
    std::shared_ptr<const RoutingDomainController> controller)
    : controller_(std::move(controller)) {}

std::vector<NodeIdGroup> PublicInternetRouteAllocationDomain::relay_node_ids() const {
  const std::vector<RoutingDomainRelay> relays =
      controller_->detail([](const RoutingDomainDetail& d) { return d.relays(); });
  std::vector<NodeIdGroup> out;
  out.reserve(relays.size());
  for (const RoutingDomainRelay& r : relays) out.push_back(r.relay_node.node_ref().node_ids());
  return out;
}

bool PublicInternetRouteAllocationDomain::has_contact_method(const SharedPeerInfo& a, const SharedPeerInfo& b,
                                                             Sequencing sequencing) const {
  ContactMethodRequest request;
  request.peer_a = a;
  request.peer_b = b;
  request.protocol_types = ProtocolTypeSet::all();
  request.address_types = AddressTypeSet::all();
  request.sequencing = sequencing;
  request.signal_allowed = true;
  return !controller_->get_contact_method(request).empty();
}

RouteAllocationDomain::RelayCandidateTest PublicInternetRouteAllocationDomain::relay_candidate_test() const {
  const uint32_t prefix = internal_config().network.max_connections_per_ip6_prefix_size;
  RelayCandidateFilter filter =
      controller_->detail([prefix](const RoutingDomainDetail& d) { return RelayCandidateFilter::of(d, prefix); });
  return [filter = std::move(filter)](const BucketEntrySnapshot& entry) { return filter.matches(entry); };
}

std::shared_ptr<const RouteAllocationDomain> public_internet_route_allocation_domain(const RoutingTable& table) {
  auto controller = std::dynamic_pointer_cast<const RoutingDomainController>(
      table.routing_domain_controller(RoutingDomain::PublicInternet));
  return std::make_shared<PublicInternetRouteAllocationDomain>(
      unwrap_or_log(controller ? std::optional(controller) : std::nullopt));
}

}  // namespace lumerk
