// Recording stand-ins for the parts the network manager starts and stops and
// for the subsystems around it. Each call is noted in one shared journal, so
// tests see the order across parts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/network_manager/network/tests/platform_network_stub.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/types/testing/network_node_ref_stub.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::testing {

class Journal {
 public:
  void add(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  // Waits (up to 20 s) until `call` has been noted `n` times.
  bool wait_for(const std::string& call, std::size_t n = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// What the next parts made by the factory will do.
struct PartsScript {
  Result<PlatformStartup, std::string> net_startup = PlatformStartup::Started;
  Result<void, std::string> net_tick;
  Result<void, std::string> connections_startup;
  std::set<RoutingDomain> detected_domains{RoutingDomain::PublicInternet};
  std::map<std::pair<ProtocolType, AddressType>, SocketAddress> listeners;
  bool accept_confirm = true;
};

class TestNet final : public StubPlatformNetwork {
 public:
  TestNet(std::shared_ptr<Journal> j, std::shared_ptr<PartsScript> s) : journal(std::move(j)), script(std::move(s)) {}
  Awaitable<Result<PlatformStartup, ErrorReport>> startup() override {
    journal->add("net.startup");
    if (!script->net_startup) co_return err(ErrorReport(script->net_startup.error()));
    if (*script->net_startup == PlatformStartup::Started) started = true;
    co_return *script->net_startup;
  }
  bool is_started() const override { return started; }
  Awaitable<Result<void, ErrorReport>> tick() override {
    journal->add("net.tick");
    if (!script->net_tick) co_return err(ErrorReport(script->net_tick.error()));
    co_return Result<void, ErrorReport>{};
  }
  Awaitable<void> cancel_tasks() override {
    journal->add("net.cancel_tasks");
    co_return;
  }
  Awaitable<void> shutdown() override {
    journal->add("net.shutdown");
    started = false;
    co_return;
  }
  std::set<RoutingDomain> routing_domain_detect_address_changes() const override { return script->detected_domains; }
  std::optional<SocketAddress> lookup_preferred_local_address_by_key(ProtocolType p, AddressType a) const override {
    auto it = script->listeners.find({p, a});
    if (it == script->listeners.end()) return std::nullopt;
    return it->second;
  }
  bool routing_domain_request_confirm_dial_info(RoutingDomain) override {
    journal->add("net.confirm_dial_info");
    return script->accept_confirm;
  }

  std::shared_ptr<Journal> journal;
  std::shared_ptr<PartsScript> script;
  std::atomic<bool> started{false};
};

class TestConnections final : public ManagedConnectionManager {
 public:
  TestConnections(std::shared_ptr<Journal> j, std::shared_ptr<PartsScript> s) : journal(std::move(j)), script(std::move(s)) {}
  Awaitable<Result<void, std::string>> startup() override {
    journal->add("connections.startup");
    if (script->connections_startup) {
      if (auto guard = lock.startup()) std::move(*guard).success();
    }
    co_return script->connections_startup;
  }
  Awaitable<void> shutdown() override {
    journal->add("connections.shutdown");
    auto locking = lock.shutdown();
    if (auto guard = co_await std::move(locking)) std::move(*guard).success();
  }
  Result<StartupLockEnterGuard, StartupLockNotStartedError> enter() const override { return lock.enter(); }
  void add_relay_flow(const Flow& flow) override { journal->add("connections.add_relay_flow " + flow.to_string()); }
  std::shared_ptr<InboundConnectionSink> inbound_sink() override { return sink; }
  std::shared_ptr<StreamConnectionSends> stream_sends() override { return nullptr; }

  // Accepted connections are closed at once.
  class DroppingSink final : public InboundConnectionSink {
   public:
    const AddressLockTable& address_lock_table() const override { return locks; }
    Awaitable<void> accept_inbound_connection(ProtocolNetworkConnection, AddressLockGuard) override { co_return; }
    AddressLockTable locks;
  };

  std::shared_ptr<Journal> journal;
  std::shared_ptr<PartsScript> script;
  StartupLock lock;
  std::shared_ptr<DroppingSink> sink = std::make_shared<DroppingSink>();
};

class TestReceipts final : public ManagedReceiptManager {
 public:
  explicit TestReceipts(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  Awaitable<Result<void, std::string>> startup() override {
    journal->add("receipts.startup");
    co_return Result<void, std::string>{};
  }
  Awaitable<void> tick() override {
    journal->add("receipts.tick");
    co_return;
  }
  Awaitable<void> cancel_tasks() override {
    journal->add("receipts.cancel_tasks");
    co_return;
  }
  Awaitable<void> shutdown() override {
    journal->add("receipts.shutdown");
    co_return;
  }
  std::shared_ptr<Journal> journal;
};

class TestFactory final : public NetworkPartsFactory {
 public:
  TestFactory(std::shared_ptr<Journal> j, std::shared_ptr<PartsScript> s) : journal(std::move(j)), script(std::move(s)) {}
  NetworkManagerComponents new_components(const NetworkPartsContext& context) override {
    journal->add("parts.new " + std::to_string(context.concurrency) + " " + std::to_string(context.queue_size));
    last_context = context;
    last_net = std::make_shared<TestNet>(journal, script);
    last_connections = std::make_shared<TestConnections>(journal, script);
    NetworkManagerComponents parts;
    parts.net = last_net;
    parts.connection_manager = last_connections;
    parts.receipt_manager = std::make_shared<TestReceipts>(journal);
    // The real workers: nothing is queued for them to send.
    parts.relay_workers = std::make_shared<RelayWorkers>(nullptr, context.concurrency, context.queue_size);
    return parts;
  }

  std::shared_ptr<Journal> journal;
  std::shared_ptr<PartsScript> script;
  std::shared_ptr<TestNet> last_net;
  std::shared_ptr<TestConnections> last_connections;
  std::optional<NetworkPartsContext> last_context;
};

class TestNodeRef final : public StubNetworkNodeRef {
 public:
  explicit TestNodeRef(std::shared_ptr<Journal> j, std::string name = "node") : journal(std::move(j)), name_(std::move(name)) {}
  void record_last_flow(const Flow& flow, Timestamp) override { journal->add("node.record_last_flow " + flow.to_string()); }
  bool uses_this_node_as_relay(RoutingDomain) const override { return relays_through_us; }
  std::optional<NodeDialInfo> node_info_copy(RoutingDomain) const override { return info; }
  std::string to_string() const override { return name_; }

  std::shared_ptr<Journal> journal;
  bool relays_through_us = false;
  std::optional<NodeDialInfo> info;

 private:
  std::string name_;
};

class TestRoutingDomains final : public FlowRoutingDomains {
 public:
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow&) const override { return domain; }
  std::optional<RoutingDomain> domain = RoutingDomain::PublicInternet;
};

}  // namespace lumerk::testing
