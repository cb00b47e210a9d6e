// The outbound watch manager as far as the storage manager keeps it today:
// the per-node watch states it restores at start-up and saves with its
// metadata. It holds no watches by record yet, so there is nothing to
// renew, cancel or inspect; the calls the storage manager makes on it are
// there and do nothing.
//
// A plain value, guarded by the storage manager's inner mutex.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lumerk_core/storage_manager/types/storage_metadata.h"

namespace lumerk {

class RoutingTable;

class OutboundWatchManager {
 public:
  OutboundWatchManager() = default;
  explicit OutboundWatchManager(OutboundWatchManagerPersisted persisted) : persisted_(std::move(persisted)) {}

  // What a metadata save writes.
  const OutboundWatchManagerPersisted& persisted() const { return persisted_; }
  const OutboundWatchPerNodeStates& per_node_states() const { return persisted_.per_node_states; }

  // Resolves the per-node states' node references against the routing
  // table; the restored states carry none yet.
  void prepare_routing_table(const std::shared_ptr<RoutingTable>& /*routing_table*/) {}
  // Asks for a change inspection of every active watch; there are none yet.
  void change_inspect_all_watches() {}
  // Clears the desired parameters of the record's watch (a closed record
  // wants none); with no watches by record yet there is nothing to clear.
  void clear_desired_watch(const OpaqueRecordKey& /*key*/) {}
  // Whether the record's watch has desired parameters; none yet.
  bool has_desired_watch(const OpaqueRecordKey& /*key*/) const { return false; }

  std::string debug_text() const { return "OutboundWatchManager { " + persisted_.debug_text() + " }"; }
  friend bool operator==(const OutboundWatchManager&, const OutboundWatchManager&) = default;

 private:
  OutboundWatchManagerPersisted persisted_;
};

}  // namespace lumerk
