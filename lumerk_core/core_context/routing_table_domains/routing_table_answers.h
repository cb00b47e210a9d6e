// What the network libraries ask of the routing table and its routing
// domains, answered by the real ones: the routing domain of an address and
// the own dial infos (the platform network), the domains' readiness, counts,
// confirmation and configuration (the dial-info confirmation) and the peers
// that report the node's address (the external address discovery). Every
// part is held weakly, as the other answers of the routing domains are: once
// it is gone the questions answer nothing (no domain, no peers, not ready,
// unconfirmed, an empty configuration). The address filter's punishments
// mark the table's entries.
#pragma once

#include <memory>

#include "lumerk_core/net_base/address_filter/punishment.h"
#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

class ControllerPlatformRoutingTable final : public PlatformRoutingTable {
 public:
  ControllerPlatformRoutingTable(std::weak_ptr<const RoutingDomainControllers> controllers,
                                 std::weak_ptr<const RoutingTable> table)
      : controllers_(std::move(controllers)), table_(std::move(table)) {}
  // The domain whose detail can contain the address.
  std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const override;
  // The table's check against the own published peer infos.
  bool matches_own_socket_address(const SocketAddress& address) const override;

 private:
  std::weak_ptr<const RoutingDomainControllers> controllers_;
  std::weak_ptr<const RoutingTable> table_;
};

class ControllerConfirmationRoutingDomains final : public ConfirmationRoutingDomains {
 public:
  explicit ControllerConfirmationRoutingDomains(std::weak_ptr<const RoutingDomainControllers> controllers)
      : controllers_(std::move(controllers)) {}
  // The domain's inbound stage of its readiness.
  PublishReadiness publish_readiness(RoutingDomain domain) const override;
  bool current_peer_info_has_dial_info(RoutingDomain domain) const override;
  // The live entries (at least Initial) of the kind in the domain's last
  // entry summary: the peers a confirmation can ask.
  std::optional<uint64_t> node_count(RoutingDomain domain, CryptoKind kind) const override;
  bool dial_info_confirmed(RoutingDomain domain) const override;
  ConfirmationNetworkConfig network_config(RoutingDomain domain) const override;
  void unpublish_peer_info(RoutingDomain domain) override;

 private:
  std::weak_ptr<const RoutingDomainControllers> controllers_;
};

class TableAddressDetectionPeers final : public AddressDetectionPeers {
 public:
  explicit TableAddressDetectionPeers(std::weak_ptr<const RoutingTable> table) : table_(std::move(table)) {}
  // The table's fastest entries with a peer info in the domain; each filter
  // sees the entry's node info there.
  std::vector<NetworkNodeRefPtr> find_fastest_nodes_for_address_detection(
      RoutingDomain domain, std::size_t count, std::vector<DetectionFilter> filters) override;

 private:
  std::weak_ptr<const RoutingTable> table_;
};

class TablePunishmentMarks final : public NodePunishmentMarks {
 public:
  explicit TablePunishmentMarks(std::weak_ptr<const RoutingTable> table) : table_(std::move(table)) {}
  // The entry's mark set and its last flows emptied, under its write lock.
  void mark_node_punished(const NodeId& node_id, PunishmentReason reason) override;
  void clear_node_punishment(const NodeId& node_id) override;

 private:
  std::weak_ptr<const RoutingTable> table_;
};

}  // namespace lumerk
