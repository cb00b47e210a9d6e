// An API handle over a core context whose components never started: a
// handle the service can hold and hand out, whose attach and state reads
// fail with NotInitialized. Shut it down (or drop it) on a runtime.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/lumerk_api/lumerk_api.h"

namespace messenger::testing {

inline lumerk::LumerkAPI unstarted_api(std::string program) {
  lumerk::LumerkConfig config;
  config.program_name = std::move(program);
  return lumerk::LumerkAPI::create(lumerk::LumerkComponentRegistry::create(
      lumerk::LumerkStartupOptions{std::make_shared<const lumerk::UpdateCallbackFn>([](lumerk::LumerkUpdate) {}),
                                   std::make_shared<const lumerk::LumerkConfig>(std::move(config))}));
}

}  // namespace messenger::testing
