#include "lumerk_core/core_context/routing_table_domains/platform_routing_domains.h"

#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/core_context/routing_table_domains/routing_table_domains.h"

namespace lumerk {

namespace {

// An edit on a controller's editor; the controller is held for as long as
// the editor that refers to it. Without a controller it queues nothing.
class ControllerDomainEdit final : public PlatformRoutingDomainEditor {
 public:
  explicit ControllerDomainEdit(SharedRoutingDomainController controller)
      : controller_(std::move(controller)), editor_(controller_ ? controller_->edit() : nullptr) {}

  void set_interface_addresses(std::vector<IfAddr> addresses) override {
    if (auto* local = dynamic_cast<LocalNetworkRoutingDomainEditor*>(editor_.get()))
      local->set_interface_addresses(std::move(addresses));
    else if (auto* public_internet = dynamic_cast<PublicInternetRoutingDomainEditor*>(editor_.get()))
      public_internet->set_interface_addresses(std::move(addresses));
  }
  void set_network_config(ProtocolTypeSet outbound, ProtocolTypeSet inbound, AddressTypeSet address_types,
                          std::set<Capability> capabilities) override {
    if (!editor_) return;
    editor_->set_network_config(RoutingDomainNetworkConfig{outbound, inbound, address_types,
                                                           CapabilitySet(capabilities.begin(), capabilities.end())});
  }
  void clear_dial_info_details(std::optional<AddressTypeSet> address_types,
                               std::optional<ProtocolTypeSet> protocol_types) override {
    if (editor_) editor_->clear_dial_info_details(address_types, protocol_types);
  }
  void add_dial_info_detail(DialInfoDetail detail) override {
    if (editor_) editor_->add_dial_info_detail(std::move(detail));
  }
  void set_confirmed(bool confirmed) override {
    if (editor_) editor_->set_confirmed(confirmed);
  }
  void commit() override {
    if (editor_) editor_->commit();
  }

 private:
  // Declared first: the editor refers to it and goes before it.
  SharedRoutingDomainController controller_;
  std::unique_ptr<RoutingDomainEditor> editor_;
};

}  // namespace

std::unique_ptr<PlatformRoutingDomainEditor> ControllerPlatformRoutingDomains::edit_routing_domain(
    RoutingDomain domain) {
  std::optional<SharedRoutingDomainController> found = made_routing_domain_controller(controllers_, domain);
  return std::make_unique<ControllerDomainEdit>(found ? std::move(*found) : nullptr);
}

void ControllerPlatformRoutingDomains::publish_peer_info(RoutingDomain domain) {
  if (const std::optional<SharedRoutingDomainController> found = made_routing_domain_controller(controllers_, domain))
    (void)(*found)->publish_peer_info();
}

}  // namespace lumerk
