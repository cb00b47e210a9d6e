// The local network's editor.
#pragma once

#include "lumerk_core/routing_table/routing_domains/local_network/detail.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_editor.h"

namespace lumerk {

using LocalNetworkDetailLock = RoutingDomainDetailLock<LocalNetworkRoutingDomainDetail>;

class LocalNetworkRoutingDomainEditor final : public RoutingDomainEditor {
 public:
  explicit LocalNetworkRoutingDomainEditor(const LocalNetworkDetailLock& detail)
      : RoutingDomainEditor(RoutingDomain::LocalNetwork), detail_(detail) {}

  // Keeps only the addresses of the local scope, sorted.
  void set_interface_addresses(std::vector<IfAddr> interface_addresses) {
    queue(SetInterfaceAddressesChange{std::move(interface_addresses)});
  }

 private:
  LumerkComponentRegistry registry() const override { return detail_.registry(); }
  bool write_detail(const DetailWriter& write) override {
    detail_.write([&](LocalNetworkRoutingDomainDetail& detail) { write(detail); });
    return true;
  }

  const LocalNetworkDetailLock& detail_;
};

}  // namespace lumerk
