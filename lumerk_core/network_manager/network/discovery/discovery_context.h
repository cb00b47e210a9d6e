// The discovery of how one listener of the node is reached from the public
// internet. Peers report the socket address they see the node at (at least
// five reports, or no result); a UPnP mapping of the listener is tried when
// the network has a gateway manager; then peers are asked to validate dial
// infos of the node: one direct check per report when an interface of the
// node carries a reported address (no NAT), else the manual-forward,
// full-cone and restricted checks (a symmetric-NAT verdict when the reports
// disagree on the port or name several addresses). The checks run together;
// their outcomes merge into one, and the run ends as soon as no running
// check could still give a better class. The full-cone check counts only a
// receipt from an address the node has not sent to lately (ReceiptProof):
// the other checks ask whether a port takes traffic at all, which any
// sender shows.
//
// A context is a cheap handle: copies share the parameters, the interface
// addresses taken at construction and the state (the last reports and the
// mapped dial info) behind a plain mutex that is never held across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/network_manager/network/state/network_state.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

struct DiscoveryParams {
  uint16_t local_port = 0;
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  friend bool operator==(const DiscoveryParams&, const DiscoveryParams&) = default;
};

struct ExternalAddressReport {
  // Of the context's protocol at `address`.
  DialInfo dial_info;
  SocketAddress address;
  NetworkNodeRefPtr reporter;
};

// What a discovery found: a classified dial info, or (nothing) a symmetric
// NAT, behind which no stable external dial info exists.
struct DiscoveryOutcome {
  std::optional<DialInfoDetail> dial_info;
  DiscoveryParams params;
  AddressTypeSet external_address_types;
  bool is_symmetric_nat() const { return !dial_info.has_value(); }
};

// For every running check, the classes it may still give.
using PendingClassCounts = std::map<DialInfoClass, uint64_t>;

// Whether a running check could still give a class of a better rank than
// `best` (nothing ranks below every class). The ranks, best first: Mapped;
// Direct and Blocked; FullConeNAT; AddressRestrictedNAT and
// PortRestrictedNAT.
bool pending_detection_may_improve(const PendingClassCounts& pending, std::optional<DialInfoClass> best);
// The rank of a class: 1 (Mapped) to 4.
int dial_info_class_rank(DialInfoClass c);

// Folds a check's outcome into the best one: the first outcome becomes the
// best; a symmetric-NAT best takes whatever follows; a classified best stays
// unless the result's class ranks better, in which case the result (with
// its own dial info) becomes the best. The address types always add up.
void merge_discovery_outcome(std::optional<DiscoveryOutcome>& best, const DiscoveryOutcome& result);

// The stored order of reports: IPv4 before IPv6, by address, then for one
// address the local port first, then the lower port. Stable.
void sort_external_reports(std::vector<ExternalAddressReport>& reports, uint16_t local_port);

// The three filters of the peers asked for the node's address: inbound
// dial info of the protocol and address type in the domain, no relay, and
// the "DIAL" capability with only Direct, Mapped or FullConeNAT dial info.
std::vector<DetectionFilter> address_detection_filters(ProtocolType protocol, AddressType address_type);

// The dial info of a protocol at an external socket address; a WS one
// names "ws://" + address + "/" + "network.protocol.ws.path".
DialInfo make_dial_info(const LumerkConfig& config, const SocketAddress& address, ProtocolType protocol);

// What a context reaches of the network it runs in.
struct DiscoveryEnvironment {
  // Where DiscoveryRpc and AddressDetectionPeers are found.
  ComponentDirectoryHandle directory;
  std::shared_ptr<const LumerkConfig> config = std::make_shared<const LumerkConfig>();
  // The UPnP mapping; none without a gateway manager.
  std::shared_ptr<DiscoveryPortMapper> port_mapper;
  // Further attempts of the full-cone and restricted checks.
  uint32_t restricted_nat_retries = 0;
};

// The checks that a NAT run starts, as a plan (made under the state lock).
enum class DiscoveryCheckKind : uint8_t { Mapped, Direct, ManualForward, FullCone, Restricted, SymmetricNat };
struct PlannedCheck {
  DiscoveryCheckKind kind = DiscoveryCheckKind::Direct;
  NetworkNodeRefPtr peer;
  DialInfo dial_info;
  AddressType report_address_type = AddressType::IPV4;
};
// The checks for the reports behind a NAT, in order: only a symmetric-NAT
// verdict when the most frequent socket address was reported once or the
// reports name several addresses; else the manual-forward check (when no
// report carries the local port), then the full-cone and restricted checks
// (when the first report's dial info is not the mapped one).
std::vector<PlannedCheck> plan_nat_checks(const std::vector<ExternalAddressReport>& reports, uint16_t local_port,
                                          const std::optional<DialInfo>& mapped_dial_info);

class DiscoveryContext {
 public:
  // Takes the interface addresses of `state`, which must exist.
  DiscoveryContext(DiscoveryEnvironment env, std::shared_ptr<const NetworkState> state, DiscoveryParams params,
                   StopToken stop);

  // The best outcome, or nothing (too few reports, stopped, or no check
  // gave one).
  Awaitable<std::optional<DiscoveryOutcome>> discover() const;
  // Asks peers for the node's external address; true with at least five
  // reports stored.
  Awaitable<bool> discover_external_addresses() const;
  // The address one peer saw the node's status question come from.
  Awaitable<std::optional<SocketAddress>> request_public_address(NetworkNodeRefPtr peer) const;

  const DiscoveryParams& params() const { return shared_->params; }
  std::vector<ExternalAddressReport> external_reports() const;
  std::optional<DialInfo> mapped_dial_info() const;

 private:
  struct State {
    std::vector<ExternalAddressReport> external_reports;
    std::optional<DialInfo> mapped_dial_info;
  };
  struct Shared {
    DiscoveryEnvironment env;
    DiscoveryParams params;
    std::set<IpAddr> local_interface_addresses;
    mutable std::mutex mutex;
    State state;
  };
  struct CheckResult {
    PendingClassCounts pending;
    std::optional<DiscoveryOutcome> outcome;
  };

  Awaitable<std::optional<ExternalAddressReport>> query_external_address(NetworkNodeRefPtr peer) const;
  Awaitable<void> map_port_with_upnp() const;
  Awaitable<bool> validate_dial_info(NetworkNodeRefPtr peer, DialInfo dial_info, bool redirect,
                                     ReceiptProof proof) const;
  Awaitable<CheckResult> run_check(PlannedCheck check) const;
  std::vector<PlannedCheck> plan_checks() const;
  Awaitable<std::optional<DiscoveryOutcome>> collect() const;
  std::shared_ptr<DiscoveryRpc> rpc() const;

  std::shared_ptr<Shared> shared_;
  StopToken stop_;
};

}  // namespace lumerk
