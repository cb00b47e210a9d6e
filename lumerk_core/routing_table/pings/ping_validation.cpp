// The ping validation keys: text forms and hashing.
#include "lumerk_core/routing_table/pings/ping_validation.h"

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

namespace {

// A private route by its key alone, every other destination in its own form.
std::string ping_destination_text(const Destination& destination) {
  if (const Destination::PrivateRoute* p = destination.as_private_route())
    return "PrivateRoute { private_route: " + p->private_route->public_key.to_string() +
           ", safety_selection: " + p->safety_selection.debug_text() + " }";
  return destination.debug_text();
}

}  // namespace

std::string PingValidationKey::debug_text() const {
  if (const Destination* d = std::get_if<Destination>(&value)) return ping_destination_text(*d);
  const RouteTestSubject& r = std::get<RouteTestSubject>(value);
  return "Route(" + r.route_id.to_string() + ", " + std::to_string(r.index) + ")";
}

std::size_t PingValidationKey::hash() const {
  std::size_t seed = value.index();
  if (const Destination* d = std::get_if<Destination>(&value))
    boost::hash_combine(seed, d->hash());
  else {
    const RouteTestSubject& r = std::get<RouteTestSubject>(value);
    boost::hash_combine(seed, r.route_id.hash());
    boost::hash_combine(seed, r.index);
  }
  return seed;
}

}  // namespace lumerk
