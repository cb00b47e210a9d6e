#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kStorageLog = "stor";

template <class T>
std::string option_text(const std::optional<T>& v) {
  return v ? "Some(" + v->debug_text() + ")" : std::string("None");
}
template <class T>
std::string option_number(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

OpaqueRecordKey watch_opaque_key(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

// The route key a node sends its value changes over.
PublicKey route_key(const RouteId& route) {
  const auto bytes = route.bytes();
  return PublicKey(route.kind(), BarePublicKey(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

// The per-node state of a key a state lists; a missing one is a broken
// invariant.
const OutboundWatchPerNodeState& listed_state(const OutboundWatchPerNodeStates& states, const PerNodeKey& key,
                                              SourceLocation location = SourceLocation::current()) {
  auto it = states.find(key);
  return *unwrap_or_log(it == states.end() ? std::nullopt : std::optional(&it->second), location);
}

bool alive(BucketEntryState s) { return s == BucketEntryState::Unreliable || s == BucketEntryState::Reliable; }

}  // namespace

std::string OutboundWatchParameters::debug_text() const {
  // The watcher's key pair shows only through its masked text.
  return "OutboundWatchParameters { expiration: " + std::to_string(expiration) + ", count: " + std::to_string(count) +
         ", subkeys: " + subkeys.debug_text() + ", opt_watcher: " + option_text(opt_watcher) +
         ", safety_selection: " + safety_selection.debug_text() + " }";
}

// --- OutboundWatchState -----------------------------------------------------

OutboundWatchState::OutboundWatchState(OutboundWatchParameters params)
    : params_(std::move(params)),
      remaining_count_(params_.count),
      min_expiration_(params_.expiration),
      watch_established_ts_(monotonic_timestamp()) {}

void OutboundWatchState::edit(const OutboundWatchPerNodeStates& per_node_states, const OutboundWatchChange& change) {
  namespace e = outbound_watch_edit;
  auto drop = [&](const std::set<PerNodeKey>& keys) {
    if (keys.empty()) return;
    std::erase_if(nodes_, [&](const PerNodeKey& k) { return keys.contains(k); });
  };
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, e::CountAndReport>) {
          remaining_count_ = c.remaining_count;
          if (c.reported) last_reported_subkey_seqs_[c.reported->first] = c.reported->second;
        } else if constexpr (std::is_same_v<C, e::InspectionReport>) {
          remaining_count_ = c.remaining_count;
          if (c.report) last_reported_subkey_seqs_[c.subkey] = c.seq;
          if (c.force_reconcile) needs_forced_reconcile_ = true;
        } else if constexpr (std::is_same_v<C, e::DropNodes>) {
          drop(c.keys);
        } else if constexpr (std::is_same_v<C, e::RecordConsensus>) {
          opt_last_consensus_node_count_ = nodes_.size();
        } else if constexpr (std::is_same_v<C, e::CountOnly>) {
          remaining_count_ = c.remaining_count;
        } else if constexpr (std::is_same_v<C, e::FallbackInspection>) {
          last_fallback_inspect_ts_ = c.ts;
        } else if constexpr (std::is_same_v<C, e::ValueChanged>) {
          last_value_changed_ts_ = monotonic_timestamp();
        } else if constexpr (std::is_same_v<C, e::ApplyResult>) {
          params_ = c.params;
          drop(c.removed);
          for (const PerNodeKey& k : c.added)
            if (std::find(nodes_.begin(), nodes_.end(), k) == nodes_.end()) nodes_.push_back(k);
          needs_forced_reconcile_ = false;
        } else {
          static_assert(std::is_same_v<C, e::NextReconcile>);
          opt_next_reconcile_ts_ = c.ts;
        }
      },
      change);
  recompute(per_node_states);
}

void OutboundWatchState::recompute(const OutboundWatchPerNodeStates& per_node_states) {
  Timestamp min_expiration = params_.expiration;
  std::set<PublicKey> routes;
  bool first = true;
  for (const PerNodeKey& key : nodes_) {
    const OutboundWatchPerNodeState& s = listed_state(per_node_states, key);
    min_expiration = first ? s.expiration : std::min(min_expiration, s.expiration);
    first = false;
    if (s.opt_value_changed_route) routes.insert(route_key(*s.opt_value_changed_route));
  }
  min_expiration_ = min_expiration;
  value_changed_routes_ = std::move(routes);
}

std::vector<NodeRef> OutboundWatchState::watch_node_refs(const OutboundWatchPerNodeStates& per_node_states) const {
  std::vector<NodeRef> out;
  out.reserve(nodes_.size());
  for (const PerNodeKey& key : nodes_) {
    const OutboundWatchPerNodeState& s = listed_state(per_node_states, key);
    out.push_back(unwrap_or_log(s.watch_node_ref));
  }
  return out;
}

std::string OutboundWatchState::debug_text() const {
  std::string nodes;
  for (const PerNodeKey& k : nodes_) nodes += (nodes.empty() ? "" : ", ") + k.debug_text();
  std::string routes;
  for (const PublicKey& r : value_changed_routes_) routes += (routes.empty() ? "" : ", ") + r.debug_text();
  std::string seqs;
  for (const auto& [subkey, seq] : last_reported_subkey_seqs_)
    seqs += (seqs.empty() ? "" : ", ") + std::to_string(subkey) + ": " + option_number(seq);
  return "OutboundWatchState { params: " + params_.debug_text() + ", nodes: [" + nodes +
         "], remaining_count: " + std::to_string(remaining_count_) +
         ", opt_next_reconcile_ts: " + option_number(opt_next_reconcile_ts_) +
         ", opt_last_consensus_node_count: " + option_number(opt_last_consensus_node_count_) +
         ", min_expiration: " + std::to_string(min_expiration_) + ", value_changed_routes: {" + routes +
         "}, watch_established_ts: " + std::to_string(watch_established_ts_) +
         ", last_value_changed_ts: " + option_number(last_value_changed_ts_) +
         ", last_fallback_inspect_ts: " + option_number(last_fallback_inspect_ts_) +
         ", needs_forced_reconcile: " + (needs_forced_reconcile_ ? "true" : "false") +
         ", last_reported_subkey_seqs: {" + seqs + "} }";
}

std::string OutboundWatch::debug_text() const {
  return "OutboundWatch { record_key: " + record_key.debug_text() + ", state: " + option_text(state) +
         ", desired: " + option_text(desired) + " }";
}

// --- OutboundWatchManager ---------------------------------------------------

OutboundWatch* OutboundWatchManager::watch(const OpaqueRecordKey& key) {
  auto it = outbound_watches.find(key);
  return it == outbound_watches.end() ? nullptr : &it->second;
}

const OutboundWatch* OutboundWatchManager::watch(const OpaqueRecordKey& key) const {
  auto it = outbound_watches.find(key);
  return it == outbound_watches.end() ? nullptr : &it->second;
}

bool OutboundWatchManager::has_desired_watch(const OpaqueRecordKey& key) const {
  const OutboundWatch* w = watch(key);
  return w && w->desired;
}

void OutboundWatchManager::set_desired_watch(RecordKey record_key, std::optional<OutboundWatchParameters> desired) {
  const OpaqueRecordKey key = watch_opaque_key(record_key);
  auto it = outbound_watches.find(key);
  if (it != outbound_watches.end()) {
    it->second.desired = std::move(desired);
    if (it->second.is_dead()) outbound_watches.erase(it);
    return;
  }
  if (desired) outbound_watches.emplace(key, OutboundWatch{std::move(record_key), std::nullopt, std::move(desired)});
}

void OutboundWatchManager::node_ref_for(const LumerkComponentRegistry& registry, const RoutingTable& routing_table) {
  opt_registry = registry;
  for (auto& [key, state] : per_node_states) {
    state.watch_node_ref.reset();
    Result<std::optional<NodeRef>, ErrorReport> found = routing_table.lookup_node_ref(key.node_id);
    if (!found) {
      log_debug(kStorageLog, "Error looking up outbound watch node ref: " + found.error().to_string());
      continue;
    }
    state.watch_node_ref = std::move(*found);
  }
  std::erase_if(per_node_states, [](const auto& entry) { return !entry.second.watch_node_ref; });
  std::set<PerNodeKey> gone;
  for (auto& [_, w] : outbound_watches) {
    if (!w.state) continue;
    for (const PerNodeKey& k : w.state->nodes())
      if (!per_node_states.contains(k)) gone.insert(k);
    w.state->edit(per_node_states, outbound_watch_edit::DropNodes{gone});
  }
}

void OutboundWatchManager::prune_per_node_states(Timestamp cur_ts) {
  std::set<PerNodeKey> finished, dead, expired;
  for (const auto& [key, s] : per_node_states) {
    if (s.count == 0) {
      finished.insert(key);
      continue;
    }
    const NodeRef& node = unwrap_or_log(s.watch_node_ref);
    if (!alive(node.state(cur_ts)))
      dead.insert(key);
    else if (cur_ts >= s.expiration)
      expired.insert(key);
  }
  for (auto& [_, w] : outbound_watches) {
    if (!w.state) continue;
    std::set<PerNodeKey> drop;
    for (const PerNodeKey& k : w.state->nodes()) {
      // A watch that still lists an expired per-node watch may renew it.
      expired.erase(k);
      if (dead.contains(k) || finished.contains(k)) drop.insert(k);
    }
    w.state->edit(per_node_states, outbound_watch_edit::DropNodes{std::move(drop)});
  }
  // A dead per-node state stays for a while (its node may come back), but
  // not past its expiration: no watch lists it any more, and it would
  // otherwise be saved with the metadata until the next restart.
  std::erase_if(per_node_states, [&](const auto& entry) {
    const PerNodeKey& k = entry.first;
    return finished.contains(k) || expired.contains(k) || (dead.contains(k) && cur_ts >= entry.second.expiration);
  });
}

void OutboundWatchManager::enqueue_change_inspect(RecordKey record_key, ValueSubkeyRangeSet subkeys,
                                                  Timestamp not_before) {
  log_debug(kStorageLog, "change inspect: record_key=" + record_key.masked_text() + " subkeys=" + subkeys.debug_text() +
                             " not_before=" + std::to_string(not_before));
  const OutboundWatch* w = watch(watch_opaque_key(record_key));
  if (!w || !w->state) return;
  auto it = needs_change_inspection.find(record_key);
  if (it == needs_change_inspection.end()) {
    needs_change_inspection.emplace(std::move(record_key), OutboundWatchInspection{std::move(subkeys), not_before});
    return;
  }
  it->second.subkeys = it->second.subkeys.union_with(subkeys);
  it->second.not_before = std::max(it->second.not_before, not_before);
}

void OutboundWatchManager::set_next_reconcile_ts(OpaqueRecordKey key, Timestamp ts) {
  OutboundWatch* w = watch(key);
  if (!w || !w->state) return;
  w->state->edit(per_node_states, outbound_watch_edit::NextReconcile{ts});
}

OutboundWatchPerNodeStates OutboundWatchManager::copy_per_node_states(const std::vector<PerNodeKey>& keys) const {
  OutboundWatchPerNodeStates out;
  for (const PerNodeKey& key : keys) {
    const OutboundWatchPerNodeState& s = listed_state(per_node_states, key);
    out.insert_or_assign(key, s);
  }
  return out;
}

std::string OutboundWatchManager::debug_text() const {
  std::vector<const OpaqueRecordKey*> keys;
  for (const auto& [k, _] : outbound_watches) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  std::string watches;
  for (const OpaqueRecordKey* k : keys) watches += (watches.empty() ? "" : ", ") + outbound_watches.at(*k).debug_text();
  std::string states;
  const OutboundWatchManagerPersisted saved = persisted();
  for (const auto* entry : saved.sorted_states())
    states += (states.empty() ? "" : ", ") + entry->first.debug_text() + ": " + entry->second.debug_text();
  return "OutboundWatchManager { outbound_watches: [" + watches + "], per_node_states: {" + states +
         "}, needs_change_inspection: (" + std::to_string(needs_change_inspection.size()) + " records) }";
}

void OutboundWatchManager::log_debug(std::string_view target, std::string message) const {
  const LumerkComponentRegistry& registry = unwrap_or_log(opt_registry);
  core_log(log::Level::Debug, target, registry.log_key(), std::move(message));
}

}  // namespace lumerk
