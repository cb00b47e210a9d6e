// Message bytes shared between a sender and the paths it hands them to:
// copies share one immutable buffer, so a path that does not send can hand
// the very same bytes back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lumerk {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

inline SharedBytes make_shared_bytes(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

}  // namespace lumerk
