#include "lumerk_core/routing_table/route_spec_store/rpc/route_store_services.h"

namespace lumerk {

namespace {

SequenceOrdering route_record_ordering(bool ordered) {
  return ordered ? SequenceOrdering::Ordered : SequenceOrdering::Unordered;
}

// One handed-out hold on an allocated set, shared by the reference's copies.
class AllocatedRouteHold final : public AllocatedRouteRecord {
 public:
  AllocatedRouteHold(SharedAllocatedRouteInfo info, PublicKey key) : info_(std::move(info)), key_(std::move(key)) {
    info_->in_use.fetch_add(1);
    if (auto it = info_->in_use_by_key.find(key_); it != info_->in_use_by_key.end()) it->second.fetch_add(1);
  }
  ~AllocatedRouteHold() override {
    if (auto it = info_->in_use_by_key.find(key_); it != info_->in_use_by_key.end()) lower(it->second);
    lower(info_->in_use);
  }
  AllocatedRouteHold(const AllocatedRouteHold&) = delete;
  AllocatedRouteHold& operator=(const AllocatedRouteHold&) = delete;

  std::vector<NodeId> hop_node_ids() const override {
    std::vector<NodeId> out;
    for (const NodeRef& hop : info_->hop_node_refs) out.push_back(hop.best_node_id());
    return out;
  }
  void record_send_failed(bool ordered) override {
    info_->stats.write([&](RouteStats& s) { s.record_send_failed(route_record_ordering(ordered)); });
  }
  void record_sent(bool ordered, Timestamp send_ts, ByteCount bytes) override {
    info_->stats.write([&](RouteStats& s) { s.record_question_sent(route_record_ordering(ordered), send_ts, bytes); });
  }

 private:
  // Never below zero.
  static void lower(std::atomic<uint64_t>& count) {
    uint64_t now = count.load();
    while (now != 0 && !count.compare_exchange_weak(now, now - 1)) {
    }
  }

  SharedAllocatedRouteInfo info_;
  PublicKey key_;
};

}  // namespace

std::optional<AllocatedRouteRef> RouteStoreServices::get_allocated_route_ref(const PublicKey& key) const {
  std::shared_ptr<RouteSpecStore> store = store_();
  if (!store) return std::nullopt;
  std::optional<RouteId> id = store->allocated_route_id_for_key(key);
  if (!id) return std::nullopt;
  SharedAllocatedRouteInfo info = store->allocated_route_info(*id);
  if (!info) return std::nullopt;
  return AllocatedRouteRef{*id, key, std::make_shared<AllocatedRouteHold>(std::move(info), key)};
}

std::optional<RouteId> RouteStoreServices::get_route_id_for_key(const PublicKey& key) const {
  std::shared_ptr<RouteSpecStore> store = store_();
  return store ? store->route_id_for_key(key) : std::nullopt;
}

void RouteStoreServices::roll_transfers(Timestamp last_ts, Timestamp cur_ts) {
  if (std::shared_ptr<RouteSpecStore> store = store_()) store->roll_transfers(last_ts, cur_ts);
}

void RouteStoreServices::roll_answers(Timestamp cur_ts) {
  if (std::shared_ptr<RouteSpecStore> store = store_()) store->update_state_stats(cur_ts);
}

}  // namespace lumerk
