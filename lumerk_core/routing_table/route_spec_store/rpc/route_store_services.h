// The routing table's route store behind the RPC processor's route store
// interface. Look-ups of this node's allocated routes and the statistics
// rolls reach the store; what needs route allocation, assembly, compilation
// or remote routes still answers as the stand-in does (TryAgain "routes are
// not available yet", nothing found).
#pragma once

#include <functional>
#include <memory>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_processor/route_store_services.h"

namespace lumerk {

class RouteStoreServices : public NoRouteStore {
 public:
  // The store, found again at each call; none while the routing table is
  // not there.
  using StoreSource = std::function<std::shared_ptr<RouteSpecStore>()>;
  explicit RouteStoreServices(StoreSource store) : store_(std::move(store)) {}

  // A counted hold: the set's use counts (whole and of the key) stay raised
  // while a copy of the reference lives.
  std::optional<AllocatedRouteRef> get_allocated_route_ref(const PublicKey& key) const override;
  std::optional<RouteId> get_route_id_for_key(const PublicKey& key) const override;
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts) override;
  void roll_answers(Timestamp cur_ts) override;

 private:
  StoreSource store_;
};

}  // namespace lumerk
