// The bootstrap's TXT resolution through a network manager against a real
// DNS server on loopback: which calls query the server, what an answer
// turns into, failures, and the tasks that run many lookups at once. The
// clock is a manual one, so the five minutes pass at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/txt_resolution.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/dnsmasq.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::txt_resolution_test {
namespace {

using testing::Dnsmasq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const std::string kNotUtf8 = "x\xffy";

struct Node {
  explicit Node(ResolverConfig resolver) {
    NetworkManagerEnvironment env{registry, bus, {}, {}, {}, std::move(resolver)};
    nm = std::make_shared<NetworkManager>(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                          std::nullopt, NetworkManagerSettings{1, 16});
  }
  std::vector<std::string> resolve(std::string host) { return rt.block_on(nm->resolve_bootstrap_txt(std::move(host))); }

  // Manual time from a little after every monotonic reading so far.
  testing::ScopedManualClock clock{static_cast<int64_t>(monotonic_timestamp()) + 1'000'000};
  Runtime rt{2};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  EventBus bus;
  std::shared_ptr<NetworkManager> nm;
};

bool logged(const log::CaptureSink& sink, log::Level level, const std::string& text) {
  for (const auto& r : sink.matching(level, "net"))
    if (r.message == text) return true;
  return false;
}

TEST(TxtResolution, AnswersAreKeptForFiveMinutes) {
  Dnsmasq dns({"--txt-record=pair.test,one", "--txt-record=pair.test,two"});
  ASSERT_TRUE(dns.running()) << dns.log();
  log::ScopedCapture logs;
  Node node(dns.config());

  const auto first = node.resolve("pair.test");
  EXPECT_THAT(first, UnorderedElementsAre("one", "two"));
  EXPECT_EQ(dns.query_count("TXT", "pair.test"), 1u);
  // The same texts in the same order, without a query.
  EXPECT_EQ(node.resolve("pair.test"), first);
  node.clock->advance_us(kTxtLookupCacheLifetime - 1);
  EXPECT_EQ(node.resolve("pair.test"), first);
  EXPECT_EQ(dns.query_count("TXT", "pair.test"), 1u);
  EXPECT_TRUE(logged(logs.sink(), log::Level::Debug, " Cached TXT: pair.test => " + txt_records_debug_text(first)));
  EXPECT_TRUE(logged(logs.sink(), log::Level::Debug, "Resolving bootstrap TXT: pair.test"));
  EXPECT_TRUE(logged(logs.sink(), log::Level::Debug, " TXT: pair.test => " + txt_records_debug_text(first)));

  // Five minutes after the store the name is asked again.
  node.clock->advance_us(1);
  EXPECT_THAT(node.resolve("pair.test"), UnorderedElementsAre("one", "two"));
  EXPECT_EQ(dns.query_count("TXT", "pair.test"), 2u);
  const auto stored = node.nm->txt_lookup_cache_entry("pair.test");
  ASSERT_TRUE(stored.has_value());

  // Now the name's only record is not UTF-8: the answer is empty and the
  // expired entry stays as it was.
  ASSERT_TRUE(dns.restart({"--txt-record=pair.test," + kNotUtf8}));
  node.clock->advance_us(kTxtLookupCacheLifetime);
  EXPECT_THAT(node.resolve("pair.test"), IsEmpty());
  EXPECT_EQ(dns.query_count("TXT", "pair.test"), 1u);
  EXPECT_EQ(node.nm->txt_lookup_cache_entry("pair.test"), stored);
  // And it keeps missing.
  EXPECT_THAT(node.resolve("pair.test"), IsEmpty());
  EXPECT_EQ(dns.query_count("TXT", "pair.test"), 2u);
}

TEST(TxtResolution, WhatAnAnswerBecomes) {
  Dnsmasq dns({"--txt-record=joined.test,ab,cd", "--txt-record=mixed.test,ok", "--txt-record=mixed.test," + kNotUtf8,
               "--txt-record=case.test,lower"});
  ASSERT_TRUE(dns.running()) << dns.log();
  Node node(dns.config());

  // The strings of one record join; a record that is not UTF-8 is dropped.
  EXPECT_THAT(node.resolve("joined.test"), ElementsAre("abcd"));
  EXPECT_THAT(node.resolve("mixed.test"), ElementsAre("ok"));
  // The server answers both spellings; the cache keeps them apart.
  EXPECT_THAT(node.resolve("case.test"), ElementsAre("lower"));
  EXPECT_THAT(node.resolve("CASE.test"), ElementsAre("lower"));
  EXPECT_THAT(node.resolve("CASE.test"), ElementsAre("lower"));
  EXPECT_EQ(dns.query_count("TXT", "case.test"), 1u);
  EXPECT_EQ(dns.query_count("TXT", "CASE.test"), 1u);
  EXPECT_TRUE(node.nm->txt_lookup_cache_entry("case.test").has_value());
  EXPECT_TRUE(node.nm->txt_lookup_cache_entry("CASE.test").has_value());
}

TEST(TxtResolution, FailuresGiveAnEmptyListAndAWarning) {
  Dnsmasq dns({"--txt-record=known.test,x"});
  ASSERT_TRUE(dns.running()) << dns.log();
  log::ScopedCapture logs;
  Node node(dns.config());
  struct Case {
    std::string host;
    std::string reason;
  };
  const Case cases[] = {
      {"nx.test", "Failed to resolve TXT record: "},
      {std::string("bad\0name.test", 13), "invalid host string: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_THAT(node.resolve(c.host), IsEmpty());
    EXPECT_FALSE(node.nm->txt_lookup_cache_entry(c.host).has_value());
    std::vector<std::string> warnings;
    for (const auto& r : logs->matching(log::Level::Warn, "net")) warnings.push_back(r.message);
    EXPECT_THAT(warnings, ::testing::Contains(StartsWith("Network may be down. No bootstrap resolution for '" + c.host +
                                                         "': " + c.reason)));
  }
  // A name with a NUL byte never reaches the server.
  EXPECT_EQ(dns.query_count("TXT", "nx.test"), 1u);
}

TEST(TxtResolution, TasksOwnTheirNameAndShareTheCache) {
  Dnsmasq dns({"--txt-record=a.test,ra", "--txt-record=b.test,rb", "--txt-record=c.test,rc"});
  ASSERT_TRUE(dns.running()) << dns.log();
  Node node(dns.config());

  // Many at once, as the answer to "B01T" runs them; the names are
  // temporaries that end before the tasks do.
  auto all = [&]() -> Awaitable<std::vector<std::vector<std::string>>> {
    std::vector<MustJoinHandle<std::vector<std::string>>> tasks;
    for (const char* host : {"a.test", "b.test", "c.test", "a.test"})
      tasks.push_back(spawn("bootstrap txt", resolve_bootstrap_txt_task(node.nm, std::string(host))));
    std::vector<std::vector<std::string>> out;
    for (auto& t : tasks) out.push_back(co_await t.join());
    co_return out;
  };
  EXPECT_THAT(node.rt.block_on(all()),
              ElementsAre(ElementsAre("ra"), ElementsAre("rb"), ElementsAre("rc"), ElementsAre("ra")));

  // The version-0 node lookup reads the same cache.
  const auto before = dns.query_count("TXT", "b.test");
  EXPECT_THAT(node.rt.block_on(txt_bootstrap_v0_node_lookup(node.nm, "b.test")), ElementsAre("rb"));
  EXPECT_EQ(dns.query_count("TXT", "b.test"), before);
  EXPECT_THAT(node.rt.block_on(txt_bootstrap_v0_node_lookup(node.nm, "nx.test")), IsEmpty());
}

}  // namespace
}  // namespace lumerk::txt_resolution_test
