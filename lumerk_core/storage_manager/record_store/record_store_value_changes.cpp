// The record store's taking of its inbound watches' changes as value-change
// notifications, with the current value of a lone changed subkey.
#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

namespace {

void log_dropped(const RecordStoreSettings& settings, std::string message) {
  core_log(log::Level::Error, "stor", settings.log_key, std::move(message));
}

// The value of the notification's one subkey, or nothing when the
// notification is to be dropped (logged here).
Awaitable<std::optional<std::shared_ptr<const SignedValueData>>> read_lone_subkey(const RemoteRecordStore& store,
                                                                                    const PendingValueChange& change) {
  using R = std::optional<std::shared_ptr<const SignedValueData>>;
  const std::optional<uint32_t> subkey = change.subkeys.nth(0);
  if (!subkey) {
    log_dropped(store.settings(), "first subkey should exist for value change notification");
    co_return R{};
  }
  auto reading = store.get_subkey(change.record_key, *subkey, false);
  APIResult<GetResult> read = co_await std::move(reading);
  if (!read) {
    log_dropped(store.settings(),
                "error getting subkey data for value change notification: " + read.error().to_string());
    co_return R{};
  }
  if (!read->opt_value) {
    log_dropped(store.settings(), "subkey should have data for value change notification");
    co_return R{};
  }
  if (!*read->opt_value) {
    log_dropped(store.settings(), "first subkey should have had value for value change notification");
    co_return R{};
  }
  co_return R(std::move(*read->opt_value));
}

Awaitable<void> take_value_changes_in(RemoteRecordStore store, std::vector<ValueChangedInfo>& changes) {
  // Charged from here on, whatever the reads below come to.
  std::vector<PendingValueChange> pending = store.with_inner(
      [&](RecordStoreInner<RemoteRecordDetail>& inner) { return inner.inbound_watches.take_changes(store.settings().log_key); });
  for (PendingValueChange& change : pending) {
    std::shared_ptr<const SignedValueData> value;
    if (change.subkeys.len() == 1) {
      auto reading = read_lone_subkey(store, change);
      std::optional<std::shared_ptr<const SignedValueData>> read = co_await std::move(reading);
      if (!read) continue;
      value = std::move(*read);
    }
    changes.push_back(ValueChangedInfo{std::move(change.target), std::move(change.record_key),
                                       std::move(change.subkeys), change.count, change.watch_id, std::move(value)});
  }
}

}  // namespace

std::string ValueChangedInfo::debug_text() const {
  return "ValueChangedInfo { target: " + target.debug_text() + ", record_key: " + record_key.debug_text() +
         ", subkeys: " + subkeys.debug_text() + ", count: " + std::to_string(count) +
         ", watch_id: " + std::to_string(watch_id) +
         ", value: " + (value ? value->value_data.debug_text() : std::string("None")) + " }";
}

template <class Detail>
Awaitable<void> RecordStore<Detail>::take_value_changes(std::vector<ValueChangedInfo>& changes) const
  requires std::is_same_v<Detail, RemoteRecordDetail>
{
  return take_value_changes_in(*this, changes);
}

template Awaitable<void> RecordStore<RemoteRecordDetail>::take_value_changes(std::vector<ValueChangedInfo>&) const;

}  // namespace lumerk
