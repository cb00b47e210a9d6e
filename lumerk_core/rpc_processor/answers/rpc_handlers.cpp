#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"

#include <string>
#include <utility>

namespace lumerk {

RPCNetworkResult<> no_handler_for(std::string_view desc) {
  return err(RPCError::ignore("no handler for " + std::string(desc)));
}

#define LUMERK_RPC_DEFAULT_HANDLER(NAME)                                     \
  Awaitable<RPCNetworkResult<>> RPCOperationHandlers::NAME(RPCMessage msg) { \
    co_return no_handler_for(msg.operation.desc());                          \
  }
LUMERK_RPC_DEFAULT_HANDLER(process_status_q)
LUMERK_RPC_DEFAULT_HANDLER(process_find_node_q)
LUMERK_RPC_DEFAULT_HANDLER(process_app_call_q)
LUMERK_RPC_DEFAULT_HANDLER(process_get_value_q)
LUMERK_RPC_DEFAULT_HANDLER(process_set_value_q)
LUMERK_RPC_DEFAULT_HANDLER(process_watch_value_q)
LUMERK_RPC_DEFAULT_HANDLER(process_inspect_value_q)
LUMERK_RPC_DEFAULT_HANDLER(process_transact_begin_q)
LUMERK_RPC_DEFAULT_HANDLER(process_transact_command_q)
LUMERK_RPC_DEFAULT_HANDLER(process_validate_dial_info)
LUMERK_RPC_DEFAULT_HANDLER(process_route_statement)
LUMERK_RPC_DEFAULT_HANDLER(process_value_changed)
LUMERK_RPC_DEFAULT_HANDLER(process_signal)
LUMERK_RPC_DEFAULT_HANDLER(process_return_receipt)
#undef LUMERK_RPC_DEFAULT_HANDLER

RPCNetworkResult<> RPCOperationHandlers::process_app_message(RPCMessage msg) {
  return no_handler_for(msg.operation.desc());
}

namespace {

Awaitable<RPCNetworkResult<>> dispatch_outcome_now(RPCNetworkResult<> outcome) { co_return outcome; }

// Run where it is awaited, as the other handlers are.
Awaitable<RPCNetworkResult<>> app_message_outcome(RPCOperationHandlers& h, RPCMessage msg) {
  co_return h.process_app_message(std::move(msg));
}

}  // namespace

// Not a coroutine of its own: the handler's coroutine is handed back.
Awaitable<RPCNetworkResult<>> dispatch_to_handler(RPCOperationHandlers& h, RPCMessage msg) {
  const RPCOperationKind& kind = msg.operation.kind();
  // Question details in their order, then statement details in theirs.
  using Handler = Awaitable<RPCNetworkResult<>> (RPCOperationHandlers::*)(RPCMessage);
  static constexpr Handler kQuestionHandlers[] = {
      &RPCOperationHandlers::process_status_q,           &RPCOperationHandlers::process_find_node_q,
      &RPCOperationHandlers::process_app_call_q,         &RPCOperationHandlers::process_get_value_q,
      &RPCOperationHandlers::process_set_value_q,        &RPCOperationHandlers::process_watch_value_q,
      &RPCOperationHandlers::process_inspect_value_q,    &RPCOperationHandlers::process_transact_begin_q,
      &RPCOperationHandlers::process_transact_command_q,
  };
  static constexpr Handler kStatementHandlers[] = {
      &RPCOperationHandlers::process_validate_dial_info, &RPCOperationHandlers::process_route_statement,
      &RPCOperationHandlers::process_value_changed,      &RPCOperationHandlers::process_signal,
      &RPCOperationHandlers::process_return_receipt,
  };
  Handler handler = nullptr;
  if (const RPCQuestion* q = kind.as_question()) {
    handler = kQuestionHandlers[q->detail().value.index()];
  } else if (const RPCStatement* s = kind.as_statement()) {
    const std::size_t index = s->detail().value.index();
    if (index == std::variant_size_v<decltype(s->detail().value)> - 1) return app_message_outcome(h, std::move(msg));
    handler = kStatementHandlers[index];
  } else {
    return dispatch_outcome_now(err(RPCError::internal("an answer has no handler")));
  }
  return (h.*handler)(std::move(msg));
}

}  // namespace lumerk
