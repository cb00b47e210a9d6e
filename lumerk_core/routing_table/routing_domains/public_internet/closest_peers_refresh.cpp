// The public internet's closest peers refresh: the five closest known peers
// of kind LMK0 that offer the DHT and answer steadily are each asked, all at
// once, for the nodes close to the node's own id; the searches register
// what they find.
#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/peer_refresh_searches.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_tools/future_queue.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/task_group_next.h"

namespace lumerk {

namespace {

constexpr std::string_view kClosestPeersRefreshOperation =
    "PublicInternetRoutingDomainController::closest_peers_refresh_with_node";
constexpr std::size_t kClosestPeersAsked = 5;
constexpr Capability kClosestPeersCapability = Capability::from_chars("DHTV");

// All the refreshes of one run, on the run's own strand; a stop drops the
// ones still running.
Awaitable<bool> run_closest_peers_refreshes(std::shared_ptr<PublicInternetRoutingDomainController> controller,
                                            std::vector<NodeRef> asked, SharedLiveNodeIds live_node_ids,
                                            StopToken stop) {
  TaskGroup<bool> operations(co_await asio::this_coro::executor);
  for (NodeRef& node : asked)
    operations.add(controller->closest_peers_refresh_with_node(kCryptoKindLMK0, std::move(node), live_node_ids));
  co_await wait_for_peer_refreshes(operations, std::move(stop));
  co_return true;
}

}  // namespace

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::closest_peers_refresh_task_routine(
    StopToken stop, Timestamp, Timestamp cur_ts) {
  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry());
  const std::shared_ptr<const EntriesWithMinState> entries =
      table->get_entries_with_min_state(cur_ts, BucketEntryState::Unreliable);
  auto live = std::make_shared<LiveNodeIds>();
  for (const auto& entry : entries->entries) live->insert(entry->node_ids.begin(), entry->node_ids.end());

  const HashCoordinate target = hash_coordinate_of(table->node_id(kCryptoKindLMK0));
  get_nodes::EntryFilters filters;
  filters.push_back([](const get_nodes::Snapshot& entry, Timestamp) {
    if (!entry) return false;  // the node itself
    if (!entry->node_ids.typed_group_contains_kind(kCryptoKindLMK0)) return false;
    auto domain = entry->domains.find(RoutingDomain::PublicInternet);
    if (domain == entry->domains.end() || !domain->second.peer_info ||
        !domain->second.peer_info->node_info().has_capability(kClosestPeersCapability))
      return false;
    return entry->rpc_stats.first_steady_answer_ts.has_value();
  });
  std::vector<NodeRef> asked = table->find_closest_nodes(
      kClosestPeersAsked, target, std::move(filters), [](const get_nodes::Snapshot& entry) { return entry->node_ref; });
  if (asked.empty()) co_return Result<void, ErrorReport>{};

  auto refreshing = on_own_strand(
      run_closest_peers_refreshes(shared_from_this(), std::move(asked), std::move(live), std::move(stop)));
  (void)co_await std::move(refreshing);
  co_return Result<void, ErrorReport>{};
}

Awaitable<bool> PublicInternetRoutingDomainController::closest_peers_refresh_with_node(
    CryptoKind kind, NodeRef node, SharedLiveNodeIds live_node_ids) {
  const std::shared_ptr<PeerRefreshSearches> searches = peer_refresh_searches(registry());
  const std::vector<Capability> capabilities = {kClosestPeersCapability};
  NodeRefFilter public_internet;
  public_internet.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};

  auto searching = searches->find_nodes_close_to_self(kind, FilteredNodeRef(std::move(node), public_internet),
                                                      capabilities, std::move(live_node_ids));
  PeerRefreshSearchResult found = co_await std::move(searching);
  std::size_t count = 0;
  if (!found) {
    core_log(log::Level::Debug, "rtab", log_key(),
             [&] { return "failed to find nodes close to self: " + found.error().to_string(); });
  } else if (!found->is_value()) {
    log_peer_refresh_outcome(log_key(), *found, kClosestPeersRefreshOperation);
  } else {
    count = found->value().size();
  }
  if (count != 0)
    core_log(log::Level::Debug, "network_result", log_key(), [&] {
      return "closest_peers_refresh: found " + std::to_string(count) + " nodes close to self for " + kind.to_string() +
             " in PublicInternet with [" + kClosestPeersCapability.to_string() + "]";
    });
  co_return true;
}

}  // namespace lumerk
