#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kStoreTarget = "stor";
constexpr std::string_view kIndexTarget = "stor::record_index";
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return (a != 0 && b > kU64Max / a) ? kU64Max : a * b; }

LimitedSize new_counter(const RecordStoreSettings& settings, std::string description, std::optional<uint64_t> limit) {
  // A counter starting at 0 is within any limit.
  return unwrap_or_log(LimitedSize::create(settings.log_key, std::move(description), limit, 0));
}

}  // namespace

uint64_t record_storage_size_of(uint64_t json_length, uint64_t key_length, const std::vector<uint16_t>& subkey_sizes) {
  uint64_t data = 0;
  for (const uint16_t size : subkey_sizes) data = saturating_add(data, size);
  const uint64_t surcharge = saturating_mul(data, 3) / 2;
  return json_length + 2 * key_length + 14 + surcharge;  // wraps
}

template <class Detail>
APIResult<uint64_t> record_storage_size(const RecordTableKey& key, const Record<Detail>& record) {
  auto text = write_json_text(record);
  if (!text) return err(LumerkAPIError::internal(text.error()));
  return record_storage_size_of(text->size(), key.bytes().size(), record.subkey_sizes);
}

template APIResult<uint64_t> record_storage_size(const RecordTableKey&, const Record<LocalRecordDetail>&);
template APIResult<uint64_t> record_storage_size(const RecordTableKey&, const Record<RemoteRecordDetail>&);

uint64_t record_data_memory_size(const RecordData& data) {
  return 104 + data.value_data().blob().size() + data.signature().bytes().size();
}

uint64_t subkey_cache_entry_size(const SubkeyTableKey& key, const RecordData& data) {
  return subkey_cache_charge(key.record_key.bytes().size(), data.value_data().blob().size(),
                             data.signature().bytes().size());
}

template <class Detail>
RecordIndex<Detail>::RecordIndex(std::shared_ptr<const RecordStoreSettings> settings)
    : record_cache(settings->limits.max_records.value_or(RecordCache::kUnbounded)),
      subkey_cache(settings->limits.subkey_cache_size),
      subkey_cache_total_size(
          new_counter(*settings, "subkey_cache_total_size", settings->limits.subkey_cache_memory_limit())),
      total_storage_space(new_counter(*settings, "total_storage_space", settings->limits.storage_space_limit())),
      settings_(std::move(settings)) {}

template <class Detail>
void RecordIndex<Detail>::log_error(std::string message) const {
  core_log(log::Level::Error, kStoreTarget, settings_->log_key, std::move(message));
}

template <class Detail>
LimitedSizeGuard RecordIndex<Detail>::open_guard(const LimitedSize& counter, SourceLocation location) {
  return unwrap_or_log(counter.modify(), location);
}

template <class Detail>
APIResult<LimitedSizeGuard> RecordIndex<Detail>::record_space_add(LimitedSizeGuard guard, uint64_t size) {
  auto added = guard.add(size);
  if (added) return guard;
  std::move(guard).rollback();
  const std::string text = added.error().to_string();
  log_error(index_name() + ": Record space overflow: " + text);
  return err(LumerkAPIError::internal(text));
}

template <class Detail>
APIResult<LimitedSizeGuard> RecordIndex<Detail>::record_space_sub(LimitedSizeGuard guard, uint64_t size) {
  auto removed = guard.sub(size);
  if (removed) return guard;
  // Clamped, not reset: emptying the record cache would make every record
  // of the store unreadable until the next start.
  guard.set(0);
  unwrap_or_log(std::move(guard).commit());
  const std::string text = removed.error().to_string();
  log_error(index_name() + ": Record space underflow: " + text);
  return err(LumerkAPIError::internal(text));
}

template <class Detail>
APIResult<LimitedSizeGuard> RecordIndex<Detail>::subkey_space_add(LimitedSizeGuard guard, uint64_t charge) {
  auto added = guard.add(charge);
  if (added) return guard;
  std::move(guard).rollback();
  const std::string text = added.error().to_string();
  log_error(index_name() + ": Subkey space overflow:" + text);
  return err(LumerkAPIError::internal(text));
}

template <class Detail>
APIResult<LimitedSizeGuard> RecordIndex<Detail>::subkey_space_sub(LimitedSizeGuard guard, uint64_t charge) {
  auto removed = guard.sub(charge);
  if (removed) return guard;
  subkey_cache.clear();
  guard.set(0);
  unwrap_or_log(std::move(guard).commit());
  const std::string text = removed.error().to_string();
  log_error(index_name() + ": Subkey space underflow: " + text);
  return err(LumerkAPIError::internal(text));
}

template <class Detail>
std::optional<SharedRecordData> RecordIndex<Detail>::cache_subkey(SubkeyTableKey key, SharedRecordData data) {
  core_log(log::Level::Debug, kIndexTarget, settings_->log_key, [&] {
    return fmt::format("cache_subkey: {} <-- {} bytes", key.to_string(), data->value_data().data_size());
  });
  if (SharedRecordData* cached = subkey_cache.get_and_touch(key)) {
    if (*cached == data || **cached == *data) return data;
  }
  const uint64_t charge = subkey_cache_entry_size(key, *data);

  auto failed = [&](const LumerkAPIError& e) -> std::optional<SharedRecordData> {
    log_error("purging subkey cache due to cache error: " + e.to_string());
    purge_subkey_cache();
    return std::nullopt;
  };

  auto staged = subkey_space_add(open_guard(subkey_cache_total_size), charge);
  if (!staged) return failed(staged.error());
  const SubkeyTableKey inserted_key = key;
  std::optional<SharedRecordData> previous = subkey_cache.insert(std::move(key), std::move(data));

  // Count limit: at most one entry over it.
  if (subkey_cache.length() > subkey_cache.capacity()) {
    auto evicted = subkey_cache.pop_least_recent();
    staged = subkey_space_sub(std::move(*staged), subkey_cache_entry_size(evicted->first, *evicted->second));
    if (!staged) return failed(staged.error());
  }
  if (previous) {
    staged = subkey_space_sub(std::move(*staged), subkey_cache_entry_size(inserted_key, **previous));
    if (!staged) return failed(staged.error());
  }
  // Memory limit: the new entry, the most recently used, goes last; a total
  // equal to the limit fits.
  for (auto check = staged->check_limit(); !check && std::holds_alternative<LimitError::OverLimit>(check.error().kind);
       check = staged->check_limit()) {
    auto evicted = subkey_cache.pop_least_recent();
    if (!evicted) {
      const auto e = LumerkAPIError::internal("purging subkey cache due to inability to make room: space=" +
                                              staged->debug_text());
      std::move(*staged).rollback();  // the purge opens its own guard
      return failed(e);
    }
    staged = subkey_space_sub(std::move(*staged), subkey_cache_entry_size(evicted->first, *evicted->second));
    if (!staged) return failed(staged.error());
  }
  unwrap_or_log(std::move(*staged).commit());
  return previous;
}

template <class Detail>
std::optional<SharedRecordData> RecordIndex<Detail>::uncache_subkey(const SubkeyTableKey& key) {
  core_log(log::Level::Debug, kIndexTarget, settings_->log_key,
           [&] { return fmt::format("uncache_subkey: {}", key.to_string()); });
  std::optional<SharedRecordData> removed = subkey_cache.remove(key);
  if (!removed) return std::nullopt;

  auto failed = [&](const LumerkAPIError& e) -> std::optional<SharedRecordData> {
    log_error("purging subkey cache due to uncache error: " + e.to_string());
    purge_subkey_cache();
    return std::nullopt;
  };
  auto staged = subkey_space_sub(open_guard(subkey_cache_total_size), subkey_cache_entry_size(key, **removed));
  if (!staged) return failed(staged.error());
  auto committed = std::move(*staged).commit();
  if (!committed) return failed(LumerkAPIError::internal(committed.error().to_string()));
  return removed;
}

template <class Detail>
void RecordIndex<Detail>::purge_subkey_cache() {
  LimitedSizeGuard guard = open_guard(subkey_cache_total_size);
  subkey_cache.clear();
  guard.set(0);
  unwrap_or_log(std::move(guard).commit());
}

template class RecordIndex<LocalRecordDetail>;
template class RecordIndex<RemoteRecordDetail>;

}  // namespace lumerk
