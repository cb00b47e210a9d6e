// The routing table's side of contact-method resolution: a real entry in a
// table of its own with short ways to set it up, and a real table that
// answers from a double of the routing domains with our own peer infos and
// a scripted candidate list. All are safe to use from many threads.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/crypto_kind.h"
#include "lumerk_core/net_base/address_filter/punishment.h"
#include "lumerk_core/routing_table/contact_method_request.h"
#include "lumerk_core/network_manager/contact_method/node_contact_method_cache.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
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

// A real routing-table entry, alone in a table of its own, known to a test
// by `name`: a test gives it peer infos, a last flow whose routing domain
// the table's flow classification answers, and failures; the table counts
// how often it was asked the domain of one of the entry's flows. `ref` is
// the reference resolution takes; the entry's own lock guards it all.
class FakeNode {
 public:
  FakeNode(std::string name, NodeIdGroup ids) : name_(std::move(name)) {
    RoutingTableDeps deps{std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, {}, {}, {}};
    deps.parts.routing_domain_for_flow = [this](const Flow&) {
      ++flow_domain_queries;
      std::lock_guard lock(mutex_);
      return flow_domain_;
    };
    table_ = RoutingTable::create(std::move(deps));
    const std::vector<uint8_t> own(32, 0x55);
    table_->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own))),
                             PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own))),
                             SecretKeyGroup::typed_group_from_value(
                                 SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
    const NodeId first = *ids.begin();
    const BucketIndex index = table_->calculate_bucket_index(first).value();
    SharedBucketEntry entry = table_->with_inner_mut([&](RoutingTableInner& inner) {
      SharedBucketEntry e = inner.bucket_mut(index).add_new_entry(first.value());
      inner.insert_entry(e);
      return e;
    });
    ref = std::make_shared<NodeRef>(table_->weak(), std::move(entry));
    // Ids of further crypto kinds, where the entry takes them.
    ref->operate_mut(
        [&](BucketEntryInner& e) { (void)e.update_node_ids(std::vector<NodeId>(ids.begin(), ids.end())); });
  }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  void set_peer_info(RoutingDomain domain, SharedPeerInfo info) const {
    ref->operate_mut([&](BucketEntryInner& e) { e.domain_info(domain).peer_info = std::move(info); });
  }
  // The domain the routing table gives the node's last flow (one UDP flow,
  // recorded on the first call); none: no flow.
  void set_flow_domain(std::optional<RoutingDomain> domain) {
    {
      std::lock_guard lock(mutex_);
      flow_domain_ = domain;
    }
    if (domain)
      ref->set_last_flow(
          Flow{PeerAddress{ProtocolType::UDP, SocketAddress{Address::ipv4({192, 0, 2, 77}), 5150}}, std::nullopt},
          raw_timestamp());
  }
  void set_failure(const ContactMethod& cm, Timestamp ts) const { ref->set_contact_method_result(cm, false, ts); }
  std::size_t failure_count() const {
    return ref->operate([](const BucketEntryInner& e) { return e.contact_method_failures().size(); });
  }

  NodeIdGroup node_ids() const { return ref->node_ids(); }
  std::optional<Timestamp> contact_method_failure_ts(const ContactMethod& cm) const {
    return ref->contact_method_failure_ts(cm);
  }
  ContactMethodTarget target(NodeRefFilter filter = {}, Sequencing sequencing = Sequencing::PreferUnordered) const {
    return ContactMethodTarget{ref, filter, sequencing};
  }
  const std::string& to_string() const { return name_; }

  std::shared_ptr<NodeRef> ref;
  std::atomic<int> flow_domain_queries{0};

 private:
  const std::string name_;
  std::shared_ptr<RoutingTable> table_;
  std::mutex mutex_;
  std::optional<RoutingDomain> flow_domain_;
};

// The routing domains under a real routing table, as resolution asks them
// through it: our own current and published peer infos per domain and a
// scripted candidate list; every other question answers nothing (no relay,
// no dial info, every protocol and address type outbound).
class FakeRoutingDomains final : public RoutingTableDomains, public OwnPeerInfoSource {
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

  SharedPeerInfo current_peer_info(RoutingDomain d) const override {
    std::lock_guard lock(mutex_);
    return current_.at(d);
  }
  SharedPeerInfo own_peer_info(RoutingDomain d) const override {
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

  RoutingDomainSet routing_domains_for_peer_info(const NodeInfo&) const override { return {}; }
  RoutingDomainSet peer_info_source_domains(RoutingDomain) const override { return {}; }
  std::vector<NodeIdGroup> relay_node_ids(RoutingDomain) const override { return {}; }
  std::vector<RelayDialInfos> relay_dial_infos(RoutingDomain) const override { return {}; }
  void republish_peer_info(RoutingDomain) override {}
  std::vector<DialInfoDetail> own_dial_info_details(RoutingDomain) const override { return {}; }
  DialInfoFilter outbound_dial_info_filter(RoutingDomain) const override {
    return DialInfoFilter{ProtocolTypeSet::all(), AddressTypeSet::all()};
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

// A real routing table over `domains`, with no entry and no identity: the
// table resolution asks.
inline std::shared_ptr<RoutingTable> routing_table_over(std::shared_ptr<FakeRoutingDomains> domains) {
  RoutingTableDeps deps{std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), domains, {}, {}, {}};
  deps.parts.domains = std::move(domains);
  return RoutingTable::create(std::move(deps));
}

// The routing table's punishment marks, which the address filter sets
// first; these tests look only at the filter.
class NoPunishmentMarks final : public NodePunishmentMarks {
 public:
  void mark_node_punished(const NodeId&, PunishmentReason) override {}
  void clear_node_punishment(const NodeId&) override {}
};

}  // namespace lumerk::testing
