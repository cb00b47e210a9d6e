#include "lumerk_core/routing_table/routing_domains/routing_domain_editor.h"

#include <algorithm>
#include <string>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

// Sorted by class, then dial info, with adjacent equal entries removed.
void normalise_dial_info_details(std::vector<DialInfoDetail>& list) {
  std::stable_sort(list.begin(), list.end(), DialInfoDetailNaturalLess{});
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

struct ChangeApplier {
  RoutingDomainDetail& detail;
  RoutingDomainDetailCommon& common;

  void operator()(ClearDialInfoDetailsChange& c) const {
    const auto matches = [&](const DialInfoDetail& d) {
      return (!c.address_type_filter || c.address_type_filter->contains(d.dial_info.address_type())) &&
             (!c.protocol_filter || c.protocol_filter->contains(d.dial_info.protocol_type()));
    };
    const auto removed = std::erase_if(common.dial_info_details, matches);
    if (removed == 0) return;
    normalise_dial_info_details(common.dial_info_details);
    common.clear_cache();
  }

  void operator()(SetRelayCompilationChange& c) const {
    if (!c.relay_compilation) {
      if (!common.opt_relay_compilation) return;
      common.relay_states.clear();
      common.opt_relay_compilation.reset();
      common.clear_cache();
      return;
    }
    if (common.opt_relay_compilation && *common.opt_relay_compilation == *c.relay_compilation) return;
    std::vector<NodeId> ids;
    for (const RoutingDomainRelay& r : c.relay_compilation->relay_list()) ids.push_back(r.relay_id);
    std::erase_if(common.relay_states,
                  [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
    const Timestamp now = monotonic_timestamp();
    for (const NodeId& id : ids) common.relay_states.try_emplace(id, RoutingDomainRelayState{now, now});
    common.opt_relay_compilation = std::move(c.relay_compilation);
    common.clear_cache();
  }

  void operator()(SetRelayStateChange& c) const {
    if (!common.opt_relay_compilation) return;
    for (const RoutingDomainRelay& r : common.opt_relay_compilation->relay_list()) {
      if (r.relay_id != c.relay_id) continue;
      common.relay_states.insert_or_assign(r.relay_id, c.state);
      return;
    }
  }

  void operator()(AddDialInfoDetailChange& c) const {
    if (!detail.ensure_dial_info_is_valid(c.dial_info_detail.dial_info)) return;
    auto& list = common.dial_info_details;
    if (std::find(list.begin(), list.end(), c.dial_info_detail) != list.end()) return;
    list.push_back(std::move(c.dial_info_detail));
    normalise_dial_info_details(list);
    common.clear_cache();
  }

  void operator()(SetNetworkConfigChange& c) const {
    if (c.network_config == common.network_config) return;
    common.network_config = std::move(c.network_config);
    common.clear_cache();
  }

  void operator()(SetConfirmedChange& c) const { common.confirmed = c.confirmed; }

  void operator()(SetInterfaceAddressesChange& c) const {
    std::vector<IfAddr> kept;
    for (IfAddr& a : c.interface_addresses)
      if (detail.keeps_interface_address(a)) kept.push_back(std::move(a));
    std::stable_sort(kept.begin(), kept.end());
    if (kept != detail.interface_addresses()) detail.interface_addresses_mut() = std::move(kept);
  }
};

bool contains(const std::vector<DialInfoDetail>& list, const DialInfoDetail& d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

// The entries of `from` that `other` does not hold, one indented line each.
std::string missing_lines(const std::vector<DialInfoDetail>& from, const std::vector<DialInfoDetail>& other) {
  std::string out;
  for (const DialInfoDetail& d : from) {
    if (contains(other, d)) continue;
    if (!out.empty()) out += "\n";
    out += "    " + d.to_string();
  }
  return out;
}

std::string relays_text(const std::vector<RoutingDomainRelay>& relays) {
  std::string out;
  for (const RoutingDomainRelay& r : relays) {
    if (!out.empty()) out += ",";
    out += r.relay_node.node_ref().to_string();
  }
  return out;
}

std::vector<std::string> commit_log_lines(RoutingDomain domain, const RoutingDomainStateSnapshot& before,
                                          const RoutingDomainStateSnapshot& after,
                                          const RoutingDomainStateChanges& changes) {
  const std::string prefix = "[" + std::string(to_string(domain)) + "] ";
  const auto from_to = [](const std::string& a, const std::string& b) { return a + "->" + b; };
  std::vector<std::string> lines;
  if (const auto removed = missing_lines(before.dial_info_details, after.dial_info_details); !removed.empty())
    lines.push_back(prefix + "removed dial info:\n" + removed);
  if (const auto added = missing_lines(after.dial_info_details, before.dial_info_details); !added.empty())
    lines.push_back(prefix + "added dial info:\n" + added);
  if (changes.relays_changed)
    lines.push_back(prefix + "relays changed: [" + relays_text(before.relays) + "] -> [" + relays_text(after.relays) +
                    "]");
  const auto set_line = [&](bool changed, const char* what, const std::string& a, const std::string& b) {
    if (changed) lines.push_back(prefix + "changed network: " + what + from_to(a, b));
  };
  set_line(changes.outbound_protocols_changed, "outbound ", enum_set_debug_text(before.outbound_protocols),
           enum_set_debug_text(after.outbound_protocols));
  set_line(changes.inbound_protocols_changed, "inbound ", enum_set_debug_text(before.inbound_protocols),
           enum_set_debug_text(after.inbound_protocols));
  set_line(changes.address_types_changed, "address types ", enum_set_debug_text(before.address_types),
           enum_set_debug_text(after.address_types));
  set_line(changes.capabilities_changed, "capabilities ", capability_set_text(before.capabilities),
           capability_set_text(after.capabilities));
  if (changes.confirmed_changed)
    lines.push_back(prefix + "changed confirmation: " +
                    from_to(before.confirmed ? "true" : "false", after.confirmed ? "true" : "false"));
  return lines;
}

}  // namespace

RoutingDomainStateSnapshot RoutingDomainStateSnapshot::of(const RoutingDomainDetail& detail) {
  const RoutingDomainNetworkConfig& c = detail.network_config();
  return {detail.common().dial_info_details,
          detail.relays(),
          c.capabilities,
          detail.confirmed(),
          c.outbound_protocols,
          c.inbound_protocols,
          c.address_types};
}

RoutingDomainStateChanges RoutingDomainStateChanges::between(const RoutingDomainStateSnapshot& before,
                                                             const RoutingDomainStateSnapshot& after) {
  RoutingDomainStateChanges c;
  c.dial_info_changed = before.dial_info_details != after.dial_info_details;
  c.relays_changed = before.relays.size() != after.relays.size() ||
                     !std::equal(before.relays.begin(), before.relays.end(), after.relays.begin(),
                                 [](const RoutingDomainRelay& a, const RoutingDomainRelay& b) {
                                   return a.relay_node.node_ref().same_entry(b.relay_node.node_ref());
                                 });
  c.outbound_protocols_changed = before.outbound_protocols != after.outbound_protocols;
  c.inbound_protocols_changed = before.inbound_protocols != after.inbound_protocols;
  c.address_types_changed = before.address_types != after.address_types;
  c.capabilities_changed = before.capabilities != after.capabilities;
  c.confirmed_changed = before.confirmed != after.confirmed;
  c.any_changed = c.dial_info_changed || c.relays_changed || c.outbound_protocols_changed ||
                  c.inbound_protocols_changed || c.address_types_changed || c.capabilities_changed ||
                  c.confirmed_changed;
  return c;
}

void apply_routing_domain_change(RoutingDomainDetail& detail, RoutingDomainChange change) {
  std::visit(ChangeApplier{detail, detail.common_mut()}, change);
}

void RoutingDomainEditor::clear_dial_info_details(std::optional<AddressTypeSet> address_type_filter,
                                                  std::optional<ProtocolTypeSet> protocol_filter) {
  queue(ClearDialInfoDetailsChange{address_type_filter, protocol_filter});
}
void RoutingDomainEditor::set_relay_compilation(std::optional<RelayCompilation> relay_compilation) {
  queue(SetRelayCompilationChange{std::move(relay_compilation)});
}
void RoutingDomainEditor::set_relay_state(NodeId relay_id, RoutingDomainRelayState state) {
  queue(SetRelayStateChange{std::move(relay_id), state});
}
void RoutingDomainEditor::add_dial_info_detail(DialInfoDetail dial_info_detail) {
  queue(AddDialInfoDetailChange{std::move(dial_info_detail)});
}
void RoutingDomainEditor::set_network_config(RoutingDomainNetworkConfig network_config) {
  queue(SetNetworkConfigChange{std::move(network_config)});
}
void RoutingDomainEditor::set_confirmed(bool confirmed) { queue(SetConfirmedChange{confirmed}); }

void RoutingDomainEditor::commit() {
  if (changes_.empty()) return;
  const LumerkComponentRegistry reg = registry();
  const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(reg);

  std::optional<RoutingDomainStateSnapshot> before;
  std::optional<RoutingDomainStateSnapshot> after;
  RoutingDomainStateChanges changes;
  const bool applied = write_detail([&](RoutingDomainDetail& detail) {
    before = RoutingDomainStateSnapshot::of(detail);
    std::vector<RoutingDomainChange> queued = std::move(changes_);
    changes_.clear();
    for (RoutingDomainChange& change : queued) apply_routing_domain_change(detail, std::move(change));
    after = RoutingDomainStateSnapshot::of(detail);
    changes = RoutingDomainStateChanges::between(*before, *after);
    if (changes.any_changed) detail.clear_caches();
  });
  if (!applied) return;

  for (std::string& line : commit_log_lines(domain_, *before, *after, changes))
    core_log(log::Level::Info, "rtab", reg.log_key(), std::move(line));
  if (!changes.any_changed) return;
  routing_table->reset_entries_for_network_change();
  auto posted = reg.event_bus().post(RoutingDomainCommitEvent{domain_, true, changes.confirmed_changed,
                                                              changes.dial_info_changed, changes.relays_changed});
  if (!posted)
    core_log(log::Level::Warn, "rtab", reg.log_key(),
             "failed to post RoutingDomainCommitEvent: " + posted.error().to_string());
}

void RoutingDomainEditor::reset_and_commit() {
  clear_dial_info_details(std::nullopt, std::nullopt);
  set_relay_compilation(std::nullopt);
  set_confirmed(false);
  commit();
}

}  // namespace lumerk
