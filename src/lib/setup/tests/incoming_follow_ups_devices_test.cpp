// The program's incoming callback between two buddies' devices
// (program_devices.h). Real messages: a chat message to Ben while he is
// away (attention, away reply, acknowledgement), a transport proof (the
// proof response only), a refused message (nothing) and a member's leave
// request at the group's owner (the leave task only). And with a main loop
// held busy, as a window can hold the program's: the node goes on
// answering and storing, and the attention requests wait for the loop
// alone.
#include "src/lib/setup/tests/program_devices.h"

#include <numeric>
#include <span>

namespace tarnwick_app::program_devices_testing {
namespace {

class IncomingFollowUpsOnSim : public ProgramDevicesOnSim {};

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
  owns_group_with_ben();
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

// Ann sends Ben 200 messages, one after the other, each through the
// network and Ben's incoming queue until it is stored: no delivery takes
// more than three times the median of the simulated time (the network's
// own delays); the real times, which the machine's load moves, are shown
// beside, and the slowest ones' two stages: the network's (from the send
// to Ben's callback) and the dispatch's (from there until it is stored,
// while the simulated clock holds still; its commits wait on the disk's
// syncs). A measurement, under soak.
TEST_F(IncomingFollowUpsOnSim, DISABLED_TwoHundredDeliveriesInALine) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  std::vector<double> simulated, real;
  struct Stages {
    double network_ms, network_simulated_ms, dispatch_ms;
  };
  std::vector<Stages> stages;
  for (int n = 0; n < 200; ++n) {
    const std::size_t at_ben = handled(1);
    const auto began = std::chrono::steady_clock::now();
    const lumerk::Timestamp sim_began = lumerk::raw_timestamp();
    send(0, 1, messenger::new_message_event(contexts[0], "dm", user(1), "line " + std::to_string(n), std::nullopt));
    ASSERT_TRUE(w.cores().run_until([&] { return handled(1) >= at_ben + 1; }, 60'000, 10));
    simulated.push_back(static_cast<double>(lumerk::raw_timestamp() - sim_began) / 1000.0);
    real.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    const std::chrono::steady_clock::time_point arrived{std::chrono::steady_clock::duration(arrivals[1]->wall.load())};
    const double network = std::chrono::duration<double, std::milli>(arrived - began).count();
    stages.push_back(
        {network, static_cast<double>(arrivals[1]->simulated.load() - sim_began) / 1000.0, real.back() - network});
  }
  auto figures = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v[v.size() / 2], v[189], v.back()};
  };
  const auto sim = figures(simulated), wall = figures(real);
  const auto slowest = std::max_element(real.begin(), real.end()) - real.begin();
  std::cout << "200 deliveries, simulated: median " << sim[0] << " ms, 95th " << sim[1] << " ms, slowest " << sim[2]
            << " ms; real: median " << wall[0] << " ms, 95th " << wall[1] << " ms, slowest " << wall[2]
            << " ms (delivery " << slowest << ", " << wall[2] / wall[0] << " times the median)\n";
  std::vector<std::size_t> slowest_first(real.size());
  std::iota(slowest_first.begin(), slowest_first.end(), std::size_t{0});
  std::sort(slowest_first.begin(), slowest_first.end(), [&](std::size_t a, std::size_t b) { return real[a] > real[b]; });
  for (std::size_t i : std::span(slowest_first).first(3))
    std::cout << "delivery " << i << ": " << real[i] << " ms real = network " << stages[i].network_ms << " ms ("
              << stages[i].network_simulated_ms << " ms simulated) + dispatch " << stages[i].dispatch_ms << " ms\n";
  EXPECT_LE(sim[2], 3 * sim[0]);
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0"), 200);
}

}  // namespace
}  // namespace tarnwick_app::program_devices_testing
