#include "lumerk_core/rpc_processor/route_store_rpc/route_test_services.h"

#include <utility>

#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/ping_status_caller.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"

namespace lumerk {

namespace {

class CoreRouteTestServices final : public RouteTestServices {
 public:
  explicit CoreRouteTestServices(WeakLumerkComponentRegistry registry) : registry_(std::move(registry)) {}

  Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(PublicKey key) override {
    std::shared_ptr<RpcRouteStore> store;
    if (std::optional<LumerkComponentRegistry> reg = registry_.upgrade())
      store = reg->component_directory()->lookup<RpcRouteStore>();
    if (!store) co_return err(LumerkAPIError::not_initialized());
    auto assembling = store->assemble_private_route(std::move(key), std::nullopt);
    co_return co_await std::move(assembling);
  }

  RouteTestOutcome read_status_result(const PingStatusResult& result) const override {
    return read_ping_status_result(result);
  }

  bool public_internet_offline() const override {
    std::optional<LumerkComponentRegistry> reg = registry_.upgrade();
    std::shared_ptr<NetworkManager> nm = reg ? reg->lookup<NetworkManager>() : nullptr;
    return nm && nm->online_detector().is_offline(RoutingDomain::PublicInternet);
  }

  std::shared_ptr<const RouteAllocationDomain> public_internet_domain() const override {
    std::optional<LumerkComponentRegistry> reg = registry_.upgrade();
    std::shared_ptr<RoutingTable> table = reg ? reg->lookup<RoutingTable>() : nullptr;
    if (!table || !table->routing_domain_controller(RoutingDomain::PublicInternet)) return nullptr;
    return public_internet_route_allocation_domain(*table);
  }

 private:
  WeakLumerkComponentRegistry registry_;
};

}  // namespace

RouteTestOutcome read_ping_status_result(const PingStatusResult& result) {
  using Kind = RouteTestOutcome::Kind;
  const SharedPingStatusOutcome outcome = ping_status_outcome(result);
  if (!outcome) return {Kind::RpcError, "no status result", std::nullopt};
  if (!*outcome) return {Kind::RpcError, outcome->error().to_string(), std::nullopt};
  const StatusOutcome& status = **outcome;
  if (status.as_answer()) return {Kind::Answered, {}, std::nullopt};
  if (const StatusOutcome::Failed* failed = status.as_failed())
    return {Kind::TimedOut, {}, failed->send_data_result.transport_type()};
  return {Kind::NotSent, status.as_not_sent()->network_result.debug_text(), std::nullopt};
}

std::shared_ptr<RouteTestServices> core_route_test_services(WeakLumerkComponentRegistry registry) {
  return std::make_shared<CoreRouteTestServices>(std::move(registry));
}

}  // namespace lumerk
