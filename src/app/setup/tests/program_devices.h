// Two buddies' devices on the simulated network (six public cores; Ann on
// device 0, Ben on device 1), each device's received app messages going
// through the program's incoming callback (incoming_message_callback on the
// receive road) and its queue (program_incoming_queue); a hook
// records which follow-ups start, in order. The tests of the incoming
// callback and of what arrives through it derive from it.
#pragma once

#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/spawn.h"
#include "src/app/setup/network_callbacks.h"
#include "src/app/start/shell_callbacks.h"
#include "src/desktop_shell/main_thread.h"
#include "src/desktop_shell/shell_app.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/incoming_forwarder.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/contacts/outgoing_contact_requests.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/conversations/direct_conversation.h"
#include "src/secure_service/conversations/read_receipt_resend.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/conversations/retry_queue.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/contact_payloads.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/devices_on_sim.h"
#include "src/secure_service/trust/peer_trust.h"
#include "src/secure_service/trust/secure_proof.h"

namespace tarnwick_app::program_devices_testing {

using messenger::MessengerServiceState;
using messenger::NetworkService;
using messenger::SecureContext;
using messenger::SecureEvent;
using messenger::testing::DeviceWorldOptions;
using messenger::testing::IncomingForwarder;
using Bytes = std::vector<uint8_t>;

inline constexpr int64_t kGroup = 5150;

// When a device's callback was last handed a message, on the steady clock
// (its ticks) and on the simulated one.
struct LastArrival {
  std::atomic<int64_t> wall{0};
  std::atomic<lumerk::Timestamp> simulated{0};
};

// What one device's callback started, in order, and how many of its tasks
// have ended.
struct FollowUps {
  std::mutex mutex;
  std::vector<std::string> started;
  int running = 0;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(started, {});
  }
  bool idle() {
    std::lock_guard lock(mutex);
    return running == 0;
  }
};

// A real-time limit on a wait of a timed test, from make to destruction.
// The simulated clock stands still while a dispatch runs, so a wait on it
// (run_until) is held as long as a dispatch that hangs: past `limit` on
// the steady clock the test fails with `so_far()` (the stages so far) and
// the program ends, since the wait itself cannot be left.
class RealTimeLimit {
 public:
  RealTimeLimit(std::chrono::milliseconds limit, std::function<std::string()> so_far)
      : watch_([this, limit, so_far = std::move(so_far)] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, limit, [this] { return over_; })) return;
          ADD_FAILURE() << so_far() << ": not over within " << limit.count() << " ms on the steady clock";
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~RealTimeLimit() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    ended_.notify_all();
    watch_.join();
  }
  RealTimeLimit(const RealTimeLimit&) = delete;
  RealTimeLimit& operator=(const RealTimeLimit&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  std::thread watch_;
};

inline lumerk::Awaitable<void> counted(std::shared_ptr<FollowUps> seen, lumerk::Awaitable<void> task) {
  co_await std::move(task);
  std::lock_guard lock(seen->mutex);
  --seen->running;
}

// Records each follow-up as it starts and counts its task until it ends.
class CountingWatch final : public IncomingFollowUpWatch {
 public:
  explicit CountingWatch(std::shared_ptr<FollowUps> seen) : seen_(std::move(seen)) {}
  void starting(std::string_view name) override {
    std::lock_guard lock(seen_->mutex);
    seen_->started.emplace_back(name);
  }
  lumerk::Awaitable<void> task(std::string_view, lumerk::Awaitable<void> task) override {
    {
      std::lock_guard lock(seen_->mutex);
      ++seen_->running;
    }
    return counted(seen_, std::move(task));
  }

 private:
  std::shared_ptr<FollowUps> seen_;
};

// The shell's part without a shell: the attention request goes to
// `attention`, the nudge nowhere.
class AttentionOnly final : public IncomingShellPort {
 public:
  explicit AttentionOnly(std::function<void(std::string_view, int64_t)> attention) : attention_(std::move(attention)) {}
  void request_chat_attention(std::string_view kind, int64_t id) override { attention_(kind, id); }
  void nudge_conversation_windows(std::string_view, int64_t, bool) override {}

 private:
  std::function<void(std::string_view, int64_t)> attention_;
};

// The program's shell on a main loop of a test's own: a thread makes the
// shell (which marks that thread as the main thread) and runs the default
// main context until the loop is gone. The shell is never run, so it has
// no windows: what the program posts to it runs there and finds none.
class ShellLoop {
 public:
  ShellLoop() {
    std::promise<void> made;
    thread_ = std::thread([this, &made] {
      app_ = std::make_unique<desktop_shell::ShellApp>("com.tarnwick.test.busy-loop", desktop_shell::WebViewConfig{});
      made.set_value();
      while (!stop_.load()) g_main_context_iteration(nullptr, TRUE);
      app_.reset();
    });
    made.get_future().wait();
  }
  ~ShellLoop() {
    stop_.store(true);
    g_main_context_wakeup(nullptr);
    thread_.join();
  }
  desktop_shell::ShellApp& app() { return *app_; }

 private:
  std::atomic<bool> stop_{false};
  std::unique_ptr<desktop_shell::ShellApp> app_;
  std::thread thread_;
};

// The shell's loop, when a test runs one, as the first base of the
// fixture: it outlives the devices, whose callbacks may still post to the
// shell while they go.
struct WithShellLoop {
  std::unique_ptr<ShellLoop> shell_loop;
};

class ProgramDevicesOnSim : public WithShellLoop, public messenger::testing::DevicesOnSim {
 public:
  ProgramDevicesOnSim() : ProgramDevicesOnSim(DeviceWorldOptions{71, 2, 6}) {}
  explicit ProgramDevicesOnSim(DeviceWorldOptions options) : DevicesOnSim(std::move(options)) {}

  void start() {
    start_users({"Ann", "Ben"});
    if (HasFatalFailure()) return;
    befriend_both(0, 1);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < 2; ++i) {
      auto seen = std::make_shared<FollowUps>();
      std::shared_ptr<IncomingShellPort> port = shell ? shell_incoming_port(*shell)
                                                      : std::make_shared<AttentionOnly>(attention);
      NetworkServiceSlot slot = make_network_service_slot();
      slot->set(service(i));
      queues.push_back(program_incoming_queue(w.cores().runtime()));
      messenger::IncomingMessageCallback callback =
          incoming_message_callback(IncomingRoad{w.device(i).state, slot, std::move(port),
                                                 w.cores().runtime().executor(), std::make_shared<CountingWatch>(seen)},
                                    queues.back());
      follow_ups.push_back(seen);
      callbacks.push_back(callback);
      forwarders.push_back(std::make_unique<IncomingForwarder>(w, i, [callback, arrival = arrivals[i]](Bytes message) {
        arrival->wall = std::chrono::steady_clock::now().time_since_epoch().count();
        arrival->simulated = lumerk::raw_timestamp();
        (*callback)(std::move(message));
      }));
    }
  }

  // Ann's group kGroup, of which Ben is a member, on her device.
  void owns_group_with_ben() {
    const std::string old(messenger::trust_testing::kOld);
    sql(0, "INSERT INTO local_groups VALUES(?,?,'Band',?,'owner','',1,0,0,0,?,?,NULL)",
        {id(0), kGroup, id(0), old, old});
    for (std::size_t m = 0; m < 2; ++m)
      sql(0, "INSERT INTO local_group_members VALUES(?,?,?,?,?,?,1,?)",
          {id(0), kGroup, id(m), contexts[m].username,
           messenger::encode_base64(contexts[m].identity_keypair->public_key), std::string(m == 0 ? "owner" : "member"),
           old});
  }

  // Sends `event` sealed from device `from`'s identity to device `to`.
  void send(std::size_t from, std::size_t to, const SecureEvent& event) {
    auto sealed = messenger::encode_wire_envelope(contexts[from], contexts[to].identity_keypair->public_key, event);
    ASSERT_TRUE(sealed) << sealed.error();
    auto sent = w.run(service(from).send_app_message(*blobs[to], Bytes(sealed->begin(), sealed->end())));
    ASSERT_TRUE(sent) << sent.error();
  }
  // Messages device `i`'s incoming queue has handled so far.
  std::size_t handled(std::size_t i) { return queues[i]->finished(); }
  // Until device `i` has handled `n` more messages than `from` and its
  // follow-up tasks have ended.
  bool settled(std::size_t i, std::size_t from, std::size_t n) {
    return w.cores().run_until([&] { return handled(i) >= from + n && follow_ups[i]->idle(); }, 60'000);
  }

  std::array<std::shared_ptr<LastArrival>, 2> arrivals{std::make_shared<LastArrival>(),
                                                       std::make_shared<LastArrival>()};
  // What both devices' callbacks call for attention; set before start().
  std::function<void(std::string_view, int64_t)> attention = [](std::string_view, int64_t) {};
  // When set before start(), the devices' callbacks are the program's on
  // this shell (its attention request and nudge), in place of `attention`.
  desktop_shell::ShellApp* shell = nullptr;
  std::vector<std::shared_ptr<FollowUps>> follow_ups;
  std::vector<std::shared_ptr<messenger::IncomingQueue>> queues;
  std::vector<messenger::IncomingMessageCallback> callbacks;
  // Last: gone before the world.
  std::vector<std::unique_ptr<IncomingForwarder>> forwarders;
};

}  // namespace tarnwick_app::program_devices_testing
