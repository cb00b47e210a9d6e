// Stand-ins for what the attachment manager drives and reads: the three
// network layers (recording every call, with outcomes a test sets, and a
// stop a test can hold until it lets it go) and the
// routing table's health, estimate, latencies and excess count.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/attachment_manager/attachment_layers.h"
#include "lumerk_core/attachment_manager/attachment_level_calculator.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk::testing {

class FakeAttachmentLayers final : public AttachmentLayers {
 public:
  Awaitable<Result<StartupOutcome, ErrorReport>> network_manager_startup() override {
    Result<StartupOutcome, ErrorReport> outcome = StartupOutcome::Success;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("network manager startup");
      network_startup_times_.push_back(monotonic_timestamp());
      if (!network_outcomes_.empty()) {
        outcome = std::move(network_outcomes_.front());
        network_outcomes_.pop_front();
      }
    }
    co_return outcome;
  }
  Awaitable<void> network_manager_shutdown() override {
    record("network manager shutdown");
    co_await pass("network manager shutdown");
  }
  Awaitable<void> network_manager_stop_dial_info_confirmation() override {
    record("dial info confirmation stop");
    co_await pass("dial info confirmation stop");
  }
  Result<void, ErrorReport> rpc_processor_startup() override {
    record("rpc processor startup");
    std::lock_guard lock(mutex_);
    if (rpc_failure_) return err(ErrorReport(*rpc_failure_));
    return {};
  }
  Awaitable<void> rpc_processor_shutdown() override {
    record("rpc processor shutdown");
    co_await pass("rpc processor shutdown");
  }
  Awaitable<Result<void, ErrorReport>> routing_table_startup() override {
    record("routing table startup");
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      failure = table_failure_;
    }
    if (failure) co_return err(ErrorReport(*failure));
    co_return Result<void, ErrorReport>{};
  }
  Awaitable<void> routing_table_shutdown() override {
    record("routing table shutdown");
    co_await pass("routing table shutdown");
  }
  void send_network_update() override { record("network update"); }
  bool network_needs_restart() const override { return needs_restart.load(); }

  // The next network start-ups answer these, in order; then Success.
  void queue_network_outcome(Result<StartupOutcome, ErrorReport> outcome) {
    std::lock_guard lock(mutex_);
    network_outcomes_.push_back(std::move(outcome));
  }
  void fail_rpc(std::string message) {
    std::lock_guard lock(mutex_);
    rpc_failure_ = std::move(message);
  }
  void fail_table(std::string message) {
    std::lock_guard lock(mutex_);
    table_failure_ = std::move(message);
  }
  // The named stop, once called, waits until release.
  void hold(std::string call) {
    std::lock_guard lock(mutex_);
    held_ = std::move(call);
  }
  void release() { gate_.first.send(true); }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::vector<Timestamp> network_startup_times() const {
    std::lock_guard lock(mutex_);
    return network_startup_times_;
  }

  std::atomic<bool> needs_restart{false};

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Every stop suspends, more than once, as a real one does (the network
  // manager's awaits its tasks one after another): a stop handed a token
  // that already fired is cut short at its next wait instead of ending
  // unread.
  Awaitable<void> pass(std::string_view call) {
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      held = held_ == call;
    }
    if (held) {
      (void)co_await gate_.second.recv();
      co_return;
    }
    for (int wait = 0; wait < 2; ++wait) {
      auto yielding = yield_now();
      co_await std::move(yielding);
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Timestamp> network_startup_times_;
  std::deque<Result<StartupOutcome, ErrorReport>> network_outcomes_;
  std::optional<std::string> rpc_failure_;
  std::optional<std::string> table_failure_;
  std::optional<std::string> held_;
  std::pair<UnboundedSender<bool>, UnboundedReceiver<bool>> gate_ = unbounded_queue<bool>();
};

class FakeLevelSource final : public AttachmentLevelSource {
 public:
  SharedRoutingTableHealth health_snapshot() const override {
    std::lock_guard lock(mutex_);
    return health_;
  }
  uint64_t estimated_network_size(CryptoKind) const override { return estimate.load(); }
  std::vector<TimestampDuration> reliable_latencies(Timestamp) const override {
    std::lock_guard lock(mutex_);
    return latencies_;
  }
  uint64_t excess_entry_count() const override { return excess.load(); }

  // Entry counts by state, and the readiness of the two domains.
  void set_health(std::map<BucketEntryState, uint64_t> counts, bool public_internet_ready = false,
                  bool local_network_ready = false) {
    auto health = std::make_shared<RoutingTableHealth>();
    for (const auto& [state, n] : counts) health->entry_count += n;
    health->entry_count_by_state = std::move(counts);
    health->routing_domain_health[RoutingDomain::PublicInternet].outbound_ready = public_internet_ready;
    health->routing_domain_health[RoutingDomain::LocalNetwork].outbound_ready = local_network_ready;
    std::lock_guard lock(mutex_);
    health_ = std::move(health);
  }
  void set_latencies(std::vector<TimestampDuration> latencies) {
    std::lock_guard lock(mutex_);
    latencies_ = std::move(latencies);
  }

  std::atomic<uint64_t> estimate{0};
  std::atomic<uint64_t> excess{0};

 private:
  mutable std::mutex mutex_;
  SharedRoutingTableHealth health_ = std::make_shared<const RoutingTableHealth>();
  std::vector<TimestampDuration> latencies_;
};

}  // namespace lumerk::testing
