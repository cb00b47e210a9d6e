// The application's handle for talking to the overlay: it sends app
// messages to imported private routes, under one fixed safety selection
// (by default Safe: the configured hop count, Reliable, PreferOrdered, no
// preferred route). Copies share that selection; a routing context works
// as long as its API object holds a running core.
//
// Every operation logs its call (api_call_log.h) to "lumerk_api"; a message's
// bytes are never written to the log, only its length.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_api/api/lumerk_api.h"
#include "lumerk_core/routing_table/route_spec_store/safety_selection.h"
#include "lumerk_core/rpc_processor/destination.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class RoutingContext {
 public:
  // NotInitialized when the API holds no core.
  static APIResult<RoutingContext> try_new(LumerkAPI api);

  const SafetySelection& safety_selection() const { return shared_->safety_selection; }
  // "RoutingContext { ptr: 0x..., safety_selection: Safe(SafetySpec { ... }) }"
  std::string debug_text() const;

  // Where `target` goes under this context's selection: a node id resolved
  // to a node (NoConnection "could not resolve node id"), a route id to the
  // imported route (NoConnection "could not get remote private route" when
  // it is not imported, released, or unused for 300 s).
  Awaitable<APIResult<Destination>> get_destination(Target target) const;

  // Sends `message` (at most 32768 bytes) to an imported private route.
  // InvalidTarget "Only PrivateRoute targets are allowed" for a node id,
  // without a log event; the id's form is checked, then it is resolved,
  // then sent. TryAgain while the RPC processor is not started; Internal
  // "AppMessage message too long to set" for a longer message.
  Awaitable<APIResult<void>> app_message(Target target, std::vector<uint8_t> message) const;

 private:
  struct Shared {
    SafetySelection safety_selection;
  };
  RoutingContext(LumerkAPI api, std::shared_ptr<const Shared> shared)
      : api_(std::move(api)), shared_(std::move(shared)) {}
  // The bodies hold their own copy of the context.
  static Awaitable<APIResult<Destination>> get_destination_impl(RoutingContext self, Target target);
  static Awaitable<APIResult<void>> app_message_impl(RoutingContext self, Target target, std::vector<uint8_t> message);

  LumerkAPI api_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace lumerk
