#include "lumerk_core/network_manager/network/sim/sim_platform_network.h"

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include <charconv>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/transport_errors.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk::sim {

namespace {

constexpr uint16_t kDefaultListenPort = 5150;
constexpr uint8_t kHolePunchTtl = 3;

Message bytes_of(const SharedBytes& data) { return data ? *data : Message{}; }

// Made outside the coroutines: GCC 12 mishandles braced temporaries in them.
Flow udp_flow(const SocketAddress& remote, const SocketAddress& local) {
  return Flow{PeerAddress{ProtocolType::UDP, remote}, local};
}

// A stream of the router as a connection of the network core.
class SimConnection final : public SimulatedStreamConnection {
 public:
  SimConnection(std::shared_ptr<SimStreamEnd> end, ConnectionDirection direction)
      : end_(std::move(end)),
        flow_{PeerAddress{end_->protocol(), end_->remote()}, end_->local()},
        direction_(direction) {}

  Flow flow() const override { return flow_; }
  ConnectionDirection direction() const override { return direction_; }
  std::string debug_text() const override {
    return fmt::format("SimConnection {{ flow: {}, direction: {} }}", flow_.debug_text(), to_string(direction_));
  }
  Awaitable<IoResult<NetworkResult<>>> send(Message message) const override {
    if (message.size() > kMaxMessageLen) co_return err(make_error_code(TransportErrc::tcp_message_too_large));
    auto sent = end_->send(std::move(message));
    if (!sent) co_return network_result_from_io_error<void>(sent.error());
    co_return NetworkResult<>::ok();
  }
  Awaitable<IoResult<NetworkResult<Message>>> recv() const override {
    auto end = end_;
    auto received = co_await end->recv();
    if (!received) co_return network_result_from_io_error<Message>(received.error());
    if (!*received) co_return network_result_from_io_error<Message>(unexpected_eof_error());
    co_return NetworkResult<Message>::ok(std::move(**received));
  }
  IoResult<NetworkResult<>> close() const override {
    end_->close();
    return NetworkResult<>::ok();
  }

 private:
  std::shared_ptr<SimStreamEnd> end_;
  Flow flow_;
  ConnectionDirection direction_;
};

// The datagrams a fresh socket receives while a send waits for its reply.
struct ReplyInbox {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  std::vector<Datagram> datagrams;
};

// A datagram socket bound for one send, released when it goes.
class FreshSocket {
 public:
  FreshSocket(std::shared_ptr<SimNetwork> net, NodeIndex host, std::shared_ptr<ReplyInbox> inbox)
      : net_(std::move(net)), host_(host) {
    port_ = net_->bind_datagram(host_, 0,
                                [inbox](Datagram d) {
                                  if (!inbox) return;
                                  std::lock_guard lock(inbox->mutex);
                                  inbox->datagrams.push_back(std::move(d));
                                  inbox->waiters.notify_all();
                                })
                .value_or(0);
  }
  ~FreshSocket() {
    if (port_ != 0) net_->unbind_datagram(host_, port_);
  }
  FreshSocket(const FreshSocket&) = delete;
  FreshSocket& operator=(const FreshSocket&) = delete;
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<SimNetwork> net_;
  NodeIndex host_;
  uint16_t port_ = 0;
};

Awaitable<Datagram> next_datagram(std::shared_ptr<ReplyInbox> inbox) {
  co_await inbox->waiters.wait([&] { return !inbox->datagrams.empty(); });
  std::lock_guard lock(inbox->mutex);
  Datagram d = std::move(inbox->datagrams.front());
  inbox->datagrams.erase(inbox->datagrams.begin());
  co_return d;
}

// Hands a datagram to the network manager's receive routine.
Awaitable<void> receive_datagram(RegistryHandle transports, Datagram datagram) {
  auto nm = transports->network_manager();
  if (nm->is_ip_addr_punished(datagram.from.address)) co_return;
  nm->count_bytes_received(datagram.from.address, datagram.data.size());
  Flow flow = udp_flow(datagram.from, datagram.to);
  auto processing = nm->on_recv_envelope(std::move(datagram.data), std::move(flow));
  auto processed = co_await std::move(processing);
  if (!processed) log::debug("net", "failed to process received udp envelope: " + processed.error());
}

// Hands an accepted stream to the connection manager, as the native
// listener does: punished sources dropped, one at a time per address.
Awaitable<void> accept_stream(RegistryHandle transports, std::shared_ptr<SimStreamEnd> end) {
  auto nm = transports->network_manager();
  const SocketAddress peer = end->remote();
  if (nm->is_ip_addr_punished(peer.address)) {
    end->close();
    co_return;
  }
  auto sink = nm->inbound_connection_sink();
  if (!sink) co_return;
  auto locking = sink->address_lock_table().lock_tag(peer);
  auto locked = co_await timeout(internal_config().network.connection_initial_timeout_ms, std::move(locking));
  if (!locked) {
    log::debug("net", "timed out acquiring inbound address lock for " + peer.to_string());
    co_return;
  }
  auto connection = ProtocolNetworkConnection::simulated(std::make_shared<SimConnection>(end, ConnectionDirection::In));
  co_await sink->accept_inbound_connection(std::move(connection), std::move(*locked));
}

// The port of a listen address ("", "host:port", ":port"); 0 asks for a
// search.
Result<uint16_t, ErrorReport> listen_port(const std::string& listen_address) {
  if (listen_address.empty()) return uint16_t{0};
  const auto colon = listen_address.rfind(':');
  const std::string_view digits = colon == std::string::npos ? std::string_view(listen_address)
                                                             : std::string_view(listen_address).substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return err(ErrorReport("No valid listen address: " + listen_address));
  return port;
}

// The host's interface table: its address on a /24 with a default route
// through the first other address of that /24.
InterfaceMap interface_table(const Address& address) {
  const auto ip = address.to_ip().to_v4();
  auto bytes = ip.to_bytes();
  bytes[3] = bytes[3] == 1 ? 254 : 1;
  NetworkInterface sim0;
  sim0.name = "sim0";
  sim0.flags.is_running = true;
  sim0.gateways.push_back(asio::ip::address_v4(bytes));
  AddressFlags flags;
  flags.is_preferred = true;
  sim0.addrs.push_back(
      InterfaceAddress{Ifv4Addr{ip, asio::ip::make_address_v4("255.255.255.0"), std::nullopt}, flags, std::nullopt});
  InterfaceMap interfaces;
  interfaces.emplace(sim0.name, sim0);
  return interfaces;
}

// The enabled protocols with their listen addresses, in binding order.
std::vector<std::pair<ProtocolType, std::string>> enabled_protocols(const LumerkConfig& config) {
  const auto& protocol = config.network.protocol;
  std::vector<std::pair<ProtocolType, std::string>> wanted;
  if (protocol.udp.enabled) wanted.emplace_back(ProtocolType::UDP, protocol.udp.listen_address);
  if (protocol.ws.listen) wanted.emplace_back(ProtocolType::WS, protocol.ws.listen_address);
  if (protocol.tcp.listen) wanted.emplace_back(ProtocolType::TCP, protocol.tcp.listen_address);
  return wanted;
}

}  // namespace

SimPlatformNetwork::SimPlatformNetwork(std::shared_ptr<SimNetwork> net, NodeIndex host, RegistryHandle transports,
                                       PlatformNetworkRegistry registry)
    : PlatformNetworkBase(std::move(transports), std::move(registry)),
      net_(std::move(net)),
      host_(host),
      address_(net_->address_of(host)) {
  NetworkStateHost state_host;
  state_host.read_interfaces = [net = net_, index = host_]() -> Awaitable<IoResult<InterfaceMap>> {
    co_return interface_table(net->address_of(index));
  };
  // A simulated host has every family that its table shows.
  state_host.bind_probe = [](AddressType) { return true; };
  state_host.bound_addresses = [tables = tables_] {
    std::lock_guard lock(tables->mutex);
    return tables->bound_addresses;
  };
  // Names are not simulated: a public address or URL is an IP address.
  state_host.resolver = [](std::string name,
                           uint16_t port) -> Awaitable<Result<std::vector<SocketAddress>, std::string>> {
    error_code ec;
    const auto ip = asio::ip::make_address(name, ec);
    if (ec) co_return err("no such host: " + name);
    co_return std::vector<SocketAddress>{SocketAddress::from_endpoint(asio::ip::udp::endpoint(ip, port))};
  };
  install_state(std::move(state_host), nullptr, std::nullopt);
}

SimPlatformNetwork::~SimPlatformNetwork() { release(); }

SocketAddress SimPlatformNetwork::own(uint16_t port) const {
  SocketAddress s;
  s.address = address_;
  s.port = port;
  return s;
}

void SimPlatformNetwork::record_bound(ProtocolType protocol, const SocketAddress& address) {
  std::lock_guard lock(tables_->mutex);
  tables_->bound_addresses[protocol].push_back(address);
  tables_->preferred_local_addresses[{protocol, address.address_type()}] = address;
}

Result<bool, ErrorReport> SimPlatformNetwork::bind_protocol(ProtocolType protocol, const std::string& listen_address) {
  const auto& allowed = registry_.config->network.address_types;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), AddressType::IPV4) == allowed.end())
    return err(
        ErrorReport("listen address '" + listen_address + "' has no address family enabled in network.address_types"));
  auto port = listen_port(listen_address);
  if (!port) return err(port.error());
  const bool search = *port == 0;
  uint16_t candidate = search ? kDefaultListenPort : *port;
  auto transports = transports_;
  auto executor = net_->executor();
  for (;;) {
    std::optional<uint16_t> bound;
    if (protocol == ProtocolType::UDP) {
      bound = net_->bind_datagram(host_, candidate, [transports, executor](Datagram d) {
        spawn_unjoined_on(executor, "sim datagram", receive_datagram(transports, std::move(d)));
      });
      if (bound) {
        std::lock_guard lock(tables_->mutex);
        tables_->udp_ports.push_back(*bound);
      }
    } else {
      bound = net_->listen_stream(host_, protocol, candidate, [transports, executor](std::shared_ptr<SimStreamEnd> e) {
        spawn_unjoined_on(executor, "sim accept", accept_stream(transports, std::move(e)));
      });
      if (bound) {
        std::lock_guard lock(tables_->mutex);
        tables_->listeners.emplace_back(protocol, *bound);
      }
    }
    if (bound) {
      record_bound(protocol, own(*bound));
      return true;
    }
    if (!search) return false;
    candidate = next_search_port(candidate);
    if (candidate == kDefaultListenPort)
      return err(ErrorReport(fmt::format("unable to find a free port for {}", to_string(protocol))));
  }
}

Awaitable<Result<PlatformStartup, ErrorReport>> SimPlatformNetwork::startup() {
  auto guard = startup_lock_.startup();
  if (!guard) co_return err(ErrorReport(guard.error().to_string()));
  for (const auto& [protocol, listen_address] : enabled_protocols(*registry_.config)) {
    auto bound = bind_protocol(protocol, listen_address);
    if (!bound || !*bound) {
      release();
      if (!bound) co_return err(std::move(bound.error()));
      log::debug("net", "network bind retry");
      co_return PlatformStartup::BindRetry;
    }
  }
  auto starting = keeper_->start();
  auto started = co_await std::move(starting);
  if (!started) {
    log::debug("", "network failed to start");
    release();
    co_return err(std::move(started.error()));
  }
  std::move(*guard).success();
  log::debug("net", "Network started");
  co_return PlatformStartup::Started;
}

void SimPlatformNetwork::release() {
  std::vector<uint16_t> udp;
  std::vector<std::pair<ProtocolType, uint16_t>> listeners;
  {
    std::lock_guard lock(tables_->mutex);
    udp.swap(tables_->udp_ports);
    listeners.swap(tables_->listeners);
    tables_->bound_addresses.clear();
    tables_->preferred_local_addresses.clear();
  }
  for (uint16_t p : udp) net_->unbind_datagram(host_, p);
  for (const auto& [protocol, p] : listeners) net_->unlisten_stream(host_, protocol, p);
  if (keeper_) keeper_->reset();
}

Awaitable<void> SimPlatformNetwork::teardown() {
  release();
  co_return;
}

bool SimPlatformNetwork::needs_restart() const {
  std::lock_guard lock(tables_->mutex);
  return tables_->network_needs_restart;
}

void SimPlatformNetwork::restart_network() {
  std::lock_guard lock(tables_->mutex);
  tables_->network_needs_restart = true;
}

std::map<ProtocolType, std::vector<SocketAddress>> SimPlatformNetwork::bound_addresses() const {
  std::lock_guard lock(tables_->mutex);
  return tables_->bound_addresses;
}

std::optional<uint16_t> SimPlatformNetwork::find_udp_port(const std::optional<SocketAddress>& local) const {
  std::lock_guard lock(tables_->mutex);
  if (tables_->udp_ports.empty()) return std::nullopt;
  if (local && local->address == address_)
    for (uint16_t p : tables_->udp_ports)
      if (p == local->port) return p;
  return tables_->udp_ports.front();
}

std::optional<SocketAddress> SimPlatformNetwork::lookup_preferred_local_address_by_key(ProtocolType protocol,
                                                                                       AddressType address_type) const {
  std::lock_guard lock(tables_->mutex);
  return find_preferred_local_address(tables_->preferred_local_addresses, protocol, address_type);
}

Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> SimPlatformNetwork::connect(
    std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) {
  using R = NetworkResult<ProtocolNetworkConnection>;
  auto nm = transports_->network_manager();
  const SocketAddress remote = dial_info.socket_address();
  if (nm->is_ip_addr_punished(remote.address)) co_return R::no_connection(make_error_code(TransportErrc::punished));
  if (dial_info.protocol_type() == ProtocolType::UDP) {
    log::error("net", "Should not 'connect' to UDP dialinfo");
    co_return R::service_unavailable("UDP dialinfo does not support 'connect'");
  }
  std::optional<uint16_t> local_port;
  if (local_address && local_address->address == address_) local_port = local_address->port;
  auto dialling = net_->connect_stream(host_, dial_info.protocol_type(), remote, timeout_ms, local_port);
  auto connected = co_await std::move(dialling);
  if (!connected) {
    auto outcome = network_result_from_io_error<ProtocolNetworkConnection>(connected.error());
    if (!outcome) co_return err(ErrorReport::from_io(outcome.error(), "io error in connect"));
    co_return std::move(*outcome);
  }
  co_return R::ok(ProtocolNetworkConnection::simulated(
      std::make_shared<SimConnection>(std::move(*connected), ConnectionDirection::Out)));
}

Awaitable<Result<NetworkResult<void>, ErrorReport>> SimPlatformNetwork::send_data_unbound_to_dial_info(
    DialInfo dial_info, SharedBytes data) {
  using R = NetworkResult<void>;
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(not_started_error(entered.error()));
  auto nm = transports_->network_manager();
  const std::size_t len = data ? data->size() : 0;
  const SocketAddress peer = dial_info.socket_address();
  if (nm->is_ip_addr_punished(peer.address)) co_return R::no_connection(make_error_code(TransportErrc::punished));
  if (dial_info.protocol_type() == ProtocolType::UDP) {
    if (len > kMaxMessageLen)
      co_return err(
          ErrorReport::from_io(make_error_code(TransportErrc::udp_message_too_large), "send message failure"));
    FreshSocket socket(net_, host_, nullptr);
    net_->send_datagram(host_, socket.port(), peer, bytes_of(data));
  } else {
    auto connecting = connect(std::nullopt, dial_info, internal_config().network.connection_initial_timeout_ms);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return err(connected.error().with_context("connect failure"));
    if (!connected->is_value()) co_return connected->template failure_as<void>();
    auto sent = co_await connected->value().send(bytes_of(data));
    if (!sent) co_return err(ErrorReport::from_io(sent.error(), "send failure"));
    if (!sent->is_value()) co_return *sent;
    (void)co_await connected->value().close();
  }
  nm->count_bytes_sent(peer.address, len);
  co_return R::ok();
}

Awaitable<Result<NetworkResult<Message>, ErrorReport>> SimPlatformNetwork::send_recv_data_unbound_to_dial_info(
    DialInfo dial_info, SharedBytes data, uint32_t timeout_ms) {
  using R = NetworkResult<Message>;
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(not_started_error(entered.error()));
  auto nm = transports_->network_manager();
  const std::size_t len = data ? data->size() : 0;
  const SocketAddress peer = dial_info.socket_address();
  if (nm->is_ip_addr_punished(peer.address)) co_return R::no_connection(make_error_code(TransportErrc::punished));

  if (dial_info.protocol_type() == ProtocolType::UDP) {
    if (len > kMaxMessageLen)
      co_return err(
          ErrorReport::from_io(make_error_code(TransportErrc::udp_message_too_large), "send message failure"));
    auto inbox = std::make_shared<ReplyInbox>();
    FreshSocket socket(net_, host_, inbox);
    net_->send_datagram(host_, socket.port(), peer, bytes_of(data));
    nm->count_bytes_sent(peer.address, len);
    // Only the dial info's own reply, or the end of the time, ends the wait.
    const auto deadline = TimerClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TimerClock::now()).count();
      if (left <= 0) co_return R::timeout();
      auto received = co_await timeout(static_cast<uint32_t>(left), next_datagram(inbox));
      if (!received) co_return R::timeout();
      nm->count_bytes_received(received->from.address, received->data.size());
      if (received->from != peer) continue;
      co_return R::ok(std::move(received->data));
    }
  }

  auto connecting = connect(std::nullopt, dial_info, internal_config().network.connection_initial_timeout_ms);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return err(connected.error().with_context("connect failure"));
  if (!connected->is_value()) co_return connected->template failure_as<Message>();
  const ProtocolNetworkConnection connection = std::move(connected->value());
  auto sent = co_await connection.send(bytes_of(data));
  if (!sent) co_return err(ErrorReport::from_io(sent.error(), "send failure"));
  if (!sent->is_value()) co_return sent->template failure_as<Message>();
  nm->count_bytes_sent(peer.address, len);
  auto reply = co_await receive_stream_reply(*nm, connection, peer, timeout_ms);
  (void)co_await connection.close();
  co_return reply;
}

Awaitable<std::optional<Result<SendDataToExistingFlowResult, ErrorReport>>> SimPlatformNetwork::send_on_udp_flow(
    const Flow& flow, const SharedBytes& data) {
  using R = SendDataToExistingFlowResult;
  auto port = find_udp_port(flow.local);
  if (!port) co_return std::nullopt;
  const SocketAddress remote = flow.remote.socket_address;
  if (transports_->network_manager()->is_ip_addr_punished(remote.address) || (data && data->size() > kMaxMessageLen))
    co_return R::handed_back(data);
  net_->send_datagram(host_, *port, remote, bytes_of(data));
  co_return R::sent_on(make_unique_flow(udp_flow(remote, own(*port))));
}

Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> SimPlatformNetwork::send_udp_to_dial_info(
    const DialInfo& dial_info, SharedBytes data) {
  using R = NetworkResult<UniqueFlow>;
  auto port = find_udp_port(get_preferred_local_address(dial_info));
  if (!port) co_return R::no_connection(make_error_code(TransportErrc::no_udp_handler));
  if (data && data->size() > kMaxMessageLen)
    co_return err(ErrorReport::from_io(make_error_code(TransportErrc::udp_message_too_large),
                                       "failed to send data to dial info"));
  const SocketAddress remote = dial_info.socket_address();
  if (transports_->network_manager()->is_ip_addr_punished(remote.address))
    co_return R::no_connection(make_error_code(TransportErrc::punished));
  net_->send_datagram(host_, *port, remote, bytes_of(data));
  co_return R::ok(make_unique_flow(udp_flow(remote, own(*port))));
}

Awaitable<Result<NetworkResult<void>, ErrorReport>> SimPlatformNetwork::send_udp_hole_punch(const DialInfo& dial_info) {
  using R = NetworkResult<void>;
  auto port = find_udp_port(get_preferred_local_address(dial_info));
  if (!port) co_return R::no_connection(make_error_code(TransportErrc::no_udp_handler));
  const SocketAddress remote = dial_info.socket_address();
  if (transports_->network_manager()->is_ip_addr_punished(remote.address))
    co_return R::no_connection(make_error_code(TransportErrc::punished));
  net_->send_datagram(host_, *port, remote, Message{}, kHolePunchTtl);
  co_return R::ok();
}

}  // namespace lumerk::sim
