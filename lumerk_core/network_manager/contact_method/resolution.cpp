#include "lumerk_core/network_manager/contact_method/resolution.h"

#include <optional>
#include <string>
#include <utility>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kTarget = "net";

}  // namespace

Result<NodeContactMethodResult, ErrorReport> get_node_contact_method(GuardedContactMethodCache cache,
                                                                     const RoutingTable& table,
                                                                     const AddressFilter& address_filter,
                                                                     ContactMethodTarget target) {
  const NodeRef& node = *target.node;

  NodeIdGroup node_ids = node.node_ids();
  for (const NodeId& id : node_ids) {
    if (address_filter.is_node_punished(id)) {
      log::trace(kTarget, "node id was punished " + target.to_string());
      return NodeContactMethodResult::punished();
    }
  }

  const std::optional<RoutingDomain> domain = node.best_routing_domain(target.filter.routing_domain_set, target.filter);
  if (!domain) {
    log::trace(kTarget, "no routing domain for node " + target.to_string());
    return NodeContactMethodResult::no_routing_domain();
  }

  SharedPeerInfo found_a = table.get_current_peer_info(*domain);
  const SharedPeerInfo peer_a = unwrap_or_log(found_a ? std::optional(std::move(found_a)) : std::nullopt);
  std::optional<Timestamp> published_ts;
  if (const SharedPeerInfo published = table.own_peer_info(*domain)) published_ts = published->node_info().timestamp();

  const SharedPeerInfo peer_b = node.peer_info(*domain);
  if (!peer_b) {
    log::trace(kTarget, "no node info for node " + target.to_string());
    return NodeContactMethodResult::no_peer_info();
  }

  const NodeInfo& own = peer_a->node_info();
  NodeContactMethodCacheKey key{std::move(node_ids), own.timestamp(),  published_ts, peer_b->node_info().timestamp(),
                                target.filter,       target.sequencing};

  {
    std::lock_guard lock(cache.mutex);
    if (const std::vector<ContactMethod>* cached = cache.cache.lookup(key)) {
      auto chosen = choose_contact_method(target, *cached);
      if (!chosen) return err(std::move(chosen.error()));
      return NodeContactMethodResult::resolved(*std::move(chosen));
    }
  }

  ContactMethodRequest request{peer_a,
                               peer_b,
                               target.filter.dial_info_filter.protocol_type_set & own.outbound_protocols(),
                               target.filter.dial_info_filter.address_type_set & own.address_types(),
                               target.sequencing,
                               published_ts == own.timestamp()};
  std::vector<ContactMethod> candidates = table.get_contact_method(*domain, request);
  if (candidates.empty()) {
    if (log::enabled(log::Level::Trace))
      log::trace(kTarget, "no contact method kind for: routing_domain=" + std::string(to_string(*domain)) +
                              ", target_node_ref=" + target.to_string() + ", peer_a=" + peer_a->to_text() +
                              ", peer_b=" + peer_b->to_text() + ", ncm_key=" + key.debug_text());
    return NodeContactMethodResult::no_contact_method();
  }

  {
    std::lock_guard lock(cache.mutex);
    cache.cache.insert(key, candidates);
  }
  auto chosen = choose_contact_method(target, candidates);
  if (!chosen) return err(std::move(chosen.error()));
  return NodeContactMethodResult::resolved(*std::move(chosen));
}

Result<ContactMethod, ErrorReport> choose_contact_method(const ContactMethodTarget& target,
                                                         const std::vector<ContactMethod>& candidates) {
  if (candidates.empty()) return err(ErrorReport("no contact method found for target node ref " + target.to_string()));
  std::size_t best = 0;
  Timestamp best_ts = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Timestamp ts = target.node->contact_method_failure_ts(candidates[i]).value_or(0);
    if (i == 0 || ts < best_ts) {
      best = i;
      best_ts = ts;
    }
  }
  return candidates[best];
}

void record_contact_method_result(GuardedContactMethodCache cache, ContactMethodTarget target,
                                  const NodeContactMethodResult& result, bool success) {
  {
    std::lock_guard lock(cache.mutex);
    cache.cache.count_send(result.kind(), success);
  }
  if (const ContactMethod* cm = result.contact_method())
    target.node->set_contact_method_result(*cm, success, raw_timestamp());
}

}  // namespace lumerk
