// How a route is chosen for an operation: the route to use if it still
// fits, the number of hops, whether latency or reliability counts first, and
// the ordering preference of its transport. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/types/sequencing.h"

namespace lumerk {

enum class Stability : uint8_t { LowLatency = 0, Reliable = 1 };

// "LowLatency" or "Reliable"; the name is also its alternate (short) text.
std::string_view to_string(Stability s);

// A route of stability `route` serves a request for `requested` when its
// own is the same or higher: Reliable serves both, LowLatency only itself.
constexpr bool stability_meets(Stability route, Stability requested) {
  return static_cast<uint8_t>(route) >= static_cast<uint8_t>(requested);
}

struct SafetySpec {
  std::optional<RouteId> preferred_route;
  uint64_t hop_count = 0;
  Stability stability = Stability::Reliable;
  Sequencing sequencing = Sequencing::PreferOrdered;

  // "SafetySpec { preferred_route: None, hop_count: 2, stability: Reliable,
  // sequencing: PreferOrdered }"
  std::string debug_text() const;

  // The log form. Plain: "hops=2,Reliable,PreferOrdered," and then
  // "pref=" and the route id when there is one. Alternate: only what differs
  // from the usual choice, joined with ",": "#" and the hop count unless it
  // is 1, "LowLatency" when so, the short sequencing unless PreferOrdered
  // ("PRU", "ENO"), "@" and the preferred route id.
  std::string to_text(bool alternate = false) const;

  friend bool operator==(const SafetySpec&, const SafetySpec&) = default;
};

}  // namespace lumerk
