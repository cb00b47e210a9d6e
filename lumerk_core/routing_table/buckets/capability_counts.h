// How many routing-table entries of a routing domain offer which
// capabilities: every entry, those with the connectivity capabilities,
// those with the distance-metric capability. A plain value; its JSON form
// (the low-water mark of the public-internet domain keeps one per crypto
// kind) is {"any_capabilities":N,"connectivity_capabilities":N,
// "distance_metric_capabilities":N}, each count a plain JSON number.
#pragma once

#include <cstdint>
#include <string>

#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_core/core_types/values/routing_domain.h"

namespace lumerk {

struct BucketEntrySnapshot;

struct CapabilityCounts {
  uint64_t any_capabilities = 0;
  uint64_t connectivity_capabilities = 0;
  uint64_t distance_metric_capabilities = 0;

  // Counts the entry: in any_capabilities always; when it has a peer info
  // in `domain`, in connectivity_capabilities if that offers all of RLAY,
  // SGNL, ROUT and DIAL, in distance_metric_capabilities if it offers DHTV.
  void add_entry(RoutingDomain domain, const BucketEntrySnapshot& entry);
  // "{any=1, connectivity=0, distance_metric=0}"; the alternate form puts
  // each counter on a line of its own ("any=1\nconnectivity=0\n...").
  std::string to_text(bool alternate = false) const;

  friend bool operator==(const CapabilityCounts&, const CapabilityCounts&) = default;
};

void json_write(JsonWriter& w, const CapabilityCounts& c);
JsonStatus json_read(const JsonValue& j, CapabilityCounts& c);

}  // namespace lumerk
