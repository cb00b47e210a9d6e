// The confirmation of a platform network's dial info, per routing domain.
// LocalNetwork needs no outside check: a due confirmation only sets the
// domain's flag again. PublicInternet runs one discovery per group of
// listeners (address type, stream or datagram, local port) whose protocol
// and address type no registered dial info covers, all at once; a success
// replaces the domain's dial info with the registered and the discovered
// details, confirms and publishes it; a failure restores the domain's
// previous network configuration only from the third failure in a row on,
// then also clears the flag and withdraws the peer info. The next public
// attempt waits 10 s after one that ran discovery; after a failure this
// back-off holds also while the domain waits for its first confirmation,
// so a node that keeps failing does not question its peers every second.
//
// The routine runs under the state keeper's `network_task_lock` (shared);
// the confirmer's own mutex is held only for single reads and writes.
//
// A detach closes the confirmer first: from then on no domain needs (or
// takes a request for) a confirmation, a routine that starts does nothing,
// and one under way edits and publishes nothing more. Its publication
// mutex, held across the last edit and the publication and by the close,
// makes the close wait for a publication already begun.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumerk_core/network_manager/network/discovery/discovery_context.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/network_manager/network/state/dial_info_registration.h"
#include "lumerk_core/network_manager/network/state/network_state_keeper.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The listeners that one discovery serves.
struct DiscoveryGroupKey {
  AddressType address_type = AddressType::IPV4;
  bool stream = false;  // any protocol but UDP
  uint16_t local_port = 0;
  friend auto operator<=>(const DiscoveryGroupKey&, const DiscoveryGroupKey&) = default;
};
// The protocols of each group in the order they were met: the first is the
// one discovery runs with.
using DiscoveryGroups = std::map<DiscoveryGroupKey, std::vector<ProtocolType>>;

// The groups of PublicInternet listeners whose (address type, protocol)
// no registered dial info of `state` covers, address types IPV6 first,
// protocols UDP, TCP, WS.
DiscoveryGroups public_discovery_groups(const NetworkState& state, const BoundListenerAddresses& bound);

// A detected dial info with its class and the local port it was found
// through; nothing adds nothing.
struct DetectedDialInfo {
  std::optional<DialInfoDetail> detail;
  uint16_t local_port = 0;
};
// Appends the detected detail and, for each further protocol of its group,
// the same address in that protocol with the same class.
void add_detected_dial_info(const LumerkConfig& config, std::vector<DialInfoDetail>& out, const DiscoveryGroups& groups,
                            const DetectedDialInfo& detected);

// What the confirmation reads of the network it runs in.
struct ConfirmationHost {
  // Where PlatformRoutingDomains, ConfirmationRoutingDomains and the
  // discovery's neighbours are found.
  PlatformNetworkRegistry registry;
  std::function<std::shared_ptr<const NetworkState>()> network_state;
  std::function<BoundListenerAddresses()> bound_addresses;
  // The network manager's online detector; nothing: always online.
  std::function<bool(RoutingDomain)> is_offline;
  // The UPnP mapping; none without a gateway manager.
  std::shared_ptr<DiscoveryPortMapper> port_mapper;
  std::function<Timestamp()> now = [] { return raw_timestamp(); };
  // One discovery run; none: a DiscoveryContext over the registry.
  std::function<Awaitable<std::optional<DiscoveryOutcome>>(DiscoveryParams, std::shared_ptr<const NetworkState>,
                                                           StopToken)>
      discover;
};

class DialInfoConfirmer {
 public:
  static constexpr TimestampDuration kPublicCheckIntervalUs = 10'000'000;
  static constexpr uint64_t kRequiredNodes = 5;

  // The nodes a domain's confirmation waits for: the domain's live LMK0
  // nodes it counts now (0 when it counts none) and how many it needs
  // before it starts.
  struct NodeCount {
    uint64_t counted = 0;
    uint64_t needed = kRequiredNodes;
    bool enough() const { return counted >= needed; }
  };
  static NodeCount node_count(const ConfirmationRoutingDomains& domains, RoutingDomain domain);

  explicit DialInfoConfirmer(ConfirmationHost host);

  // The keeper's hooks, holding `self`.
  static NetworkStateKeeper::DialInfoConfirmation hooks(std::shared_ptr<DialInfoConfirmer> self);

  bool needs_dial_info_confirmation(RoutingDomain domain) const;
  // The body of a confirmation tick (the caller holds the task lock).
  Awaitable<Result<void, ErrorReport>> confirm_dial_info_task_routine(RoutingDomain domain, StopToken stop);
  // Clears a confirmed domain's flag; false when it was not confirmed.
  // The caller has entered its start-up lock.
  bool request_confirm_dial_info(RoutingDomain domain);

  // Ends confirmation for good (a network's next start makes a new
  // confirmer). Returns once no publication of a running routine can
  // follow; the caller stops the routine's task.
  void close();
  bool is_closed() const;

  uint64_t failure_count(RoutingDomain domain) const;
  Timestamp next_public_dial_info_check_ts() const;

 private:
  std::shared_ptr<PlatformRoutingDomains> editors() const;
  std::shared_ptr<ConfirmationRoutingDomains> domains() const;
  // Nothing while no routing domain answers for its readiness: then no
  // domain needs (or takes a request for) a confirmation.
  std::shared_ptr<ConfirmationRoutingDomains> readiness_source() const;
  Awaitable<Result<void, ErrorReport>> confirm_public_internet(StopToken stop);

  ConfirmationHost host_;
  mutable std::mutex mutex_;
  std::map<RoutingDomain, uint64_t> dial_info_failure_counts_;
  Timestamp next_public_dial_info_check_ts_ = 0;
  // Taken after no other lock of the confirmer; held across the routine's
  // last edits and publication.
  std::mutex publication_mutex_;
  bool closed_ = false;  // written under both mutexes
};

// The confirmation of a platform network over `keeper`, installed into it:
// the network state from the keeper, the offline verdict from the network
// manager that `transports` reaches.
std::shared_ptr<DialInfoConfirmer> install_dial_info_confirmer(const PlatformNetworkRegistry& registry,
                                                               RegistryHandle transports,
                                                               const std::shared_ptr<NetworkStateKeeper>& keeper,
                                                               std::function<BoundListenerAddresses()> bound_addresses,
                                                               std::shared_ptr<DiscoveryPortMapper> port_mapper);

}  // namespace lumerk
