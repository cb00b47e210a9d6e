// The route store's side of safety route compilation: the standing of a
// compiled route kept for reuse, and what the layering reads of the chosen
// safety route set. Each runs under the content lock and then the cache
// lock, both released before any crypto work starts.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

RouteSpecStore::CompiledRouteStanding RouteSpecStore::check_compiled_route(const PublicKey& safety_key,
                                                                           const PublicKey& private_route_key,
                                                                           bool own_private_route, bool optimized,
                                                                           Sequencing sequencing) const {
  const Timestamp cur_ts = now();
  std::shared_lock content_lock(content_mutex_);
  std::shared_lock cache_lock(cache_mutex_);
  // Whether the allocated set owning the key can still carry the
  // sequencing, and whether it has been answered or tested.
  struct SetStanding {
    bool usable = false;
    bool tested = false;
  };
  const auto set_standing = [&](const PublicKey& key) -> SetStanding {
    const std::optional<RouteId> id = content_.id_for_key(key);
    if (!id || content_.detail(*id) == nullptr) return {};
    const SharedAllocatedRouteInfo info = cache_->allocated_route_info(*id);
    if (!info) return {};
    return info->stats.read([&](const RouteStats& s) {
      return SetStanding{s.usable_for_sequencing(info->dead.load(), info->orderings, sequencing),
                         s.latest_timestamp_in_map().has_value()};
    });
  };

  const SetStanding safety = set_standing(safety_key);
  if (!safety.usable) return {};
  if (own_private_route) {
    if (!set_standing(private_route_key).usable) return {};
  } else if (const std::optional<RouteId> remote = cache_->remote_route_id_for_key(private_route_key)) {
    const SharedRemotePrivateRouteInfo info = cache_->peek_remote_route(cur_ts, *remote);
    if (!info) return {};
    const bool dead = info->stats.read([](const RouteStats& s) { return s.dead_reason() != RouteDeadReason::NotDead; });
    if (dead) return {};
  }
  return {safety.tested == optimized, safety.tested};
}

APIResult<RouteSpecStore::SafetyRouteInfo> RouteSpecStore::safety_route_info(const RouteId& id,
                                                                             const PublicKey& key) const {
  std::shared_lock content_lock(content_mutex_);
  if (content_.detail(id) == nullptr) return err(LumerkAPIError::internal("safety route not in cache"));
  std::shared_lock cache_lock(cache_mutex_);
  const SharedAllocatedRouteInfo info = cache_->allocated_route_info(id);
  if (!info) return err(LumerkAPIError::internal("safety route not in cache"));
  APIResult<SecretKey> secret = info->get_secret_key(key);
  if (!secret) return err(std::move(secret.error()));
  // Registration refuses a set without hops.
  if (info->hop_node_refs.empty()) raise_fatal("allocated route set without hops: id=" + id.to_string());
  return SafetyRouteInfo{info->hop_node_refs, key, std::move(*secret)};
}

}  // namespace lumerk
