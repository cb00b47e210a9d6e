// The DHT record operations of a routing context: their call-log texts,
// their answers on an API whose core was never started, and, on the DHT
// scenario (twelve cores over links of 10 to 60 ms losing 1 to 5 % of
// packets), the rendezvous of two devices through the API alone, the
// refusals with their texts and which of them reach the storage manager,
// flushes of queued writes and a get after a close.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lumerk_core/logging/api_call_log.h"
#include "lumerk_core/lumerk_api/api/dht_call_text.h"
#include "lumerk_core/lumerk_api/api/routing_context.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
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
  return result ? std::string("ok") : result.error().to_string();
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
  const std::vector<Case> cases = {
      {"create of another kind", [=] { return outcome_only(rc.create_dht_record(dflt(1), std::nullopt, sim::testing::kOtherKind)); },
       "RoutingContext::create_dht_record", "Generic: invalid crypto kind", false},
      {"create of 1025 subkeys", [=] { return outcome_only(rc.create_dht_record(DHTSchema(DHTSchemaDFLT{1025}), std::nullopt, kCryptoKindLMK0)); },
       "RoutingContext::create_dht_record",
       "Invalid argument: 'too many subkeys' for 'o_cnt' with value '1025'", false},
      {"create with a 31-byte owner secret", [=] { return outcome_only(rc.create_dht_record(dflt(1), pair_of(32, 31), kCryptoKindLMK0)); },
       "RoutingContext::create_dht_record", "Generic: invalid secret key length: 31 != 32", false},
      {"open of another kind", [=] { return outcome_only(rc.open_dht_record(record_key(sim::testing::kOtherKind, 32, 1), std::nullopt)); },
       "RoutingContext::open_dht_record", "Generic: unsupported record key kind", false},
      {"open with a writer of another kind", [=] { return outcome_only(rc.open_dht_record(unknown, pair_of(32, 32, sim::testing::kOtherKind))); },
       "RoutingContext::open_dht_record", "Generic: unsupported crypto kind", false},
      {"get of a 31-byte key", [=] { return outcome_only(rc.get_dht_value(record_key(kCryptoKindLMK0, 31, 1), 0, false)); },
       "RoutingContext::get_dht_value", "Generic: invalid record key length: 31 != 32", false},
      {"flush of a 33-byte key", [=] { return outcome_only(rc.flush_dht_record(record_key(kCryptoKindLMK0, 33, 1), 0ns)); },
       "RoutingContext::flush_dht_record", "Generic: invalid record key length: 33 != 32", false},
      {"close of another kind", [=] { return outcome_only(rc.close_dht_record(record_key(sim::testing::kOtherKind, 32, 1))); },
       "RoutingContext::close_dht_record", "Generic: unsupported record key kind", false},
      {"get of a record not open", [=] { return outcome_only(rc.get_dht_value(unknown, 0, false)); },
       "RoutingContext::get_dht_value",
       "Invalid argument: 'record not open' for 'record_key' with value '" + unknown_text + "'", true},
      {"forced get offline", [=] { return outcome_only(rc.get_dht_value(mine.key(), 0, true)); },
       "RoutingContext::get_dht_value", "TryAgain: offline, try again later", true, true},
      {"open of an unknown record offline", [=] { return outcome_only(rc.open_dht_record(unknown, std::nullopt)); },
       "RoutingContext::open_dht_record", "TryAgain: offline, try again later", true, true},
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

// A closed record is no longer open for a get, through any context of the
// same API; a flush with nothing queued is true at once, open or not.
TEST_F(RoutingContextDht, CloseThenGetAndFlushOfNothingQueued) {
  const DHTRecordDescriptor mine = create(a());
  EXPECT_TRUE(mine.owner_secret());
  const RoutingContext other = context_of(a());
  EXPECT_EQ(run(other.flush_dht_record(mine.key(), 0ns)), APIResult<bool>(true));
  ASSERT_TRUE(run(other.close_dht_record(mine.key())));
  const APIResult<std::optional<ValueData>> got = run(context_of(a()).get_dht_value(mine.key(), 0, false));
  EXPECT_EQ(text_of(got),
            "Invalid argument: 'record not open' for 'record_key' with value '" + opaque_of(mine.key()).to_string() + "'");
  EXPECT_EQ(run(other.flush_dht_record(mine.key(), std::nullopt)), APIResult<bool>(true));
}

}  // namespace
}  // namespace lumerk::routing_context_dht_test
