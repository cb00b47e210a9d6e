#include "lumerk_core/routing_table/buckets/bucket.h"

#include <algorithm>
#include <string>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

std::string id_text(CryptoKind kind, const BareNodeId& id) { return kind.to_string() + ":" + id.to_string(); }

}  // namespace

SharedBucketEntry Bucket::add_new_entry(BareNodeId id) {
  if (log::enabled(log::Level::Trace))
    core_log(log::Level::Trace, "rtab", context_->log_key, "Node added: " + id_text(kind_, id));
  auto entry = std::make_shared<BucketEntry>(context_, NodeId(kind_, id), raw_timestamp());
  entries_.insert_or_assign(std::move(id), entry);
  return entry;
}

void Bucket::add_existing_entry(BareNodeId id, SharedBucketEntry entry) {
  if (log::enabled(log::Level::Trace))
    core_log(log::Level::Trace, "rtab", context_->log_key, "Existing node added: " + id_text(kind_, id));
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

void Bucket::remove_entry(const BareNodeId& id) {
  if (log::enabled(log::Level::Trace))
    core_log(log::Level::Trace, "rtab", context_->log_key, "Node removed: " + id_text(kind_, id));
  entries_.erase(id);
}

void Bucket::load_entries(const SerializedBucketData& data, const std::vector<SharedBucketEntry>& loaded) {
  for (const auto& slot : data.entries) {
    const SharedBucketEntry* entry = slot.value < loaded.size() && loaded[slot.value] ? &loaded[slot.value] : nullptr;
    if (entry == nullptr) {
      core_log(log::Level::Debug, "rtab", context_->log_key,
               "bucket references missing entry index " + std::to_string(slot.value));
      continue;
    }
    if (!(*entry)->with([&](const BucketEntryInner& e) { return e.has_node_id(kind_, slot.key); })) {
      core_log(log::Level::Debug, "rtab", context_->log_key,
               "dropping bucket entry with no node id for " + id_text(kind_, slot.key));
      continue;
    }
    entries_.insert_or_assign(slot.key, *entry);
  }
}

SerializedBucketData Bucket::save_entries(SavedEntryList& saved) const {
  SerializedBucketData data;
  data.entries.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    auto [it, added] = saved.index.try_emplace(entry.get(), static_cast<uint32_t>(saved.entries.size()));
    if (added) saved.entries.push_back(entry);
    data.entries.push_back({id, it->second});
  }
  return data;
}

std::optional<std::set<BareNodeId>> Bucket::kick(std::size_t depth, const std::set<BareNodeId>& exempt) {
  if (entries_.size() <= depth) return std::nullopt;
  const std::size_t extra = entries_.size() - depth;
  const Timestamp now = raw_timestamp();

  struct Candidate {
    const BareNodeId* id;
    BucketEntryState state;
    Timestamp time_added;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, entry] : entries_) {
    if (entry->ref_count() != 0 || exempt.contains(id)) continue;
    auto [state, added] = entry->with([&](const BucketEntryInner& e) {
      return std::pair{e.state(now), e.time_added()};
    });
    candidates.push_back({&id, state, added});
  }
  // Worst state first; within a state the newest first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.state != b.state) return a.state < b.state;
    return a.time_added > b.time_added;
  });

  std::set<BareNodeId> kicked;
  for (std::size_t i = 0; i < candidates.size() && i < extra; ++i) kicked.insert(*candidates[i].id);
  candidates.clear();
  for (const auto& id : kicked) remove_entry(id);
  if (kicked.empty()) return std::nullopt;
  return kicked;
}

}  // namespace lumerk
