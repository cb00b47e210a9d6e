// The one object the application holds for a running network core. Copies
// share one state; a shut-down through any copy is seen by all of them, and
// every later operation fails with NotInitialized. Dropping the last copy
// of a running core shuts the core down in the background.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/rpc_processor/route_store_rpc/custom_private_route.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_coders/target.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class RoutingContext;

// A full snapshot of a node: its attachment, its network and its
// configuration, as LumerkAPI::get_state reads them.
struct LumerkState {
  LumerkStateAttachment attachment;
  LumerkStateNetwork network;
  LumerkStateConfig config;
};

class LumerkAPI {
 public:
  // Wraps a started core context.
  static LumerkAPI create(LumerkComponentRegistry context);

  APIResult<LumerkComponentRegistry> core_context() const;
  APIResult<std::shared_ptr<const LumerkConfig>> config() const;
  APIResult<std::shared_ptr<Crypto>> crypto() const;
  // Empty once the core is shut down.
  std::string_view log_key() const;

  // Attachment requests: they record the wish and return at once; the
  // attachment maintainer brings the network up or down within about a
  // second. Generic "Already attached" / "Already detached" when the wish
  // was recorded already; NotInitialized while the maintainer is not
  // running.
  Awaitable<APIResult<void>> attach() const;
  Awaitable<APIResult<void>> detach() const;

  // The node's state now: the attachment record (its level re-evaluated
  // while attached), the network's and a copy of the configuration.
  // NotInitialized once the core is shut down.
  Awaitable<APIResult<LumerkState>> get_state() const;
  // Whether this handle no longer holds a core (after a shut-down through
  // any copy). Takes the inner lock briefly.
  bool is_shutdown() const;

  // A routing context with the default safety selection (routing_context.h).
  APIResult<RoutingContext> routing_context() const;

  // --- private routes ---
  // A new private route of this node: its id and blob. The kinds are checked
  // ("invalid crypto kind", Generic) and an empty list becomes LMK0; hop
  // count 0 becomes the configured default. The route set is tested before
  // it is handed out (TryAgain when it cannot be yet).
  Awaitable<APIResult<CustomPrivateRoute>> new_custom_private_route(PrivateSpec spec) const;
  // A peer's blob into the remote route cache; its route id.
  APIResult<RouteId> import_remote_private_route(std::vector<uint8_t> blob) const;
  // An allocated or imported route; InvalidArgument for an id of no route.
  APIResult<void> release_private_route(const RouteId& route_id) const;
  // The form of an app message's target (kind and length); whether it is
  // known is left to its resolution. Logs nothing.
  APIResult<void> validate_target(const Target& target) const;

  // Shuts the core down and waits for it; returns at once when it already
  // was. Consumes this handle.
  Awaitable<void> shutdown() &&;

 private:
  struct State;
  explicit LumerkAPI(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lumerk
