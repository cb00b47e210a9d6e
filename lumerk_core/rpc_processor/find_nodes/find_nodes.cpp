#include "lumerk_core/rpc_processor/find_nodes/find_nodes.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace {

constexpr std::string_view kFindNodesLog = "rtab";
constexpr std::string_view kWideSearchOperation = "RoutingTable::find_new_nodes_wide";

std::string find_nodes_capabilities_text(const std::vector<Capability>& capabilities) {
  std::string out = "[";
  for (const Capability& c : capabilities) {
    if (out.size() > 1) out += ", ";
    out += c.to_string();
  }
  return out + "]";
}

// One search of the wide search: its peers, or nothing when the question
// failed (logged here).
Awaitable<std::vector<NodeRef>> wide_search_member(NodeSearches searches, CryptoKind kind, FilteredNodeRef asked,
                                                   std::vector<Capability> capabilities) {
  std::string context;
  if (log::enabled(log::Level::Debug))
    context = ": crypto_kind=" + kind.to_string() + " target_node_ref=" + asked.node_ref().to_string() +
              " capabilities=" + find_nodes_capabilities_text(capabilities);
  const std::string asked_text = asked.node_ref().to_string();
  auto searching = searches.find_nodes_close_to_node_ref(kind, std::move(asked), std::move(capabilities));
  FindNodesResult found = co_await std::move(searching);
  if (!found) {
    log::error(kFindNodesLog,
               "find_nodes_close_to_node_ref failed for " + asked_text + ": " + found.error().to_string());
    co_return std::vector<NodeRef>{};
  }
  if (!found->is_value()) {
    log_network_result(*found, kWideSearchOperation, context);
    co_return std::vector<NodeRef>{};
  }
  co_return std::move(*found).value();
}

// Runs the searches together on the caller's strand and gathers what they
// found, each entry once. Dropped, it ends the searches still in flight.
Awaitable<std::vector<NodeRef>> run_wide_searches(NodeSearches searches, CryptoKind kind,
                                                  std::vector<FilteredNodeRef> asked,
                                                  std::vector<Capability> capabilities) {
  TaskGroup<std::vector<NodeRef>> group(co_await asio::this_coro::executor);
  std::vector<NodeRef> found;
  std::exception_ptr abandoned;
  try {
    for (FilteredNodeRef& node_ref : asked)
      group.add(wide_search_member(searches, kind, std::move(node_ref), capabilities));
    for (;;) {
      while (auto list = group.try_next()) {
        for (NodeRef& ref : *list) {
          const bool known =
              std::any_of(found.begin(), found.end(), [&](const NodeRef& f) { return f.same_entry(ref); });
          if (!known) {
            found.push_back(std::move(ref));
            continue;
          }
          log::trace(kFindNodesLog, "find_nodes_wide: duplicate node found near target node: " + ref.to_string());
        }
      }
      if (group.size() == 0) break;
      auto activity = group.wait_activity();
      co_await std::move(activity);
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  // Dropped: the searches still in flight are ended and waited for, and
  // that wait must not be cut short by the drop itself.
  if (abandoned) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto ending = group.shutdown();
  co_await std::move(ending);
  if (abandoned) std::rethrow_exception(abandoned);
  co_return found;
}

}  // namespace

Result<std::vector<HashCoordinate>, ErrorReport> wide_search_targets(const NodeId& own_node_id,
                                                                     std::optional<uint8_t> segment_count) {
  const unsigned segments = segment_count.value_or(kDefaultWideSearchSegments);
  if (segments < 2 || segments > 64) return err(ErrorReport("segments must be between 2 and 64"));
  std::array<uint8_t, kHashCoordinateLength> step{};
  step[0] = static_cast<uint8_t>(uint16_t{256} / segments);
  std::array<uint8_t, kHashCoordinateLength> offset{};
  offset[0] = static_cast<uint8_t>(step[0] / 2);
  const BareHashCoordinate own(own_node_id.bytes());
  std::vector<HashCoordinate> targets;
  targets.reserve(segments);
  for (unsigned i = 0; i < segments; ++i) {
    targets.emplace_back(own_node_id.kind(), hash_coordinate_xor(own, offset));
    offset = hash_coordinate_add(step, offset);
  }
  return targets;
}

NodeSearches::NodeSearches(std::shared_ptr<const RoutingTable> table, FindNodeAsk ask)
    : table_(std::move(table)), ask_(std::move(ask)) {}

NodeSearches NodeSearches::of_registry(ComponentDirectoryHandle registry) {
  std::shared_ptr<const RoutingTable> table =
      send_path_component<RoutingTable>(*registry, "no routing table in the registry");
  FindNodeAsk ask = [registry = std::move(registry)](
                        Destination destination, HashCoordinate coordinate,
                        std::vector<Capability> capabilities) -> Awaitable<RPCNetworkResult<PeerList>> {
    const std::shared_ptr<RPCProcessor> processor =
        send_path_component<RPCProcessor>(*registry, "no RPC processor in the registry");
    auto calling =
        processor->rpc_call_find_node(std::move(destination), std::move(coordinate), std::move(capabilities));
    RPCNetworkResult<Answer<PeerList>> called = co_await std::move(calling);
    if (!called) co_return err(std::move(called.error()));
    if (!called->is_value()) co_return called->failure_as<PeerList>();
    co_return NetworkResult<PeerList>::ok(std::move(std::move(*called).value().answer));
  };
  return NodeSearches(std::move(table), std::move(ask));
}

Awaitable<FindNodesResult> NodeSearches::find_nodes_close_to_node_id(FilteredNodeRef node_ref, NodeId node_id,
                                                                     std::vector<Capability> capabilities) const {
  // Never over a route: the question goes straight to the node.
  const Sequencing sequencing = node_ref.sequencing();
  Destination destination = Destination::direct(std::move(node_ref), SafetySelection::unsafe(sequencing));
  auto asking = ask_(std::move(destination), hash_coordinate_of(node_id), std::move(capabilities));
  RPCNetworkResult<PeerList> asked = co_await std::move(asking);
  if (!asked) co_return err(ErrorReport(asked.error().to_string()));
  if (!asked->is_value()) co_return asked->failure_as<std::vector<NodeRef>>();
  co_return NetworkResult<std::vector<NodeRef>>::ok(
      table_->register_nodes_with_peer_info_list(std::move(*asked).value()));
}

Awaitable<FindNodesResult> NodeSearches::find_nodes_close_to_self(CryptoKind kind, FilteredNodeRef node_ref,
                                                                  std::vector<Capability> capabilities,
                                                                  SharedLiveNodeIds live_node_ids) const {
  auto searching = find_nodes_close_to_node_id(std::move(node_ref), table_->node_id(kind), std::move(capabilities));
  FindNodesResult found = co_await std::move(searching);
  if (!found || !found->is_value()) co_return found;
  const LiveNodeIds none;
  co_return NetworkResult<std::vector<NodeRef>>::ok(
      filter_nodes_excluding_ids(std::move(*found).value(), live_node_ids ? *live_node_ids : none, raw_timestamp()));
}

Awaitable<FindNodesResult> NodeSearches::find_nodes_close_to_node_ref(CryptoKind kind, FilteredNodeRef node_ref,
                                                                      std::vector<Capability> capabilities) const {
  const std::optional<NodeId> target = node_ref.node_ref().node_ids().typed_group_get(kind);
  if (!target) co_return err(ErrorReport("no target node ids for this crypto kind"));
  auto searching = find_nodes_close_to_node_id(std::move(node_ref), *target, std::move(capabilities));
  co_return co_await std::move(searching);
}

Awaitable<Result<std::vector<NodeRef>, ErrorReport>> NodeSearches::find_new_nodes_wide(
    CryptoKind kind, RoutingDomain domain, std::vector<Capability> capabilities, SharedLiveNodeIds live_node_ids,
    std::optional<uint8_t> segment_count) const {
  Result<std::vector<HashCoordinate>, ErrorReport> targets = wide_search_targets(table_->node_id(kind), segment_count);
  if (!targets) co_return err(std::move(targets.error()));

  std::vector<FilteredNodeRef> asked;
  {
    const std::shared_ptr<const EntriesWithMinState> entries =
        table_->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Initial);
    std::vector<std::optional<FilteredNodeRef>> closest =
        RoutingTable::closest_entry_per_target(domain, *targets, capabilities, *entries);
    for (std::size_t i = 0; i < closest.size(); ++i) {
      if (!closest[i]) {
        log::trace(kFindNodesLog,
                   "find_nodes_wide: no node found closest to hash coordinate: " + (*targets)[i].to_string());
        continue;
      }
      const bool chosen = std::any_of(asked.begin(), asked.end(), [&](const FilteredNodeRef& a) {
        return a.node_ref().same_entry(closest[i]->node_ref()) && a.filter() == closest[i]->filter();
      });
      if (chosen) {
        log::trace(kFindNodesLog, "find_nodes_wide: duplicate node found: " + (*targets)[i].to_string());
        continue;
      }
      asked.push_back(std::move(*closest[i]));
    }
  }

  auto running = on_own_strand(run_wide_searches(*this, kind, std::move(asked), std::move(capabilities)));
  std::vector<NodeRef> found = co_await std::move(running);
  const LiveNodeIds none;
  co_return filter_nodes_excluding_ids(std::move(found), live_node_ids ? *live_node_ids : none, raw_timestamp());
}

}  // namespace lumerk
