// A device's incoming callback chosen by the test after the world was
// made: a task on the world's runtime looks every 20 ms of simulated time
// at what the device was handed and calls the callback on each message
// that arrived since the forwarder was made, in arrival order, on a runtime
// thread, as the service calls its incoming callback. The task ends at its
// first look after the forwarder is gone; the callback should hold what it
// uses by value (it may still run while the test ends).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/testing/device_world.h"

namespace messenger::testing {

class IncomingForwarder {
 public:
  using Callback = std::function<void(std::vector<uint8_t>)>;

  IncomingForwarder(DeviceWorld& world, std::size_t device, Callback callback) : shared_(std::make_shared<Shared>()) {
    shared_->seen = world.device(device).seen;
    shared_->callback = std::move(callback);
    shared_->next = shared_->seen->incoming_copies().size();
    lumerk::spawn_unjoined_on(world.cores().runtime().executor(), "incoming_forwarder", forward(shared_));
  }
  ~IncomingForwarder() { shared_->stop.store(true); }
  IncomingForwarder(const IncomingForwarder&) = delete;
  IncomingForwarder& operator=(const IncomingForwarder&) = delete;

  // Messages handed to the callback so far (each one's call has returned).
  std::size_t forwarded() const { return shared_->forwarded.load(); }

 private:
  struct Shared {
    std::shared_ptr<DeviceCallbacks> seen;
    Callback callback;
    std::size_t next = 0;
    std::atomic<std::size_t> forwarded{0};
    std::atomic<bool> stop{false};
  };

  static lumerk::Awaitable<void> forward(std::shared_ptr<Shared> shared) {
    while (!shared->stop.load()) {
      const std::vector<std::vector<uint8_t>> all = shared->seen->incoming_copies();
      for (; shared->next < all.size() && !shared->stop.load(); ++shared->next) {
        shared->callback(all[shared->next]);
        shared->forwarded.fetch_add(1);
      }
      co_await lumerk::sleep(20);
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace messenger::testing
