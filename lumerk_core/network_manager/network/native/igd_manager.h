// The UPnP gateway manager of the native network: per address family it
// finds the internet gateway that serves the node's routable local address
// and the gateway's external address (a probe, run by the probe task), asks
// that gateway for port mappings of the listeners (map_any_port), and keeps
// every mapping alive by renewing it before its lease of 120 s runs out
// (tick, driven by the UPnP task). Mappings are never deleted at the gateway
// when the manager resets or stops; they lapse with their lease.
//
// Every gateway request runs on the runtime's blocking pool. The table mutex
// guards the tables only: it is held to read or update them and never across
// a gateway request, so reset and probe (called by the interfaces task)
// always return at once. A mapping request or renewal that finds the tables
// reset when its request comes back leaves them as they are.
//
// Lock order: a family's probe lock (held by the probe task across a probe
// and by map_any_port across its gateway work), then the gateway-work lock
// (held by map_any_port and tick across their gateway requests, so mappings
// and renewals never interleave), then the table mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/network_manager/network/state/network_state_keeper.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/igd/search.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk {

inline constexpr uint32_t kUpnpMappingLeaseSeconds = 120;
inline constexpr TimestampDuration kUpnpInitialRenewalLifetimeUs = 60'000'000;
// A mapping older than this is re-created, not renewed.
inline constexpr TimestampDuration kUpnpFullRenewAgeUs = 119'999'999;
// A mapping with more failed renewals than this is re-created.
inline constexpr uint32_t kUpnpFullRenewAttempts = 2;
inline constexpr uint64_t kUpnpSearchTimeoutMs = 3000;

struct PortMapKey {
  LowLevelProtocolType protocol_type;
  AddressType address_type;
  uint16_t local_port;
  auto operator<=>(const PortMapKey&) const = default;
  // "PortMapKey { protocol_type: TCP, address_type: IPV4, local_port: 5150 }"
  std::string debug_text() const;
};

struct PortMapValue {
  IpAddr ext_ip;
  uint16_t mapped_port = 0;
  // Of the last successful mapping or renewal.
  Timestamp timestamp = 0;
  // The age at which the next renewal is due.
  TimestampDuration renewal_lifetime = kUpnpInitialRenewalLifetimeUs;
  // Renewals that failed since `timestamp`.
  uint32_t renewal_attempts = 0;
  bool operator==(const PortMapValue&) const = default;
  std::string debug_text() const;
};

using PortMapEntry = std::pair<PortMapKey, PortMapValue>;

// The mappings a tick works on: those to re-create and those to renew in
// place, in key order.
struct DueMappings {
  std::vector<PortMapEntry> full_renews;
  std::vector<PortMapEntry> renews;
  bool empty() const { return full_renews.empty() && renews.empty(); }
};

// Walks the mappings at `now`: an age (0 when the clock reads earlier than
// the timestamp) above 119 999 999 µs or more than 2 failed renewals asks
// for a re-creation, an age of at least the renewal lifetime for a renewal.
DueMappings select_due_mappings(const std::map<PortMapKey, PortMapValue>& port_maps, Timestamp now);

// The next renewal lifetime after a refused renewal: halfway from the old one
// to the lease.
TimestampDuration backed_off_renewal_lifetime(TimestampDuration old);

// Where a probe looks. Empty members take the system's: the source address
// the system would use towards the internet, and the family's SSDP group
// searched from that address for 3 s.
struct IgdProbeEnvironment {
  std::function<std::optional<IpAddr>(AddressType)> find_local_ip;
  std::function<igd::IgdSearchOptions(const IpAddr& local)> search_options;
};

// A copy of what the manager has found, for the log and for tests.
struct IgdTables {
  std::map<AddressType, std::optional<IpAddr>> local_ip_addrs;
  // Local address -> whether its search found a gateway.
  std::map<IpAddr, bool> gateways;
  std::map<IpAddr, std::optional<IpAddr>> gateway_external_ips;
  std::map<PortMapKey, PortMapValue> port_maps;
  std::vector<AddressType> probe_requests;
};

class IGDManager final : public IgdStateHooks, public DiscoveryPortMapper {
 public:
  // `registry` gives the program name of the mapping descriptions and the
  // log key of every log line.
  explicit IGDManager(PlatformNetworkRegistry registry, IgdProbeEnvironment environment = {});
  ~IGDManager() override;
  IGDManager(const IGDManager&) = delete;
  IGDManager& operator=(const IGDManager&) = delete;

  // Starts the probe task unless it runs: a channel of families and a stop
  // source, kept with the task's handle. On a runtime thread.
  void start_probe_task();
  // Closes the channel, fires the stop source and waits for the task. The
  // tables stay; a later start makes a fresh task.
  Awaitable<void> stop_probe_task();

  // Forgets the gateways, external addresses and mappings; sends nothing.
  void reset() override;
  // Creates the family's probe lock when missing and hands the family to the
  // probe task without waiting (nothing without a task).
  void probe(AddressType family) override;

  // The probe of one family: the local address, the gateway searched from
  // it, the gateway's external address, each recorded. Never fails. The
  // blocking work, once started, runs to its end and records its results
  // even when the wait for it is abandoned.
  Awaitable<void> find_gateway(AddressType family) const;

  // The external address and port of a mapping of the local listener, from
  // the table or asked of the family's gateway; nothing on every failure.
  Awaitable<std::optional<SocketAddress>> map_any_port(LowLevelProtocolType protocol, AddressType family,
                                                       uint16_t local_port,
                                                       std::optional<IpAddr> expected_external_address) override;

  // The mappings due at the current time.
  DueMappings due_mappings() const;
  // Re-creates and renews the given mappings. False when a re-creation was
  // refused or a due mapping's family has no local address any more (the
  // mapping is then forgotten); an error when a due mapping's local address
  // has no gateway.
  Awaitable<Result<bool, ErrorReport>> tick(DueMappings due) const;

  IgdTables tables() const;

  // "<program name> map TCP for port 5150"
  static std::string mapping_description(const PlatformNetworkRegistry& registry, LowLevelProtocolType protocol,
                                         uint16_t local_port);
  // The local address the system would use towards the internet in the
  // family; nothing (logged at DEBUG) without one.
  static std::optional<IpAddr> find_local_ip(const PlatformNetworkRegistry& registry, bool ipv4);

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace lumerk
