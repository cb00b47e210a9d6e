// The record store's taking of its inbound watches' changes as value-change
// notifications, with the current value of a lone changed subkey.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

namespace {

void log_dropped(const RecordStoreSettings& settings, std::string message) {
  core_log(log::Level::Error, "stor", settings.log_key, std::move(message));
}

// The value of the notification's one subkey from its read, or nothing
// when the notification is to be dropped (logged here).
std::shared_ptr<const SignedValueData> lone_subkey_value(const RemoteRecordStore& store, APIResult<GetResult> read) {
  if (!read) {
    log_dropped(store.settings(),
                "error getting subkey data for value change notification: " + read.error().to_string());
    return nullptr;
  }
  if (!read->opt_value) {
    log_dropped(store.settings(), "subkey should have data for value change notification");
    return nullptr;
  }
  if (!*read->opt_value) {
    log_dropped(store.settings(), "first subkey should have had value for value change notification");
    return nullptr;
  }
  return std::move(*read->opt_value);
}

Awaitable<void> take_value_changes_in(RemoteRecordStore store, std::vector<ValueChangedInfo>& changes) {
  // Each notification is built in its place in `changes`, charged from here
  // on whatever the reads below come to; the dropped ones are closed up.
  const std::size_t first = changes.size();
  store.with_inner([&](RecordStoreInner<RemoteRecordDetail>& inner) {
    InboundWatches& watches = inner.inbound_watches;
    changes.reserve(first + watches.changed_records.size());
    watches.take_changes_each(
        store.settings().log_key, [&](const Target& target, const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys,
                                      InboundWatchId id, uint32_t count) {
          changes.push_back(ValueChangedInfo{target, key, std::move(subkeys), count, id, nullptr});
        });
  });
  std::size_t kept = first;
  for (std::size_t i = first; i < changes.size(); ++i) {
    ValueChangedInfo& change = changes[i];
    if (change.subkeys.len() == 1) {
      const std::optional<uint32_t> subkey = change.subkeys.nth(0);
      if (!subkey) {
        log_dropped(store.settings(), "first subkey should exist for value change notification");
        continue;
      }
      auto reading = store.get_subkey(change.record_key, *subkey, false);
      change.value = lone_subkey_value(store, co_await std::move(reading));
      if (!change.value) continue;
    }
    if (kept != i) changes[kept] = std::move(change);
    ++kept;
  }
  changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(kept), changes.end());
}

}  // namespace

std::string ValueChangedInfo::debug_text() const {
  return "ValueChangedInfo { target: " + target.debug_text() + ", record_key: " + record_key.debug_text() +
         ", subkeys: " + subkeys.debug_text() + ", count: " + std::to_string(count) +
         ", watch_id: " + std::to_string(watch_id) +
         ", value: " + (value ? value->value_data.debug_text() : std::string("None")) + " }";
}

template <class Detail>
Awaitable<void> RecordStore<Detail>::take_value_changes(
    std::vector<ValueChangedInfo>& changes) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  return take_value_changes_in(*this, changes);
}

template Awaitable<void> RecordStore<RemoteRecordDetail>::take_value_changes(std::vector<ValueChangedInfo>&) const;

}  // namespace lumerk
