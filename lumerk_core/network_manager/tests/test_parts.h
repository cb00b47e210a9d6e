// A recording platform network for the tests of the parts above it (the
// network manager's start, stop and tick, the address check), a node
// reference and the routing domains' flow assignment. Each call of the
// platform network is noted in one shared journal and logged at debug
// level under "test_net", so tests see its calls in order among the log
// lines of the real parts around it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
#include "lumerk_core/net_base/types/testing/network_node_ref_stub.h"
#include "lumerk_tools/log.h"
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
  std::set<RoutingDomain> detected_domains{RoutingDomain::PublicInternet};
  std::map<std::pair<ProtocolType, AddressType>, SocketAddress> listeners;
  bool accept_confirm = true;
  // Called at each platform tick, before it answers.
  std::function<void()> on_tick;
  // An unbound send waits this long before it answers, as a dial to a peer
  // that never answers would (cancelled, it ends at once); 0: it answers.
  uint32_t unbound_send_ms = 0;
  // Called when such a wait is cancelled, before the send ends.
  std::function<void()> on_unbound_send_cut;
};

class TestNet final : public StubPlatformNetwork {
 public:
  TestNet(std::shared_ptr<Journal> j, std::shared_ptr<PartsScript> s) : journal(std::move(j)), script(std::move(s)) {}
  Awaitable<Result<PlatformStartup, ErrorReport>> startup() override {
    note("net.startup");
    if (!script->net_startup) co_return err(ErrorReport(script->net_startup.error()));
    if (*script->net_startup == PlatformStartup::Started) started = true;
    co_return *script->net_startup;
  }
  bool is_started() const override { return started; }
  Awaitable<Result<void, ErrorReport>> tick() override {
    note("net.tick");
    if (script->on_tick) script->on_tick();
    if (!script->net_tick) co_return err(ErrorReport(script->net_tick.error()));
    co_return Result<void, ErrorReport>{};
  }
  Awaitable<void> cancel_tasks() override {
    note("net.cancel_tasks");
    co_return;
  }
  Awaitable<void> shutdown() override {
    note("net.shutdown");
    started = false;
    co_return;
  }
  std::set<RoutingDomain> routing_domain_detect_address_changes() const override { return script->detected_domains; }
  std::optional<SocketAddress> lookup_preferred_local_address_by_key(ProtocolType p, AddressType a) const override {
    auto it = script->listeners.find({p, a});
    if (it == script->listeners.end()) return std::nullopt;
    return it->second;
  }
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_unbound_to_dial_info(DialInfo, SharedBytes) override {
    note("net.send_unbound");
    if (script->unbound_send_ms != 0) {
      try {
        co_await sleep(script->unbound_send_ms);
      } catch (...) {
        if (script->on_unbound_send_cut) script->on_unbound_send_cut();
        throw;
      }
    }
    co_return NetworkResult<void>::ok();
  }
  bool routing_domain_request_confirm_dial_info(RoutingDomain) override {
    note("net.confirm_dial_info");
    return script->accept_confirm;
  }

  std::shared_ptr<Journal> journal;
  std::shared_ptr<PartsScript> script;
  std::atomic<bool> started{false};

 private:
  void note(const std::string& call) {
    log::debug("test_net", call);
    journal->add(call);
  }
};

// The platform network of each start of a manager under test: a fresh
// TestNet on the shared journal and script; the last one made is kept.
struct TestNetMaker {
  PlatformNetworkMaker maker() {
    return [this](RegistryHandle, PlatformNetworkRegistry) -> std::shared_ptr<PlatformNetwork> {
      log::debug("test_net", "net.new");
      journal->add("net.new");
      last_net = std::make_shared<TestNet>(journal, script);
      return last_net;
    };
  }
  std::shared_ptr<Journal> journal;
  std::shared_ptr<PartsScript> script;
  std::shared_ptr<TestNet> last_net;
};

class TestNodeRef final : public StubNetworkNodeRef {
 public:
  explicit TestNodeRef(std::shared_ptr<Journal> j, std::string name = "node")
      : journal(std::move(j)), name_(std::move(name)) {}
  void record_last_flow(const Flow& flow, Timestamp) override {
    journal->add("node.record_last_flow " + flow.to_string());
  }
  bool uses_this_node_as_relay(RoutingDomain) const override { return relays_through_us; }
  std::optional<NodeDialInfo> node_info_copy(RoutingDomain) const override { return info; }
  std::string to_string() const override { return name_; }

  std::shared_ptr<Journal> journal;
  bool relays_through_us = false;
  std::optional<NodeDialInfo> info;

 private:
  std::string name_;
};

}  // namespace lumerk::testing
