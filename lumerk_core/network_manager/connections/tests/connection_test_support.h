// Small real pieces for the connection tests: loopback socket pairs behind
// protocol connections with a chosen flow, frames written and read on the
// peer's side, and doubles of the routing table, the platform network and
// the network manager.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/connections/connection_manager.h"
#include "lumerk_core/network_manager/network/tests/platform_network_stub.h"
#include "lumerk_core/routing_table/tests/routing_table_domains_double.h"
#include "lumerk_tools/async_peek_stream.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::testing {

// GCC 12 takes neither a co_await inside a gtest assertion nor braced lists
// inside coroutines: results go through a local, byte strings through bytes().
#define CO_EXPECT_TRUE(awaitable)                   \
  do {                                              \
    const bool co_expect_ok = co_await (awaitable); \
    EXPECT_TRUE(co_expect_ok) << #awaitable;        \
  } while (false)

inline std::vector<uint8_t> bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

inline Flow tcp_flow(std::string_view remote, std::optional<std::string_view> local = std::nullopt,
                     ProtocolType protocol = ProtocolType::TCP) {
  Flow f{PeerAddress{protocol, sa(remote)}, std::nullopt};
  if (local) f.local = sa(*local);
  return f;
}

// Waits, in real time, until `done` holds; false after `limit_ms`.
template <class Pred>
Awaitable<bool> eventually(Pred done, uint32_t limit_ms = 5000) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Lets real time pass (for "nothing happens" checks).
inline Awaitable<void> real_sleep(uint32_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

struct SocketPair {
  asio::ip::tcp::socket ours;
  asio::ip::tcp::socket theirs;
};

// Two connected loopback sockets (the kernel completes both ends at once).
inline SocketPair loopback_pair(Executor ex) {
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket ours(ex);
  ours.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket theirs = acceptor.accept();
  return {std::move(ours), std::move(theirs)};
}

// A framed-TCP protocol connection on `socket` that reports `flow`.
inline ProtocolNetworkConnection framed_connection(RegistryHandle registry, Flow flow, ConnectionDirection direction,
                                                   asio::ip::tcp::socket socket) {
  return ProtocolNetworkConnection::raw_tcp(
      RawTcpNetworkConnection(std::move(registry), std::move(flow), direction, AsyncPeekStream(std::move(socket))));
}

inline std::vector<uint8_t> frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {'L', 'M', static_cast<uint8_t>(payload.size() & 0xFF),
                            static_cast<uint8_t>(payload.size() >> 8)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline Awaitable<void> write_frame(asio::ip::tcp::socket& s, std::vector<uint8_t> payload) {
  auto bytes = frame(payload);
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

inline Awaitable<std::vector<uint8_t>> read_frame(asio::ip::tcp::socket& s) {
  std::array<uint8_t, 4> header{};
  co_await asio::async_read(s, asio::buffer(header), asio::use_awaitable);
  std::vector<uint8_t> payload(header[2] | (header[3] << 8));
  co_await asio::async_read(s, asio::buffer(payload), asio::use_awaitable);
  co_return payload;
}

// ---- doubles ----

// The routing table as the connection manager reads it: a real table whose
// own public-internet peer info lists the addresses a test makes its own,
// and whose relays (real entries) the test sets per domain.
class TestRouting {
 public:
  TestRouting() {
    RoutingTableDeps deps;
    deps.crypto = crypto;
    deps.own_peer_info = own_;
    deps.parts.domains = domains_;
    table = RoutingTable::create(std::move(deps));
    const KeyPair own = (*crypto->get(kCryptoKindLMK0))->generate_keypair();
    table->set_own_identity(
        NodeIdGroup::typed_group_from_value(NodeId(own.kind(), BareNodeId(own.value().key.bytes()))),
        PublicKeyGroup::typed_group_from_value(PublicKey(own.kind(), own.value().key)),
        SecretKeyGroup::typed_group_from_value(key_pair_secret(own)));
  }
  // The crypto component and the directory hold each other.
  ~TestRouting() { directory->release_all(); }
  TestRouting(const TestRouting&) = delete;
  TestRouting& operator=(const TestRouting&) = delete;

  // The address becomes a TCP dial info of our own public-internet peer info.
  void add_own(const SocketAddress& a) { own_->add(a); }
  // A new entry of the table, named after `name`'s bytes.
  std::shared_ptr<NodeRef> node(std::string_view name) const {
    std::vector<uint8_t> bytes(32, 0x5a);
    std::copy_n(name.begin(), std::min(name.size(), bytes.size()), bytes.begin());
    auto registered =
        table->register_node_ids(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(bytes))));
    EXPECT_TRUE(registered) << (registered ? "" : registered.error().to_string());
    return std::make_shared<NodeRef>(std::move(registered).value());
  }
  void set_relays(RoutingDomain d, std::vector<RelayDialInfos> r) {
    std::lock_guard lock(domains_->relay_mutex);
    domains_->relay_dial_info_lists[d] = std::move(r);
  }

  ComponentDirectoryHandle directory = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(directory);
  std::shared_ptr<RoutingTable> table;

 private:
  class OwnAddresses final : public OwnPeerInfoSource {
   public:
    SharedPeerInfo own_peer_info(RoutingDomain domain) const override {
      std::lock_guard lock(mutex_);
      return domain == RoutingDomain::PublicInternet ? peer_info_ : nullptr;
    }
    void add(const SocketAddress& a) {
      std::lock_guard lock(mutex_);
      details_.push_back(DialInfoDetail{DialInfoClass::Direct, DialInfo::tcp(a)});
      NodeInfo info = NodeInfo::create(raw_timestamp(), {{'E', 'N', 'V', '0'}}, {}, {}, ProtocolTypeSet::all(),
                                       AddressTypeSet::all(), details_, {});
      peer_info_ = std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup{}, std::move(info),
                                                    std::vector<uint8_t>{}, std::vector<Signature>{});
    }

   private:
    mutable std::mutex mutex_;
    std::vector<DialInfoDetail> details_;
    SharedPeerInfo peer_info_;
  };
  std::shared_ptr<OwnAddresses> own_ = std::make_shared<OwnAddresses>();
  std::shared_ptr<RoutingTableDomainsDouble> domains_ = std::make_shared<RoutingTableDomainsDouble>();
};

// A new entry of one table shared by the tests that need a node without
// caring about the table.
inline std::shared_ptr<NodeRef> test_node(std::string_view name) {
  static TestRouting routing;
  return routing.node(name);
}

// What the entry recorded of its protected connections' drops.
inline std::size_t protected_drop_count(const NodeRef& node) {
  return node.operate(
      [](const BucketEntryInner& e) { return e.protected_drop_span_accounting().rolling_latencies.size(); });
}
// The entry's failed sends on one transport.
inline uint32_t failed_send_count(const NodeRef& node, ProtocolType protocol, AddressType address_type) {
  return node.operate([&](const BucketEntryInner& e) {
    const auto& stats = e.per_transport_stats();
    auto it = stats.find(TransportKey{protocol, address_type});
    return it == stats.end() ? 0u : it->second.failed_to_send;
  });
}

// The network manager's envelope routine and counters.
class TestNetworkManager final : public NetworkManagerServices {
 public:
  explicit TestNetworkManager(std::shared_ptr<AddressFilter> filter) : filter_(std::move(filter)) {}
  bool is_ip_addr_punished(const Address& address) const override { return filter_->is_ip_addr_punished(address); }
  void count_bytes_sent(const Address&, uint64_t bytes) override { bytes_sent += bytes; }
  void count_bytes_received(const Address&, uint64_t bytes) override { bytes_received += bytes; }
  Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t> data, Flow flow) override {
    {
      std::lock_guard lock(mutex_);
      received_.push_back({std::move(data), std::move(flow)});
    }
    co_return true;
  }
  std::shared_ptr<InboundConnectionSink> inbound_connection_sink() override { return sink.lock(); }
  std::shared_ptr<StreamConnectionSends> connection_sends() override { return nullptr; }

  std::vector<std::pair<std::vector<uint8_t>, Flow>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> bytes_received{0};
  std::weak_ptr<InboundConnectionSink> sink;

 private:
  std::shared_ptr<AddressFilter> filter_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::vector<uint8_t>, Flow>> received_;
};

// Dials through the real outbound connect and counts what it was asked.
class TestPlatformNetwork final : public StubPlatformNetwork {
 public:
  explicit TestPlatformNetwork(RegistryHandle registry) : registry_(std::move(registry)) {}
  Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> connect(std::optional<SocketAddress> local,
                                                                                   DialInfo dial_info,
                                                                                   uint32_t timeout_ms) override {
    ++connects;
    // A dial that hangs far past any time-out, until it is cancelled.
    if (hold_connects) co_await sleep(60'000);
    // Refused as a dial from the listening port is when the remote dialled
    // us at the same moment and its stream holds the address pair.
    if (crossed_dials)
      co_return NetworkResult<ProtocolNetworkConnection>::already_exists(
          make_error_code(boost::system::errc::address_not_available));
    co_return co_await ProtocolNetworkConnection::connect(registry_, local, std::move(dial_info), timeout_ms);
  }
  // Asked by every call that entered the manager, before its address lock.
  std::optional<SocketAddress> get_preferred_local_address(const DialInfo&) const override {
    ++local_address_asks;
    return preferred_local;
  }
  bool routing_domain_request_confirm_dial_info(RoutingDomain domain) override {
    if (domain == RoutingDomain::PublicInternet) ++confirm_requests;
    return true;
  }

  std::atomic<int> connects{0};
  std::atomic<int> confirm_requests{0};
  std::atomic<bool> hold_connects{false};
  std::atomic<bool> crossed_dials{false};
  mutable std::atomic<int> local_address_asks{0};
  // Set before the calls that ask for it.
  std::optional<SocketAddress> preferred_local;

 private:
  RegistryHandle registry_;
};

}  // namespace lumerk::testing
