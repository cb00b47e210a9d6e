// The route store's remote private routes, its use guards, its statistics
// updates by key and the release of dead route sets.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"

namespace lumerk {

namespace {

constexpr std::string_view kRemoteRouteLog = "rtab";

// A key that is one of this node's own node ids (same kind, same bytes).
bool remote_key_is_own_node(const NodeIdGroup& own, const PublicKey& key) {
  for (const NodeId& id : own)
    if (id.kind() == key.kind() && std::ranges::equal(id.value().bytes(), key.value().bytes())) return true;
  return false;
}

void raise_use_counts(std::atomic<uint64_t>& in_use, std::map<PublicKey, std::atomic<uint64_t>>& by_key,
                      const PublicKey& key) {
  in_use.fetch_add(1);
  if (auto it = by_key.find(key); it != by_key.end()) it->second.fetch_add(1);
}

}  // namespace

uint64_t lower_use_count(std::atomic<uint64_t>& count) {
  uint64_t now = count.load();
  while (now != 0 && !count.compare_exchange_weak(now, now - 1)) {
  }
  return now == 0 ? 0 : now - 1;
}

std::string route_key_list_text(const std::vector<PublicKey>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ',';
    out += keys[i].to_string();
  }
  return out + "]";
}

// --- the remote record ---

RemotePrivateRouteInfo::RemotePrivateRouteInfo(Timestamp cur_ts, std::vector<RemoteRouteEntry> routes_in)
    : routes(std::move(routes_in)), last_used_ts(cur_ts), stats(RouteStats(cur_ts)) {
  for (const RemoteRouteEntry& r : routes) in_use_by_key[r.key] = 0;
}

std::vector<PublicKey> RemotePrivateRouteInfo::public_keys() const {
  std::vector<PublicKey> out;
  out.reserve(routes.size());
  for (const RemoteRouteEntry& r : routes) out.push_back(r.key);
  return out;
}

SharedPrivateRoute RemotePrivateRouteInfo::best_private_route() const {
  const RemoteRouteEntry* best = nullptr;
  for (const RemoteRouteEntry& r : routes)
    if (r.key.kind() == kCryptoKindLMK0 && (!best || r.key < best->key)) best = &r;
  return best ? best->route : nullptr;
}

SharedPrivateRoute RemotePrivateRouteInfo::private_route(CryptoKind kind) const {
  for (const RemoteRouteEntry& r : routes)
    if (r.key.kind() == kind) return r.route;
  return nullptr;
}

bool RemotePrivateRouteInfo::touch(Timestamp cur_ts) {
  const Timestamp last = last_used_ts.load();
  if (cur_ts >= last && cur_ts - last >= kRemoteRouteExpiryUs) return false;
  last_used_ts.store(cur_ts);
  return true;
}

// --- use guards ---

AllocatedRouteUse::AllocatedRouteUse(std::weak_ptr<RouteSpecStore> store, SharedAllocatedRouteInfo info, RouteId set_id,
                                     PublicKey route_key)
    : store_(std::move(store)), info_(std::move(info)), set_id_(std::move(set_id)), route_key_(std::move(route_key)) {
  raise();
}

AllocatedRouteUse::AllocatedRouteUse(const AllocatedRouteUse& other)
    : store_(other.store_), info_(other.info_), set_id_(other.set_id_), route_key_(other.route_key_) {
  raise();
}

AllocatedRouteUse::AllocatedRouteUse(AllocatedRouteUse&& other) noexcept
    : store_(std::move(other.store_)),
      info_(std::exchange(other.info_, nullptr)),
      set_id_(other.set_id_),
      route_key_(other.route_key_) {}

AllocatedRouteUse& AllocatedRouteUse::operator=(AllocatedRouteUse other) noexcept {
  std::swap(store_, other.store_);
  std::swap(info_, other.info_);
  std::swap(set_id_, other.set_id_);
  std::swap(route_key_, other.route_key_);
  return *this;
}

AllocatedRouteUse::~AllocatedRouteUse() { drop(); }

void AllocatedRouteUse::raise() const {
  if (info_) raise_use_counts(info_->in_use, info_->in_use_by_key, route_key_);
}

void AllocatedRouteUse::drop() {
  SharedAllocatedRouteInfo info = std::exchange(info_, nullptr);
  if (!info) return;
  if (auto it = info->in_use_by_key.find(route_key_); it != info->in_use_by_key.end()) lower_use_count(it->second);
  const uint64_t left = lower_use_count(info->in_use);
  if (!info->dead.load() || left != 0) return;
  for (const auto& [key, count] : info->in_use_by_key)
    if (count.load() != 0) return;
  std::shared_ptr<RouteSpecStore> store = store_.lock();
  if (!store) {
    core_log(log::Level::Error, kRemoteRouteLog, "", "no route store to release a dead route set");
    return;
  }
  // A set already released by another guard's end is simply not found.
  (void)store->release_allocated_route(set_id_);
}

std::vector<NodeId> AllocatedRouteUse::hop_node_ids() const {
  std::vector<NodeId> out;
  if (!info_) return out;
  const std::vector<NodeRef> hops = info_->hop_node_refs;
  std::unordered_set<NodeId> seen;
  seen.reserve(hops.size());
  for (const NodeRef& hop : hops) {
    NodeId id = hop.best_node_id();
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

std::string AllocatedRouteUse::debug_text() const {
  return "AllocatedRouteRef { set_id: " + set_id_.to_string() + ", route_key: " + route_key_.to_string() + " }";
}

RemoteRouteUse::RemoteRouteUse(SharedRemotePrivateRouteInfo info, RouteId set_id, PublicKey route_key)
    : info_(std::move(info)), set_id_(std::move(set_id)), route_key_(std::move(route_key)) {
  raise();
}

RemoteRouteUse::RemoteRouteUse(const RemoteRouteUse& other)
    : info_(other.info_), set_id_(other.set_id_), route_key_(other.route_key_) {
  raise();
}

RemoteRouteUse::RemoteRouteUse(RemoteRouteUse&& other) noexcept
    : info_(std::exchange(other.info_, nullptr)), set_id_(other.set_id_), route_key_(other.route_key_) {}

RemoteRouteUse& RemoteRouteUse::operator=(RemoteRouteUse other) noexcept {
  std::swap(info_, other.info_);
  std::swap(set_id_, other.set_id_);
  std::swap(route_key_, other.route_key_);
  return *this;
}

RemoteRouteUse::~RemoteRouteUse() { drop(); }

void RemoteRouteUse::raise() const {
  if (info_) raise_use_counts(info_->in_use, info_->in_use_by_key, route_key_);
}

void RemoteRouteUse::drop() {
  SharedRemotePrivateRouteInfo info = std::exchange(info_, nullptr);
  if (!info) return;
  if (auto it = info->in_use_by_key.find(route_key_); it != info->in_use_by_key.end()) lower_use_count(it->second);
  lower_use_count(info->in_use);
}

std::string RemoteRouteUse::debug_text() const {
  return "RemoteRouteRef { set_id: " + set_id_.to_string() + ", route_key: " + route_key_.to_string() + " }";
}

// --- the cache ---

SharedRemotePrivateRouteInfo RouteSpecStoreCache::use_remote_route(Timestamp cur_ts, const RouteId& id) {
  SharedRemotePrivateRouteInfo* info = remote_routes_.get(id);
  if (!info || !(*info)->touch(cur_ts)) return nullptr;
  return *info;
}

SharedRemotePrivateRouteInfo RouteSpecStoreCache::peek_remote_route(Timestamp cur_ts, const RouteId& id) const {
  const SharedRemotePrivateRouteInfo* info = remote_routes_.peek(id);
  if (!info || !(*info)->touch(cur_ts)) return nullptr;
  return *info;
}

void RouteSpecStoreCache::add_remote_route(Timestamp cur_ts, const RouteId& id, std::vector<RemoteRouteEntry> routes,
                                           const std::string& log_key) {
  if (use_remote_route(cur_ts, id)) return;
  auto info = std::make_shared<RemotePrivateRouteInfo>(cur_ts, std::move(routes));
  core_log(log::Level::Debug, kRemoteRouteLog, log_key, [&] {
    return "Adding remote route to cache: " + id.to_string() + ", keys=" + route_key_list_text(info->public_keys());
  });
  for (const RemoteRouteEntry& r : info->routes) remote_routes_by_key_.insert_or_assign(r.key, id);
  remote_routes_.insert(id, std::move(info));
  while (remote_routes_.size() > kRouteStoreCacheCapacity) {
    std::optional<std::pair<RouteId, SharedRemotePrivateRouteInfo>> evicted = remote_routes_.pop_lru();
    for (const RemoteRouteEntry& r : evicted->second->routes)
      if (auto it = remote_routes_by_key_.find(r.key);
          it != remote_routes_by_key_.end() && it->second == evicted->first)
        remote_routes_by_key_.erase(it);
    dead_remote_route_ids_.push_back(evicted->first);
  }
  if (!peek_remote_route(cur_ts, id))
    core_log(log::Level::Error, kRemoteRouteLog, log_key, "remote private route should exist");
}

SharedRemotePrivateRouteInfo RouteSpecStoreCache::remove_remote_route(const RouteId& id) {
  SharedRemotePrivateRouteInfo* found = remote_routes_.peek(id);
  if (!found) return nullptr;
  SharedRemotePrivateRouteInfo info = *found;
  remote_routes_.remove(id);
  for (const RemoteRouteEntry& r : info->routes)
    if (auto it = remote_routes_by_key_.find(r.key); it != remote_routes_by_key_.end() && it->second == id)
      remote_routes_by_key_.erase(it);
  dead_remote_route_ids_.push_back(id);
  return info;
}

std::optional<RouteId> RouteSpecStoreCache::remote_route_id_for_key(const PublicKey& key) const {
  auto it = remote_routes_by_key_.find(key);
  if (it == remote_routes_by_key_.end()) return std::nullopt;
  return it->second;
}

// --- the store ---

Timestamp RouteSpecStore::now() const { return outlets_.now ? outlets_.now() : raw_timestamp(); }

void RouteSpecStore::add_remote_route(Timestamp cur_ts, const RouteId& id, std::vector<RemoteRouteEntry> routes) {
  std::unique_lock lock(cache_mutex_);
  cache_->add_remote_route(cur_ts, id, std::move(routes), log_key_);
}

bool RouteSpecStore::is_remote_route(const RouteId& id) const {
  const Timestamp cur_ts = now();
  std::shared_lock lock(cache_mutex_);
  return cache_->peek_remote_route(cur_ts, id) != nullptr;
}

bool RouteSpecStore::release_route(const RouteId& id) {
  if (!is_remote_route(id)) return release_allocated_route(id);
  SharedRemotePrivateRouteInfo info;
  {
    std::unique_lock lock(cache_mutex_);
    info = cache_->remove_remote_route(id);
    if (!info) return false;
    core_log(log::Level::Debug, kRemoteRouteLog, log_key_, [&] {
      return "removing remote route from cache " + id.to_string() +
             ": keys=" + route_key_list_text(info->public_keys());
    });
  }
  return true;
}

SharedPrivateRoute RouteSpecStore::best_remote_private_route(const RouteId& id) {
  const Timestamp cur_ts = now();
  std::unique_lock lock(cache_mutex_);
  SharedRemotePrivateRouteInfo info = cache_->use_remote_route(cur_ts, id);
  return info ? info->best_private_route() : nullptr;
}

std::optional<RouteId> RouteSpecStore::remote_route_id_for_key(const PublicKey& key) const {
  std::shared_lock lock(cache_mutex_);
  return cache_->remote_route_id_for_key(key);
}

bool RouteSpecStore::remote_route_has_seen_peer_info(const PublicKey& key, const SharedPeerInfo& own_peer_info) const {
  const Timestamp cur_ts = now();
  std::shared_lock lock(cache_mutex_);
  if (cache_->allocated_route_id_for_key(key)) return true;
  std::optional<RouteId> id = cache_->remote_route_id_for_key(key);
  if (!id) return false;
  SharedRemotePrivateRouteInfo info = cache_->peek_remote_route(cur_ts, *id);
  if (!info || !own_peer_info) return false;
  const Timestamp seen = info->seen_node_info_ts.load();
  return seen != 0 && seen == own_peer_info->node_info().timestamp();
}

void RouteSpecStore::reset_after_node_info_change() {
  core_log(log::Level::Debug, kRemoteRouteLog, log_key_, "route cache invalidated due to local node info change");
  std::shared_lock lock(cache_mutex_);
  cache_->for_each_route(
      [](const RouteId&, AllocatedRouteInfo& info) {
        if (!info.published.exchange(false)) return;
        info.stats.write([](RouteStats& s) { s.reset_answer_stats(); });
      },
      [](const RouteId&, RemotePrivateRouteInfo& info) {
        info.stats.write([](RouteStats& s) { s.reset_answer_stats(); });
      });
}

void RouteSpecStore::with_allocated_route_stats_mut(const PublicKey& key, const RouteStatsUpdate& update) const {
  if (outlets_.own_node_ids && remote_key_is_own_node(outlets_.own_node_ids(), key)) return;
  std::shared_lock lock(cache_mutex_);
  std::optional<RouteId> id = cache_->allocated_route_id_for_key(key);
  SharedAllocatedRouteInfo info = id ? cache_->allocated_route_info(*id) : nullptr;
  if (!info) return;
  APIResult<void> done = info->stats.write([&](RouteStats& s) { return update(s); });
  if (!done)
    core_log(log::Level::Error, kRemoteRouteLog, log_key_, [&] {
      return "Error updating route stats for allocated route " + key.to_string() + ": " + done.error().to_string();
    });
}

void RouteSpecStore::with_remote_route_stats_mut(Timestamp cur_ts, const PublicKey& key,
                                                 const RouteStatsUpdate& update) const {
  if (outlets_.own_node_ids && remote_key_is_own_node(outlets_.own_node_ids(), key)) return;
  std::shared_lock lock(cache_mutex_);
  std::optional<RouteId> id = cache_->remote_route_id_for_key(key);
  SharedRemotePrivateRouteInfo info = id ? cache_->peek_remote_route(cur_ts, *id) : nullptr;
  if (!info) return;
  APIResult<void> done = info->stats.write([&](RouteStats& s) { return update(s); });
  if (!done)
    core_log(log::Level::Error, kRemoteRouteLog, log_key_, [&] {
      return "Error updating route stats for remote route " + key.to_string() + ": " + done.error().to_string();
    });
}

std::optional<AllocatedRouteUse> RouteSpecStore::acquire_allocated_route_use(const PublicKey& key) const {
  std::shared_lock lock(cache_mutex_);
  std::optional<RouteId> id = cache_->allocated_route_id_for_key(key);
  SharedAllocatedRouteInfo info = id ? cache_->allocated_route_info(*id) : nullptr;
  if (!info) return std::nullopt;
  return AllocatedRouteUse(std::const_pointer_cast<RouteSpecStore>(weak_from_this().lock()), std::move(info), *id, key);
}

std::optional<RemoteRouteUse> RouteSpecStore::acquire_remote_route_use(const PublicKey& key) const {
  const Timestamp cur_ts = now();
  std::shared_lock lock(cache_mutex_);
  std::optional<RouteId> id = cache_->remote_route_id_for_key(key);
  SharedRemotePrivateRouteInfo info = id ? cache_->peek_remote_route(cur_ts, *id) : nullptr;
  if (!info) return std::nullopt;
  return RemoteRouteUse(std::move(info), *id, key);
}

void RouteHopFailures::record(const std::vector<NodeId>& ids, Timestamp ts) {
  std::erase_if(last_failed_,
                [&](const auto& entry) { return entry.second <= ts && ts - entry.second >= kRouteHopFailureMemoryUs; });
  for (const NodeId& id : ids) {
    if (auto it = last_failed_.find(id); it != last_failed_.end()) {
      it->second = std::max(it->second, ts);
      continue;
    }
    if (last_failed_.size() >= kRouteHopFailureCapacity)
      last_failed_.erase(std::min_element(last_failed_.begin(), last_failed_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
    last_failed_.emplace(id, ts);
  }
}

bool RouteHopFailures::failed_recently(const NodeIdGroup& ids, Timestamp now) const {
  return std::any_of(ids.begin(), ids.end(), [&](const NodeId& id) {
    auto it = last_failed_.find(id);
    return it != last_failed_.end() && (it->second > now || now - it->second < kRouteHopFailureMemoryUs);
  });
}

void RouteSpecStore::record_route_test_failure(const std::vector<NodeRef>& hops, Timestamp ts) {
  std::vector<NodeId> ids;
  for (const NodeRef& hop : hops)
    for (const NodeId& id : hop.node_ids()) ids.push_back(id);
  if (ids.empty()) return;
  std::unique_lock lock(cache_mutex_);
  cache_->hop_failures().record(ids, ts);
}

void RouteSpecStore::forget_route_test_failures() {
  std::unique_lock lock(cache_mutex_);
  cache_->hop_failures().clear();
}

void RouteSpecStore::mark_dead_routes(const PublicKey& key) {
  std::optional<RouteId> release;
  {
    std::shared_lock lock(cache_mutex_);
    std::optional<RouteId> id = cache_->allocated_route_id_for_key(key);
    SharedAllocatedRouteInfo info = id ? cache_->allocated_route_info(*id) : nullptr;
    if (!info) return;
    const bool dead = info->stats.read([&](const RouteStats& s) { return s.is_dead(info->orderings); });
    // Only one caller wins the mark, and only it logs.
    if (!dead || info->dead.exchange(true)) return;
    core_log(log::Level::Debug, kRemoteRouteLog, log_key_,
             [&] { return "Marking dead route for release: " + key.to_string(); });
    if (info->in_use.load() != 0) return;
    for (const auto& [k, count] : info->in_use_by_key)
      if (count.load() != 0) return;
    release = *id;
  }
  (void)release_allocated_route(*release);
}

}  // namespace lumerk
