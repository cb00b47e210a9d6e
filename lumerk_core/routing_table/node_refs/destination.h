// Where one RPC operation goes and how it travels: to a node contacted
// itself (Direct), to a node whose message is delivered at a given dial
// info and always without a safety route (DialInfo; the send texts call it
// a relay destination), or into a remote private route (PrivateRoute).
// Direct and PrivateRoute carry the safety selection that decides whether
// the operation goes bare or inside a safety route of this node.
//
// A destination holds counted references (node entries, the private
// route) and is never changed once built. Equality and hashing are field by
// field within one kind, so destinations can key hash tables: node
// references by the identity of their entry (plus, for a filtered one, its
// filter and sequencing), a private route by its public key alone.
//
// Locks: each query takes one entry's read lock at a time, only while it
// copies out its answer; the routing-domain look-up reads the routing
// domains under it (entry lock first).
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

class RoutingTable;

// How a destination meets the network when it goes without a safety route.
struct UnsafeRoutingInfo {
  // Absent for a private route.
  std::optional<NodeRef> opt_node;
  // Absent when none can be found.
  std::optional<RoutingDomain> opt_routing_domain;
};

class Destination {
 public:
  struct Direct {
    FilteredNodeRef node;
    SafetySelection safety_selection;
  };
  struct DialInfo {
    ::lumerk::DialInfo dial_info;
    NodeRef node;
  };
  struct PrivateRoute {
    SharedPrivateRoute private_route;  // never null
    SafetySelection safety_selection;
  };

  static Destination direct(FilteredNodeRef node, SafetySelection selection = SafetySelection::unsafe()) {
    return Destination(Direct{std::move(node), std::move(selection)});
  }
  static Destination dial_info(::lumerk::DialInfo dial_info, NodeRef node) {
    return Destination(DialInfo{std::move(dial_info), std::move(node)});
  }
  static Destination private_route(SharedPrivateRoute route, SafetySelection selection) {
    return Destination(PrivateRoute{std::move(route), std::move(selection)});
  }

  const std::variant<Direct, DialInfo, PrivateRoute>& kind() const { return value_; }
  const Direct* as_direct() const { return std::get_if<Direct>(&value_); }
  const DialInfo* as_dial_info() const { return std::get_if<DialInfo>(&value_); }
  const PrivateRoute* as_private_route() const { return std::get_if<PrivateRoute>(&value_); }

  // --- queries ---
  // DialInfo: Unsafe with PreferUnordered.
  SafetySelection get_safety_selection() const;
  // Every node id of the node's entry; none for a private route.
  std::optional<NodeIdGroup> get_target_node_ids() const;
  // The key an operation to this destination is signed for: the first id
  // of the node's peer info in its best routing domain, as an LMK0 key, or
  // the private route's key. Internal "no reachable routing domain" or "no
  // public key in routing domain".
  RPCResult<PublicKey> get_target_public_key() const;
  // None when the safety selection is Safe. A node without a routing domain
  // comes back without one, and a warning is logged.
  std::optional<UnsafeRoutingInfo> get_unsafe_routing_info(const RoutingTable& routing_table) const;

  // "Direct { node: ..., safety_selection: ... }" and the like, the fields
  // in their declaration order.
  std::string debug_text() const;
  std::size_t hash() const;
  friend bool operator==(const Destination& a, const Destination& b);

 private:
  explicit Destination(std::variant<Direct, DialInfo, PrivateRoute> value) : value_(std::move(value)) {}

  std::variant<Direct, DialInfo, PrivateRoute> value_;
};

// The order of the candidates of a closest-nodes search for `target`: the
// one whose bare key lies nearer (byte-wise exclusive or, compared as byte
// strings; on a common prefix the shorter distance is the smaller) comes
// first. The crypto kind plays no part.
std::weak_ordering node_closeness_order(std::span<const uint8_t> target, std::span<const uint8_t> a,
                                        std::span<const uint8_t> b);

}  // namespace lumerk

template <>
struct std::hash<lumerk::Destination> {
  std::size_t operator()(const lumerk::Destination& d) const noexcept { return d.hash(); }
};
