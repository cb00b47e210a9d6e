#include "lumerk_core/rpc_processor/route_store_rpc/custom_private_route.h"

#include <exception>
#include <optional>
#include <utility>

#include "lumerk_core/logging/api_call_log.h"
#include "lumerk_core/rpc_processor/route_store_rpc/private_route_blob.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_assembly.h"
#include "lumerk_core/routing_table/route_spec_store/route_tests.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/ping_status_caller.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

std::string PrivateSpec::debug_text() const {
  std::string kinds;
  for (const CryptoKind& kind : crypto_kinds) kinds += (kinds.empty() ? "" : ", ") + kind.to_string();
  return "PrivateSpec { crypto_kinds: [" + kinds + "], hop_count: " + std::to_string(hop_count) +
         ", stability: " + std::string(to_string(stability)) + ", sequencing: " + std::string(to_string(sequencing)) +
         " }";
}

namespace {

// How the test of the new route set came out, short of an error.
enum class CustomRouteTest : uint8_t { Passed, Failed, Untestable };

// One question of the test and what came of it.
struct CustomRouteTestAnswer {
  bool loopback = false;
  RPCResult<StatusOutcome> result = err(RPCError::internal("not asked"));
};

Awaitable<CustomRouteTestAnswer> custom_route_test_status_task(CustomRouteStatusCall status, Destination destination,
                                                               bool loopback) {
  auto asking = status(std::move(destination));
  RPCResult<StatusOutcome> result = co_await std::move(asking);
  co_return CustomRouteTestAnswer{loopback, std::move(result)};
}

// The transport of the flow a question left on, when it left on one.
std::optional<TransportKey> left_on(const SendDataResult& sent) {
  if (!sent.network_result.is_value()) return std::nullopt;
  const Flow& flow = sent.network_result.value().flow;
  return TransportKey{flow.protocol_type(), flow.address_type()};
}

// The questions asked together; the first RPC error ends the test at once
// and drops the questions still out.
Awaitable<APIResult<CustomRouteTest>> ask_custom_route_tests(const CustomRouteFlowParts& parts, Destination loopback,
                                                             std::vector<Destination> destinations,
                                                             const std::vector<NodeRef>& hops) {
  TaskGroup<CustomRouteTestAnswer> questions(co_await asio::this_coro::executor);
  const bool no_destinations = destinations.empty();
  bool loopback_answered = false;
  bool destination_answered = false;
  std::optional<TransportKey> failure_transport;
  std::optional<RPCError> rpc_error;
  std::exception_ptr abandoned;
  try {
    questions.add(custom_route_test_status_task(parts.status, std::move(loopback), true));
    for (Destination& destination : destinations)
      questions.add(custom_route_test_status_task(parts.status, std::move(destination), false));
    while (!rpc_error) {
      while (auto answer = questions.try_next()) {
        if (!answer->result) {
          rpc_error = std::move(answer->result.error());
          break;
        }
        const StatusOutcome& outcome = *answer->result;
        if (const StatusOutcome::Answer* answered = outcome.as_answer()) {
          if (!failure_transport) failure_transport = left_on(answered->send_data_result);
          (answer->loopback ? loopback_answered : destination_answered) = true;
        } else if (const StatusOutcome::Failed* failed = outcome.as_failed()) {
          if (!failure_transport) failure_transport = left_on(failed->send_data_result);
        }
      }
      if (rpc_error || questions.size() == 0) break;
      auto activity = questions.wait_activity();
      co_await std::move(activity);
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  // The questions still out end with the test, also when it is dropped;
  // that wait must not be cut short by the drop itself.
  if (abandoned) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto ending = questions.shutdown();
  co_await std::move(ending);
  if (abandoned) std::rethrow_exception(abandoned);

  if (rpc_error) co_return err(LumerkAPIError::from_rpc_error(*rpc_error));
  if (loopback_answered && (destination_answered || no_destinations)) co_return CustomRouteTest::Passed;
  // The hops were reached over this transport and the route did not carry
  // the test: each hop counts one message sent to it over that transport, as
  // a failed loopback test charges its hops.
  if (failure_transport)
    for (const NodeRef& hop : hops) hop.stats_message_sent(monotonic_timestamp(), 0, false, *failure_transport);
  co_return CustomRouteTest::Failed;
}

// The test of the new route set `id`; a test that was asked and failed is
// remembered against every hop of the set.
Awaitable<APIResult<CustomRouteTest>> test_custom_route(RouteSpecStore& store, const CustomRouteFlowParts& parts,
                                                        const RouteId& id) {
  enum class Found : uint8_t { Missing, NoKey, Set };
  std::optional<PublicKey> key;
  std::vector<NodeRef> hops;
  const Found found = store.with_cache([&](const RouteSpecStoreCache& cache) {
    const SharedAllocatedRouteInfo info = cache.allocated_route_info(id);
    if (!info) return Found::Missing;
    if (info->public_keys.empty()) return Found::NoKey;
    key = info->public_keys.front();
    hops = info->hop_node_refs;
    return Found::Set;
  });
  if (found == Found::Missing) co_return CustomRouteTest::Failed;
  if (found == Found::NoKey) co_return err(LumerkAPIError::internal("no best key to test allocated route"));

  auto assembling = assemble_private_route(
      store, RouteAssemblyParts{*parts.allocation.routing_table, *parts.allocation.crypto}, *key, std::nullopt);
  APIResult<SharedPrivateRoute> private_route = co_await std::move(assembling);
  if (!private_route) {
    switch (private_route.error().variant()) {
      case LumerkAPIError::Variant::TryAgain: co_return CustomRouteTest::Untestable;
      case LumerkAPIError::Variant::InvalidTarget: co_return CustomRouteTest::Failed;
      default: co_return err(std::move(private_route.error()));
    }
  }

  std::vector<Destination> destinations;
  for (const Destination& d : store.route_get_testing_destinations(parts.allocation, id, kRouteTestDestinationCount))
    if (destinations.size() < kRouteTestDestinationCount) destinations.push_back(d);
  Destination loopback =
      loopback_test_destination(id, std::move(*private_route), hops.size(), Sequencing::PreferOrdered);
  auto asking = ask_custom_route_tests(parts, std::move(loopback), std::move(destinations), hops);
  APIResult<CustomRouteTest> tested = co_await std::move(asking);
  if (tested && *tested == CustomRouteTest::Failed) store.record_route_test_failure(hops, raw_timestamp());
  co_return tested;
}

std::string custom_route_outcome_text(const APIResult<CustomPrivateRoute>& result) {
  return api_outcome_text(result, [](const CustomPrivateRoute& r) {
    return "(" + r.route_id.debug_text() + ", blob of " + std::to_string(r.blob.size()) + " bytes)";
  });
}

Awaitable<APIResult<CustomPrivateRoute>> custom_route_flow_body(std::shared_ptr<RouteSpecStore> store,
                                                                const CustomRouteFlowParts& parts, PrivateSpec spec) {
  if (!parts.allocation.routing_table || !parts.allocation.crypto || !parts.status)
    co_return err(LumerkAPIError::not_initialized());

  // 1. The allocation, under the allocation lock and only for it.
  APIResult<AllocatedRoute> allocated = err(LumerkAPIError::not_initialized());
  {
    auto locking = store->operation_lock().lock();
    AsyncMutexGuard<std::monostate> held = co_await std::move(locking);
    RouteAllocationRequest request;
    request.crypto_kinds = spec.crypto_kinds;
    request.stability = spec.stability;
    request.sequencing = spec.sequencing;
    request.hop_count = static_cast<std::size_t>(spec.hop_count);
    request.directions = DirectionSet{Direction::Inbound, Direction::Outbound};
    request.automatic = false;
    auto allocating = store->allocate_route(parts.allocation, std::move(request));
    allocated = co_await std::move(allocating);
  }
  if (!allocated) co_return err(std::move(allocated.error()));
  const RouteId id = allocated->id;
  // Every failure from here on lets the new set go unreported: the
  // application never learns its id.
  const auto fail = [&](LumerkAPIError e) -> APIResult<CustomPrivateRoute> {
    (void)store->release_unreported_route(id);
    return err(std::move(e));
  };

  // 2. The test.
  auto testing = test_custom_route(*store, parts, id);
  APIResult<CustomRouteTest> tested = co_await std::move(testing);
  if (!tested) co_return fail(std::move(tested.error()));
  if (*tested == CustomRouteTest::Failed) co_return fail(LumerkAPIError::try_again("allocated route failed to test"));
  if (*tested == CustomRouteTest::Untestable)
    co_return fail(LumerkAPIError::try_again("allocated route could not be tested"));

  // 3, 4. Each key with its secret and the hops, inner hops named by id.
  APIResult<std::vector<RouteSpecStore::AssemblyInputs>> inputs = store->assembly_inputs_for_set(id, true);
  if (!inputs) co_return fail(std::move(inputs.error()));

  // 5. Each route assembled, in key order.
  std::vector<SharedPrivateRoute> routes;
  routes.reserve(inputs->size());
  for (RouteSpecStore::AssemblyInputs& input : *inputs) {
    auto assembling = assemble_private_route_parts(
        RouteAssemblyParts{*parts.allocation.routing_table, *parts.allocation.crypto}, std::move(input));
    APIResult<SharedPrivateRoute> route = co_await std::move(assembling);
    if (!route) co_return fail(std::move(route.error()));
    routes.push_back(std::move(*route));
  }

  // 6. The blob.
  APIResult<std::vector<uint8_t>> blob = parts.export_blob ? parts.export_blob(routes)
                                                           : export_private_route_blob(routes);
  if (!blob) co_return fail(std::move(blob.error()));

  // 7. Published; a set released meanwhile is gone already.
  if (APIResult<void> published = store->set_route_published(id, true); !published)
    co_return err(std::move(published.error()));
  co_return CustomPrivateRoute{id, std::move(*blob)};
}

}  // namespace

Awaitable<APIResult<CustomPrivateRoute>> new_custom_private_route_flow(std::shared_ptr<RouteSpecStore> store,
                                                                       CustomRouteFlowParts parts, PrivateSpec spec,
                                                                       DurationRecorder recorder) {
  auto flowing = custom_route_flow_body(std::move(store), parts, std::move(spec));
  APIResult<CustomPrivateRoute> result = co_await std::move(flowing);
  if (log::enabled(log::Level::Debug))
    core_log(log::Level::Debug, kApiLogFacility, parts.log_key,
             api_call_end_text(recorder, custom_route_outcome_text(result)));
  else
    (void)recorder.record();
  co_return result;
}

}  // namespace lumerk
