// The routing domains' flow classification as the network manager looks it
// up in the registry (FlowRoutingDomains).
#pragma once

#include <memory>
#include <optional>

#include "lumerk_core/network_manager/network_parts.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"

namespace lumerk {

class RoutingDomainFlowClassifier final : public FlowRoutingDomains {
 public:
  explicit RoutingDomainFlowClassifier(std::shared_ptr<const RoutingDomainControllers> controllers)
      : controllers_(std::move(controllers)) {}
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const override {
    return controllers_->routing_domain_for_flow(flow);
  }

 private:
  std::shared_ptr<const RoutingDomainControllers> controllers_;
};

}  // namespace lumerk
