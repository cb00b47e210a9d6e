// The storage side of another node's SetValue question: whether this node
// takes the offered value of one subkey into its remote record store, and
// the write when it does.
//
// Lock order (all locks are of the remote store's own record lock table):
//   1. nothing is held while the held value is read and the offered value
//      is validated (get_subkey takes and lets go of the subkey lock);
//   2. only for a record the store does not hold yet: the record lock,
//      under which the record is looked up again and created through
//      new_record_locked; it is released before anything else is awaited;
//   3. the subkey lock, under which the held value is read again
//      (get_subkey_locked), compared again, and the value written
//      (set_subkey_locked).
// A lock of the record is never awaited while another lock of it is held.
// The storage manager's inner mutex is only taken to copy the store handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/rpc_coders/target.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// What the storage side hands back when it ends normally.
struct RemoteSetValueResult {
  // The offered value is held now, or exactly this value was held already.
  struct Stored {
    friend bool operator==(const Stored&, const Stored&) = default;
  };
  // The held value wins over the offered one; nothing was written.
  struct Newer {
    std::shared_ptr<const SignedValueData> value;
  };
  // No descriptor held and none offered; nothing was written.
  struct NeedDescriptor {
    friend bool operator==(const NeedDescriptor&, const NeedDescriptor&) = default;
  };

  std::variant<Stored, Newer, NeedDescriptor> outcome;

  bool is_stored() const { return std::holds_alternative<Stored>(outcome); }
  bool needs_descriptor() const { return std::holds_alternative<NeedDescriptor>(outcome); }
  // The held value of a Newer result, else null.
  std::shared_ptr<const SignedValueData> newer_value() const {
    const auto* newer = std::get_if<Newer>(&outcome);
    return newer ? newer->value : nullptr;
  }
};

// An API error is this node's fault; a network result other than a value
// (InvalidMessage) is the asker's.
using RemoteSetValueOutcome = APIResult<NetworkResult<RemoteSetValueResult>>;

// The points where the storage side awaits, in the order it reaches them.
enum class RemoteSetValueStep : uint8_t { Read, Validate, RecordLock, NewRecord, SubkeyLock, LockedRead, Write };

// Test hook: awaited before each step; null in normal use.
using RemoteSetValuePause = std::function<Awaitable<void>(RemoteSetValueStep)>;

// Whether the offered value wins over the held one: none when it does (or
// nothing is held), else Stored for exactly the held blob and Newer with the
// held value otherwise. An absent sequence number is below every present one.
std::optional<RemoteSetValueResult> compare_with_held(const std::shared_ptr<const SignedValueData>& held,
                                                      const SignedValueData& offered);

// The storage side on `store`, the crypto component reached through
// `crypto_registry`. `target` is where the answer goes: the write marks the
// record's inbound watches except those of that target.
Awaitable<RemoteSetValueOutcome> remote_set_value(RemoteRecordStore store, ComponentDirectoryHandle crypto_registry,
                                                  OpaqueRecordKey key, uint32_t subkey,
                                                  std::shared_ptr<const SignedValueData> value,
                                                  std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                  Target target, RemoteSetValuePause pause = {});

}  // namespace lumerk
