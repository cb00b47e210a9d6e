// Safety route compilation: the safety route this node puts in front of an
// operation sent to a private route, with the secret the operation is
// encrypted under and the node the route statement goes to.
//
// Unsafe: a stub. This node's own key stands in for a safety route, which
// leads straight into the private route without its first hop, and the
// statement goes to that first hop.
// Safe: one of this node's route sets (the destination's own set when the
// spec prefers it, the set of the requested safety route key, else the
// store's selection) wraps the destination's whole private route in one
// layer per safety hop, from the last hop to the first; each layer is
// encrypted for its hop's node with the key agreement of the node's key and
// the set's secret, and ends in a tag byte (1 before the private route, 0
// before the next hop).
//
// Compiled safe routes are kept in a least-recently-used cache of 1024,
// keyed by everything that decides the result and checked against the
// store at every hit. A hit that holds is served at once, without the key's
// lock; a miss or a route that no longer holds takes the key's tag lock,
// looks again and builds, so a route is built at most once at a time per
// key (the lock held from the second look-up to the insert, across every
// wait of the compilation).
// Stub routes are never kept: they name no route set, so no check would
// pass them and each would push a valid route out. The cache's map is
// guarded by its own short mutex; the store's locks are taken for reading
// in short sections, never across a wait.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_assembly.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_tools/async_keyed_cache.h"

namespace lumerk {

class RoutingTable;

inline constexpr std::size_t kCompiledRouteCacheCapacity = 1024;

struct SafetyRouteCompileRequest {
  // One of this node's route keys that must serve as the safety route;
  // absent: the store chooses.
  std::optional<PublicKey> safety_route_key;
  SharedPrivateRoute private_route;
  SafetySelection safety_selection;
};

// What a compiled route is cached under: the safety route key, the private
// route's key and the selection, with their hash worked out once. A hit
// builds one key and looks it up; only a miss copies it into the tag lock
// and the map.
class CompiledRouteKey {
 public:
  struct Fields {
    std::optional<PublicKey> safety_route_key;
    PublicKey private_route_key;
    SafetySelection safety_selection;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit CompiledRouteKey(Fields fields);

  const Fields& fields() const { return fields_; }
  std::size_t hash() const { return hash_; }
  friend bool operator==(const CompiledRouteKey& a, const CompiledRouteKey& b) {
    return a.hash_ == b.hash_ && a.fields_ == b.fields_;
  }

 private:
  Fields fields_;
  std::size_t hash_ = 0;
};
struct CompiledRouteKeyHash {
  std::size_t operator()(const CompiledRouteKey& key) const { return key.hash(); }
};

// What compilation reads besides the store.
struct SafetyRouteCompileParts {
  std::shared_ptr<const RoutingTable> routing_table;
  std::shared_ptr<const Crypto> crypto;
  // The allocation's neighbours, asked for only when a safety route has to
  // be selected.
  std::function<RouteAllocationContext()> allocation_context;
  // Empty: the crypto system's random nonces. Tests fix them.
  RouteNonceSource nonces = {};
};

class SafetyRouteCompiler {
 public:
  explicit SafetyRouteCompiler(std::size_t capacity = kCompiledRouteCacheCapacity) : cache_(capacity) {}

  // The cached route while it still holds, else a fresh one. Failures keep
  // nothing: Generic "crypto not supported for route" for a private route
  // of another kind than LMK0 and "compiled private route should have first
  // hop" for one without its first hop in the clear; Unsafe: "can't reach
  // private route any more" when the first hop is unknown; Safe: TryAgain
  // "safety route id missing, try again later" when the safety route key is
  // no route of ours, the selection's and allocation's errors unchanged,
  // the hops' InvalidArgument "no hop node id/public key/peer info for
  // route hop", and Internal for a failed key agreement or encryption.
  Awaitable<APIResult<SharedCompiledRoute>> compile(std::shared_ptr<RouteSpecStore> store,
                                                    SafetyRouteCompileParts parts, SafetyRouteCompileRequest request);

  std::size_t cached_count() const { return cache_.len(); }

 private:
  AsyncKeyedCache<CompiledRouteKey, SharedCompiledRoute, CompiledRouteKeyHash> cache_;
};

}  // namespace lumerk
