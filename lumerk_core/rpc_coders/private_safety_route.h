// Private and safety routes as they travel: a private route inside a
// question's reply route and inside an exported private-route blob, a
// safety route inside every Route statement, and single hops inside the
// encrypted per-hop data of both. The coders neither encrypt nor check
// signatures; a peer info route node is checked by the peer-info decoder.
//
// Unions are a UInt16 tag (0 when the data section is short) with the
// member at a fixed pointer; a tag beyond the last variant fails with Ignore
// "not in schema". A null member pointer reads as an empty struct. The
// decoders run inside a wire_boundary (wire_message.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

// An encrypted hop: the nonce it was encrypted with (any length) and the
// encrypted bytes.
struct RouteHopData {
  Nonce nonce;
  std::vector<uint8_t> blob;

  // "RouteHopData { nonce: ..., blob: (len 48) }"
  std::string debug_text() const;
  friend bool operator==(const RouteHopData&, const RouteHopData&) = default;
};

// The node of a hop: its node id, or its whole peer info (shared).
struct RouteNode {
  std::variant<NodeId, SharedPeerInfo> value;

  static RouteNode node_id(NodeId id) { return RouteNode{std::move(id)}; }
  static RouteNode peer_info(SharedPeerInfo info) { return RouteNode{std::move(info)}; }

  std::string debug_text() const;
  // Peer infos compare by value.
  friend bool operator==(const RouteNode& a, const RouteNode& b);
};

struct RouteHop {
  RouteNode node;
  // The encrypted next hop; absent at the last hop.
  std::optional<RouteHopData> next_hop;

  std::string debug_text() const;
  friend bool operator==(const RouteHop&, const RouteHop&) = default;
};

struct PrivateRoute;
using SharedPrivateRoute = std::shared_ptr<const PrivateRoute>;

struct PrivateRouteHops {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  // FirstHop: the first hop in the clear; Data: the first hop encrypted;
  // Empty: no hop left.
  std::variant<RouteHop, RouteHopData, Empty> value;

  std::string debug_text() const;
  friend bool operator==(const PrivateRouteHops&, const PrivateRouteHops&) = default;
};

struct PrivateRoute {
  PublicKey public_key;
  PrivateRouteHops hops;

  std::string debug_text() const;

  // --- the first hop (private_route_hops.cpp) ---
  // The node id of a first hop in the clear: the hop's id, or its peer
  // info's id of the route's kind. None for hop data, for no hops, and for
  // a peer info without an id of that kind (such routes come from other
  // nodes).
  std::optional<NodeId> first_hop_id() const;
  // "PR(" key "+" hops ")": "->" and the first hop's id (or "None") for a
  // hop in the clear, "->?" for hop data, nothing for no hops.
  std::string display_text() const;
  friend bool operator==(const PrivateRoute&, const PrivateRoute&) = default;
};

struct SafetyRouteHops {
  // Data: the encrypted next safety hop; Private: the private route the
  // safety route leads into (shared).
  std::variant<RouteHopData, SharedPrivateRoute> value;

  std::string debug_text() const;
  // Private routes compare by value.
  friend bool operator==(const SafetyRouteHops& a, const SafetyRouteHops& b);
};

struct SafetyRoute {
  PublicKey public_key;
  SafetyRouteHops hops;

  std::string debug_text() const;
  friend bool operator==(const SafetyRoute&, const SafetyRoute&) = default;
};

// Encoders fill a struct the caller initialised with the wire size:
// PrivateRoute and SafetyRoute (1, 2), RouteHop (1, 2), RouteHopData (0, 2).
RPCResult<void> encode_route_hop_data(const RouteHopData& data, wire::RouteHopData::Builder builder);
RPCResult<RouteHopData> decode_route_hop_data(wire::RouteHopData::Reader reader);

RPCResult<void> encode_route_hop(const RouteHop& hop, wire::RouteHop::Builder builder);
RPCResult<RouteHop> decode_route_hop(const OperationDecodeContext& context, wire::RouteHop::Reader reader);

RPCResult<void> encode_private_route(const PrivateRoute& route, wire::PrivateRoute::Builder builder);
RPCResult<PrivateRoute> decode_private_route(const OperationDecodeContext& context, wire::PrivateRoute::Reader reader);

RPCResult<void> encode_safety_route(const SafetyRoute& route, wire::SafetyRoute::Builder builder);
RPCResult<SafetyRoute> decode_safety_route(const OperationDecodeContext& context, wire::SafetyRoute::Reader reader);

}  // namespace lumerk
