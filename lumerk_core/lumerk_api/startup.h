// Start-up and shut-down of a network core. A core is identified by its
// start-up key (program name, namespace): start-up and shut-down of one key
// hold that key's start-up lock for their whole run, and the process-wide
// started set refuses a second start-up of a running key.
#pragma once

#include <string_view>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/lumerk_api/lumerk_api.h"
#include "lumerk_core/core_types/values/update_callback.h"
#include "lumerk_core/lumerk_config/config.h"

namespace lumerk {

inline constexpr std::string_view kLumerkCoreVersion = "0.1.0";

// Validates the configuration, registers the callback, builds the core
// context with its components and runs their init and post_init.
Awaitable<APIResult<LumerkAPI>> api_startup(UpdateCallback update_callback, LumerkConfig config);

// The same start-up with another set of components, registered by
// `register_components` in place of the core's own.
Awaitable<APIResult<LumerkAPI>> api_startup_with_components(UpdateCallback update_callback, LumerkConfig config,
                                                            RegisterComponents register_components);

// Stops the core's components (every pre_terminate, then every terminate,
// last registered first), removes its callback and frees its start-up key.
// A core whose key is no longer started is left alone. Never fails.
Awaitable<void> api_shutdown(LumerkComponentRegistry context);

// Whether a core with this key is running in the process.
bool is_core_started(std::string_view program_name, std::string_view namespace_);

}  // namespace lumerk
