// The public internet's domain state: globally routable addresses only.
#pragma once

#include <mutex>

#include "lumerk_core/routing_table/routing_domains/routing_domain_detail.h"

namespace lumerk {

class PublicInternetRoutingDomainDetail final : public RoutingDomainDetailBase {
 public:
  PublicInternetRoutingDomainDetail(const LumerkComponentRegistry& registry, RoutingDomainDetailBuilders builders);

  std::string debug_text() const override { return to_display_string(false); }
  // Both domains: a peer info for the public internet may arrive over either.
  RoutingDomainSet peer_info_source_domains() const override { return RoutingDomainSet::all(); }
  // Globally routable and, for IPv4, not multicast.
  bool can_contain_address(const Address& address) const override;
  bool keeps_interface_address(const IfAddr& address) const override;
  // Interface addresses, published peer info, last relay requirements.
  std::string to_display_string(bool alternate = false) const override;

  // The text form (detail_text.cpp): that of the local network's detail
  // with "Published Peer Info:" and the indented peer info (or "None")
  // after the interface addresses.
  std::string to_text(bool alternate = false) const;

 private:
  // Shown in the text form; the published peer info itself is the
  // controller's, so nothing stores here.
  mutable std::mutex published_peer_info_mutex_;
  SharedPeerInfo published_peer_info_;  // under published_peer_info_mutex_
};

}  // namespace lumerk
