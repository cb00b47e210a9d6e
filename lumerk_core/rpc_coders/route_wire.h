// The route layer's helpers on the wire route forms: taking the first hop
// off a private route, the stub routes, and the plaintexts that a hop's
// encrypted data holds.
//
// A private-route layer's plaintext is the message byte form of one route
// hop, with nothing after it. A safety-route layer's plaintext is the byte
// form of the next safety hop or of the destination's private route,
// followed by one tag byte: 0 for a route hop, 1 for a private route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_tools/result.h"

namespace lumerk {

inline constexpr uint8_t kSafetyHopTagRouteHop = 0;
inline constexpr uint8_t kSafetyHopTagPrivateRoute = 1;
// The authentication tag the LMK0 cipher appends to every layer.
inline constexpr std::size_t kRouteLayerAeadOverhead = 16;

// A copy of a private route without its first hop (the key shares its
// bytes), and that hop's node. FirstHop: the node, and the copy's hops are
// the first hop's next data (Data) or Empty without one. Data and Empty: no
// node and the route unchanged.
struct PoppedFirstHop {
  std::optional<RouteNode> node;
  PrivateRoute route;
};
PoppedFirstHop pop_first_hop(const PrivateRoute& route);

// A one-hop private route: FirstHop with `node` and no next hop.
PrivateRoute new_private_route_stub(PublicKey key, RouteNode node);
// A safety route without hops of its own: it leads straight into `route`.
SafetyRoute new_safety_route_stub(PublicKey key, SharedPrivateRoute route);
bool is_safety_route_stub(const SafetyRoute& route);

// The plaintexts, each in a buffer with `tail_room` more bytes reserved so
// that the layer can be encrypted in place without growing it.
RPCResult<std::vector<uint8_t>> private_hop_plaintext(const RouteHop& hop,
                                                      std::size_t tail_room = kRouteLayerAeadOverhead);
RPCResult<std::vector<uint8_t>> safety_hop_plaintext(const RouteHop& next_hop,
                                                     std::size_t tail_room = kRouteLayerAeadOverhead);
RPCResult<std::vector<uint8_t>> safety_hop_plaintext(const PrivateRoute& destination,
                                                     std::size_t tail_room = kRouteLayerAeadOverhead);

// A private-route layer read back; the decoder's error unchanged.
RPCResult<RouteHop> read_private_hop_plaintext(const OperationDecodeContext& context, std::span<const uint8_t> bytes);

// What a safety-route layer leads to.
using SafetyHopContent = std::variant<RouteHop, PrivateRoute>;
// A safety-route layer read back, or the refusal's text: "no bytes in
// blob" (empty), "Failed to decode RPCMessageData from blob" (the bytes
// before the tag are no message, whatever the tag), "invalid blob tag"
// (neither 0 nor 1), "failed to get route hop reader for blob" / "failed to
// decode route hop" (tag 0) and "failed to get private route reader for
// blob" / "failed to decode private route" (tag 1).
Result<SafetyHopContent, std::string> read_safety_hop_plaintext(const OperationDecodeContext& context,
                                                                std::span<const uint8_t> bytes);

}  // namespace lumerk
