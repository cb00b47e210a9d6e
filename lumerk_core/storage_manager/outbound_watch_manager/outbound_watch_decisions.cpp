// What an outbound watch needs next. The watch task asks is_dead,
// needs_cancel, needs_renew and needs_reconcile in this order and acts on
// the first yes; each later test checks that the earlier ones said no.
#include <functional>
#include <limits>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"

namespace lumerk {

namespace {

constexpr std::string_view kGuardLog = "stor";
constexpr std::string_view kReasonLog = "watch";

void warn(const LumerkComponentRegistry& registry, std::string message) {
  core_log(log::Level::Warn, kGuardLog, registry.log_key(), std::move(message));
}

void reason(const LumerkComponentRegistry& registry, const OutboundWatch& watch, std::string_view text,
            const std::function<std::string()>& detail = {}) {
  core_log(log::Level::Debug, kReasonLog, registry.log_key(), [&] {
    std::string out = "OutboundWatch(" + watch.record_key.masked_text() + "): " + std::string(text);
    if (detail) out += detail();
    return out;
  });
}

std::string params_change(const OutboundWatchParameters& current, const OutboundWatchParameters& desired) {
  return current.debug_text() + " != " + desired.debug_text();
}

}  // namespace

bool OutboundWatch::needs_cancel(const LumerkComponentRegistry& registry) const {
  if (desired) return false;
  if (!state) {
    warn(registry, "Should have checked for is_dead first");
    return false;
  }
  reason(registry, *this, "needs_cancel because desired is None");
  return true;
}

bool OutboundWatch::needs_renew(const LumerkComponentRegistry& registry, uint64_t consensus_count,
                                Timestamp cur_ts) const {
  if (is_dead() || needs_cancel(registry)) {
    warn(registry, "Should have checked for is_dead and needs_cancel first");
    return false;
  }
  if (!state) return false;
  if (!desired) {
    warn(registry, "needs_cancel should have returned true");
    return false;
  }
  if (state->nodes().size() < consensus_count) return false;
  if (wants_per_node_watch_update(registry, *state, cur_ts)) {
    reason(registry, *this, "needs_renew because per_node_watch wants update");
    return true;
  }
  if (state->params() == *desired) return false;
  reason(registry, *this,
         "needs_renew because desired params have changed: ", [&] { return params_change(state->params(), *desired); });
  return true;
}

bool OutboundWatch::needs_reconcile(const LumerkComponentRegistry& registry, uint64_t consensus_count,
                                    Timestamp cur_ts) const {
  if (is_dead() || needs_cancel(registry) || needs_renew(registry, consensus_count, cur_ts)) {
    warn(registry, "Should have checked for is_dead, needs_cancel, needs_renew first");
    return false;
  }
  if (!desired) {
    warn(registry, "is_dead() or needs_cancel() should have been true");
    return false;
  }
  if (!state) {
    reason(registry, *this, "needs_reconcile because state is empty");
    return true;
  }
  if (wants_per_node_watch_update(registry, *state, cur_ts)) {
    reason(registry, *this, "needs_reconcile because per_node_watch wants update");
    return true;
  }
  if (state->params() != *desired) {
    reason(registry, *this, "needs_reconcile because desired params have changed: ", [&] {
      return params_change(state->params(), *desired);
    });
    return true;
  }
  if (state->needs_forced_reconcile()) {
    reason(registry, *this, "needs_reconcile because fallback inspection found missed changes");
    return true;
  }
  if (state->opt_next_reconcile_ts() && cur_ts < *state->opt_next_reconcile_ts()) return false;
  if (state->nodes().size() >= consensus_count) return false;
  reason(registry, *this, "needs_reconcile because consensus count is too low ",
         [&] { return std::to_string(state->nodes().size()) + " < " + std::to_string(consensus_count); });
  return true;
}

bool OutboundWatch::wants_per_node_watch_update(const LumerkComponentRegistry& registry,
                                                const OutboundWatchState& state, Timestamp cur_ts) const {
  constexpr Timestamp kMax = std::numeric_limits<Timestamp>::max();
  const Timestamp window_end = cur_ts > kMax - kRenewWindowUs ? kMax : cur_ts + kRenewWindowUs;
  const Timestamp min_expiration = state.min_expiration();
  const Timestamp watch_end = state.params().expiration;
  if (cur_ts < min_expiration && min_expiration <= window_end && (watch_end == 0 || watch_end > window_end)) {
    reason(registry, *this, "wants_per_node_watch_update because cur_ts is in expiration renew window");
    return true;
  }
  if (state.value_changed_routes().empty()) return false;
  const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(registry);
  const std::shared_ptr<RouteSpecStore>& routes = routing_table->route_spec_store();
  for (const PublicKey& route : state.value_changed_routes()) {
    if (routes->remote_route_id_for_key(route)) continue;
    reason(registry, *this, "wants_per_node_watch_update because route is dead: ", [&] { return route.to_string(); });
    return true;
  }
  return false;
}

}  // namespace lumerk
