// The public internet's editor. Its controller keeps the detail behind a
// lock of the abstract detail; a detail of another class there is reported
// and leaves the queue as it was.
#pragma once

#include "lumerk_core/routing_table/routing_domains/public_internet/detail.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_editor.h"

namespace lumerk {

using PublicInternetDetailLock = RoutingDomainDetailLock<RoutingDomainDetail>;

class PublicInternetRoutingDomainEditor final : public RoutingDomainEditor {
 public:
  explicit PublicInternetRoutingDomainEditor(const PublicInternetDetailLock& detail)
      : RoutingDomainEditor(RoutingDomain::PublicInternet), detail_(detail) {}

  // Keeps only the globally routable addresses, sorted.
  void set_interface_addresses(std::vector<IfAddr> interface_addresses) {
    queue(SetInterfaceAddressesChange{std::move(interface_addresses)});
  }

 private:
  LumerkComponentRegistry registry() const override { return detail_.registry(); }
  bool write_detail(const DetailWriter& write) override;

  const PublicInternetDetailLock& detail_;
};

}  // namespace lumerk
