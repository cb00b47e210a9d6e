#include <gtest/gtest.h>

#include <functional>

#include "lumerk_core/lumerk_config/config.h"

namespace lumerk::validate_test {
namespace {

LumerkConfig valid_config() {
  ConfigDefaultsSource source;
  source.local_data_dir = "/home/u/.local/share";
  source.physical_memory = uint64_t{8} << 30;
  source.bootstrap_host_name = "bootstrap.example.test";
  return LumerkConfig::new_with_directories("app", "org", "", std::nullopt, std::nullopt, source);
}

struct RuleCase {
  const char* name;
  std::function<void(LumerkConfig&, LumerkConfigInternal&)> change;
  const char* message;  // nullptr: passes
};

TEST(ConfigValidation, EveryRuleAtItsBoundary) {
  using C = LumerkConfig;
  using I = LumerkConfigInternal;
  const std::vector<RuleCase> cases = {
      {"defaults", [](C&, I&) {}, nullptr},
      // 1-3: identity names.
      {"empty program name", [](C& c, I&) { c.program_name.clear(); },
       "Program name must not be empty in 'program_name'"},
      {"empty program name wins over a bad limit",
       [](C& c, I&) {
         c.program_name.clear();
         c.network.max_connections = 1;
       },
       "Program name must not be empty in 'program_name'"},
      {"program name CON", [](C& c, I&) { c.program_name = "CON"; }, "'program_name' must not be an invalid filename"},
      {"program name con.log", [](C& c, I&) { c.program_name = "con.log"; },
       "'program_name' must not be an invalid filename"},
      {"program name console", [](C& c, I&) { c.program_name = "console"; }, nullptr},
      {"empty namespace", [](C& c, I&) { c.namespace_.clear(); }, nullptr},
      {"namespace with a colon", [](C& c, I&) { c.namespace_ = "a:b"; }, "'namespace' must not be an invalid filename"},
      {"namespace of two dots", [](C& c, I&) { c.namespace_ = ".."; }, "'namespace' must not be an invalid filename"},
      // 4: connection limit.
      {"31 connections", [](C& c, I&) { c.network.max_connections = 31; },
       "max connections must be in the range 32-512 in config key 'network.max_connections'"},
      {"32 connections", [](C& c, I&) { c.network.max_connections = 32; }, nullptr},
      {"512 connections", [](C& c, I&) { c.network.max_connections = 512; }, nullptr},
      {"513 connections", [](C& c, I&) { c.network.max_connections = 513; },
       "max connections must be in the range 32-512 in config key 'network.max_connections'"},
      // 5-8: hop counts.
      {"max hops 0",
       [](C& c, I& i) {
         i.network.rpc.max_route_hop_count = 0;
         c.network.rpc.default_route_hop_count = 0;
       },
       "max route hop count must be >= 1 in 'network.rpc.max_route_hop_count'"},
      {"max hops 5", [](C&, I& i) { i.network.rpc.max_route_hop_count = 5; }, nullptr},
      {"max hops 6", [](C&, I& i) { i.network.rpc.max_route_hop_count = 6; },
       "max route hop count must be <= 5 in 'network.rpc.max_route_hop_count'"},
      {"default hops 0", [](C& c, I&) { c.network.rpc.default_route_hop_count = 0; },
       "default route hop count must be >= 1 in 'network.rpc.default_route_hop_count'"},
      {"default hops 4 of 4", [](C& c, I&) { c.network.rpc.default_route_hop_count = 4; }, nullptr},
      {"default hops 5 of 4", [](C& c, I&) { c.network.rpc.default_route_hop_count = 5; },
       "default route hop count must be <= max route hop count in "
       "'network.rpc.default_route_hop_count <= network.rpc.max_route_hop_count'"},
      // 9-10: queue and time-out.
      {"queue 255", [](C&, I& i) { i.network.rpc.queue_size = 255; },
       "rpc queue size must be >= 256 in 'network.rpc.queue_size'"},
      {"queue 256", [](C&, I& i) { i.network.rpc.queue_size = 256; }, nullptr},
      {"timeout 999", [](C&, I& i) { i.network.rpc.timeout_ms = 999; },
       "rpc timeout must be >= 1000 in 'network.rpc.timeout_ms'"},
      {"timeout 1000", [](C&, I& i) { i.network.rpc.timeout_ms = 1000; }, nullptr},
      // 11-14: counts and fan-outs.
      {"consensus 4 of set 5", [](C&, I& i) { i.network.dht.consensus_width = 4; },
       "consensus width must be >= set value count in 'network.dht.consensus_width'"},
      {"consensus 5 of set 5", [](C&, I& i) { i.network.dht.consensus_width = 5; }, nullptr},
      {"get count 2 of set 5", [](C&, I& i) { i.network.dht.get_value_count = 2; }, nullptr},
      {"get count 1 of set 5", [](C&, I& i) { i.network.dht.get_value_count = 1; },
       "get consensus count must be >= (set value count / 2) in 'network.dht.get_value_count'"},
      {"get fanout 0", [](C&, I& i) { i.network.dht.get_value_fanout = 0; },
       "get value fanout must be >= 1 in 'network.dht.get_value_fanout'"},
      {"set fanout 0", [](C&, I& i) { i.network.dht.set_value_fanout = 0; },
       "set value fanout must be >= 1 in 'network.dht.set_value_fanout'"},
      // 15-16: DHT time-outs against twice the rpc time-out (5000).
      {"get timeout 9999", [](C&, I& i) { i.network.dht.get_value_timeout_ms = 9999; },
       "get value timeout must be >= (2 * the rpc timeout) in 'network.dht.get_value_timeout_ms'"},
      {"set timeout 9999", [](C&, I& i) { i.network.dht.set_value_timeout_ms = 9999; },
       "set value timeout must be >= (2 * the rpc timeout) in 'network.dht.set_value_timeout_ms'"},
      {"doubled rpc timeout does not wrap",
       [](C&, I& i) {
         i.network.rpc.timeout_ms = 0x80000001u;
         i.network.dht.get_value_timeout_ms = 10;
       },
       "get value timeout must be >= (2 * the rpc timeout) in 'network.dht.get_value_timeout_ms'"},
      // 17-21: watches and transactions.
      {"public watch limit 0", [](C&, I& i) { i.network.dht.public_watch_limit = 0; },
       "public watch limit must be >= 1 in 'network.dht.public_watch_limit'"},
      {"member watch limit 0", [](C&, I& i) { i.network.dht.member_watch_limit = 0; },
       "member watch limit must be >= 1 in 'network.dht.member_watch_limit'"},
      {"watch expiration 9999", [](C&, I& i) { i.network.dht.max_watch_expiration_ms = 9999; },
       "max watch expiration must be >= (2 * rpc timeout) 'network.dht.max_watch_expiration_ms'"},
      {"watch expiration 10000", [](C&, I& i) { i.network.dht.max_watch_expiration_ms = 10000; }, nullptr},
      {"public transaction limit 0", [](C&, I& i) { i.network.dht.public_transaction_limit = 0; },
       "public transaction limit must be >= 1 in 'network.dht.public_transaction_limit'"},
      {"member transaction limit 0", [](C&, I& i) { i.network.dht.member_transaction_limit = 0; },
       "member transaction limit must be >= 1 in 'network.dht.member_transaction_limit'"},
  };
  for (const auto& tc : cases) {
    auto config = valid_config();
    LumerkConfigInternal internal;
    tc.change(config, internal);
    const auto r = validate_config(config, internal);
    if (tc.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << tc.name << ": " << r.error().to_string();
    } else if (!r.has_value()) {
      EXPECT_EQ(r.error(), LumerkAPIError::generic(tc.message)) << tc.name;
    } else {
      ADD_FAILURE() << tc.name << ": passed";
    }
  }
}

TEST(ConfigValidation, ReadsTheBuiltInTuningNotTheInternalKey) {
  auto config = valid_config();
  config.internal = LumerkConfigInternal{};
  config.internal->network.rpc.queue_size = 1;
  config.internal->network.rpc.max_route_hop_count = 9;
  EXPECT_TRUE(config.validate().has_value());
}

TEST(IsValidFileName, Table) {
  const std::string long_ok(255, 'a');
  const std::string too_long(256, 'a');
  const std::string long_utf8 = std::string(253, 'a') + "\xC3\xA9";      // 255 bytes
  const std::string too_long_utf8 = std::string(254, 'a') + "\xC3\xA9";  // 256 bytes
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"app", true},
      {"console", true},
      {"com10", true},
      {"com", true},
      {"lpt", true},
      {"nul1", true},
      {"my.app", true},
      {"a..b", true},
      {".hidden", true},
      {"caf\xC3\xA9", true},
      {long_ok, true},
      {long_utf8, true},
      {"CON", false},
      {"con", false},
      {"con.log", false},
      {"Prn", false},
      {"aux.tar.gz", false},
      {"NUL", false},
      {"COM1", false},
      {"com0", false},
      {"lpt9.txt", false},
      {"LPT5", false},
      {too_long, false},
      {too_long_utf8, false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"name ", false},
      {"name.", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {std::string("a\0b", 3), false},
      {"a\x1f"
       "b",
       false},
      {"a\xC2\x85"
       "b",
       false} /* U+0085 */,
      {"a\xC2\xA0"
       "b",
       true} /* U+00A0 */,
      {"\xff", false} /* not UTF-8 */,
      {"\xC0\xAF", false} /* overlong "/" */,
  };
  for (const auto& tc : cases) EXPECT_EQ(is_valid_file_name(tc.name), tc.valid) << '"' << tc.name << '"';
}

}  // namespace
}  // namespace lumerk::validate_test
