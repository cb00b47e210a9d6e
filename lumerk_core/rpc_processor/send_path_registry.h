// The send path's look-ups in the processor's registry: every component it
// reaches is registered before the processor exists, so an absent one is a
// broken invariant (unwrap-or-log stops the program).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

template <class T>
std::shared_ptr<T> send_path_component(const ComponentDirectory& registry, std::string_view missing_text) {
  std::shared_ptr<T> c = registry.lookup<T>();
  return unwrap_or_log_with_message(c ? std::optional(std::move(c)) : std::nullopt, missing_text);
}

}  // namespace lumerk
