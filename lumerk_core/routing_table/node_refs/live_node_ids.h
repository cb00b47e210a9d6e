// The typed node ids of the entries that were at least a given state when
// a run began, shared read-only by every search of the run: a peer with
// any of these ids is not new.
#pragma once

#include <memory>
#include <set>

#include "lumerk_core/typed_keys/typed_key.h"

namespace lumerk {

using LiveNodeIds = std::set<NodeId>;
using SharedLiveNodeIds = std::shared_ptr<const LiveNodeIds>;

}  // namespace lumerk
