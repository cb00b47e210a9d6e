#include "lumerk_core/net_base/routes/safety_spec.h"

#include <vector>

namespace lumerk {

std::string_view to_string(Stability s) { return s == Stability::LowLatency ? "LowLatency" : "Reliable"; }

std::string SafetySpec::debug_text() const {
  return "SafetySpec { preferred_route: " + (preferred_route ? preferred_route->to_string() : std::string("None")) +
         ", hop_count: " + std::to_string(hop_count) + ", stability: " + std::string(to_string(stability)) +
         ", sequencing: " + std::string(to_string(sequencing)) + " }";
}

std::string SafetySpec::to_text(bool alternate) const {
  if (!alternate) {
    std::string out = "hops=" + std::to_string(hop_count) + "," + std::string(to_string(stability)) + "," +
                      std::string(to_string(sequencing)) + ",";
    if (preferred_route) out += "pref=" + preferred_route->to_string();
    return out;
  }
  std::vector<std::string> parts;
  if (hop_count != 1) parts.push_back("#" + std::to_string(hop_count));
  if (stability == Stability::LowLatency) parts.emplace_back(to_string(stability));
  if (sequencing != Sequencing::PreferOrdered) parts.emplace_back(to_short_string(sequencing));
  if (preferred_route) parts.push_back("@" + preferred_route->to_string());
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ',';
    out += part;
  }
  return out;
}

}  // namespace lumerk
