#include "lumerk_core/network_manager/connections/protected_connections.h"

namespace lumerk {

ProtectedDropVerdict count_protected_drop(ProtectedAddressEntry& entry, Timestamp now) {
  const TimestampDuration elapsed = now > entry.window_start ? now - entry.window_start : 0;
  if (elapsed >= kProtectedDropWindowUs) {
    entry.drop_count = 1;
    entry.window_start = now;
    return {true, 1};
  }
  ++entry.drop_count;
  const uint64_t count = entry.drop_count;
  if (count < kProtectedDropsPerWindow) return {true, count};
  entry.drop_count = 0;
  entry.window_start = now;
  return {false, count};
}

}  // namespace lumerk
