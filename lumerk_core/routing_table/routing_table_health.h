// The routing table's health pass as its parts see it: the per-domain
// record (`RoutingDomainHealth`), the readiness set and its text, the
// counting queries over a health snapshot, and the narrow interface through
// which the pass asks a routing domain to count its entries
// (`RoutingDomainHealthTarget`, implemented by the routing-domain
// controllers). The pass itself is RoutingTable::update_routing_domain_health.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_tools/event_bus.h"

namespace lumerk {

struct EntrySummary;
struct LowWaterMark;
struct EntriesWithMinState;
struct RoutingTableHealth;

struct RoutingDomainHealth {
  std::shared_ptr<const EntrySummary> entry_summary;
  std::shared_ptr<const LowWaterMark> low_water_mark;
  bool inbound_ready = false;
  bool outbound_ready = false;
};

// Bit 0 inbound ("IN"), bit 1 outbound ("OUT").
inline uint8_t readiness_set(bool inbound, bool outbound) {
  return static_cast<uint8_t>((inbound ? 1 : 0) | (outbound ? 2 : 0));
}
// "NONE", "IN", "OUT", "IN|OUT".
std::string readiness_set_text(uint8_t set);

// Sums over the snapshot's entry counts by state: Initial and above,
// Unreliable and above, Reliable.
uint64_t live_entry_count(const RoutingTableHealth& health);
uint64_t responsive_entry_count(const RoutingTableHealth& health);
uint64_t reliable_entry_count(const RoutingTableHealth& health);

// A routing domain as the health pass reaches it.
class RoutingDomainHealthTarget {
 public:
  virtual ~RoutingDomainHealthTarget() = default;

  // Counts the domain's entries among `entries` (the summary and the
  // low-water-mark sample, IPv6 blocks of `ip6_prefix_size` bits), stores
  // both in the domain (the sample replacing the mark when
  // `reset_low_water_mark`, else lowering it) and returns the domain's
  // health after that.
  virtual RoutingDomainHealth update_routing_domain_health(const EntriesWithMinState& entries, uint32_t ip6_prefix_size,
                                                           bool reset_low_water_mark) = 0;
  // "Ready: in+out, <summary> / LWM:<counts>"; the alternate form puts the
  // summary and the mark in blocks of their own.
  virtual std::string routing_domain_health_text(const RoutingDomainHealth& health, bool alternate) const = 0;
};

// What one health pass works with: the domains to count (a domain without
// a target gets no record) and the bus its readiness events go to.
struct RoutingDomainHealthPassParts {
  std::map<RoutingDomain, RoutingDomainHealthTarget*> targets;
  std::optional<EventBus> event_bus;
};

}  // namespace lumerk
