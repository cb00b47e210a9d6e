// The pings the routing domains ask for once a second: every domain's
// reliability pings of the entries that need one, and for the public
// internet also the relay keepalives (each relay at least every 10 s on
// each of its ping dial infos) and the keepalives of the nodes holding the
// node's outbound DHT watches (every 10 s). Nothing waits: everything goes
// to the routing table's ping validation queue.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/routing_table/pings/ping_validation.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"

namespace lumerk {

class ComponentDirectory;
class RoutingTable;
class RoutingDomainController;

// The storage manager's part in the watch keepalives: the distinct nodes
// that hold the node's current outbound watches.
class OutboundWatchDestinations {
 public:
  virtual ~OutboundWatchDestinations() = default;
  virtual std::vector<Destination> outbound_watch_destinations() const = 0;
};

// The watch nodes of the OutboundWatchDestinations registered in the
// directory (the storage manager's), looked up at every pass; none while
// the directory holds none or is gone.
std::shared_ptr<const OutboundWatchDestinations> directory_outbound_watch_destinations(
    std::weak_ptr<ComponentDirectory> directory);

class PublicInternetPingValidator {
 public:
  static constexpr TimestampDuration kRelayKeepaliveIntervalUs = 10'000'000;
  static constexpr TimestampDuration kWatchKeepaliveIntervalUs = 10'000'000;

  // Without `watches` there are no watch keepalives.
  explicit PublicInternetPingValidator(std::shared_ptr<const OutboundWatchDestinations> watches);

  // One pass at `cur_ts` over the public internet domain of `controller`:
  // reliability pings, then the due relay keepalives (the relays' states
  // updated through the domain's editor), then the watch keepalives when
  // due. A relay without a state is skipped with a warning.
  Result<void, ErrorReport> ping_validator_task_routine(const RoutingTable& table,
                                                        const RoutingDomainController& controller, Timestamp cur_ts);

 private:
  const std::shared_ptr<const OutboundWatchDestinations> watches_;
  std::mutex last_watch_keepalive_mutex_;
  std::optional<Timestamp> last_watch_keepalive_ts_;  // under last_watch_keepalive_mutex_
};

// The local network's pass: its reliability pings only.
Result<void, ErrorReport> local_network_ping_validator_task_routine(const RoutingTable& table, Timestamp cur_ts);

}  // namespace lumerk
