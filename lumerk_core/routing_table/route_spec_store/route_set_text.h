// The one-line text form of an allocated route set, as route allocation
// logs it. It shows public keys and hop node ids only, never a secret.
#pragma once

#include <string>

#include "lumerk_core/routing_table/route_spec_store/route_set_spec_detail.h"

namespace lumerk {

// "count=3, stability=Reliable dirs=(Inbound | Outbound) auto=true
// latency=... transfer=... kinds=[LMK0:...] hops=[LMK0:...,...]": the
// hop count and the hops of the set's first route in key order, every key
// of the set. A set without routes breaks the detail's invariant and is
// fatal.
std::string route_set_spec_detail_display(const RouteSetSpecDetail& detail);

}  // namespace lumerk
