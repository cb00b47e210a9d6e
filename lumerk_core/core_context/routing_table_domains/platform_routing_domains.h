// The routing domains as the network state update edits them: an edit of a
// domain is an edit on its controller's editor, committed with the
// controller's commit, and a publication is the controller's. The
// controllers are held weakly (they hold the core's registry); before a
// domain's controller is made, or once the controllers are gone, an edit
// changes nothing and a publication publishes nothing.
#pragma once

#include <memory>

#include "lumerk_core/network_manager/network/state/domain_edit_requests.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"

namespace lumerk {

class ControllerPlatformRoutingDomains final : public PlatformRoutingDomains {
 public:
  explicit ControllerPlatformRoutingDomains(std::weak_ptr<const RoutingDomainControllers> controllers)
      : controllers_(std::move(controllers)) {}

  std::unique_ptr<PlatformRoutingDomainEditor> edit_routing_domain(RoutingDomain domain) override;
  void publish_peer_info(RoutingDomain domain) override;

 private:
  std::weak_ptr<const RoutingDomainControllers> controllers_;
};

}  // namespace lumerk
