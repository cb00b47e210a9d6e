// The DHT record operations of a routing context: their call-log texts,
// their answers on an API whose core was never started, and, on the DHT
// scenario (twelve cores over links of 10 to 60 ms losing 1 to 5 % of
// packets), the rendezvous of two devices through the API alone, the
// refusals with their texts and which of them reach the storage manager,
// flushes of queued writes and a get after a close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/logging/api_call_log.h"
#include "lumerk_core/lumerk_api/dht_call_text.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::routing_context_dht_test {
namespace {

using namespace std::chrono_literals;

DHTSchema dflt(uint16_t subkeys) { return DHTSchema(*DHTSchemaDFLT::create(subkeys)); }
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::vector<uint8_t> filled(std::size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
KeyPair pair_of(std::size_t public_len, std::size_t secret_len, CryptoKind kind = kCryptoKindLMK0) {
  return make_key_pair(kind, BarePublicKey(filled(public_len, 7)), BareSecretKey(filled(secret_len, 9)));
}
RecordKey record_key(CryptoKind kind, std::size_t len, uint8_t fill) {
  return RecordKey(kind, BareRecordKey{BareOpaqueRecordKey(filled(len, fill)), std::nullopt});
}
OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

// The outcome of `op` without its value.
template <class T>
Awaitable<APIResult<void>> outcome_only(Awaitable<APIResult<T>> op) {
  APIResult<T> result = co_await std::move(op);
  if (!result) co_return err(std::move(result.error()));
  co_return APIResult<void>{};
}

template <class T>
std::string text_of(const APIResult<T>& result) {
  if (!result) return result.error().to_string();
  if constexpr (std::is_same_v<T, bool>) return *result ? "true" : "false";
  return "ok";
}

TEST(DhtCallText, ShortDurations) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  for (const Case& c : {Case{5s, "5s"}, Case{1500ms, "1.5s"}, Case{200ms, "200ms"}, Case{1500us, "1.5ms"},
                        Case{3us, "3µs"}, Case{7ns, "7ns"}, Case{0ns, "0ns"}, Case{1000000001ns, "1.000000001s"},
                        Case{-5ms, "0ns"}, Case{125s, "125s"}}) {
    EXPECT_EQ(short_duration_text(c.duration), c.text) << c.duration.count();
  }
  EXPECT_EQ(optional_duration_call_text(std::nullopt), "None");
  EXPECT_EQ(optional_duration_call_text(10s), "Some(10s)");
}

TEST(DhtCallText, SecretsStayMasked) {
  const KeyPair pair = pair_of(32, 32);
  const std::string pair_text = optional_key_pair_call_text(pair);
  EXPECT_NE(pair_text.find(key_pair_public(pair).to_string()), std::string::npos) << pair_text;
  EXPECT_EQ(pair_text.find(key_pair_secret(pair).value().secret_text()), std::string::npos) << pair_text;
  EXPECT_NE(pair_text.find(":****"), std::string::npos) << pair_text;
  EXPECT_EQ(optional_key_pair_call_text(std::nullopt), "None");

  const RecordKey key(kCryptoKindLMK0,
                      BareRecordKey{BareOpaqueRecordKey(filled(32, 1)), BareSharedSecret(filled(32, 2))});
  const DHTRecordDescriptor descriptor(key, key_pair_public(pair), key_pair_secret(pair), dflt(3));
  const std::string text = dht_descriptor_call_text(descriptor);
  EXPECT_EQ(text.find(key.secret_text()), std::string::npos) << text;
  EXPECT_EQ(text.find(key_pair_secret(pair).value().secret_text()), std::string::npos) << text;
  EXPECT_NE(text.find("owner_secret: Some(<secret>)"), std::string::npos) << text;
  EXPECT_NE(text.find("schema: DFLT(DHTSchemaDFLT { o_cnt: 3 })"), std::string::npos) << text;
  const std::string options_text = set_options_call_text(SetDHTValueOptions{pair, AllowOffline{false}});
  EXPECT_EQ(options_text, "Some(SetDHTValueOptions { writer: Some(" + pair.masked_text() +
                              "), allow_offline: Some(AllowOffline(false)) })");
  EXPECT_EQ(set_options_call_text(SetDHTValueOptions{}),
            "Some(SetDHTValueOptions { writer: None, allow_offline: None })");
  EXPECT_EQ(set_options_call_text(std::nullopt), "None");

  const DHTRecordDescriptor ownerless(key, key_pair_public(pair), std::nullopt, dflt(3));
  EXPECT_NE(dht_descriptor_call_text(ownerless).find("owner_secret: None"), std::string::npos);
}

// An API over a core whose components were never started: the storage
// manager is missing. Kind and schema refusals need no core.
TEST(RoutingContextWithoutCore, GivesNotInitializedAfterTheChecksThatNeedNoCore) {
  Runtime rt{1};
  LumerkConfig config;
  config.program_name = "routing_context_dht_no_core";
  LumerkAPI api = LumerkAPI::create(LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(std::move(config))}));
  const RoutingContext rc = RoutingContext::try_new(api).value();
  const RecordKey key = record_key(kCryptoKindLMK0, 32, 4);
  const std::string not_initialized = "Not initialized";

  EXPECT_EQ(text_of(rt.block_on(rc.create_dht_record(dflt(1), std::nullopt, sim::testing::kOtherKind))),
            "Generic: invalid crypto kind");
  EXPECT_EQ(text_of(rt.block_on(rc.create_dht_record(DHTSchema(DHTSchemaDFLT{0}), std::nullopt, kCryptoKindLMK0))),
            "Invalid argument: 'must have at least one subkey' for 'o_cnt' with value '0'");
  EXPECT_EQ(text_of(rt.block_on(rc.create_dht_record(dflt(1), std::nullopt, kCryptoKindLMK0))), not_initialized);
  EXPECT_EQ(text_of(rt.block_on(rc.create_dht_record(dflt(1), pair_of(32, 32), kCryptoKindLMK0))), not_initialized);
  EXPECT_EQ(text_of(rt.block_on(rc.open_dht_record(key, std::nullopt))), not_initialized);
  EXPECT_EQ(text_of(rt.block_on(rc.get_dht_value(key, 0, true))), not_initialized);
  EXPECT_EQ(text_of(rt.block_on(rc.flush_dht_record(key, 10s))), not_initialized);
  EXPECT_EQ(text_of(rt.block_on(rc.close_dht_record(key))), not_initialized);
  rt.block_on(std::move(api).shutdown());
  // Once shut down the checks that need no core still answer first.
  EXPECT_EQ(text_of(rt.block_on(rc.create_dht_record(dflt(1), std::nullopt, sim::testing::kOtherKind))),
            "Generic: invalid crypto kind");
  EXPECT_EQ(text_of(rt.block_on(rc.get_dht_value(key, 0, false))), not_initialized);
}

// --- on the DHT scenario, through the API of each core ---

constexpr std::size_t kCores = 12;
using sim::testing::SimCore;

class RoutingContextDht : public sim::testing::StorageManagerScenarioSuite<RoutingContextDht> {
 public:
  static sim::testing::DhtScenarioOptions scenario_options() {
    sim::testing::DhtScenarioOptions options;
    options.cores = kCores;
    options.seed = 138;
    return options;
  }
  // The routing contexts send under safety routes, whose hops must be live
  // peers: one status round makes every peer live at once (the cores' own
  // pings may leave one untried for a long while), then the links turn slow
  // and lossy.
  static void after_start(sim::testing::DhtScenario& s) {
    for (std::size_t i = 0; i < kCores; ++i)
      for (std::size_t j = 0; j < kCores; ++j) {
        if (i == j) continue;
        auto peer = s.core(i).routing_table()->lookup_node_ref(s.core(j).node_id());
        if (!peer || !*peer) continue;
        (void)s.cores().run(s.core(i).rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**peer))));
      }
    StorageManagerScenarioSuite<RoutingContextDht>::after_start(s);
    const auto all_live = [&] {
      for (std::size_t i = 0; i < kCores; ++i)
        if (sim::testing::live_routers(s.core(i)) < kCores - 2) return false;
      return true;
    };
    EXPECT_TRUE(s.cores().run_until(all_live, 60'000, 500)) << "the routers never became live peers";
  }

 protected:
  SimCore& c() { return s().core(2); }

  static RoutingContext context_of(const SimCore& core) { return core.api().routing_context().value(); }

  // Runs an operation on simulated time, a minute at most.
  template <class T>
  APIResult<T> run(Awaitable<APIResult<T>> op) {
    auto ran = s().cores().run(timeout(60'000, std::move(op)));
    EXPECT_TRUE(ran) << "timed out";
    if (!ran) return err(LumerkAPIError::timeout());
    return std::move(*ran);
  }

  // A new DFLT record of one subkey made by `core`, left open there.
  DHTRecordDescriptor create(SimCore& core) {
    APIResult<DHTRecordDescriptor> created =
        run(context_of(core).create_dht_record(dflt(1), std::nullopt, kCryptoKindLMK0));
    EXPECT_TRUE(created) << created.error().to_string();
    return created.value();
  }
  KeyPair new_key_pair(const SimCore& core) { return s().crypto_system(core)->generate_keypair(); }

  // The events of the call log written while `op` ran.
  template <class T>
  std::pair<APIResult<T>, std::vector<log::Record>> logged(Awaitable<APIResult<T>> op) {
    log::ScopedCapture capture;
    APIResult<T> result = run(std::move(op));
    return {std::move(result), capture->records()};
  }
  static std::vector<std::string> api_events(const std::vector<log::Record>& records, std::string_view name) {
    std::vector<std::string> out;
    for (const log::Record& r : records)
      if (r.target == kApiLogFacility && r.message.find(name) != std::string::npos) out.push_back(r.message);
    return out;
  }
  // A flush of `key` with a 200 ms time-out while the simulated clock
  // stands still for 300 ms of the machine's time, then moves past it: how
  // it ended. A time-out counted on the machine's clock ends it while the
  // clock stands (a slow machine's flush ends before its simulated time).
  std::string held_flush(const RoutingContext& rc, const RecordKey& key) {
    auto& clock = dynamic_cast<lumerk::testing::ManualClock&>(clock_source());
    clock.set_auto_advance(false);
    std::string how = s().cores().run([](RoutingContext rc, RecordKey key,
                                         lumerk::testing::ManualClock& clock) -> Awaitable<std::string> {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      MustJoinHandle<APIResult<bool>> flushing = spawn(
          "held flush",
          [](RoutingContext rc, RecordKey key, std::shared_ptr<std::atomic<bool>> ended) -> Awaitable<APIResult<bool>> {
            APIResult<bool> flushed = co_await rc.flush_dht_record(std::move(key), 200ms);
            ended->store(true);
            co_return flushed;
          }(std::move(rc), std::move(key), ended));
      asio::steady_timer machine(co_await asio::this_coro::executor, 300ms);
      co_await machine.async_wait(asio::deferred);
      const bool early = ended->load();
      clock.advance_us(200'000);
      const std::string flushed = text_of(co_await flushing.join());
      if (early) co_return "ended " + flushed + " while the clock stood still";
      co_return "ended " + flushed + " once the clock passed its time-out";
    }(rc, key, clock));
    clock.set_auto_advance(true);
    return how;
  }
  static std::vector<std::string> error_events(const std::vector<log::Record>& records) {
    std::vector<std::string> out;
    for (const log::Record& r : records)
      if (r.target == kApiLogFacility && r.message.rfind("error = ", 0) == 0) out.push_back(r.message);
    return out;
  }
};

// Each refusal with its text, and whether the operation got as far as the
// storage manager (a start event) or was refused before it.
TEST_F(RoutingContextDht, RefusalsWithTheirTexts) {
  const RoutingContext rc = context_of(a());
  const DHTRecordDescriptor mine = create(a());
  const RecordKey unknown = record_key(kCryptoKindLMK0, 32, 0x5a);
  const std::string unknown_text = opaque_of(unknown).to_string();

  struct Case {
    const char* what;
    std::function<Awaitable<APIResult<void>>()> op;
    const char* name;
    std::string text;
    bool started;
    bool offline = false;
  };
  const CryptoKind other = sim::testing::kOtherKind;
  const RecordKey other_kind = record_key(other, 32, 1);
  const std::string not_open = "Invalid argument: 'record not open' for 'record_key' with value '" + unknown_text + "'";
  const std::string offline = "TryAgain: offline, try again later";
  const std::vector<Case> cases = {
      {"create of another kind", [=] { return outcome_only(rc.create_dht_record(dflt(1), std::nullopt, other)); },
       "RoutingContext::create_dht_record", "Generic: invalid crypto kind", false},
      {"create of 1025 subkeys",
       [=] {
         return outcome_only(rc.create_dht_record(DHTSchema(DHTSchemaDFLT{1025}), std::nullopt, kCryptoKindLMK0));
       },
       "RoutingContext::create_dht_record", "Invalid argument: 'too many subkeys' for 'o_cnt' with value '1025'",
       false},
      {"create with a 31-byte owner secret",
       [=] { return outcome_only(rc.create_dht_record(dflt(1), pair_of(32, 31), kCryptoKindLMK0)); },
       "RoutingContext::create_dht_record", "Generic: invalid secret key length: 31 != 32", false},
      {"open of another kind", [=] { return outcome_only(rc.open_dht_record(other_kind, std::nullopt)); },
       "RoutingContext::open_dht_record", "Generic: unsupported record key kind", false},
      {"open with a writer of another kind",
       [=] { return outcome_only(rc.open_dht_record(unknown, pair_of(32, 32, other))); },
       "RoutingContext::open_dht_record", "Generic: unsupported crypto kind", false},
      {"open with a 31-byte writer public half",
       [=] { return outcome_only(rc.open_dht_record(unknown, pair_of(31, 32))); }, "RoutingContext::open_dht_record",
       "Generic: invalid public key length: 31 != 32", false},
      {"get of a 31-byte key",
       [=] { return outcome_only(rc.get_dht_value(record_key(kCryptoKindLMK0, 31, 1), 0, false)); },
       "RoutingContext::get_dht_value", "Generic: invalid record key length: 31 != 32", false},
      {"set of another kind", [=] { return outcome_only(rc.set_dht_value(other_kind, 0, bytes("x"), std::nullopt)); },
       "RoutingContext::set_dht_value", "Generic: unsupported record key kind", false},
      {"flush of a 33-byte key",
       [=] { return outcome_only(rc.flush_dht_record(record_key(kCryptoKindLMK0, 33, 1), 0ns)); },
       "RoutingContext::flush_dht_record", "Generic: invalid record key length: 33 != 32", false},
      {"close of another kind", [=] { return outcome_only(rc.close_dht_record(other_kind)); },
       "RoutingContext::close_dht_record", "Generic: unsupported record key kind", false},
      {"get of a record not open", [=] { return outcome_only(rc.get_dht_value(unknown, 0, false)); },
       "RoutingContext::get_dht_value", not_open, true},
      {"set of a record not open", [=] { return outcome_only(rc.set_dht_value(unknown, 0, bytes("x"), std::nullopt)); },
       "RoutingContext::set_dht_value", not_open, true},
      {"forced get offline", [=] { return outcome_only(rc.get_dht_value(mine.key(), 0, true)); },
       "RoutingContext::get_dht_value", offline, true, true},
      {"open of an unknown record offline", [=] { return outcome_only(rc.open_dht_record(unknown, std::nullopt)); },
       "RoutingContext::open_dht_record", offline, true, true},
      {"close of a record the store does not hold", [=] { return outcome_only(rc.close_dht_record(unknown)); },
       "RoutingContext::close_dht_record", "Key not found: " + unknown_text, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_online(a(), !c.offline);
    auto [result, records] = logged(c.op());
    EXPECT_EQ(text_of(result), c.text);
    const std::vector<std::string> events = api_events(records, c.name);
    EXPECT_EQ(events.size(), c.started ? 2u : 0u);  // start and end, or none
    const std::vector<std::string> errors = error_events(records);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "error = " + c.text);
  }
  set_online(a(), true);
  ASSERT_TRUE(run(rc.close_dht_record(mine.key())));
}

// Two devices meet through a record, as the messenger's rendezvous does:
// A publishes, B reads A's values as they change, C may not write.
TEST_F(RoutingContextDht, RendezvousThroughTheApi) {
  const RoutingContext at_a = context_of(a());
  auto [created, create_log] = logged(at_a.create_dht_record(dflt(1), std::nullopt, kCryptoKindLMK0));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->owner_secret());
  const RecordKey key = created->key();
  ASSERT_TRUE(key.value().encryption_key);
  // The end event says there is an owner secret without showing it.
  const std::vector<std::string> create_events = api_events(create_log, "RoutingContext::create_dht_record");
  ASSERT_EQ(create_events.size(), 2u);
  EXPECT_NE(create_events[1].find("owner_secret: Some(<secret>)"), std::string::npos) << create_events[1];
  EXPECT_EQ(create_events[1].find(created->owner_secret()->secret_text()), std::string::npos);
  EXPECT_EQ(create_events[1].find(key.secret_text()), std::string::npos);

  auto [set, set_log] = logged(at_a.set_dht_value(key, 0, bytes("hello"), std::nullopt));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_FALSE(*set);
  const std::vector<std::string> set_events = api_events(set_log, "RoutingContext::set_dht_value");
  ASSERT_EQ(set_events.size(), 2u);
  EXPECT_NE(set_events[0].find("data: len=5, options: None"), std::string::npos) << set_events[0];
  EXPECT_EQ(set_events[0].find("hello"), std::string::npos) << set_events[0];
  EXPECT_EQ(text_of(run(at_a.flush_dht_record(key, 10s))), "true");

  const RoutingContext at_b = context_of(b());
  const APIResult<DHTRecordDescriptor> opened = run(at_b.open_dht_record(key, std::nullopt));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->owner(), created->owner());
  EXPECT_FALSE(opened->owner_secret());
  APIResult<std::optional<ValueData>> got = run(at_b.get_dht_value(key, 0, true));
  ASSERT_TRUE(got && *got) << text_of(got);
  EXPECT_EQ((*got)->data, bytes("hello"));
  EXPECT_EQ((*got)->seq, 0u);
  EXPECT_EQ((*got)->writer, created->owner());

  // The next value of A's, through another context of A's API.
  set = run(context_of(a()).set_dht_value(key, 0, bytes("hello again"), std::nullopt));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_FALSE(*set);
  got = run(at_b.get_dht_value(key, 0, true));
  ASSERT_TRUE(got && *got) << text_of(got);
  EXPECT_EQ((*got)->data, bytes("hello again"));
  EXPECT_EQ((*got)->seq, 1u);

  // C opens the record and writes with a key pair the schema does not
  // allow; the open's start event shows that writer's public half only.
  const RoutingContext at_c = context_of(c());
  const KeyPair intruder = new_key_pair(c());
  auto [c_opened, open_log] = logged(at_c.open_dht_record(key, intruder));
  ASSERT_TRUE(c_opened) << c_opened.error().to_string();
  const std::vector<std::string> open_events = api_events(open_log, "RoutingContext::open_dht_record");
  ASSERT_EQ(open_events.size(), 2u);
  EXPECT_NE(open_events[0].find("default_writer: Some(" + intruder.masked_text() + ")"), std::string::npos)
      << open_events[0];
  EXPECT_EQ(open_events[0].find(intruder.secret_text()), std::string::npos);
  EXPECT_EQ(open_events[0].find(key.secret_text()), std::string::npos);
  const std::string refused = "Generic: failed schema validation: " + opaque_of(key).to_string() + ":0";
  EXPECT_EQ(text_of(run(at_c.set_dht_value(key, 0, bytes("not yours"), std::nullopt))), refused);
  EXPECT_EQ(text_of(run(at_c.set_dht_value(key, 0, bytes("not yours"), SetDHTValueOptions{intruder, std::nullopt}))),
            refused);
  // B opened without a writer.
  EXPECT_EQ(text_of(run(at_b.set_dht_value(key, 0, bytes("nor yours"), std::nullopt))),
            "Generic: value is not writable");
  got = run(at_b.get_dht_value(key, 0, true));
  ASSERT_TRUE(got && *got) << text_of(got);
  EXPECT_EQ((*got)->data, bytes("hello again"));

  for (const RoutingContext* rc : {&at_a, &at_b, &at_c}) EXPECT_TRUE(run(rc->close_dht_record(key)));
}

// A write made while offline waits in the queue: a flush that may not wait
// is false, one that waits out its time-out (simulated time, however slow
// the machine) is false, one that waits is true once the node is back and
// the write has gone out; a record with nothing queued flushes at once.
TEST_F(RoutingContextDht, FlushOfQueuedWrites) {
  const RoutingContext rc = context_of(a());
  const DHTRecordDescriptor queued = create(a());
  const DHTRecordDescriptor idle = create(a());
  set_online(a(), false);
  const APIResult<std::optional<ValueData>> set = run(rc.set_dht_value(queued.key(), 0, bytes("later"), std::nullopt));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_FALSE(*set);
  EXPECT_EQ(text_of(run(rc.flush_dht_record(queued.key(), 0ns))), "false");
  EXPECT_EQ(text_of(run(rc.flush_dht_record(idle.key(), 0ns))), "true");
  // Not allowed offline: refused, nothing queued for the idle record.
  const SetDHTValueOptions online_only{std::nullopt, AllowOffline{false}};
  EXPECT_EQ(text_of(run(rc.set_dht_value(idle.key(), 0, bytes("now"), online_only))),
            "TryAgain: offline, try again later");
  EXPECT_EQ(text_of(run(rc.flush_dht_record(idle.key(), 0ns))), "true");
  auto [waiting, flush_log] = logged(rc.flush_dht_record(queued.key(), 1500ms));
  EXPECT_EQ(text_of(waiting), "false");
  const std::vector<std::string> flush_events = api_events(flush_log, "RoutingContext::flush_dht_record");
  ASSERT_EQ(flush_events.size(), 2u);
  EXPECT_NE(flush_events[0].find("timeout: Some(1.5s)"), std::string::npos) << flush_events[0];
  EXPECT_NE(flush_events[1].find("(ret: Ok(false))"), std::string::npos) << flush_events[1];
  EXPECT_TRUE(error_events(flush_log).empty());
  EXPECT_EQ(held_flush(rc, queued.key()), "ended false once the clock passed its time-out");

  // Back online, the storage manager's offline write task sends the write,
  // and the flush waiting on it ends true.
  set_online(a(), true);
  EXPECT_EQ(text_of(run(rc.flush_dht_record(queued.key(), 30s))), "true");
  const RoutingContext at_b = context_of(b());
  const APIResult<DHTRecordDescriptor> opened = run(at_b.open_dht_record(queued.key(), std::nullopt));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const APIResult<std::optional<ValueData>> got = run(at_b.get_dht_value(queued.key(), 0, true));
  ASSERT_TRUE(got && *got) << text_of(got);
  EXPECT_EQ((*got)->data, bytes("later"));
  EXPECT_TRUE(run(at_b.close_dht_record(queued.key())));
  EXPECT_TRUE(run(rc.close_dht_record(queued.key())));
  EXPECT_TRUE(run(rc.close_dht_record(idle.key())));
}

// A closed record is no longer open for a get, through any context of the
// same API; a flush with nothing queued is true at once, open or not.
TEST_F(RoutingContextDht, CloseThenGetAndFlushOfNothingQueued) {
  const DHTRecordDescriptor mine = create(a());
  EXPECT_TRUE(mine.owner_secret());
  const RoutingContext other = context_of(a());
  EXPECT_EQ(text_of(run(other.flush_dht_record(mine.key(), 0ns))), "true");
  ASSERT_TRUE(run(other.close_dht_record(mine.key())));
  const APIResult<std::optional<ValueData>> got = run(context_of(a()).get_dht_value(mine.key(), 0, false));
  EXPECT_EQ(text_of(got), "Invalid argument: 'record not open' for 'record_key' with value '" +
                              opaque_of(mine.key()).to_string() + "'");
  EXPECT_EQ(text_of(run(other.flush_dht_record(mine.key(), std::nullopt))), "true");
}

}  // namespace
}  // namespace lumerk::routing_context_dht_test
