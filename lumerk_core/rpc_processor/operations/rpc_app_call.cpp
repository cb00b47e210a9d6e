// The handler of received app calls. Nothing in this system asks one, and
// the application has no way to answer one, so a call that passes the
// checks of an app message is dropped at once: waiting for a reply that
// cannot come would hold a worker for the whole reply time-out.
#include "lumerk_core/rpc_coders/operations/question_records.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {
constexpr std::string_view kRpcAppCallLog = "rpc";
}  // namespace

RPCNetworkResult<> RPCProcessor::process_app_call_q(RPCMessage msg) {
  using R = NetworkResult<void>;
  NetworkResult<std::optional<RouteId>> route_id = app_route_id(msg.header, "app call is not available");
  if (!route_id.is_value()) return route_id.failure_as<void>();

  const RPCQuestion* question = msg.operation.kind().as_question();
  if (!question) return err(RPCError::internal("not a question"));
  if (!std::holds_alternative<RPCOperationAppCallQ>(question->detail().value))
    return err(RPCError::internal("not an appcall question"));

  if (msg.opt_sender_nr || std::holds_alternative<RPCMessageHeaderDetailDirect>(msg.header.detail.value))
    return R::invalid_message("Direct BareNodeId senders are not allowed for AppCall");

  const uint64_t op_id = msg.operation.op_id();
  log::debug(kRpcAppCallLog, [&] { return "App call dropped for id " + std::to_string(op_id); });
  return R::service_unavailable("app call is not available");
}

}  // namespace lumerk
