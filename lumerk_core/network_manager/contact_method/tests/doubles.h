// Doubles of the routing table's side of contact-method resolution: a node
// entry with its peer infos, a last-flow domain and its failure map behind a
// read-write lock, and routing domains with our own peer infos and a
// scripted candidate list. Both are safe to use from many threads.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/crypto/crypto_kind.h"
#include "lumerk_core/network_manager/address_filter/punishment.h"
#include "lumerk_core/network_manager/contact_method/contact_method_services.h"
#include "lumerk_core/network_manager/contact_method/node_contact_method_cache.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Readable values in test failures.
inline void PrintTo(const HitMissStats& s, std::ostream* os) { *os << s.debug_text(); }
inline void PrintTo(const NodeContactMethodResult& r, std::ostream* os) { *os << r.debug_text(); }
inline void PrintTo(const ContactMethod& cm, std::ostream* os) { *os << cm.debug_text(); }

}  // namespace lumerk

namespace lumerk::testing {

inline NodeId test_node_id(uint8_t first, uint8_t fill = 0x11) {
  std::vector<uint8_t> bytes(32, fill);
  bytes[0] = first;
  return NodeId(kCryptoKindLMK0, BareNodeId(std::move(bytes)));
}

inline DialInfo test_udp(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 5150) {
  return DialInfo::udp(SocketAddress{Address::ipv4({a, b, c, d}), port});
}

// A peer info whose node info was made at `ts`, with the given dial infos
// (class Direct), every protocol and address type outbound.
inline SharedPeerInfo test_peer_info(RoutingDomain domain, NodeIdGroup ids, Timestamp ts,
                                     std::vector<DialInfo> dial_infos = {},
                                     ProtocolTypeSet outbound = ProtocolTypeSet::all(),
                                     AddressTypeSet address_types = AddressTypeSet::all()) {
  std::vector<DialInfoDetail> details;
  for (auto& di : dial_infos) details.push_back({DialInfoClass::Direct, std::move(di)});
  NodeInfo info = NodeInfo::create(ts, std::vector<EnvelopeVersion>{EnvelopeVersion{'E', 'N', 'V', '0'}}, {}, {},
                                   outbound, address_types, std::move(details), {});
  return std::make_shared<const PeerInfo>(domain, std::move(ids), std::move(info), std::vector<uint8_t>{},
                                          std::vector<Signature>{});
}

class FakeNode final : public ContactMethodNodeRef {
 public:
  FakeNode(std::string name, NodeIdGroup ids) : name_(std::move(name)), ids_(std::move(ids)) {}

  void set_peer_info(RoutingDomain domain, SharedPeerInfo info) {
    std::unique_lock lock(mutex_);
    peer_infos_[domain] = std::move(info);
  }
  // The domain the routing table gives the node's last flow; none: no flow.
  void set_flow_domain(std::optional<RoutingDomain> domain) {
    std::unique_lock lock(mutex_);
    flow_domain_ = domain;
  }
  void set_failure(const ContactMethod& cm, Timestamp ts) {
    std::unique_lock lock(mutex_);
    failures_[cm] = ts;
  }
  std::size_t failure_count() const {
    std::shared_lock lock(mutex_);
    return failures_.size();
  }

  NodeIdGroup node_ids() const override {
    std::shared_lock lock(mutex_);
    return ids_;
  }
  std::optional<RoutingDomain> best_routing_domain(const NodeRefFilter& filter) const override {
    ++best_routing_domain_calls;
    std::shared_lock lock(mutex_);
    for (RoutingDomain d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
      auto it = peer_infos_.find(d);
      if (filter.routing_domain_set.contains(d) && it != peer_infos_.end() && it->second) return d;
    }
    if (flow_domain_ && filter.routing_domain_set.contains(*flow_domain_)) return flow_domain_;
    return std::nullopt;
  }
  SharedPeerInfo get_peer_info(RoutingDomain domain) const override {
    std::shared_lock lock(mutex_);
    auto it = peer_infos_.find(domain);
    return it == peer_infos_.end() ? nullptr : it->second;
  }
  std::optional<Timestamp> contact_method_failure_ts(const ContactMethod& cm) const override {
    std::shared_lock lock(mutex_);
    auto it = failures_.find(cm);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }
  void set_contact_method_result(const ContactMethod& cm, bool success) override {
    ++set_result_calls;
    std::unique_lock lock(mutex_);
    if (success)
      failures_.erase(cm);
    else
      failures_[cm] = raw_timestamp();
  }
  std::string to_string() const override { return name_; }

  mutable std::atomic<int> best_routing_domain_calls{0};
  std::atomic<int> set_result_calls{0};

 private:
  const std::string name_;
  mutable std::shared_mutex mutex_;
  NodeIdGroup ids_;
  std::map<RoutingDomain, SharedPeerInfo> peer_infos_;
  std::optional<RoutingDomain> flow_domain_;
  std::unordered_map<ContactMethod, Timestamp> failures_;
};

class FakeRoutingDomains final : public ContactMethodRoutingDomains {
 public:
  using Candidates = std::function<std::vector<ContactMethod>(RoutingDomain, const ContactMethodRequest&)>;

  // Our own node in both domains, current peer infos made at `ts`, nothing
  // published; the list is one Direct method per dial info of the target.
  explicit FakeRoutingDomains(Timestamp ts = 1) {
    for (RoutingDomain d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet})
      current_[d] = test_peer_info(d, own_ids(), ts);
    candidates_ = [](RoutingDomain, const ContactMethodRequest& request) {
      std::vector<ContactMethod> out;
      for (const auto& detail : request.peer_b->node_info().dial_info_detail_list())
        out.emplace_back(ContactMethod::Direct{detail.dial_info});
      return out;
    };
  }
  static NodeIdGroup own_ids() { return NodeIdGroup::typed_group_from_value(test_node_id(0xEE, 0xEE)); }

  void set_current(RoutingDomain d, SharedPeerInfo info) {
    std::lock_guard lock(mutex_);
    current_[d] = std::move(info);
  }
  void set_published(RoutingDomain d, SharedPeerInfo info) {
    std::lock_guard lock(mutex_);
    published_[d] = std::move(info);
  }
  void set_candidates(Candidates c) {
    std::lock_guard lock(mutex_);
    candidates_ = std::move(c);
  }
  // The request of the last list asked for.
  ContactMethodRequest last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }
  RoutingDomain last_domain() const {
    std::lock_guard lock(mutex_);
    return last_domain_;
  }

  SharedPeerInfo get_current_peer_info(RoutingDomain d) const override {
    std::lock_guard lock(mutex_);
    return current_.at(d);
  }
  SharedPeerInfo get_published_peer_info(RoutingDomain d) const override {
    std::lock_guard lock(mutex_);
    auto it = published_.find(d);
    return it == published_.end() ? nullptr : it->second;
  }
  std::vector<ContactMethod> get_contact_method(RoutingDomain d, const ContactMethodRequest& request) const override {
    ++calls;
    Candidates candidates;
    {
      std::lock_guard lock(mutex_);
      last_request_ = request;
      last_domain_ = d;
      candidates = candidates_;
    }
    return candidates(d, request);
  }

  mutable std::atomic<int> calls{0};

 private:
  mutable std::mutex mutex_;
  std::map<RoutingDomain, SharedPeerInfo> current_;
  std::map<RoutingDomain, SharedPeerInfo> published_;
  Candidates candidates_;
  mutable ContactMethodRequest last_request_;
  mutable RoutingDomain last_domain_ = RoutingDomain::LocalNetwork;
};

// The routing table's punishment marks, which the address filter sets
// first; these tests look only at the filter.
class NoPunishmentMarks final : public NodePunishmentMarks {
 public:
  void mark_node_punished(const NodeId&, PunishmentReason) override {}
  void clear_node_punishment(const NodeId&) override {}
};

}  // namespace lumerk::testing
