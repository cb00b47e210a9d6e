#include "lumerk_core/rpc_coders/private_safety_route.h"

#include <utility>

#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

RPCResult<PublicKey> decode_route_public_key(bool present, wire::TypedKey::Reader key) {
  if (!present) return err(RPCError::ignore("missing public_key"));
  return decode_typed_key<PublicKey>(key);
}

}  // namespace

std::string RouteHopData::debug_text() const {
  return "RouteHopData { nonce: " + nonce.debug_text() + ", blob: (len " + std::to_string(blob.size()) + ") }";
}

std::string RouteNode::debug_text() const {
  return std::visit(Overloaded{[](const NodeId& id) { return "NodeId(" + id.to_string() + ")"; },
                               [](const SharedPeerInfo& p) { return "PeerInfo(" + p->debug_text() + ")"; }},
                    value);
}

bool operator==(const RouteNode& a, const RouteNode& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* id = std::get_if<NodeId>(&a.value)) return *id == std::get<NodeId>(b.value);
  const auto& pa = std::get<SharedPeerInfo>(a.value);
  const auto& pb = std::get<SharedPeerInfo>(b.value);
  return pa == pb || (pa && pb && *pa == *pb);
}

std::string RouteHop::debug_text() const {
  return "RouteHop { node: " + node.debug_text() +
         ", next_hop: " + (next_hop ? next_hop->debug_text() : std::string("None")) + " }";
}

std::string PrivateRouteHops::debug_text() const {
  return std::visit(Overloaded{[](const RouteHop& h) { return "FirstHop(" + h.debug_text() + ")"; },
                               [](const RouteHopData& d) { return "Data(" + d.debug_text() + ")"; },
                               [](const Empty&) { return std::string("Empty"); }},
                    value);
}

std::string PrivateRoute::debug_text() const {
  return "PrivateRoute { public_key: " + public_key.to_string() + ", hops: " + hops.debug_text() + " }";
}

std::string SafetyRouteHops::debug_text() const {
  return std::visit(Overloaded{[](const RouteHopData& d) { return "Data(" + d.debug_text() + ")"; },
                               [](const SharedPrivateRoute& p) { return "Private(" + p->debug_text() + ")"; }},
                    value);
}

bool operator==(const SafetyRouteHops& a, const SafetyRouteHops& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* d = std::get_if<RouteHopData>(&a.value)) return *d == std::get<RouteHopData>(b.value);
  const auto& pa = std::get<SharedPrivateRoute>(a.value);
  const auto& pb = std::get<SharedPrivateRoute>(b.value);
  return pa == pb || (pa && pb && *pa == *pb);
}

std::string SafetyRoute::debug_text() const {
  return "SafetyRoute { public_key: " + public_key.to_string() + ", hops: " + hops.debug_text() + " }";
}

RPCResult<void> encode_route_hop_data(const RouteHopData& data, wire::RouteHopData::Builder builder) {
  encode_bare_key(data.nonce, builder.initNonce());
  auto length = count_to_u32(data.blob.size(), RPCErrorKind::Protocol, "invalid blob length in route hop data");
  if (!length) return err(std::move(length.error()));
  builder.setBlob(data_of(data.blob));
  return {};
}

RPCResult<RouteHopData> decode_route_hop_data(wire::RouteHopData::Reader reader) {
  if (!reader.hasNonce()) return err(RPCError::ignore("missing nonce"));
  auto nonce = decode_bare_key<Nonce>(reader.getNonce());
  if (!nonce) return err(std::move(nonce.error()));
  if (!reader.hasBlob()) return err(RPCError::ignore("missing blob"));
  const auto blob = bytes_of(reader.getBlob());
  return RouteHopData{std::move(*nonce), std::vector<uint8_t>(blob.begin(), blob.end())};
}

RPCResult<void> encode_route_hop(const RouteHop& hop, wire::RouteHop::Builder builder) {
  auto node = builder.getNode();
  if (const auto* id = std::get_if<NodeId>(&hop.node.value)) {
    encode_typed_key(*id, node.initNodeId());
  } else {
    if (auto r = encode_peer_info(*std::get<SharedPeerInfo>(hop.node.value), node.initPeerInfo()); !r) return r;
  }
  if (hop.next_hop) return encode_route_hop_data(*hop.next_hop, builder.initNextHop());
  return {};
}

RPCResult<RouteHop> decode_route_hop(const OperationDecodeContext& context, wire::RouteHop::Reader reader) {
  const auto node_reader = reader.getNode();
  std::optional<RouteNode> node;
  switch (node_reader.which()) {
    case wire::RouteHop::Node::NODE_ID: {
      auto id = decode_typed_key<NodeId>(node_reader.getNodeId());
      if (!id) return err(std::move(id.error()));
      node = RouteNode::node_id(std::move(*id));
      break;
    }
    case wire::RouteHop::Node::PEER_INFO: {
      auto peer_info = decode_shared_peer_info(context, node_reader.getPeerInfo());
      if (!peer_info) return err(std::move(peer_info.error()));
      node = RouteNode::peer_info(std::move(*peer_info));
      break;
    }
    default: return err(RPCError::ignore("not in schema"));
  }

  std::optional<RouteHopData> next_hop;
  if (reader.hasNextHop()) {
    auto next = wire_boundary([&]() -> RPCResult<wire::RouteHopData::Reader> { return reader.getNextHop(); },
                              "invalid next hop in route hop");
    if (!next) return err(std::move(next.error()));
    auto data = decode_route_hop_data(*next);
    if (!data) return err(std::move(data.error()));
    next_hop = std::move(*data);
  }
  return RouteHop{std::move(*node), std::move(next_hop)};
}

RPCResult<void> encode_private_route(const PrivateRoute& route, wire::PrivateRoute::Builder builder) {
  encode_typed_key(route.public_key, builder.initPublicKey());
  auto hops = builder.getHops();
  return std::visit(Overloaded{[&](const RouteHop& hop) { return encode_route_hop(hop, hops.initFirstHop()); },
                               [&](const RouteHopData& data) { return encode_route_hop_data(data, hops.initData()); },
                               [&](const PrivateRouteHops::Empty&) -> RPCResult<void> {
                                 hops.setEmpty();
                                 return {};
                               }},
                    route.hops.value);
}

RPCResult<PrivateRoute> decode_private_route(const OperationDecodeContext& context, wire::PrivateRoute::Reader reader) {
  auto public_key = decode_route_public_key(reader.hasPublicKey(), reader.getPublicKey());
  if (!public_key) return err(std::move(public_key.error()));
  const auto hops = reader.getHops();
  switch (hops.which()) {
    case wire::PrivateRoute::Hops::FIRST_HOP: {
      auto hop = decode_route_hop(context, hops.getFirstHop());
      if (!hop) return err(std::move(hop.error()));
      return PrivateRoute{std::move(*public_key), PrivateRouteHops{std::move(*hop)}};
    }
    case wire::PrivateRoute::Hops::DATA: {
      auto data = decode_route_hop_data(hops.getData());
      if (!data) return err(std::move(data.error()));
      return PrivateRoute{std::move(*public_key), PrivateRouteHops{std::move(*data)}};
    }
    case wire::PrivateRoute::Hops::EMPTY:
      return PrivateRoute{std::move(*public_key), PrivateRouteHops{PrivateRouteHops::Empty{}}};
  }
  return err(RPCError::ignore("not in schema"));
}

RPCResult<void> encode_safety_route(const SafetyRoute& route, wire::SafetyRoute::Builder builder) {
  encode_typed_key(route.public_key, builder.initPublicKey());
  auto hops = builder.getHops();
  return std::visit(Overloaded{[&](const RouteHopData& data) { return encode_route_hop_data(data, hops.initData()); },
                               [&](const SharedPrivateRoute& private_route) {
                                 return encode_private_route(*private_route, hops.initPrivate());
                               }},
                    route.hops.value);
}

RPCResult<SafetyRoute> decode_safety_route(const OperationDecodeContext& context, wire::SafetyRoute::Reader reader) {
  auto public_key = decode_route_public_key(reader.hasPublicKey(), reader.getPublicKey());
  if (!public_key) return err(std::move(public_key.error()));
  const auto hops = reader.getHops();
  switch (hops.which()) {
    case wire::SafetyRoute::Hops::DATA: {
      auto data = decode_route_hop_data(hops.getData());
      if (!data) return err(std::move(data.error()));
      return SafetyRoute{std::move(*public_key), SafetyRouteHops{std::move(*data)}};
    }
    case wire::SafetyRoute::Hops::PRIVATE: {
      auto private_route = decode_private_route(context, hops.getPrivate());
      if (!private_route) return err(std::move(private_route.error()));
      return SafetyRoute{std::move(*public_key),
                         SafetyRouteHops{std::make_shared<const PrivateRoute>(std::move(*private_route))}};
    }
  }
  return err(RPCError::ignore("not in schema"));
}

}  // namespace lumerk
