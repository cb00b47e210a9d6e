#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"

#include <array>
#include <string>
#include <utility>
#include <variant>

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

using HandlerCall = Awaitable<RPCNetworkResult<>> (*)(RPCOperationHandlers&, RPCMessage);

// Not a coroutine of its own: the handler's coroutine is handed back.
template <Awaitable<RPCNetworkResult<>> (RPCOperationHandlers::*Handler)(RPCMessage)>
Awaitable<RPCNetworkResult<>> call_handler(RPCOperationHandlers& h, RPCMessage msg) {
  return (h.*Handler)(std::move(msg));
}

// Run where it is awaited, as the other handlers are.
Awaitable<RPCNetworkResult<>> app_message_outcome(RPCOperationHandlers& h, RPCMessage msg) {
  co_return h.process_app_message(std::move(msg));
}

// The handler of each question and statement detail, by the detail's type.
// The tables below are made from the details' variants, so a detail without
// its line here does not compile, and none can be reached at another's
// position.
template <class Detail>
struct RPCHandlerOf;
#define LUMERK_RPC_HANDLER_OF(DETAIL, CALL)   \
  template <>                                 \
  struct RPCHandlerOf<DETAIL> {               \
    static constexpr HandlerCall call = CALL; \
  };
LUMERK_RPC_HANDLER_OF(RPCOperationStatusQ, &call_handler<&RPCOperationHandlers::process_status_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationFindNodeQ, &call_handler<&RPCOperationHandlers::process_find_node_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationAppCallQ, &call_handler<&RPCOperationHandlers::process_app_call_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationGetValueQ, &call_handler<&RPCOperationHandlers::process_get_value_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationSetValueQ, &call_handler<&RPCOperationHandlers::process_set_value_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationWatchValueQ, &call_handler<&RPCOperationHandlers::process_watch_value_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationInspectValueQ, &call_handler<&RPCOperationHandlers::process_inspect_value_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationTransactBeginQ, &call_handler<&RPCOperationHandlers::process_transact_begin_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationTransactCommandQ, &call_handler<&RPCOperationHandlers::process_transact_command_q>)
LUMERK_RPC_HANDLER_OF(RPCOperationValidateDialInfo, &call_handler<&RPCOperationHandlers::process_validate_dial_info>)
LUMERK_RPC_HANDLER_OF(RPCOperationRoute, &call_handler<&RPCOperationHandlers::process_route_statement>)
LUMERK_RPC_HANDLER_OF(RPCOperationValueChanged, &call_handler<&RPCOperationHandlers::process_value_changed>)
LUMERK_RPC_HANDLER_OF(RPCOperationSignal, &call_handler<&RPCOperationHandlers::process_signal>)
LUMERK_RPC_HANDLER_OF(RPCOperationReturnReceipt, &call_handler<&RPCOperationHandlers::process_return_receipt>)
LUMERK_RPC_HANDLER_OF(RPCOperationAppMessage, &app_message_outcome)
#undef LUMERK_RPC_HANDLER_OF

// The handlers of `Variant`'s alternatives, by their positions.
template <class Variant>
constexpr auto handlers_by_position() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<HandlerCall, sizeof...(I)>{RPCHandlerOf<std::variant_alternative_t<I, Variant>>::call...};
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

constexpr auto kQuestionHandlers = handlers_by_position<decltype(RPCQuestionDetail::value)>();
constexpr auto kStatementHandlers = handlers_by_position<decltype(RPCStatementDetail::value)>();

}  // namespace

// Not a coroutine of its own: the handler's coroutine is handed back.
Awaitable<RPCNetworkResult<>> dispatch_to_handler(RPCOperationHandlers& h, RPCMessage msg) {
  const RPCOperationKind& kind = msg.operation.kind();
  HandlerCall handler = nullptr;
  if (const RPCQuestion* q = kind.as_question()) {
    handler = kQuestionHandlers[q->detail().value.index()];
  } else if (const RPCStatement* s = kind.as_statement()) {
    handler = kStatementHandlers[s->detail().value.index()];
  } else {
    return dispatch_outcome_now(err(RPCError::internal("an answer has no handler")));
  }
  return handler(h, std::move(msg));
}

}  // namespace lumerk
