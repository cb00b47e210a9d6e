// The sending of one value-change notification to the node that placed an
// inbound watch: the watcher's target made a destination (its node found by
// the node search, or its live private route), then one ValueChanged
// statement, always without a safety route of this node. Whatever fails is
// logged under "stor" as "Failed to send value change: " and the error, and
// dropped: a notification is charged when it is taken, never sent again.
//
// Lock order: takes no lock of its own; the route store's lock only for the
// lookup, and the RPC processor's start-up lock (shared) for the statement.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/routing_table/route_spec_store/remote_private_route.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/storage_manager/record_store/value_changed_info.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

class StorageManager;

// What one send needs of the rest of the node. The storage manager's own
// path (value_change_send_path) is its online flag, the registry's RPC
// processor and its routing table's route store; tests script their own.
struct ValueChangeSendPath {
  std::function<bool()> is_online;
  // The node search: the node, none when not found, or the search's error.
  std::function<Awaitable<RPCResult<std::optional<NodeRef>>>(NodeId, SafetySelection)> resolve_node;
  // The live private route imported under the id, made the most recently
  // used; null when the route store does not know it or counts it gone.
  std::function<SharedPrivateRoute(const RouteId&)> remote_private_route;
  // The statement under the RPC processor's start-up lock.
  std::function<Awaitable<RPCNetworkResult<>>(Destination, RPCOperationValueChanged)> send_statement;
};

// Every value-change statement goes like this: no safety route, ordered
// delivery preferred.
inline SafetySelection value_change_safety_selection() { return SafetySelection::unsafe(Sequencing::PreferOrdered); }

// The storage manager's path; it holds a handle of the storage manager.
// The RPC processor and routing table must be in its registry.
ValueChangeSendPath value_change_send_path(const StorageManager& storage_manager);

// Sends `info` over `path`, logging under `log_key`. A statement that ends
// in a network outcome other than a value (a time-out, no connection...) is
// no failure: only its debug line is logged.
Awaitable<void> send_value_change_over(ValueChangeSendPath path, std::string log_key, ValueChangedInfo info);

}  // namespace lumerk
