// Editors: every change to a routing domain's own network state is queued
// on an editor (no lock taken) and applied in one commit under the domain's
// detail lock. After the lock is released the commit logs what changed,
// resets the routing table's entries for the network change and posts a
// RoutingDomainCommitEvent; a commit that changes nothing does none of it.
// A commit never publishes or withdraws the peer info: callers do that.
// An editor belongs to one caller; dropping it discards what it did not
// commit.
#pragma once

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_detail.h"

namespace lumerk {

// The change records, in their fixed order.
struct ClearDialInfoDetailsChange {
  std::optional<AddressTypeSet> address_type_filter;  // absent: every family
  std::optional<ProtocolTypeSet> protocol_filter;     // absent: every protocol
};
struct SetRelayCompilationChange {
  std::optional<RelayCompilation> relay_compilation;
};
struct SetRelayStateChange {
  NodeId relay_id;
  RoutingDomainRelayState state;
};
struct AddDialInfoDetailChange {
  DialInfoDetail dial_info_detail;
};
struct SetNetworkConfigChange {
  RoutingDomainNetworkConfig network_config;
};
struct SetConfirmedChange {
  bool confirmed = false;
};
struct SetInterfaceAddressesChange {
  std::vector<IfAddr> interface_addresses;
};
using RoutingDomainChange =
    std::variant<ClearDialInfoDetailsChange, SetRelayCompilationChange, SetRelayStateChange, AddDialInfoDetailChange,
                 SetNetworkConfigChange, SetConfirmedChange, SetInterfaceAddressesChange>;

// What a commit compares before and after applying its queue. Relay
// states and interface addresses are not part of it.
struct RoutingDomainStateSnapshot {
  std::vector<DialInfoDetail> dial_info_details;
  std::vector<RoutingDomainRelay> relays;
  CapabilitySet capabilities;
  bool confirmed = false;
  ProtocolTypeSet outbound_protocols;
  ProtocolTypeSet inbound_protocols;
  AddressTypeSet address_types;

  static RoutingDomainStateSnapshot of(const RoutingDomainDetail& detail);
};

struct RoutingDomainStateChanges {
  bool dial_info_changed = false;
  // By the entries behind the relays' node references, position by position.
  bool relays_changed = false;
  bool outbound_protocols_changed = false;
  bool inbound_protocols_changed = false;
  bool address_types_changed = false;
  bool capabilities_changed = false;
  bool confirmed_changed = false;
  bool any_changed = false;

  static RoutingDomainStateChanges between(const RoutingDomainStateSnapshot& before,
                                           const RoutingDomainStateSnapshot& after);
};

class RoutingDomainEditor {
 public:
  virtual ~RoutingDomainEditor() = default;

  // Queue one record each; nothing is checked before the commit.
  void clear_dial_info_details(std::optional<AddressTypeSet> address_type_filter,
                               std::optional<ProtocolTypeSet> protocol_filter);
  void set_relay_compilation(std::optional<RelayCompilation> relay_compilation);
  void set_relay_state(NodeId relay_id, RoutingDomainRelayState state);
  void add_dial_info_detail(DialInfoDetail dial_info_detail);
  void set_network_config(RoutingDomainNetworkConfig network_config);
  void set_confirmed(bool confirmed);

  // Applies and empties the queue; an empty queue does nothing at all.
  void commit();
  // Clears every dial info detail, drops the relay compilation, clears the
  // confirmation, and commits.
  void reset_and_commit();

  std::size_t queued() const { return changes_.size(); }

 protected:
  using DetailWriter = std::function<void(RoutingDomainDetail&)>;

  explicit RoutingDomainEditor(RoutingDomain domain) : domain_(domain) {}
  void queue(RoutingDomainChange change) { changes_.push_back(std::move(change)); }

  virtual LumerkComponentRegistry registry() const = 0;
  // Runs `write` on the domain's detail under the detail lock taken for
  // writing. False, with nothing run, when the detail is of another class.
  virtual bool write_detail(const DetailWriter& write) = 0;

 private:
  const RoutingDomain domain_;
  std::vector<RoutingDomainChange> changes_;
};

// Applies one record to a detail whose write lock the caller holds.
void apply_routing_domain_change(RoutingDomainDetail& detail, RoutingDomainChange change);

}  // namespace lumerk
