// The envelope layer's view of a real routing table whose own identity is
// one key pair: the nodes it is told of become entries of the table, reached
// through node references, and every flow lies in the public internet
// unless a test says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk::testing {

class TableRouting : public EnvelopeRoutingTable {
 public:
  // `flow_domain`: the routing domain of a flow (none: the public internet
  // for every flow).
  TableRouting(std::shared_ptr<Crypto> crypto, KeyPair own,
               std::function<std::optional<RoutingDomain>(const Flow&)> flow_domain = {})
      : own_(std::move(own)) {
    RoutingTableParts parts;
    parts.routing_domain_for_flow =
        flow_domain ? std::move(flow_domain) : [](const Flow&) { return std::optional(RoutingDomain::PublicInternet); };
    table = RoutingTable::create({std::move(crypto), nullptr, {}, {}, std::move(parts)});
    table->set_own_identity(NodeIdGroup::typed_group_from_value(own_id()),
                            PublicKeyGroup::typed_group_from_value(PublicKey(own_.kind(), own_.value().key)),
                            SecretKeyGroup::typed_group_from_value(key_pair_secret(own_)));
  }
  NodeId own_id() const { return NodeId(own_.kind(), BareNodeId(own_.value().key.bytes())); }

  std::optional<NodeId> node_id(CryptoKind kind) const override {
    return kind == own_.kind() ? std::optional(own_id()) : std::nullopt;
  }
  std::optional<SecretKey> secret_key(CryptoKind kind) const override {
    return kind == own_.kind() ? std::optional(key_pair_secret(own_)) : std::nullopt;
  }
  bool matches_own_node_id(const NodeId& id) const override { return id == own_id(); }
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const override {
    return table->routing_domain_for_flow(flow);
  }
  Result<std::optional<NetworkNodeRefPtr>, std::string> lookup_node_ref(const NodeId& id) override {
    auto found = table->lookup_node_ref(id);
    if (!found) return err(found.error().to_string());
    if (!*found) return std::optional<NetworkNodeRefPtr>();
    return std::optional<NetworkNodeRefPtr>(std::make_shared<NodeRef>(std::move(**found)));
  }
  Result<NetworkNodeRefPtr, std::string> register_sender_node(RoutingDomain, const NodeId& id) override {
    return NetworkNodeRefPtr(add(id));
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

  std::shared_ptr<RoutingTable> table;

 private:
  KeyPair own_;
};

}  // namespace lumerk::testing
