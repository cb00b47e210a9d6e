// The ping destinations and keys: text forms, equality and hashing.
#include "lumerk_core/routing_table/ping_validation.h"

#include <boost/container_hash/hash.hpp>

namespace lumerk {

std::size_t ping_validation_kind_limit(PingValidationKind kind) {
  return kind == PingValidationKind::Reliability ? 32 : 4;
}

std::string_view to_string(PingValidationKind kind) {
  switch (kind) {
    case PingValidationKind::Keepalive: return "Keepalive";
    case PingValidationKind::RouteTest: return "RouteTest";
    case PingValidationKind::Reliability: return "Reliability";
  }
  return "Unknown";
}

std::string PingDestination::debug_text() const {
  if (const Direct* d = as_direct())
    return "Direct { node: " + d->node.debug_text() + ", safety_selection: " + d->safety_selection.debug_text() + " }";
  if (const PrivateRoute* p = as_private_route())
    return "PrivateRoute { private_route: " + p->route_key.to_string() +
           ", safety_selection: " + p->safety_selection.debug_text() + " }";
  const DialInfo& r = *as_dial_info();
  return "DialInfo { dial_info: " + r.dial_info.debug_text() + ", node: " + r.node.to_string() + " }";
}

std::size_t PingDestination::hash() const {
  std::size_t seed = 0;
  boost::hash_combine(seed, value_.index());
  if (const Direct* d = as_direct()) {
    d->node.hash_into(seed);
    d->safety_selection.hash_into(seed);
  } else if (const PrivateRoute* p = as_private_route()) {
    boost::hash_combine(seed, p->route_key.hash());
    p->safety_selection.hash_into(seed);
  } else {
    const DialInfo& r = *as_dial_info();
    boost::hash_combine(seed, static_cast<uint8_t>(r.dial_info.protocol_type()));
    boost::hash_combine(seed, r.dial_info.socket_address().hash());
    if (const std::string* request = r.dial_info.request()) boost::hash_combine(seed, *request);
    r.node.hash_entry_into(seed);
  }
  return seed;
}

bool operator==(const PingDestination& a, const PingDestination& b) {
  if (a.value_.index() != b.value_.index()) return false;
  if (const auto* x = a.as_direct()) {
    const auto* y = b.as_direct();
    return x->node.same_as(y->node) && x->safety_selection == y->safety_selection;
  }
  if (const auto* x = a.as_private_route()) {
    const auto* y = b.as_private_route();
    return x->route_key == y->route_key && x->safety_selection == y->safety_selection;
  }
  const auto* x = a.as_dial_info();
  const auto* y = b.as_dial_info();
  return x->dial_info == y->dial_info && x->node.same_entry(y->node);
}

std::string PingValidationKey::debug_text() const {
  if (const PingDestination* d = std::get_if<PingDestination>(&value)) return d->debug_text();
  const RouteTestSubject& r = std::get<RouteTestSubject>(value);
  return "Route(" + r.route_id.to_string() + ", " + std::to_string(r.index) + ")";
}

std::size_t PingValidationKey::hash() const {
  std::size_t seed = value.index();
  if (const PingDestination* d = std::get_if<PingDestination>(&value))
    boost::hash_combine(seed, d->hash());
  else {
    const RouteTestSubject& r = std::get<RouteTestSubject>(value);
    boost::hash_combine(seed, r.route_id.hash());
    boost::hash_combine(seed, r.index);
  }
  return seed;
}

}  // namespace lumerk
