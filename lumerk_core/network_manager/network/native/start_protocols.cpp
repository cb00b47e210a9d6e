// Binding every enabled protocol: the UDP handlers with their port search,
// the default UDP handlers, the UDP listener tasks, and the TCP listening
// sockets shared by WebSocket and framed TCP; and the maker of the native
// network for each start.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/native/low_level_protocol_tcp.h"
#include "lumerk_core/network_manager/network/native/low_level_protocol_udp.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/native/protocol/tcp.h"
#include "lumerk_core/network_manager/network/native/protocol/ws.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/network_interfaces_platform.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

namespace ip = asio::ip;

inline constexpr uint16_t kLowestSearchPort = 1024;

uint16_t next_search_port(uint16_t port) { return port == 65535 ? kLowestSearchPort : static_cast<uint16_t>(port + 1); }

Awaitable<IoResult<InterfaceMap>> system_interface_table() {
  co_return co_await run_blocking("network interfaces query", []() -> IoResult<InterfaceMap> {
    auto adapters = network_interfaces_query();
    if (!adapters) return err(adapters.error());
    auto map = build_interface_map(*adapters, raw_timestamp() / 1'000'000);
    prune_global_addresses(map, outbound_ipv4_address(), outbound_ipv6_address());
    return map;
  });
}

NativeNetwork::NativeNetwork(RegistryHandle transports, PlatformNetworkRegistry registry,
                             NetworkInterfaceSource interfaces, IgdProbeEnvironment igd_environment)
    : PlatformNetworkBase(std::move(transports), std::move(registry)), shared_(std::make_shared<Shared>()) {
  const auto& network = registry_.config->network;
  if (network.upnp && !network.privacy.require_inbound_relay)
    igd_manager_ = std::make_shared<IGDManager>(registry_, std::move(igd_environment));
  NetworkStateHost host;
  host.read_interfaces = interfaces ? std::move(interfaces) : NetworkInterfaceSource(&system_interface_table);
  host.bind_probe = &system_bind_probe;
  host.bound_addresses = [shared = shared_] {
    std::lock_guard lock(shared->mutex);
    return shared->bound_addresses;
  };
  host.resolver = &system_host_addresses;
  // Runs only inside a start or a tick, both of which this network outlives.
  host.update_outbound_udp_sockets = [this](const std::vector<IpAddr>& addresses) {
    update_outbound_udp_sockets(addresses);
  };
  host.igd = igd_manager_;
  std::optional<PlatformNetworkTasks::Routine> upnp;
  if (igd_manager_) upnp = [this](StopToken) { return upnp_task_routine(); };
  // The UPnP mapping joins the discovery with the gateway manager's port
  // mappings.
  install_state(std::move(host), igd_manager_, std::move(upnp));
}

Awaitable<Result<void, ErrorReport>> NativeNetwork::upnp_task_routine() {
  if (!igd_manager_) co_return Result<void, ErrorReport>{};
  DueMappings due = igd_manager_->due_mappings();
  if (due.empty()) co_return Result<void, ErrorReport>{};
  auto ticking = igd_manager_->tick(std::move(due));
  auto kept = co_await std::move(ticking);
  if (!kept) co_return err(std::move(kept.error()));
  if (!*kept) {
    log::info("net", "upnp port mapping renew failed, triggering network restart");
    std::lock_guard lock(shared_->mutex);
    shared_->network_needs_restart = true;
  }
  co_return Result<void, ErrorReport>{};
}

bool lacks_public_reachability(const std::set<RoutingDomain>& detected_domains, bool has_public_dial_info,
                               bool require_inbound_relay) {
  // A node that discovers its public address finds its dial info later.
  if (detected_domains.contains(RoutingDomain::PublicInternet)) return false;
  return !has_public_dial_info && !require_inbound_relay;
}

NativeNetwork::~NativeNetwork() = default;

namespace {

std::string address_list_text(const std::vector<ip::address>& addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(a.to_string());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

SocketAddress socket_address_of(const ip::address& a, uint16_t port) {
  return to_socket_address(ip::udp::endpoint(a, port));
}

void log_start_line(std::string_view protocol, const BindTargets& targets) {
  if (targets.search)
    log::info("net", fmt::format("{}: searching for free port starting with {} on {}", protocol, targets.port,
                                 address_list_text(targets.addresses)));
  else
    log::info("net", fmt::format("{}: binding protocol handlers at port {} on {}", protocol, targets.port,
                                 address_list_text(targets.addresses)));
}

}  // namespace

Awaitable<Result<BindTargets, ErrorReport>> NativeNetwork::bind_targets_for_listen_address(
    std::string listen_address) const {
  auto targets = co_await listen_ip_addresses(*registry_.config, std::move(listen_address), &parse_listen_address,
                                              ipv6_available());
  if (!targets) co_return err(ErrorReport(std::move(targets.error())));
  co_return std::move(*targets);
}

void NativeNetwork::record_bound_address(ProtocolType protocol, const SocketAddress& addr) {
  std::lock_guard lock(shared_->mutex);
  shared_->bound_addresses[protocol].push_back(addr);
  log::debug("net", fmt::format("set_preferred_local_address: {} {} -> {}", protocol_type_text(protocol),
                                address_text(addr), peer_address_debug_text(protocol, addr)));
  shared_->preferred_local_addresses[{protocol, address_type_of(addr)}] = addr;
}

Result<bool, ErrorReport> NativeNetwork::create_udp_protocol_handler(const SocketAddress& addr) {
  log::debug("net", "create_udp_protocol_handler on " + address_text(addr));
  auto socket = new_bound_udp_socket(current_executor(), to_udp_endpoint(addr));
  if (!socket) return err(ErrorReport::from_io(socket.error(), "failed to bind UDP socket"));
  if (!*socket) return false;
  RawUdpProtocolHandler handler(transports_, std::move(**socket), address_type_of(addr) == AddressType::IPV6);
  std::lock_guard lock(shared_->mutex);
  shared_->udp_protocol_handlers.insert_or_assign(addr, std::move(handler));
  return true;
}

Result<BindOutcome, ErrorReport> NativeNetwork::bind_udp_handlers(const BindTargets& targets) {
  for (const auto& a : targets.addresses) {
    uint16_t port = targets.port;
    for (;;) {
      const SocketAddress addr = socket_address_of(a, port);
      bool busy = false;
      {
        std::lock_guard lock(shared_->mutex);
        busy = shared_->udp_protocol_handlers.contains(addr);
      }
      if (!busy) {
        auto created = create_udp_protocol_handler(addr);
        if (!created) return err(created.error());
        busy = !*created;
      }
      if (!busy) {
        record_bound_address(ProtocolType::UDP, addr);
        break;
      }
      if (!targets.search) {
        log::debug("net", "unable to bind to udp " + address_text(addr));
        return BindOutcome::BindRetry;
      }
      port = next_search_port(port);
      if (port == targets.port) return err(ErrorReport("unable to find a free port for udp " + a.to_string()));
    }
  }
  return BindOutcome::Bound;
}

Result<void, ErrorReport> NativeNetwork::bind_default_udp_handlers() {
  const auto& allowed = registry_.config->network.address_types;
  auto allows = [&](AddressType t) {
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), t) != allowed.end();
  };
  auto has_family = [&](AddressType t) {
    std::lock_guard lock(shared_->mutex);
    return std::any_of(shared_->udp_protocol_handlers.begin(), shared_->udp_protocol_handlers.end(),
                       [&](const auto& e) { return address_type_of(e.first) == t; });
  };
  if (allows(AddressType::IPV4) && ipv4_available() && !has_family(AddressType::IPV4)) {
    auto r = create_udp_protocol_handler(socket_address_of(ip::address_v4::any(), 0));
    if (!r) return err(r.error());
    if (!*r) return err(ErrorReport("unable to bind ipv4 default udp handler"));
  }
  if (allows(AddressType::IPV6) && ipv6_available() && !has_family(AddressType::IPV6)) {
    auto r = create_udp_protocol_handler(socket_address_of(ip::address_v6::any(), 0));
    if (!r) return err(r.error());
    if (!*r) return err(ErrorReport("unable to bind ipv6 default udp handler"));
  }
  return {};
}

void NativeNetwork::track_join_handle(MustJoinHandle<void> handle) {
  std::lock_guard lock(shared_->mutex);
  shared_->join_handles.push_back(std::move(handle));
}

void NativeNetwork::start_udp_listener_tasks() {
  uint32_t n = internal_config().network.protocol.udp.socket_pool_size;
  if (n == 0) n = std::max<uint32_t>(1, available_concurrency() / 2);
  log::trace("net", fmt::format("task_count: {}", n));
  for (uint32_t i = 0; i < n; ++i) {
    log::trace("net", "Spawning UDP listener task");
    auto [sender, receiver] = unbounded_queue<RawUdpProtocolHandler>();
    {
      std::lock_guard lock(shared_->mutex);
      shared_->udp_listener_senders.push_back(std::move(sender));
    }
    // The listener and its receive loops share one strand.
    track_join_handle(spawn_on(asio::make_strand(current_executor()), fmt::format("UDP listener {}", i),
                               LowLevelUdpListener::run(shared_, transports_, std::move(receiver))));
  }
}

Result<bool, ErrorReport> NativeNetwork::spawn_socket_listener(const BindTargets& targets, ProtocolType protocol,
                                                               const AcceptHandlerFactory& factory) {
  for (const auto& a : targets.addresses) {
    uint16_t port = targets.port;
    for (;;) {
      const SocketAddress addr = socket_address_of(a, port);
      bool exists = false;
      {
        std::lock_guard lock(shared_->mutex);
        exists = shared_->listener_states.contains(addr);
      }
      bool busy = false;
      if (!exists) {
        auto listener = new_tcp_listener_socket(current_executor(), to_tcp_endpoint(addr));
        if (!listener) return err(ErrorReport::from_io(listener.error(), "failed to bind TCP listener"));
        if (!*listener) {
          busy = true;
        } else {
          log::debug("net", "spawn_socket_listener: binding successful to " + address_text(addr));
          auto state = std::make_shared<ListenerState>(addr);
          std::optional<StopToken> token;
          {
            std::lock_guard lock(shared_->mutex);
            shared_->listener_states.insert_or_assign(addr, state);
            if (shared_->stop_source) token = shared_->stop_source->token();
          }
          auto nm = transports_->network_manager();
          auto context = std::make_shared<TcpListenerContext>(TcpListenerContext{
              std::move(**listener), addr, shared_, transports_, state, nm->inbound_connection_sink(),
              std::make_shared<std::atomic<uint64_t>>(0), unwrap_or_log(std::move(token)),
              internal_config().network.connection_initial_timeout_ms});
          auto strand = asio::make_strand(current_executor());
          track_join_handle(
              spawn_on(strand, "TCP listener " + address_text(addr), LowLevelTcp::listener_task(context)));
        }
      }
      if (!busy) {
        std::shared_ptr<ListenerState> state;
        {
          std::lock_guard lock(shared_->mutex);
          auto it = shared_->listener_states.find(addr);
          if (it != shared_->listener_states.end()) state = it->second;
        }
        if (!state) return err(ErrorReport("listener state missing for " + address_text(addr) + " after binding"));
        {
          std::unique_lock lock(state->lock);
          state->protocol_accept_handlers.push_back(factory(transports_));
        }
        record_bound_address(protocol, addr);
        break;
      }
      if (!targets.search) {
        log::debug("net", "unable to bind to tcp " + address_text(addr));
        return false;
      }
      port = next_search_port(port);
      if (port == targets.port) return err(ErrorReport("unable to find a free port for tcp " + a.to_string()));
    }
  }
  return true;
}

Awaitable<Result<BindOutcome, ErrorReport>> NativeNetwork::bind_protocol_handlers() {
  const auto& protocol = registry_.config->network.protocol;
  if (protocol.udp.enabled) {
    log::trace("net", "UDP: binding protocol handlers");
    auto targets = co_await bind_targets_for_listen_address(protocol.udp.listen_address);
    if (!targets) co_return err(targets.error());
    log_start_line("UDP", *targets);
    auto bound = bind_udp_handlers(*targets);
    if (!bound || *bound == BindOutcome::BindRetry) co_return bound;
    if (auto r = bind_default_udp_handlers(); !r) co_return err(r.error());
    start_udp_listener_tasks();
  }
  if (protocol.ws.listen) {
    log::trace("net", "WS: binding protocol handlers");
    auto targets = co_await bind_targets_for_listen_address(protocol.ws.listen_address);
    if (!targets) co_return err(targets.error());
    log_start_line("WS", *targets);
    const std::string path = protocol.ws.path;
    auto r = spawn_socket_listener(*targets, ProtocolType::WS,
                                   [path](const RegistryHandle& reg) { return make_ws_accept_handler(reg, path); });
    if (!r) co_return err(r.error());
    if (!*r) co_return BindOutcome::BindRetry;
  }
  if (protocol.tcp.listen) {
    log::trace("net", "TCP: binding protocol handlers");
    auto targets = co_await bind_targets_for_listen_address(protocol.tcp.listen_address);
    if (!targets) co_return err(targets.error());
    log_start_line("TCP", *targets);
    auto r = spawn_socket_listener(*targets, ProtocolType::TCP,
                                   [](const RegistryHandle& reg) { return make_raw_tcp_accept_handler(reg); });
    if (!r) co_return err(r.error());
    if (!*r) co_return BindOutcome::BindRetry;
  }
  co_return BindOutcome::Bound;
}

Awaitable<Result<PlatformStartup, ErrorReport>> NativeNetwork::startup() {
  auto guard = startup_lock_.startup();
  if (!guard) co_return err(ErrorReport(guard.error().to_string()));
  {
    // A stop source left behind is dropped first.
    std::optional<StopSource> old;
    std::lock_guard lock(shared_->mutex);
    old.swap(shared_->stop_source);
    shared_->stop_source.emplace();
  }
  if (igd_manager_) igd_manager_->start_probe_task();
  auto bound = co_await bind_protocol_handlers();
  Result<void, ErrorReport> started;
  if (bound && *bound == BindOutcome::Bound) {
    auto starting = keeper_->start();
    started = co_await std::move(starting);
  }
  if (!bound || !started) {
    ErrorReport error = !bound ? std::move(bound.error()) : std::move(started.error());
    log::debug("", "network failed to start");
    co_await teardown();
    co_return err(std::move(error));
  }
  if (*bound == BindOutcome::BindRetry) {
    log::debug("", "network bind retry");
    co_await teardown();
    co_return PlatformStartup::BindRetry;
  }
  log::debug("net", "Network started");
  std::move(*guard).success();

  std::optional<std::shared_ptr<const NetworkState>> stored;
  if (auto state = keeper_->network_state()) stored = std::move(state);
  const std::shared_ptr<const NetworkState> state = unwrap_or_log(std::move(stored));
  const RoutingDomainNetworkState* public_internet = state->routing_domain(RoutingDomain::PublicInternet);
  const bool has_public_dial_info = public_internet && (!public_internet->static_dial_info_details.empty() ||
                                                        !public_internet->interface_dial_info_details.empty());
  if (lacks_public_reachability(keeper_->routing_domain_detect_address_changes(), has_public_dial_info,
                                registry_.config->network.privacy.require_inbound_relay))
    log::warn("net",
              "This node has no valid PublicInternet dial info. Configure this node with a static public IP address "
              "and correct firewall rules.");
  co_return PlatformStartup::Started;
}

Awaitable<void> NativeNetwork::teardown() {
  std::vector<RawUdpProtocolHandler> handlers;
  std::vector<MustJoinHandle<void>> joins;
  std::optional<StopSource> stop;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [addr, h] : shared_->udp_protocol_handlers) handlers.push_back(h);
    shared_->udp_listener_senders.clear();
    stop.swap(shared_->stop_source);
    joins.swap(shared_->join_handles);
  }
  for (std::size_t i = 0; i < joins.size(); ++i) log::trace("net", "joining: MustJoinHandle { .. }");
  for (auto& h : handlers) h.stop();
  stop.reset();
  log::debug("net", fmt::format("stopping {} low level network tasks", joins.size()));
  for (auto& j : joins) co_await j.join();
  if (igd_manager_) co_await igd_manager_->stop_probe_task();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->udp_protocol_handlers.clear();
    shared_->outbound_source_addresses.clear();
    shared_->listener_states.clear();
    shared_->bound_addresses.clear();
    shared_->preferred_local_addresses.clear();
  }
  keeper_->reset();
}

bool NativeNetwork::needs_restart() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->network_needs_restart;
}

void NativeNetwork::restart_network() {
  log::debug("net", "restart_network() called externally, triggering network restart");
  std::lock_guard lock(shared_->mutex);
  shared_->network_needs_restart = true;
}

std::map<ProtocolType, std::vector<SocketAddress>> NativeNetwork::bound_addresses() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->bound_addresses;
}

std::vector<SocketAddress> NativeNetwork::udp_handler_addresses() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<SocketAddress> out;
  for (const auto& [addr, h] : shared_->udp_protocol_handlers) out.push_back(addr);
  return out;
}

std::vector<SocketAddress> NativeNetwork::listener_addresses() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<SocketAddress> out;
  for (const auto& [addr, s] : shared_->listener_states) out.push_back(addr);
  return out;
}

std::shared_ptr<const ListenerState> NativeNetwork::listener_state(const SocketAddress& addr) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->listener_states.find(addr);
  if (it == shared_->listener_states.end()) return nullptr;
  return it->second;
}

PlatformNetworkMaker native_platform_network_maker(NetworkInterfaceSource interfaces) {
  return [interfaces](RegistryHandle transports, PlatformNetworkRegistry registry) -> std::shared_ptr<PlatformNetwork> {
    return std::make_shared<NativeNetwork>(std::move(transports), std::move(registry), interfaces);
  };
}

}  // namespace lumerk
