// The owner side of a lone NetworkConnection: records what its processing
// task reports and answers the envelope routine.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "lumerk_core/network_manager/connections/network_connection.h"
#include "lumerk_tools/timer.h"

namespace lumerk::testing {

class TestHost final : public ConnectionProcessorHost {
 public:
  uint32_t connection_inactivity_timeout_ms() const override { return timeout_ms; }
  void touch_connection(NetworkConnectionId) override { ++touches; }
  void report_connection_finished(NetworkConnectionId id) override {
    std::lock_guard lock(mutex_);
    finished_.push_back(id);
  }
  bool is_ip_addr_punished(const Address& address) const override {
    std::lock_guard lock(mutex_);
    return punished_.contains(address);
  }
  void punish_ip_addr(const Address& address, PunishmentReason reason) override {
    std::lock_guard lock(mutex_);
    punished_.insert(address);
    reasons_.push_back(reason);
  }
  Awaitable<Result<bool, std::string>> on_recv_envelope(Message data, Flow) override {
    if (processing_ms > 0) {
      Timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(processing_ms));
      co_await t.async_wait(asio::use_awaitable);
    }
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(data));
    co_return true;
  }

  void punish(const Address& a) {
    std::lock_guard lock(mutex_);
    punished_.insert(a);
  }
  std::vector<NetworkConnectionId> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::vector<Message> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<PunishmentReason> reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

  uint32_t timeout_ms = 60000;
  // How long (on the timers' clock) each envelope takes to process.
  uint32_t processing_ms = 0;
  std::atomic<int> touches{0};

 private:
  mutable std::mutex mutex_;
  std::vector<NetworkConnectionId> finished_;
  std::set<Address> punished_;
  std::vector<PunishmentReason> reasons_;
  std::vector<Message> received_;
};

}  // namespace lumerk::testing
