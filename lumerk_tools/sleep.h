// Suspending the calling task.
#pragma once

#include <cstdint>

#include "lumerk_tools/asio.h"

namespace lumerk {

// Waits `ms` milliseconds; 0 yields once to the scheduler without a timer.
Awaitable<void> sleep(uint32_t ms);

// Lets the other ready tasks run once.
Awaitable<void> yield_now();

}  // namespace lumerk
