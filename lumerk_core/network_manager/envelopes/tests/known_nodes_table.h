// The part of a stand-in routing table that the envelope paths always need:
// this node's own key pair and a map of known nodes, made on first use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/envelopes/services.h"

namespace lumerk::testing {

template <class Node>
class KnownNodesTable : public EnvelopeRoutingTable {
 public:
  explicit KnownNodesTable(KeyPair own) : own_(std::move(own)) {}
  NodeId own_id() const { return NodeId(own_.kind(), BareNodeId(own_.value().key.bytes())); }

  std::optional<NodeId> node_id(CryptoKind kind) const override {
    if (kind != own_.kind()) return std::nullopt;
    return own_id();
  }
  std::optional<SecretKey> secret_key(CryptoKind kind) const override {
    if (kind != own_.kind()) return std::nullopt;
    return key_pair_secret(own_);
  }
  bool matches_own_node_id(const NodeId& id) const override { return id == own_id(); }
  Result<std::optional<NetworkNodeRefPtr>, std::string> lookup_node_ref(const NodeId& id) override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::optional<NetworkNodeRefPtr>();
    return std::optional<NetworkNodeRefPtr>(it->second);
  }

  std::shared_ptr<Node> add(const NodeId& id) {
    std::lock_guard lock(mutex_);
    auto& n = nodes_[id];
    if (!n) n = std::make_shared<Node>(id);
    return n;
  }

 private:
  KeyPair own_;
  std::mutex mutex_;
  std::map<NodeId, std::shared_ptr<Node>> nodes_;
};

}  // namespace lumerk::testing
