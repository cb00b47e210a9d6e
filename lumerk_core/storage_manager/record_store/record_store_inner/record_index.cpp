#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"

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
  if (noting_paused_) return;  // the store log's own step says it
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
      const auto e =
          LumerkAPIError::internal("purging subkey cache due to inability to make room: space=" + staged->debug_text());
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

template <class Detail>
template <class F>
void RecordIndex<Detail>::log_debug(F&& text) const {
  if (noting_paused_) return;
  core_log(log::Level::Debug, kIndexTarget, settings_->log_key, std::forward<F>(text));
}

namespace {

std::string old_data_part(const std::optional<SharedRecordData>& data) {
  return data ? fmt::format("{} bytes", (*data)->value_data().data_size()) : std::string("no data");
}

}  // namespace

template <class Detail>
void RecordIndex<Detail>::add_uncommitted_record_create(const RecordTableKey& key, Record<Detail> record,
                                                        uint64_t record_size) {
  if (noting()) {
    note_prior_record_entry(key);
    in_operation_log([&] { add_uncommitted_record_create(key, record, record_size); });
  }
  using Change = UncommittedRecordChange<Detail>;
  log_debug([&] { return fmt::format("add_uncommitted_record_create: {}, {} bytes", key.to_string(), record_size); });
  auto it = uncommitted_record_changes.find(key);
  if (it == uncommitted_record_changes.end()) {
    uncommitted_record_changes.emplace(key, Change{typename Change::Create{std::move(record), record_size}});
    return;
  }
  auto& logged = it->second.change;
  if (std::holds_alternative<typename Change::Create>(logged)) {
    log_error("record was created twice in uncommitted log: " + key.to_string());
  } else if (std::holds_alternative<typename Change::Update>(logged)) {
    log_error("record was created after updated in uncommitted log: " + key.to_string());
  } else {
    // Recreated after a delete: the row is rewritten from the deleted state.
    auto& deleted = std::get<typename Change::Delete>(logged);
    typename Change::Update update{std::move(record), record_size, std::move(deleted.old_record),
                                   deleted.old_record_size};
    logged = std::move(update);
  }
}

template <class Detail>
void RecordIndex<Detail>::add_uncommitted_record_update(const RecordTableKey& key, Record<Detail> new_record,
                                                        uint64_t new_record_size, Record<Detail> old_record,
                                                        uint64_t old_record_size) {
  if (noting()) {
    note_prior_record_entry(key);
    in_operation_log(
        [&] { add_uncommitted_record_update(key, new_record, new_record_size, old_record, old_record_size); });
  }
  using Change = UncommittedRecordChange<Detail>;
  log_debug([&] {
    return fmt::format("add_uncommitted_record_update: {}, {} -> {} bytes", key.to_string(), old_record_size,
                       new_record_size);
  });
  auto it = uncommitted_record_changes.find(key);
  if (it == uncommitted_record_changes.end()) {
    uncommitted_record_changes.emplace(key, Change{typename Change::Update{std::move(new_record), new_record_size,
                                                                           std::move(old_record), old_record_size}});
    return;
  }
  auto& logged = it->second.change;
  if (auto* created = std::get_if<typename Change::Create>(&logged)) {
    created->new_record = std::move(new_record);
    created->new_record_size = new_record_size;
  } else if (auto* updated = std::get_if<typename Change::Update>(&logged)) {
    updated->new_record = std::move(new_record);
    updated->new_record_size = new_record_size;
  } else {
    log_error("record was updated after being deleted in uncommitted log: " + key.to_string());
  }
}

template <class Detail>
void RecordIndex<Detail>::add_uncommitted_record_delete(const RecordTableKey& key, Record<Detail> old_record,
                                                        uint64_t old_record_size, bool is_lru) {
  if (noting()) {
    note_prior_record_entry(key);
    in_operation_log([&] { add_uncommitted_record_delete(key, old_record, old_record_size, is_lru); });
  }
  using Change = UncommittedRecordChange<Detail>;
  log_debug([&] {
    return fmt::format("add_uncommitted_record_delete: {}, {} bytes, is_lru={}", key.to_string(), old_record_size,
                       is_lru);
  });
  auto it = uncommitted_record_changes.find(key);
  if (it == uncommitted_record_changes.end()) {
    uncommitted_record_changes.emplace(key,
                                       Change{typename Change::Delete{std::move(old_record), old_record_size, is_lru}});
    return;
  }
  auto& logged = it->second.change;
  if (std::holds_alternative<typename Change::Create>(logged)) {
    // Created and deleted within one batch: nothing to write or restore.
    uncommitted_record_changes.erase(it);
  } else if (auto* updated = std::get_if<typename Change::Update>(&logged)) {
    typename Change::Delete deleted{std::move(updated->old_record), updated->old_record_size, is_lru};
    logged = std::move(deleted);
  } else {
    log_error("record was deleted twice in uncommitted log: " + key.to_string());
  }
}

template <class Detail>
void RecordIndex<Detail>::add_uncommitted_subkey_create(const SubkeyTableKey& key, SharedRecordData new_data) {
  if (noting()) {
    note_prior_subkey_entry(key);
    in_operation_log([&] { add_uncommitted_subkey_create(key, new_data); });
  }
  using Change = UncommittedSubkeyChange;
  log_debug([&] {
    return fmt::format("add_uncommitted_subkey_create: {}, {} bytes", key.to_string(),
                       new_data->value_data().data_size());
  });
  auto it = uncommitted_subkey_changes.find(key);
  if (it == uncommitted_subkey_changes.end()) {
    uncommitted_subkey_changes.emplace(key, Change{Change::Create{std::move(new_data)}});
    return;
  }
  auto& logged = it->second.change;
  if (std::holds_alternative<Change::Create>(logged)) {
    log_error("subkey was created twice in uncommitted log: " + key.to_string());
  } else if (std::holds_alternative<Change::Update>(logged)) {
    log_error("subkey was created after updated in uncommitted log: " + key.to_string());
  } else {
    auto& deleted = std::get<Change::Delete>(logged);
    Change::Update update{std::move(new_data), std::move(deleted.opt_old_data)};
    logged = std::move(update);
  }
}

template <class Detail>
void RecordIndex<Detail>::add_uncommitted_subkey_update(const SubkeyTableKey& key, SharedRecordData new_data,
                                                        std::optional<SharedRecordData> opt_old_data) {
  if (noting()) {
    note_prior_subkey_entry(key);
    in_operation_log([&] { add_uncommitted_subkey_update(key, new_data, opt_old_data); });
  }
  using Change = UncommittedSubkeyChange;
  log_debug([&] {
    return fmt::format("add_uncommitted_subkey_update: {}, {} --> {} bytes", key.to_string(),
                       old_data_part(opt_old_data), new_data->value_data().data_size());
  });
  auto it = uncommitted_subkey_changes.find(key);
  if (it == uncommitted_subkey_changes.end()) {
    uncommitted_subkey_changes.emplace(key, Change{Change::Update{std::move(new_data), std::move(opt_old_data)}});
    return;
  }
  auto& logged = it->second.change;
  if (auto* created = std::get_if<Change::Create>(&logged)) {
    created->new_data = std::move(new_data);
  } else if (auto* updated = std::get_if<Change::Update>(&logged)) {
    // The old data stays the state before the first change, even when that
    // was not in memory and this change knows better.
    updated->new_data = std::move(new_data);
  } else {
    log_error("subkey was updated after being deleted in uncommitted log: " + key.to_string());
  }
}

template <class Detail>
void RecordIndex<Detail>::add_uncommitted_subkey_delete(const SubkeyTableKey& key,
                                                        std::optional<SharedRecordData> opt_old_data, bool is_lru) {
  if (noting()) {
    note_prior_subkey_entry(key);
    in_operation_log([&] { add_uncommitted_subkey_delete(key, opt_old_data, is_lru); });
  }
  using Change = UncommittedSubkeyChange;
  log_debug([&] {
    return fmt::format("add_uncommitted_subkey_delete: {}, {}", key.to_string(), old_data_part(opt_old_data));
  });
  auto it = uncommitted_subkey_changes.find(key);
  if (it == uncommitted_subkey_changes.end()) {
    uncommitted_subkey_changes.emplace(key, Change{Change::Delete{std::move(opt_old_data), is_lru}});
    return;
  }
  auto& logged = it->second.change;
  if (std::holds_alternative<Change::Create>(logged)) {
    uncommitted_subkey_changes.erase(it);
  } else if (auto* updated = std::get_if<Change::Update>(&logged)) {
    Change::Delete deleted{std::move(updated->opt_old_data), is_lru};
    logged = std::move(deleted);
  } else {
    log_error("subkey was deleted twice in uncommitted log: " + key.to_string());
  }
}

template <class Detail>
std::optional<SharedRecordData> RecordIndex<Detail>::uncommitted_subkey_data(const SubkeyTableKey& key) const {
  const UncommittedSubkeyChange* found = nullptr;
  if (auto it = uncommitted_subkey_changes.find(key); it != uncommitted_subkey_changes.end()) {
    found = &it->second;
  } else if (pending_uncommitted_subkey_changes) {
    if (auto p = pending_uncommitted_subkey_changes->find(key); p != pending_uncommitted_subkey_changes->end())
      found = &p->second;
  }
  if (!found) return std::nullopt;
  if (const auto* created = std::get_if<UncommittedSubkeyChange::Create>(&found->change)) return created->new_data;
  if (const auto* updated = std::get_if<UncommittedSubkeyChange::Update>(&found->change)) return updated->new_data;
  return std::nullopt;
}

template <class Detail>
APIResult<void> RecordIndex<Detail>::make_room_for_record(uint64_t new_size, std::optional<uint64_t> old_size) {
  const std::optional<uint64_t> limit = total_storage_space.limit();
  if (!limit) return {};
  auto current = total_storage_space.get();
  if (!current) return err(LumerkAPIError::internal(current.error().to_string()));
  uint64_t total = *current;
  if (old_size) {
    if (total < *old_size) {
      // Clamped, not reset: the record cache may hold the only copy of
      // records that are not committed yet.
      log_error(fmt::format("Cache size underflow making room for record: current={} removed={}", total, *old_size));
      total = 0;
    } else {
      total -= *old_size;
    }
  }
  if (total > kU64Max - new_size)
    return err(LumerkAPIError::internal(
        fmt::format("Cache size overflow making room for record: current={} added={}", total, new_size)));
  total += new_size;
  if (total <= *limit) return {};

  // Count first: nothing is evicted unless enough room can be made.
  uint64_t count = 0;
  std::optional<LumerkAPIError> failure;
  record_cache.for_each([&](const RecordTableKey& key, const Record<Detail>& record) {
    auto size = record_storage_size(key, record);
    if (!size) {
      failure = size.error();
      return false;
    }
    if (total < *size) {
      log_error(fmt::format("Cache size underflow making room for record in LRU: current={} removed={}", total, *size));
      total = 0;  // the accounted total is within the limit already
      return false;
    }
    total -= *size;
    ++count;
    return total > *limit;
  });
  if (failure) return err(std::move(*failure));
  if (total > *limit) return err(LumerkAPIError::generic("can not make enough room in record store"));

  for (uint64_t n = 0; n < count; ++n) {
    auto evicted = record_cache.pop_least_recent();
    if (!evicted) break;
    auto purged = purge_record_and_subkeys(evicted->first, std::move(evicted->second), true);
    if (!purged) return purged;
  }
  return {};
}

template <class Detail>
APIResult<void> RecordIndex<Detail>::purge_record_and_subkeys(const RecordTableKey& key, Record<Detail> record,
                                                              bool is_lru) {
  log_debug([&] {
    return fmt::format("purge_record_and_subkeys: {}, stored_subkey={}, is_lru={}", key.to_string(),
                       record.stored_subkeys.debug_text(), is_lru);
  });
  if (record_cache.contains(key))
    return err(
        LumerkAPIError::internal(index_name() + ": Should already have removed record from cache: " + key.to_string()));
  // Until something is logged, a failure hands the record back to the
  // cache: dropped, it would vanish from the index while its rows and its
  // counted space stayed.
  auto put_back = [&](LumerkAPIError e) -> APIResult<void> {
    record_cache.insert_least_recent(key, std::move(record));
    return err(std::move(e));
  };
  auto size = record_storage_size(key, record);
  if (!size) return put_back(size.error());
  auto staged = record_space_sub(open_guard(total_storage_space), *size);
  if (!staged) return put_back(staged.error());
  auto committed = std::move(*staged).commit();
  if (!committed) return put_back(LumerkAPIError::internal(committed.error().to_string()));

  for (const auto& [first, last] : record.stored_subkeys.ranges()) {
    for (uint64_t n = first; n <= last; ++n) {
      SubkeyTableKey subkey_key{key.record_key, static_cast<uint32_t>(n)};
      std::optional<SharedRecordData> old_data = uncache_subkey(subkey_key);
      add_uncommitted_subkey_delete(subkey_key, std::move(old_data), is_lru);
    }
  }
  add_uncommitted_record_delete(key, std::move(record), *size, is_lru);
  return {};
}

template <class Detail>
APIResult<SharedRecordData> RecordIndex<Detail>::check_record_data_size(SharedRecordData data) const {
  const uint64_t size = data->value_data().data_size();
  const uint64_t max = settings_->limits.max_subkey_size;
  if (size > max)
    return err(LumerkAPIError::internal(
        fmt::format("record data too large for record index {}: {} > {}", settings_->name, size, max)));
  return data;
}

template <class Detail>
APIResult<void> RecordIndex<Detail>::new_record(const RecordTableKey& key, Record<Detail> record) {
  begin_operation();
  bool empty = record.stored_subkeys.empty() && record.record_data_size == 0;
  if constexpr (std::is_same_v<Detail, LocalRecordDetail>) empty = empty && record.detail.nodes.empty();
  if (!empty)
    return err(LumerkAPIError::internal(
        fmt::format("record was not new during create: key={}: {}", key.to_string(), record.debug_text())));
  if (const Record<Detail>* existing = record_cache.get_and_touch(key)) {
    log_error(fmt::format("{}: Record already existed with key {}: {}", index_name(), key.to_string(),
                          existing->debug_text()));
    return err(LumerkAPIError::internal("record already exists"));
  }
  auto size = record_storage_size(key, record);
  if (!size) return err(size.error());
  if (auto room = make_room_for_record(*size, std::nullopt); !room) return room;

  std::optional<Record<Detail>> previous = record_cache.insert(key, record);
  std::optional<std::pair<RecordTableKey, Record<Detail>>> evicted;
  if (record_cache.length() > record_cache.capacity()) evicted = record_cache.pop_least_recent();
  if (previous) {
    log_error(fmt::format("{}: Consistency failure, check for existing record failed {}: {}", index_name(),
                          key.to_string(), previous->debug_text()));
    return err(LumerkAPIError::internal("record existed despite previous check"));
  }
  if (evicted) {
    // Making room weighs space only: this is how a store full by count
    // routinely loses its least recently used record.
    core_log(log::Level::Debug, kStoreTarget, settings_->log_key, [&] {
      return fmt::format("{}: Consistency failure, not enough room made for new record {}: lru_out={}", index_name(),
                         key.to_string(), evicted->second.debug_text());
    });
    if (auto purged = purge_record_and_subkeys(evicted->first, std::move(evicted->second), true); !purged)
      return purged;
  }

  LimitedSizeGuard guard = open_guard(total_storage_space);
  if (auto added = guard.add(*size); !added) {
    std::move(guard).rollback();
    return err(LumerkAPIError::internal(added.error().to_string()));
  }
  if (auto committed = std::move(guard).commit(); !committed)
    return err(LumerkAPIError::internal(committed.error().to_string()));
  add_uncommitted_record_create(key, std::move(record), *size);
  return {};
}

template <class Detail>
struct RecordIndex<Detail>::StagedRecordWrite {
  struct Value {
    uint32_t subkey = 0;
    SharedRecordData data;
    bool newly_stored = false;
    std::optional<SharedRecordData> previous;  // what the subkey cache held
  };
  RecordTableKey key;
  Record<Detail> old_record;
  Record<Detail> new_record;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  std::vector<Value> values;
};

template <class Detail>
auto RecordIndex<Detail>::stage_record_write(const RecordTableKey& key, std::vector<SubkeyWrite> writes)
    -> APIResult<StagedRecordWrite> {
  const Record<Detail>* cached = record_cache.get_and_touch(key);
  if (!cached) return err(LumerkAPIError::key_not_found(key.record_key));
  StagedRecordWrite staged{key, *cached, *cached, 0, 0, {}};
  staged.values.reserve(writes.size());
  for (SubkeyWrite& write : writes) {
    auto checked = check_record_data_size(std::move(write.data));
    if (!checked) return err(checked.error());
    auto stored = staged.new_record.store_subkey(write.subkey, **checked, settings_->limits.max_record_data_size);
    if (!stored) return err(stored.error());
    staged.values.push_back({write.subkey, std::move(*checked), *stored, std::nullopt});
  }
  staged.new_record.last_touched_ts = monotonic_timestamp();
  auto old_size = record_storage_size(key, staged.old_record);
  if (!old_size) return err(old_size.error());
  auto new_size = record_storage_size(key, staged.new_record);
  if (!new_size) return err(new_size.error());
  staged.old_size = *old_size;
  staged.new_size = *new_size;
  if (auto room = make_room_for_record(staged.new_size, staged.old_size); !room) return err(room.error());
  return staged;
}

template <class Detail>
APIResult<void> RecordIndex<Detail>::apply_record_writes(std::vector<StagedRecordWrite> staged) {
  auto opened = total_storage_space.modify();
  if (!opened) return err(LumerkAPIError::internal(opened.error().to_string()));
  std::optional<LimitedSizeGuard> guard(std::move(*opened));
  for (const StagedRecordWrite& write : staged) {
    auto sub = record_space_sub(std::move(*guard), write.old_size);
    if (!sub) return err(sub.error());
    auto add = record_space_add(std::move(*sub), write.new_size);
    if (!add) return err(add.error());
    guard.emplace(std::move(*add));
  }
  if (auto within = guard->check_limit(); !within) {
    std::move(*guard).rollback();
    return err(LumerkAPIError::internal(within.error().to_string()));
  }

  for (StagedRecordWrite& write : staged) {
    std::optional<Record<Detail>> replaced = record_cache.insert_with_limit(write.key, write.new_record);
    if (!replaced || !(*replaced == write.old_record)) {
      std::move(*guard).rollback();
      return err(LumerkAPIError::internal(
          replaced ? fmt::format("Inconsistent record cache for key {}: {} != {}", write.key.to_string(),
                                 replaced->debug_text(), write.old_record.debug_text())
                   : fmt::format("Missing record cache for key {}: None != {}", write.key.to_string(),
                                 write.old_record.debug_text())));
    }
    for (auto& value : write.values)
      value.previous = cache_subkey(SubkeyTableKey{write.key.record_key, value.subkey}, value.data);
  }

  if (auto committed = std::move(*guard).commit(); !committed) {
    const std::string text = committed.error().to_string();
    log_error("Failed to commit record space: " + text);
    for (const StagedRecordWrite& write : staged)
      for (const auto& value : write.values) (void)uncache_subkey(SubkeyTableKey{write.key.record_key, value.subkey});
    return err(LumerkAPIError::internal(text));
  }

  for (StagedRecordWrite& write : staged) {
    for (auto& value : write.values) {
      const SubkeyTableKey subkey_key{write.key.record_key, value.subkey};
      if (value.previous)
        add_uncommitted_subkey_update(subkey_key, std::move(value.data), std::move(value.previous));
      else if (value.newly_stored)
        add_uncommitted_subkey_create(subkey_key, std::move(value.data));
      else
        add_uncommitted_subkey_update(subkey_key, std::move(value.data), std::nullopt);
    }
    add_uncommitted_record_update(write.key, std::move(write.new_record), write.new_size, std::move(write.old_record),
                                  write.old_size);
  }
  return {};
}

template <class Detail>
APIResult<void> RecordIndex<Detail>::set_subkey(const RecordTableKey& key, uint32_t subkey, SharedRecordData data) {
  begin_operation();
  auto checked = check_record_data_size(std::move(data));
  if (!checked) return err(checked.error());
  std::vector<SubkeyWrite> writes;
  writes.push_back({subkey, std::move(*checked)});
  auto staged = stage_record_write(key, std::move(writes));
  if (!staged) return err(staged.error());
  std::vector<StagedRecordWrite> all;
  all.push_back(std::move(*staged));
  return apply_record_writes(std::move(all));
}

template <class Detail>
APIResult<void> RecordIndex<Detail>::set_subkeys_multiple_records(std::vector<RecordSubkeyWrites> batch) {
  begin_operation();
  std::vector<StagedRecordWrite> all;
  all.reserve(batch.size());
  for (RecordSubkeyWrites& record : batch) {
    auto staged = stage_record_write(record.key, std::move(record.writes));
    if (!staged) return err(staged.error());
    all.push_back(std::move(*staged));
  }
  return apply_record_writes(std::move(all));
}

template <class Detail>
template <class F>
void RecordIndex<Detail>::in_operation_log(F&& step) {
  OperationChanges<Detail>& own = *operation_changes_;
  noting_paused_ = true;
  std::swap(uncommitted_record_changes, own.record_changes);
  std::swap(uncommitted_subkey_changes, own.subkey_changes);
  step();
  std::swap(uncommitted_record_changes, own.record_changes);
  std::swap(uncommitted_subkey_changes, own.subkey_changes);
  noting_paused_ = false;
}

template <class Detail>
void RecordIndex<Detail>::note_prior_record_entry(const RecordTableKey& key) {
  auto& prior = operation_changes_->prior_record_entries;
  if (prior.contains(key)) return;
  auto it = uncommitted_record_changes.find(key);
  prior.emplace(key, it == uncommitted_record_changes.end() ? std::nullopt : std::optional(it->second));
}

template <class Detail>
void RecordIndex<Detail>::note_prior_subkey_entry(const SubkeyTableKey& key) {
  auto& prior = operation_changes_->prior_subkey_entries;
  if (prior.contains(key)) return;
  auto it = uncommitted_subkey_changes.find(key);
  prior.emplace(key, it == uncommitted_subkey_changes.end() ? std::nullopt : std::optional(it->second));
}

template <class Detail>
void RecordIndex<Detail>::merge_record_change(const RecordTableKey& key, UncommittedRecordChange<Detail> change) {
  using Change = UncommittedRecordChange<Detail>;
  if (auto* c = std::get_if<typename Change::Create>(&change.change)) {
    add_uncommitted_record_create(key, std::move(c->new_record), c->new_record_size);
  } else if (auto* u = std::get_if<typename Change::Update>(&change.change)) {
    add_uncommitted_record_update(key, std::move(u->new_record), u->new_record_size, std::move(u->old_record),
                                  u->old_record_size);
  } else {
    auto& d = std::get<typename Change::Delete>(change.change);
    add_uncommitted_record_delete(key, std::move(d.old_record), d.old_record_size, d.is_lru);
  }
}

template <class Detail>
void RecordIndex<Detail>::merge_subkey_change(const SubkeyTableKey& key, UncommittedSubkeyChange change) {
  using Change = UncommittedSubkeyChange;
  if (auto* c = std::get_if<Change::Create>(&change.change)) {
    add_uncommitted_subkey_create(key, std::move(c->new_data));
  } else if (auto* u = std::get_if<Change::Update>(&change.change)) {
    add_uncommitted_subkey_update(key, std::move(u->new_data), std::move(u->opt_old_data));
  } else {
    auto& d = std::get<Change::Delete>(change.change);
    add_uncommitted_subkey_delete(key, std::move(d.opt_old_data), d.is_lru);
  }
}

namespace {

// The map of a finished action, taken from its last holder.
template <class Map>
Map take_sole(std::shared_ptr<Map> holder) {
  if (!holder || holder.use_count() != 1) (void)unwrap_or_log(std::optional<int>{});
  return std::move(*holder);
}

bool same_data(const SharedRecordData& a, const SharedRecordData& b) { return a == b || *a == *b; }

}  // namespace

template <class Detail>
std::optional<CommitAction<Detail>> RecordIndex<Detail>::prepare_commit_action(bool awaiting_operation) {
  std::optional<OperationChanges<Detail>> noted = std::exchange(operation_changes_, std::nullopt);
  if (pending_uncommitted_record_changes || pending_uncommitted_subkey_changes) return std::nullopt;
  if (uncommitted_record_changes.empty() && uncommitted_subkey_changes.empty()) return std::nullopt;

  CommitAction<Detail> action;
  action.xact.emplace(settings_->table.begin_transaction());
  action.uncommitted_record_changes =
      std::make_shared<UncommittedRecordChanges<Detail>>(std::exchange(uncommitted_record_changes, {}));
  action.uncommitted_subkey_changes =
      std::make_shared<UncommittedSubkeyChanges>(std::exchange(uncommitted_subkey_changes, {}));
  pending_uncommitted_record_changes = action.uncommitted_record_changes;
  pending_uncommitted_subkey_changes = action.uncommitted_subkey_changes;
  if (awaiting_operation && noted && !noted->empty()) action.awaiting_operation_changes = std::move(noted);
  log_debug([&] { return "prepare_commit_action: " + action.debug_text(); });
  return action;
}

template <class Detail>
void RecordIndex<Detail>::finish_commit_action(CommitAction<Detail> action) {
  log_debug([&] { return "finish_commit_action: " + action.debug_text(); });
  if (!pending_uncommitted_record_changes && !pending_uncommitted_subkey_changes)
    log_error("commit action was not pending");
  pending_uncommitted_record_changes.reset();
  pending_uncommitted_subkey_changes.reset();
  action.finished = true;
  if (!action.xact) return;  // committed: the handed-over changes are in the table

  std::move(*action.xact).rollback();
  action.xact.reset();
  std::optional<OperationChanges<Detail>> own = std::move(action.awaiting_operation_changes);
  auto records = std::move(action.uncommitted_record_changes);
  auto subkeys = std::move(action.uncommitted_subkey_changes);
  { CommitAction<Detail> released = std::move(action); }
  UncommittedRecordChanges<Detail> handed_records = take_sole(std::move(records));
  UncommittedSubkeyChanges handed_subkeys = take_sole(std::move(subkeys));
  operation_changes_.reset();

  // What was logged since the hand-over: changes of other callers, each of
  // whom was told it succeeded.
  UncommittedRecordChanges<Detail> later_records = std::exchange(uncommitted_record_changes, {});
  UncommittedSubkeyChanges later_subkeys = std::exchange(uncommitted_subkey_changes, {});

  std::map<RecordTableKey, OwnRecordFate> fates;
  UncommittedRecordChanges<Detail> undo_records;
  UncommittedSubkeyChanges undo_subkeys;
  if (own) {
    fates = settle_own_record_changes(*own, later_records, later_subkeys);
    // The awaiting operation's keys go back to their entries from before
    // it and are undone in memory, unless a later change builds on what it
    // wrote: then its entry stays beneath the later one, which stands.
    const auto record_undone = [&](const RecordTableKey& key) {
      auto fate = fates.find(key);
      return fate == fates.end() ? !later_records.contains(key) : fate->second.kind == OwnRecordFate::Kind::undone;
    };
    // A subkey is undone unless written since or its record's change is
    // kept; a rebased record loses the rest of the operation's subkeys.
    const auto subkey_undone = [&](const SubkeyTableKey& key) {
      if (later_subkeys.contains(key)) return false;
      auto fate = fates.find(RecordTableKey{key.record_key});
      return fate == fates.end() || fate->second.kind != OwnRecordFate::Kind::kept;
    };
    for (auto& [key, prior] : own->prior_record_entries) {
      if (!record_undone(key)) continue;
      if (prior)
        handed_records.insert_or_assign(key, std::move(*prior));
      else
        handed_records.erase(key);
    }
    for (auto& [key, prior] : own->prior_subkey_entries) {
      if (!subkey_undone(key)) continue;
      if (prior)
        handed_subkeys.insert_or_assign(key, std::move(*prior));
      else
        handed_subkeys.erase(key);
    }
    for (auto& [key, change] : own->record_changes)
      if (record_undone(key)) undo_records.emplace(key, std::move(change));
    for (auto& [key, change] : own->subkey_changes)
      if (subkey_undone(key)) undo_subkeys.emplace(key, std::move(change));
  }
  // The rest is queued again, older beneath what was logged since.
  uncommitted_record_changes = std::move(handed_records);
  uncommitted_subkey_changes = std::move(handed_subkeys);
  for (auto& [key, change] : later_records) merge_record_change(key, std::move(change));
  for (auto& [key, change] : later_subkeys) merge_subkey_change(key, std::move(change));
  if (!own) return;

  // A record rewritten without the operation's values is queued as memory
  // now holds it.
  for (const auto& [key, fate] : fates) {
    if (fate.kind != OwnRecordFate::Kind::rebased) continue;
    const Record<Detail>* now = record_cache.peek(key);
    auto entry = uncommitted_record_changes.find(key);
    if (!now || entry == uncommitted_record_changes.end()) continue;
    using Change = UncommittedRecordChange<Detail>;
    if (auto* created = std::get_if<typename Change::Create>(&entry->second.change)) {
      created->new_record = *now;
      created->new_record_size = fate.rebased_size;
    } else if (auto* updated = std::get_if<typename Change::Update>(&entry->second.change)) {
      updated->new_record = *now;
      updated->new_record_size = fate.rebased_size;
    }
  }
  rollback_record_changes(std::move(undo_records));
  rollback_subkey_changes(std::move(undo_subkeys));
}

template <class Detail>
auto RecordIndex<Detail>::settle_own_record_changes(const OperationChanges<Detail>& own,
                                                    const UncommittedRecordChanges<Detail>& later_records,
                                                    const UncommittedSubkeyChanges& later_subkeys)
    -> std::map<RecordTableKey, OwnRecordFate> {
  using Change = UncommittedRecordChange<Detail>;
  std::map<RecordTableKey, OwnRecordFate> fates;
  for (const auto& [key, change] : own.record_changes) {
    auto later = later_records.find(key);
    if (later == later_records.end()) {
      fates.emplace(key, OwnRecordFate{OwnRecordFate::Kind::undone, 0});
      continue;
    }
    // Changed again since: the later change was made on the record as the
    // operation left it. Only a record that was written and is still held
    // can lose the operation's part; a creation written into since, a
    // record removed since, or one created again after the operation
    // evicted it keep the operation's change beneath the later one.
    OwnRecordFate fate{OwnRecordFate::Kind::kept, 0};
    const auto* written = std::get_if<typename Change::Update>(&change.change);
    if (written && std::holds_alternative<typename Change::Update>(later->second.change)) {
      if (auto size = rebase_without_own_writes(key, *written, own.subkey_changes, later_subkeys))
        fate = OwnRecordFate{OwnRecordFate::Kind::rebased, *size};
    }
    fates.emplace(key, fate);
  }
  return fates;
}

template <class Detail>
std::optional<uint64_t> RecordIndex<Detail>::rebase_without_own_writes(
    const RecordTableKey& key, const typename UncommittedRecordChange<Detail>::Update& written,
    const UncommittedSubkeyChanges& own_subkeys, const UncommittedSubkeyChanges& later_subkeys) {
  const std::string k = key.to_string();
  const Record<Detail>* now = record_cache.peek(key);
  if (!now) {
    log_error(fmt::format("UncommittedRecordChange::Update rollback: {} had unexpected updated value", k));
    return std::nullopt;
  }
  const Record<Detail>& before = written.old_record;
  Record<Detail> rebased = *now;
  // Each subkey the operation wrote and nobody wrote since gets back its
  // state from before the operation; the others keep what memory holds.
  for (const auto& [subkey_key, change] : own_subkeys) {
    if (!(subkey_key.record_key == key.record_key) || later_subkeys.contains(subkey_key)) continue;
    const uint32_t n = subkey_key.subkey;
    const uint16_t old_size = n < before.subkey_sizes.size() ? before.subkey_sizes[n] : 0;
    if (n < rebased.subkey_sizes.size()) {
      rebased.record_data_size -= rebased.subkey_sizes[n];
      rebased.subkey_sizes[n] = old_size;
      rebased.record_data_size += old_size;
    }
    if (n < rebased.subkey_seqs.size())
      rebased.subkey_seqs[n] = n < before.subkey_seqs.size() ? before.subkey_seqs[n] : kNoValueSeqNum;
    if (!before.stored_subkeys.contains(n))
      rebased.stored_subkeys = rebased.stored_subkeys.difference(ValueSubkeyRangeSet::single(n));
  }
  if (rebased.last_touched_ts == written.new_record.last_touched_ts) rebased.last_touched_ts = before.last_touched_ts;

  auto now_size = record_storage_size(key, *now);
  auto rebased_size = record_storage_size(key, rebased);
  if (!now_size || !rebased_size) {
    log_error(fmt::format("UncommittedRecordChange::Update rollback: {} cache space underflow: {}", k,
                          (now_size ? rebased_size.error() : now_size.error()).to_string()));
    return std::nullopt;
  }
  auto staged = record_space_sub(open_guard(total_storage_space), *now_size);
  if (staged) staged = record_space_add(std::move(*staged), *rebased_size);
  if (!staged) {
    log_error(fmt::format("UncommittedRecordChange::Update rollback: {} cache space underflow: {}", k,
                          staged.error().to_string()));
    return std::nullopt;
  }
  if (auto committed = std::move(*staged).commit(); !committed) {
    log_error(fmt::format("UncommittedRecordChange::Update rollback: {} cache space commit failure: {}", k,
                          committed.error().to_string()));
    return std::nullopt;
  }
  if (Record<Detail>* slot = record_cache.get_and_touch(key)) *slot = std::move(rebased);
  return *rebased_size;
}

template <class Detail>
void RecordIndex<Detail>::make_room_for_restore(const RecordTableKey& key) {
  if (record_cache.contains(key) || record_cache.length() < record_cache.capacity()) return;
  auto evicted = record_cache.pop_least_recent();
  if (!evicted) return;
  if (auto purged = purge_record_and_subkeys(evicted->first, std::move(evicted->second), true); !purged)
    log_error(fmt::format("rollback: could not make room for {}: {}", key.to_string(), purged.error().to_string()));
}

template <class Detail>
void RecordIndex<Detail>::rollback_record_changes(UncommittedRecordChanges<Detail> changes) {
  using Change = UncommittedRecordChange<Detail>;
  log_debug([&] { return "rollback_record_changes: " + uncommitted_record_changes_debug_text(changes); });

  // Creations first: their space leaves the counter before any is put back.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const auto* created = std::get_if<typename Change::Create>(&it->second.change);
    if (!created) continue;
    const std::string k = it->first.to_string();
    auto staged = record_space_sub(open_guard(total_storage_space), created->new_record_size);
    if (!staged) {
      log_error(fmt::format("UncommittedRecordChange::Create rollback: {} cache space underflow: {}", k,
                            staged.error().to_string()));
      continue;
    }
    if (auto committed = std::move(*staged).commit(); !committed) {
      log_error(fmt::format("UncommittedRecordChange::Create rollback: {} cache space commit failure: {}", k,
                            committed.error().to_string()));
      continue;
    }
    std::optional<Record<Detail>> removed = record_cache.remove(it->first);
    if (!removed)
      log_error(fmt::format("UncommittedRecordChange::Create rollback: {} had missing created record", k));
    else if (!(*removed == created->new_record))
      log_error(fmt::format("UncommittedRecordChange::Create rollback: {} had unexpected created record", k));
  }

  while (!changes.empty()) {
    auto node = changes.extract(std::prev(changes.end()));
    const RecordTableKey& key = node.key();
    const std::string k = key.to_string();
    if (auto* updated = std::get_if<typename Change::Update>(&node.mapped().change)) {
      auto staged = record_space_sub(open_guard(total_storage_space), updated->new_record_size);
      if (staged) staged = record_space_add(std::move(*staged), updated->old_record_size);
      if (!staged) {
        log_error(fmt::format("UncommittedRecordChange::Update rollback: {} cache space underflow: {}", k,
                              staged.error().to_string()));
        continue;
      }
      if (auto committed = std::move(*staged).commit(); !committed) {
        log_error(fmt::format("UncommittedRecordChange::Update rollback: {} cache space commit failure: {}", k,
                              committed.error().to_string()));
        continue;
      }
      make_room_for_restore(key);
      std::optional<Record<Detail>> replaced = record_cache.insert_with_limit(key, std::move(updated->old_record));
      if (!replaced || !(*replaced == updated->new_record))
        log_error(fmt::format("UncommittedRecordChange::Update rollback: {} had unexpected updated value", k));
    } else if (auto* deleted = std::get_if<typename Change::Delete>(&node.mapped().change)) {
      auto staged = record_space_add(open_guard(total_storage_space), deleted->old_record_size);
      if (!staged) {
        log_error(fmt::format("UncommittedRecordChange::Delete rollback: {} cache space underflow: {}", k,
                              staged.error().to_string()));
        continue;
      }
      if (auto committed = std::move(*staged).commit(); !committed) {
        log_error(fmt::format("UncommittedRecordChange::Delete rollback: {} cache space commit failure: {}", k,
                              committed.error().to_string()));
        continue;
      }
      make_room_for_restore(key);
      if (record_cache.insert_with_limit(key, std::move(deleted->old_record)))
        log_error(fmt::format("UncommittedRecordChange::Delete rollback: {} had unexpected deleted value", k));
      if (deleted->is_lru && !record_cache.move_to_front(key))
        log_error(
            fmt::format("UncommittedRecordChange::Delete rollback: {} was not present directly after insertion", k));
    }
  }
}

template <class Detail>
void RecordIndex<Detail>::rollback_subkey_changes(UncommittedSubkeyChanges changes) {
  using Change = UncommittedSubkeyChange;
  log_debug([&] { return "rollback_subkey_changes: " + uncommitted_subkey_changes_debug_text(changes); });

  // Removals first, then re-insertions.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const SharedRecordData* new_data = nullptr;
    std::string_view kind;
    if (const auto* c = std::get_if<Change::Create>(&it->second.change)) {
      new_data = &c->new_data;
      kind = "Create";
    } else if (const auto* u = std::get_if<Change::Update>(&it->second.change); u && !u->opt_old_data) {
      new_data = &u->new_data;
      kind = "Update (without data)";
    }
    if (!new_data) continue;
    std::optional<SharedRecordData> removed = uncache_subkey(it->first);
    if (removed && !same_data(*removed, *new_data))
      log_error(fmt::format("UncommittedSubkeyChange::{} rollback: {} had mismatched previous data", kind,
                            it->first.to_string()));
  }

  while (!changes.empty()) {
    auto node = changes.extract(std::prev(changes.end()));
    const SubkeyTableKey& key = node.key();
    if (auto* u = std::get_if<Change::Update>(&node.mapped().change); u && u->opt_old_data) {
      std::optional<SharedRecordData> previous = cache_subkey(key, std::move(*u->opt_old_data));
      if (previous && !same_data(*previous, u->new_data))
        log_error(fmt::format("UncommittedSubkeyChange::Update (with data) rollback: {} had mismatched previous "
                              "value upon removal",
                              key.to_string()));
    } else if (auto* d = std::get_if<Change::Delete>(&node.mapped().change); d && d->opt_old_data) {
      if (cache_subkey(key, std::move(*d->opt_old_data)))
        log_error(
            fmt::format("UncommittedSubkeyChange::Delete rollback: {} had unexpected previous value", key.to_string()));
      if (d->is_lru && !subkey_cache.move_to_front(key))
        log_error(fmt::format("UncommittedSubkeyChange::Delete rollback: {} was not present directly after insertion",
                              key.to_string()));
    }
  }
}

template <class Detail>
Awaitable<APIResult<void>> RecordIndex<Detail>::purge_record_rows(RecordTableKey key, Record<Detail> record,
                                                                  TableDBTransaction purge) {
  if (record_cache.contains(key))
    co_return err(LumerkAPIError::internal("should have removed record from cache already: " + key.to_string()));
  for (const auto& [first, last] : record.stored_subkeys.ranges()) {
    for (uint64_t n = first; n <= last; ++n) {
      const SubkeyTableKey subkey_key{key.record_key, static_cast<uint32_t>(n)};
      if (subkey_cache.contains(subkey_key))
        co_return err(
            LumerkAPIError::internal("should have removed subkey from cache already: " + subkey_key.to_string()));
      if (auto deleted = co_await purge.delete_key(kSubkeyRowsColumn, subkey_key.bytes()); !deleted)
        co_return err(deleted.error());
    }
  }
  co_return co_await purge.delete_key(kRecordRowsColumn, key.bytes());
}

template <class Detail>
Awaitable<Result<void, ErrorReport>> RecordIndex<Detail>::load() {
  const TableDB& table = settings_->table;
  const std::string& name = settings_->name;
  const auto info = [&](std::string text) {
    core_log(log::Level::Info, kStoreTarget, settings_->log_key, std::move(text));
  };
  const auto failed = [](const LumerkAPIError& e) { return tl::unexpected(ErrorReport::from_api_error(e)); };
  const Timestamp start = monotonic_timestamp();
  info("Loading record index: " + name);

  auto keys = co_await table.get_keys(kRecordRowsColumn);
  if (!keys) co_return failed(keys.error());
  TableDBTransaction repair = table.begin_transaction();
  std::vector<std::pair<RecordTableKey, Record<Detail>>> loaded;
  loaded.reserve(keys->size());
  uint64_t repaired = 0;
  Timestamp last_progress = monotonic_timestamp();

  for (std::size_t n = 0; n < keys->size(); ++n) {
    const ByteBuffer& raw = (*keys)[n];
    std::optional<Record<Detail>> record;
    auto key = RecordTableKey::from_bytes(raw);
    if (key) {
      // A read error of the table store fails the load: taken for a
      // missing row, it would delete the record for good.
      auto row = co_await table.load(kRecordRowsColumn, raw);
      if (!row) {
        std::move(repair).rollback();
        co_return failed(row.error());
      }
      if (*row) {
        if (auto decoded = table_store_detail::json_record<Record<Detail>>(**row)) record = std::move(*decoded);
      }
    }
    if (record) {
      uint64_t data_size = 0;
      for (const uint16_t size : record->subkey_sizes) data_size += size;
      record->record_data_size = data_size;
      if (record->subkey_seqs.size() != record->subkey_count || record->subkey_sizes.size() != record->subkey_count) {
        std::vector<SubkeyInfo> entries;
        entries.reserve(record->subkey_count);
        for (uint64_t s = 0; s < record->subkey_count; ++s) {
          const SubkeyTableKey subkey_key{key->record_key, static_cast<uint32_t>(s)};
          auto subkey_row = co_await table.load(kSubkeyRowsColumn, subkey_key.bytes());
          if (!subkey_row) {
            std::move(repair).rollback();
            co_return failed(subkey_row.error());
          }
          SubkeyInfo entry;
          if (*subkey_row) {
            if (auto data = table_store_detail::json_record<RecordData>(**subkey_row)) {
              entry.seq = data->value_data().seq();
              entry.size = static_cast<uint16_t>(data->value_data().data_size());
            }
          }
          entries.push_back(entry);
        }
        record->rebuild_subkey_info(entries);
        auto bytes = table_store_detail::json_bytes(*record);
        if (!bytes) {
          record.reset();
        } else {
          if (auto stored = co_await repair.store(kRecordRowsColumn, raw, *bytes); !stored) {
            std::move(repair).rollback();
            co_return failed(stored.error());
          }
          ++repaired;
        }
      }
    }
    if (!record) {
      if (auto deleted = co_await repair.delete_key(kRecordRowsColumn, raw); !deleted) {
        std::move(repair).rollback();
        co_return failed(deleted.error());
      }
      continue;
    }
    loaded.emplace_back(std::move(*key), std::move(*record));
    if (const Timestamp now = monotonic_timestamp(); now - last_progress > 1'000'000) {
      last_progress = now;
      info(fmt::format("  Records loaded: ({} / {}) {} repaired {}", n, keys->size(), repaired, now - start));
    }
  }
  if (auto committed = co_await std::move(repair).commit(); !committed) co_return failed(committed.error());

  TableDBTransaction purge = table.begin_transaction();
  const auto abandon = [&](const LumerkAPIError& e) {
    std::move(purge).rollback();
    return failed(e);
  };
  std::sort(loaded.begin(), loaded.end(),
            [](const auto& a, const auto& b) { return a.second.last_touched_ts > b.second.last_touched_ts; });
  if (loaded.size() > record_cache.capacity()) {
    for (std::size_t i = record_cache.capacity(); i < loaded.size(); ++i)
      if (auto purged = co_await purge_record_rows(loaded[i].first, loaded[i].second, purge); !purged)
        co_return abandon(purged.error());
    loaded.erase(loaded.begin() + static_cast<std::ptrdiff_t>(record_cache.capacity()), loaded.end());
  }

  std::set<RecordTableKey> unsized;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const auto& [key, record] = loaded[i];
    auto size = record_storage_size(key, record);
    if (!size) {
      log_error(fmt::format("RecordIndex({}): Failed to estimate record storage size while loading db ({}): {} {}",
                            name, key.to_string(), size.error().to_string(), record.debug_text()));
      if (auto purged = co_await purge_record_rows(key, record, purge); !purged) co_return abandon(purged.error());
      unsized.insert(key);
      continue;
    }
    auto opened = total_storage_space.modify();
    if (!opened) co_return abandon(LumerkAPIError::internal(opened.error().to_string()));
    auto staged = record_space_add(std::move(*opened), *size);
    if (!staged) co_return abandon(staged.error());
    const bool fits = staged->is_within_limit();
    if (!fits) {
      staged = record_space_sub(std::move(*staged), *size);
      if (!staged) co_return abandon(staged.error());
    }
    unwrap_or_log(std::move(*staged).commit());
    if (fits) continue;
    info(fmt::format("  Purging {} excess records", loaded.size() - i));
    for (std::size_t j = i; j < loaded.size(); ++j)
      if (auto purged = co_await purge_record_rows(loaded[j].first, loaded[j].second, purge); !purged)
        co_return abandon(purged.error());
    loaded.erase(loaded.begin() + static_cast<std::ptrdiff_t>(i), loaded.end());
    break;
  }

  // Subkey rows whose record is not kept (purged, deleted as unusable, or
  // never listed) would stay unreachable for good.
  std::set<std::vector<uint8_t>> kept;
  for (const auto& [key, record] : loaded)
    if (!unsized.contains(key)) kept.insert(key.bytes());
  auto subkey_keys = co_await table.get_keys(kSubkeyRowsColumn);
  if (!subkey_keys) co_return abandon(subkey_keys.error());
  for (const ByteBuffer& raw : *subkey_keys) {
    if (raw.size() >= 4 && kept.contains(std::vector<uint8_t>(raw.begin(), raw.end() - 4))) continue;
    if (auto deleted = co_await purge.delete_key(kSubkeyRowsColumn, raw); !deleted) co_return abandon(deleted.error());
  }
  if (auto committed = co_await std::move(purge).commit(); !committed) co_return failed(committed.error());

  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    if (unsized.contains(it->first)) continue;
    (void)record_cache.insert_with_limit(std::move(it->first), std::move(it->second));
  }
  info(fmt::format("Finished loading {} in {}", name, format_duration_us(monotonic_timestamp() - start)));
  co_return Result<void, ErrorReport>{};
}

template class RecordIndex<LocalRecordDetail>;
template class RecordIndex<RemoteRecordDetail>;

}  // namespace lumerk
