// The ValueChanged statement: one notification of a watched record's change
// to the node that placed the watch, directly or into its private route.
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk {

Awaitable<RPCNetworkResult<>> RPCProcessor::rpc_call_value_changed(Destination dest,
                                                                   RPCOperationValueChanged value_changed) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  // A safety route would hide nothing the watcher does not already know,
  // and would cost this node a route per watcher.
  if (dest.get_safety_selection().is_safe())
    co_return err(RPCError::internal("Never send value changes over safety routes"));
  auto sending = statement(std::move(dest), RPCStatement(RPCStatementDetail{std::move(value_changed)}), std::nullopt);
  co_return co_await std::move(sending);
}

}  // namespace lumerk
