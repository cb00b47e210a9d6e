// The program's incoming callback between two buddies' devices
// (program_devices.h). Real messages: a chat message to Ben while he is
// away (attention, away reply, acknowledgement), a transport proof (the
// proof response only), a refused message (nothing) and a member's leave
// request at the group's owner (the leave task only). With a main loop
// held busy, as a window can hold the program's: the node goes on
// answering and storing, and the attention requests wait for the loop
// alone. And deliveries in a line, timed in real time.
#include "src/app/setup/tests/program_devices.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <future>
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
  const SecureEvent chat = messenger::new_message_event(contexts[0], "dm", id(1), "hello Ben", std::nullopt);
  ASSERT_TRUE(messenger::store_local_message(state(0), contexts[0], chat, id(1), true));
  ASSERT_TRUE(messenger::init_delivery_tracking(state(0), contexts[0], chat.wire_id, id(1)));
  sql(0, "UPDATE secure_delivery_receipts SET next_attempt_at=NULL", {});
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
  auto proved = w.run(messenger::desktop_run_secure_proof(w.device(0).state, service(0), id(1)));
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
  send(0, 1, messenger::new_message_event(contexts[0], "dm", id(1) + 1, "not for you", std::nullopt));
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
  EXPECT_EQ(count(0, "SELECT active FROM local_group_members WHERE group_id=? AND peer_user_id=?", {kGroup, id(1)}), 0);
}

// The main loop held busy for at least 5 s (a closure that takes the
// thread, as a window's long step would) while Ann sends Ben ten messages
// and pings his node, and while the network reports status texts: both
// devices' callbacks are the program's on the shell (its attention request
// and nudge), and the status texts go through the program's status
// callback from a runtime thread, as the service calls it. The pings are
// answered, the ten are stored with their ten attention requests made and
// the texts taken, all while the loop is still held; what they posted
// runs once it is free.
TEST_F(IncomingFollowUpsOnSim, ABusyMainLoopHoldsUpNeitherTheNodeNorTheMessages) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  shell_loop = std::make_unique<ShellLoop>();
  ShellLoop& loop = *shell_loop;
  shell = &loop.app();
  start();
  if (HasFatalFailure()) return;
  (void)follow_ups[1]->take();

  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false, over = false;
  } hold;
  loop.app().post_to_main([&hold] {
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

  // The status texts, each from a runtime thread.
  std::unique_ptr<desktop_shell::Tray> no_tray;
  const messenger::StatusTextCallback status = shell_status_callback(loop.app(), &no_tray);
  std::atomic<int> statuses_taken{0};
  for (const char* text : {"Lumerk: attaching", "Lumerk: ready"})
    boost::asio::post(w.cores().runtime().executor(), [status, text, &statuses_taken] {
      (*status)(text);
      ++statuses_taken;
    });

  const std::size_t at_ben = handled(1);
  lumerk::sim::testing::SimCore& ann_core = *w.device(0).core;
  lumerk::sim::testing::SimCore& ben_core = *w.device(1).core;
  auto ben = ann_core.routing_table()->lookup_node_ref(ben_core.node_id());
  ASSERT_TRUE(ben && *ben) << "Ann's node does not know Ben's";
  int answered = 0;
  for (int n = 0; n < 10; ++n) {
    send(0, 1, messenger::new_message_event(contexts[0], "dm", id(1), "busy " + std::to_string(n), std::nullopt));
    auto pinged = w.run(ann_core.rpc()->rpc_call_status(lumerk::Destination::direct(lumerk::FilteredNodeRef(**ben))));
    if (pinged && pinged->as_answer()) ++answered;
  }
  ASSERT_TRUE(w.cores().run_until([&] { return handled(1) >= at_ben + 10 && statuses_taken.load() == 2; }, 60'000))
      << handled(1) - at_ben << " of the ten handled, " << statuses_taken.load() << " of the two texts taken";
  const int64_t stored = count(1, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0");
  const std::vector<std::string> started = follow_ups[1]->take();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  bool still_held = false;
  {
    std::lock_guard lock(hold.mutex);
    still_held = !hold.over;
  }
  EXPECT_TRUE(still_held) << "the loop was free before the checks ended";
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(stored, 10);
  EXPECT_EQ(std::count(started.begin(), started.end(), "attention"), 10);
  std::cout << "ten messages, pings and two status texts with the main loop held: " << took << " s\n";

  {
    std::lock_guard lock(hold.mutex);
    hold.released = true;
    hold.changed.notify_all();
  }
  // The loop runs what was posted in order: a closure posted now runs
  // after the attention requests, nudges and texts.
  auto drained = std::make_shared<std::promise<void>>();
  loop.app().post_to_main([drained] { drained->set_value(); });
  EXPECT_EQ(drained->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the loop did not take what was posted while it was held";
}

// What a delivery may take on the steady clock, its send and its wait
// included; the run's median and its slowest at most. Loaded by the other
// tests of a run, this machine showed medians of 183-432 ms and a slowest
// of up to 1.2 s; a dispatch a second slower makes the median over 2 s.
constexpr std::chrono::milliseconds kDeliveryLimit{20'000};
constexpr double kDeliveryMedianCeilingMs = 1'000, kSlowestDeliveryCeilingMs = 5'000;
// The median dispatch against the median send and network of the same
// deliveries, at most.
constexpr double kDispatchToReference = 3;

// Ann sends Ben `n` messages, one after the other, each through the
// network and Ben's incoming queue until it is stored, timed on the steady
// clock: no delivery takes more than three times the run's median, the
// median and the slowest stay under their ceilings, the median dispatch
// stays within kDispatchToReference of the same deliveries' median send
// and network, and a delivery not over within kDeliveryLimit fails the run
// with its stages so far. The
// slowest ones' stages are shown: the send (sealed and handed to Ann's
// node), the network's (from there to Ben's callback; simulated time moves
// only as fast as the cores' work lets it) and the dispatch's (from the
// callback until it is stored, while the simulated clock holds still; its
// commits wait on the disk's syncs).
void deliveries_in_a_line(ProgramDevicesOnSim& t, int n) {
  std::vector<double> simulated, real;
  struct Stages {
    double send_ms, network_ms, network_simulated_ms, dispatch_ms;
  };
  std::vector<Stages> stages;
  for (int i = 0; i < n; ++i) {
    const std::size_t at_ben = t.handled(1);
    const auto began = std::chrono::steady_clock::now();
    const lumerk::Timestamp sim_began = lumerk::raw_timestamp();
    std::atomic<int64_t> sent_at{0};
    const std::function<std::string()> so_far = [&] {
      auto since = [&](int64_t ticks) {
        const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(ticks)};
        return fmt::format("{:.1f} ms", std::chrono::duration<double, std::milli>(at - began).count());
      };
      std::string text = fmt::format("delivery {} of {}: ", i, n);
      const int64_t sent = sent_at.load(), arrived = t.arrivals[1]->wall.load();
      if (sent == 0)
        text += "not sent yet";
      else if (arrived < began.time_since_epoch().count())
        text += "sent after " + since(sent) + ", not at Ben's callback yet";
      else
        text += "sent after " + since(sent) + ", at Ben's callback after " + since(arrived) + ", not stored yet";
      if (!real.empty()) {
        std::vector<double> before = real;
        std::sort(before.begin(), before.end());
        text += fmt::format("; the {} before it: median {:.1f} ms, slowest {:.1f} ms", before.size(),
                            before[before.size() / 2], before.back());
      }
      return text;
    };
    {
      const RealTimeLimit limit(kDeliveryLimit, so_far);
      t.send(0, 1,
             messenger::new_message_event(t.contexts[0], "dm", t.id(1), "line " + std::to_string(i), std::nullopt));
      sent_at = std::chrono::steady_clock::now().time_since_epoch().count();
      ASSERT_TRUE(t.w.cores().run_until([&] { return t.handled(1) >= at_ben + 1; }, 60'000, 10)) << so_far();
    }
    const std::chrono::steady_clock::time_point sent{std::chrono::steady_clock::duration(sent_at.load())};
    const auto stored = std::chrono::steady_clock::now();
    simulated.push_back(static_cast<double>(lumerk::raw_timestamp() - sim_began) / 1000.0);
    real.push_back(std::chrono::duration<double, std::milli>(stored - began).count());
    const std::chrono::steady_clock::time_point arrived{
        std::chrono::steady_clock::duration(t.arrivals[1]->wall.load())};
    stages.push_back({std::chrono::duration<double, std::milli>(sent - began).count(),
                      std::chrono::duration<double, std::milli>(arrived - sent).count(),
                      static_cast<double>(t.arrivals[1]->simulated.load() - sim_began) / 1000.0,
                      std::chrono::duration<double, std::milli>(stored - arrived).count()});
  }
  auto figures = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v[v.size() / 2], v[v.size() * 95 / 100], v.back()};
  };
  const auto sim = figures(simulated), wall = figures(real);
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::cout << n << " deliveries (load " << load[0] << "), real: median " << wall[0] << " ms, 95th " << wall[1]
            << " ms, slowest " << wall[2] << " ms (" << wall[2] / wall[0] << " times the median); simulated: median "
            << sim[0] << " ms, slowest " << sim[2] << " ms\n";
  auto stage_median = [&](double Stages::*stage) {
    std::vector<double> v;
    for (const Stages& s : stages) v.push_back(s.*stage);
    return figures(std::move(v))[0];
  };
  // The dispatch is judged against the send and network stages of the same
  // deliveries: a load that slows the run slows both, a dispatch that
  // works longer moves only its own.
  std::vector<double> send_and_network;
  for (const Stages& s : stages) send_and_network.push_back(s.send_ms + s.network_ms);
  const double dispatch = stage_median(&Stages::dispatch_ms), reference = figures(send_and_network)[0];
  std::cout << "median stages: send " << stage_median(&Stages::send_ms) << " ms, network "
            << stage_median(&Stages::network_ms) << " ms, dispatch " << dispatch << " ms (send and network "
            << reference << " ms)\n";
  std::vector<std::size_t> slowest_first(real.size());
  std::iota(slowest_first.begin(), slowest_first.end(), std::size_t{0});
  std::sort(slowest_first.begin(), slowest_first.end(),
            [&](std::size_t a, std::size_t b) { return real[a] > real[b]; });
  for (std::size_t i : std::span(slowest_first).first(3))
    std::cout << "delivery " << i << ": " << real[i] << " ms = send " << stages[i].send_ms << " ms + network "
              << stages[i].network_ms << " ms (" << stages[i].network_simulated_ms << " ms simulated) + dispatch "
              << stages[i].dispatch_ms << " ms\n";
  EXPECT_LE(wall[2], 3 * wall[0]) << "delivery " << slowest_first[0] << " took " << wall[2]
                                  << " ms, over three times the median of " << wall[0] << " ms";
  EXPECT_LE(dispatch, kDispatchToReference * reference)
      << "the median dispatch took " << dispatch << " ms, over " << kDispatchToReference
      << " times the median send and network of the same deliveries, " << reference << " ms";
  EXPECT_LE(wall[0], kDeliveryMedianCeilingMs)
      << "the median delivery took " << wall[0] << " ms, over " << kDeliveryMedianCeilingMs << " ms";
  EXPECT_LE(wall[2], kSlowestDeliveryCeilingMs)
      << "delivery " << slowest_first[0] << " took " << wall[2] << " ms, over " << kSlowestDeliveryCeilingMs << " ms";
  EXPECT_EQ(t.count(1, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0"), n);
}

// Timed against its own median: it runs in the default suite as
// incoming_road_timing, with the machine to itself (see src/app/CMakeLists.txt).
TEST_F(IncomingFollowUpsOnSim, DISABLED_AHundredAndTwentyDeliveriesInALineInRealTime) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  deliveries_in_a_line(*this, 120);
}

// The same for 200, under soak.
TEST_F(IncomingFollowUpsOnSim, DISABLED_TwoHundredDeliveriesInALine) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  deliveries_in_a_line(*this, 200);
}

}  // namespace
}  // namespace tarnwick_app::program_devices_testing
