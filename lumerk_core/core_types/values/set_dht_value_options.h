// The options of a set of one DHT subkey: who writes it instead of the
// record's default writer, and whether an offline node may store the value
// and queue it for the network. Absent options, or an absent flag, allow
// offline writes.
#pragma once

#include <optional>

#include "lumerk_core/typed_keys/typed_key.h"

namespace lumerk {

struct AllowOffline {
  bool value = true;
  friend bool operator==(const AllowOffline&, const AllowOffline&) = default;
};

struct SetDHTValueOptions {
  std::optional<KeyPair> writer;
  std::optional<AllowOffline> allow_offline;
  friend bool operator==(const SetDHTValueOptions&, const SetDHTValueOptions&) = default;
};

}  // namespace lumerk
