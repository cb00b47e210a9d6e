// The reliability pings between whole cores on the simulated network: ten
// cores that know each other, each asking every peer for its status on
// the entry-state schedule, and one peer the network silences going Dead
// in every other table and asked no more.
//
// The cores have no tick tasks yet to run their routing domains' ping
// validators every second: the test calls each core's public internet
// validator routine once per simulated second in their stead, core i at
// (i + 1) * 80 ms into the second. That offset tells a core's questions
// from its answers on the router's trace: a core's questions go out at
// its own tick, its answers when another core's question arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/ping_validations.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/timer.h"

namespace lumerk::sim::ping_schedule_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

constexpr std::size_t kCoreCount = 10;
constexpr int64_t kSecondUs = 1'000'000;
constexpr int64_t kTickOffsetUs = 80'000;
// A core's questions of one tick leave within this of its tick.
constexpr int64_t kQuestionWindowUs = 40'000;

// The router's clock, as its trace reads it.
int64_t sim_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(TimerClock::now().time_since_epoch()).count();
}

// Ten public cores that know each other, ticked once a second.
struct PingWorld {
  SimCores cores{68};
  std::vector<std::unique_ptr<PublicInternetPingValidator>> validators;
  std::map<Address, std::size_t> core_at;
  int64_t start_us = 0;
  bool ready = false;

  PingWorld() {
    for (std::size_t i = 0; i < kCoreCount; ++i) {
      if (!cores.add_core()) return;
      validators.push_back(std::make_unique<PublicInternetPingValidator>(no_outbound_watch_destinations()));
    }
    if (!cores.attach_all()) return;
    for (std::size_t i = 0; i < kCoreCount; ++i) core_at.emplace(cores.net().address_of(cores.core(i).host()), i);
    cores.introduce_all();
    cores.net().clear_trace();
    start_us = sim_now_us();
    ready = true;
  }

  // Runs `seconds` simulated seconds of ticks.
  void tick_for(int seconds) {
    cores.run([this, seconds]() -> Awaitable<void> {
      for (int s = 0; s < seconds; ++s) {
        for (std::size_t i = 0; i < kCoreCount; ++i) {
          co_await lumerk::sleep(kTickOffsetUs / 1000);
          SimCore& core = cores.core(i);
          auto passed = validators[i]->ping_validator_task_routine(*core.routing_table(), *core.public_internet(),
                                                                  raw_timestamp());
          EXPECT_TRUE(passed) << core.name() << ": " << passed.error().to_string();
        }
        co_await lumerk::sleep((kSecondUs - static_cast<int64_t>(kCoreCount) * kTickOffsetUs) / 1000);
      }
    }());
  }

  // The seconds (from the start, counted from 0) at which core `asker`
  // sent `peer` questions, by the router's trace: what left the asker for
  // the peer within the window after the asker's own tick. Traffic over a
  // cut link counts: the asker sent it.
  std::vector<int64_t> questions(std::size_t asker, std::size_t peer) {
    std::vector<int64_t> seconds;
    const Address from = cores.net().address_of(cores.core(asker).host());
    const Address to = cores.net().address_of(cores.core(peer).host());
    const int64_t tick_at = static_cast<int64_t>(asker + 1) * kTickOffsetUs;
    for (const TraceEntry& e : cores.net().trace()) {
      if (e.from.address != from || e.to.address != to || e.kind == TraceKind::Duplicated) continue;
      const int64_t since = e.at_us - start_us;
      const int64_t into_second = since % kSecondUs;
      if (into_second < tick_at || into_second >= tick_at + kQuestionWindowUs) continue;
      const int64_t second = since / kSecondUs;
      if (seconds.empty() || seconds.back() != second) seconds.push_back(second);
    }
    return seconds;
  }

  BucketEntryState state_of(std::size_t asker, std::size_t peer) {
    const NodeRef ref =
        cores.core(asker).routing_table()->lookup_node_ref(cores.core(peer).node_id()).value().value();
    return ref.operate([](const BucketEntryInner& e) { return e.state(raw_timestamp()); });
  }

  // Cuts every link to and from the core.
  void silence(std::size_t silenced) {
    for (std::size_t i = 0; i < kCoreCount; ++i)
      if (i != silenced) {
        cores.net().cut(cores.core(i).host(), cores.core(silenced).host());
        cores.net().cut(cores.core(silenced).host(), cores.core(i).host());
      }
  }
};

std::string seconds_text(const std::vector<int64_t>& seconds) {
  std::string out;
  for (int64_t s : seconds) out += (out.empty() ? "" : " ") + std::to_string(s);
  return out;
}

TEST(PingScheduleOnSim, EachPeerIsAskedOnTheEntrySchedulesAndASilencedOneUntilItIsDead) {
  PingWorld w;
  ASSERT_TRUE(w.ready);
  constexpr std::size_t kSilenced = kCoreCount - 1;

  // The first 100 s: every core asks every peer at once, then every 5 s
  // while it is Unreliable, then Reliable: quiet for the first 65 s of
  // steady answers, then at doubling intervals.
  w.tick_for(100);
  for (std::size_t a = 0; a < kCoreCount; ++a)
    for (std::size_t p = 0; p < kCoreCount; ++p)
      if (a != p) EXPECT_EQ(w.state_of(a, p), BucketEntryState::Reliable) << a << " -> " << p;

  // The last core falls silent; the others run on to 340 s.
  w.silence(kSilenced);
  w.tick_for(240);
  const std::vector<int64_t> schedule{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 65, 75, 95, 135, 215, 335};
  for (std::size_t a = 0; a < kSilenced; ++a) {
    for (std::size_t p = 0; p < kSilenced; ++p)
      if (a != p) EXPECT_EQ(seconds_text(w.questions(a, p)), seconds_text(schedule)) << a << " -> " << p;

    // The silenced peer: asked on the schedule up to its next ping at
    // 135 s, then every second while its questions are lost, until a
    // minute of them makes it Dead; asked no more after that.
    EXPECT_EQ(w.state_of(a, kSilenced), BucketEntryState::Dead) << a;
    const std::vector<int64_t> asked = w.questions(a, kSilenced);
    ASSERT_FALSE(asked.empty());
    const std::vector<int64_t> before_silence(asked.begin(),
                                              std::find_if(asked.begin(), asked.end(), [](int64_t s) { return s >= 100; }));
    EXPECT_EQ(seconds_text(before_silence), seconds_text({schedule.begin(), schedule.begin() + 15})) << a;
    EXPECT_GT(asked.size(), before_silence.size() + 1) << seconds_text(asked);
    EXPECT_LT(asked.back(), 300) << seconds_text(asked);
  }
}

}  // namespace
}  // namespace lumerk::sim::ping_schedule_sim_test
