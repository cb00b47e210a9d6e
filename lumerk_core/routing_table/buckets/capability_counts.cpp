#include "lumerk_core/routing_table/buckets/capability_counts.h"

#include <array>
#include <string_view>

#include "lumerk_core/routing_table/routing_table_inner.h"

namespace lumerk {

namespace {
constexpr std::array<std::string_view, 3> kFields = {"any_capabilities", "connectivity_capabilities",
                                                     "distance_metric_capabilities"};
constexpr std::array<Capability, 4> kConnectivityCapabilities = {
    Capability::from_chars("RLAY"), Capability::from_chars("SGNL"), Capability::from_chars("ROUT"),
    Capability::from_chars("DIAL")};
constexpr Capability kDistanceMetricCapability = Capability::from_chars("DHTV");
}  // namespace

void CapabilityCounts::add_entry(RoutingDomain domain, const BucketEntrySnapshot& entry) {
  any_capabilities += 1;
  const auto it = entry.domains.find(domain);
  if (it == entry.domains.end() || !it->second.peer_info) return;
  const NodeInfo& node_info = it->second.peer_info->node_info();
  if (node_info.has_all_capabilities(kConnectivityCapabilities)) connectivity_capabilities += 1;
  if (node_info.has_capability(kDistanceMetricCapability)) distance_metric_capabilities += 1;
}

std::string CapabilityCounts::to_text(bool alternate) const {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  if (alternate)
    return "any=" + n(any_capabilities) + "\nconnectivity=" + n(connectivity_capabilities) +
           "\ndistance_metric=" + n(distance_metric_capabilities);
  return "{any=" + n(any_capabilities) + ", connectivity=" + n(connectivity_capabilities) +
         ", distance_metric=" + n(distance_metric_capabilities) + "}";
}

void json_write(JsonWriter& w, const CapabilityCounts& c) {
  w.begin_object();
  json_write_field(w, kFields[0], c.any_capabilities);
  json_write_field(w, kFields[1], c.connectivity_capabilities);
  json_write_field(w, kFields[2], c.distance_metric_capabilities);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, CapabilityCounts& c) {
  auto r = JsonRecordReader::open(j, "CapabilityCounts", kFields);
  if (!r) return err(std::move(r.error()));
  CapabilityCounts out;
  LUMERK_JSON_TRY(r->required(0, out.any_capabilities));
  LUMERK_JSON_TRY(r->required(1, out.connectivity_capabilities));
  LUMERK_JSON_TRY(r->required(2, out.distance_metric_capabilities));
  c = out;
  return {};
}

}  // namespace lumerk
