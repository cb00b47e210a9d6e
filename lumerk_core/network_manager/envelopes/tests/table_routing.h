// A real routing table whose own identity is one key pair, as the envelope
// layer's tests use it: the nodes a test names become entries of the table,
// reached through node references, and every flow lies in the public
// internet unless a test says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk::testing {

// The routing domains as far as the envelope layer asks them: this node's
// relays (none at first), and nothing else.
class RelayOnlyDomains final : public RoutingTableDomains {
 public:
  RoutingDomainSet routing_domains_for_peer_info(const NodeInfo&) const override { return {}; }
  RoutingDomainSet peer_info_source_domains(RoutingDomain) const override { return {}; }
  SharedPeerInfo current_peer_info(RoutingDomain) const override { return nullptr; }
  std::vector<NodeIdGroup> relay_node_ids(RoutingDomain) const override {
    std::lock_guard lock(mutex_);
    std::vector<NodeIdGroup> out;
    for (const RelayDialInfos& r : relays_) out.push_back(r.node.node_ids());
    return out;
  }
  std::vector<RelayDialInfos> relay_dial_infos(RoutingDomain) const override {
    std::lock_guard lock(mutex_);
    return relays_;
  }
  void republish_peer_info(RoutingDomain) override {}
  std::vector<DialInfoDetail> own_dial_info_details(RoutingDomain) const override { return {}; }
  DialInfoFilter outbound_dial_info_filter(RoutingDomain) const override {
    return DialInfoFilter{ProtocolTypeSet::all(), AddressTypeSet::all()};
  }
  std::vector<ContactMethod> get_contact_method(RoutingDomain, const ContactMethodRequest&) const override {
    return {};
  }
  void set_relays(std::vector<RelayDialInfos> relays) {
    std::lock_guard lock(mutex_);
    relays_ = std::move(relays);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RelayDialInfos> relays_;  // under mutex_
};

class TableRouting {
 public:
  // `flow_domain`: the routing domain of a flow (none: the one set with
  // set_flow_domain, the public internet at first, for every flow).
  // `routing_domains`, `own_peer_info`: what the table answers of the routing
  // domains and of our published peer infos (none: `domains`, and nothing
  // published).
  TableRouting(std::shared_ptr<Crypto> crypto, KeyPair own,
               std::function<std::optional<RoutingDomain>(const Flow&)> flow_domain = {},
               std::shared_ptr<RoutingTableDomains> routing_domains = nullptr,
               std::shared_ptr<const OwnPeerInfoSource> own_peer_info = nullptr)
      : own_(std::move(own)) {
    RoutingTableParts parts;
    parts.routing_domain_for_flow = flow_domain ? std::move(flow_domain) : [this](const Flow&) {
      std::lock_guard lock(flow_domain_mutex_);
      return flow_domain_;
    };
    parts.domains = routing_domains ? std::move(routing_domains) : domains;
    table = RoutingTable::create({std::move(crypto), std::move(own_peer_info), {}, {}, std::move(parts)});
    table->set_own_identity(NodeIdGroup::typed_group_from_value(own_id()),
                            PublicKeyGroup::typed_group_from_value(PublicKey(own_.kind(), own_.value().key)),
                            SecretKeyGroup::typed_group_from_value(key_pair_secret(own_)));
  }
  TableRouting(const TableRouting&) = delete;
  TableRouting& operator=(const TableRouting&) = delete;

  NodeId own_id() const { return NodeId(own_.kind(), BareNodeId(own_.value().key.bytes())); }
  // The domain of every flow from now on; none: no flow is in a domain.
  void set_flow_domain(std::optional<RoutingDomain> domain) {
    std::lock_guard lock(flow_domain_mutex_);
    flow_domain_ = domain;
  }

  // The entry of `id`, made in its bucket when the table has none.
  std::shared_ptr<NodeRef> add(const NodeId& id) const {
    const BucketIndex index = table->calculate_bucket_index(id).value();
    SharedBucketEntry entry = table->with_inner_mut([&](RoutingTableInner& inner) {
      Bucket& bucket = inner.bucket_mut(index);
      if (auto it = bucket.entries().find(id.value()); it != bucket.entries().end()) return it->second;
      SharedBucketEntry e = bucket.add_new_entry(id.value());
      inner.insert_entry(e);
      return e;
    });
    return std::make_shared<NodeRef>(table->weak(), std::move(entry));
  }
  // The node's public-internet peer info names this node as its one
  // relay: this node relays for it.
  void relay_for(const NodeRef& node) const {
    const NodeId id = node.best_node_id();
    const RelayInfo relay =
        RelayInfo::create(1, {own_id()}, ProtocolTypeSet::all(), AddressTypeSet::all(), {}, RelayKind::Inbound);
    const BarePublicKey key(std::vector<uint8_t>(id.bytes().begin(), id.bytes().end()));
    NodeInfo info = NodeInfo::create(raw_timestamp(), {kEnvelopeVersionENV0}, {CryptoInfo::lmk0(key)}, {},
                                     ProtocolTypeSet::all(), AddressTypeSet::all(), {}, {relay});
    node.update_signed_node_info(
        RoutingDomain::PublicInternet,
        std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(id),
                                         std::move(info), std::vector<uint8_t>{}, std::vector<Signature>{}),
        raw_timestamp());
  }

  std::shared_ptr<RelayOnlyDomains> domains = std::make_shared<RelayOnlyDomains>();
  std::shared_ptr<RoutingTable> table;

 private:
  KeyPair own_;
  mutable std::mutex flow_domain_mutex_;
  std::optional<RoutingDomain> flow_domain_ = RoutingDomain::PublicInternet;  // under flow_domain_mutex_
};

}  // namespace lumerk::testing
