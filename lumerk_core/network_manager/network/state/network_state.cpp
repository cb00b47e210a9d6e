#include "lumerk_core/network_manager/network/state/network_state.h"

#include <algorithm>

#include "lumerk_tools/log.h"

namespace lumerk {

namespace {

bool ipv4_is_public_unicast(const asio::ip::address_v4& a) { return ipv4_is_global(a) && !a.is_multicast(); }

bool ipv4_is_local(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  const bool link_local = b[0] == 169 && b[1] == 254;
  const bool ietf_protocol = b[0] == 192 && b[1] == 0 && b[2] == 0;
  const bool shared = b[0] == 100 && (b[1] & 0xC0) == 64;
  return ipv4_is_private(a) || link_local || ietf_protocol || shared;
}

bool ipv6_is_local(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  const bool unique_local = (b[0] & 0xFE) == 0xFC;
  return unique_local || (b[0] == 0xFE && b[1] >= 0x80);
}

bool is_publicly_routable(const IpAddr& ip) {
  return ip.is_v4() ? ipv4_is_public_unicast(ip.to_v4()) : ipv6_is_global(ip.to_v6());
}

RoutingDomainNetworkState domain_state(const std::vector<Capability>& capabilities, const ProtocolConfig& pc,
                                       AddressTypeSet address_types, bool detected) {
  RoutingDomainNetworkState s;
  s.capabilities = std::set<Capability>(capabilities.begin(), capabilities.end());
  s.outbound_protocols = pc.outbound;
  s.inbound_protocols = pc.inbound;
  s.address_types = address_types;
  s.detect_address_changes = detected;
  return s;
}

// "IPv4", "IPv6", "IPv4 and IPv6" or nothing.
std::string family_list(bool v4, bool v6) {
  if (v4 && v6) return "IPv4 and IPv6";
  if (v4) return "IPv4";
  if (v6) return "IPv6";
  return "";
}

}  // namespace

std::optional<RoutingDomain> dial_info_routing_domain(const Address& address) {
  const IpAddr ip = address.to_ip();
  if (ip.is_v4()) {
    if (ipv4_is_public_unicast(ip.to_v4())) return RoutingDomain::PublicInternet;
    if (ipv4_is_local(ip.to_v4())) return RoutingDomain::LocalNetwork;
    return std::nullopt;
  }
  if (ipv6_is_global(ip.to_v6())) return RoutingDomain::PublicInternet;
  if (ipv6_is_local(ip.to_v6())) return RoutingDomain::LocalNetwork;
  return std::nullopt;
}

NetworkState::NetworkState(const LumerkConfig& config, ProtocolConfig protocol_config,
                           AddressFamilyAvailability availability,
                           std::shared_ptr<const NetworkInterfaceAddressState> interface_address_state,
                           const std::set<RoutingDomain>& detected_domains)
    : protocol_config_(std::move(protocol_config)),
      interface_address_state_(std::move(interface_address_state)),
      availability_(availability),
      require_inbound_relay_(config.network.privacy.require_inbound_relay) {
  routing_domains_.emplace(
      RoutingDomain::PublicInternet,
      domain_state(protocol_config_.public_internet_capabilities, protocol_config_, protocol_config_.family_global,
                   detected_domains.contains(RoutingDomain::PublicInternet)));
  routing_domains_.emplace(
      RoutingDomain::LocalNetwork,
      domain_state(protocol_config_.local_network_capabilities, protocol_config_, protocol_config_.family_local,
                   detected_domains.contains(RoutingDomain::LocalNetwork)));
  if (!interface_address_state_) interface_address_state_ = std::make_shared<const NetworkInterfaceAddressState>();
}

Result<void, std::string> NetworkState::add_static_dial_info_detail(DialInfoDetail detail) {
  return add(std::move(detail), true);
}

Result<void, std::string> NetworkState::add_interface_dial_info_detail(DialInfoDetail detail) {
  return add(std::move(detail), false);
}

Result<void, std::string> NetworkState::add(DialInfoDetail detail, bool is_static) {
  const std::optional<RoutingDomain> domain = dial_info_routing_domain(detail.dial_info.address());
  if (!domain)
    return err(std::string(is_static ? "No routing domain for static dial info: "
                                     : "No routing domain for interface dial info: ") +
               detail.to_string());
  auto it = routing_domains_.find(*domain);
  if (it == routing_domains_.end()) return {};
  auto& target = is_static ? it->second.static_dial_info_details : it->second.interface_dial_info_details;
  target.insert(std::move(detail));
  return {};
}

const RoutingDomainNetworkState* NetworkState::routing_domain(RoutingDomain domain) const {
  auto it = routing_domains_.find(domain);
  return it == routing_domains_.end() ? nullptr : &it->second;
}

std::set<RoutingDomain> init_detect_address_changes(const LumerkConfig& config,
                                                    const AddressFamilyAvailability& availability,
                                                    const NetworkInterfaceAddressState& snapshot,
                                                    std::set<RoutingDomain>& detected_domains) {
  bool detect = false;
  const std::optional<bool> setting = config.network.detect_address_changes;
  if (config.network.privacy.require_inbound_relay) {
    log::info("net", "Manually-disabled detection of PublicInternet address changes because "
                     "'network.privacy.require_inbound_relay' is 'true'");
  } else if (setting && !*setting) {
    log::info("net", "Manually-disabled detection of PublicInternet address changes because "
                     "'network.detect_address_changes' is 'false'");
  } else if (setting) {
    detect = true;
    log::info("net", "Manually-enabled detection of PublicInternet address changes because "
                     "'network.detect_address_changes' is 'true'");
  } else {
    auto routable = [&](bool v4) {
      return std::any_of(snapshot.interface_addresses.begin(), snapshot.interface_addresses.end(),
                         [&](const IfAddr& a) {
                           const IpAddr ip = if_addr_ip(a);
                           return ip.is_v4() == v4 && is_publicly_routable(ip);
                         });
    };
    const bool v4 = availability.global_ipv4;
    const bool v6 = availability.global_ipv6;
    const bool missing_v4 = v4 && !routable(true);
    const bool missing_v6 = v6 && !routable(false);
    detect = missing_v4 || missing_v6;
    if (detect)
      log::info("net", "Auto-enabled detection of PublicInternet address changes because this node supports " +
                           family_list(v4, v6) + ", but does not have publicly routable addresses for " +
                           family_list(missing_v4, missing_v6));
    else
      log::info("net",
                "Auto-disabled detection of PublicInternet address changes because this node has globally routable "
                "addresses for " +
                    family_list(v4, v6));
  }
  detected_domains.insert(RoutingDomain::LocalNetwork);
  if (detect) detected_domains.insert(RoutingDomain::PublicInternet);
  return detected_domains;
}

}  // namespace lumerk
