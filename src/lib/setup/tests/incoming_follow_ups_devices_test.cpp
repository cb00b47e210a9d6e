// The program's incoming callback between two buddies' devices on the
// simulated network (six public cores; Ann on device 0, Ben on device 1):
// each device's received app messages go through incoming_message_callback
// and its queue on the blocking pool, with the handlers the program
// installs (program_incoming_handlers), its follow-up hook recording what
// starts, in order. Real messages: a chat
// message to Ben while he is away (attention, away reply, acknowledgement),
// a transport proof (the proof response only), a refused message (nothing)
// and a member's leave request at the group's owner (the leave task only).
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/spawn.h"
#include "src/desktop_shell/main_thread.h"
#include "src/lib/setup/network_callbacks.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/incoming_forwarder.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/queries.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/messaging/chat_events.h"
#include "src/secure_service/messaging/local_history.h"
#include "src/secure_service/messaging/retry_queue.h"
#include "src/secure_service/messaging/secure_proof.h"

namespace tarnwick_app::incoming_follow_ups_testing {
namespace {

using messenger::MessengerServiceState;
using messenger::NetworkService;
using messenger::SecureContext;
using messenger::SecureEvent;
using messenger::testing::DeviceWorld;
using messenger::testing::DeviceWorldOptions;
using messenger::testing::IncomingForwarder;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kGroup = 5150;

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

lumerk::Awaitable<void> counted(std::shared_ptr<FollowUps> seen, lumerk::Awaitable<void> task) {
  co_await std::move(task);
  std::lock_guard lock(seen->mutex);
  --seen->running;
}

class IncomingFollowUpsOnSim : public ::testing::Test {
 public:
  void start() {
    messenger::trust_testing::start_users(w, blobs, {"Ann", "Ben"});
    if (HasFatalFailure()) return;
    messenger::trust_testing::befriend(w, 0, 1);
    messenger::trust_testing::befriend(w, 1, 0);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < 2; ++i) {
      contexts.push_back(state(i).context.get().value());
      auto connection = messenger::open_local_database(state(i).database_path);
      ASSERT_TRUE(connection) << connection.error();
      dbs[i] = std::move(*connection);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      auto seen = std::make_shared<FollowUps>();
      IncomingHandlers handlers = program_incoming_handlers(w.cores().runtime().executor(), attention);
      handlers.on_follow_up = [seen](std::string_view name) {
        std::lock_guard lock(seen->mutex);
        seen->started.emplace_back(name);
      };
      handlers.spawn = [seen, spawn = handlers.spawn](std::string_view name, lumerk::Awaitable<void> task) {
        {
          std::lock_guard lock(seen->mutex);
          ++seen->running;
        }
        spawn(name, counted(seen, std::move(task)));
      };
      NetworkServiceSlot slot = make_network_service_slot();
      slot->set(service(i));
      queues.push_back(messenger::IncomingQueue::make(w.cores().runtime().blocking_pool().get_executor()));
      messenger::IncomingMessageCallback callback =
          incoming_message_callback(std::move(handlers), w.device(i).state, slot, queues.back());
      follow_ups.push_back(seen);
      forwarders.push_back(
          std::make_unique<IncomingForwarder>(w, i, [callback](Bytes message) { (*callback)(std::move(message)); }));
    }
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  int64_t user(std::size_t i) { return contexts.at(i).user_id; }
  int64_t count(std::size_t i, const std::string& sql, const messenger::SqlValues& values = {}) {
    auto n = messenger::queries::query_integer(*dbs[i], sql, values);
    return n ? *n : -1;
  }
  void exec(std::size_t i, const std::string& sql, const messenger::SqlValues& values) {
    auto done = messenger::execute_cached(*dbs[i], sql, values);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << sql;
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

  // What both devices' callbacks call for attention; set before start().
  std::function<void(std::string_view, int64_t)> attention = [](std::string_view, int64_t) {};
  DeviceWorld w{DeviceWorldOptions{71, 2, 6}};
  std::vector<std::optional<Bytes>> blobs;
  std::vector<SecureContext> contexts;
  std::unique_ptr<messenger::Connection> dbs[2];
  std::vector<std::shared_ptr<FollowUps>> follow_ups;
  std::vector<std::shared_ptr<messenger::IncomingQueue>> queues;
  // Last: gone before the world.
  std::vector<std::unique_ptr<IncomingForwarder>> forwarders;
};

TEST_F(IncomingFollowUpsOnSim, RealMessagesStartTheirFollowUpsInTheCallbacksOrder) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  using Lines = std::vector<std::string>;

  // A chat message from Ann, handed over by her retry queue, while Ben is
  // away: attention, then the away reply, then the acknowledgement. Ann's
  // device stores the reply (attention, acknowledgement) and takes the
  // acknowledgement, which marks her message delivered.
  ASSERT_TRUE(messenger::update_presence_status(state(1), "away", "brb"));
  const SecureEvent chat = messenger::new_message_event(contexts[0], "dm", user(1), "hello Ben", std::nullopt);
  ASSERT_TRUE(messenger::store_local_message(state(0), contexts[0], chat, user(1), true));
  ASSERT_TRUE(messenger::init_delivery_tracking(state(0), contexts[0], chat.wire_id, user(1)));
  exec(0, "UPDATE secure_delivery_receipts SET next_attempt_at=NULL", {});
  std::size_t at_ben = handled(1), at_ann = handled(0);
  w.run(messenger::run_retry_cycle(w.device(0).state, service(0)));
  ASSERT_TRUE(settled(1, at_ben, 1));
  EXPECT_EQ(follow_ups[1]->take(), (Lines{"attention", "away_reply", "delivery_ack"}));
  ASSERT_TRUE(settled(0, at_ann, 2));
  EXPECT_EQ(follow_ups[0]->take(), (Lines{"attention", "delivery_ack"}));
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id=? AND delivered_at IS NOT NULL",
                  {chat.wire_id}),
            1);
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0"), 1);
  // Ben's device takes the acknowledgement of his reply: nothing follows.
  ASSERT_TRUE(settled(1, at_ben, 2));
  EXPECT_EQ(follow_ups[1]->take(), Lines{});
  ASSERT_TRUE(messenger::update_presence_status(state(1), "online", ""));

  // Ann's transport proof: Ben's device starts the proof response only;
  // Ann's takes the answer into the waiting proof, which passes.
  at_ben = handled(1);
  at_ann = handled(0);
  auto proved = w.run(messenger::desktop_run_secure_proof(w.device(0).state, service(0), user(1)));
  ASSERT_TRUE(proved) << proved.error();
  EXPECT_EQ(nlohmann::json::parse(*proved)["ok"], true) << *proved;
  ASSERT_TRUE(settled(1, at_ben, 1));
  EXPECT_EQ(follow_ups[1]->take(), Lines{"proof_response"});
  ASSERT_TRUE(settled(0, at_ann, 1));
  EXPECT_EQ(follow_ups[0]->take(), Lines{});

  // A message Ben's device refuses (addressed to another account): filed,
  // and nothing follows.
  at_ben = handled(1);
  const int64_t filed = count(1, "SELECT COUNT(*) FROM secure_quarantine");
  send(0, 1, messenger::new_message_event(contexts[0], "dm", user(1) + 1, "not for you", std::nullopt));
  ASSERT_TRUE(settled(1, at_ben, 1));
  EXPECT_EQ(follow_ups[1]->take(), Lines{});
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_quarantine"), filed + 1);

  // Ben asks to leave Ann's group: at her device, the owner's, the leave
  // task only (no acknowledgement), which marks him inactive.
  const std::string old(messenger::trust_testing::kOld);
  exec(0, "INSERT INTO local_groups VALUES(?,?,'Band',?,'owner','',1,0,0,0,?,?,NULL)",
       {user(0), kGroup, user(0), old, old});
  for (std::size_t m = 0; m < 2; ++m)
    exec(0, "INSERT INTO local_group_members VALUES(?,?,?,?,?,?,1,?)",
         {user(0), kGroup, user(m), contexts[m].username,
          messenger::encode_base64(contexts[m].identity_keypair->public_key), std::string(m == 0 ? "owner" : "member"),
          old});
  at_ann = handled(0);
  send(1, 0, messenger::new_group_event(contexts[1], "group_leave_request", kGroup, ""));
  ASSERT_TRUE(settled(0, at_ann, 1));
  EXPECT_EQ(follow_ups[0]->take(), Lines{"group_leave"});
  EXPECT_EQ(count(0, "SELECT active FROM local_group_members WHERE group_id=? AND peer_user_id=?", {kGroup, user(1)}),
            0);
}

// A main loop of the test's own: a thread, marked as the main thread, runs
// the default main context until the loop is gone; closures reach it
// through a MainQueue as the program's reach its window.
class MainLoop {
 public:
  MainLoop() {
    thread_ = std::thread([this] {
      desktop_shell::mark_main_thread();
      while (!stop_.load()) g_main_context_iteration(nullptr, TRUE);
    });
  }
  ~MainLoop() {
    queue->close();
    stop_.store(true);
    g_main_context_wakeup(nullptr);
    thread_.join();
  }
  std::shared_ptr<desktop_shell::MainQueue> queue = std::make_shared<desktop_shell::MainQueue>();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The main loop held busy for at least 5 s (a closure that takes the
// thread, as a window's long step would) while Ann sends Ben ten messages
// and pings his node: the pings are answered and the ten are stored while
// the loop is still held; the ten attention requests, posted, run once it
// is free.
TEST_F(IncomingFollowUpsOnSim, ABusyMainLoopHoldsUpNeitherTheNodeNorTheMessages) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  MainLoop loop;
  std::atomic<int> attended{0};
  attention = [queue = loop.queue, &attended](std::string_view, int64_t) {
    queue->post([&attended] { ++attended; });
  };
  start();
  if (HasFatalFailure()) return;

  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false, over = false;
  } hold;
  loop.queue->post([&hold] {
    std::unique_lock lock(hold.mutex);
    hold.holding = true;
    hold.changed.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    hold.changed.wait_until(lock, until, [] { return false; });
    hold.changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold.released; });
    hold.over = true;
  });
  {
    std::unique_lock lock(hold.mutex);
    ASSERT_TRUE(hold.changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold.holding; }));
  }
  const auto began = std::chrono::steady_clock::now();

  const std::size_t at_ben = handled(1);
  lumerk::sim::testing::SimCore& ann_core = *w.device(0).core;
  lumerk::sim::testing::SimCore& ben_core = *w.device(1).core;
  auto ben = ann_core.routing_table()->lookup_node_ref(ben_core.node_id());
  ASSERT_TRUE(ben && *ben) << "Ann's node does not know Ben's";
  int answered = 0;
  for (int n = 0; n < 10; ++n) {
    send(0, 1, messenger::new_message_event(contexts[0], "dm", user(1), "busy " + std::to_string(n), std::nullopt));
    auto status = w.run(ann_core.rpc()->rpc_call_status(lumerk::Destination::direct(lumerk::FilteredNodeRef(**ben))));
    if (status && status->as_answer()) ++answered;
  }
  ASSERT_TRUE(w.cores().run_until([&] { return handled(1) >= at_ben + 10; }, 60'000));
  const int64_t stored = count(1, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  bool still_held = false;
  {
    std::lock_guard lock(hold.mutex);
    still_held = !hold.over;
  }
  EXPECT_TRUE(still_held) << "the loop was free before the checks ended";
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(stored, 10);
  EXPECT_EQ(attended.load(), 0) << "an attention request ran while the loop was held";
  std::cout << "ten messages and pings with the main loop held: " << took << " s\n";

  {
    std::lock_guard lock(hold.mutex);
    hold.released = true;
    hold.changed.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (attended.load() < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(attended.load(), 10);
}

}  // namespace
}  // namespace tarnwick_app::incoming_follow_ups_testing
