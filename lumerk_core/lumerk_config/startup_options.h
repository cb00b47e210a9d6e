// What a network core starts from: the validated configuration, frozen and
// shared read-only by every component, and the application's update
// callback.
#pragma once

#include <memory>
#include <string>

#include "lumerk_core/core_types/values/update_callback.h"
#include "lumerk_core/lumerk_config/config.h"

namespace lumerk {

struct LumerkStartupOptions {
  UpdateCallback update_callback;
  std::shared_ptr<const LumerkConfig> config;

  // Validates the configuration. On success the configuration moves into
  // shared, read-only storage; on failure the first failed rule's Generic
  // error comes back and both the configuration and the callback are
  // released.
  static APIResult<LumerkStartupOptions> create(LumerkConfig config, UpdateCallback update_callback);

  // A LumerkConfig record with the single field `config`.
  std::string debug_text() const;
};

}  // namespace lumerk
