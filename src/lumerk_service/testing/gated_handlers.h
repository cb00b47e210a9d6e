// In front of a public core's RPC handlers: while a gate answers true, the
// statements it guards are dropped (their sender gets no answer); everything
// else goes on to the core's own handlers. The gates are called on runtime
// threads: they must be thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"

namespace messenger::testing {

struct HandlerGates {
  // Route statements: no private or safety route through the core works.
  std::function<bool()> drop_route_statements;
  // SetValue questions.
  std::function<bool()> drop_set_values;
};

class GatedHandlers final : public lumerk::RPCOperationHandlers {
 public:
  GatedHandlers(std::shared_ptr<lumerk::RPCOperationHandlers> inner, std::shared_ptr<const HandlerGates> gates)
      : inner_(std::move(inner)), gates_(std::move(gates)) {}

#define NS_FORWARD(NAME)                                                                \
  lumerk::Awaitable<lumerk::RPCNetworkResult<>> NAME(lumerk::RPCMessage msg) override { \
    auto handling = inner_->NAME(std::move(msg));                                       \
    co_return co_await std::move(handling);                                             \
  }
  NS_FORWARD(process_status_q)
  NS_FORWARD(process_find_node_q)
  NS_FORWARD(process_app_call_q)
  NS_FORWARD(process_get_value_q)
  NS_FORWARD(process_watch_value_q)
  NS_FORWARD(process_inspect_value_q)
  NS_FORWARD(process_transact_begin_q)
  NS_FORWARD(process_transact_command_q)
  NS_FORWARD(process_validate_dial_info)
  NS_FORWARD(process_value_changed)
  NS_FORWARD(process_signal)
  NS_FORWARD(process_return_receipt)
#undef NS_FORWARD

  lumerk::Awaitable<lumerk::RPCNetworkResult<>> process_route_statement(lumerk::RPCMessage msg) override {
    const bool drop = gates_->drop_route_statements && gates_->drop_route_statements();
    lumerk::RPCNetworkResult<> out = lumerk::err(lumerk::RPCError::ignore("route statement dropped by the test"));
    if (!drop) {
      auto handling = inner_->process_route_statement(std::move(msg));
      out = co_await std::move(handling);
    }
    co_return out;
  }
  lumerk::Awaitable<lumerk::RPCNetworkResult<>> process_set_value_q(lumerk::RPCMessage msg) override {
    const bool drop = gates_->drop_set_values && gates_->drop_set_values();
    lumerk::RPCNetworkResult<> out = lumerk::err(lumerk::RPCError::ignore("SetValue dropped by the test"));
    if (!drop) {
      auto handling = inner_->process_set_value_q(std::move(msg));
      out = co_await std::move(handling);
    }
    co_return out;
  }
  lumerk::RPCNetworkResult<> process_app_message(lumerk::RPCMessage msg) override {
    return inner_->process_app_message(std::move(msg));
  }

 private:
  std::shared_ptr<lumerk::RPCOperationHandlers> inner_;
  std::shared_ptr<const HandlerGates> gates_;
};

// The wrapping of a core's handlers in `gates`, for SimCoreOptions.
inline auto gated(std::shared_ptr<const HandlerGates> gates) {
  return [gates = std::move(gates)](
             std::shared_ptr<lumerk::RPCOperationHandlers> inner) -> std::shared_ptr<lumerk::RPCOperationHandlers> {
    return std::make_shared<GatedHandlers>(std::move(inner), gates);
  };
}

}  // namespace messenger::testing
