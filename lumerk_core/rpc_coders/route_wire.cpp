#include "lumerk_core/rpc_coders/route_wire.h"

#include <capnp/message.h>

#include <algorithm>
#include <utility>

#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

PoppedFirstHop pop_first_hop(const PrivateRoute& route) {
  const auto* first = std::get_if<RouteHop>(&route.hops.value);
  if (first == nullptr) return {std::nullopt, route};
  PrivateRouteHops rest = first->next_hop ? PrivateRouteHops{*first->next_hop}
                                          : PrivateRouteHops{PrivateRouteHops::Empty{}};
  return {first->node, PrivateRoute{route.public_key, std::move(rest)}};
}

PrivateRoute new_private_route_stub(PublicKey key, RouteNode node) {
  return PrivateRoute{std::move(key), PrivateRouteHops{RouteHop{std::move(node), std::nullopt}}};
}

SafetyRoute new_safety_route_stub(PublicKey key, SharedPrivateRoute route) {
  return SafetyRoute{std::move(key), SafetyRouteHops{std::move(route)}};
}

bool is_safety_route_stub(const SafetyRoute& route) {
  return std::holds_alternative<SharedPrivateRoute>(route.hops.value);
}

namespace {

// Words enough for a hop's structs and keys, and for a peer info node; a
// larger message grows a segment and is copied into one.
constexpr unsigned kRouteLayerBaseWords = 64;
constexpr unsigned kRouteLayerPeerInfoWords = 192;

std::size_t route_layer_data_words(const RouteHopData& data) {
  return (data.blob.size() + data.nonce.bytes().size()) / sizeof(capnp::word) + 4;
}

unsigned route_layer_capped_words(std::size_t words) {
  return static_cast<unsigned>(std::min<std::size_t>(words, std::size_t{kFirstSegmentWords} * 64));
}

unsigned route_hop_words(const RouteHop& hop) {
  std::size_t words = kRouteLayerBaseWords;
  if (std::holds_alternative<SharedPeerInfo>(hop.node.value)) words += kRouteLayerPeerInfoWords;
  if (hop.next_hop) words += route_layer_data_words(*hop.next_hop);
  return route_layer_capped_words(words);
}

unsigned private_route_words(const PrivateRoute& route) {
  if (const auto* hop = std::get_if<RouteHop>(&route.hops.value))
    return route_layer_capped_words(std::size_t{route_hop_words(*hop)} + kRouteLayerBaseWords);
  if (const auto* data = std::get_if<RouteHopData>(&route.hops.value))
    return route_layer_capped_words(kRouteLayerBaseWords + route_layer_data_words(*data));
  return kRouteLayerBaseWords;
}

// The message filled by `fill` in the stream framing of one segment, with
// `tail_room` bytes reserved behind it (and `tag`, when given, appended).
// The first segment is sized for the message (not the coders' default
// 1024 words): a layer is built once per hop and route.
template <class Root, class F>
RPCResult<std::vector<uint8_t>> route_layer_bytes(F&& fill, unsigned first_segment_words, std::size_t tail_room,
                                                  std::optional<uint8_t> tag) {
  return wire_boundary([&]() -> RPCResult<std::vector<uint8_t>> {
    detail::FirstSegmentBuilder layer(first_segment_words);
    capnp::MallocMessageBuilder& builder = *layer;
    if (auto r = fill(builder.initRoot<Root>()); !r) return err(std::move(r.error()));
    std::vector<uint8_t> bytes = detail::single_segment_bytes(builder, tail_room + (tag ? 1 : 0));
    if (tag) bytes.push_back(*tag);
    return bytes;
  });
}

}  // namespace

RPCResult<std::vector<uint8_t>> private_hop_plaintext(const RouteHop& hop, std::size_t tail_room) {
  return route_layer_bytes<wire::RouteHop>([&](wire::RouteHop::Builder b) { return encode_route_hop(hop, b); },
                                           route_hop_words(hop), tail_room, std::nullopt);
}

RPCResult<std::vector<uint8_t>> safety_hop_plaintext(const RouteHop& next_hop, std::size_t tail_room) {
  return route_layer_bytes<wire::RouteHop>([&](wire::RouteHop::Builder b) { return encode_route_hop(next_hop, b); },
                                           route_hop_words(next_hop), tail_room, kSafetyHopTagRouteHop);
}

RPCResult<std::vector<uint8_t>> safety_hop_plaintext(const PrivateRoute& destination, std::size_t tail_room) {
  return route_layer_bytes<wire::PrivateRoute>(
      [&](wire::PrivateRoute::Builder b) { return encode_private_route(destination, b); },
      private_route_words(destination), tail_room, kSafetyHopTagPrivateRoute);
}

RPCResult<RouteHop> read_private_hop_plaintext(const OperationDecodeContext& context, std::span<const uint8_t> bytes) {
  return decode_message<wire::RouteHop>(bytes, [&](wire::RouteHop::Reader r) { return decode_route_hop(context, r); });
}

Result<SafetyHopContent, std::string> read_safety_hop_plaintext(const OperationDecodeContext& context,
                                                                std::span<const uint8_t> bytes) {
  if (bytes.empty()) return err(std::string("no bytes in blob"));
  const uint8_t tag = bytes.back();
  const std::span<const uint8_t> message_bytes = bytes.first(bytes.size() - 1);
  // A message is whole words, its segment table first; the reader alone
  // would take no bytes at all for an empty message.
  constexpr std::size_t kWord = sizeof(capnp::word);
  if (message_bytes.size() < kWord || message_bytes.size() % kWord != 0)
    return err(std::string("Failed to decode RPCMessageData from blob"));
  std::optional<detail::ReadMessage> message;
  try {
    message.emplace(message_bytes);
  } catch (const kj::Exception&) {
    return err(std::string("Failed to decode RPCMessageData from blob"));
  }
  // Readers are lazy: a bad root pointer shows when the root is taken, a
  // bad structure below it while decoding.
  const auto decode = [&]<class Root, class T>(auto&& decoder, const char* reader_failure,
                                               const char* decode_failure) -> Result<SafetyHopContent, std::string> {
    std::optional<typename Root::Reader> root;
    try {
      root = message->reader().getRoot<Root>();
    } catch (const kj::Exception&) {
      return err(std::string(reader_failure));
    }
    RPCResult<T> value = wire_boundary([&]() -> RPCResult<T> { return decoder(*root); });
    if (!value) return err(std::string(decode_failure));
    return SafetyHopContent(std::move(*value));
  };
  switch (tag) {
    case kSafetyHopTagRouteHop:
      return decode.template operator()<wire::RouteHop, RouteHop>(
          [&](wire::RouteHop::Reader r) { return decode_route_hop(context, r); },
          "failed to get route hop reader for blob", "failed to decode route hop");
    case kSafetyHopTagPrivateRoute:
      return decode.template operator()<wire::PrivateRoute, PrivateRoute>(
          [&](wire::PrivateRoute::Reader r) { return decode_private_route(context, r); },
          "failed to get private route reader for blob", "failed to decode private route");
    default: return err(std::string("invalid blob tag"));
  }
}

}  // namespace lumerk
