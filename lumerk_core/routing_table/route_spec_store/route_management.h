// What private route management reads of the route store: the two
// hop-count classes of the automatic routes it keeps, its constants, and
// the results of the store's walks for it (RouteSpecStore's management
// section, route_management.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct RouteHopCounts;

// Unpublished automatic routes management keeps in each class.
inline constexpr std::size_t kManagedRoutesPerClass = 4;
// Of the stale, answered automatic routes of a class, this many (the
// fastest) are tested again; the rest are released.
inline constexpr std::size_t kKeptStaleRoutesPerClass = 4;
// Answered automatic routes each class needs for the domain to be ready.
inline constexpr std::size_t kReadyRoutesPerClass = 2;
// A remote route last used this long ago or longer is not tested.
inline constexpr TimestampDuration kRemoteRouteTestWindowUs = 300'000'000;

// The two classes of automatic routes: the configured default hop count,
// and twice it, capped by the maximum and by the longest route that can be
// used inbound. With a default equal to that cap both are one class.
struct RouteHopClasses {
  std::size_t short_hop_count = 1;
  std::size_t long_hop_count = 2;

  static RouteHopClasses of(const RouteHopCounts& counts);
  bool single() const { return short_hop_count == long_hop_count; }
};

// A count of routes per class (long_count stays 0 with a single class).
struct RouteClassCounts {
  std::size_t short_count = 0;
  std::size_t long_count = 0;

  friend bool operator==(const RouteClassCounts&, const RouteClassCounts&) = default;
};

// An allocated route with the orderings due for a keepalive.
struct RouteKeepaliveCandidate {
  RouteId id;
  SequenceOrderingSet orderings;
};

}  // namespace lumerk
