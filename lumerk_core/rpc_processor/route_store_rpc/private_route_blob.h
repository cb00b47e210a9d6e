// The private route blob: the byte string by which a node hands its
// private route set to others. One count byte (0 to 3), then that many
// private route messages back to back, each in the standard stream framing
// (the exporter writes single-segment ones). Bytes after the last counted
// message are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"

namespace lumerk {

// Private routes in a blob, at most.
inline constexpr std::size_t kMaxBlobRoutes = 3;

// The routes in list order. Internal "too many crypto kinds to encode blob"
// for 4 or more, and the coder's text when a route does not encode.
APIResult<std::vector<uint8_t>> export_private_route_blob(const std::vector<SharedPrivateRoute>& routes);

// The routes of a blob in blob order. InvalidArgument for an empty blob
// ("not deserializing empty private route blob", "blob") and a count of 4
// or more ("too many crypto kinds to decode blob", "blob[0]"); ParseError
// "failed to read blob: " or "failed to decode private route: " with the
// blob in hex. Each message is read with a traversal limit derived from the
// bytes left in the blob, so a small blob cannot make the reader walk far.
APIResult<std::vector<SharedPrivateRoute>> decode_private_route_blob(const OperationDecodeContext& context,
                                                                     std::span<const uint8_t> blob);

// The blob's routes, sorted by key, added to the store's remote route cache
// as one set; its id. Internal "no compatible crypto kinds in route" when
// no route has a supported kind, Generic "private route must have first
// hop" when a route's first hop is not in the clear. A refusal leaves the
// cache unchanged.
APIResult<RouteId> import_private_route_blob(RouteSpecStore& store, const OperationDecodeContext& context,
                                             std::span<const uint8_t> blob);

}  // namespace lumerk
