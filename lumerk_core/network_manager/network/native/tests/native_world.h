// A native network on this process's own loopback address, with the
// network manager and routing table doubles it reaches, and live peers of
// its own to send to: the world the platform-network contract and the
// native send tests run in.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/native/protocol/tests/transport_doubles.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::testing {

// The routing table as the platform network asks it: every address in
// `domain` unless listed otherwise, and a set of own socket addresses.
class TestPlatformRoutingTable final : public PlatformRoutingTable {
 public:
  std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const override {
    std::lock_guard lock(mutex_);
    auto it = domains_.find(address);
    return it == domains_.end() ? default_domain_ : it->second;
  }
  bool matches_own_socket_address(const SocketAddress& address) const override {
    std::lock_guard lock(mutex_);
    return own_.contains(address.to_canonical());
  }
  void set_domain(const Address& address, std::optional<RoutingDomain> domain) {
    std::lock_guard lock(mutex_);
    domains_[address] = domain;
  }
  void add_own(const SocketAddress& address) {
    std::lock_guard lock(mutex_);
    own_.insert(address.to_canonical());
  }

 private:
  mutable std::mutex mutex_;
  std::optional<RoutingDomain> default_domain_ = RoutingDomain::PublicInternet;
  std::map<Address, std::optional<RoutingDomain>> domains_;
  std::set<SocketAddress> own_;
};

inline LumerkConfig native_test_config(bool udp, bool tcp, bool ws,
                                       const std::string& listen = process_loopback_address(1) + ":0") {
  LumerkConfig c;
  // A gateway search would leave loopback.
  c.network.upnp = false;
  c.network.protocol.udp.enabled = udp;
  c.network.protocol.udp.listen_address = listen;
  c.network.protocol.tcp.listen = tcp;
  c.network.protocol.tcp.listen_address = listen;
  c.network.protocol.ws.listen = ws;
  c.network.protocol.ws.listen_address = listen;
  return c;
}

class NativeWorld {
  // First: it outlives every socket below.
  Runtime rt_;

 public:
  explicit NativeWorld(LumerkConfig config = native_test_config(true, true, true), bool start_now = true)
      : rt_(2),
        directory_(std::make_shared<ComponentDirectory>()),
        udp_peer_(rt_.executor(), asio::ip::udp::endpoint(asio::ip::make_address(process_loopback_address(2)), 0)),
        tcp_peer_(rt_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address(process_loopback_address(2)), 0)) {
    directory_->register_component<PlatformRoutingTable>(routing);
    directory_->register_component<PlatformRoutingDomains>(domains);
    PlatformNetworkRegistry registry;
    registry.directory = directory_;
    registry.config = std::make_shared<const LumerkConfig>(std::move(config));
    registry.log_key = "native-test";
    native =
        std::make_shared<NativeNetwork>(harness.registry, std::move(registry), fixed_interfaces(lan_host_interfaces()));
    if (start_now) start();
  }
  ~NativeWorld() { stop(); }

  void start() {
    auto started = rt_.block_on(native->startup());
    EXPECT_TRUE(started && *started == PlatformStartup::Started)
        << (started ? "bind retry" : started.error().to_string());
  }

  // What the contract asks of a world.
  std::shared_ptr<PlatformNetwork> net() const { return native; }
  template <class T>
  T run(Awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  void punish(const Address& address) { harness.network_manager->punish(address); }
  void add_own_socket_address(const SocketAddress& address) { routing->add_own(address); }
  SocketAddress peer(ProtocolType protocol) const {
    if (protocol == ProtocolType::UDP) return SocketAddress::from_endpoint(udp_peer_.local_endpoint());
    return SocketAddress::from_endpoint(tcp_peer_.local_endpoint());
  }
  // Drains what reached the peer sockets since the last call: loopback
  // delivers a datagram or completes a connection before the send or the
  // connect that made it returns.
  uint64_t peer_contacts(ProtocolType protocol) {
    error_code ec;
    if (protocol == ProtocolType::UDP) {
      udp_peer_.non_blocking(true, ec);
      std::array<uint8_t, 65536> buffer{};
      asio::ip::udp::endpoint from;
      while (!ec) {
        udp_peer_.receive_from(asio::buffer(buffer), from, 0, ec);
        if (!ec) ++udp_contacts_;
      }
      return udp_contacts_;
    }
    tcp_peer_.non_blocking(true, ec);
    while (!ec) {
      asio::ip::tcp::socket accepted = tcp_peer_.accept(ec);
      if (!ec) ++tcp_contacts_;
    }
    return tcp_contacts_;
  }
  void stop() { rt_.block_on(native->shutdown()); }

  Runtime& runtime() { return rt_; }
  // The first bound address of a protocol.
  SocketAddress bound(ProtocolType protocol) const { return native->bound_addresses().at(protocol).at(0); }

  TransportHarness harness;
  std::shared_ptr<TestPlatformRoutingTable> routing = std::make_shared<TestPlatformRoutingTable>();
  std::shared_ptr<RecordingRoutingDomains> domains = std::make_shared<RecordingRoutingDomains>();
  std::shared_ptr<NativeNetwork> native;

 private:
  ComponentDirectoryHandle directory_;
  asio::ip::udp::socket udp_peer_;
  asio::ip::tcp::acceptor tcp_peer_;
  uint64_t udp_contacts_ = 0;
  uint64_t tcp_contacts_ = 0;
};

}  // namespace lumerk::testing
