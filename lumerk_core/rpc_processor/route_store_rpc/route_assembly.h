// Private route assembly: an allocated route of this node turned into the
// wire route that other nodes send to. The route key and the first hop's
// peer info travel in the clear; every further hop is wrapped from the
// inside out, each layer encrypted for the node of its hop with the key
// agreement of that node's public key and the route's secret key.
//
// The look-ups run under the route store's locks (RouteSpecStore::
// assembly_inputs_for_key / _for_set); no lock is held while a layer is
// encrypted. Assembly keeps nothing: two assemblies of one route differ in
// every nonce and blob.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class RoutingTable;

// Where the layers' nonces come from; empty: the crypto system's random
// nonces. Tests fix them.
using RouteNonceSource = std::function<Nonce()>;

// What assembly reads besides the store.
struct RouteAssemblyParts {
  const RoutingTable& routing_table;
  // Its key-agreement cache answers each layer's agreement.
  const Crypto& crypto;
  RouteNonceSource nonces = {};
};

// The route `key`. `optimize` absent: the route set's statistics decide.
Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(const RouteSpecStore& store, RouteAssemblyParts parts,
                                                                PublicKey key, std::optional<bool> optimize);
// Every route of the set, in the set's key order; the first failure ends it.
Awaitable<APIResult<std::vector<SharedPrivateRoute>>> assemble_private_route_set(const RouteSpecStore& store,
                                                                                 RouteAssemblyParts parts, RouteId id,
                                                                                 std::optional<bool> optimize);
// The wrapping of one route from what the store handed out. Refuses a key
// of another kind than LMK0 (InvalidArgument "crypto not supported for
// route"), and with TryAgain "unable to assemble route until we have
// published peerinfo" while this node has no PublicInternet peer info. Every
// hop's node id, public key and peer info are read before the first layer is
// encrypted.
Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route_parts(RouteAssemblyParts parts,
                                                                      RouteSpecStore::AssemblyInputs inputs);

}  // namespace lumerk
