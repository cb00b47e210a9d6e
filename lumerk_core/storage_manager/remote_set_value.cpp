#include "lumerk_core/storage_manager/remote_set_value.h"

#include <string>
#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

using Outcome = NetworkResult<RemoteSetValueResult>;

// The wait for a new record's lock may take this long before it is logged.
constexpr TimestampDuration kNewRecordLockLimitUs = 200'000;

Awaitable<void> pause_at(const RemoteSetValuePause& pause, RemoteSetValueStep step) {
  if (pause) co_await pause(step);
}

// Same owner and byte for byte the same schema data; the signatures are not
// compared.
bool same_descriptor(const SignedValueDescriptor& a, const SignedValueDescriptor& b) {
  return a.owner == b.owner && a.schema_data == b.schema_data;
}

bool is_subkey_out_of_range(const LumerkAPIError& e) {
  return e.variant() == LumerkAPIError::Variant::InvalidArgument && e.context() == "subkey out of range";
}

}  // namespace

std::optional<RemoteSetValueResult> compare_with_held(const std::shared_ptr<const SignedValueData>& held,
                                                      const SignedValueData& offered) {
  if (!held) return std::nullopt;
  // An absent number sorts below every present one.
  const std::optional<ValueSeqNum> held_seq = held->value_data.seq();
  const std::optional<ValueSeqNum> offered_seq = offered.value_data.seq();
  if (offered_seq > held_seq) return std::nullopt;
  if (offered_seq == held_seq && held->value_data.blob() == offered.value_data.blob())
    return RemoteSetValueResult{RemoteSetValueResult::Stored{}};
  return RemoteSetValueResult{RemoteSetValueResult::Newer{held}};
}

Awaitable<RemoteSetValueOutcome> remote_set_value(RemoteRecordStore store, ComponentDirectoryHandle crypto_registry,
                                                  OpaqueRecordKey key, uint32_t subkey,
                                                  std::shared_ptr<const SignedValueData> value,
                                                  std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                  Target target, RemoteSetValuePause pause) {
  // The held value and descriptor, read with no lock held.
  co_await pause_at(pause, RemoteSetValueStep::Read);
  auto reading = store.get_subkey(key, subkey, true);
  APIResult<GetResult> got = co_await std::move(reading);
  std::shared_ptr<const SignedValueData> held_value;
  std::shared_ptr<const SignedValueDescriptor> held_descriptor;
  if (got) {
    if (got->opt_value) held_value = *got->opt_value;
    if (got->opt_descriptor) held_descriptor = *got->opt_descriptor;
  } else if (is_subkey_out_of_range(got.error())) {
    // A subkey past a held record's schema is the asker's fault: it goes on
    // to the schema check, which refuses it.
    APIResult<std::optional<std::shared_ptr<const SignedValueDescriptor>>> held = store.descriptor_of(key);
    if (!held) co_return err(std::move(held.error()));
    if (*held) held_descriptor = **held;
  } else {
    co_return err(std::move(got.error()));
  }

  if (std::optional<RemoteSetValueResult> decided = compare_with_held(held_value, *value))
    co_return Outcome::ok(std::move(*decided));

  // The held descriptor wins; an offered one must match it.
  std::shared_ptr<const SignedValueDescriptor> chosen;
  if (held_descriptor) {
    if (descriptor && !same_descriptor(*held_descriptor, *descriptor))
      co_return Outcome::invalid_message("setvalue descriptor does not match last descriptor");
    chosen = held_descriptor;
  } else if (descriptor) {
    chosen = descriptor;
  } else {
    co_return Outcome::ok(RemoteSetValueResult{RemoteSetValueResult::NeedDescriptor{}});
  }

  co_await pause_at(pause, RemoteSetValueStep::Validate);
  auto validating = validate_set_value(crypto_registry, key, chosen, value, subkey);
  NetworkResult<void> valid = co_await std::move(validating);
  if (!valid.is_value()) co_return valid.failure_as<RemoteSetValueResult>();

  APIResult<DHTSchema> schema = DHTSchema::decode(chosen->schema_data);
  if (!schema) co_return Outcome::invalid_message("invalid schema");
  {
    std::shared_ptr<Crypto> found = crypto_registry->lookup<Crypto>();
    const std::shared_ptr<Crypto> crypto = unwrap_or_log(found ? std::optional(std::move(found)) : std::nullopt);
    if (!check_subkey_value_data(*crypto, *schema, chosen->owner, subkey, value->value_data))
      co_return Outcome::invalid_message("failed schema validation");
  }

  const RecordStoreRecordLockTable& locks = store.record_lock_table();
  if (!held_descriptor) {
    // Created under the record lock, which is let go before the subkey
    // lock is awaited. Another handler may have created it meanwhile.
    co_await pause_at(pause, RemoteSetValueStep::RecordLock);
    auto locking = with_duration_limit(locks.lock_record(key, RecordStoreLockPurpose::New), kNewRecordLockLimitUs,
                                       [name = store.name()](std::string text) {
                                         log::debug(StorageManager::kLogFacility, [&] {
                                           return "RecordStore(" + name + ")::new_record lock: " + text;
                                         });
                                       });
    RecordStoreRecordLockTable::RecordGuard record_guard = co_await std::move(locking);
    if (!store.has_record(key)) {
      APIResult<RemoteRecord> record = RemoteRecord::create(monotonic_timestamp(), chosen);
      if (!record) co_return err(std::move(record.error()));
      co_await pause_at(pause, RemoteSetValueStep::NewRecord);
      auto creating = store.new_record_locked(key, std::move(*record), record_guard);
      if (APIResult<void> created = co_await std::move(creating); !created) co_return err(std::move(created.error()));
    }
  }

  // Under the subkey lock the held value is read and compared again, so two
  // concurrent sets of one subkey cannot both win against the old value.
  co_await pause_at(pause, RemoteSetValueStep::SubkeyLock);
  auto locking = locks.lock_subkey(key, subkey, RecordStoreSubkeyLockPurpose::Set);
  const RecordStoreRecordLockTable::SubkeyGuard subkey_guard = co_await std::move(locking);
  co_await pause_at(pause, RemoteSetValueStep::LockedRead);
  auto rereading = store.get_subkey_locked(subkey_guard, false);
  APIResult<GetResult> again = co_await std::move(rereading);
  if (!again) co_return err(std::move(again.error()));
  const std::shared_ptr<const SignedValueData> held_now = again->opt_value ? *again->opt_value : nullptr;
  if (std::optional<RemoteSetValueResult> decided = compare_with_held(held_now, *value))
    co_return Outcome::ok(std::move(*decided));

  co_await pause_at(pause, RemoteSetValueStep::Write);
  auto writing = store.set_subkey_locked(key, subkey, std::make_shared<const RecordData>(std::move(value)),
                                         WatchChangeMode::mark_except_target(std::move(target)), false, subkey_guard);
  if (APIResult<void> written = co_await std::move(writing); !written) co_return err(std::move(written.error()));
  co_return Outcome::ok(RemoteSetValueResult{RemoteSetValueResult::Stored{}});
}

Awaitable<RemoteSetValueOutcome> StorageManager::handle_remote_set_value(
    OpaqueRecordKey key, uint32_t subkey, std::shared_ptr<const SignedValueData> value,
    std::shared_ptr<const SignedValueDescriptor> descriptor, Target target) const {
  // Only the handle is copied under the inner mutex.
  std::optional<RemoteRecordStore> store = remote_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  auto handling = remote_set_value(std::move(*store), registry().component_directory(), std::move(key), subkey,
                                   std::move(value), std::move(descriptor), std::move(target));
  co_return co_await std::move(handling);
}

}  // namespace lumerk
