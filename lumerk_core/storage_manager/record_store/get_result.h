// The result of a subkey read of a record store.
#pragma once

#include <memory>
#include <optional>

#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk {

struct GetResult {
  // The subkey's value, shared with the store's subkey cache; none when the
  // record is not held, the subkey was never written or its row is missing.
  std::optional<std::shared_ptr<const SignedValueData>> opt_value;
  // The record's descriptor, only when it was asked for and the record is
  // held.
  std::optional<std::shared_ptr<const SignedValueDescriptor>> opt_descriptor;
};

}  // namespace lumerk
