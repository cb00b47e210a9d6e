// The ping reasons of the routing table's entries and the choice of the
// entries that need a ping, grouped by reason, with their enqueueing as
// reliability pings.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/pings/ping_reason.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

constexpr std::string_view kPingReasonLog = "rtab::state::node";
constexpr TimestampDuration kUnreliablePingIntervalUs = 5'000'000;
constexpr TimestampDuration kSteadyQuietSpanUs = 55'000'000;
constexpr TimestampDuration kSteadyFirstPingUs = 10'000'000;
constexpr TimestampDuration kReliablePingCapUs = 120'000'000;

Timestamp ping_saturating_sub(Timestamp a, Timestamp b) { return a > b ? a - b : 0; }
Timestamp ping_saturating_add(Timestamp a, TimestampDuration b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool ordering_needs_ping(const RPCStats& stats, BucketEntryState state, Timestamp now) {
  switch (state) {
    case BucketEntryState::Punished:
    case BucketEntryState::Dead: return false;
    case BucketEntryState::Missing:
    case BucketEntryState::Initial: return true;
    case BucketEntryState::Unreliable:
      return !stats.last_question_ts || ping_saturating_sub(now, *stats.last_question_ts) >= kUnreliablePingIntervalUs;
    case BucketEntryState::Reliable: {
      if (!stats.last_question_ts) return true;
      if (!stats.first_steady_answer_ts)
        return ping_saturating_sub(now, *stats.last_question_ts) >= kUnreliablePingIntervalUs;
      const Timestamp base = ping_saturating_add(*stats.first_steady_answer_ts, kSteadyQuietSpanUs);
      const TimestampDuration since = ping_saturating_sub(now, base);
      const TimestampDuration last = ping_saturating_sub(*stats.last_question_ts, base);
      if (since < kSteadyFirstPingUs) return false;
      if (since >= last + kReliablePingCapUs) return true;
      const double half_seconds = (static_cast<double>(since) / 1'000'000.0) / 2.0;
      return last <= static_cast<TimestampDuration>(half_seconds * 1'000'000.0);
    }
  }
  return false;
}

const BucketEntryDomainInfo* ping_domain_info(const BucketEntrySnapshot& entry, RoutingDomain domain) {
  const auto found = entry.domains.find(domain);
  if (found == entry.domains.end() || !found->second.peer_info) return nullptr;
  return &found->second;
}

std::string ping_reason_context(RoutingDomain domain, const BucketEntrySnapshot& entry) {
  return "(rd=" + std::string(to_string(domain)) + " ids=" + entry.node_ids.typed_group_fmt();
}

}  // namespace

std::string sequence_ordering_set_text(SequenceOrderingSet orderings) {
  std::string text = "[";
  for (SequenceOrdering ordering : kSequenceOrderings) {
    if (!orderings.contains(ordering)) continue;
    if (text.size() > 1) text += ", ";
    text += ordering == SequenceOrdering::Unordered ? "Unordered" : "Ordered";
  }
  return text + "]";
}

SequenceOrderingSet reachable_orderings_needing_ping(const BucketEntrySnapshot& entry, Timestamp now,
                                                     RoutingDomain domain, const DialInfoFilter& filter) {
  const BucketEntryDomainInfo* info = ping_domain_info(entry, domain);
  if (!info) return {};
  const SequenceOrderingSet candidates = info->peer_info->node_info().orderings_for_filter(filter);
  if (candidates.empty() || entry.per_sequence_ordering_stats.empty()) return candidates;
  const BucketEntryState state = entry.state_reason.state();
  SequenceOrderingSet out;
  for (SequenceOrdering ordering : kSequenceOrderings) {
    if (!candidates.contains(ordering)) continue;
    const auto stats = entry.per_sequence_ordering_stats.find(ordering);
    if (stats == entry.per_sequence_ordering_stats.end() || ordering_needs_ping(stats->second, state, now))
      out.insert(ordering);
  }
  return out;
}

std::optional<PingReasonOrderings> RoutingTable::ping_reason(const RoutingTable& table, RoutingDomain domain,
                                                             std::optional<Timestamp> own_node_info_ts,
                                                             const DialInfoFilter& filter,
                                                             const BucketEntrySnapshot& entry, Timestamp now) {
  const BucketEntryDomainInfo* info = ping_domain_info(entry, domain);
  if (!info) return std::nullopt;
  const SequenceOrderingSet orderings = reachable_orderings_needing_ping(entry, now, domain, filter);
  if (!orderings.empty()) {
    core_log(log::Level::Debug, kPingReasonLog, table.log_key(), [&] {
      return "Ping reason: reachability " + ping_reason_context(domain, entry) +
             " sequence_orderings=" + sequence_ordering_set_text(orderings) + ")";
    });
    return PingReasonOrderings{PingReason::Reachability, orderings};
  }
  if (entry.state_reason.state() < BucketEntryState::Unreliable) return std::nullopt;
  if (!own_node_info_ts) return std::nullopt;
  if (info->last_seen_our_node_info_ts != *own_node_info_ts) {
    core_log(log::Level::Debug, kPingReasonLog, table.log_key(), [&] {
      return "Ping reason: has not seen our node info timestamp " + ping_reason_context(domain, entry) +
             " own_ni_ts=" + std::to_string(*own_node_info_ts);
    });
    return PingReasonOrderings{PingReason::HasNotSeenOurNodeInfo, SequenceOrderingSet{}};
  }
  if (info->node_status) return std::nullopt;
  core_log(log::Level::Debug, kPingReasonLog, table.log_key(),
           [&] { return "Ping reason: node_status is none " + ping_reason_context(domain, entry) + ")"; });
  return PingReasonOrderings{PingReason::NodeStatusNone, SequenceOrderingSet{}};
}

DialInfoFilter RoutingTable::routing_domain_dial_info_filter(RoutingDomain domain) const {
  const std::shared_ptr<RoutingTableDomains>& source = deps_.parts.domains;
  if (!source) return DialInfoFilter{ProtocolTypeSet{}, AddressTypeSet{}};
  return source->outbound_dial_info_filter(domain);
}

std::map<uint64_t, std::vector<FilteredNodeRef>> RoutingTable::collect_nodes_needing_ping(RoutingDomain domain,
                                                                                          Timestamp cur_ts) const {
  std::optional<Timestamp> own_node_info_ts;
  if (const SharedPeerInfo own = own_peer_info(domain)) own_node_info_ts = own->node_info().timestamp();
  const DialInfoFilter filter = routing_domain_dial_info_filter(domain);
  const std::shared_ptr<const EntriesWithMinState> entries =
      get_entries_with_min_state(cur_ts, BucketEntryState::Missing);

  std::vector<EntryPingReason> needing;
  for (const std::shared_ptr<const BucketEntrySnapshot>& entry : entries->entries) {
    if (!entry) continue;
    if (std::optional<PingReasonOrderings> reason =
            ping_reason(*this, domain, own_node_info_ts, filter, *entry, entries->timestamp))
      needing.push_back({entry.get(), *reason});
  }
  return group_nodes_needing_ping(domain, std::move(needing));
}

std::map<uint64_t, std::vector<FilteredNodeRef>> group_nodes_needing_ping(RoutingDomain domain,
                                                                          std::vector<EntryPingReason> needing) {
  std::sort(needing.begin(), needing.end(), [](const EntryPingReason& a, const EntryPingReason& b) {
    return a.entry->rpc_stats.last_seen_ts.value_or(0) > b.entry->rpc_stats.last_seen_ts.value_or(0);
  });
  const RoutingDomainSet domains{domain};
  auto reference = [&](const BucketEntrySnapshot& entry, ProtocolTypeSet protocols) {
    return FilteredNodeRef(entry.node_ref, NodeRefFilter{domains, DialInfoFilter{protocols, AddressTypeSet::all()}});
  };
  std::map<uint64_t, std::vector<FilteredNodeRef>> groups;
  for (const EntryPingReason& n : needing) {
    std::vector<FilteredNodeRef>& group = groups[ping_reason_group(n.reason.first)];
    if (n.reason.first != PingReason::Reachability) {
      group.push_back(reference(*n.entry, ProtocolTypeSet{ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}));
      continue;
    }
    if (n.reason.second.contains(SequenceOrdering::Unordered))
      group.push_back(reference(*n.entry, ProtocolTypeSet{ProtocolType::UDP}));
    if (n.reason.second.contains(SequenceOrdering::Ordered))
      group.push_back(reference(*n.entry, ProtocolTypeSet{ProtocolType::TCP, ProtocolType::WS}));
  }
  return groups;
}

void RoutingTable::enqueue_nodes_needing_ping(RoutingDomain domain, Timestamp cur_ts) const {
  std::map<uint64_t, std::vector<FilteredNodeRef>> groups = deps_.parts.collect_nodes_needing_ping
                                                                ? deps_.parts.collect_nodes_needing_ping(domain, cur_ts)
                                                                : collect_nodes_needing_ping(domain, cur_ts);
  const std::string label = "Reliability(" + std::string(routing_domain_short_name(domain)) + ")";
  for (auto& [group, refs] : groups) {
    std::vector<Destination> destinations;
    destinations.reserve(refs.size());
    for (FilteredNodeRef& ref : refs) destinations.push_back(Destination::direct(std::move(ref)));
    enqueue_destination_pings(label, PingValidationKind::Reliability, group, std::move(destinations));
  }
}

void RoutingTable::enqueue_destination_pings(const std::string& label, PingValidationKind kind, uint64_t priority,
                                             std::vector<Destination> destinations) const {
  if (destinations.empty()) return;
  std::vector<PingValidation> validations;
  validations.reserve(destinations.size());
  for (Destination& destination : destinations) {
    PingValidationKey key{destination};
    validations.push_back(PingValidation{std::move(destination), std::move(key), priority, {}, kind});
  }
  enqueue_ping_validations(label, std::move(validations));
}

void RoutingTable::enqueue_ping_validations(const std::string& label, std::vector<PingValidation> validations) const {
  if (validations.empty()) return;
  const std::size_t count = validations.size();
  // A copy of the sending end: a refused batch drops node references, which
  // must not happen under the table's ping-queue mutex.
  const UnboundedSender<PingValidationBatch> sender = ping_validation_sender();
  if (!sender.send(PingValidationBatch{label, std::move(validations)}))
    core_log(log::Level::Warn, "rtab", log_key(),
             "Failed to enqueue ping validations: channel closed (" + std::to_string(count) + " entries dropped)");
}

}  // namespace lumerk
