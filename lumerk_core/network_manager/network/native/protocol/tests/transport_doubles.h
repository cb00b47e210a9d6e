// Stand-ins for the network manager and the connection manager in the
// transport tests: a punishment set, byte counters, a queue of received
// envelopes and a queue of accepted connections.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/blocking_queue.h"

namespace lumerk::testing {

class FakeConnectionManager final : public InboundConnectionSink {
 public:
  const AddressLockTable& address_lock_table() const override { return locks_; }
  Awaitable<void> accept_inbound_connection(ProtocolNetworkConnection connection, AddressLockGuard guard) override {
    (void)guard;
    accepted.push(std::move(connection));
    co_return;
  }
  BlockingQueue<ProtocolNetworkConnection> accepted;

 private:
  AddressLockTable locks_;
};

class FakeNetworkManager final : public NetworkManagerServices {
 public:
  bool is_ip_addr_punished(const Address& address) const override {
    std::lock_guard lock(mutex_);
    return punished_.contains(address);
  }
  void count_bytes_sent(const Address& address, uint64_t bytes) override {
    std::lock_guard lock(mutex_);
    auto& e = sent_[address];
    e.first += 1;
    e.second += bytes;
  }
  void count_bytes_received(const Address& address, uint64_t bytes) override {
    std::lock_guard lock(mutex_);
    received_bytes_[address] += bytes;
  }
  Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t> data, Flow flow) override {
    envelopes.push({std::move(data), std::move(flow)});
    co_return true;
  }
  std::shared_ptr<InboundConnectionSink> inbound_connection_sink() override { return connections; }
  std::shared_ptr<StreamConnectionSends> connection_sends() override { return stream_sends; }
  void report_local_address_change(const std::set<Address>& addresses) override {
    std::lock_guard lock(mutex_);
    local_address_reports_.push_back(addresses);
  }
  void report_routable_addresses_changed() override {
    std::lock_guard lock(mutex_);
    ++routable_address_reports_;
  }
  void set_enabled_framing_types(FramingTypeSet types) override {
    std::lock_guard lock(mutex_);
    framing_types_ = types;
  }
  void set_low_level_protocols(LowLevelProtocolTypeSet protocols) override {
    std::lock_guard lock(mutex_);
    low_level_protocols_ = protocols;
  }
  // What the network-state updates told this manager.
  std::vector<std::set<Address>> local_address_reports() const {
    std::lock_guard lock(mutex_);
    return local_address_reports_;
  }
  uint32_t routable_address_reports() const {
    std::lock_guard lock(mutex_);
    return routable_address_reports_;
  }
  std::optional<FramingTypeSet> framing_types() const {
    std::lock_guard lock(mutex_);
    return framing_types_;
  }
  std::optional<LowLevelProtocolTypeSet> low_level_protocols() const {
    std::lock_guard lock(mutex_);
    return low_level_protocols_;
  }

  void punish(const Address& a) {
    std::lock_guard lock(mutex_);
    punished_.insert(a);
  }
  // (number of sends recorded, bytes) for an address.
  std::pair<uint64_t, uint64_t> sent_to(const Address& a) const {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(a);
    return it == sent_.end() ? std::pair<uint64_t, uint64_t>{0, 0} : it->second;
  }
  uint64_t received_from(const Address& a) const {
    std::lock_guard lock(mutex_);
    auto it = received_bytes_.find(a);
    return it == received_bytes_.end() ? 0 : it->second;
  }

  std::shared_ptr<FakeConnectionManager> connections = std::make_shared<FakeConnectionManager>();
  // None: as a stopped connection manager, nothing is sent on streams.
  std::shared_ptr<StreamConnectionSends> stream_sends;
  BlockingQueue<std::pair<std::vector<uint8_t>, Flow>> envelopes;

 private:
  mutable std::mutex mutex_;
  std::set<Address> punished_;
  std::map<Address, std::pair<uint64_t, uint64_t>> sent_;
  std::map<Address, uint64_t> received_bytes_;
  std::vector<std::set<Address>> local_address_reports_;
  uint32_t routable_address_reports_ = 0;
  std::optional<FramingTypeSet> framing_types_;
  std::optional<LowLevelProtocolTypeSet> low_level_protocols_;
};

// A network manager double and the registry handle that reaches it.
struct TransportHarness {
  std::shared_ptr<FakeNetworkManager> network_manager = std::make_shared<FakeNetworkManager>();
  RegistryHandle registry = std::make_shared<const TransportRegistry>(network_manager);
};

// Whether a captured log line contains `text`.
inline bool logged(const log::CaptureSink& sink, std::string_view text) {
  for (const auto& r : sink.records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

inline SocketAddress loopback(uint16_t port) {
  return SocketAddress::from_endpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
}

inline std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace lumerk::testing
