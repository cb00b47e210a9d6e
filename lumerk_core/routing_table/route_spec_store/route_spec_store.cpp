#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"

#include <blake3.h>

#include <algorithm>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/route_hop_data.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kRouteStoreLog = "rtab";
constexpr std::string_view kRouteStoreDriftLog = "rtab::route";
constexpr uint32_t kRouteStoreColumn = 0;

std::span<const uint8_t> route_store_content_key() {
  return {reinterpret_cast<const uint8_t*>(kRouteSpecStoreContentKey.data()), kRouteSpecStoreContentKey.size()};
}

std::string route_store_key_list(const std::vector<PublicKey>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ',';
    out += keys[i].to_string();
  }
  return out + "]";
}

// Lowers a count, dropping it at zero; false when it was not there.
template <class Map, class Key>
bool route_store_decrement(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  if (--it->second == 0) map.erase(it);
  return true;
}

// The stored document; nothing stored reads as empty content.
Awaitable<APIResult<RouteSpecStoreContentData>> read_route_store_content(std::shared_ptr<TableStore> table_store) {
  auto opening = table_store->open(std::string(kRouteSpecStoreTableName), 1);
  APIResult<TableDB> db = co_await std::move(opening);
  if (!db) co_return err(std::move(db.error()));
  auto reading = db->load(kRouteStoreColumn, route_store_content_key());
  auto stored = co_await std::move(reading);
  if (!stored) co_return err(std::move(stored.error()));
  if (!*stored) co_return RouteSpecStoreContentData{};
  const ByteBuffer& bytes = **stored;
  co_return route_spec_store_content_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

APIResult<RouteId> route_id_for_keys(std::vector<PublicKey> keys) {
  std::sort(keys.begin(), keys.end());
  const bool supported = !keys.empty() && std::find(kValidCryptoKinds.begin(), kValidCryptoKinds.end(),
                                                    keys.front().kind()) != kValidCryptoKinds.end();
  if (!supported) return err(LumerkAPIError::internal("no compatible crypto kinds in route"));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (const PublicKey& key : keys) blake3_hasher_update(&hasher, key.bytes().data(), key.bytes().size());
  std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return RouteId(keys.front().kind(), BareRouteId(digest));
}

std::optional<std::vector<uint8_t>> compute_hop_cache_key(CryptoKind kind, const std::vector<NodeRef>& hops) {
  std::vector<uint8_t> out;
  for (const NodeRef& hop : hops) {
    std::optional<NodeId> id = hop.node_ids().typed_group_get(kind);
    if (!id) return std::nullopt;
    out.insert(out.end(), id->bytes().begin(), id->bytes().end());
  }
  return out;
}

APIResult<SecretKey> AllocatedRouteInfo::get_secret_key(const PublicKey& key) const {
  return route_set_secret_key(RouteSetKeys{public_keys, secret_keys}, key);
}

// --- content ---

void RouteSpecStoreContent::insert_detail(const RouteId& id, RouteSetSpecDetail detail, const std::string& log_key) {
  if (data_.details.contains(id))
    core_log(log::Level::Error, kRouteStoreLog, log_key,
             [&] { return "route set detail already exists, overwriting: " + id.to_string(); });
  for (const auto& [key, route] : detail.route_set()) data_.id_by_key.insert_or_assign(key, id);
  data_.details.insert_or_assign(id, std::move(detail));
}

std::optional<RouteSetSpecDetail> RouteSpecStoreContent::take_detail(const RouteId& id) {
  auto it = data_.details.find(id);
  if (it == data_.details.end()) return std::nullopt;
  RouteSetSpecDetail detail = std::move(it->second);
  data_.details.erase(it);
  for (const auto& [key, route] : detail.route_set())
    if (data_.id_by_key.erase(key) == 0)
      raise_fatal("route set key missing from id_by_key: key=" + key.to_string() + ", id=" + id.to_string());
  return detail;
}

std::optional<RouteId> RouteSpecStoreContent::id_for_key(const PublicKey& key) const {
  auto it = data_.id_by_key.find(key);
  if (it == data_.id_by_key.end()) return std::nullopt;
  return it->second;
}

const RouteSetSpecDetail* RouteSpecStoreContent::detail(const RouteId& id) const {
  auto it = data_.details.find(id);
  return it == data_.details.end() ? nullptr : &it->second;
}

// --- cache ---

APIResult<void> RouteSpecStoreCache::register_allocated_route(const RouteId& id, const RouteSetSpecDetail& detail,
                                                              std::vector<NodeRef> hop_node_refs) {
  RouteSetKeys keys;  // the set's, checked before anything changes
  for (const auto& [key, route] : detail.route_set()) {
    keys.public_keys.push_back(key);
    keys.secret_keys.push_back(route.secret_key);
  }
  if (keys.public_keys.empty())
    return err(LumerkAPIError::internal("route set keys should not be empty: id=" + id.to_string()));
  for (std::size_t i = 0; i < keys.public_keys.size(); ++i)
    if (keys.public_keys[i].kind() != keys.secret_keys[i].kind())
      return err(LumerkAPIError::internal("route set secrets should have the same kinds as route set keys: id=" +
                                          id.to_string()));
  if (hop_node_refs.empty())
    return err(LumerkAPIError::internal("hop node refs should not be empty: id=" + id.to_string()));
  for (const PublicKey& key : keys.public_keys)
    if (allocated_routes_by_key_.contains(key))
      return err(LumerkAPIError::internal("route with duplicate public key: key=" + key.to_string() +
                                          ", id=" + id.to_string()));
  auto hop_cache_key = compute_hop_cache_key(keys.public_keys.front().kind(), hop_node_refs);
  if (!hop_cache_key)
    return err(LumerkAPIError::internal("route hop has no node id of the route's crypto kind: id=" + id.to_string()));

  auto info = std::make_shared<AllocatedRouteInfo>();
  for (const PublicKey& key : keys.public_keys) info->in_use_by_key[key] = 0;
  info->public_keys = std::move(keys.public_keys);
  info->secret_keys = std::move(keys.secret_keys);
  for (const NodeRef& hop : hop_node_refs) {
    const NodeIdGroup ids = hop.node_ids();
    info->hop_node_ids.emplace_back(ids.begin(), ids.end());
  }
  info->hop_node_refs = std::move(hop_node_refs);
  info->hop_cache_key = std::move(*hop_cache_key);
  info->stats.write([&](RouteStats& s) { s = detail.live_stats(); });
  info->automatic = detail.automatic();
  info->stability = detail.stability();
  info->directions = detail.directions();
  info->orderings = detail.orderings();

  hop_cache_[info->hop_cache_key] += 1;
  for (const PublicKey& key : info->public_keys) allocated_routes_by_key_.insert_or_assign(key, id);
  for (std::size_t i = 0; i < info->hop_node_ids.size(); ++i) {
    for (const NodeId& node : info->hop_node_ids[i]) {
      used_nodes_[node] += 1;
      if (i + 1 == info->hop_node_ids.size()) used_end_nodes_[node] += 1;
    }
  }
  allocated_route_infos_.insert_or_assign(id, std::move(info));
  return {};
}

SharedAllocatedRouteInfo RouteSpecStoreCache::unregister_allocated_route(const RouteId& id,
                                                                         const std::string& log_key) {
  auto it = allocated_route_infos_.find(id);
  if (it == allocated_route_infos_.end()) return nullptr;
  SharedAllocatedRouteInfo info = std::move(it->second);
  allocated_route_infos_.erase(it);
  for (const PublicKey& key : info->public_keys)
    if (allocated_routes_by_key_.erase(key) == 0)
      core_log(log::Level::Error, kRouteStoreDriftLog, log_key, [&] {
        return "allocated_routes_by_key should have contained key: key=" + key.to_string() + ", id=" + id.to_string();
      });
  if (!route_store_decrement(hop_cache_, info->hop_cache_key))
    core_log(log::Level::Error, kRouteStoreDriftLog, log_key,
             [&] { return "hop cache should have contained cache key: id=" + id.to_string(); });
  for (std::size_t i = 0; i < info->hop_node_ids.size(); ++i) {
    for (const NodeId& node : info->hop_node_ids[i]) {
      if (i + 1 == info->hop_node_ids.size() && !route_store_decrement(used_end_nodes_, node))
        core_log(log::Level::Error, kRouteStoreDriftLog, log_key,
                 [] { return std::string("used_end_nodes cache should have contained hop"); });
      if (!route_store_decrement(used_nodes_, node))
        core_log(log::Level::Error, kRouteStoreDriftLog, log_key,
                 [] { return std::string("used_nodes cache should have contained hop"); });
    }
  }
  return info;
}

SharedAllocatedRouteInfo RouteSpecStoreCache::allocated_route_info(const RouteId& id) const {
  auto it = allocated_route_infos_.find(id);
  return it == allocated_route_infos_.end() ? nullptr : it->second;
}

std::optional<RouteId> RouteSpecStoreCache::allocated_route_id_for_key(const PublicKey& key) const {
  auto it = allocated_routes_by_key_.find(key);
  if (it == allocated_routes_by_key_.end()) return std::nullopt;
  return it->second;
}

uint64_t RouteSpecStoreCache::hop_cache_count(const std::vector<uint8_t>& key) const {
  auto it = hop_cache_.find(key);
  return it == hop_cache_.end() ? 0 : it->second;
}

uint64_t RouteSpecStoreCache::used_node_count(const std::vector<NodeId>& ids) const {
  uint64_t n = 0;
  for (const NodeId& id : ids)
    if (auto it = used_nodes_.find(id); it != used_nodes_.end()) n += it->second;
  return n;
}

uint64_t RouteSpecStoreCache::used_end_node_count(const std::vector<NodeId>& ids) const {
  uint64_t n = 0;
  for (const NodeId& id : ids)
    if (auto it = used_end_nodes_.find(id); it != used_end_nodes_.end()) n += it->second;
  return n;
}

std::vector<RouteId> RouteSpecStoreCache::allocated_route_ids() const {
  std::vector<RouteId> out;
  out.reserve(allocated_route_infos_.size());
  for (const auto& [id, info] : allocated_route_infos_) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<std::vector<RouteId>, std::vector<RouteId>> RouteSpecStoreCache::take_dead_routes() {
  return {std::exchange(dead_route_ids_, {}), std::exchange(dead_remote_route_ids_, {})};
}

// --- store ---

RouteSpecStore::RouteSpecStore(std::string log_key, RouteSpecStoreOutlets outlets, RouteHopCounts hop_counts)
    : log_key_(std::move(log_key)),
      outlets_(std::move(outlets)),
      hop_counts_(hop_counts),
      cache_(std::make_unique<RouteSpecStoreCache>()),
      allocation_lock_(std::make_shared<AsyncMutex<std::monostate>>()) {}

void RouteSpecStore::post_event(RouteAllocationEvent event) const {
  if (!outlets_.post_allocation_event) return;
  std::optional<std::string> refused = outlets_.post_allocation_event(std::move(event));
  if (refused)
    core_log(log::Level::Warn, kRouteStoreLog, log_key_,
             [&] { return "failed to post RouteAllocationEvent: " + *refused; });
}

Awaitable<void> RouteSpecStore::load(std::shared_ptr<TableStore> table_store, const RoutingTable& routing_table) {
  core_log(log::Level::Debug, kRouteStoreLog, log_key_, "starting route spec store init");
  auto reading = read_route_store_content(std::move(table_store));
  APIResult<RouteSpecStoreContentData> data = co_await std::move(reading);
  if (!data) {
    core_log(log::Level::Debug, kRouteStoreLog, log_key_,
             [&] { return "Error loading route spec store: " + data.error().to_string() + ". Resetting."; });
    reset();
    core_log(log::Level::Debug, kRouteStoreLog, log_key_, "finished route spec store init");
    co_return;
  }

  RouteSpecStoreContent content(std::move(*data));
  auto cache = std::make_unique<RouteSpecStoreCache>();
  std::vector<RouteId> dead;
  for (const auto& [id, detail] : content.data().details) {
    std::optional<std::vector<NodeRef>> hops = detail.hop_node_refs(routing_table);
    if (!hops) {
      dead.push_back(id);
      continue;
    }
    auto registered = cache->register_allocated_route(id, detail, std::move(*hops));
    if (!registered) {
      core_log(log::Level::Error, kRouteStoreLog, log_key_,
               [&] { return "Error adding allocated route: " + registered.error().to_string(); });
      dead.push_back(id);
    }
  }
  for (const RouteId& id : dead) (void)content.take_detail(id);
  {
    std::unique_lock content_lock(content_mutex_);
    content_ = std::move(content);
    std::unique_lock cache_lock(cache_mutex_);
    cache_ = std::move(cache);
  }
  core_log(log::Level::Debug, kRouteStoreLog, log_key_, "finished route spec store init");
}

std::string RouteSpecStore::content_json() const {
  std::shared_lock lock(content_mutex_);
  return route_spec_store_content_to_json(content_.data());
}

Awaitable<APIResult<void>> RouteSpecStore::save(std::shared_ptr<TableStore> table_store) const {
  const std::string text = content_json();
  auto opening = table_store->open(std::string(kRouteSpecStoreTableName), 1);
  APIResult<TableDB> db = co_await std::move(opening);
  APIResult<void> result = db ? APIResult<void>{} : APIResult<void>(err(std::move(db.error())));
  if (db) {
    auto storing = db->store(kRouteStoreColumn, route_store_content_key(),
                             std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    result = co_await std::move(storing);
  }
  if (!result)
    core_log(log::Level::Error, kRouteStoreLog, log_key_,
             [&] { return "couldn't save route spec store: " + result.error().to_string(); });
  co_return result;
}

void RouteSpecStore::reset() {
  std::unique_lock content_lock(content_mutex_);
  content_.clear();
  std::unique_lock cache_lock(cache_mutex_);
  cache_ = std::make_unique<RouteSpecStoreCache>();
}

APIResult<void> RouteSpecStore::add_allocated_route(const RouteId& id, RouteSetSpecDetail detail,
                                                    std::vector<NodeRef> hop_node_refs) {
  {
    std::unique_lock content_lock(content_mutex_);
    std::unique_lock cache_lock(cache_mutex_);
    auto registered = cache_->register_allocated_route(id, detail, std::move(hop_node_refs));
    if (!registered) return registered;
    content_.insert_detail(id, std::move(detail), log_key_);
  }
  post_event(RouteAllocationEvent{{id}, {}});
  return {};
}

bool RouteSpecStore::release_allocated_route(const RouteId& id) { return release_allocated_set(id, true); }

bool RouteSpecStore::release_unreported_route(const RouteId& id) { return release_allocated_set(id, false); }

bool RouteSpecStore::release_allocated_set(const RouteId& id, bool report_dead) {
  SharedAllocatedRouteInfo info;
  {
    std::unique_lock content_lock(content_mutex_);
    std::unique_lock cache_lock(cache_mutex_);
    std::optional<RouteSetSpecDetail> detail = content_.take_detail(id);
    if (!detail) return false;
    core_log(log::Level::Debug, kRouteStoreLog, log_key_, [&] {
      return "releasing allocated route " + id.to_string() + ": keys=" + route_store_key_list(detail->public_keys());
    });
    info = cache_->unregister_allocated_route(id, log_key_);
    if (!info)
      core_log(log::Level::Error, kRouteStoreLog, log_key_,
               [] { return std::string("hop cache should have contained cache key"); });
    else if (report_dead && !detail->automatic())
      cache_->add_dead_route(id);
  }
  // The hop references go with the last holder of the record, outside the
  // locks.
  info.reset();
  post_event(RouteAllocationEvent{{}, {id}});
  return true;
}

std::optional<RouteId> RouteSpecStore::route_id_for_key(const PublicKey& key) const {
  std::shared_lock content_lock(content_mutex_);
  if (std::optional<RouteId> id = content_.id_for_key(key)) return id;
  std::shared_lock cache_lock(cache_mutex_);
  return cache_->remote_route_id_for_key(key);
}

SharedAllocatedRouteInfo RouteSpecStore::allocated_route_info(const RouteId& id) const {
  std::shared_lock lock(cache_mutex_);
  return cache_->allocated_route_info(id);
}

std::optional<RouteId> RouteSpecStore::allocated_route_id_for_key(const PublicKey& key) const {
  std::shared_lock lock(cache_mutex_);
  return cache_->allocated_route_id_for_key(key);
}

std::optional<AllocatedRouteView> RouteSpecStore::get_allocated_route_view(const RouteId& id) const {
  std::shared_lock lock(cache_mutex_);
  SharedAllocatedRouteInfo info = cache_->allocated_route_info(id);
  if (!info || info->public_keys.empty()) return std::nullopt;
  return AllocatedRouteView{info->hop_node_refs, info->public_keys.front(), info->orderings};
}

APIResult<void> RouteSpecStore::set_route_published(const RouteId& id, bool published) const {
  std::shared_lock lock(cache_mutex_);
  SharedAllocatedRouteInfo info = cache_->allocated_route_info(id);
  if (!info) return err(LumerkAPIError::invalid_target("route does not exist"));
  info->published.store(published);
  return {};
}

void RouteSpecStore::report_dead_routes() {
  std::pair<std::vector<RouteId>, std::vector<RouteId>> dead;
  {
    std::unique_lock lock(cache_mutex_);
    dead = cache_->take_dead_routes();
  }
  if (dead.first.empty() && dead.second.empty()) return;
  if (outlets_.report_dead_routes) outlets_.report_dead_routes(std::move(dead.first), std::move(dead.second));
}

void RouteSpecStore::roll_transfers(Timestamp last_ts, Timestamp cur_ts) {
  std::shared_lock content_lock(content_mutex_);
  std::shared_lock cache_lock(cache_mutex_);
  const auto roll = [&](GuardedRouteStats& stats) {
    stats.write([&](RouteStats& s) { s.roll_transfers(last_ts, cur_ts); });
  };
  cache_->for_each_route([&](const RouteId&, AllocatedRouteInfo& info) { roll(info.stats); },
                         [&](const RouteId&, RemotePrivateRouteInfo& info) { roll(info.stats); });
  for (const RouteId& id : cache_->allocated_route_ids()) {
    SharedAllocatedRouteInfo info = cache_->allocated_route_info(id);
    if (const RouteSetSpecDetail* detail = content_.detail(id))
      info->stats.read([&](const RouteStats& s) {
        detail->copy_transfer(s);
        detail->copy_latency(s);
      });
  }
}

void RouteSpecStore::update_state_stats(Timestamp cur_ts) {
  std::shared_lock content_lock(content_mutex_);
  std::shared_lock cache_lock(cache_mutex_);
  const auto update = [&](GuardedRouteStats& stats) {
    stats.write([&](RouteStats& s) { s.update_answer_stats(cur_ts); });
  };
  cache_->for_each_route([&](const RouteId&, AllocatedRouteInfo& info) { update(info.stats); },
                         [&](const RouteId&, RemotePrivateRouteInfo& info) { update(info.stats); });
  for (const RouteId& id : cache_->allocated_route_ids()) {
    SharedAllocatedRouteInfo info = cache_->allocated_route_info(id);
    if (const RouteSetSpecDetail* detail = content_.detail(id))
      info->stats.read([&](const RouteStats& s) { detail->save_answer_by_ordering(s); });
  }
}

}  // namespace lumerk
