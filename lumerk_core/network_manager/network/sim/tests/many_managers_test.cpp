// Network managers on the simulated network. Twenty: ten public, ten behind
// NATs of every type, over lossy links that also duplicate datagrams; every
// node sends envelopes to every public node over UDP and over TCP, at the
// start and again after ten simulated minutes. Two: dialling each other
// over TCP at the same moment; one whose dial hangs while its network stops.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>

#include "lumerk_core/network_manager/network/sim/tests/sim_harness.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::sim::many_managers_test {
namespace {

using testing::SimHarness;
using testing::SimManagedNode;

constexpr ProtocolType kProtocols[] = {ProtocolType::UDP, ProtocolType::TCP};
constexpr NatType kNatTypes[] = {NatType::FullCone, NatType::AddressRestricted, NatType::PortRestricted,
                                 NatType::Symmetric};

std::string body_text(const SimManagedNode& from, const SimManagedNode& to, ProtocolType p, int round) {
  return fmt::format("{} to {} over {} in round {}", from.name, to.name, to_string(p), round);
}

FilteredNetworkNodeRef target_of(SimManagedNode& from, const SimManagedNode& to) {
  return FilteredNetworkNodeRef{from.routing->add(to.id()), std::nullopt, std::nullopt, std::nullopt,
                                Sequencing::PreferUnordered};
}

Awaitable<void> send_round(std::vector<SimManagedNode*> senders, std::vector<SimManagedNode*> publics, int round,
                           std::size_t& refused) {
  for (SimManagedNode* from : senders) {
    for (SimManagedNode* to : publics) {
      if (from == to) continue;
      for (ProtocolType p : kProtocols) {
        const SocketAddress at = to->listener(p).value();
        const DialInfo dial = p == ProtocolType::UDP ? DialInfo::udp(at) : DialInfo::tcp(at);
        const std::string text = body_text(*from, *to, p, round);
        auto sending =
            from->nm->send_envelope(target_of(*from, *to), dial, std::vector<uint8_t>(text.begin(), text.end()));
        auto sent = co_await std::move(sending);
        if (!sent || !sent->network_result.is_value()) ++refused;
      }
    }
  }
}

TEST(ManyManagersTest, TwentyManagersOverLossyDuplicatingLinks) {
  const auto real_start = std::chrono::steady_clock::now();
  SimHarness h(2026);
  LinkParams lossy;
  lossy.latency = std::chrono::milliseconds(20);
  lossy.jitter = std::chrono::milliseconds(10);
  lossy.loss = 0.05;
  lossy.duplication = 0.05;
  h.net().set_default_link(lossy);

  std::vector<SimManagedNode*> publics, everyone;
  for (int i = 0; i < 10; ++i) publics.push_back(&h.add_node(fmt::format("P{}", i), h.net().add_public_host()));
  everyone = publics;
  for (int i = 0; i < 10; ++i)
    everyone.push_back(&h.add_node(fmt::format("N{}", i), h.net().add_host_behind(kNatTypes[i % 4])));
  for (SimManagedNode* n : everyone) {
    auto started = h.run(n->nm->startup());
    ASSERT_TRUE(started && *started == PlatformStartup::Started) << n->name;
  }

  std::size_t refused = 0;
  const auto sim_start = TimerClock::now();
  h.run([&]() -> Awaitable<void> {
    co_await send_round(everyone, publics, 0, refused);
    co_await sleep(10 * 60 * 1000);
    co_await send_round(everyone, publics, 1, refused);
    co_await sleep(5000);
  }());
  const auto simulated = TimerClock::now() - sim_start;
  EXPECT_EQ(refused, 0u);

  // What each public node's RPC stand-in got: nothing twice, every TCP
  // envelope, and the UDP ones the links did not lose.
  std::map<std::string, int> seen;
  for (SimManagedNode* to : publics)
    while (auto got = to->rpc->next(std::chrono::milliseconds(0)))
      ++seen[std::string(got->body.begin(), got->body.end())];
  std::size_t udp = 0, tcp = 0, udp_sent = 0;
  for (int round = 0; round < 2; ++round)
    for (SimManagedNode* from : everyone)
      for (SimManagedNode* to : publics) {
        if (from == to) continue;
        const auto t = seen.find(body_text(*from, *to, ProtocolType::TCP, round));
        tcp += t != seen.end() ? 1 : 0;
        const auto u = seen.find(body_text(*from, *to, ProtocolType::UDP, round));
        udp += u != seen.end() ? 1 : 0;
        ++udp_sent;
      }
  for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text << " arrived " << n << " times";
  EXPECT_EQ(tcp, udp_sent) << "every TCP envelope arrives";
  EXPECT_GT(udp, udp_sent * 85 / 100) << "about 5 % of the UDP envelopes are lost";
  EXPECT_LT(udp, udp_sent);

  // The links did lose and duplicate datagrams.
  std::map<TraceKind, std::size_t> kinds;
  for (const auto& t : h.net().trace()) ++kinds[t.kind];
  EXPECT_GT(kinds[TraceKind::Lost], 0u);
  EXPECT_GT(kinds[TraceKind::Duplicated], 0u);

  EXPECT_GE(simulated, std::chrono::minutes(10));
  const auto real = std::chrono::steady_clock::now() - real_start;
  EXPECT_LT(real, std::chrono::seconds(120)) << "ten simulated minutes in seconds of real time";
  std::cout << "ten simulated minutes of twenty managers took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(real).count() << " ms of real time\n";
}

// Two nodes that send to each other over TCP at the same moment dial from
// their listening ports to each other's: both dials are for one address
// pair, which carries one stream, so the dial that comes second is refused.
// Its sender then uses the stream the other node opened, once that stream
// is registered: both envelopes go, over one connection on each side.
TEST(ManyManagersTest, TwoNodesDiallingEachOtherAtOnceShareOneStream) {
  LinkParams jittered;
  jittered.latency = std::chrono::milliseconds(20);
  jittered.jitter = std::chrono::milliseconds(10);
  struct Case {
    const char* name;
    LinkParams link;
    uint64_t seed;
  };
  // Without jitter both dials arrive in the same instant.
  const Case cases[] = {{"fixed delay", LinkParams{}, 1},
                        {"jitter, seed 1", jittered, 1},
                        {"jitter, seed 2", jittered, 2},
                        {"jitter, seed 3", jittered, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHarness h(c.seed);
    h.net().set_default_link(c.link);
    SimManagedNode& a = h.add_node("A", h.net().add_public_host());
    SimManagedNode& b = h.add_node("B", h.net().add_public_host());
    for (SimManagedNode* n : {&a, &b}) {
      auto started = h.run(n->nm->startup());
      ASSERT_TRUE(started && *started == PlatformStartup::Started) << n->name;
    }
    const auto send_tcp = [](SimManagedNode& from, SimManagedNode& to) {
      const std::string text = body_text(from, to, ProtocolType::TCP, 0);
      return from.nm->send_envelope(target_of(from, to), DialInfo::tcp(to.listener(ProtocolType::TCP).value()),
                                    std::vector<uint8_t>(text.begin(), text.end()));
    };
    const auto outcome = [](const Result<SendDataResult, ErrorReport>& sent) {
      return sent ? sent->network_result.to_string() : sent.error().to_string();
    };
    // Checked inside the run: outside it simulated time runs on, and the
    // idle connections would soon time out. (The run's own thread does not
    // see the trace above, so each message names the case.)
    h.run([&]() -> Awaitable<void> {
      auto from_a = spawn("A sends to B", send_tcp(a, b));
      auto from_b = spawn("B sends to A", send_tcp(b, a));
      auto sent_a = co_await from_a.join();
      auto sent_b = co_await from_b.join();
      EXPECT_TRUE(sent_a && sent_a->network_result.is_value()) << c.name << ", A: " << outcome(sent_a);
      EXPECT_TRUE(sent_b && sent_b->network_result.is_value()) << c.name << ", B: " << outcome(sent_b);
      co_await sleep(1000);
      std::size_t pair_in_use = 0;
      for (const auto& t : h.net().trace()) pair_in_use += t.kind == TraceKind::PairInUse ? 1 : 0;
      EXPECT_EQ(pair_in_use, 1u) << c.name << ": the dials did not cross";
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        const auto got = to->rpc->next(std::chrono::milliseconds(0));
        EXPECT_TRUE(got) << c.name << ": " << to->name << " got nothing";
        if (got)
          EXPECT_EQ(std::string(got->body.begin(), got->body.end()), body_text(*from, *to, ProtocolType::TCP, 0))
              << c.name;
        EXPECT_EQ(to->nm->connection_manager()->connection_table().connection_count(), 1u)
            << c.name << ": " << to->name;
      }
    }());
  }
}

// A dial over a cut link waits out its connect time-out; the sender's
// network stopping in the middle of it ends the dial, and with it the send
// (its outcome is the dial's), at once, and lets the stop go on.
TEST(ManyManagersTest, ANetworkStopEndsASendWhoseDialHangs) {
  struct Case {
    const char* name;
    bool stop;
  };
  for (const Case& c : {Case{"not stopped", false}, Case{"stopped during the dial", true}}) {
    SCOPED_TRACE(c.name);
    SimHarness h(7);
    SimManagedNode& a = h.add_node("A", h.net().add_public_host());
    SimManagedNode& b = h.add_node("B", h.net().add_public_host());
    for (SimManagedNode* n : {&a, &b}) {
      auto started = h.run(n->nm->startup());
      ASSERT_TRUE(started && *started == PlatformStartup::Started) << n->name;
    }
    h.net().cut(a.host, b.host);
    h.net().cut(b.host, a.host);
    const DialInfo dial = DialInfo::tcp(b.listener(ProtocolType::TCP).value());
    const auto start = TimerClock::now();
    const Result<SendDataResult, ErrorReport> sent = h.run([&]() -> Awaitable<Result<SendDataResult, ErrorReport>> {
      auto sending = spawn("A sends to B", a.nm->send_envelope(target_of(a, b), dial, std::vector<uint8_t>{1, 2, 3}));
      if (c.stop) {
        co_await sleep(100);
        co_await a.nm->shutdown();
      }
      co_return co_await sending.join();
    }());
    const auto took = TimerClock::now() - start;
    EXPECT_FALSE(sent && sent->network_result.is_value());
    if (c.stop)
      EXPECT_LT(took, std::chrono::milliseconds(1000)) << "the stop ends the dial";
    else
      EXPECT_GE(took, std::chrono::milliseconds(2000)) << "the dial waits out its time-out";
  }
}

}  // namespace
}  // namespace lumerk::sim::many_managers_test
