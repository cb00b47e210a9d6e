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

#include "lumerk_core/network_manager/types/network_node_ref.h"  // Sequencing
#include "lumerk_core/routing_table/bucket_entry.h"
#include "lumerk_core/routing_table/node_ref_filter.h"

namespace lumerk {

class RoutingTable;

class NodeRef {
 public:
  NodeRef(std::weak_ptr<const RoutingTable> table, SharedBucketEntry entry);
  NodeRef(const NodeRef& other);
  NodeRef(NodeRef&& other) noexcept = default;
  NodeRef& operator=(const NodeRef& other);
  NodeRef& operator=(NodeRef&& other) noexcept;
  ~NodeRef() { release(); }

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

  NodeIdGroup node_ids() const;
  NodeId best_node_id() const;
  SharedPeerInfo peer_info(RoutingDomain domain) const;
  bool same_entry(const NodeRef& other) const { return entry_ == other.entry_; }
  // The best node id's text.
  std::string to_string() const { return best_node_id().to_string(); }

 private:
  void release();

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

 private:
  NodeRef node_ref_;
  NodeRefFilter filter_;
  Sequencing sequencing_;
};

// Keeps, in their order, the references none of whose ids is in `excluded`
// and whose entry is not punished at `cur_ts`; the list is reused.
std::vector<NodeRef> filter_nodes_excluding_ids(std::vector<NodeRef> refs, const std::set<NodeId>& excluded,
                                                Timestamp cur_ts);

// Orders dial info details by protocol preference: TCP, then WS, then UDP.
struct ProtocolPreferenceLess {
  bool operator()(const DialInfoDetail& a, const DialInfoDetail& b) const;
};
// The comparator to sort send candidates with (stably), or none to keep
// them in their stored order.
std::optional<ProtocolPreferenceLess> dial_info_ordering(bool ordered);

}  // namespace lumerk
