#include "lumerk_core/routing_table/node_refs/destination.h"

#include <algorithm>

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

constexpr std::string_view kDestinationLog = "rpc";

// Both domains for a plain node reference.
std::optional<RoutingDomain> destination_best_domain(const NodeRef& node, RoutingDomainSet domains) {
  return node.best_routing_domain(domains);
}

std::string destination_log_key(const NodeRef& node) {
  return node.operate([](const BucketEntryInner& e) { return e.log_key(); });
}

RPCResult<PublicKey> first_public_key_in(const NodeRef& node, RoutingDomainSet domains) {
  const std::optional<RoutingDomain> domain = destination_best_domain(node, domains);
  if (!domain) return err(RPCError::internal("no reachable routing domain"));
  std::optional<PublicKey> key = node.operate([&](const BucketEntryInner& e) -> std::optional<PublicKey> {
    const SharedPeerInfo& info = e.peer_info(*domain);
    if (!info || info->node_ids().empty()) return std::nullopt;
    return PublicKey(kCryptoKindLMK0, BarePublicKey(info->node_ids().begin()->value().bytes()));
  });
  if (!key) return err(RPCError::internal("no public key in routing domain"));
  return std::move(*key);
}

}  // namespace

SafetySelection Destination::get_safety_selection() const {
  if (const Direct* d = as_direct()) return d->safety_selection;
  if (const PrivateRoute* p = as_private_route()) return p->safety_selection;
  return SafetySelection::unsafe(Sequencing::PreferUnordered);
}

std::optional<NodeIdGroup> Destination::get_target_node_ids() const {
  if (const Direct* d = as_direct()) return d->node.node_ref().node_ids();
  if (const DialInfo* r = as_dial_info()) return r->node.node_ids();
  return std::nullopt;
}

RPCResult<PublicKey> Destination::get_target_public_key() const {
  if (const Direct* d = as_direct())
    return first_public_key_in(d->node.node_ref(), d->node.filter().routing_domain_set);
  if (const DialInfo* r = as_dial_info()) return first_public_key_in(r->node, RoutingDomainSet::all());
  return as_private_route()->private_route->public_key;
}

std::optional<UnsafeRoutingInfo> Destination::get_unsafe_routing_info(const RoutingTable& routing_table) const {
  if (get_safety_selection().is_safe()) return std::nullopt;
  if (const Direct* d = as_direct()) {
    const NodeRef& node = d->node.node_ref();
    UnsafeRoutingInfo info{node, destination_best_domain(node, d->node.filter().routing_domain_set)};
    if (!info.opt_routing_domain)
      core_log(log::Level::Warn, kDestinationLog, destination_log_key(node),
               [&] { return "No routing domain for node: node=" + node.to_string(); });
    return info;
  }
  if (const DialInfo* r = as_dial_info()) {
    // The domain of the address delivered to; the node's own peer info
    // plays no part.
    const Flow flow{r->dial_info.peer_address(), std::nullopt};
    UnsafeRoutingInfo info{r->node, routing_table.routing_domain_for_flow(flow)};
    if (!info.opt_routing_domain)
      core_log(log::Level::Warn, kDestinationLog, destination_log_key(r->node), [&] {
        return "No routing domain for relay " + r->dial_info.to_string() + " for node=" + r->node.to_string();
      });
    return info;
  }
  return UnsafeRoutingInfo{std::nullopt, RoutingDomain::PublicInternet};
}

std::string Destination::debug_text() const {
  if (const Direct* d = as_direct())
    return "Direct { node: " + d->node.debug_text() + ", safety_selection: " + d->safety_selection.debug_text() + " }";
  if (const DialInfo* r = as_dial_info())
    return "DialInfo { dial_info: " + r->dial_info.debug_text() + ", node: " + r->node.to_string() + " }";
  const PrivateRoute& p = *as_private_route();
  return "PrivateRoute { private_route: " + p.private_route->debug_text() +
         ", safety_selection: " + p.safety_selection.debug_text() + " }";
}

std::size_t Destination::hash() const {
  std::size_t seed = 0;
  boost::hash_combine(seed, value_.index());
  if (const Direct* d = as_direct()) {
    d->node.hash_into(seed);
    d->safety_selection.hash_into(seed);
  } else if (const DialInfo* r = as_dial_info()) {
    boost::hash_combine(seed, static_cast<uint8_t>(r->dial_info.protocol_type()));
    boost::hash_combine(seed, r->dial_info.socket_address().hash());
    if (const std::string* request = r->dial_info.request()) boost::hash_combine(seed, *request);
    r->node.hash_entry_into(seed);
  } else {
    const PrivateRoute& p = *as_private_route();
    boost::hash_combine(seed, p.private_route->public_key.hash());
    p.safety_selection.hash_into(seed);
  }
  return seed;
}

bool operator==(const Destination& a, const Destination& b) {
  if (a.value_.index() != b.value_.index()) return false;
  if (const auto* x = a.as_direct()) {
    const auto* y = b.as_direct();
    return x->node.same_as(y->node) && x->safety_selection == y->safety_selection;
  }
  if (const auto* x = a.as_dial_info()) {
    const auto* y = b.as_dial_info();
    return x->dial_info == y->dial_info && x->node.same_entry(y->node);
  }
  const auto* x = a.as_private_route();
  const auto* y = b.as_private_route();
  return x->private_route->public_key == y->private_route->public_key && x->safety_selection == y->safety_selection;
}

std::weak_ordering node_closeness_order(std::span<const uint8_t> target, std::span<const uint8_t> a,
                                        std::span<const uint8_t> b) {
  auto distance = [&](std::span<const uint8_t> key) {
    std::vector<uint8_t> d(std::min(target.size(), key.size()));
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(target[i] ^ key[i]);
    return d;
  };
  const std::vector<uint8_t> da = distance(a);
  const std::vector<uint8_t> db = distance(b);
  return std::lexicographical_compare_three_way(da.begin(), da.end(), db.begin(), db.end());
}

}  // namespace lumerk
