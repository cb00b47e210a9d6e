// A route store that holds no route, for the tests (and the fuzz targets
// and benchmarks) whose processors never send over one: every look-up is
// absent and every operation that would need a route answers TryAgain
// "routes are not available yet".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"

namespace lumerk::testing {

class NoRouteStore : public RpcRouteStore {
 public:
  static constexpr std::string_view kNoRoutes = "routes are not available yet";

  std::optional<AllocatedRouteRef> get_allocated_route_ref(const PublicKey&) const override { return std::nullopt; }
  std::optional<RemoteRouteRef> get_remote_route_ref(const PublicKey&) const override { return std::nullopt; }
  std::optional<RouteId> get_route_id_for_key(const PublicKey&) const override { return std::nullopt; }
  bool private_route_knows_own_node_info(const PublicKey&, const SharedPeerInfo&) const override { return false; }
  APIResult<RouteId> import_remote_private_route(SharedPrivateRoute) override {
    return err(LumerkAPIError::try_again(kNoRoutes));
  }
  Awaitable<APIResult<RouteForSafetySpec>> get_route_for_safety_spec(CryptoKind, SafetySpec, DirectionSet,
                                                                     std::vector<NodeId>, bool) override {
    co_return err(LumerkAPIError::try_again(kNoRoutes));
  }
  Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(PublicKey, std::optional<bool>) override {
    co_return err(LumerkAPIError::try_again(kNoRoutes));
  }
  Awaitable<APIResult<SharedCompiledRoute>> compile_safety_route(SafetySelection, SharedPrivateRoute,
                                                                 std::optional<PublicKey>) override {
    co_return err(LumerkAPIError::try_again(kNoRoutes));
  }
  Awaitable<std::optional<ValidatedPrivateRoute>> validate_route_signatures(PublicKey, std::vector<Signature>,
                                                                            std::vector<uint8_t>, Sequencing,
                                                                            NodeId) override {
    co_return std::nullopt;
  }
  void roll_transfers(Timestamp, Timestamp) override {}
  void roll_answers(Timestamp) override {}
};

}  // namespace lumerk::testing
