#include "lumerk_core/rpc_processor/route_store_rpc/private_route_blob.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

APIResult<std::vector<uint8_t>> export_private_route_blob(const std::vector<SharedPrivateRoute>& routes) {
  if (routes.size() > kMaxBlobRoutes) return err(LumerkAPIError::internal("too many crypto kinds to encode blob"));
  std::vector<uint8_t> out{static_cast<uint8_t>(routes.size())};
  for (const SharedPrivateRoute& route : routes) {
    RPCResult<std::vector<uint8_t>> message = wire_boundary([&]() -> RPCResult<std::vector<uint8_t>> {
      capnp::MallocMessageBuilder builder;
      if (auto encoded = encode_private_route(*route, builder.initRoot<wire::PrivateRoute>()); !encoded)
        return err(std::move(encoded.error()));
      return detail::single_segment_bytes(builder);
    });
    if (!message) return err(LumerkAPIError::internal(message.error().message()));
    out.insert(out.end(), message->begin(), message->end());
  }
  return out;
}

APIResult<std::vector<SharedPrivateRoute>> decode_private_route_blob(const OperationDecodeContext& context,
                                                                     std::span<const uint8_t> blob) {
  if (blob.empty())
    return err(LumerkAPIError::invalid_argument("not deserializing empty private route blob", "blob", std::string()));
  const std::size_t count = blob[0];
  if (count > kMaxBlobRoutes)
    return err(
        LumerkAPIError::invalid_argument("too many crypto kinds to decode blob", "blob[0]", std::to_string(count)));

  // The messages after the count, copied to aligned words (a trailing
  // partial word belongs to no message).
  const std::span<const uint8_t> rest = blob.subspan(1);
  constexpr std::size_t kWord = sizeof(capnp::word);
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(rest.size() / kWord);
  if (words.size() != 0) std::memcpy(words.begin(), rest.data(), words.size() * kWord);

  std::vector<SharedPrivateRoute> routes;
  kj::ArrayPtr<const capnp::word> left(words.begin(), words.size());
  for (std::size_t i = 0; i < count; ++i) {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = traversal_limit_words(left.size() * kWord);
    options.nestingLimit = kNestingLimit;
    // The library reads no bytes at all as an empty message; here a
    // counted message is missing.
    if (left.size() == 0)
      return err(LumerkAPIError::parse_error("failed to read blob: Message ends prematurely in segment table.", blob));
    std::optional<capnp::FlatArrayMessageReader> reader;
    try {
      reader.emplace(left, options);
    } catch (const kj::Exception& e) {
      return err(LumerkAPIError::parse_error("failed to read blob: " + std::string(e.getDescription().cStr()), blob));
    }
    std::optional<wire::PrivateRoute::Reader> root;
    try {
      root = reader->getRoot<wire::PrivateRoute>();
    } catch (const kj::Exception& e) {
      return err(LumerkAPIError::internal(std::string(e.getDescription().cStr())));
    }
    RPCResult<PrivateRoute> route = wire_boundary([&] { return decode_private_route(context, *root); });
    if (!route)
      return err(LumerkAPIError::parse_error("failed to decode private route: " + route.error().message(), blob));
    routes.push_back(std::make_shared<const PrivateRoute>(std::move(*route)));
    const capnp::word* end = reader->getEnd();
    left = kj::ArrayPtr<const capnp::word>(end, left.end());
  }
  return routes;
}

APIResult<RouteId> import_private_route_blob(RouteSpecStore& store, const OperationDecodeContext& context,
                                             std::span<const uint8_t> blob) {
  const Timestamp cur_ts = store.now();
  APIResult<std::vector<SharedPrivateRoute>> routes = decode_private_route_blob(context, blob);
  if (!routes) return err(std::move(routes.error()));
  std::sort(routes->begin(), routes->end(),
            [](const SharedPrivateRoute& a, const SharedPrivateRoute& b) { return a->public_key < b->public_key; });
  std::vector<PublicKey> keys;
  for (const SharedPrivateRoute& r : *routes) keys.push_back(r->public_key);
  APIResult<RouteId> id = route_id_for_keys(keys);
  if (!id) return id;
  for (const SharedPrivateRoute& r : *routes)
    if (!std::holds_alternative<RouteHop>(r->hops.value))
      return err(LumerkAPIError::generic("private route must have first hop"));
  std::vector<RemoteRouteEntry> entries;
  for (SharedPrivateRoute& r : *routes) entries.push_back(RemoteRouteEntry{r->public_key, std::move(r)});
  store.add_remote_route(cur_ts, *id, std::move(entries));
  return id;
}

}  // namespace lumerk
