// The nodes that may use this node as a full relay, by node id. Entries
// keep the order in which they were added (a check refreshes an entry's
// time but does not move it) and age out when unused for the configured
// time. A plain value: the network manager keeps it under its inner mutex.
//
// Times are on the steady clock (steady_timestamp), for both the refresh
// and the purge, so a step of the system time cannot keep entries alive.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct ClientAllowlistEntry {
  Timestamp last_seen_ts = 0;
  std::string debug_text() const {
    return "ClientAllowlistEntry { last_seen_ts: " + std::to_string(last_seen_ts) + " }";
  }
  friend bool operator==(const ClientAllowlistEntry&, const ClientAllowlistEntry&) = default;
};

class ClientAllowlist {
 public:
  // Adds the node (or refreshes it in place) as seen now. Nothing in the
  // node adds entries yet: the relay path is built to consult the list.
  void add(const NodeId& node_id) { add_at(node_id, steady_timestamp()); }
  void add_at(const NodeId& node_id, Timestamp now);

  // True when the node is on the list; its entry is then seen now.
  bool check(const NodeId& node_id) { return check_at(node_id, steady_timestamp()); }
  bool check_at(const NodeId& node_id, Timestamp now);

  // Drops entries from the oldest while the oldest was last seen more than
  // `timeout_ms` ago; stops at the first that was not (later entries may be
  // older). The timeout defaults to the internal configuration's
  // client_allowlist_timeout_ms.
  void purge();
  void purge_at(Timestamp now, uint32_t timeout_ms);

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const ClientAllowlistEntry* find(const NodeId& node_id) const;
  void clear();

 private:
  using Order = std::list<std::pair<NodeId, ClientAllowlistEntry>>;
  Order order_;  // oldest first
  std::unordered_map<NodeId, Order::iterator> index_;
};

}  // namespace lumerk
