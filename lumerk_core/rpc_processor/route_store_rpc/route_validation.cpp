#include "lumerk_core/rpc_processor/route_store_rpc/route_validation.h"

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

Awaitable<std::optional<ValidatedPrivateRoute>> validate_route_signatures(
    const RouteSpecStore& store, const Crypto& crypto, PublicKey private_route_key, std::vector<Signature> signatures,
    std::vector<uint8_t> data, Sequencing sequencing, NodeId sender_node_id) {
  const std::string& log_key = store.log_key();
  const std::string route_text = private_route_key.to_string();
  const auto refuse = [&](log::Level level, std::string_view facility, std::string message) {
    core_log(level, facility, log_key, std::move(message));
  };

  std::optional<RouteToValidate> route =
      store.with_cache([&](const RouteSpecStoreCache& cache) -> std::optional<RouteToValidate> {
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
  // Each hop's key is looked up here; the signatures are then checked in
  // one pool job, in hop order, up to the first that fails.
  struct HopCheck {
    PublicKey key;
    Signature signature;
  };
  std::vector<HopCheck> checks;
  std::vector<std::string> hop_texts;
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
    if (hop_key->kind() != kCryptoKindLMK0 || !crypto.get(hop_key->kind())) {
      refuse(log::Level::Debug, kRouteValidationLog,
             "can't handle route hop with public key: " + hop_key->kind().to_string());
      co_return std::nullopt;
    }
    checks.push_back(HopCheck{*hop_key, signature});
    hop_texts.push_back(hop.to_string());
  }
  if (!checks.empty()) {
    struct Failure {
      std::size_t hop;
      std::optional<LumerkAPIError> error;  // none: the signature did not match
    };
    const std::optional<CryptoSystemGuard> system = crypto.get(kCryptoKindLMK0);
    auto verifying = system->async_op(
        [checks = std::move(checks), data = std::move(data)](const CryptoSystem& cs) -> std::optional<Failure> {
          for (std::size_t n = 0; n < checks.size(); ++n) {
            const APIResult<bool> valid = cs.verify(checks[n].key, data, checks[n].signature);
            if (!valid) return Failure{n, valid.error()};
            if (!*valid) return Failure{n, std::nullopt};
          }
          return std::nullopt;
        });
    const std::optional<Failure> failed = co_await std::move(verifying);
    if (failed) {
      const std::string at = std::to_string(failed->hop) + " at " + hop_texts[failed->hop] + " on private route " +
                             route_text;
      refuse(log::Level::Debug, kRouteValidationLog,
             failed->error ? "error verifying signature for hop " + at + ": " + failed->error->to_string()
                           : "invalid signature for hop " + at);
      co_return std::nullopt;
    }
  }
  co_return ValidatedPrivateRoute{std::move(route->secret),
                                  SafetySpec{route->id, hop_count, route->stability, sequencing}};
}

}  // namespace lumerk
