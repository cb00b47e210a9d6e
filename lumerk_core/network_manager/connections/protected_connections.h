// Protection of the connections to the node's relays: the map of the
// socket addresses at which the current relays can be dialled, and the
// drop window that stops reconnecting a relay whose protected connections
// keep dropping (the third drop inside ten seconds).
#pragma once

#include <cstdint>
#include <string>

#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Drops counted in one window at most before reconnecting stops.
inline constexpr uint64_t kProtectedDropsPerWindow = 3;
inline constexpr TimestampDuration kProtectedDropWindowUs = 10'000'000;

// The flap detector of protected connections: penalty threshold and
// half-life.
inline constexpr double kProtectedFlapThreshold = 4.0;
inline constexpr double kProtectedFlapHalfLifeUs = 60'000'000.0;

struct ProtectedAddressEntry {
  // The relay this address belongs to; it becomes the protected_nr of its
  // connections.
  NetworkNodeRefPtr node_ref;
  Timestamp window_start = 0;
  uint64_t drop_count = 0;
};

// What to do about one dropped protected connection of an entry's relay.
struct ProtectedDropVerdict {
  bool reconnect;
  // The count to report (before a window that filled up starts again).
  uint64_t count;
};

// Counts one drop at `now` in the entry's window: a drop ten seconds or more
// after the window's start opens a new window with count 1; otherwise the
// count grows, and the third drop of a window closes it (count 0, window
// restarted now) and asks not to reconnect.
ProtectedDropVerdict count_protected_drop(ProtectedAddressEntry& entry, Timestamp now);

}  // namespace lumerk
