// The storage manager's outbound watch nodes as the public internet ping
// validator asks for them; the core registers this in its directory.
#pragma once

#include <memory>

#include "lumerk_core/component/component.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/ping_validations.h"

namespace lumerk {

// Finds the storage manager in `registry` (held weakly) at every call;
// none while it is not registered or the registry is gone.
std::shared_ptr<OutboundWatchDestinations> storage_manager_watch_destinations(const LumerkComponentRegistry& registry);

}  // namespace lumerk
