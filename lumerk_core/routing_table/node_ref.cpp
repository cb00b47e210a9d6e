#include "lumerk_core/routing_table/node_ref.h"

#include "lumerk_core/routing_table/routing_table.h"

#include <algorithm>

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

NodeIdGroup NodeRef::node_ids() const {
  return operate([](const BucketEntryInner& e) { return e.node_ids(); });
}
NodeId NodeRef::best_node_id() const {
  return operate([](const BucketEntryInner& e) { return e.best_node_id(); });
}
SharedPeerInfo NodeRef::peer_info(RoutingDomain domain) const {
  return operate([&](const BucketEntryInner& e) { return e.peer_info(domain); });
}

FilteredNodeRef FilteredNodeRef::unfiltered_with_sequencing_for_protocols() const {
  ProtocolTypeSet protocols = filter_.dial_info_filter.protocol_type_set;
  if (sequencing_ == Sequencing::EnsureOrdered) protocols = protocols & kOrderedProtocols;
  const Sequencing sequencing =
      protocols.contains(ProtocolType::UDP) ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered;
  return FilteredNodeRef(node_ref_, NodeRefFilter{}, sequencing);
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

bool ProtocolPreferenceLess::operator()(const DialInfoDetail& a, const DialInfoDetail& b) const {
  auto rank = [](ProtocolType p) { return p == ProtocolType::TCP ? 0 : p == ProtocolType::WS ? 1 : 2; };
  return rank(a.dial_info.protocol_type()) < rank(b.dial_info.protocol_type());
}

std::optional<ProtocolPreferenceLess> dial_info_ordering(bool ordered) {
  if (!ordered) return std::nullopt;
  return ProtocolPreferenceLess{};
}

}  // namespace lumerk
