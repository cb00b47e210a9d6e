// The routing table's ping validation processor asks its status questions
// through this: each ping goes out to its destination as a status question. The result the completions get holds a shared
// RPCResult<StatusOutcome>.
#pragma once

#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/pings/ping_validation.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

namespace lumerk {

using SharedPingStatusOutcome = std::shared_ptr<const RPCResult<StatusOutcome>>;

// The status caller of the registry's RPC processor, looked up at each
// question (missing while the registry lives: a broken invariant). A
// registry already gone answers every question with a TryAgain error.
std::shared_ptr<PingStatusCaller> rpc_ping_status_caller(WeakLumerkComponentRegistry registry);

// The outcome a result of that caller holds; none for a result of another.
SharedPingStatusOutcome ping_status_outcome(const PingStatusResult& result);

}  // namespace lumerk
