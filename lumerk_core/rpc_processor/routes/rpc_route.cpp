// The Route statement at every node of its road. A safety-route hop opens
// its layer with its node key and the safety route's key and sends the
// statement on unchanged; the last safety hop finds the destination's
// private route and takes its first hop off; a private-route hop opens its
// layer with its node key and the private route's key and signs the
// encrypted operation when another hop follows; the route's owner checks
// the signatures and the delivering hop, opens the operation and queues it
// again with the header of the way it came.
//
// Every refusal is an outcome, never logged here; nothing is sent on a
// refusal. Key agreements go through the crypto component's cache,
// signing and verification run on the CPU pool, and no lock is held across
// a wait. A hop reads a layer under the guard's yield limit on its own task
// (the key agreement, the decryption, the reading of what the layer names)
// when every peer info in it is one the verified-signature cache passed
// before; otherwise, or for a larger layer, the whole opening is one pool
// job, where the check runs. A private-route hop with another hop after it
// signs in the pool job that seals its forward's envelope.
#include <algorithm>
#include <utility>

#include "lumerk_core/crypto/cached_signature_checks.h"
#include "lumerk_core/crypto/guard_borrowed.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"

namespace lumerk {

namespace {

constexpr std::string_view kRouteForwardLog = "rpc";
constexpr TimestampDuration kRouteForwardDurationLimitUs = 200'000;
const Capability kRouteCapability = Capability::from_chars("ROUT");

using RouteOutcome = RPCNetworkResult<>;

RouteOutcome route_refusal(std::string text) { return NetworkResult<void>::invalid_message(std::move(text)); }

// An outcome known before anything is awaited.
Awaitable<RouteOutcome> outcome_now(RouteOutcome outcome) { co_return outcome; }

// How a refusal names the next node: its id, or the peer info's first id.
std::string route_node_description(const RouteNode& node) {
  if (const NodeId* id = std::get_if<NodeId>(&node.value)) return id->to_string();
  const SharedPeerInfo& info = std::get<SharedPeerInfo>(node.value);
  if (info && !info->node_ids().empty()) return info->node_ids().begin()->to_string();
  return "(?[])";
}

// The next private route after a private-route hop: its next data, or no
// hops when the next node owns the route.
PrivateRoute next_private_route(const PublicKey& key, const RouteHop& hop) {
  return PrivateRoute{key,
                      hop.next_hop ? PrivateRouteHops{*hop.next_hop} : PrivateRouteHops{PrivateRouteHops::Empty{}}};
}

// A safety-route hop's layer, opened on the pool: what it leads to, or the
// refusal's text.
Result<SafetyHopContent, std::string> open_safety_hop_layer(const CryptoSystem& system,
                                                            const OperationDecodeContext& context,
                                                            const PublicKey& safety_key, const SecretKey& secret,
                                                            const RouteHopData& hop_data) {
  const APIResult<SharedSecret> shared = system.cached_dh(safety_key, secret);
  if (!shared) return err(std::string("dh failed for safety route hop"));
  const APIResult<std::vector<uint8_t>> plaintext =
      system.decrypt_aead(hop_data.blob, hop_data.nonce, *shared, std::nullopt);
  if (!plaintext) return err(std::string("failed to decrypt route hop data for safety route hop"));
  return read_safety_hop_plaintext(context, *plaintext);
}

// A private-route hop's layer read: the next hop it names.
RPCNetworkResult<RouteHop> read_private_hop_layer(const CryptoSystem& system, const OperationDecodeContext& context,
                                                  const PublicKey& private_route_key, const SecretKey& secret,
                                                  const RouteHopData& hop_data) {
  using R = NetworkResult<RouteHop>;
  const APIResult<SharedSecret> shared = system.cached_dh(private_route_key, secret);
  if (!shared) return err(RPCError::protocol(shared.error().to_string()));
  const APIResult<std::vector<uint8_t>> plaintext =
      system.decrypt_aead(hop_data.blob, hop_data.nonce, *shared, std::nullopt);
  if (!plaintext)
    return R::invalid_message("unable to decrypt private route hop data: " + plaintext.error().to_string());
  RPCResult<RouteHop> hop = read_private_hop_plaintext(context, *plaintext);
  if (!hop) return err(std::move(hop.error()));
  return R::ok(std::move(*hop));
}

// A layer read on the calling task when it is small enough and needs no
// signature check the verified-signature cache did not pass before; nothing
// when it has to be opened on the pool.
template <class Read>
auto read_layer_here(const RouteHopData& hop_data, Read read) -> std::optional<std::invoke_result_t<Read&>> {
  if (cpu_tier(hop_data.blob.size(), kGuardInlineLimit, kGuardYieldLimit) == CpuTier::Pool) return std::nullopt;
  const CachedSignatureChecksOnly cached_only;
  auto read_result = read();
  if (cached_only.missed()) return std::nullopt;
  return read_result;
}

}  // namespace

Awaitable<RouteOutcome> RPCProcessor::process_route_statement(RPCMessage msg) {
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  const std::shared_ptr<Crypto> crypto = send_path_component<Crypto>(*deps_.registry, "no crypto in the registry");

  const SharedPeerInfo published = table->own_peer_info(msg.header.routing_domain());
  if (!published) co_return NetworkResult<void>::service_unavailable("Own node info must be published to route");
  auto* direct_detail = std::get_if<RPCMessageHeaderDetailDirect>(&msg.header.detail.value);
  if (!direct_detail) co_return route_refusal("route operation can not be inside route");
  RPCMessageHeaderDetailDirect direct = std::move(*direct_detail);

  const uint64_t op_id = msg.operation.op_id();
  RPCResult<RouteFields> taken = route_fields_of(std::move(msg.operation).into_kind());
  if (!taken) co_return err(std::move(taken.error()));
  RouteFields fields = std::move(*taken);
  const SharedSafetyRoute safety_route = std::move(fields.safety_route);
  RoutedOperation operation = std::move(fields.operation);

  // The decoder never leaves a route out.
  if (!safety_route) co_return err(RPCError::internal("route statement without a safety route"));
  if (safety_route->public_key.kind() != kCryptoKindLMK0)
    co_return route_refusal("routed operation crypto is not supported");
  const CryptoSystemGuard system = unwrap_or_log_with_message(crypto->get(kCryptoKindLMK0), "no LMK0 crypto system");
  const PublicKey& safety_key = safety_route->public_key;
  const bool relays_routes = published->node_info().has_capability(kRouteCapability);
  const auto not_available = [] { return NetworkResult<void>::service_unavailable("route is not available"); };

  // Safety route hops remain: this node is one of them.
  if (std::holds_alternative<RouteHopData>(safety_route->hops.value)) {
    if (!relays_routes) co_return not_available();
    const SecretKey secret = table->secret_key(kCryptoKindLMK0);
    const OperationDecodeContext context{deps_.registry, operation.origin_routing_domain()};
    const RouteHopData& hop_data = std::get<RouteHopData>(safety_route->hops.value);
    std::optional<Result<SafetyHopContent, std::string>> read = read_layer_here(
        hop_data, [&] { return open_safety_hop_layer(*system, context, safety_key, secret, hop_data); });
    if (read) {
      // The key agreement's turn.
      auto yielding = yield_now();
      co_await std::move(yielding);
    } else {
      // The job holds the route, whose layer it reads in place.
      auto opening = system.async_op([route = safety_route, secret, context](const CryptoSystem& cs) {
        return open_safety_hop_layer(cs, context, route->public_key, secret, std::get<RouteHopData>(route->hops.value));
      });
      read = co_await std::move(opening);
    }
    Result<SafetyHopContent, std::string> content = std::move(*read);
    if (!content) co_return route_refusal(std::move(content.error()));

    if (auto* next = std::get_if<RouteHop>(&*content)) {
      if (!next->next_hop) co_return route_refusal("safety route hop has no next hop");
      SafetyRoute onward{safety_key, SafetyRouteHops{std::move(*next->next_hop)}};
      auto forwarding = forward_routed_operation(std::move(operation), std::move(next->node), std::move(onward), op_id,
                                                 "process_route_safety_route_hop rpc_route stmt: ");
      co_return co_await std::move(forwarding);
    }
    PrivateRoute& destination = std::get<PrivateRoute>(*content);
    if (!std::holds_alternative<RouteHop>(destination.hops.value))
      co_return route_refusal("switching from safety route to private route requires first hop");
    PoppedFirstHop popped = pop_first_hop(destination);
    auto switching = process_private_route_first_hop(std::move(operation), safety_key, std::move(popped.route),
                                                     std::move(*popped.node), op_id);
    co_return co_await std::move(switching);
  }

  // The safety route is used up (or a stub): on the destination's route.
  const SharedPrivateRoute& private_route = std::get<SharedPrivateRoute>(safety_route->hops.value);
  if (!private_route) co_return err(RPCError::internal("safety route without its private route"));
  if (std::holds_alternative<RouteHop>(private_route->hops.value)) {
    if (!relays_routes) co_return not_available();
    PoppedFirstHop popped = pop_first_hop(*private_route);
    auto switching = process_private_route_first_hop(std::move(operation), safety_key, std::move(popped.route),
                                                     std::move(*popped.node), op_id);
    co_return co_await std::move(switching);
  }
  if (const auto* hop_data = std::get_if<RouteHopData>(&private_route->hops.value)) {
    if (!relays_routes) co_return not_available();
    auto forwarding = open_private_route_hop_and_forward(std::move(operation), *hop_data, private_route->public_key,
                                                         safety_key, op_id);
    co_return co_await std::move(forwarding);
  }
  auto ending = process_private_route_end(std::move(direct), system, std::move(operation), safety_key,
                                          private_route->public_key, op_id);
  co_return co_await std::move(ending);
}

Awaitable<RPCNetworkResult<RouteHop>> RPCProcessor::decrypt_private_route_hop(const RouteHopData& hop_data,
                                                                              const PublicKey& private_route_key,
                                                                              const RoutedOperation& operation) {
  using R = NetworkResult<RouteHop>;
  const std::shared_ptr<Crypto> crypto = send_path_component<Crypto>(*deps_.registry, "no crypto in the registry");
  if (private_route_key.kind() != kCryptoKindLMK0)
    co_return R::invalid_message("private route hop data crypto is not supported");
  const CryptoSystemGuard system = unwrap_or_log_with_message(crypto->get(kCryptoKindLMK0), "no LMK0 crypto system");
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  const OperationDecodeContext context{deps_.registry, operation.origin_routing_domain()};
  const SecretKey secret = table->secret_key(kCryptoKindLMK0);

  std::optional<RPCNetworkResult<RouteHop>> read = read_layer_here(
      hop_data, [&] { return read_private_hop_layer(*system, context, private_route_key, secret, hop_data); });
  if (read) {
    // The key agreement's turn; when another hop follows, the forward's
    // sealing job on the pool is.
    if (!*read || !(*read)->is_value() || !(*read)->value().next_hop) {
      auto yielding = yield_now();
      co_await std::move(yielding);
    }
    co_return std::move(*read);
  }
  auto opening = system.async_op([context, key = private_route_key, secret, hop_data](const CryptoSystem& cs) {
    return read_private_hop_layer(cs, context, key, secret, hop_data);
  });
  co_return co_await std::move(opening);
}

Awaitable<RouteOutcome> RPCProcessor::open_private_route_hop_and_forward(RoutedOperation operation,
                                                                         const RouteHopData& hop_data,
                                                                         const PublicKey& private_route_key,
                                                                         const PublicKey& safety_route_key,
                                                                         uint64_t route_op_id) {
  auto opening = decrypt_private_route_hop(hop_data, private_route_key, operation);
  RPCNetworkResult<RouteHop> hop = co_await std::move(opening);
  if (!hop) co_return err(std::move(hop.error()));
  if (!hop->is_value()) co_return hop->failure_as<void>();
  RouteHop next = std::move(*hop).value();
  // Another hop follows: this hop vouches for the data it passes on, with
  // a signature made where the forward's envelope is sealed.
  const bool signs = next.next_hop.has_value();
  if (signs && operation.signatures().size() >= kMaxRoutedOperationSignatures)
    co_return NetworkResult<void>::invalid_message("too many signatures: " +
                                                   RPCError::protocol("too many signatures").to_string());
  PrivateRoute onward = next_private_route(private_route_key, next);
  auto forwarding = process_route_private_route_hop(std::move(operation), std::move(next.node), safety_route_key,
                                                    std::move(onward), route_op_id, signs);
  co_return co_await std::move(forwarding);
}

Awaitable<RouteOutcome> RPCProcessor::process_private_route_first_hop(RoutedOperation operation,
                                                                      PublicKey safety_route_key,
                                                                      PrivateRoute private_route, RouteNode first_hop,
                                                                      uint64_t route_op_id) {
  // A loopback: the safety route is the destination's own route set, so
  // this node stands in for the private route's first hop.
  if (safety_route_key == private_route.public_key) {
    const auto* hop_data = std::get_if<RouteHopData>(&private_route.hops.value);
    if (!hop_data) co_return route_refusal("Loopback test requires hops");
    auto forwarding = open_private_route_hop_and_forward(std::move(operation), *hop_data, private_route.public_key,
                                                         safety_route_key, route_op_id);
    co_return co_await std::move(forwarding);
  }
  auto forwarding = process_route_private_route_hop(std::move(operation), std::move(first_hop),
                                                    std::move(safety_route_key), std::move(private_route), route_op_id);
  co_return co_await std::move(forwarding);
}

// Not a coroutine: the forward's own takes the arguments.
Awaitable<RouteOutcome> RPCProcessor::process_route_private_route_hop(RoutedOperation operation, RouteNode next_hop,
                                                                      PublicKey safety_route_key,
                                                                      PrivateRoute next_private_route,
                                                                      uint64_t route_op_id, bool sign_here) {
  SafetyRoute onward{std::move(safety_route_key),
                     SafetyRouteHops{std::make_shared<const PrivateRoute>(std::move(next_private_route))}};
  return forward_routed_operation(std::move(operation), std::move(next_hop), std::move(onward), route_op_id,
                                  "process_route_private_route_hop rpc_route stmt: ", sign_here);
}

// Not a coroutine of its own: the next node is found and the statement made
// when it is called, and the send's coroutine is handed back (a refusal as
// an outcome at once). Every caller awaits it at once.
Awaitable<RouteOutcome> RPCProcessor::forward_routed_operation(RoutedOperation operation, RouteNode next_hop,
                                                               SafetyRoute safety_route, uint64_t route_op_id,
                                                               std::string_view name, bool sign_here) {
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  std::optional<NodeRef> next = table->node_ref_for_route_hop(next_hop.value);
  if (!next) return outcome_now(route_refusal("could not get route node hop ref: " + route_node_description(next_hop)));

  // Routes run over the public internet only, on every transport.
  const Sequencing sequencing = operation.sequencing();
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
  filter.dial_info_filter = DialInfoFilter::all();
  FilteredNodeRef target(std::move(*next), filter, sequencing);
  RPCStatement forwarded(RPCStatementDetail{
      RPCOperationRoute(std::make_shared<const SafetyRoute>(std::move(safety_route)), std::move(operation))});
  Destination destination = Destination::direct(std::move(target), SafetySelection::unsafe(sequencing));
  auto sending = sign_here ? routed_statement_signed_here(std::move(destination), std::move(forwarded), route_op_id)
                           : statement(std::move(destination), std::move(forwarded), route_op_id);
  // The limit's reports are debug lines: with those off, no watch is set.
  if (!log::enabled(log::Level::Debug)) return sending;
  return with_duration_limit(std::move(sending), kRouteForwardDurationLimitUs,
                             [name](std::string report) { log::debug(kRouteForwardLog, std::string(name) + report); });
}

Awaitable<RouteOutcome> RPCProcessor::process_private_route_end(RPCMessageHeaderDetailDirect direct,
                                                                CryptoSystemGuard system, RoutedOperation operation,
                                                                PublicKey remote_safety_route,
                                                                PublicKey private_route_key, uint64_t route_op_id) {
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  // The key alone decides: this node's own key ends a stub route to it.
  const PublicKeyGroup own_keys = table->public_keys();
  if (std::find(own_keys.begin(), own_keys.end(), private_route_key) != own_keys.end()) {
    auto accepting = accept_safety_routed_operation(std::move(direct), std::move(system), std::move(operation),
                                                    std::move(remote_safety_route), route_op_id);
    co_return co_await std::move(accepting);
  }
  auto accepting = accept_private_routed_operation(std::move(direct), std::move(system), std::move(operation),
                                                   std::move(remote_safety_route), std::move(private_route_key),
                                                   route_op_id);
  co_return co_await std::move(accepting);
}

Awaitable<RouteOutcome> RPCProcessor::accept_safety_routed_operation(RPCMessageHeaderDetailDirect direct,
                                                                     CryptoSystemGuard system,
                                                                     RoutedOperation operation,
                                                                     PublicKey remote_safety_route,
                                                                     uint64_t route_op_id) {
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  const SecretKey secret = table->secret_key(remote_safety_route.kind());
  auto agreeing = system.cached_dh_async(remote_safety_route, secret);
  const APIResult<SharedSecret> shared = co_await std::move(agreeing);
  if (!shared) co_return route_refusal("dh failed for remote safety route for safety routed operation");
  auto decrypting = decrypt_aead_borrowed_async(system, operation.data(), operation.nonce(), *shared, std::nullopt);
  APIResult<std::vector<uint8_t>> plaintext = co_await std::move(decrypting);
  if (!plaintext) co_return route_refusal("decryption of routed operation failed: " + plaintext.error().to_string());
  if (auto queued = enqueue_safety_routed_message(std::move(direct), std::move(remote_safety_route),
                                                  operation.sequencing(), route_op_id,
                                                  make_shared_bytes(std::move(*plaintext)));
      !queued)
    co_return err(RPCError::internal(std::move(queued.error())));
  co_return NetworkResult<void>::ok();
}

Awaitable<RouteOutcome> RPCProcessor::accept_private_routed_operation(
    RPCMessageHeaderDetailDirect direct, CryptoSystemGuard system, RoutedOperation operation,
    PublicKey remote_safety_route, PublicKey private_route_key, uint64_t route_op_id) {
  std::optional<NodeId> sender_node_id;
  if (const std::optional<FilteredNodeRef> sender = filtered_node_ref_of(direct.sender_noderef))
    sender_node_id = sender->node_ref().node_ids().typed_group_get(private_route_key.kind());
  if (!sender_node_id) co_return route_refusal("route node doesnt have a required crypto kind for routed operation");

  const std::shared_ptr<RpcRouteStore> store =
      send_path_component<RpcRouteStore>(*deps_.registry, "no route store in the registry");
  auto validating = store->validate_route_signatures(private_route_key, operation.signatures(), operation.data(),
                                                     operation.sequencing(), std::move(*sender_node_id));
  std::optional<ValidatedPrivateRoute> validated = co_await std::move(validating);
  if (!validated) co_return route_refusal("signatures did not validate for private route");

  auto agreeing = system.cached_dh_async(remote_safety_route, validated->secret);
  const APIResult<SharedSecret> shared = co_await std::move(agreeing);
  if (!shared) co_return route_refusal("dh failed for remote safety route for private routed operation");
  auto decrypting = decrypt_aead_borrowed_async(system, operation.data(), operation.nonce(), *shared, std::nullopt);
  APIResult<std::vector<uint8_t>> plaintext = co_await std::move(decrypting);
  if (!plaintext) co_return route_refusal("decryption of routed operation failed");
  if (auto queued = enqueue_private_routed_message(std::move(direct), std::move(remote_safety_route),
                                                   std::move(private_route_key), std::move(validated->safety_spec),
                                                   route_op_id, make_shared_bytes(std::move(*plaintext)));
      !queued)
    co_return err(RPCError::internal(std::move(queued.error())));
  co_return NetworkResult<void>::ok();
}

}  // namespace lumerk
