#include "lumerk_core/routing_table/routing_domains/routing_domain_detail.h"

#include <algorithm>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/routing_table/routing_domains/address_scope.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

// The new sample with every kind of the current mark folded in: a kind in
// both keeps the smaller of each count, a kind only in the current mark
// is kept as it is.
LowWaterMark merge_low_water_marks(const LowWaterMark& current, const LowWaterMark& sample) {
  LowWaterMark merged = sample;
  for (const auto& [kind, counts] : current.per_crypto_kind) {
    auto [it, inserted] = merged.per_crypto_kind.emplace(kind, counts);
    if (inserted) continue;
    CapabilityCounts& m = it->second;
    m.any_capabilities = std::min(m.any_capabilities, counts.any_capabilities);
    m.connectivity_capabilities = std::min(m.connectivity_capabilities, counts.connectivity_capabilities);
    m.distance_metric_capabilities = std::min(m.distance_metric_capabilities, counts.distance_metric_capabilities);
  }
  return merged;
}

template <class List, class F>
std::string list_text(const List& list, F&& text) {
  std::string out = "[";
  for (const auto& v : list) {
    if (out.size() > 1) out += ", ";
    out += text(v);
  }
  return out + "]";
}

}  // namespace

RoutingDomainDetailCommon::RoutingDomainDetailCommon(const LumerkComponentRegistry& registry, RoutingDomain domain,
                                                     OwnPeerInfoBuilder build_peer_info)
    : LumerkComponentRegistryAccessor(registry),
      routing_domain_(domain),
      build_peer_info_(std::move(build_peer_info)) {}

SharedPeerInfo RoutingDomainDetailCommon::make_peer_info() const {
  std::lock_guard lock(peer_info_cache_mutex_);
  if (current_peer_info_cache_) return current_peer_info_cache_;
  const OwnPeerInfoBuilder& build =
      unwrap_or_log(build_peer_info_ ? std::optional(std::cref(build_peer_info_)) : std::nullopt).get();
  current_peer_info_cache_ = build(*this);
  return current_peer_info_cache_;
}

void RoutingDomainDetailCommon::clear_cache() const {
  std::lock_guard lock(peer_info_cache_mutex_);
  current_peer_info_cache_.reset();
}

std::vector<RoutingDomainRelay> RoutingDomainDetailCommon::relays() const {
  if (!opt_relay_compilation) return {};
  return opt_relay_compilation->relay_list();
}

std::optional<RoutingDomainRelayState> RoutingDomainDetailCommon::relay_state(const NodeId& id) const {
  const auto it = relay_states.find(id);
  if (it == relay_states.end()) return std::nullopt;
  return it->second;
}

std::vector<NodeRef> RoutingDomainDetailCommon::bootstrap_peers() const {
  std::lock_guard lock(bootstrap_peers_mutex_);
  return bootstrap_peers_;
}

void RoutingDomainDetailCommon::clear_bootstrap_peers() const {
  std::vector<NodeRef> dropped;  // released after the mutex
  std::lock_guard lock(bootstrap_peers_mutex_);
  dropped.swap(bootstrap_peers_);
}

void RoutingDomainDetailCommon::add_bootstrap_peer(NodeRef node) const {
  std::lock_guard lock(bootstrap_peers_mutex_);
  bootstrap_peers_.push_back(std::move(node));
}

void RoutingDomainDetailCommon::update_low_water_mark(SharedLowWaterMark mark) const {
  std::lock_guard lock(low_water_mark_mutex_);
  const SharedLowWaterMark current = low_water_mark_.mark;
  SharedLowWaterMark next = low_water_mark_.reset
                                ? std::move(mark)
                                : std::make_shared<const LowWaterMark>(merge_low_water_marks(*current, *mark));
  if (next == current || *next == *current) return;
  core_log(log::Level::Debug, "rtab", log_key(),
           "[" + std::string(routing_domain_short_name(routing_domain_)) + "] changed low water mark from " +
               current->to_text() + " to " + next->to_text());
  low_water_mark_.mark = std::move(next);
  low_water_mark_.reset = false;
}

void RoutingDomainDetailCommon::reset_low_water_mark() const {
  std::lock_guard lock(low_water_mark_mutex_);
  low_water_mark_.reset = true;
}

SharedLowWaterMark RoutingDomainDetailCommon::low_water_mark() const {
  std::lock_guard lock(low_water_mark_mutex_);
  return low_water_mark_.mark;
}

SharedEntrySummary RoutingDomainDetailCommon::entry_summary() const {
  std::lock_guard lock(entry_summary_mutex_);
  return entry_summary_;
}

void RoutingDomainDetailCommon::set_entry_summary(SharedEntrySummary summary) const {
  std::lock_guard lock(entry_summary_mutex_);
  entry_summary_ = std::move(summary);
}

std::string RoutingDomainDetailCommon::to_text(bool alternate) const {
  const std::string sep = alternate ? ",\n    " : ", ";
  const auto& c = network_config;
  std::string relay_text = "None";
  if (opt_relay_compilation)
    relay_text = list_text(opt_relay_compilation->relay_list(),
                           [](const RoutingDomainRelay& r) { return r.relay_node.node_ref().to_string(); });
  const auto lwm = low_water_mark();
  const auto summary = entry_summary();
  return std::string("RoutingDomainDetailCommon { ") + (alternate ? "\n    " : "") +
         "routing_domain: " + std::string(to_string(routing_domain_)) + sep +
         "network_config: { outbound: " + enum_set_debug_text(c.outbound_protocols) +
         ", inbound: " + enum_set_debug_text(c.inbound_protocols) +
         ", address_types: " + enum_set_debug_text(c.address_types) +
         ", capabilities: " + capability_set_text(c.capabilities) + " }" + sep + "relays: " + relay_text + sep +
         "relay_states: " + std::to_string(relay_states.size()) + sep +
         "dial_info_details: " + list_text(dial_info_details, [](const DialInfoDetail& d) { return d.to_string(); }) +
         sep + "confirmed: " + (confirmed ? "true" : "false") + sep + "low_water_mark: " + lwm->to_text() + sep +
         "entry_summary: " + summary->to_text() + (alternate ? "\n}" : " }");
}

RoutingDomainDetailBase::RoutingDomainDetailBase(const LumerkComponentRegistry& registry, RoutingDomain domain,
                                                 RoutingDomainDetailBuilders builders)
    : RoutingDomainDetail(registry),
      common_(registry, domain, std::move(builders.build_peer_info)),
      compute_relay_requirements_(std::move(builders.compute_relay_requirements)) {}

SharedRelayRequirements RoutingDomainDetailBase::relay_requirements() const {
  if (SharedRelayRequirements cached = cached_relay_requirements()) return cached;
  const RelayRequirementsComputer& compute =
      unwrap_or_log(compute_relay_requirements_ ? std::optional(std::cref(compute_relay_requirements_)) : std::nullopt)
          .get();
  SharedRelayRequirements computed = compute(*this);
  set_cached_relay_requirements(computed);
  return computed;
}

SharedRelayRequirements RoutingDomainDetailBase::cached_relay_requirements() const {
  std::lock_guard lock(relay_requirements_mutex_);
  return opt_last_relay_requirements_;
}

void RoutingDomainDetailBase::set_cached_relay_requirements(SharedRelayRequirements r) const {
  std::lock_guard lock(relay_requirements_mutex_);
  opt_last_relay_requirements_ = std::move(r);
}

AddressTypeSet RoutingDomainDetailBase::nat_address_types() const {
  std::map<Address, AddressType> addresses;
  for (const DialInfoDetail& d : common_.dial_info_details)
    addresses.emplace(d.dial_info.address(), d.dial_info.address_type());
  for (const IfAddr& a : interface_addresses_) addresses.erase(Address::from_ip(if_addr_ip(a)));
  AddressTypeSet out;
  for (const auto& [address, type] : addresses) out.insert(type);
  return out;
}

bool RoutingDomainDetailBase::ensure_dial_info_is_valid(const DialInfo& dial_info) const {
  if (!can_contain_address(dial_info.address())) return false;
  if (dial_info_is_valid(dial_info)) return true;
  core_log(log::Level::Debug, "rtab", log_key(),
           "shouldn't be registering invalid addresses: " + dial_info.to_string());
  return false;
}

void RoutingDomainDetailBase::clear_caches() const {
  set_cached_relay_requirements(nullptr);
  common_.clear_cache();
}

std::string RoutingDomainDetailBase::interface_addresses_text() const {
  return list_text(interface_addresses_, [](const IfAddr& a) { return to_string(a); });
}

std::string RoutingDomainDetailBase::last_relay_requirements_text() const {
  const SharedRelayRequirements r = cached_relay_requirements();
  return r ? r->to_string() : "None";
}

}  // namespace lumerk
