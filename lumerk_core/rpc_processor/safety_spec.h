// How a route is chosen for an operation: the route to use if it still
// fits, the number of hops, whether latency or reliability counts first, and
// the ordering preference of its transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/network_manager/types/sequencing.h"

namespace lumerk {

enum class Stability : uint8_t { LowLatency = 0, Reliable = 1 };

// "LowLatency" or "Reliable".
std::string_view to_string(Stability s);

struct SafetySpec {
  std::optional<RouteId> preferred_route;
  uint64_t hop_count = 0;
  Stability stability = Stability::Reliable;
  Sequencing sequencing = Sequencing::PreferOrdered;

  // "SafetySpec { preferred_route: None, hop_count: 2, stability: Reliable,
  // sequencing: PreferOrdered }"
  std::string debug_text() const;

  friend bool operator==(const SafetySpec&, const SafetySpec&) = default;
};

}  // namespace lumerk
