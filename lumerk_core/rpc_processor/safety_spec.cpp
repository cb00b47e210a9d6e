#include "lumerk_core/rpc_processor/safety_spec.h"

namespace lumerk {

std::string_view to_string(Stability s) { return s == Stability::LowLatency ? "LowLatency" : "Reliable"; }

std::string SafetySpec::debug_text() const {
  return "SafetySpec { preferred_route: " + (preferred_route ? preferred_route->to_string() : std::string("None")) +
         ", hop_count: " + std::to_string(hop_count) + ", stability: " + std::string(to_string(stability)) +
         ", sequencing: " + std::string(to_string(sequencing)) + " }";
}

}  // namespace lumerk
