// The application's update callback: a shared callable that receives every
// update of its network core. Producers call it on their own tasks, never
// while holding a lock of the core, possibly from several threads at once.
#pragma once

#include <functional>
#include <memory>

namespace lumerk {

struct LumerkUpdate;

using UpdateCallbackFn = std::function<void(LumerkUpdate)>;
using UpdateCallback = std::shared_ptr<const UpdateCallbackFn>;

}  // namespace lumerk
