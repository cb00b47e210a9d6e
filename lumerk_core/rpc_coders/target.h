// The target of an operation as an id: a node, or a private route. Also
// where an inbound watch's value-change notifications go.
//
// Lock order: a plain value; takes no lock.
#pragma once

#include <string>
#include <variant>

#include "lumerk_core/typed_keys/typed_key.h"

namespace lumerk {

struct Target {
  std::variant<NodeId, RouteId> value;

  // "NodeId(...)" or "RouteId(...)"
  std::string debug_text() const {
    return std::visit([](const auto& id) { return id.debug_text(); }, value);
  }
  // Equal when the variant, the crypto kind and the key bytes are.
  friend bool operator==(const Target&, const Target&) = default;
};

}  // namespace lumerk
