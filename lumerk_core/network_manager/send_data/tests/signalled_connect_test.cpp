// Reverse connections and UDP hole punches between network managers on the
// simulated network, with its NATs and its manual clock: the signal travels
// through a real relay, the answer through the NATs of both ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/send_data/tests/signal_world.h"

namespace lumerk::sim::signalled_connect_test {
namespace {

using testing::Answer;
using testing::SignalWorld;
using testing::WorldNode;
using FlowResult = Result<NetworkResult<UniqueFlow>, ErrorReport>;

SharedBytes bytes_of(std::string_view text) { return std::make_shared<const Message>(text.begin(), text.end()); }
std::string text_of(const std::vector<uint8_t>& body) { return std::string(body.begin(), body.end()); }

// The text a NoConnection outcome carries.
std::string no_connection_text(const NetworkResult<UniqueFlow>& r) {
  return r.io_error() ? r.io_error()->message() : std::string("(none)");
}

struct Elapsed {
  FlowResult result;
  int64_t ms;
};

Elapsed elapsed_since(FlowResult result, int64_t start_us) {
  return Elapsed{std::move(result), (testing::sim_now_us() - start_us) / 1000};
}

Awaitable<Elapsed> timed(Awaitable<FlowResult> op) {
  const int64_t start = testing::sim_now_us();
  FlowResult result = co_await std::move(op);
  co_return elapsed_since(std::move(result), start);
}

// A and B, each behind a NAT of its type (None: public), and the public
// relay R.
struct RelayedPair {
  RelayedPair(uint64_t seed, NatType a_nat, NatType b_nat) : w(seed) {
    r = &w.add("R", w.h.net().add_public_host());
    a = &w.add("A", w.h.net().add_host_behind(a_nat));
    b = &w.add("B", w.h.net().add_host_behind(b_nat));
    w.relay = r;
    relay_di = DialInfo::udp(*(*r)->listener(ProtocolType::UDP));
  }

  SignalWorld w;
  WorldNode* r = nullptr;
  WorldNode* a = nullptr;
  WorldNode* b = nullptr;
  DialInfo relay_di;
};

// B (public) reaches A, which sits behind a port-restricted NAT and uses R
// as its relay.
struct ReverseWorld : RelayedPair {
  explicit ReverseWorld(uint64_t seed)
      : RelayedPair(seed, NatType::PortRestricted, NatType::None), target(SignalWorld::target(*b, *a).node) {}
  // A registers with its relay; the address R saw it at.
  Awaitable<SocketAddress> prepare() { co_return co_await w.register_with(*a, *r); }
  Awaitable<FlowResult> connect(std::string message) {
    SharedBytes sealed = co_await w.sealed(*b, *a, std::move(message));
    co_return co_await b->nm().do_reverse_connect(relay_di, target, std::move(sealed));
  }

  NetworkNodeRefPtr target;
};

TEST(ReverseConnect, TheTargetConnectsBackAndTheMessageTakesThatFlow) {
  ReverseWorld rw(51);
  struct Outcome {
    FlowResult connected;
    Result<SendDataResult, ErrorReport> again;
    bool filtered_before = false;
    static Outcome of(FlowResult c, Result<SendDataResult, ErrorReport> a, bool f) {
      return Outcome{std::move(c), std::move(a), f};
    }
  };
  Outcome o = rw.w.run_ticked(*rw.b, [&]() -> Awaitable<Outcome> {
    const SocketAddress a_outside = co_await rw.prepare();
    // Without the signal B cannot reach A: A's NAT turns B's datagram away.
    rw.w.h.net().clear_trace();
    std::vector<uint8_t> probe(1, 'x');
    (void)co_await rw.b->nm().send_envelope(SignalWorld::target(*rw.b, *rw.a), DialInfo::udp(a_outside),
                                            std::move(probe));
    co_await sleep(100);
    bool filtered = false;
    for (const auto& t : rw.w.h.net().trace()) filtered |= t.kind == TraceKind::Filtered;

    FlowResult connected = co_await rw.connect("first message");
    // The next send finds the new flow.
    const std::string again_text = "again";
    std::vector<uint8_t> body(again_text.begin(), again_text.end());
    auto again = co_await rw.b->nm().send_envelope(SignalWorld::target(*rw.b, *rw.a), std::nullopt, std::move(body));
    co_await sleep(100);
    co_return Outcome::of(std::move(connected), std::move(again), filtered);
  }());
  EXPECT_TRUE(o.filtered_before);
  ASSERT_TRUE(o.connected.has_value()) << o.connected.error().to_string();
  ASSERT_TRUE(o.connected->is_value()) << o.connected->debug_text();
  const UniqueFlow flow = o.connected->value();
  EXPECT_EQ(flow.flow.protocol_type(), ProtocolType::TCP);

  // The signal went to the relay with B's published peer info.
  const auto calls = rw.b->signals->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].relay_di, rw.relay_di);
  const auto* reverse = std::get_if<SignalInfo::ReverseConnect>(&calls[0].info.value);
  ASSERT_NE(reverse, nullptr);
  EXPECT_EQ(reverse->peer_info, rw.b->domains->own_peer_info(RoutingDomain::PublicInternet));

  // A got the message on the connection it opened to B's TCP listener.
  auto got = (*rw.a)->rpc->next(std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(got->body), "first message");
  EXPECT_EQ(got->sender, (*rw.b)->id());
  EXPECT_EQ(got->flow.remote.socket_address, *(*rw.b)->listener(ProtocolType::TCP));

  // The flow is now A's last flow at B, and the next send took it without
  // a signal.
  EXPECT_EQ(rw.target->last_flow(Sequencing::PreferUnordered), flow.flow);
  ASSERT_TRUE(o.again && o.again->network_result.is_value());
  EXPECT_EQ(o.again->network_result.value().flow, flow.flow);
  auto second = (*rw.a)->rpc->next(std::chrono::seconds(5));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(text_of(second->body), "again");
  EXPECT_EQ(rw.b->signals->calls().size(), 1u);
  EXPECT_TRUE(rw.w.settle());
}

// The target already reached B on its own, over another protocol than the
// one it connects back on: B's entry of it holds both flows when the
// receipt comes back, and the message must take the one the receipt came in
// on. A question meant for UDP that rode the target's stream instead would
// be counted for the wrong ordering, and one meant for TCP would lose its
// order on a datagram.
TEST(ReverseConnect, TheMessageTakesTheFlowTheReceiptCameBackOnBesideAnotherFlowOfTheTarget) {
  struct Case {
    const char* name;
    ProtocolType earlier;   // A's own send to B before the signal
    ProtocolType returned;  // the receipt's way back
  };
  const Case cases[] = {
      {"back over UDP beside the target's own stream", ProtocolType::TCP, ProtocolType::UDP},
      {"back over TCP beside a UDP flow of the target", ProtocolType::UDP, ProtocolType::TCP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseWorld rw(53);
    rw.w.reverse_protocol = c.returned;
    const std::shared_ptr<NodeRef> a_at_b = std::dynamic_pointer_cast<NodeRef>(rw.target);
    ASSERT_NE(a_at_b, nullptr);
    std::vector<LastFlow> held;
    FlowResult connected = rw.w.run_ticked(*rw.b, [&]() -> Awaitable<FlowResult> {
      (void)co_await rw.prepare();
      const SocketAddress b_listener = *(*rw.b)->listener(c.earlier);
      const DialInfo b_dial = c.earlier == ProtocolType::TCP ? DialInfo::tcp(b_listener) : DialInfo::udp(b_listener);
      std::vector<uint8_t> hello(testing::kHelloTag.begin(), testing::kHelloTag.end());
      auto sending = rw.a->nm().send_envelope(SignalWorld::target(*rw.a, *rw.b), b_dial, std::move(hello));
      auto sent = co_await std::move(sending);
      EXPECT_TRUE(sent && sent->network_result.is_value());
      co_await sleep(100);
      FlowResult result = co_await rw.connect("first message");
      held = a_at_b->last_flows(NodeRefFilter{}, false);
      co_return result;
    }());
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    ASSERT_TRUE(connected->is_value()) << connected->debug_text();
    const Flow flow = connected->value().flow;
    std::string held_text;
    for (const LastFlow& f : held) held_text += " " + f.flow.to_string();
    // Both flows were there to choose from.
    for (ProtocolType p : {c.earlier, c.returned})
      EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const LastFlow& f) { return f.flow.protocol_type() == p; }))
          << "B's entry of A holds no " << to_string(p) << " flow:" << held_text;
    EXPECT_EQ(to_string(flow.protocol_type()), to_string(c.returned))
        << "the message left on " << flow.to_string() << ", not on the flow the receipt came back on; B held"
        << held_text;
    auto got = (*rw.a)->rpc->next(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text_of(got->body), "first message");
    EXPECT_EQ(to_string(got->flow.protocol_type()), to_string(c.returned))
        << "A got the message on " << got->flow.to_string();
    EXPECT_EQ(rw.b->signals->calls().size(), 1u);
    EXPECT_TRUE(rw.w.settle());
  }
}

TEST(ReverseConnect, FailuresEndTheCallWithTheirOwnOutcome) {
  enum class Setup { None, Stopped, RelayInNoDomain, Unpublished };
  struct Case {
    const char* name;
    Answer answer;
    Setup setup;
    uint32_t signal_delay_ms;
    // The outcome: an error text, or a network result and its text.
    std::optional<std::string> error;
    NetworkResultKind kind;
    std::string text;
    bool signalled;
    std::size_t receipts_left;
  };
  const Case cases[] = {
      {"silent target", Answer::Silent, Setup::None, 1500, std::nullopt, NetworkResultKind::Timeout, "", true, 0},
      {"out of band", Answer::OutOfBand, Setup::None, 0, std::nullopt, NetworkResultKind::InvalidMessage,
       "reverse connect receipt should be returned in-band", true, 0},
      {"another node", Answer::ByRelay, Setup::None, 0, "unexpected noderef mismatch on reverse connect",
       NetworkResultKind::Value, "", true, 0},
      {"network stopped", Answer::InBand, Setup::Stopped, 0, std::nullopt, NetworkResultKind::ServiceUnavailable,
       "network is stopping", false, 0},
      {"relay in no domain", Answer::InBand, Setup::RelayInNoDomain, 0, std::nullopt, NetworkResultKind::NoConnection,
       "No routing domain for relay for reverse connect", false, 1},
      {"nothing published", Answer::InBand, Setup::Unpublished, 0, std::nullopt, NetworkResultKind::NoConnection,
       "Network class not yet valid for reverse connect", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseWorld rw(7);
    rw.w.answer = c.answer;
    rw.b->signals->delay_ms = c.signal_delay_ms;
    const ReceiptManager receipts = rw.b->nm().receipt_manager();
    if (c.setup == Setup::RelayInNoDomain) (*rw.b)->routing->add_unrouted(rw.relay_di.address());
    if (c.setup == Setup::Unpublished)
      rw.b->set_own(rw.b->domains->current_peer_info(RoutingDomain::PublicInternet), false);

    // Receipts are counted as the call ends: the ticked clock goes on
    // until the task is seen done, and on a loaded machine that can be past
    // a left receipt's expiry.
    std::size_t receipts_at_end = 0;
    Elapsed e = rw.w.run_ticked(*rw.b, [&]() -> Awaitable<Elapsed> {
      (void)co_await rw.prepare();
      if (c.setup == Setup::Stopped) co_await rw.b->nm().shutdown();
      Elapsed ended = co_await timed(rw.connect("m"));
      receipts_at_end = receipts.record_count();
      co_return ended;
    }());
    if (c.error) {
      ASSERT_FALSE(e.result.has_value());
      EXPECT_EQ(e.result.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(e.result.has_value()) << e.result.error().to_string();
      EXPECT_EQ(e.result->kind(), c.kind) << e.result->debug_text();
      if (c.kind == NetworkResultKind::InvalidMessage) EXPECT_EQ(*e.result->invalid_message_text(), c.text);
      if (c.kind == NetworkResultKind::ServiceUnavailable) EXPECT_EQ(*e.result->service_unavailable_text(), c.text);
      if (c.kind == NetworkResultKind::NoConnection) EXPECT_EQ(no_connection_text(*e.result), c.text);
    }
    if (c.kind == NetworkResultKind::Timeout) {
      // The receipt's time runs from its issue, before the slow signal.
      EXPECT_GE(e.ms, 5000);
      EXPECT_LT(e.ms, 5000 + static_cast<int64_t>(c.signal_delay_ms));
    }
    EXPECT_EQ(rw.b->signals->calls().size(), c.signalled ? 1u : 0u);
    // A receipt refused before the signal stays until it expires.
    EXPECT_EQ(receipts_at_end, c.receipts_left);
    EXPECT_TRUE(rw.w.settle());
  }
}

// A behind `a_nat` punches toward B behind `b_nat`; both use R as their
// relay, which tells each where the other is seen from outside.
struct PunchWorld : RelayedPair {
  PunchWorld(uint64_t seed, NatType a_nat, NatType b_nat)
      : RelayedPair(seed, a_nat, b_nat), target(SignalWorld::target(*a, *b).node) {}
  Awaitable<void> prepare() {
    a_outside = co_await w.register_with(*a, *r);
    b_outside = co_await w.register_with(*b, *r);
  }
  Awaitable<FlowResult> punch(std::string message, std::optional<DialInfo> toward = std::nullopt) {
    SharedBytes sealed = co_await w.sealed(*a, *b, std::move(message));
    co_return co_await a->nm().do_hole_punch(relay_di, toward.value_or(DialInfo::udp(b_outside)),
                                             DialInfo::udp(a_outside), target, std::move(sealed));
  }
  // Registers, then runs what `op` makes, in one task.
  template <class F>
  auto prepared(F op) -> decltype(op()) {
    co_await prepare();
    co_return co_await op();
  }

  NetworkNodeRefPtr target;
  SocketAddress a_outside;
  SocketAddress b_outside;
};

TEST(HolePunch, OverTheNatMatrix) {
  struct Case {
    NatType a;
    NatType b;
    bool opens;
  };
  const Case cases[] = {
      {NatType::FullCone, NatType::FullCone, true},
      {NatType::FullCone, NatType::PortRestricted, true},
      {NatType::AddressRestricted, NatType::PortRestricted, true},
      {NatType::PortRestricted, NatType::AddressRestricted, true},
      {NatType::PortRestricted, NatType::PortRestricted, true},
      {NatType::Symmetric, NatType::PortRestricted, false},
      {NatType::PortRestricted, NatType::Symmetric, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", to_string(c.a), to_string(c.b)));
    PunchWorld pw(11, c.a, c.b);
    Elapsed e = pw.w.run_ticked(*pw.a, pw.prepared([&] { return timed(pw.punch("through the hole")); }));
    ASSERT_TRUE(e.result.has_value()) << e.result.error().to_string();
    if (!c.opens) {
      EXPECT_TRUE(e.result->is_timeout()) << e.result->debug_text();
      EXPECT_GE(e.ms, 5000);
      EXPECT_LT(e.ms, 5300);
      EXPECT_FALSE((*pw.b)->rpc->next(std::chrono::milliseconds(0)).has_value());
      continue;
    }
    ASSERT_TRUE(e.result->is_value()) << e.result->debug_text();
    const UniqueFlow flow = e.result->value();
    EXPECT_EQ(flow.flow.protocol_type(), ProtocolType::UDP);
    EXPECT_EQ(pw.target->last_flow(Sequencing::PreferUnordered), flow.flow);
    auto got = (*pw.b)->rpc->next(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text_of(got->body), "through the hole");
    EXPECT_EQ(got->sender, (*pw.a)->id());
    // The punch target was handed to B with the signal.
    const auto calls = pw.a->signals->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto* punch = std::get_if<SignalInfo::HolePunch>(&calls[0].info.value);
    ASSERT_NE(punch, nullptr);
    EXPECT_EQ(punch->opt_dial_info, DialInfo::udp(pw.a_outside));
    EXPECT_TRUE(pw.w.settle());
  }
}

TEST(HolePunch, PunchPauseSignalPunchThenWait) {
  PunchWorld pw(12, NatType::PortRestricted, NatType::PortRestricted);
  const SocketAddress a_inside = *(*pw.a)->listener(ProtocolType::UDP);
  const FlowResult result = pw.w.run_ticked(*pw.a, pw.prepared([&] {
    pw.w.h.net().clear_trace();
    return pw.punch("after the punches");
  }));
  ASSERT_TRUE(result && result->is_value());

  // A's datagrams toward B's outside address: two punches that die on the
  // way (their time-to-live is short), then the message.
  std::vector<TraceEntry> toward_b;
  for (const auto& t : pw.w.h.net().trace())
    if (t.from == a_inside && t.to == pw.b_outside) toward_b.push_back(t);
  ASSERT_EQ(toward_b.size(), 3u);
  EXPECT_EQ(toward_b[0].kind, TraceKind::TtlExpired);
  EXPECT_EQ(toward_b[0].bytes, 0u);
  EXPECT_EQ(toward_b[1].kind, TraceKind::TtlExpired);
  EXPECT_EQ(toward_b[1].bytes, 0u);
  EXPECT_EQ(toward_b[2].kind, TraceKind::Delivered);
  const auto calls = pw.a->signals->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].at_us - toward_b[0].at_us, 100000);
  EXPECT_GE(toward_b[1].at_us, calls[0].at_us);
  EXPECT_TRUE(pw.w.settle());
}

TEST(HolePunch, AFirstPunchThatFailsSendsNoSignal) {
  PunchWorld pw(13, NatType::FullCone, NatType::FullCone);
  struct Case {
    const char* name;
    NetworkResultKind kind;
  };
  const ReceiptManager receipts = pw.a->nm().receipt_manager();
  const std::vector<FlowResult> results = pw.w.h.run(pw.prepared([&]() -> Awaitable<std::vector<FlowResult>> {
    std::vector<FlowResult> r;
    // The punch goes only to UDP; a punished address takes nothing.
    r.push_back(co_await pw.punch("m", DialInfo::tcp(pw.b_outside)));
    pw.a->nm().address_filter().punish_ip_addr(pw.b_outside.address, PunishmentReason::InvalidFraming);
    r.push_back(co_await pw.punch("m"));
    co_return r;
  }));
  const Case cases[] = {
      {"toward TCP", NetworkResultKind::ServiceUnavailable},
      {"punished address", NetworkResultKind::NoConnection},
  };
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(results[i]->kind(), cases[i].kind) << results[i]->debug_text();
  }
  EXPECT_TRUE(pw.a->signals->calls().empty());
  // Each call issued its receipt; they expire unreturned.
  EXPECT_EQ(receipts.record_count(), 2u);
}

TEST(HolePunch, AReturnThatIsNotTheTargetsIsRefused) {
  struct Case {
    Answer answer;
    std::optional<std::string> error;
    std::string invalid_message;
  };
  for (const Case& c : {Case{Answer::ByRelay, "", ""},
                        Case{Answer::OutOfBand, std::nullopt, "hole punch receipt should be returned in-band"}}) {
    PunchWorld pw(14, NatType::PortRestricted, NatType::PortRestricted);
    pw.w.answer = c.answer;
    const FlowResult result = pw.w.run_ticked(*pw.a, pw.prepared([&] { return pw.punch("m"); }));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), fmt::format("unexpected noderef mismatch on hole punch {}, expected {}",
                                                        (*pw.r)->id().to_string(), (*pw.b)->id().to_string()));
    } else {
      ASSERT_TRUE(result && result->is_invalid_message())
          << (result ? result->debug_text() : result.error().to_string());
      EXPECT_EQ(*result->invalid_message_text(), c.invalid_message);
    }
    EXPECT_TRUE(pw.w.settle());
  }
}

TEST(SignalledConnect, ShutDownDuringTheWaitEndsIt) {
  for (bool punch : {false, true}) {
    SCOPED_TRACE(punch ? "hole punch" : "reverse connect");
    PunchWorld pw(15, NatType::PortRestricted, NatType::PortRestricted);
    pw.w.answer = Answer::Silent;
    const ReceiptManager receipts = pw.a->nm().receipt_manager();
    auto outcome = std::make_shared<std::optional<FlowResult>>();
    auto call = [](PunchWorld& p, bool hole, std::shared_ptr<std::optional<FlowResult>> out) -> Awaitable<void> {
      if (hole) {
        *out = co_await p.punch("m");
      } else {
        *out = co_await p.a->nm().do_reverse_connect(p.relay_di, p.target, bytes_of("m"));
      }
    };
    pw.w.h.run([&]() -> Awaitable<void> {
      co_await pw.prepare();
      pw.w.spawn(call(pw, punch, outcome));
      co_await sleep(1000);
      EXPECT_EQ(receipts.record_count(), 1u);
      co_await pw.a->nm().shutdown();
    }());
    EXPECT_TRUE(pw.w.settle()) << "a task is still running";
    ASSERT_TRUE(outcome->has_value());
    ASSERT_TRUE(outcome->value().has_value());
    EXPECT_TRUE(outcome->value()->is_service_unavailable());
    EXPECT_EQ(*outcome->value()->service_unavailable_text(), "network is stopping");
    EXPECT_EQ(receipts.record_count(), 0u);
  }
}

// A log sink that keeps the records of one facility.
class KeptLines final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    if (record.target != "net") return;
    std::lock_guard lock(mutex);
    lines.push_back(record.message);
  }
  std::vector<std::string> starting(std::string_view prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(SignalledConnect, TimedSectionsReportASlowRun) {
  // A signal held up 11 s passes the hole punch's 10 s and the reverse
  // connection's 9 s.
  struct Case {
    bool punch;
    std::string label;
    std::string limit;
  };
  for (const Case& c : {Case{false, "NetworkManager::send_data_cm_signal_reverse do_reverse_connect: ", "9.000s"},
                        Case{true, "NetworkManager::send_data_cm_signal_hole_punch do_hole_punch: ", "10.000s"}}) {
    SCOPED_TRACE(c.label);
    PunchWorld pw(16, NatType::FullCone, NatType::FullCone);
    pw.w.answer = Answer::Silent;
    pw.a->signals->delay_ms = 11000;
    auto kept = std::make_shared<KeptLines>();
    auto previous = log::set_sink(kept);
    const FlowResult result = pw.w.run_ticked(*pw.a, pw.prepared([&] {
      return c.punch ? pw.a->nm().timed_hole_punch(pw.relay_di, DialInfo::udp(pw.b_outside),
                                                   DialInfo::udp(pw.a_outside), pw.target, bytes_of("m"))
                     : pw.a->nm().timed_reverse_connect(pw.relay_di, pw.target, bytes_of("m"));
    }));
    log::set_sink(previous);
    ASSERT_TRUE(result && result->is_timeout()) << (result ? result->debug_text() : result.error().to_string());
    EXPECT_EQ(kept->starting(c.label + "Duration limit exceeded: "),
              std::vector<std::string>{c.label + "Duration limit exceeded: " + c.limit});
    EXPECT_EQ(kept->starting(c.label + "Excessive duration: ").size(), 1u);
  }
}

}  // namespace
}  // namespace lumerk::sim::signalled_connect_test
