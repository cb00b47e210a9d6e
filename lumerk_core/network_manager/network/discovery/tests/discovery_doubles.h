// Doubles of the discovery's neighbours: a peer reference that is only a
// name and an index, the routing domains' readiness over the recorded edits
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
#include "lumerk_core/network_manager/types/testing/network_node_ref_stub.h"

namespace lumerk::testing {

inline NodeId placeholder_node_id() { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 7))); }

class NamedNodeRef final : public StubNetworkNodeRef {
 public:
  NamedNodeRef(std::string name, uint32_t index) : name_(std::move(name)), index_(index) {}
  uint32_t index() const { return index_; }
  std::string to_string() const override { return name_; }

 private:
  std::string name_;
  uint32_t index_;
};

inline uint32_t node_index(const NetworkNodeRefPtr& ref) { return static_cast<const NamedNodeRef&>(*ref).index(); }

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
  return DetectionCandidateInfo{{DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(udp)}}, {},
                                {Capability::from_chars("DIAL")}};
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
