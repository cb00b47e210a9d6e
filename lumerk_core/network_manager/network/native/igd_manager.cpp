#include "lumerk_core/network_manager/network/native/igd_manager.h"

#include <fmt/format.h>

#include <limits>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/igd/igd.h"
#include "lumerk_tools/source_address.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

struct IGDManager::Inner {
  Inner(PlatformNetworkRegistry r, IgdProbeEnvironment e) : registry(std::move(r)), environment(std::move(e)) {}

  PlatformNetworkRegistry registry;
  IgdProbeEnvironment environment;
  // Held across the gateway requests of map_any_port and tick.
  AsyncMutex<> gateway_work;

  // The table mutex: guards every member below, never held across a wait
  // or a gateway request.
  mutable std::mutex mutex;
  std::map<AddressType, std::optional<IpAddr>> local_ip_addrs;
  // No gateway: the last search from that address failed.
  std::map<IpAddr, std::shared_ptr<const igd::IgdGateway>> gateways;
  std::map<IpAddr, std::optional<IpAddr>> gateway_external_ips;
  std::map<PortMapKey, PortMapValue> port_maps;
  std::map<AddressType, AsyncMutex<>> probe_requests;
  std::optional<UnboundedSender<AddressType>> probe_sender;
  std::optional<StopSource> probe_stop_source;
  std::optional<MustJoinHandle<void>> probe_task;
  // Counts the resets: work that read the tables before a reset does not
  // write its outcome into the emptied tables.
  uint64_t generation = 0;
};

namespace {

constexpr std::string_view kUpnpLogFacility = "net";
// The probe connects towards this port; nothing is sent.
constexpr uint16_t kUpnpLocalIpProbePort = 80;

std::string_view upnp_family_text(AddressType family) { return family == AddressType::IPV4 ? "IPV4" : "IPV6"; }

template <class F>
void upnp_log(const IGDManager::Inner& inner, log::Level level, F&& text) {
  core_log(level, kUpnpLogFacility, inner.registry.log_key, std::forward<F>(text));
}

igd::PortMappingProtocol upnp_protocol(LowLevelProtocolType protocol) {
  return protocol == LowLevelProtocolType::UDP ? igd::PortMappingProtocol::UDP : igd::PortMappingProtocol::TCP;
}

// The internal client of a mapping: the local address (for IPv6 with scope
// 0) and the listener's port.
asio::ip::tcp::endpoint upnp_internal_client(IpAddr local, uint16_t port) {
  if (local.is_v6()) {
    auto v6 = local.to_v6();
    v6.scope_id(0);
    local = v6;
  }
  return asio::ip::tcp::endpoint(local, port);
}

igd::IgdSearchOptions default_upnp_search_options(const IpAddr& local) {
  igd::IgdSearchOptions options =
      local.is_v4() ? igd::ssdp_multicast_address(kUpnpSearchTimeoutMs)
                    : igd::igd_search_options(igd::Ipv6MulticastScope::LinkLocal, kUpnpSearchTimeoutMs);
  options.bind_addr = asio::ip::udp::endpoint(local, 0);
  return options;
}

SocketAddress upnp_external_address(const IpAddr& ip, uint16_t port) {
  return SocketAddress::from_endpoint_exact(asio::ip::udp::endpoint(ip, port));
}

// The probe's blocking work (steps after the lock of its family is held).
void run_gateway_probe(IGDManager::Inner& inner, AddressType family) {
  const std::optional<IpAddr> local = inner.environment.find_local_ip
                                          ? inner.environment.find_local_ip(family)
                                          : IGDManager::find_local_ip(inner.registry, family == AddressType::IPV4);
  {
    std::lock_guard lock(inner.mutex);
    inner.local_ip_addrs[family] = local;
  }
  if (!local) {
    upnp_log(inner, log::Level::Debug,
             [&] { return "no routable local ip for address_type=" + std::string(upnp_family_text(family)); });
    return;
  }
  const igd::IgdSearchOptions options = inner.environment.search_options ? inner.environment.search_options(*local)
                                                                         : default_upnp_search_options(*local);
  std::shared_ptr<const igd::IgdGateway> gateway;
  std::optional<IpAddr> external;
  auto found = igd::igd_search_gateway(options);
  if (!found) {
    upnp_log(inner, log::Level::Debug, [&] {
      return fmt::format("couldn't find {} igd: {}", local->is_v4() ? "ipv4" : "ipv6", found.error().message);
    });
  } else {
    gateway = std::make_shared<const igd::IgdGateway>(std::move(*found));
    auto ip = igd::igd_get_external_ip(*gateway);
    if (ip)
      external = *ip;
    else
      upnp_log(inner, log::Level::Debug, [&] { return "couldn't get external ip from igd: " + ip.error().message; });
  }
  std::lock_guard lock(inner.mutex);
  inner.gateways[*local] = std::move(gateway);
  inner.gateway_external_ips[*local] = external;
}

Awaitable<void> probe_gateway_of(std::shared_ptr<IGDManager::Inner> inner, AddressType family) {
  auto probing =
      run_blocking("igd gateway probe", [inner = std::move(inner), family] { run_gateway_probe(*inner, family); });
  co_await std::move(probing);
}

Awaitable<void> run_upnp_probe_task(std::weak_ptr<IGDManager::Inner> weak, UnboundedReceiver<AddressType> commands,
                                    StopToken stop) {
  for (;;) {
    auto receiving = until_stopped(commands.recv(), stop);
    auto next = co_await std::move(receiving);
    if (!next || !*next) co_return;
    const AddressType family = **next;
    std::optional<AsyncMutex<>> family_lock;
    {
      auto inner = weak.lock();
      if (!inner) co_return;
      std::lock_guard lock(inner->mutex);
      if (auto it = inner->probe_requests.find(family); it != inner->probe_requests.end()) family_lock = it->second;
    }
    if (!family_lock) continue;
    auto locking = until_stopped(family_lock->lock_owned(), stop);
    auto guard = co_await std::move(locking);
    if (!guard) co_return;
    auto inner = weak.lock();
    if (!inner) co_return;
    auto probing = until_stopped(probe_gateway_of(std::move(inner), family), stop);
    auto probed = co_await std::move(probing);
    if (!probed) co_return;
  }
}

std::optional<SocketAddress> map_port_at_gateway(IGDManager::Inner& inner, LowLevelProtocolType protocol,
                                                 AddressType family, uint16_t local_port,
                                                 const std::optional<IpAddr>& expected) {
  const PortMapKey key{protocol, family, local_port};
  IpAddr local;
  std::shared_ptr<const igd::IgdGateway> gateway;
  IpAddr external;
  uint64_t generation = 0;
  {
    std::lock_guard lock(inner.mutex);
    if (auto hit = inner.port_maps.find(key); hit != inner.port_maps.end())
      return upnp_external_address(hit->second.ext_ip, hit->second.mapped_port);
    auto l = inner.local_ip_addrs.find(family);
    if (l == inner.local_ip_addrs.end() || !l->second) return std::nullopt;
    local = *l->second;
    auto g = inner.gateways.find(local);
    if (g == inner.gateways.end() || !g->second) return std::nullopt;
    gateway = g->second;
    auto e = inner.gateway_external_ips.find(local);
    if (e == inner.gateway_external_ips.end() || !e->second) return std::nullopt;
    external = *e->second;
    generation = inner.generation;
  }
  if (family == AddressType::IPV6 && external.is_v4()) {
    upnp_log(inner, log::Level::Debug, [] { return "mismatched ip address type from igd, wanted v6, got v4"; });
    return std::nullopt;
  }
  if (family == AddressType::IPV4 && external.is_v6()) {
    upnp_log(inner, log::Level::Debug, [] { return "mismatched ip address type from igd, wanted v4, got v6"; });
    return std::nullopt;
  }
  if (expected && *expected != external) {
    upnp_log(inner, log::Level::Debug, [&] {
      return "gateway external address does not match calculated external address: expected=" + expected->to_string() +
             " vs gateway=" + external.to_string();
    });
    return std::nullopt;
  }
  const std::string description = IGDManager::mapping_description(inner.registry, protocol, local_port);
  auto mapped = igd::igd_add_any_port(*gateway, upnp_protocol(protocol), upnp_internal_client(local, local_port),
                                      kUpnpMappingLeaseSeconds, description);
  if (!mapped) {
    upnp_log(inner, log::Level::Debug, [&] { return "upnp failed to map external port: " + mapped.error().message; });
    return std::nullopt;
  }
  std::lock_guard lock(inner.mutex);
  // The addresses changed while the gateway answered: the mapping belongs to
  // tables that are gone, and lapses with its lease.
  if (inner.generation != generation) return std::nullopt;
  inner.port_maps[key] = PortMapValue{external, *mapped, monotonic_timestamp(), kUpnpInitialRenewalLifetimeUs, 0};
  return upnp_external_address(external, *mapped);
}

struct UpnpRenewalTarget {
  IpAddr local;
  std::shared_ptr<const igd::IgdGateway> gateway;
};

// The local address and gateway of a due mapping, read under the table
// mutex; otherwise the outcome that ends the tick. A family without a local
// address forgets the mapping (the gateway lets it lapse) and ends the tick
// as a failed renewal; a local address without a gateway is an error.
std::optional<Result<bool, ErrorReport>> renewal_target_or_end(IGDManager::Inner& inner, const PortMapKey& key,
                                                               const PortMapValue& old, std::string_view renewal,
                                                               std::string_view no_gateway, UpnpRenewalTarget& out) {
  auto l = inner.local_ip_addrs.find(key.address_type);
  if (l == inner.local_ip_addrs.end() || !l->second) {
    inner.port_maps.erase(key);
    upnp_log(inner, log::Level::Info, [&] {
      return fmt::format("failed to {} mapped port {} -> {}: local ip missing for address type", renewal,
                         old.debug_text(), key.debug_text());
    });
    return Result<bool, ErrorReport>(false);
  }
  out.local = *l->second;
  auto g = inner.gateways.find(out.local);
  if (g == inner.gateways.end() || !g->second)
    return Result<bool, ErrorReport>(err(ErrorReport(std::string(no_gateway))));
  out.gateway = g->second;
  return std::nullopt;
}

Result<bool, ErrorReport> renew_at_gateway(IGDManager::Inner& inner, const DueMappings& due) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(inner.mutex);
    generation = inner.generation;
  }
  // After a reset the selected mappings are forgotten: nothing more to do.
  const auto reset_since = [&] { return inner.generation != generation; };

  // Named references, not a structured binding: the loggers' lambdas capture them.
  for (const auto& entry : due.full_renews) {
    const PortMapKey& key = entry.first;
    const PortMapValue& old = entry.second;
    UpnpRenewalTarget target;
    {
      std::lock_guard lock(inner.mutex);
      if (reset_since()) return true;
      if (auto end = renewal_target_or_end(inner, key, old, "full-renew", "gateway missing for interface", target))
        return std::move(*end);
    }
    (void)igd::igd_remove_port(*target.gateway, upnp_protocol(key.protocol_type), old.mapped_port);
    {
      std::lock_guard lock(inner.mutex);
      if (reset_since()) return true;
      inner.port_maps.erase(key);
    }
    const std::string description = IGDManager::mapping_description(inner.registry, key.protocol_type, key.local_port);
    auto mapped = igd::igd_add_any_port(*target.gateway, upnp_protocol(key.protocol_type),
                                        upnp_internal_client(target.local, key.local_port), kUpnpMappingLeaseSeconds,
                                        description);
    std::lock_guard lock(inner.mutex);
    if (reset_since()) return true;
    if (!mapped) {
      upnp_log(inner, log::Level::Info, [&] {
        return "failed to full-renew mapped port " + old.debug_text() + " -> " + key.debug_text() + ": " +
               mapped.error().message;
      });
      return false;
    }
    upnp_log(inner, log::Level::Debug,
             [&] { return "full-renewed mapped port " + old.debug_text() + " -> " + key.debug_text(); });
    inner.port_maps[key] = PortMapValue{old.ext_ip, *mapped, monotonic_timestamp(), kUpnpInitialRenewalLifetimeUs, 0};
  }

  for (const auto& entry : due.renews) {
    const PortMapKey& key = entry.first;
    const PortMapValue& old = entry.second;
    UpnpRenewalTarget target;
    {
      std::lock_guard lock(inner.mutex);
      if (reset_since()) return true;
      if (auto end = renewal_target_or_end(inner, key, old, "renew", "gateway missing for address type", target))
        return std::move(*end);
    }
    const std::string description = IGDManager::mapping_description(inner.registry, key.protocol_type, key.local_port);
    auto renewed = igd::igd_add_port(*target.gateway, upnp_protocol(key.protocol_type), old.mapped_port,
                                     upnp_internal_client(target.local, key.local_port), kUpnpMappingLeaseSeconds,
                                     description);
    std::lock_guard lock(inner.mutex);
    if (reset_since()) return true;
    if (renewed) {
      upnp_log(inner, log::Level::Trace,
               [&] { return "renewed mapped port " + old.debug_text() + " -> " + key.debug_text(); });
      inner.port_maps[key] =
          PortMapValue{old.ext_ip, old.mapped_port, monotonic_timestamp(), kUpnpInitialRenewalLifetimeUs, 0};
    } else {
      upnp_log(inner, log::Level::Debug, [&] {
        return "failed to renew mapped port " + old.debug_text() + " -> " + key.debug_text() + ": " +
               renewed.error().message;
      });
      inner.port_maps[key] = PortMapValue{old.ext_ip, old.mapped_port, old.timestamp,
                                          backed_off_renewal_lifetime(old.renewal_lifetime), old.renewal_attempts + 1};
    }
  }
  return true;
}

}  // namespace

std::string PortMapKey::debug_text() const {
  return fmt::format("PortMapKey {{ protocol_type: {}, address_type: {}, local_port: {} }}", to_string(protocol_type),
                     upnp_family_text(address_type), local_port);
}

std::string PortMapValue::debug_text() const {
  return fmt::format(
      "PortMapValue {{ ext_ip: {}, mapped_port: {}, timestamp: {}, renewal_lifetime: {}, renewal_attempts: {} }}",
      ext_ip.to_string(), mapped_port, timestamp, renewal_lifetime, renewal_attempts);
}

DueMappings select_due_mappings(const std::map<PortMapKey, PortMapValue>& port_maps, Timestamp now) {
  DueMappings due;
  for (const auto& [key, value] : port_maps) {
    const TimestampDuration age = now > value.timestamp ? now - value.timestamp : 0;
    if (age > kUpnpFullRenewAgeUs || value.renewal_attempts > kUpnpFullRenewAttempts)
      due.full_renews.emplace_back(key, value);
    else if (age >= value.renewal_lifetime)
      due.renews.emplace_back(key, value);
  }
  return due;
}

TimestampDuration backed_off_renewal_lifetime(TimestampDuration old) {
  constexpr TimestampDuration lease = TimestampDuration{kUpnpMappingLeaseSeconds} * 1'000'000;
  const TimestampDuration sum = old > std::numeric_limits<TimestampDuration>::max() - lease
                                    ? std::numeric_limits<TimestampDuration>::max()
                                    : old + lease;
  return sum / 2;
}

IGDManager::IGDManager(PlatformNetworkRegistry registry, IgdProbeEnvironment environment)
    : inner_(std::make_shared<Inner>(std::move(registry), std::move(environment))) {}

IGDManager::~IGDManager() = default;

void IGDManager::start_probe_task() {
  std::optional<StopSource> old_stop;
  std::optional<MustJoinHandle<void>> old_task;
  std::lock_guard lock(inner_->mutex);
  if (inner_->probe_sender) return;
  auto [sender, receiver] = unbounded_queue<AddressType>();
  StopSource stop;
  auto task = spawn("igd probe task", run_upnp_probe_task(inner_, std::move(receiver), stop.token()));
  inner_->probe_sender.emplace(std::move(sender));
  if (inner_->probe_stop_source) old_stop.emplace(std::move(*inner_->probe_stop_source));
  inner_->probe_stop_source.emplace(std::move(stop));
  if (inner_->probe_task) old_task.emplace(std::move(*inner_->probe_task));
  inner_->probe_task.emplace(std::move(task));
}

Awaitable<void> IGDManager::stop_probe_task() {
  const std::shared_ptr<Inner> inner = inner_;
  std::optional<UnboundedSender<AddressType>> sender;
  std::optional<StopSource> stop;
  std::optional<MustJoinHandle<void>> task;
  {
    std::lock_guard lock(inner->mutex);
    if (inner->probe_sender) sender.emplace(std::move(*inner->probe_sender));
    inner->probe_sender.reset();
    if (inner->probe_stop_source) stop.emplace(std::move(*inner->probe_stop_source));
    inner->probe_stop_source.reset();
    if (inner->probe_task) task.emplace(std::move(*inner->probe_task));
    inner->probe_task.reset();
  }
  sender.reset();
  stop.reset();
  if (task) {
    auto joining = task->join();
    co_await std::move(joining);
  }
}

void IGDManager::reset() {
  std::map<IpAddr, std::shared_ptr<const igd::IgdGateway>> gateways;
  std::lock_guard lock(inner_->mutex);
  inner_->local_ip_addrs.clear();
  gateways.swap(inner_->gateways);
  inner_->gateway_external_ips.clear();
  inner_->port_maps.clear();
  ++inner_->generation;
}

void IGDManager::probe(AddressType family) {
  std::lock_guard lock(inner_->mutex);
  inner_->probe_requests.try_emplace(family);
  if (inner_->probe_sender && !inner_->probe_sender->send(family))
    upnp_log(*inner_, log::Level::Debug,
             [] { return "failed to send IGD probe command: sending on a closed channel"; });
}

Awaitable<void> IGDManager::find_gateway(AddressType family) const {
  auto probing = probe_gateway_of(inner_, family);
  co_await std::move(probing);
}

Awaitable<std::optional<SocketAddress>> IGDManager::map_any_port(LowLevelProtocolType protocol, AddressType family,
                                                                 uint16_t local_port,
                                                                 std::optional<IpAddr> expected_external_address) {
  const std::shared_ptr<Inner> inner = inner_;
  std::optional<AsyncMutex<>> family_lock;
  {
    std::lock_guard lock(inner->mutex);
    // A port mapped already is answered at once, even while a probe runs.
    if (auto hit = inner->port_maps.find(PortMapKey{protocol, family, local_port}); hit != inner->port_maps.end())
      co_return upnp_external_address(hit->second.ext_ip, hit->second.mapped_port);
    if (auto it = inner->probe_requests.find(family); it != inner->probe_requests.end()) family_lock = it->second;
  }
  // A probe of the family that runs finishes first.
  std::optional<AsyncMutexOwnedGuard<std::monostate>> family_guard;
  if (family_lock) {
    auto locking = family_lock->lock_owned();
    auto guard = co_await std::move(locking);
    family_guard.emplace(std::move(guard));
  }
  auto working = inner->gateway_work.lock_owned();
  auto work_guard = co_await std::move(working);
  auto mapping = run_blocking("igd map port", [inner, protocol, family, local_port, expected_external_address] {
    return map_port_at_gateway(*inner, protocol, family, local_port, expected_external_address);
  });
  co_return co_await std::move(mapping);
}

DueMappings IGDManager::due_mappings() const {
  std::lock_guard lock(inner_->mutex);
  return select_due_mappings(inner_->port_maps, monotonic_timestamp());
}

Awaitable<Result<bool, ErrorReport>> IGDManager::tick(DueMappings due) const {
  if (due.empty()) co_return true;
  const std::shared_ptr<Inner> inner = inner_;
  auto working = inner->gateway_work.lock_owned();
  auto work_guard = co_await std::move(working);
  auto renewing =
      run_blocking("igd renew mappings", [inner, due = std::move(due)] { return renew_at_gateway(*inner, due); });
  co_return co_await std::move(renewing);
}

IgdTables IGDManager::tables() const {
  IgdTables t;
  std::lock_guard lock(inner_->mutex);
  t.local_ip_addrs = inner_->local_ip_addrs;
  for (const auto& [local, gateway] : inner_->gateways) t.gateways[local] = gateway != nullptr;
  t.gateway_external_ips = inner_->gateway_external_ips;
  t.port_maps = inner_->port_maps;
  for (const auto& [family, lock] : inner_->probe_requests) t.probe_requests.push_back(family);
  return t;
}

std::string IGDManager::mapping_description(const PlatformNetworkRegistry& registry, LowLevelProtocolType protocol,
                                            uint16_t local_port) {
  return fmt::format("{} map {} for port {}", registry.config->program_name, to_string(protocol), local_port);
}

std::optional<IpAddr> IGDManager::find_local_ip(const PlatformNetworkRegistry& registry, bool ipv4) {
  auto found = probe_source_address(ipv4, kUpnpLocalIpProbePort);
  if (found) return *found;
  const SourceAddressProbeError& e = found.error();
  if (e.step == SourceAddressProbeStep::Bind)
    core_log(log::Level::Debug, kUpnpLogFacility, registry.log_key,
             [&] { return "failed to bind to unspecified address: " + e.error.message(); });
  else if (e.step == SourceAddressProbeStep::Connect)
    core_log(log::Level::Debug, kUpnpLogFacility, registry.log_key,
             [&] { return "failed to connect to dummy address: " + e.error.message(); });
  return std::nullopt;
}

}  // namespace lumerk
