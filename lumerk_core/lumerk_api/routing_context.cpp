#include "lumerk_core/lumerk_api/routing_context.h"

#include <cstdio>

#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/logging/api_call_log.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk {

APIResult<RoutingContext> RoutingContext::try_new(LumerkAPI api) {
  APIResult<std::shared_ptr<const LumerkConfig>> config = api.config();
  if (!config) return err(std::move(config.error()));
  SafetySpec spec;
  spec.preferred_route = std::nullopt;
  spec.hop_count = (*config)->network.rpc.default_route_hop_count;
  spec.stability = Stability::Reliable;
  spec.sequencing = Sequencing::PreferOrdered;
  return RoutingContext(std::move(api), std::make_shared<const Shared>(Shared{SafetySelection::safe(spec)}));
}

std::string RoutingContext::debug_text() const {
  char ptr[2 + 2 * sizeof(void*) + 1];
  std::snprintf(ptr, sizeof ptr, "%p", static_cast<const void*>(shared_.get()));
  return std::string("RoutingContext { ptr: ") + ptr + ", safety_selection: " + safety_selection().debug_text() + " }";
}

Awaitable<APIResult<Destination>> RoutingContext::get_destination(Target target) const {
  return get_destination_impl(*this, std::move(target));
}

Awaitable<APIResult<void>> RoutingContext::app_message(Target target, std::vector<uint8_t> message) const {
  return app_message_impl(*this, std::move(target), std::move(message));
}

namespace {

// The resolution itself: an RPC error for what was not found.
Awaitable<RPCResult<Destination>> resolve_target(const LumerkComponentRegistry& context,
                                                 std::shared_ptr<RPCProcessor> rpc, const SafetySelection& selection,
                                                 const Target& target) {
  if (const NodeId* node_id = std::get_if<NodeId>(&target.value)) {
    auto resolving = rpc->resolve_node(*node_id, selection);
    RPCResult<std::optional<NodeRef>> node = co_await std::move(resolving);
    if (!node) co_return err(std::move(node.error()));
    if (!*node) co_return err(RPCError::network("could not resolve node id"));
    co_return Destination::direct(FilteredNodeRef(std::move(**node), NodeRefFilter{}, selection.sequencing()),
                                  selection);
  }
  const RouteId& route_id = std::get<RouteId>(target.value);
  const std::shared_ptr<RouteSpecStore> store = registry_routing_table(context)->route_spec_store();
  SharedPrivateRoute private_route = store->best_remote_private_route(route_id);
  if (!private_route) co_return err(RPCError::network("could not get remote private route"));
  co_return Destination::private_route(std::move(private_route), selection);
}

}  // namespace

Awaitable<APIResult<Destination>> RoutingContext::get_destination_impl(RoutingContext self, Target target) {
  const std::string log_key(self.api_.log_key());
  APIResult<LumerkComponentRegistry> context = self.api_.core_context();
  if (!context) {
    log_api_error(log_key, context.error());
    co_return err(std::move(context.error()));
  }
  std::shared_ptr<RPCProcessor> rpc = registry_rpc_processor(*context);

  ApiCallLog call("RoutingContext::get_destination", log_key,
                  [&] { return "self: " + self.debug_text() + ", target: " + target.debug_text(); });
  auto resolving = resolve_target(*context, std::move(rpc), self.safety_selection(), target);
  RPCResult<Destination> resolved = co_await std::move(resolving);
  APIResult<Destination> result = resolved
                                      ? APIResult<Destination>(std::move(*resolved))
                                      : APIResult<Destination>(err(LumerkAPIError::from_rpc_error(resolved.error())));
  call.end(result, [](const Destination& d) { return d.debug_text(); });
  co_return result;
}

Awaitable<APIResult<void>> RoutingContext::app_message_impl(RoutingContext self, Target target,
                                                            std::vector<uint8_t> message) {
  if (!std::holds_alternative<RouteId>(target.value))
    co_return err(LumerkAPIError::invalid_target("Only PrivateRoute targets are allowed"));
  const std::string log_key(self.api_.log_key());
  const auto refused = [&](LumerkAPIError e) -> APIResult<void> {
    log_api_error(log_key, e);
    return err(std::move(e));
  };
  if (APIResult<void> valid = self.api_.validate_target(target); !valid) co_return refused(std::move(valid.error()));
  APIResult<LumerkComponentRegistry> context = self.api_.core_context();
  if (!context) co_return refused(std::move(context.error()));
  std::shared_ptr<RPCProcessor> rpc = registry_rpc_processor(*context);

  const std::size_t message_len = message.size();
  ApiCallLog call("RoutingContext::app_message", log_key, [&] {
    return "self: " + self.debug_text() + ", target: " + target.debug_text() +
           ", message_len: " + std::to_string(message_len);
  });
  // The message is the user's own: the log gets its length, never its bytes.
  core_log(log::Level::Trace, kApiLogFacility, log_key,
           [&] { return "message: " + std::to_string(message_len) + " bytes"; });

  auto resolving = get_destination_impl(self, target);
  APIResult<Destination> destination = co_await std::move(resolving);
  APIResult<void> result;
  if (!destination) {
    result = err(std::move(destination.error()));
  } else {
    auto sending = rpc->rpc_call_app_message(std::move(*destination), std::move(message));
    RPCNetworkResult<> sent = co_await std::move(sending);
    result = sent ? api_result_from_network_result(std::move(*sent))
                  : APIResult<void>(err(LumerkAPIError::from_rpc_error(sent.error())));
  }
  call.end(result, [] { return std::string("()"); });
  co_return result;
}

}  // namespace lumerk
