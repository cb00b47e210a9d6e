// The route store's side of private route assembly: what one route or one
// route set needs, read under the content lock and then the cache lock, both
// released before any crypto work starts.
#include <utility>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"

namespace lumerk {

namespace {

bool assembly_optimized(const AllocatedRouteInfo& info, std::optional<bool> optimize) {
  if (optimize) return *optimize;
  return info.stats.read([](const RouteStats& s) { return s.latest_timestamp_in_map().has_value(); });
}

}  // namespace

APIResult<RouteSpecStore::AssemblyInputs> RouteSpecStore::assembly_inputs_for_key(const PublicKey& key,
                                                                                  std::optional<bool> optimize) const {
  std::shared_lock content_lock(content_mutex_);
  const std::optional<RouteId> id = content_.id_for_key(key);
  if (!id) return err(LumerkAPIError::invalid_target("route key does not exist"));
  if (content_.detail(*id) == nullptr) return err(LumerkAPIError::internal("route id does not exist"));
  std::shared_lock cache_lock(cache_mutex_);
  const SharedAllocatedRouteInfo info = cache_->allocated_route_info(*id);
  if (!info) return err(LumerkAPIError::internal("route id does not exist"));
  const bool optimized = assembly_optimized(*info, optimize);
  APIResult<SecretKey> secret = info->get_secret_key(key);
  if (!secret) return err(std::move(secret.error()));
  return AssemblyInputs{key, std::move(*secret), info->hop_node_refs, optimized};
}

APIResult<std::vector<RouteSpecStore::AssemblyInputs>> RouteSpecStore::assembly_inputs_for_set(
    const RouteId& id, std::optional<bool> optimize) const {
  std::shared_lock content_lock(content_mutex_);
  if (content_.detail(id) == nullptr) return err(LumerkAPIError::invalid_target("route id does not exist"));
  std::shared_lock cache_lock(cache_mutex_);
  const SharedAllocatedRouteInfo info = cache_->allocated_route_info(id);
  if (!info) return err(LumerkAPIError::invalid_target("route id does not exist"));
  const bool optimized = assembly_optimized(*info, optimize);
  std::vector<AssemblyInputs> out;
  out.reserve(info->public_keys.size());
  for (const PublicKey& key : info->public_keys) {
    APIResult<SecretKey> secret = info->get_secret_key(key);
    if (!secret) return err(std::move(secret.error()));
    out.push_back(AssemblyInputs{key, std::move(*secret), info->hop_node_refs, optimized});
  }
  return out;
}

}  // namespace lumerk
