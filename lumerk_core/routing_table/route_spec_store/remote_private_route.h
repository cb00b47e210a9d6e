// A remote private route set as the route store caches it: the routes
// another node handed us (one per crypto kind), when the set was last used
// and which of our node infos it is known to have seen, the operations in
// flight over it and its live statistics.
//
// The routes themselves are the RPC coders' values; the store keeps them
// by reference and reads only their keys, which travel beside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/routing_table/route_spec_store/route_stats.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct PrivateRoute;
using SharedPrivateRoute = std::shared_ptr<const PrivateRoute>;

// A set not used for this long is treated as absent by every look-up.
inline constexpr TimestampDuration kRemoteRouteExpiryUs = 300'000'000;

// One route of a remote set with its public key.
struct RemoteRouteEntry {
  PublicKey key;
  SharedPrivateRoute route;
};

struct RemotePrivateRouteInfo {
  RemotePrivateRouteInfo(Timestamp cur_ts, std::vector<RemoteRouteEntry> routes);

  // In the order they were added (key order for a blob import).
  const std::vector<RemoteRouteEntry> routes;
  // The timestamp of our node info that the remote node saw over this set;
  // 0 for none.
  std::atomic<Timestamp> seen_node_info_ts{0};
  std::atomic<Timestamp> last_used_ts;
  std::atomic<uint64_t> in_use{0};
  // One count per route key, fixed at creation.
  std::map<PublicKey, std::atomic<uint64_t>> in_use_by_key;
  GuardedRouteStats stats;

  std::vector<PublicKey> public_keys() const;
  // The LMK0 route with the smallest key; null when the set has none.
  SharedPrivateRoute best_private_route() const;
  // The same with its key; none when the set has no LMK0 route.
  std::optional<RemoteRouteEntry> best_route_entry() const;
  // The route of `kind`; null when the set has none.
  SharedPrivateRoute private_route(CryptoKind kind) const;
  // Live at `cur_ts` (used less than 300 s before it): its last use
  // becomes `cur_ts`. An expired set is left as it is.
  bool touch(Timestamp cur_ts);
};
using SharedRemotePrivateRouteInfo = std::shared_ptr<RemotePrivateRouteInfo>;

// "[key,key]": the keys' text forms.
std::string route_key_list_text(const std::vector<PublicKey>& keys);

}  // namespace lumerk
