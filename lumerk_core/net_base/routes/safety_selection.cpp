#include "lumerk_core/net_base/routes/safety_selection.h"

#include <boost/container_hash/hash.hpp>

namespace lumerk {

Sequencing SafetySelection::sequencing() const {
  if (const SafetySpec* spec = safety_spec()) return spec->sequencing;
  return std::get<Sequencing>(value_);
}

void SafetySelection::hash_into(std::size_t& seed) const {
  boost::hash_combine(seed, is_safe());
  if (const SafetySpec* spec = safety_spec()) {
    boost::hash_combine(seed, spec->preferred_route.has_value());
    if (spec->preferred_route) boost::hash_combine(seed, spec->preferred_route->hash());
    boost::hash_combine(seed, spec->hop_count);
    boost::hash_combine(seed, static_cast<uint8_t>(spec->stability));
    boost::hash_combine(seed, static_cast<uint8_t>(spec->sequencing));
    return;
  }
  boost::hash_combine(seed, static_cast<uint8_t>(std::get<Sequencing>(value_)));
}

std::string SafetySelection::debug_text() const {
  if (const SafetySpec* spec = safety_spec()) return "Safe(" + spec->debug_text() + ")";
  return "Unsafe(" + std::string(to_string(std::get<Sequencing>(value_))) + ")";
}

std::string SafetySelection::to_text(bool alternate) const {
  if (const SafetySpec* spec = safety_spec()) return "Safe(" + spec->to_text(alternate) + ")";
  const Sequencing s = std::get<Sequencing>(value_);
  return "Unsafe(" + std::string(alternate ? to_short_string(s) : to_string(s)) + ")";
}

}  // namespace lumerk
