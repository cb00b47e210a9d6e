#include "lumerk_core/routing_table/node_refs/node_ref.h"

#include "lumerk_core/routing_table/routing_table.h"

#include <algorithm>

#include <boost/container_hash/hash.hpp>

namespace lumerk {

NodeRef::NodeRef(std::weak_ptr<const RoutingTable> table, SharedBucketEntry entry)
    : table_(std::move(table)), entry_(std::move(entry)) {
  entry_->add_ref();
}

NodeRef::NodeRef(const NodeRef& other) : table_(other.table_), entry_(other.entry_) {
  if (entry_) entry_->add_ref();
}

NodeRef& NodeRef::operator=(const NodeRef& other) {
  if (this != &other) *this = NodeRef(other);
  return *this;
}

NodeRef& NodeRef::operator=(NodeRef&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void NodeRef::release() {
  if (!entry_) return;
  if (entry_->release_ref()) {
    if (auto table = table_.lock()) table->queue_bucket_kicks_of(*entry_);
  }
  entry_.reset();
}

NodeId NodeRef::best_node_id() const {
  return operate([](const BucketEntryInner& e) { return e.best_node_id(); });
}

bool NodeRef::same_entry(const NetworkNodeRef& other) const {
  const auto* ref = dynamic_cast<const NodeRef*>(&other);
  return ref && ref->entry_ == entry_;
}

void NodeRef::record_protected_drop_span(TimestampDuration lifetime_us) {
  operate_mut([&](BucketEntryInner& e) { e.record_protected_drop_span(lifetime_us); });
}

void NodeRef::record_failed_send(Timestamp now, ProtocolType protocol, AddressType address_type) {
  stats_failed_to_send(now, false, TransportKey{protocol, address_type});
}

std::vector<EnvelopeVersion> NodeRef::envelope_support() const {
  return operate([](const BucketEntryInner& e) { return e.envelope_support(); });
}

void NodeRef::record_envelope_support() {
  operate_mut([](BucketEntryInner& e) { e.add_envelope_version({'E', 'N', 'V', '0'}); });
}

std::optional<Flow> NodeRef::last_flow(Sequencing sequencing) const { return last_flow(NodeRefFilter{}, sequencing); }

std::optional<Flow> NodeRef::last_flow(const NodeRefFilter& filter, Sequencing sequencing) const {
  const NodeRefFilter sequenced = filter.apply_sequencing(sequencing).second;
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  const std::vector<LastFlow> flows = passing_last_flows(sequenced, table && table->tracks_connections(), table.get());
  // The first of the best, as last_flows' stable sort would have it first.
  const auto best = std::min_element(flows.begin(), flows.end(), prefers_last_flow);
  if (best == flows.end()) return std::nullopt;
  return best->flow;
}

bool NodeRef::uses_this_node_as_relay(RoutingDomain domain) const {
  const SharedPeerInfo info = peer_info(domain);
  if (!info) return false;
  const std::vector<NodeId> relays = info->node_info().relay_node_ids();
  if (relays.empty()) return false;
  auto table = table_.lock();
  return table && table->matches_own_node_id(relays);
}

std::optional<NodeDialInfo> NodeRef::node_info_copy(RoutingDomain domain) const {
  const SharedPeerInfo info = peer_info(domain);
  if (!info) return std::nullopt;
  NodeDialInfo out{info->node_info().dial_info_detail_list(), {}};
  for (const RelayInfo& r : info->node_info().relay_info_list())
    out.relay_dial_info_detail_lists.push_back(r.dial_info_detail_list());
  return out;
}

NodeIdGroup NodeRef::node_ids() const {
  return operate([](const BucketEntryInner& e) { return e.node_ids(); });
}
bool NodeRef::has_node_id(CryptoKind kind, const BareNodeId& id) const {
  return operate([&](const BucketEntryInner& e) { return e.has_node_id(kind, id); });
}
SharedPeerInfo NodeRef::peer_info(RoutingDomain domain) const {
  return operate([&](const BucketEntryInner& e) { return e.peer_info(domain); });
}
PeerStats NodeRef::peer_stats() const {
  return operate([](const BucketEntryInner& e) { return e.peer_stats(); });
}
PublicKeyGroup NodeRef::peer_info_public_keys(RoutingDomain domain) const {
  return operate([&](const BucketEntryInner& e) { return e.peer_info_public_keys(domain); });
}
std::optional<PublicKey> NodeRef::peer_info_best_public_key(RoutingDomain domain) const {
  return operate([&](const BucketEntryInner& e) { return e.peer_info_best_public_key(domain); });
}
bool NodeRef::has_signed_peer_info(RoutingDomain domain) const {
  return operate([&](const BucketEntryInner& e) { return e.has_signed_peer_info(domain); });
}
bool NodeRef::has_seen_our_node_info_ts(RoutingDomain domain) const {
  auto table = table_.lock();
  const SharedPeerInfo own = table ? table->own_peer_info(domain) : nullptr;
  return operate([&](const BucketEntryInner& e) { return e.has_seen_our_node_info_ts(domain, own); });
}
std::optional<NodeIdGroup> NodeRef::node_ids_if_without_own_dial_info() const {
  return operate([](const BucketEntryInner& e) { return e.node_ids_if_without_own_dial_info(); });
}
std::optional<NodeIdGroup> NodeRef::node_ids_if_dialable_at(RoutingDomain domain,
                                                            const std::set<SocketAddress>& addresses) const {
  return operate([&](const BucketEntryInner& e) { return e.node_ids_if_dialable_at(domain, addresses); });
}
bool NodeRef::has_any_dial_info() const {
  return operate([](const BucketEntryInner& e) { return e.has_any_dial_info(); });
}
std::optional<DialInfoDetail> NodeRef::first_dial_info_detail_in_domains(RoutingDomainSet domains,
                                                                         const DialInfoDetailSort& sort,
                                                                         const DialInfoDetailPredicate& filter) const {
  return operate([&](const BucketEntryInner& e) { return e.first_dial_info_detail_in_domains(domains, sort, filter); });
}
std::optional<EnvelopeVersion> NodeRef::best_envelope_version() const {
  return operate([](const BucketEntryInner& e) { return e.best_envelope_version(); });
}
std::optional<LastFlow> NodeRef::last_flow_for(LastFlowKey key) const {
  return operate([&](const BucketEntryInner& e) { return e.last_flow(key); });
}

bool NodeRef::prefers_last_flow(const LastFlow& a, const LastFlow& b) {
  if (auto c = compare_protocol_preference(a.flow.protocol_type(), b.flow.protocol_type()); c != 0) return c < 0;
  return a.seen_ts > b.seen_ts;
}

std::vector<LastFlow> NodeRef::passing_last_flows(const NodeRefFilter& filter, bool live_only,
                                                  const RoutingTable* table) const {
  // Copied under the entry's lock; the table's questions come after it.
  std::vector<LastFlow> flows = operate([&](const BucketEntryInner& e) {
    std::vector<LastFlow> out;
    for (const auto& [key, last] : e.last_flows())
      if (filter.dial_info_filter.matches(key.protocol_type, key.address_type)) out.push_back(last);
    return out;
  });
  if (flows.empty()) return flows;
  const Timestamp now = live_only ? raw_timestamp() : 0;
  std::erase_if(flows, [&](const LastFlow& f) {
    const std::optional<RoutingDomain> domain = table ? table->routing_domain_for_flow(f.flow) : std::nullopt;
    if (!domain || !filter.routing_domain_set.contains(*domain)) return true;
    if (!live_only) return false;
    if (f.flow.protocol_type() == ProtocolType::UDP) return saturating_time_sub(now, f.seen_ts) > kUdpFlowLifetime;
    return !table->has_connection(f.flow);
  });
  return flows;
}

std::vector<LastFlow> NodeRef::last_flows(const NodeRefFilter& filter, bool live_only) const {
  const std::shared_ptr<const RoutingTable> table = table_.lock();
  std::vector<LastFlow> flows = passing_last_flows(filter, live_only, table.get());
  std::stable_sort(flows.begin(), flows.end(), prefers_last_flow);
  return flows;
}

std::optional<RoutingDomain> NodeRef::best_routing_domain(RoutingDomainSet domains, const NodeRefFilter& filter) const {
  if (auto d = operate([&](const BucketEntryInner& e) { return e.peer_info_routing_domain(domains); })) return d;
  NodeRefFilter narrowed = filter;
  narrowed.routing_domain_set = narrowed.routing_domain_set & domains;
  std::optional<RoutingDomain> best;
  auto table = table_.lock();
  if (!table) return best;
  for (const LastFlow& f : last_flows(narrowed, false)) {
    const std::optional<RoutingDomain> d = table->routing_domain_for_flow(f.flow);
    if (d && (!best || *d < *best)) best = d;
  }
  return best;
}

bool NodeRef::has_failed_contact_method(const ContactMethod& method) const {
  return operate([&](const BucketEntryInner& e) { return e.has_failed_contact_method(method); });
}
std::optional<Timestamp> NodeRef::contact_method_failure_ts(const ContactMethod& method) const {
  return operate([&](const BucketEntryInner& e) -> std::optional<Timestamp> {
    auto it = e.contact_method_failures().find(method);
    if (it == e.contact_method_failures().end()) return std::nullopt;
    return it->second;
  });
}
BucketEntryStateReason NodeRef::state_reason(Timestamp cur_ts) const {
  return operate([&](const BucketEntryInner& e) { return e.state_reason(cur_ts); });
}
std::pair<BucketEntryState, Timestamp> NodeRef::state_and_age(Timestamp cur_ts) const {
  return operate([&](const BucketEntryInner& e) { return std::pair(e.state(cur_ts), e.time_added()); });
}

bool NodeRef::update_signed_node_info(RoutingDomain domain, SharedPeerInfo peer_info, Timestamp cur_ts) const {
  return operate_mut(
      [&](BucketEntryInner& e) { return e.update_signed_node_info(domain, std::move(peer_info), cur_ts); });
}
std::pair<NodeId, Flow> NodeRef::set_last_flow(const Flow& flow, Timestamp ts) const {
  return operate_mut([&](BucketEntryInner& e) { return e.set_last_flow(flow, ts); });
}
void NodeRef::clear_last_flows(const DialInfoFilter& filter) const {
  operate_mut([&](BucketEntryInner& e) { e.clear_last_flows(filter); });
}
void NodeRef::clear_last_flow(const Flow& flow) const {
  operate_mut([&](BucketEntryInner& e) {
    e.last_flows_mut().erase(LastFlowKey{flow.protocol_type(), flow.address_type()});
  });
}
void NodeRef::set_contact_method_result(const ContactMethod& method, bool success, Timestamp ts) const {
  operate_mut([&](BucketEntryInner& e) {
    if (success)
      e.contact_method_failures_mut().erase(method);
    else
      e.contact_method_failures_mut()[method] = ts;
  });
}
std::optional<SenderInfo> NodeRef::set_last_sender_info(RoutingDomain domain, const Flow& flow, SenderInfo info) const {
  return operate_mut([&](BucketEntryInner& e) {
    return e.set_last_sender_info(LastSenderInfoKey{domain, flow.protocol_type(), flow.address_type()},
                                  std::move(info));
  });
}
void NodeRef::set_node_status(RoutingDomain domain, NodeStatus status) const {
  operate_mut([&](BucketEntryInner& e) { e.domain_info(domain).node_status = status; });
}

void NodeRef::stats_message_sent(Timestamp ts, ByteCount bytes, bool is_question, TransportKey key) const {
  if (auto table = table_.lock()) table->add_self_transfer(bytes, 0);
  operate_mut([&](BucketEntryInner& e) { e.message_sent(ts, bytes, is_question, key); });
}
void NodeRef::stats_answer_sent(Timestamp ts, ByteCount bytes, TransportKey key) const {
  operate_mut([&](BucketEntryInner& e) { e.message_sent(ts, bytes, false, key); });
}
void NodeRef::stats_failed_to_send(Timestamp ts, bool is_question, TransportKey key) const {
  operate_mut([&](BucketEntryInner& e) { e.send_failed(ts, is_question, key); });
}
void NodeRef::stats_question_asked_on_ordering(SequenceOrdering ordering, Timestamp ts) const {
  operate_mut([&](BucketEntryInner& e) { e.question_asked_on_ordering(ordering, ts); });
}
void NodeRef::stats_question_answered_on_ordering(SequenceOrdering ordering, Timestamp ts) const {
  operate_mut([&](BucketEntryInner& e) { e.question_answered_on_ordering(ordering, ts); });
}
void NodeRef::stats_message_rcvd(Timestamp ts, ByteCount bytes, TransportKey key) const {
  if (auto table = table_.lock()) table->add_self_transfer(0, bytes);
  operate_mut([&](BucketEntryInner& e) { e.message_received(ts, bytes, key); });
}
void NodeRef::stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, ByteCount bytes, TransportKey key) const {
  if (auto table = table_.lock()) table->add_self_transfer(0, bytes);
  operate_mut([&](BucketEntryInner& e) { e.answer_received(send_ts, recv_ts, bytes, key); });
}
void NodeRef::stats_question_lost(TransportKey key, Timestamp send_ts) const {
  const Timestamp now = raw_timestamp();
  operate_mut([&](BucketEntryInner& e) { e.question_lost(now, key, send_ts); });
}
void NodeRef::stats_unreachable() const {
  operate_mut([](BucketEntryInner& e) { e.record_node_unreachable(); });
}

void NodeRef::hash_entry_into(std::size_t& seed) const {
  boost::hash_combine(seed, static_cast<const void*>(entry_.get()));
}

bool FilteredNodeRef::same_as(const FilteredNodeRef& other) const {
  return node_ref_.same_entry(other.node_ref_) && filter_ == other.filter_ && sequencing_ == other.sequencing_;
}

void FilteredNodeRef::hash_into(std::size_t& seed) const {
  node_ref_.hash_entry_into(seed);
  boost::hash_combine(seed, filter_.routing_domain_set.bits());
  boost::hash_combine(seed, filter_.dial_info_filter.protocol_type_set.bits());
  boost::hash_combine(seed, filter_.dial_info_filter.address_type_set.bits());
  boost::hash_combine(seed, static_cast<uint8_t>(sequencing_));
}

std::string FilteredNodeRef::debug_text() const {
  return "FilteredNodeRef { node_ref: " + node_ref_.to_string() + ", filter: " + filter_.debug_text() +
         ", sequencing: " + std::string(to_string(sequencing_)) + " }";
}

FilteredNodeRef FilteredNodeRef::unfiltered_with_sequencing_for_protocols() const {
  ProtocolTypeSet protocols = filter_.dial_info_filter.protocol_type_set;
  if (sequencing_ == Sequencing::EnsureOrdered) protocols = protocols & kOrderedProtocols;
  const Sequencing sequencing = protocols.contains(ProtocolType::UDP) ? Sequencing::PreferUnordered
                                                                      : Sequencing::EnsureOrdered;
  return FilteredNodeRef(node_ref_, NodeRefFilter{}, sequencing);
}

std::vector<DialInfoDetail> FilteredNodeRef::all_filtered_dial_info_details() const {
  const SequencedFilter rule = apply_sequencing_rule(filter_.dial_info_filter, sequencing_);
  if (rule.is_empty()) return {};
  return node_ref_.operate([&](const BucketEntryInner& e) {
    return e.all_dial_info_details_in_domains(filter_.routing_domain_set, rule.detail_sort(), rule.detail_predicate());
  });
}

std::optional<DialInfoDetail> FilteredNodeRef::first_filtered_dial_info_detail() const {
  const SequencedFilter rule = apply_sequencing_rule(filter_.dial_info_filter, sequencing_);
  if (rule.is_empty()) return std::nullopt;
  return node_ref_.first_dial_info_detail_in_domains(filter_.routing_domain_set, rule.detail_sort(),
                                                     rule.detail_predicate());
}

std::vector<NodeRef> filter_nodes_excluding_ids(std::vector<NodeRef> refs, const std::set<NodeId>& excluded,
                                                Timestamp cur_ts) {
  std::erase_if(refs, [&](const NodeRef& r) {
    const NodeIdGroup ids = r.node_ids();
    if (std::any_of(ids.begin(), ids.end(), [&](const NodeId& id) { return excluded.contains(id); })) return true;
    return r.operate([&](const BucketEntryInner& e) { return e.state(cur_ts); }) == BucketEntryState::Punished;
  });
  return refs;
}

}  // namespace lumerk
