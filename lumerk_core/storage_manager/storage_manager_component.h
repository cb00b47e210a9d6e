// The storage manager as the core's start-up registers it: its component
// object, made without the storage manager's own headers (the core's
// registration sees only the component interface).
#pragma once

#include <memory>

#include "lumerk_core/component/component_registry.h"

namespace lumerk {

// A new storage manager for `registry`, which must hold the Crypto
// component already.
std::shared_ptr<LumerkComponent> make_storage_manager(const LumerkComponentRegistry& registry);

}  // namespace lumerk
