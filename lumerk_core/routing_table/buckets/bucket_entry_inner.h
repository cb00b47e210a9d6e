// The state of one routing-table entry as far as its statistics go: the
// node's ids, its punishment mark, the traffic counters at three levels
// (entry-wide, per sequence ordering, per transport), the peer and
// per-route statistics, and the liveness decision built on them (the
// entry's state with its reason at a given time), with the rolling state
// history and revival; the answer accounting; what is known about reaching
// the node (a peer info per routing domain, its envelope versions, the flows
// it was last seen on) and the lifetimes of its dropped protected
// connections.
//
// Locks: the owner keeps the entry behind its read-write lock. Every event
// operation, revive and publish_state_stats need it exclusively; the state
// queries need it shared, and take the entry's own state-stats mutex while
// they record (entry lock, then state-stats mutex; the offline-duration
// source may take its own lock while that mutex is held). Nothing here
// awaits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumerk_core/component/component.h"
#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/net_base/address_filter/punishment.h"
#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_core/net_base/types/contact_method.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/routing_table/buckets/answer_stats.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_state.h"
#include "lumerk_core/net_base/peers/dial_info_holder.h"
#include "lumerk_core/net_base/peers/node_status.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/net_base/peers/rpc_stats.h"
#include "lumerk_core/net_base/peers/sender_info.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// How long the node was offline on the public internet between `start`
// and `end` (0 for an empty range). An empty source discounts nothing.
using OfflineDurationSource = std::function<TimestampDuration(Timestamp start, Timestamp end)>;

// What the entries of one table share: the registry (kept weakly: the
// registry owns the table that owns the entries), its log key for the
// entries' log records, and the offline-duration source.
struct BucketEntryContext {
  WeakLumerkComponentRegistry registry;
  std::string log_key;
  OfflineDurationSource offline_duration;

  static std::shared_ptr<const BucketEntryContext> of(const LumerkComponentRegistry& registry,
                                                      OfflineDurationSource offline_duration = {});
};
using SharedBucketEntryContext = std::shared_ptr<const BucketEntryContext>;

// The ids an id replacement took away and brought.
struct NodeIdChanges {
  NodeIdGroup removed;
  NodeIdGroup added;
};

// What an entry knows of the node in one routing domain.
struct BucketEntryDomainInfo {
  // The node's peer info there; none until one is installed.
  SharedPeerInfo peer_info;
  // The timestamp of our own node info the node last acknowledged there.
  Timestamp last_seen_our_node_info_ts = 0;
  // The node status the node last reported there, if any.
  std::optional<NodeStatus> node_status;
};
using BucketEntryPublicInternet = BucketEntryDomainInfo;
using BucketEntryLocalNetwork = BucketEntryDomainInfo;

// The last flow seen with one transport, and when.
struct LastFlow {
  Flow flow;
  Timestamp seen_ts = 0;
  friend bool operator==(const LastFlow&, const LastFlow&) = default;
};
using LastFlowKey = TransportKey;

// Where the node last said it saw this node (a SenderInfo) is kept per
// routing domain and transport.
struct LastSenderInfoKey {
  RoutingDomain routing_domain = RoutingDomain::LocalNetwork;
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  friend auto operator<=>(const LastSenderInfoKey&, const LastSenderInfoKey&) = default;
};

struct ConnectionStats {
  // Over the lifetimes of the node's dropped protected connections.
  std::optional<LatencyStats> protected_drop_span;
};

class BucketEntryInner {
 public:
  // Routes whose statistics are kept; the least recently used goes first.
  static constexpr std::size_t kMaxRouteStats = 16;
  // A steady run (of answers or of lost questions) counts after this long.
  static constexpr TimestampDuration kSteadySpan = 60'000'000;
  // Unreachable events in a row that make the entry Dead.
  static constexpr uint32_t kUnreachableDeadCount = 3;

  // A fresh entry for `node_id`, added at `time_added`: no punishment, no
  // peer info, no envelope version, every statistic zero, every map and
  // window empty.
  BucketEntryInner(SharedBucketEntryContext context, NodeId node_id, Timestamp time_added);
  // The same without a registry (an empty log key).
  BucketEntryInner(NodeId node_id, Timestamp time_added, OfflineDurationSource offline_duration = {});
  BucketEntryInner(const BucketEntryInner&) = delete;
  BucketEntryInner& operator=(const BucketEntryInner&) = delete;

  const WeakLumerkComponentRegistry& registry() const { return context_->registry; }
  const std::string& log_key() const { return context_->log_key; }

  const NodeIdGroup& node_ids() const { return node_ids_; }
  const NodeId& best_node_id() const { return best_node_id_; }
  // Replaces the node ids with the group `ids` make (one per kind, the
  // later wins). A set without an LMK0 id is refused and changes nothing.
  Result<NodeIdChanges, std::string> update_node_ids(const std::vector<NodeId>& ids);
  // Whether the entry's id of `kind` has exactly these bytes.
  bool has_node_id(CryptoKind kind, const BareNodeId& id) const;
  Timestamp time_added() const { return time_added_; }
  const std::optional<PunishmentReason>& punishment() const { return punishment_; }
  void set_punishment(std::optional<PunishmentReason> reason) { punishment_ = reason; }

  // The node's record in a routing domain.
  const BucketEntryDomainInfo& domain_info(RoutingDomain d) const;
  BucketEntryDomainInfo& domain_info(RoutingDomain d);
  const SharedPeerInfo& peer_info(RoutingDomain d) const { return domain_info(d).peer_info; }
  // Envelope versions the node accepts, sorted, without duplicates.
  const std::vector<EnvelopeVersion>& envelope_support() const { return envelope_support_; }
  void set_envelope_support(std::vector<EnvelopeVersion> versions);
  // Cleared by the table when the local network changes; set again when
  // the node's peer info is (re)installed.
  bool updated_since_last_network_change() const { return updated_since_last_network_change_; }
  void set_updated_since_last_network_change(bool updated) { updated_since_last_network_change_ = updated; }
  const std::map<LastFlowKey, LastFlow>& last_flows() const { return last_flows_; }
  std::map<LastFlowKey, LastFlow>& last_flows_mut() { return last_flows_; }

  // --- peer info, envelope versions, flows (bucket_entry_peer_info.cpp) ---
  // Installs a newer peer info for `domain` (a signed one is only replaced
  // by one with a later node info timestamp) and revives the entry at
  // `cur_ts`; the same one again revives it once per network change. True
  // when the node's description changed (then only the newest flow stays
  // and the contact failures are forgotten).
  bool update_signed_node_info(RoutingDomain domain, SharedPeerInfo peer_info, Timestamp cur_ts);
  // Only "ENV0" is taken; another version is logged and ignored.
  void add_envelope_version(EnvelopeVersion version);
  std::optional<EnvelopeVersion> best_envelope_version() const;
  // Remembers the flow for its transport unless the entry is punished; the
  // best node id and the flow either way.
  std::pair<NodeId, Flow> set_last_flow(const Flow& flow, Timestamp ts);
  // Forgets the flows whose transport passes `filter`.
  void clear_last_flows(const DialInfoFilter& filter);
  // The remembered flow of one transport.
  std::optional<LastFlow> last_flow(LastFlowKey key) const;
  // Stores `info`; the one it replaced when that differed.
  std::optional<SenderInfo> set_last_sender_info(const LastSenderInfoKey& key, SenderInfo info);
  const std::map<LastSenderInfoKey, SenderInfo>& last_sender_info() const { return last_sender_info_; }
  bool has_failed_contact_method(const ContactMethod& method) const {
    return contact_method_failures_.contains(method);
  }

  // Read queries over the peer infos.
  // The public keys the domain's peer info lists (empty without one), and
  // the one of the preferred kind.
  PublicKeyGroup peer_info_public_keys(RoutingDomain domain) const;
  std::optional<PublicKey> peer_info_best_public_key(RoutingDomain domain) const;
  bool has_signed_peer_info(RoutingDomain domain) const;
  // Whether `own` (this node's published peer info there) is the one the
  // node last acknowledged.
  bool has_seen_our_node_info_ts(RoutingDomain domain, const SharedPeerInfo& own) const;
  // The node ids when neither peer info lists a dial info of its own.
  std::optional<NodeIdGroup> node_ids_if_without_own_dial_info() const;
  // The node ids when the domain's peer info lists a dial info at one of
  // `addresses`.
  std::optional<NodeIdGroup> node_ids_if_dialable_at(RoutingDomain domain,
                                                     const std::set<SocketAddress>& addresses) const;
  // A dial info of the node or of one of its relays, in either domain.
  bool has_any_dial_info() const;
  // The first of the domains in `domains` (LocalNetwork first) with a peer
  // info whose details give one passing `filter` decides.
  std::optional<DialInfoDetail> first_dial_info_detail_in_domains(RoutingDomainSet domains,
                                                                  const DialInfoDetailSort& sort,
                                                                  const DialInfoDetailPredicate& filter) const;
  // Every passing detail of those domains, LocalNetwork first, each once.
  std::vector<DialInfoDetail> all_dial_info_details_in_domains(RoutingDomainSet domains, const DialInfoDetailSort& sort,
                                                               const DialInfoDetailPredicate& filter) const;
  // The first domain of `domains` in which the entry holds a peer info.
  std::optional<RoutingDomain> peer_info_routing_domain(RoutingDomainSet domains) const;

  // When each way of reaching the node last failed; a success clears its
  // entry, reviving the node clears them all.
  const std::unordered_map<ContactMethod, Timestamp>& contact_method_failures() const {
    return contact_method_failures_;
  }
  std::unordered_map<ContactMethod, Timestamp>& contact_method_failures_mut() { return contact_method_failures_; }

  const ConnectionStats& connection_stats() const { return connection_stats_; }
  // A protected connection to the node was dropped after `lifetime`.
  void record_protected_drop_span(TimestampDuration lifetime);
  // The lifetimes of the dropped protected connections in the window.
  const LatencyStatsAccounting& protected_drop_span_accounting() const { return protected_drop_span_accounting_; }

  const RPCStats& rpc_stats() const { return rpc_stats_; }
  // The entry-wide counters and peer statistics, for restoring saved ones.
  RPCStats& rpc_stats_mut() { return rpc_stats_; }
  PeerStats& peer_stats_mut() { return peer_stats_; }
  const std::map<SequenceOrdering, RPCStats>& per_sequence_ordering_stats() const { return per_ordering_; }
  const std::map<TransportKey, RPCStats>& per_transport_stats() const { return per_transport_; }
  const PeerStats& peer_stats() const { return peer_stats_; }
  const TransferStatsAccounting& transfer_stats_accounting() const { return transfer_accounting_; }
  const LruMap<RouteId, PerRouteStats>& per_route_stats() const { return per_route_stats_; }
  // The statistics last published by publish_state_stats.
  const std::optional<StateStats>& state_stats() const { return state_stats_; }

  // The answer statistics last summarised by roll_answers.
  const std::optional<AnswerStats>& answer_stats() const { return answer_stats_; }
  const AnswerStatsAccounting& answer_stats_accounting() const { return answer_accounting_; }

  // Events. Each updates the three levels of RPC counters together; sent
  // questions, answers and lost questions also count in the answer
  // accounting.
  // A message handed to the network (a question when `is_question`).
  void message_sent(Timestamp ts, ByteCount bytes, bool is_question, TransportKey key);
  void send_failed(Timestamp ts, bool is_question, TransportKey key);
  // A question asked for `ordering` at `ts` (a reachability ping) that the
  // send path may have carried on a flow of the other ordering: the
  // ordering's last question moves to `ts` unless a later one is recorded.
  // Nothing else changes.
  void question_asked_on_ordering(SequenceOrdering ordering, Timestamp ts);
  // Such a question answered at `ts` on a flow of the other ordering: the
  // ordering it was asked for counts it as answered (its run of answers
  // goes on or starts, its run of losses ends), as the transport it went
  // on already does. Nothing else changes.
  void question_answered_on_ordering(SequenceOrdering ordering, Timestamp ts);
  // A message from the node. An entry held Dead is revived first, here and
  // at an answer: the node is heard from again.
  void message_received(Timestamp ts, ByteCount bytes, TransportKey key);
  // The answer to a question sent at `send_ts`; its latency is recorded
  // (0 when it arrived "before" it was sent).
  void answer_received(Timestamp send_ts, Timestamp recv_ts, ByteCount bytes, TransportKey key);
  // The answer to a question sent at `send_ts` did not come. When the node
  // has since answered a question sent later over the same transport, the
  // loss is stale (the node was there after it) and only counts in the
  // answer accounting; otherwise it ends the run of answers at all levels.
  void question_lost(Timestamp now, TransportKey key, Timestamp send_ts);
  // The node could not be reached at all (no routing domain): entry-wide
  // only, it ends the run of answers.
  void record_node_unreachable();

  // Per-route statistics; the route's record is created on first use and
  // becomes the most recently used.
  void record_route_bytes_sent(const RouteId& route, ByteCount bytes);
  PerRouteStats& record_route_bytes_received(const RouteId& route, ByteCount bytes);
  void record_route_answer(const RouteId& route, TimestampDuration latency, ByteCount bytes);

  // Closes the transfer period from `last_ts` to `cur_ts` for the entry and
  // for every route.
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts);

  // Closes the answer span at `cur_ts` into answer_stats() and starts a new one.
  void roll_answers(Timestamp cur_ts);

  // The decision alone, recording nothing.
  BucketEntryStateReason compute_state_reason(Timestamp cur_ts) const;
  // The decision, recorded in the state history; a change is logged.
  BucketEntryStateReason state_reason(Timestamp cur_ts) const;
  BucketEntryState state(Timestamp cur_ts) const { return state_reason(cur_ts).state(); }
  // A Dead or Missing entry starts again as Initial: the timestamps and the
  // failure and unreachable counts of the entry-wide counters are reset
  // (sent, received and lost counts stay) and both maps are emptied. Other
  // states are left as they are.
  void revive(Timestamp cur_ts);
  // Moves the statistics of the last state change into state_stats().
  void publish_state_stats();
  // A copy of the state history, oldest first.
  std::deque<StateReasonSpan> state_reason_history() const;

 private:
  // The route's record, made the most recently used (created when absent).
  PerRouteStats& route_stats(const RouteId& route);
  template <class Update>
  void at_all_levels(TransportKey key, Update&& update);
  // The time of the public internet being offline between two times.
  TimestampDuration offline_between(Timestamp start, Timestamp end) const;
  // Records a decision; the state-stats mutex is held.
  void record_locked(Timestamp cur_ts, BucketEntryStateReason sr) const;

  SharedBucketEntryContext context_;
  NodeIdGroup node_ids_;
  NodeId best_node_id_;
  Timestamp time_added_ = 0;
  std::optional<PunishmentReason> punishment_;

  std::vector<EnvelopeVersion> envelope_support_;
  bool updated_since_last_network_change_ = false;
  std::map<LastFlowKey, LastFlow> last_flows_;
  std::map<LastSenderInfoKey, SenderInfo> last_sender_info_;
  std::unordered_map<ContactMethod, Timestamp> contact_method_failures_;
  BucketEntryLocalNetwork local_network_;
  BucketEntryPublicInternet public_internet_;
  ConnectionStats connection_stats_;
  LatencyStatsAccounting protected_drop_span_accounting_;
  AnswerStatsAccounting answer_accounting_;
  std::optional<AnswerStats> answer_stats_;

  RPCStats rpc_stats_;
  std::map<SequenceOrdering, RPCStats> per_ordering_;
  std::map<TransportKey, RPCStats> per_transport_;
  // Per transport, when the latest question that was answered had been
  // sent; kept through a revival.
  std::map<TransportKey, Timestamp> last_answered_question_ts_;
  PeerStats peer_stats_;
  LatencyStatsAccounting latency_accounting_;
  TransferStatsAccounting transfer_accounting_;
  LruMap<RouteId, PerRouteStats> per_route_stats_;

  mutable std::mutex state_stats_mutex_;
  mutable StateStatsAccounting state_stats_accounting_;  // under state_stats_mutex_
  std::optional<StateStats> state_stats_;
};

}  // namespace lumerk
