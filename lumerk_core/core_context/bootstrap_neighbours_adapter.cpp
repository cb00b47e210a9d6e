#include "lumerk_core/core_context/bootstrap_neighbours_adapter.h"

#include <utility>

#include "lumerk_core/rpc_processor/find_nodes/find_nodes.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kNoNetworkManager = "network manager is gone";

}  // namespace

NodeSearches core_node_searches(const std::weak_ptr<ComponentDirectory>& directory) {
  std::shared_ptr<ComponentDirectory> d = directory.lock();
  return NodeSearches::of_registry(unwrap_or_log(d ? std::optional(std::move(d)) : std::nullopt));
}

Awaitable<BootstrapPeersResult> CoreBootstrapNeighbours::direct_bootstrap(DialInfo dial_info) {
  const std::shared_ptr<NetworkManager> nm = network_manager_.lock();
  if (!nm) co_return err(ErrorReport(std::string(kNoNetworkManager)));
  auto asking = nm->direct_bootstrap(std::move(dial_info));
  co_return co_await std::move(asking);
}

Awaitable<BootstrapPeersResult> CoreBootstrapNeighbours::txt_bootstrap_peers(std::string host) {
  const std::shared_ptr<NetworkManager> nm = network_manager_.lock();
  if (!nm) co_return err(ErrorReport(std::string(kNoNetworkManager)));
  auto asking = nm->txt_bootstrap(std::move(host));
  co_return co_await std::move(asking);
}

Result<NodeContactMethodResult, ErrorReport> CoreBootstrapNeighbours::get_node_contact_method(
    const FilteredNodeRef& node) {
  const std::shared_ptr<NetworkManager> nm = network_manager_.lock();
  if (!nm) return err(ErrorReport(std::string(kNoNetworkManager)));
  return nm->get_node_contact_method(
      ContactMethodTarget{std::make_shared<NodeRef>(node.node_ref()), node.filter(), node.sequencing()});
}

Awaitable<BootstrapSearchResult> CoreBootstrapNeighbours::find_nodes_close_to_node_ref(
    CryptoKind kind, FilteredNodeRef node, std::vector<Capability> capabilities) {
  const NodeSearches searches = core_node_searches(directory_);
  auto searching = searches.find_nodes_close_to_node_ref(kind, std::move(node), std::move(capabilities));
  co_return co_await std::move(searching);
}

Awaitable<BootstrapSearchResult> CoreBootstrapNeighbours::find_nodes_close_to_self(CryptoKind kind,
                                                                                   FilteredNodeRef node,
                                                                                   std::vector<Capability> capabilities,
                                                                                   SharedLiveNodeIds live_node_ids) {
  const NodeSearches searches = core_node_searches(directory_);
  auto searching =
      searches.find_nodes_close_to_self(kind, std::move(node), std::move(capabilities), std::move(live_node_ids));
  co_return co_await std::move(searching);
}

Awaitable<Result<std::vector<NodeRef>, ErrorReport>> CoreBootstrapNeighbours::find_new_nodes_wide(
    CryptoKind kind, RoutingDomain domain, std::vector<Capability> capabilities, SharedLiveNodeIds live_node_ids) {
  const NodeSearches searches = core_node_searches(directory_);
  auto searching = searches.find_new_nodes_wide(kind, domain, std::move(capabilities), std::move(live_node_ids));
  co_return co_await std::move(searching);
}

}  // namespace lumerk
