#include "lumerk_core/storage_manager/metadata/storage_metadata.h"

#include <algorithm>

namespace lumerk {

namespace {

template <class T>
std::string option_text(const std::optional<T>& v) {
  return v ? "Some(" + v->debug_text() + ")" : std::string("None");
}

}  // namespace

std::string OfflineSubkeyWrite::debug_text() const {
  return "OfflineSubkeyWrite { safety_selection: " + safety_selection.debug_text() +
         ", subkeys: " + subkeys.debug_text() + ", subkeys_in_flight: " + subkeys_in_flight.debug_text() + " }";
}

OfflineSubkeyWriteMap::OfflineSubkeyWriteMap(const OfflineSubkeyWriteMap& other) : entries_(other.entries_) {
  rebuild_index();
}

OfflineSubkeyWriteMap& OfflineSubkeyWriteMap::operator=(const OfflineSubkeyWriteMap& other) {
  if (this != &other) {
    // Keys are const: the entries are copied whole, not assigned.
    std::list<value_type> copy(other.entries_);
    entries_.swap(copy);
    rebuild_index();
  }
  return *this;
}

void OfflineSubkeyWriteMap::rebuild_index() {
  index_.clear();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->first, it);
}

OfflineSubkeyWrite* OfflineSubkeyWriteMap::find(const OpaqueRecordKey& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

const OfflineSubkeyWrite* OfflineSubkeyWriteMap::find(const OpaqueRecordKey& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

bool OfflineSubkeyWriteMap::insert_or_assign(const OpaqueRecordKey& key, OfflineSubkeyWrite value) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(value);
    return false;
  }
  entries_.emplace_back(key, std::move(value));
  index_.emplace(key, std::prev(entries_.end()));
  return true;
}

void OfflineSubkeyWriteMap::insert_at_end(const OpaqueRecordKey& key, OfflineSubkeyWrite value) {
  erase(key);
  insert_or_assign(key, std::move(value));
}

bool OfflineSubkeyWriteMap::erase(const OpaqueRecordKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  entries_.erase(it->second);
  index_.erase(it);
  return true;
}

void OfflineSubkeyWriteMap::clear() {
  index_.clear();
  entries_.clear();
}

std::string OfflineSubkeyWriteMap::debug_text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += key.to_string() + ": " + value.debug_text();
  }
  return out + "}";
}

std::string PerNodeKey::debug_text() const {
  return "PerNodeKey { record_key: " + record_key.debug_text() + ", node_id: " + node_id.to_string() + " }";
}

std::string OutboundWatchPerNodeState::debug_text() const {
  // The watcher's secret is masked by its debug text.
  return "OutboundWatchPerNodeState { watch_id: " + std::to_string(watch_id) +
         ", safety_selection: " + safety_selection.debug_text() + ", opt_watcher: " + option_text(opt_watcher) +
         ", expiration: " + std::to_string(expiration) + ", count: " + std::to_string(count) +
         ", opt_value_changed_route: " + option_text(opt_value_changed_route) + " }";
}

bool operator==(const OutboundWatchPerNodeState& a, const OutboundWatchPerNodeState& b) {
  const bool same_node = a.watch_node_ref.has_value() == b.watch_node_ref.has_value() &&
                         (!a.watch_node_ref || a.watch_node_ref->same_entry(*b.watch_node_ref));
  return same_node && a.watch_id == b.watch_id && a.safety_selection == b.safety_selection &&
         a.opt_watcher == b.opt_watcher && a.expiration == b.expiration && a.count == b.count &&
         a.opt_value_changed_route == b.opt_value_changed_route;
}

std::vector<const OutboundWatchPerNodeStates::value_type*> OutboundWatchManagerPersisted::sorted_states() const {
  std::vector<const OutboundWatchPerNodeStates::value_type*> out;
  out.reserve(per_node_states.size());
  for (const auto& entry : per_node_states) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

std::string OutboundWatchManagerPersisted::debug_text() const {
  std::string out = "OutboundWatchManager { per_node_states: {";
  bool first = true;
  for (const auto* entry : sorted_states()) {
    if (!first) out += ", ";
    first = false;
    out += entry->first.debug_text() + ": " + entry->second.debug_text();
  }
  return out + "} }";
}

std::string RehydrationRequest::debug_text() const {
  return "RehydrationRequest { subkeys: " + subkeys.debug_text() +
         ", consensus_count: " + std::to_string(consensus_count) + " }";
}

std::vector<const RehydrationRequestMap::value_type*> sorted_rehydration_requests(const RehydrationRequestMap& m) {
  std::vector<const RehydrationRequestMap::value_type*> out;
  out.reserve(m.size());
  for (const auto& entry : m) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

std::string DescriptorCacheKey::debug_text() const {
  return "DescriptorCacheKey { opaque_record_key: " + opaque_record_key.to_string() +
         ", node_id: " + node_id.to_string() + " }";
}

}  // namespace lumerk
