// The public internet's persisted low-water mark through a real table
// store: its JSON form, save and load, and what a bad stored value does.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/public_internet/persisted_state.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::testing::persisted_state_test {
namespace {

SharedLowWaterMark persisted_mark(uint64_t any, uint64_t distance_metric) {
  auto mark = std::make_shared<LowWaterMark>();
  mark->per_crypto_kind[kCryptoKindLMK0] = CapabilityCounts{any, 0, distance_metric};
  return mark;
}

ByteBuffer persisted_key() { return tstest::b(kPublicInternetPersistedStateKey); }

// A controller fixture beside a started table store with the routing
// table's table open.
struct PersistedStateFixture {
  Runtime rt{2, 2};
  TempDir dir;
  tstest::Core core{rt, tstest::test_config(dir.path())};
  ControllerFixture f;
  std::optional<TableDB> db;

  PersistedStateFixture() {
    EXPECT_TRUE(core.start());
    auto opened = core.open("routing_table", 1);
    EXPECT_TRUE(opened) << opened.error().to_string();
    db = std::move(*opened);
  }

  PublicInternetRoutingDomainController& pi() const { return *f.controllers->public_internet_controller(); }
  SharedLowWaterMark live_mark() const {
    return pi().detail([](const RoutingDomainDetail& d) { return d.low_water_mark(); });
  }
  void set_live_mark(SharedLowWaterMark mark) const {
    pi().detail([&](const RoutingDomainDetail& d) { d.update_low_water_mark(std::move(mark)); });
  }
  Result<void, ErrorReport> save() {
    return rt.block_on([&]() -> Awaitable<Result<void, ErrorReport>> {
      TableDBTransaction tx = db->begin_transaction();
      auto saving = f.controllers->save_persisted_states(tx);
      auto saved = co_await std::move(saving);
      if (!saved) co_return saved;
      auto committing = std::move(tx).commit();
      auto committed = co_await std::move(committing);
      EXPECT_TRUE(committed);
      co_return saved;
    }());
  }
  Result<void, ErrorReport> load() {
    return rt.block_on([&]() -> Awaitable<Result<void, ErrorReport>> {
      auto loading = pi().load_persisted_state(*db);
      co_return co_await std::move(loading);
    }());
  }
  void load_all() {
    rt.block_on([&]() -> Awaitable<void> {
      auto loading = f.controllers->load_persisted_states(*db);
      co_await std::move(loading);
    }());
  }
  std::optional<std::string> stored() {
    auto loaded = rt.block_on(db->load(kPublicInternetPersistedStateColumn, persisted_key()));
    EXPECT_TRUE(loaded);
    if (!loaded || !*loaded) return std::nullopt;
    return tstest::str(**loaded);
  }
  void store_raw(std::string_view text) {
    ASSERT_TRUE(rt.block_on(db->store(kPublicInternetPersistedStateColumn, persisted_key(), tstest::b(text))));
  }
};

TEST(PublicInternetPersistedStateTest, SaveThenLoadGivesTheSavedMarkEvenOverALowerOne) {
  PersistedStateFixture t;
  // Before any health pass the mark is empty.
  ASSERT_TRUE(t.save());
  EXPECT_EQ(t.stored(), R"({"low_water_mark":{"per_crypto_kind":{}}})");

  t.set_live_mark(persisted_mark(40, 30));
  ASSERT_TRUE(t.save());
  EXPECT_EQ(t.stored(), R"({"low_water_mark":{"per_crypto_kind":{"LMK0":{"any_capabilities":40,)"
                        R"("connectivity_capabilities":0,"distance_metric_capabilities":30}}}})");
  t.set_live_mark(persisted_mark(10, 5));  // lowers the live mark
  EXPECT_EQ(*t.live_mark(), *persisted_mark(10, 5));
  ASSERT_TRUE(t.load());
  EXPECT_EQ(*t.live_mark(), *persisted_mark(40, 30));
  // The next sample lowers the loaded mark again.
  t.set_live_mark(persisted_mark(50, 20));
  EXPECT_EQ(*t.live_mark(), *persisted_mark(40, 20));
}

TEST(PublicInternetPersistedStateTest, WithoutAStoredValueNothingChangesAndNothingIsLogged) {
  PersistedStateFixture t;
  t.set_live_mark(persisted_mark(7, 7));
  t.f.clear_log();
  t.load_all();
  EXPECT_EQ(*t.live_mark(), *persisted_mark(7, 7));
  EXPECT_TRUE(t.f.rtab(log::Level::Warn).empty());
  // The local network keeps nothing: its save writes no key.
  auto local = t.f.controllers->local_network_controller();
  auto saved = t.rt.block_on([&]() -> Awaitable<Result<void, ErrorReport>> {
    TableDBTransaction tx = t.db->begin_transaction();
    auto saving = local->save_persisted_state(tx);
    auto result = co_await std::move(saving);
    auto committing = std::move(tx).commit();
    co_await std::move(committing);
    co_return result;
  }());
  EXPECT_TRUE(saved);
  EXPECT_EQ(t.stored(), std::nullopt);
}

TEST(PublicInternetPersistedStateTest, StoredFormsThatReadAndThoseThatFail) {
  struct Case {
    const char* stored;
    // Empty: reads; else a part of the reader's text.
    std::string failure;
    SharedLowWaterMark expected;
  };
  auto two_kinds = std::make_shared<LowWaterMark>();
  two_kinds->per_crypto_kind[kCryptoKindLMK0] = CapabilityCounts{3, 2, 1};
  two_kinds->per_crypto_kind[CryptoKind::from_chars("ABCD")] = CapabilityCounts{0, 0, 9};
  const std::vector<Case> cases = {
      {R"({"low_water_mark":{"per_crypto_kind":{}}})", "", std::make_shared<LowWaterMark>()},
      {R"({"low_water_mark":{"per_crypto_kind":{"LMK0":{"any_capabilities":1,"connectivity_capabilities":1,)"
       R"("distance_metric_capabilities":1},"ABCD":{"any_capabilities":0,"connectivity_capabilities":0,)"
       R"("distance_metric_capabilities":9},"LMK0":{"any_capabilities":3,"connectivity_capabilities":2,)"
       R"("distance_metric_capabilities":1}}}})",
       "", two_kinds},
      {"not json", "expected", nullptr},
      {"{}", "low_water_mark", nullptr},
      {R"({"low_water_mark":null})", "struct LowWaterMark", nullptr},
      {R"({"low_water_mark":{"per_crypto_kind":{"LMK":{"any_capabilities":1,"connectivity_capabilities":1,)"
       R"("distance_metric_capabilities":1}}}})",
       "could not convert slice to array", nullptr},
      {R"({"low_water_mark":{"per_crypto_kind":{"LMK00":{"any_capabilities":1,"connectivity_capabilities":1,)"
       R"("distance_metric_capabilities":1}}}})",
       "could not convert slice to array", nullptr},
      {R"({"low_water_mark":{"per_crypto_kind":{"LMK0":{"any_capabilities":"1","connectivity_capabilities":1,)"
       R"("distance_metric_capabilities":1}}}})",
       "invalid type: string", nullptr},
  };
  for (const Case& c : cases) {
    PersistedStateFixture t;
    t.set_live_mark(persisted_mark(7, 7));
    t.store_raw(c.stored);
    t.f.clear_log();
    const Result<void, ErrorReport> loaded = t.load();
    if (c.failure.empty()) {
      ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error().to_string();
      EXPECT_EQ(*t.live_mark(), *c.expected) << c.stored;
      continue;
    }
    ASSERT_FALSE(loaded) << c.stored;
    const std::string text = loaded.error().to_string();
    EXPECT_NE(text.find(c.failure), std::string::npos) << c.stored << ": " << text;
    EXPECT_EQ(*t.live_mark(), *persisted_mark(7, 7)) << c.stored;
    t.load_all();
    EXPECT_EQ(t.f.rtab(log::Level::Warn),
              std::vector<std::string>{"failed to load persisted state for PublicInternet: " + text})
        << c.stored;
  }
}

}  // namespace
}  // namespace lumerk::testing::persisted_state_test
