// The public internet's peer minimum refresh: for each crypto kind short of
// peers, the best known peers that offer relaying, signalling, routing and
// dial-info validation, answer steadily and were not questioned within the
// refresh interval are each asked, all at once, for the nodes close to the
// node's own id, beside a wide search over the key space. What the searches
// register is counted against the entries known before the run.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/peer_refresh_searches.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/future_queue.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/task_group_next.h"

namespace lumerk {

namespace {

constexpr std::string_view kPeerMinimumRefreshOperation =
    "PublicInternetRoutingDomainController::peer_minimum_refresh_with_node";

const std::vector<Capability>& peer_minimum_refresh_capabilities() {
  static const std::vector<Capability> capabilities = {Capability::from_chars("RLAY"), Capability::from_chars("SGNL"),
                                                       Capability::from_chars("ROUT"), Capability::from_chars("DIAL")};
  return capabilities;
}

std::string peer_minimum_refresh_capability_list(const std::vector<Capability>& capabilities) {
  std::string text = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) text += (i ? ", " : "") + capabilities[i].to_string();
  return text + "]";
}

void add_new_node_refs(std::vector<NodeRef>& into, std::vector<NodeRef> found) {
  for (NodeRef& ref : found)
    if (std::none_of(into.begin(), into.end(), [&](const NodeRef& r) { return r.same_entry(ref); }))
      into.push_back(std::move(ref));
}

std::size_t count_new_nodes(const std::vector<NodeRef>& nodes, const LiveNodeIds& live) {
  return static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(), [&](const NodeRef& ref) {
    const NodeIdGroup ids = ref.node_ids();
    return std::none_of(ids.begin(), ids.end(), [&](const NodeId& id) { return live.contains(id); });
  }));
}

// Whether the snapshot may be asked for kind `kind` at `now`.
bool peer_minimum_refresh_candidate(const BucketEntrySnapshot& entry, CryptoKind kind, Timestamp now,
                                    Timestamp refresh_interval_us) {
  if (entry.state_reason.state() < BucketEntryState::Initial) return false;
  if (!entry.node_ids.typed_group_contains_kind(kind)) return false;
  auto domain = entry.domains.find(RoutingDomain::PublicInternet);
  if (domain == entry.domains.end() || !domain->second.peer_info) return false;
  if (!domain->second.peer_info->node_info().has_all_capabilities(peer_minimum_refresh_capabilities())) return false;
  if (const std::optional<Timestamp> asked = entry.rpc_stats.last_question_ts) {
    const Timestamp since = now > *asked ? now - *asked : 0;
    if (since < refresh_interval_us) return false;
  }
  return entry.rpc_stats.first_steady_answer_ts.has_value();
}

// Higher state first; then those with latency statistics, lower average
// first; equal ones keep their order (the sort is stable).
bool peer_minimum_refresh_before(const BucketEntrySnapshot& a, const BucketEntrySnapshot& b) {
  if (a.state_reason.state() != b.state_reason.state()) return a.state_reason.state() > b.state_reason.state();
  const auto& la = a.peer_stats.latency;
  const auto& lb = b.peer_stats.latency;
  if (la.has_value() != lb.has_value()) return la.has_value();
  return la && la->average < lb->average;
}

// All the refreshes of one run, on the run's own strand; a stop drops the
// ones still running.
Awaitable<bool> run_peer_minimum_refreshes(std::shared_ptr<PublicInternetRoutingDomainController> controller,
                                           std::vector<std::pair<CryptoKind, NodeRef>> asked,
                                           SharedLiveNodeIds live_node_ids,
                                           std::shared_ptr<PeerMinimumRefreshResults> results, StopToken stop) {
  TaskGroup<bool> operations(co_await asio::this_coro::executor);
  for (auto& [kind, node] : asked)
    operations.add(controller->peer_minimum_refresh_with_node(kind, std::move(node), live_node_ids, results));
  co_await wait_for_peer_refreshes(operations, std::move(stop));
  co_return true;
}

}  // namespace

std::vector<NodeRef> PeerMinimumRefreshResults::close(CryptoKind kind) const {
  std::lock_guard lock(mutex);
  auto found = by_kind.find(kind);
  return found == by_kind.end() ? std::vector<NodeRef>{} : found->second.first;
}

std::vector<NodeRef> PeerMinimumRefreshResults::wide(CryptoKind kind) const {
  std::lock_guard lock(mutex);
  auto found = by_kind.find(kind);
  return found == by_kind.end() ? std::vector<NodeRef>{} : found->second.second;
}

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::peer_minimum_refresh_task_routine(
    StopToken stop, Timestamp, Timestamp) {
  const std::vector<CryptoKind> kinds = readiness_inputs().needs_peer_minimum_refresh;
  if (kinds.empty()) co_return Result<void, ErrorReport>{};

  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry());
  const std::size_t min_peer_count = hooks_.min_peer_count;
  const Timestamp refresh_interval_us = Timestamp{hooks_.closest_peers_refresh_period_ms} * 1000;
  const Timestamp now = raw_timestamp();
  auto results = std::make_shared<PeerMinimumRefreshResults>();

  const std::shared_ptr<const EntriesWithMinState> entries =
      table->get_entries_with_min_state(now, BucketEntryState::Dead);
  auto live = std::make_shared<LiveNodeIds>();
  for (const auto& entry : entries->entries) live->insert(entry->node_ids.begin(), entry->node_ids.end());

  std::vector<std::pair<CryptoKind, NodeRef>> asked;
  for (const CryptoKind kind : kinds) {
    std::vector<const BucketEntrySnapshot*> kept;
    for (const auto& entry : entries->entries)
      if (peer_minimum_refresh_candidate(*entry, kind, now, refresh_interval_us)) kept.push_back(entry.get());
    std::stable_sort(kept.begin(), kept.end(), [](const BucketEntrySnapshot* a, const BucketEntrySnapshot* b) {
      return peer_minimum_refresh_before(*a, *b);
    });
    if (kept.size() > min_peer_count) kept.resize(min_peer_count);
    for (const BucketEntrySnapshot* entry : kept) asked.emplace_back(kind, entry->node_ref);
  }

  if (!asked.empty()) {
    auto refreshing =
        on_own_strand(run_peer_minimum_refreshes(shared_from_this(), std::move(asked), live, results, std::move(stop)));
    (void)co_await std::move(refreshing);
  }

  table->update_routing_domain_health(RoutingDomainSet{RoutingDomain::PublicInternet});

  std::lock_guard lock(results->mutex);
  for (const auto& entry : results->by_kind) {
    const auto& kind = entry.first;
    const auto& found = entry.second;
    const std::size_t new_close = count_new_nodes(found.first, *live);
    const std::size_t new_wide = count_new_nodes(found.second, *live);
    if (new_close == 0 && new_wide == 0) continue;
    core_log(log::Level::Info, "rtab", log_key(), [&] {
      return "Peer minimum refresh found " + std::to_string(new_close) + " new close nodes and " +
             std::to_string(new_wide) + " new wide nodes for " + kind.to_string();
    });
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<bool> PublicInternetRoutingDomainController::peer_minimum_refresh_with_node(
    CryptoKind kind, NodeRef node, SharedLiveNodeIds live_node_ids,
    std::shared_ptr<PeerMinimumRefreshResults> results) {
  const std::shared_ptr<PeerRefreshSearches> searches = peer_refresh_searches(registry());
  const std::vector<Capability>& capabilities = peer_minimum_refresh_capabilities();
  NodeRefFilter public_internet;
  public_internet.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};

  std::vector<NodeRef> close;
  auto searching_close = searches->find_nodes_close_to_self(kind, FilteredNodeRef(std::move(node), public_internet),
                                                            capabilities, live_node_ids);
  PeerRefreshSearchResult found_close = co_await std::move(searching_close);
  if (!found_close) {
    core_log(log::Level::Debug, "rtab", log_key(),
             [&] { return "failed to find nodes close to self: " + found_close.error().to_string(); });
  } else if (!found_close->is_value()) {
    log_peer_refresh_outcome(log_key(), *found_close, kPeerMinimumRefreshOperation);
  } else {
    close = std::move(*found_close).value();
  }
  if (!close.empty())
    core_log(log::Level::Debug, "network_result", log_key(), [&] {
      return "peer minimum refresh: found " + std::to_string(close.size()) + " nodes close to self for " +
             kind.to_string() + " in PublicInternet with " + peer_minimum_refresh_capability_list(capabilities);
    });

  std::vector<NodeRef> wide;
  auto searching_wide = searches->find_new_nodes_wide(kind, RoutingDomain::PublicInternet, capabilities, live_node_ids);
  Result<std::vector<NodeRef>, ErrorReport> found_wide = co_await std::move(searching_wide);
  if (!found_wide)
    core_log(log::Level::Debug, "rtab", log_key(),
             [&] { return "failed to find nodes wide: " + found_wide.error().to_string(); });
  else
    wide = std::move(*found_wide);
  if (!wide.empty())
    core_log(log::Level::Debug, "network_result", log_key(), [&] {
      return "peer minimum refresh: found " + std::to_string(wide.size()) + " nodes wide for " + kind.to_string() +
             " in PublicInternet with " + peer_minimum_refresh_capability_list(capabilities);
    });

  {
    std::lock_guard lock(results->mutex);
    auto& sets = results->by_kind[kind];
    add_new_node_refs(sets.first, std::move(close));
    add_new_node_refs(sets.second, std::move(wide));
  }
  co_return true;
}

std::shared_ptr<PeerRefreshSearches> peer_refresh_searches(const LumerkComponentRegistry& registry,
                                                           SourceLocation location) {
  std::shared_ptr<PeerRefreshSearches> found = registry.component_directory()->lookup<PeerRefreshSearches>();
  return unwrap_or_log(found ? std::optional(std::move(found)) : std::nullopt, location);
}

Awaitable<void> wait_for_peer_refreshes(TaskGroup<bool>& operations, StopToken stop) {
  std::exception_ptr abandoned;
  try {
    for (;;) {
      std::optional<ValueSlot<bool>> out;
      auto waiting = next_group_output(operations, stop, out);
      if (co_await std::move(waiting) != GroupWait::Output) break;
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await detail::end_run(operations, abandoned);
}

void log_peer_refresh_outcome(std::string_view log_key, const NetworkResult<std::vector<NodeRef>>& outcome,
                              std::string_view operation, SourceLocation location) {
  if (outcome.is_value() || !log::enabled(log::Level::Debug)) return;
  std::string payload;
  if (const auto* text = outcome.service_unavailable_text()) payload = *text;
  if (const auto* text = outcome.invalid_message_text()) payload = *text;
  if (const auto* e = outcome.io_error()) payload = e->message();
  core_log(log::Level::Debug, "rtab", log_key,
           detail::network_result_log_text(outcome.kind(), payload, operation, {}, location));
}

}  // namespace lumerk
