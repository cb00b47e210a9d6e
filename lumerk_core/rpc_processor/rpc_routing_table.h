// The RPC processor's narrow view of the routing table, built on the real
// table and its node references. The table is held weakly: the processor
// must not keep it alive, and a look-up after it went fails with a text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/rpc_neighbours.h"

namespace lumerk {

class RoutingTableRPCNodeRef final : public RPCNodeRef {
 public:
  // `filter`: the flows clear_last_flows forgets.
  explicit RoutingTableRPCNodeRef(NodeRef node_ref, DialInfoFilter filter = DialInfoFilter::all())
      : node_ref_(std::move(node_ref)), filter_(filter) {}

  const NodeRef& node_ref() const { return node_ref_; }

  NodeId best_node_id() const override { return node_ref_.best_node_id(); }
  // Over every routing domain.
  std::optional<RoutingDomain> best_routing_domain() const override;
  std::optional<Timestamp> set_seen_our_node_info_ts(RoutingDomain domain, Timestamp ts) const override;
  // A received question or statement: also counted in the table's
  // received bytes.
  void stats_question_rcvd(Timestamp ts, uint64_t bytes, AddressType address_type,
                           ProtocolType protocol_type) const override;
  void stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, uint64_t bytes, AddressType address_type,
                         ProtocolType protocol_type) const override;
  std::string to_string() const override { return node_ref_.to_string(); }
  void stats_question_lost(AddressType address_type, ProtocolType protocol_type, Timestamp send_ts) const override;
  std::optional<Timestamp> last_seen_ts() const override;
  bool is_reliable(Timestamp cur_ts) const override;
  void clear_last_flows() const override { node_ref_.clear_last_flows(filter_); }

 private:
  NodeRef node_ref_;
  DialInfoFilter filter_;
};

class RoutingTableRPCAdapter final : public RPCRoutingTable {
 public:
  explicit RoutingTableRPCAdapter(std::weak_ptr<const RoutingTable> table) : table_(std::move(table)) {}

  Result<std::optional<RPCNodeRefPtr>, std::string> lookup_node_ref(const NodeId& id) override;
  Result<RPCNodeRefPtr, std::string> register_node_with_peer_info(SharedPeerInfo peer_info,
                                                                  bool allow_invalid) override;
  std::optional<PublicKey> own_public_key(CryptoKind kind) const override;

 private:
  Result<std::optional<NodeRef>, std::string> lookup(const NodeId& id) const;

  std::weak_ptr<const RoutingTable> table_;
};

}  // namespace lumerk
