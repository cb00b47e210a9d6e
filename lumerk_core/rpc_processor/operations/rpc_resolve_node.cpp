// The node search of the processor: its start-up lock, its routing table
// and its find node question for each candidate, stopped by its shut-down.
#include "lumerk_core/rpc_processor/fanout/node_search.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"

namespace lumerk {

Awaitable<RPCResult<std::optional<NodeRef>>> RPCProcessor::resolve_node(NodeId node_id,
                                                                        SafetySelection safety_selection) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  const HashCoordinate target = hash_coordinate_of(node_id);
  FanoutCallRoutine ask = [registry = deps_.registry, target, safety_selection](NodeRef node) {
    return find_node_future(registry, std::move(node), RoutingDomain::PublicInternet, target, safety_selection);
  };
  auto searching = search_node(table, std::move(node_id), std::move(ask), startup_lock_.stop_token(),
                               NodeSearchSettings::from_config());
  co_return co_await std::move(searching);
}

// The relay workers' form: an allowlisted client's recipient, searched for
// with a direct send's sequencing.
Awaitable<Result<std::optional<NetworkNodeRefPtr>, std::string>> RPCProcessor::resolve_node(NodeId id,
                                                                                            Sequencing sequencing) {
  auto searching = resolve_node(std::move(id), SafetySelection::unsafe(sequencing));
  RPCResult<std::optional<NodeRef>> found = co_await std::move(searching);
  if (!found) co_return err(found.error().to_string());
  if (!*found) co_return std::optional<NetworkNodeRefPtr>{};
  co_return std::optional<NetworkNodeRefPtr>(std::make_shared<NodeRef>(std::move(**found)));
}

}  // namespace lumerk
