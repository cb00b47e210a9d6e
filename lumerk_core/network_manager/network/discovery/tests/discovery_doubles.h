// Doubles of the discovery's neighbours: peers that are routing-table
// entries named by a name and an index, the routing domains' readiness over the recorded edits
// (the confirmed flag is the last one committed), and the routing table's
// choice of address-detection peers from a fixed list.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::testing {

inline NodeId placeholder_node_id() { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 7))); }

// The entry of one table shared by the tests whose node id carries the
// index (its first four bytes) and the name (the next ones): the same name
// and index name the same entry.
inline std::shared_ptr<NodeRef> named_node(std::string_view name, uint32_t index) {
  static const std::shared_ptr<RoutingTable> table = TableFixture::make_table();
  std::vector<uint8_t> bytes(32, 0xa5);
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(index >> (8 * i));
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 28), bytes.begin() + 4);
  auto registered =
      table->register_node_ids(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(bytes))));
  return std::make_shared<NodeRef>(std::move(registered).value());
}

inline uint32_t node_index(const NetworkNodeRefPtr& ref) {
  const NodeId id = ref->best_node_id();
  uint32_t index = 0;
  for (std::size_t i = 0; i < 4; ++i) index |= static_cast<uint32_t>(id.bytes()[i]) << (8 * i);
  return index;
}

// Peers with their node info; the first `count` that pass every filter.
class ListedDetectionPeers final : public AddressDetectionPeers {
 public:
  struct Peer {
    NetworkNodeRefPtr ref;
    std::optional<DetectionCandidateInfo> info;
  };
  std::vector<NetworkNodeRefPtr> find_fastest_nodes_for_address_detection(
      RoutingDomain, std::size_t count, std::vector<DetectionFilter> filters) override {
    std::vector<NetworkNodeRefPtr> out;
    for (const Peer& p : peers) {
      if (out.size() == count) break;
      if (std::all_of(filters.begin(), filters.end(), [&](const DetectionFilter& f) { return f(p.info); }))
        out.push_back(p.ref);
    }
    return out;
  }
  std::vector<Peer> peers;
};

// A validator's node info: Direct UDP dial info and the "DIAL" capability.
inline DetectionCandidateInfo validator_info(const SocketAddress& udp) {
  return DetectionCandidateInfo{
      {DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(udp)}}, {}, {Capability::from_chars("DIAL")}};
}

class ReadinessDouble final : public ConfirmationRoutingDomains {
 public:
  explicit ReadinessDouble(std::shared_ptr<RecordingRoutingDomains> edits) : edits_(std::move(edits)) {}

  PublishReadiness publish_readiness(RoutingDomain domain) const override {
    std::lock_guard lock(mutex_);
    auto it = readiness.find(domain);
    if (it != readiness.end()) return it->second;
    return confirmed_locked(domain) ? PublishReadiness::ReadyToPublish : PublishReadiness::NeedsDialInfoConfirmation;
  }
  bool current_peer_info_has_dial_info(RoutingDomain) const override { return has_dial_info; }
  std::optional<uint64_t> node_count(RoutingDomain, CryptoKind kind) const override {
    if (kind != kCryptoKindLMK0) return std::nullopt;
    return lmk0_nodes;
  }
  bool dial_info_confirmed(RoutingDomain domain) const override {
    std::lock_guard lock(mutex_);
    return confirmed_locked(domain);
  }
  ConfirmationNetworkConfig network_config(RoutingDomain) const override { return previous_config; }
  void unpublish_peer_info(RoutingDomain domain) override {
    std::lock_guard lock(mutex_);
    unpublished.push_back(domain);
  }

  // Fixed readiness per domain; unset: from the confirmed flag.
  std::map<RoutingDomain, PublishReadiness> readiness;
  bool has_dial_info = false;
  std::optional<uint64_t> lmk0_nodes = 5;
  bool initially_confirmed = false;
  ConfirmationNetworkConfig previous_config;
  std::vector<RoutingDomain> unpublished;

 private:
  bool confirmed_locked(RoutingDomain domain) const {
    bool confirmed = initially_confirmed;
    for (const auto& edit : edits_->committed(domain))
      for (const std::string& c : edit.changes)
        if (c.starts_with("set_confirmed ")) confirmed = c == "set_confirmed true";
    return confirmed;
  }

  std::shared_ptr<RecordingRoutingDomains> edits_;
  mutable std::mutex mutex_;
};

}  // namespace lumerk::testing
