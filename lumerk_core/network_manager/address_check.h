// The check of the external address that peers report. Peers tell this node,
// in their status answers, at which socket address they see it. The check
// collects these reports per routing domain, protocol and address family and
// decides when they show that the node's external address changed: when
// reports move away from the published address (the node publishes dial
// info), or when enough independent IP blocks agree on one address (it
// publishes none). Then it asks the platform network to confirm the node's
// dial info again.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/peers/peer_info.h"

namespace lumerk {

struct AddressCheckCacheKey {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;

  std::string to_string() const;
  friend bool operator==(const AddressCheckCacheKey&, const AddressCheckCacheKey&) = default;
  friend std::strong_ordering operator<=>(const AddressCheckCacheKey&, const AddressCheckCacheKey&) = default;
};

struct AddressCheckConfig {
  std::set<RoutingDomain> routing_domain_detect_address_changes;
  std::size_t ip6_prefix_size = 56;
};

// Reports that move away from a current address before a re-detection.
inline constexpr uint32_t kAddressInconsistencyLimit = 5;
// Distinct reporting blocks that must agree on one address.
inline constexpr std::size_t kAddressConsistencyVotes = 5;
// Reporting blocks remembered per key.
inline constexpr std::size_t kAddressConsistencyBlocks = 10;

class AddressCheck {
 public:
  // `is_offline` answers whether the online detector holds the domain
  // offline. The detected domains are read from `net` now.
  AddressCheck(std::shared_ptr<PlatformNetwork> net, std::function<bool(RoutingDomain)> is_offline,
               std::size_t ip6_prefix_size);

  // This node's own peer info of the domain changed: the domain's tables
  // start afresh from its dial info.
  void report_peer_info_change(RoutingDomain routing_domain, SharedPeerInfo peer_info);

  void report_socket_address_change(RoutingDomain routing_domain, const SocketAddress& socket_address,
                                    const std::optional<SocketAddress>& old_socket_address, const Flow& flow,
                                    const NetworkNodeRefPtr& reporting_peer);

  bool is_current_address(const AddressCheckCacheKey& key, const SocketAddress& address) const;
  // The node publishes dial info: true when a re-detection is due.
  bool detect_address_inconsistency(const AddressCheckCacheKey& key, const SocketAddress& new_address,
                                    const std::optional<SocketAddress>& old_address, const Flow& flow,
                                    const NetworkNodeRef& reporting_peer);
  // The node publishes none: true when a re-detection is due.
  bool detect_address_consistency(const AddressCheckCacheKey& key, const SocketAddress& new_address,
                                  const Address& reporter_block);

  const AddressCheckConfig& config() const { return config_; }
  std::string debug_text() const;

 private:
  std::string current_addresses_text(const AddressCheckCacheKey& key) const;

  std::shared_ptr<PlatformNetwork> net_;
  std::function<bool(RoutingDomain)> is_offline_;
  AddressCheckConfig config_;
  std::map<RoutingDomain, SharedPeerInfo> last_published_peer_info_;
  std::set<AddressCheckCacheKey> port_checked_protocols_;
  std::map<AddressCheckCacheKey, std::unordered_set<SocketAddress>> current_addresses_;
  std::map<AddressCheckCacheKey, uint32_t> address_inconsistency_table_;
  std::map<AddressCheckCacheKey, LruMap<Address, SocketAddress>> address_consistency_table_;
  std::map<AddressCheckCacheKey, Address> last_outbound_triggered_address_;
  std::map<AddressCheckCacheKey, SocketAddress> last_inbound_triggered_address_;
};

}  // namespace lumerk
