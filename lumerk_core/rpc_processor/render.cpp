#include "lumerk_core/rpc_processor/render.h"

#include <algorithm>

#include "lumerk_core/crypto/guard_borrowed.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/sender_peer_info.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"

namespace lumerk {

namespace {

using RenderResult = RPCNetworkResult<RenderedOperation>;
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class RenderCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "render"; }
  std::string message(int ev) const override {
    switch (static_cast<RenderErrc>(ev)) {
      case RenderErrc::no_peer_info_for_stub: return "No peer info for stub private route";
      case RenderErrc::no_node_id_for_stub: return "No best node id for stub private route";
    }
    return "unknown render error";
  }
};

bool is_stub(const PrivateRoute& route) {
  const RouteHop* hop = std::get_if<RouteHop>(&route.hops.value);
  return hop && !hop->next_hop;
}

// The reply route a question names, if any.
std::optional<PublicKey> reply_route_key_of(const RPCOperation& operation) {
  const RPCQuestion* q = operation.kind().as_question();
  if (!q) return std::nullopt;
  const SharedPrivateRoute* route = std::get_if<SharedPrivateRoute>(&q->respond_to().value);
  if (!route || !*route) return std::nullopt;
  return (*route)->public_key;
}

// The event of a wrapped send that did not fail.
void log_wrap_event(const SendPathComponents& parts, const Destination& destination, uint64_t op_id,
                    const NetworkResult<RenderedOperation>& outcome) {
  if (!log::enabled(log::Level::Debug)) return;
  const RenderedOperation* r = outcome.is_value() ? &outcome.value() : nullptr;
  const std::string safety_route = r && r->opt_safety_route_ref ? r->opt_safety_route_ref->route_key.to_string()
                                                                : std::string();
  std::vector<log::Field> fields{{std::string(kLogKeyField), parts.log_key},
                                 {"dir", "send"},
                                 {"kind", "route"},
                                 {"route_op_id", r ? std::to_string(r->outer_op_id) : std::string()},
                                 {"op_id", std::to_string(op_id)}};
  if (const Destination::Direct* d = destination.as_direct()) {
    fields.push_back({"node_ref", d->node.node_ref().to_string()});
    fields.push_back({"safety_route", safety_route});
  } else if (const Destination::PrivateRoute* p = destination.as_private_route()) {
    fields.push_back({"safety_route", safety_route});
    fields.push_back({"private_route", p->private_route->public_key.to_string()});
  }
  fields.push_back({"desc", "wrap_with_route"});
  log::emit(log::Record{log::Level::Debug, "rpc_message", std::string(), std::move(fields)});
}

RPCResult<SharedBytes> signed_bytes(const SignedOperation& signed_operation) {
  RPCResult<std::vector<uint8_t>> bytes = encode_signed_operation_bytes(signed_operation);
  if (!bytes) return err(std::move(bytes.error()));
  return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

}  // namespace

const boost::system::error_category& render_category() {
  static const RenderCategory category;
  return category;
}

error_code make_error_code(RenderErrc e) { return error_code(static_cast<int>(e), render_category()); }

Awaitable<RenderResult> wrap_with_route(SendPathComponents parts, SafetySelection safety_selection,
                                        SharedPrivateRoute remote_private_route,
                                        std::optional<PublicKey> reply_private_route, SharedBytes message,
                                        RoutingDomain origin) {
  using R = NetworkResult<RenderedOperation>;
  const bool remote_is_stub = is_stub(*remote_private_route);
  const PublicKey route_key = remote_private_route->public_key;
  const std::optional<CryptoSystemGuard> system = parts.system_of(route_key.kind());
  if (!system) co_return err(RPCError::internal("crypto not available for selected private route"));
  const Sequencing sequencing = safety_selection.sequencing();

  auto compiling = parts.route_store->compile_safety_route(safety_selection, remote_private_route, reply_private_route);
  APIResult<SharedCompiledRoute> compiled_api = co_await std::move(compiling);
  RPCNetworkResult<SharedCompiledRoute> compiled_result = rpc_result_from_api_result(std::move(compiled_api));
  if (!compiled_result) co_return err(std::move(compiled_result.error()));
  if (!compiled_result->is_value()) co_return compiled_result->failure_as<RenderedOperation>();
  const SharedCompiledRoute compiled = compiled_result->value();
  const bool safety_is_stub = std::holds_alternative<SharedPrivateRoute>(compiled->safety_route->hops.value);
  const PublicKey safety_key = compiled->safety_route->public_key;

  auto drawing = system->random_nonce_async();
  Nonce nonce = co_await std::move(drawing);
  auto agreeing = system->cached_dh_async(route_key, compiled->secret);
  APIResult<SharedSecret> secret = co_await std::move(agreeing);
  if (!secret) co_return err(RPCError::internal("dh failed: " + secret.error().to_string()));
  auto encrypting = encrypt_aead_borrowed_async(*system, *message, nonce, *secret, std::nullopt);
  APIResult<std::vector<uint8_t>> ciphertext = co_await std::move(encrypting);
  if (!ciphertext) co_return err(RPCError::internal("encryption failed: " + ciphertext.error().to_string()));

  RPCResult<RoutedOperation> routed = RoutedOperation::create(origin, sequencing, {}, nonce, std::move(*ciphertext));
  if (!routed) co_return err(std::move(routed.error()));
  const FilteredNodeRef& first_hop = compiled->first_hop;
  const SenderPeerInfo sender = sender_peer_info_for(
      *parts.routing_table, Destination::direct(first_hop, SafetySelection::unsafe(first_hop.sequencing())));
  RPCOperation statement = RPCOperation::new_statement(
      RPCStatement(RPCStatementDetail{RPCOperationRoute(compiled->safety_route, std::move(*routed))}), sender);
  auto signing = SignedOperation::sign(statement, std::nullopt, *parts.crypto);
  RPCResult<SignedOperation> signed_statement = co_await std::move(signing);
  if (!signed_statement) co_return err(std::move(signed_statement.error()));
  RPCResult<SharedBytes> bytes = signed_bytes(*signed_statement);
  if (!bytes) co_return err(std::move(bytes.error()));

  RenderedOperation out{std::nullopt, first_hop,    std::move(*bytes), statement.op_id(),
                        std::nullopt, std::nullopt, std::nullopt};
  if (!safety_is_stub) out.opt_safety_route_ref = parts.route_store->get_allocated_route_ref(safety_key);
  if (!remote_is_stub) out.opt_remote_private_route_ref = parts.route_store->get_remote_route_ref(route_key);
  if (reply_private_route)
    out.opt_reply_private_route_ref = parts.route_store->get_allocated_route_ref(*reply_private_route);
  co_return R::ok(std::move(out));
}

Awaitable<RenderResult> render_signed_operation(SendPathComponents parts, RPCOperation operation,
                                                Destination destination, std::optional<OperationSigner> signer) {
  using R = NetworkResult<RenderedOperation>;
  auto signing = SignedOperation::sign(operation, std::move(signer), *parts.crypto);
  RPCResult<SignedOperation> signed_operation = co_await std::move(signing);
  if (!signed_operation) co_return err(std::move(signed_operation.error()));
  RPCResult<SharedBytes> message = signed_bytes(*signed_operation);
  if (!message) co_return err(std::move(message.error()));
  const std::optional<PublicKey> reply_key = reply_route_key_of(operation);

  if (const Destination::DialInfo* relay = destination.as_dial_info()) {
    if (reply_key)
      co_return err(RPCError::internal("reply private route should never be specified for relay destinations"));
    const Sequencing sequencing = relay->dial_info.is_udp() ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered;
    co_return R::ok(RenderedOperation{relay->dial_info, FilteredNodeRef(relay->node, NodeRefFilter{}, sequencing),
                                      std::move(*message), operation.op_id(), std::nullopt, std::nullopt,
                                      std::nullopt});
  }

  std::optional<NetworkResult<RenderedOperation>> wrapped;
  if (const Destination::Direct* d = destination.as_direct()) {
    if (!d->safety_selection.is_safe()) {
      if (reply_key)
        co_return err(RPCError::internal("reply private route should never be specified for direct destinations"));
      const Sequencing sequencing = std::max(d->node.sequencing(), d->safety_selection.sequencing());
      co_return R::ok(RenderedOperation{std::nullopt, FilteredNodeRef(d->node.node_ref(), d->node.filter(), sequencing),
                                        std::move(*message), operation.op_id(), std::nullopt, std::nullopt,
                                        std::nullopt});
    }
    // A stub route to the node itself, keyed by its first public id.
    SharedPeerInfo peer_info = d->node.node_ref().peer_info(RoutingDomain::PublicInternet);
    if (!peer_info) co_return R::no_connection(make_error_code(RenderErrc::no_peer_info_for_stub));
    if (peer_info->node_ids().empty()) co_return R::no_connection(make_error_code(RenderErrc::no_node_id_for_stub));
    const PublicKey key(kCryptoKindLMK0, BarePublicKey(peer_info->node_ids().begin()->value().bytes()));
    auto stub = std::make_shared<const PrivateRoute>(
        PrivateRoute{key, PrivateRouteHops{RouteHop{RouteNode::peer_info(std::move(peer_info)), std::nullopt}}});
    auto wrapping = wrap_with_route(parts, d->safety_selection, std::move(stub), reply_key, std::move(*message),
                                    RoutingDomain::PublicInternet);
    RenderResult r = co_await std::move(wrapping);
    if (!r) co_return r;
    wrapped = std::move(*r);
  } else {
    const Destination::PrivateRoute& p = *destination.as_private_route();
    auto wrapping = wrap_with_route(parts, p.safety_selection, p.private_route, reply_key, std::move(*message),
                                    RoutingDomain::PublicInternet);
    RenderResult r = co_await std::move(wrapping);
    if (!r) co_return r;
    wrapped = std::move(*r);
  }
  log_wrap_event(parts, destination, operation.op_id(), *wrapped);
  co_return std::move(*wrapped);
}

}  // namespace lumerk

namespace lumerk {

SendPathComponents RPCProcessor::send_path_components() const {
  SendPathComponents parts;
  parts.routing_table = send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  parts.route_store = send_path_component<RpcRouteStore>(*deps_.registry, "no route store in the registry");
  parts.crypto = send_path_component<Crypto>(*deps_.registry, "no crypto in the registry");
  return parts;
}

Awaitable<RPCNetworkResult<RenderedOperation>> RPCProcessor::wrap_with_route(
    SafetySelection safety_selection, SharedPrivateRoute remote_private_route,
    std::optional<PublicKey> reply_private_route, std::shared_ptr<const std::vector<uint8_t>> message,
    RoutingDomain origin) const {
  auto wrapping = lumerk::wrap_with_route(send_path_components(), std::move(safety_selection),
                                          std::move(remote_private_route), std::move(reply_private_route),
                                          std::move(message), origin);
  co_return co_await std::move(wrapping);
}

}  // namespace lumerk
