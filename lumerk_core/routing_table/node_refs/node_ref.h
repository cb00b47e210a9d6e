// routing_table/node_refs/: the references to the table's entries and what is
// found through them: the node references and their queries, the entry
// filters, the node lists of the searches and of find-node and DHT answers,
// the destinations and the dial-info sequencing.
//
// Counted references to a routing-table entry. Each one in existence counts
// in the entry's reference count; when the last one goes, the entry's
// buckets are queued for kicking (the entry may go once nothing holds it).
// A reference keeps the table only weakly.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/routing_table/buckets/bucket_entry.h"
#include "lumerk_core/net_base/peers/node_ref_filter.h"
#include "lumerk_core/routing_table/node_refs/dial_info_sequencing.h"

namespace lumerk {

class RoutingTable;

// The network layers hold node references through the NetworkNodeRef
// interface (a NetworkNodeRefPtr: std::make_shared<NodeRef>(...)); every
// NodeRef in existence counts once, however many pointers share it.
class NodeRef final : public NetworkNodeRef {
 public:
  NodeRef(std::weak_ptr<const RoutingTable> table, SharedBucketEntry entry);
  NodeRef(const NodeRef& other);
  NodeRef(NodeRef&& other) noexcept = default;
  NodeRef& operator=(const NodeRef& other);
  NodeRef& operator=(NodeRef&& other) noexcept;
  ~NodeRef() override { release(); }

  const SharedBucketEntry& entry() const { return entry_; }
  const std::weak_ptr<const RoutingTable>& table() const { return table_; }

  // Runs `f` on the entry locked shared, or exclusively.
  template <class F>
  decltype(auto) operate(F&& f) const {
    return entry_->with(std::forward<F>(f));
  }
  template <class F>
  decltype(auto) operate_mut(F&& f) const {
    return entry_->with_mut(std::forward<F>(f));
  }

  // --- NetworkNodeRef ---
  NodeId best_node_id() const override;
  // The best node id's text.
  std::string to_string() const override { return best_node_id().to_string(); }
  // Only another NodeRef can share the entry.
  bool same_entry(const NetworkNodeRef& other) const override;
  void record_protected_drop_span(TimestampDuration lifetime_us) override;
  // stats_failed_to_send of a message that was no question.
  void record_failed_send(Timestamp now, ProtocolType protocol, AddressType address_type) override;
  std::vector<EnvelopeVersion> envelope_support() const override;
  void record_envelope_support() override;
  void record_last_flow(const Flow& flow, Timestamp timestamp) override { set_last_flow(flow, timestamp); }
  // The first of the remembered flows in any routing domain that passes
  // the sequencing; live flows only once the table knows the connections.
  std::optional<Flow> last_flow(Sequencing sequencing) const override;
  bool uses_this_node_as_relay(RoutingDomain domain) const override;
  std::optional<NodeDialInfo> node_info_copy(RoutingDomain domain) const override;

  bool same_entry(const NodeRef& other) const { return entry_ == other.entry_; }
  // Mixes the entry's identity into `seed` (as `same_entry` compares it).
  void hash_entry_into(std::size_t& seed) const;

  // --- queries, each under the entry's read lock ---
  NodeIdGroup node_ids() const;
  bool has_node_id(CryptoKind kind, const BareNodeId& id) const;
  SharedPeerInfo peer_info(RoutingDomain domain) const;
  PeerStats peer_stats() const;
  PublicKeyGroup peer_info_public_keys(RoutingDomain domain) const;
  std::optional<PublicKey> peer_info_best_public_key(RoutingDomain domain) const;
  bool has_signed_peer_info(RoutingDomain domain) const;
  // Against this node's published peer info in the domain.
  bool has_seen_our_node_info_ts(RoutingDomain domain) const;
  std::optional<NodeIdGroup> node_ids_if_without_own_dial_info() const;
  std::optional<NodeIdGroup> node_ids_if_dialable_at(RoutingDomain domain,
                                                     const std::set<SocketAddress>& addresses) const;
  bool has_any_dial_info() const;
  std::optional<DialInfoDetail> first_dial_info_detail_in_domains(RoutingDomainSet domains,
                                                                  const DialInfoDetailSort& sort,
                                                                  const DialInfoDetailPredicate& filter) const;
  std::optional<EnvelopeVersion> best_envelope_version() const;
  std::optional<LastFlow> last_flow_for(LastFlowKey key) const;
  // The remembered flows whose domain (the table's domain of the flow) is
  // in the filter's domains and whose transport passes its dial info
  // filter, stream transports first (TCP, WS, UDP), newest first within
  // one. With `live_only`, a stream flow must still have its connection
  // and a UDP flow must have been used within kUdpFlowLifetime.
  std::vector<LastFlow> last_flows(const NodeRefFilter& filter, bool live_only) const;
  // The first of `domains` (LocalNetwork first) in which the entry holds a
  // peer info; else the lowest domain of its flows that pass `filter`.
  std::optional<RoutingDomain> best_routing_domain(RoutingDomainSet domains, const NodeRefFilter& filter = {}) const;
  bool has_failed_contact_method(const ContactMethod& method) const;
  // When a send with the method last failed; none when it never did or
  // succeeded since.
  std::optional<Timestamp> contact_method_failure_ts(const ContactMethod& method) const;
  // The first of last_flows(filter narrowed by `sequencing`) that is live,
  // or any one while the table does not know the connections.
  std::optional<Flow> last_flow(const NodeRefFilter& filter, Sequencing sequencing) const;
  // State queries.
  BucketEntryStateReason state_reason(Timestamp cur_ts) const;
  BucketEntryState state(Timestamp cur_ts) const { return state_reason(cur_ts).state(); }
  bool state_at_least(Timestamp cur_ts, BucketEntryState min_state) const { return state(cur_ts) >= min_state; }
  std::pair<BucketEntryState, Timestamp> state_and_age(Timestamp cur_ts) const;

  // --- queries of the send path, route tests and storage (node_ref_queries.cpp) ---
  // The flow to send on: of the live flows that pass the filter narrowed by
  // `sequencing`, the most recently seen; when the sequencing asks for
  // ordering, the best-ranked protocol first (recency within one rank).
  std::optional<Flow> last_flow_for_send(const NodeRefFilter& filter, Sequencing sequencing) const;
  RPCStats rpc_stats() const;
  // A copy of the node info of the entry's peer info in `domain`.
  std::optional<NodeInfo> node_info_for_domain(RoutingDomain domain) const;

  // --- changes, each under the entry's write lock ---
  bool update_signed_node_info(RoutingDomain domain, SharedPeerInfo peer_info, Timestamp cur_ts) const;
  std::pair<NodeId, Flow> set_last_flow(const Flow& flow, Timestamp ts) const;
  void clear_last_flows(const DialInfoFilter& filter) const;
  // Forgets the flow remembered for the flow's protocol and address type.
  void clear_last_flow(const Flow& flow) const;
  // A success forgets the method's failure, a failure stores `ts` for it.
  void set_contact_method_result(const ContactMethod& method, bool success, Timestamp ts) const;
  // Under the domain and the flow's transport; the replaced one when it
  // differed.
  std::optional<SenderInfo> set_last_sender_info(RoutingDomain domain, const Flow& flow, SenderInfo info) const;
  void set_node_status(RoutingDomain domain, NodeStatus status = {}) const;

  // --- statistics; the forms that move bytes also count in the table's
  // own transfer totals (taken before the entry's lock) ---
  // entry_record_message_sent
  void stats_message_sent(Timestamp ts, ByteCount bytes, bool is_question, TransportKey key) const;
  // entry_record_answer_sent (the caller counts the bytes in the totals)
  void stats_answer_sent(Timestamp ts, ByteCount bytes, TransportKey key) const;
  // entry_record_failed_send
  void stats_failed_to_send(Timestamp ts, bool is_question, TransportKey key) const;
  void stats_question_asked_on_ordering(SequenceOrdering ordering, Timestamp ts) const;
  void stats_question_answered_on_ordering(SequenceOrdering ordering, Timestamp ts) const;
  void stats_message_rcvd(Timestamp ts, ByteCount bytes, TransportKey key) const;
  void stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, ByteCount bytes, TransportKey key) const;
  // The answer to a question sent at `send_ts` did not come.
  void stats_question_lost(TransportKey key, Timestamp send_ts) const;
  void stats_unreachable() const;

  // A UDP flow counts as live this long after its last use.
  static constexpr TimestampDuration kUdpFlowLifetime = 15'000'000;

 private:
  void release();
  // The order of last_flows: stream transports first, newest first within one.
  static bool prefers_last_flow(const LastFlow& a, const LastFlow& b);
  // last_flows' flows, in the entry's order.
  std::vector<LastFlow> passing_last_flows(const NodeRefFilter& filter, bool live_only,
                                           const RoutingTable* table) const;

  std::weak_ptr<const RoutingTable> table_;
  SharedBucketEntry entry_;  // null once moved from
};

// A node reference with what it lets through and how it sequences.
class FilteredNodeRef {
 public:
  explicit FilteredNodeRef(NodeRef node_ref, NodeRefFilter filter = {},
                           Sequencing sequencing = Sequencing::PreferUnordered)
      : node_ref_(std::move(node_ref)), filter_(filter), sequencing_(sequencing) {}

  const NodeRef& node_ref() const { return node_ref_; }
  const NodeRefFilter& filter() const { return filter_; }
  Sequencing sequencing() const { return sequencing_; }

  // The same entry with every protocol, address type and routing domain,
  // sequenced PreferUnordered when this reference's protocols (only the
  // ordered ones under EnsureOrdered) include UDP, else EnsureOrdered.
  FilteredNodeRef unfiltered_with_sequencing_for_protocols() const;

  // Every dial info detail of the node in the reference's domains that
  // passes its filter under its sequencing: LocalNetwork's, then
  // PublicInternet's, each domain's sorted in preference order unless
  // PreferUnordered; each detail once.
  std::vector<DialInfoDetail> all_filtered_dial_info_details() const;
  std::optional<DialInfoDetail> first_filtered_dial_info_detail() const;

  // The same entry under an equal filter and sequencing, and the hash
  // that agrees with it; what destinations of a node are keyed by.
  bool same_as(const FilteredNodeRef& other) const;
  void hash_into(std::size_t& seed) const;
  // "FilteredNodeRef { node_ref: ..., filter: NodeRefFilter { ... }, sequencing: ... }"
  std::string debug_text() const;

  // --- the node reference queries under this reference's filter and sequencing (node_ref_queries.cpp) ---
  std::optional<Flow> last_flow_for_send() const;
  std::optional<RoutingDomain> best_routing_domain() const;

 private:
  NodeRef node_ref_;
  NodeRefFilter filter_;
  Sequencing sequencing_;
};

// Keeps, in their order, the references none of whose ids is in `excluded`
// and whose entry is not punished at `cur_ts`; the list is reused.
std::vector<NodeRef> filter_nodes_excluding_ids(std::vector<NodeRef> refs, const std::set<NodeId>& excluded,
                                                Timestamp cur_ts);

}  // namespace lumerk
