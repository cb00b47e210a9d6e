#include "lumerk_core/net_base/support/client_allowlist.h"

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_tools/log.h"

namespace lumerk {

void ClientAllowlist::add_at(const NodeId& node_id, Timestamp now) {
  if (auto it = index_.find(node_id); it != index_.end()) {
    it->second->second.last_seen_ts = now;
    return;
  }
  order_.emplace_back(node_id, ClientAllowlistEntry{now});
  index_.emplace(node_id, std::prev(order_.end()));
}

bool ClientAllowlist::check_at(const NodeId& node_id, Timestamp now) {
  auto it = index_.find(node_id);
  if (it == index_.end()) return false;
  it->second->second.last_seen_ts = now;
  return true;
}

void ClientAllowlist::purge() { purge_at(steady_timestamp(), internal_config().network.client_allowlist_timeout_ms); }

void ClientAllowlist::purge_at(Timestamp now, uint32_t timeout_ms) {
  const uint64_t timeout_us = uint64_t{timeout_ms} * 1000;
  const Timestamp cutoff = now > timeout_us ? now - timeout_us : 0;
  while (!order_.empty() && order_.front().second.last_seen_ts < cutoff) {
    auto& [id, entry] = order_.front();
    if (log::enabled(log::Level::Trace))
      log::trace("net", "purge_client_allowlist: remove_lru", {{"key", id.to_string()}, {"value", entry.debug_text()}});
    index_.erase(id);
    order_.pop_front();
  }
}

const ClientAllowlistEntry* ClientAllowlist::find(const NodeId& node_id) const {
  auto it = index_.find(node_id);
  return it == index_.end() ? nullptr : &it->second->second;
}

void ClientAllowlist::clear() {
  index_.clear();
  order_.clear();
}

}  // namespace lumerk
