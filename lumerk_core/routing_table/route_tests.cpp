// The route tests of the routing table: the testing destinations of an
// allocated route set, the loopback preparation, the building and queuing
// of the loopback tests of this node's allocated route sets and of the
// tests of remote private routes, and the reading of their results into
// the routes' statistics.
#include "lumerk_core/routing_table/route_spec_store/route_tests.h"

#include <algorithm>
#include <utility>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/route_spec_store/route_allocation.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kRouteTestsLog = "rtab";

std::vector<NodeId> route_tests_hop_ids(const AllocatedRouteInfo& info) {
  std::vector<NodeId> out;
  for (const NodeRef& hop : info.hop_node_refs)
    for (const NodeId& id : hop.node_ids()) out.push_back(id);
  return out;
}

std::string route_tests_transport_text(const TransportKey& key) {
  return std::string(to_string(key.protocol_type)) + "/" + std::string(to_string(key.address_type));
}

}  // namespace

Sequencing loopback_sequencing(SequenceOrdering ordering) {
  return ordering == SequenceOrdering::Ordered ? Sequencing::EnsureOrdered : Sequencing::PreferUnordered;
}

std::string_view route_test_ordering_text(SequenceOrdering ordering) {
  return ordering == SequenceOrdering::Ordered ? "ord" : "uno";
}

Destination loopback_test_destination(const RouteId& route_id, SharedPrivateRoute private_route, uint64_t hop_count,
                                      Sequencing sequencing) {
  return Destination::private_route(
      std::move(private_route),
      SafetySelection::safe(SafetySpec{route_id, hop_count, Stability::Reliable, sequencing}));
}

PingValidationCompletion RouteLoopbackTest::boxed_handler(std::weak_ptr<const RoutingTable> table, RouteId route_id,
                                                          PublicKey public_key, std::vector<NodeRef> hops,
                                                          SequenceOrdering ordering) {
  auto test = std::make_shared<RouteLoopbackTest>(
      RouteLoopbackTest{std::move(hops), std::move(public_key), std::move(route_id), ordering});
  return [table = std::move(table), test](PingStatusResult result) -> std::vector<PingValidation> {
    const std::shared_ptr<const RoutingTable> t = table.lock();
    if (!t) return {};
    return t->process_route_loopback_result(std::move(*test), std::move(result));
  };
}

// --- testing destinations ---

std::vector<Destination> RouteSpecStore::route_get_testing_destinations(const RouteAllocationContext& context,
                                                                        const RouteId& id, std::size_t count) const {
  if (count == 0) return {};
  const auto debug = [&](auto text) { core_log(log::Level::Debug, kRouteTestsLog, log_key_, std::move(text)); };
  std::vector<CryptoKind> kinds;
  std::vector<NodeId> hop_ids;
  SharedPeerInfo last_hop_info;
  bool found = false;
  {
    std::shared_lock lock(cache_mutex_);
    if (SharedAllocatedRouteInfo info = cache_->allocated_route_info(id)) {
      found = true;
      for (const PublicKey& key : info->public_keys) kinds.push_back(key.kind());
      hop_ids = route_tests_hop_ids(*info);
      if (!info->hop_node_refs.empty())
        last_hop_info = info->hop_node_refs.back().peer_info(RoutingDomain::PublicInternet);
    }
  }
  if (!found) {
    debug([&] { return "route_get_testing_destinations: route_id " + id.to_string() + " not found"; });
    return {};
  }
  if (!last_hop_info) {
    debug([&] {
      return "route_get_testing_destinations: route_id " + id.to_string() +
             " has no last-hop PeerInfo on PublicInternet";
    });
    return {};
  }
  const RoutingTable& table =
      *unwrap_or_log(context.routing_table ? std::optional(context.routing_table) : std::nullopt);
  const SharedPeerInfo own = table.own_peer_info(RoutingDomain::PublicInternet);
  if (!own) {
    debug([] { return std::string("route_get_testing_destinations: no published peer info on PublicInternet"); });
    return {};
  }
  const std::shared_ptr<const RouteAllocationDomain> domain = context.domain;
  const Timestamp cur_ts = raw_timestamp();
  const std::shared_ptr<const EntriesWithMinState> entries =
      table.get_entries_with_min_state(cur_ts, BucketEntryState::Unreliable);
  const get_nodes::EntryFilter eligible = route_allocation::candidate_filter(
      {own, domain ? domain->relay_node_ids() : std::vector<NodeIdGroup>{}, kinds, hop_ids, Sequencing::PreferOrdered});
  std::vector<get_nodes::Snapshot> candidates;
  for (const get_nodes::Snapshot& entry : entries->entries)
    if (entry && eligible(entry, cur_ts)) candidates.push_back(entry);
  // A stable order, whatever order the table lists its entries in.
  std::sort(candidates.begin(), candidates.end(), [](const get_nodes::Snapshot& a, const get_nodes::Snapshot& b) {
    return a->node_ref.best_node_id() < b->node_ref.best_node_id();
  });
  const std::size_t n = candidates.size();
  if (n == 0) {
    debug([&] { return "route_get_testing_destinations: no eligible candidates for route_id " + id.to_string(); });
    return {};
  }
  const uint64_t start = testing_destination_cursor_.fetch_add(1);
  std::vector<Destination> out;
  for (std::size_t i = 0; i < n && out.size() < count; ++i) {
    const get_nodes::Snapshot& candidate = candidates[static_cast<std::size_t>((start + i) % n)];
    const SharedPeerInfo info = get_nodes::snapshot_peer_info(*candidate, RoutingDomain::PublicInternet);
    if (!info) continue;
    if (!domain || !domain->has_contact_method(last_hop_info, info, Sequencing::PreferOrdered)) continue;
    FilteredNodeRef node(candidate->node_ref, NodeRefFilter{RoutingDomainSet{RoutingDomain::PublicInternet}, {}},
                         Sequencing::PreferUnordered);
    out.push_back(Destination::direct(
        std::move(node), SafetySelection::safe(SafetySpec{id, 1, Stability::Reliable, Sequencing::PreferOrdered})));
  }
  if (out.empty())
    debug([&] {
      return "route_get_testing_destinations: route_id " + id.to_string() + " had " + std::to_string(n) +
             " candidates but none reachable from last hop";
    });
  return out;
}

std::vector<Destination> RoutingTable::route_get_testing_destinations(const RouteId& route_id,
                                                                      std::size_t count) const {
  RouteAllocationContext context;
  context.routing_table = shared_from_this();
  if (const std::shared_ptr<RouteTestServices> services = route_test_services())
    context.domain = services->public_internet_domain();
  return route_spec_store_->route_get_testing_destinations(context, route_id, count);
}

std::shared_ptr<RouteTestServices> RoutingTable::route_test_services() const {
  const std::optional<LumerkComponentRegistry> reg = deps_.entry_context->registry.upgrade();
  return reg ? reg->component_directory()->lookup<RouteTestServices>() : nullptr;
}

// --- building the tests ---

Awaitable<std::optional<RouteLoopback>> RoutingTable::prepare_route_loopback(std::shared_ptr<RouteSpecStore> store,
                                                                             RouteTestRequest request) const {
  std::optional<AllocatedRouteView> view = store->get_allocated_route_view(request.route_id);
  if (!view) co_return std::nullopt;
  const std::shared_ptr<RouteTestServices> services = route_test_services();
  if (!services) {
    core_log(log::Level::Debug, kRouteTestsLog, log_key(),
             [&] { return "Error assembling route " + request.route_id.to_string() + ": no route assembly"; });
    co_return std::nullopt;
  }
  auto assembling = services->assemble_private_route(view->first_key);
  APIResult<SharedPrivateRoute> assembled = co_await std::move(assembling);
  if (assembled) {
    const uint64_t hop_count = view->hop_node_refs.size();
    view->hop_node_refs.clear();
    co_return RouteLoopback{std::move(view->first_key), std::move(*assembled), hop_count};
  }
  view->hop_node_refs.clear();
  const LumerkAPIError& error = assembled.error();
  switch (error.variant()) {
    case LumerkAPIError::Variant::TryAgain: break;
    case LumerkAPIError::Variant::InvalidTarget:
      core_log(log::Level::Debug, kRouteTestsLog, log_key(),
               [&] { return "Route " + request.route_id.to_string() + " is dead (invalid target), releasing"; });
      (void)store->release_route(request.route_id);
      break;
    default:
      core_log(log::Level::Debug, kRouteTestsLog, log_key(),
               [&] { return "Error assembling route " + request.route_id.to_string() + ": " + error.to_string(); });
      break;
  }
  co_return std::nullopt;
}

Awaitable<std::vector<PingValidation>> RoutingTable::build_allocated_route_tests(std::shared_ptr<RouteSpecStore> store,
                                                                                 RouteTestRequest request,
                                                                                 Timestamp cur_ts,
                                                                                 uint64_t priority) const {
  std::vector<PingValidation> tests;
  std::optional<AllocatedRouteView> view = store->get_allocated_route_view(request.route_id);
  if (!view) co_return tests;
  auto preparing = prepare_route_loopback(store, request);
  std::optional<RouteLoopback> loopback = co_await std::move(preparing);
  if (!loopback) co_return tests;
  uint64_t index = 0;
  for (SequenceOrdering ordering : kSequenceOrderings) {
    if (!request.orderings.contains(ordering)) continue;
    PingValidation v{
        loopback_test_destination(request.route_id, loopback->private_route, loopback->hop_count,
                                  loopback_sequencing(ordering)),
        PingValidationKey{RouteTestSubject{request.route_id, index++}},
        priority,
        RouteLoopbackTest::boxed_handler(weak(), request.route_id, loopback->public_key, view->hop_node_refs, ordering),
        PingValidationKind::RouteTest,
    };
    tests.push_back(std::move(v));
  }
  store->with_allocated_route_stats_mut(loopback->public_key, [&](RouteStats& s) -> APIResult<void> {
    s.record_tested(request.orderings, cur_ts);
    return {};
  });
  co_return tests;
}

std::optional<PingValidation> RoutingTable::build_remote_route_test(const RouteId& route_id, uint64_t priority) const {
  std::optional<RemoteRouteEntry> best = route_spec_store_->best_remote_route_entry(route_id);
  if (!best || !best->route) return std::nullopt;
  // The test's start, which the route management's walk reads: the next
  // test of the set comes 10 s later at the soonest.
  const Timestamp now = route_spec_store_->now();
  route_spec_store_->with_remote_route_stats_mut(now, best->key, [now](RouteStats& s) -> APIResult<void> {
    s.record_tested(SequenceOrderingSet{SequenceOrdering::Unordered, SequenceOrdering::Ordered}, now);
    return {};
  });
  SafetySelection selection =
      SafetySelection::safe(SafetySpec{std::nullopt, route_spec_store_->hop_counts().default_route_hop_count,
                                       Stability::Reliable, Sequencing::PreferOrdered});
  PingValidationCompletion handler = [table = weak(),
                                      route_id](PingStatusResult result) -> std::vector<PingValidation> {
    const std::shared_ptr<const RoutingTable> t = table.lock();
    if (!t) return {};
    return t->process_remote_route_test_result(route_id, std::move(result));
  };
  return PingValidation{Destination::private_route(std::move(best->route), std::move(selection)),
                        PingValidationKey{RouteTestSubject{route_id, 0}}, priority, std::move(handler),
                        PingValidationKind::RouteTest};
}

Awaitable<void> RoutingTable::build_route_tests(std::vector<RouteId> routes, Timestamp cur_ts,
                                                uint64_t priority) const {
  const std::shared_ptr<RouteSpecStore> store = route_spec_store_;
  std::vector<PingValidation> tests;
  for (const RouteId& id : routes) {
    if (store->is_remote_route(id)) {
      if (std::optional<PingValidation> test = build_remote_route_test(id, priority))
        tests.push_back(std::move(*test));
      else
        core_log(log::Level::Debug, kRouteTestsLog, log_key(),
                 [&] { return "Could not build remote route test for " + id.to_string(); });
      continue;
    }
    std::optional<AllocatedRouteView> view = store->get_allocated_route_view(id);
    if (!view) {
      core_log(log::Level::Debug, kRouteTestsLog, log_key(),
               [&] { return "Could not build allocated route test for " + id.to_string(); });
      continue;
    }
    RouteTestRequest request{id, view->orderings, false};
    view.reset();
    auto building = build_allocated_route_tests(store, std::move(request), cur_ts, priority);
    std::vector<PingValidation> built = co_await std::move(building);
    for (PingValidation& v : built) tests.push_back(std::move(v));
  }
  if (!tests.empty()) enqueue_ping_validations("RouteTest", std::move(tests));
}

// --- the results ---

std::vector<PingValidation> RoutingTable::process_route_loopback_result(RouteLoopbackTest test,
                                                                        PingStatusResult result) const {
  const std::shared_ptr<RouteTestServices> services = route_test_services();
  if (!services) return {};
  const RouteTestOutcome outcome = services->read_status_result(result);
  const std::string what = test.route_id.to_string() + " (" + std::string(route_test_ordering_text(test.ordering));
  const std::shared_ptr<RouteSpecStore>& store = route_spec_store_;
  switch (outcome.kind) {
    case RouteTestOutcome::Kind::RpcError:
      core_log(log::Level::Debug, kRouteTestsLog, log_key(),
               [&] { return "Deferring route loopback failure (RPC error): " + what + ") - " + outcome.text; });
      break;
    case RouteTestOutcome::Kind::NotSent:
      core_log(log::Level::Debug, kRouteTestsLog, log_key(),
               [&] { return "Route loopback not sent: " + what + ") - " + outcome.text; });
      break;
    case RouteTestOutcome::Kind::Answered: {
      const Timestamp now = raw_timestamp();
      store->with_allocated_route_stats_mut(test.public_key, [&](RouteStats& s) -> APIResult<void> {
        s.record_test_passed(test.ordering, now);
        return {};
      });
      break;
    }
    case RouteTestOutcome::Kind::TimedOut: {
      if (services->public_internet_offline()) break;
      store->with_allocated_route_stats_mut(test.public_key, [&](RouteStats& s) -> APIResult<void> {
        s.record_test_failed(test.ordering);
        return {};
      });
      store->record_route_test_failure(test.hops, raw_timestamp());
      store->mark_dead_routes(test.public_key);
      if (outcome.transport) {
        core_log(log::Level::Debug, kRouteTestsLog, log_key(), [&] {
          return "Route loopback FAILED: " + what + " via " + route_tests_transport_text(*outcome.transport) + ")";
        });
        for (const NodeRef& hop : test.hops)
          hop.stats_message_sent(monotonic_timestamp(), 0, false, *outcome.transport);
      } else {
        core_log(log::Level::Debug, kRouteTestsLog, log_key(),
                 [&] { return "Route loopback FAILED with no transport recorded: " + what + ")"; });
      }
      break;
    }
  }
  return {};
}

std::vector<PingValidation> RoutingTable::process_remote_route_test_result(const RouteId& route_id,
                                                                           PingStatusResult result) const {
  const std::shared_ptr<RouteTestServices> services = route_test_services();
  if (!services) return {};
  const RouteTestOutcome outcome = services->read_status_result(result);
  switch (outcome.kind) {
    case RouteTestOutcome::Kind::RpcError:
      core_log(log::Level::Debug, kRouteTestsLog, log_key(),
               [&] { return "Remote route test error: " + route_id.to_string() + " - " + outcome.text; });
      break;
    case RouteTestOutcome::Kind::NotSent:
      core_log(log::Level::Debug, kRouteTestsLog, log_key(),
               [&] { return "Remote route test not sent: " + route_id.to_string() + " - " + outcome.text; });
      break;
    case RouteTestOutcome::Kind::Answered: break;
    case RouteTestOutcome::Kind::TimedOut:
      if (services->public_internet_offline()) break;
      core_log(log::Level::Debug, kRouteTestsLog, log_key(),
               [&] { return "Remote route test failed (no response): " + route_id.to_string(); });
      (void)route_spec_store_->release_route(route_id);
      break;
  }
  return {};
}

// --- the store's remote route look-up with its key ---

std::optional<RemoteRouteEntry> RemotePrivateRouteInfo::best_route_entry() const {
  const RemoteRouteEntry* best = nullptr;
  for (const RemoteRouteEntry& r : routes)
    if (r.key.kind() == kCryptoKindLMK0 && (!best || r.key < best->key)) best = &r;
  if (!best) return std::nullopt;
  return *best;
}

std::optional<RemoteRouteEntry> RouteSpecStore::best_remote_route_entry(const RouteId& id) {
  const Timestamp cur_ts = now();
  std::unique_lock lock(cache_mutex_);
  SharedRemotePrivateRouteInfo info = cache_->use_remote_route(cur_ts, id);
  return info ? info->best_route_entry() : std::nullopt;
}

}  // namespace lumerk
