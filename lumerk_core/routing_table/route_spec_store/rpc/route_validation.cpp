#include "lumerk_core/routing_table/route_spec_store/rpc/route_validation.h"

#include <algorithm>
#include <utility>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

constexpr std::string_view kRouteValidationLog = "rtab";
constexpr std::string_view kRouteValidationResultLog = "network_result";

// What the walk needs of the route set, copied under the cache lock.
struct RouteToValidate {
  RouteId id;
  SecretKey secret;
  std::vector<NodeRef> hops;
  Stability stability = Stability::Reliable;
};

}  // namespace

Awaitable<std::optional<ValidatedPrivateRoute>> validate_route_signatures(const RouteSpecStore& store,
                                                                          const Crypto& crypto,
                                                                          PublicKey private_route_key,
                                                                          std::vector<Signature> signatures,
                                                                          std::vector<uint8_t> data,
                                                                          Sequencing sequencing,
                                                                          NodeId sender_node_id) {
  const std::string& log_key = store.log_key();
  const std::string route_text = private_route_key.to_string();
  const auto refuse = [&](log::Level level, std::string_view facility, std::string message) {
    core_log(level, facility, log_key, std::move(message));
  };

  std::optional<RouteToValidate> route = store.with_cache([&](const RouteSpecStoreCache& cache)
                                                              -> std::optional<RouteToValidate> {
    const std::optional<RouteId> id = cache.allocated_route_id_for_key(private_route_key);
    if (!id) {
      refuse(log::Level::Debug, kRouteValidationResultLog, "route id does not exist for key: " + route_text);
      return std::nullopt;
    }
    const SharedAllocatedRouteInfo info = cache.allocated_route_info(*id);
    if (!info) {
      refuse(log::Level::Debug, kRouteValidationLog, "route does not exist for id: " + id->to_string());
      return std::nullopt;
    }
    APIResult<SecretKey> secret = info->get_secret_key(private_route_key);
    if (!secret) {
      refuse(log::Level::Error, kRouteValidationLog, "no secret key for public key: " + route_text);
      return std::nullopt;
    }
    if (info->hop_node_refs.size() != signatures.size() + 1) {
      refuse(log::Level::Debug, kRouteValidationLog,
             "wrong number of signatures (" + std::to_string(signatures.size()) + " should be " +
                 std::to_string(info->hop_node_refs.size() - 1) + ") for routed operation on private route " +
                 route_text);
      return std::nullopt;
    }
    return RouteToValidate{*id, std::move(*secret), info->hop_node_refs, info->stability};
  });
  if (!route) co_return std::nullopt;

  // Signature n belongs to the hop n places from the route's first hop
  // (the last stored one); the hop stored first delivered the operation.
  const std::size_t hop_count = route->hops.size();
  for (std::size_t n = 0; n < hop_count; ++n) {
    const NodeRef& hop = route->hops[hop_count - 1 - n];
    if (n == signatures.size()) {
      const NodeIdGroup ids = hop.node_ids();
      if (std::find(ids.begin(), ids.end(), sender_node_id) == ids.end()) {
        refuse(log::Level::Debug, kRouteValidationLog,
               "received routed operation from the wrong hop (" + hop.to_string() + " should be " +
                   sender_node_id.to_string() + ") on private route " + route_text);
        co_return std::nullopt;
      }
      break;
    }
    const Signature& signature = signatures[n];
    const std::optional<PublicKey> hop_key =
        hop.peer_info_public_keys(RoutingDomain::PublicInternet).typed_group_get(signature.kind());
    if (!hop_key) {
      refuse(log::Level::Debug, kRouteValidationLog,
             "no hop public key matching signature kind " + signature.kind().to_string() + " at hop " +
                 std::to_string(n) + " for routed operation on private route " + route_text);
      co_return std::nullopt;
    }
    const std::optional<CryptoSystemGuard> system =
        hop_key->kind() == kCryptoKindLMK0 ? crypto.get(hop_key->kind()) : std::nullopt;
    if (!system) {
      refuse(log::Level::Debug, kRouteValidationLog,
             "can't handle route hop with public key: " + hop_key->kind().to_string());
      co_return std::nullopt;
    }
    auto verifying = system->verify_async(*hop_key, data, signature);
    const APIResult<bool> valid = co_await std::move(verifying);
    if (!valid) {
      refuse(log::Level::Debug, kRouteValidationLog,
             "error verifying signature for hop " + std::to_string(n) + " at " + hop.to_string() +
                 " on private route " + route_text + ": " + valid.error().to_string());
      co_return std::nullopt;
    }
    if (!*valid) {
      refuse(log::Level::Debug, kRouteValidationLog,
             "invalid signature for hop " + std::to_string(n) + " at " + hop.to_string() + " on private route " +
                 route_text);
      co_return std::nullopt;
    }
  }
  co_return ValidatedPrivateRoute{std::move(route->secret),
                                  SafetySpec{route->id, hop_count, route->stability, sequencing}};
}

}  // namespace lumerk
