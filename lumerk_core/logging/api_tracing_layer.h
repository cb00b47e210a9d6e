// The process-wide table of the applications' update callbacks, one per log
// key of a running core. Start-up registers its core's callback here and
// shut-down removes it; a second core with the same log key is refused.
// Nothing reads the table to route log records: records never reach an
// update callback.
#pragma once

#include <string_view>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/update_callback.h"

namespace lumerk {

class ApiTracingLayer {
 public:
  // AlreadyInitialized, changing nothing, when the key has a callback.
  static APIResult<void> add_callback(std::string_view log_key, UpdateCallback callback);
  // NotInitialized when the key has none. The map is dropped with its last
  // entry.
  static APIResult<void> remove_callback(std::string_view log_key);

  static bool has_callback(std::string_view log_key);
  // Set by every registration, cleared when the map is dropped.
  static bool callbacks_present();
};

}  // namespace lumerk
