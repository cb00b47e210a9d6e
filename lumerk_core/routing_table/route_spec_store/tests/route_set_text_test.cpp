// The one-line text form of a route set: hop count and hops of the first
// route, every key, the set's choices and statistics, and no secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/routing_table/route_spec_store/route_set_text.h"

namespace lumerk::route_set_text_test {
namespace {

using Bytes = std::vector<uint8_t>;

PublicKey text_key(uint8_t fill) { return PublicKey(kCryptoKindLMK0, BarePublicKey(Bytes(32, fill))); }
SecretKey text_secret(uint8_t fill) { return SecretKey(kCryptoKindLMK0, BareSecretKey(Bytes(32, fill))); }
NodeId text_hop(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(Bytes(32, fill))); }
// 32 bytes of 0x00 and of 0xff in the typed text form.
const std::string kZeros = "LMK0:" + std::string(43, 'A');
const std::string kOnes = "LMK0:" + std::string(42, '_') + "8";

TEST(RouteSetText, OneLineWithKeysAndTheFirstRoutesHops) {
  const std::string stats_text = " latency=" + LatencyStats{}.debug_text() +
                                 " transfer=" + TransferStatsDownUp{}.debug_text();
  const struct {
    const char* name;
    RouteSpecDetailMap route_set;
    DirectionSet directions;
    Stability stability;
    bool automatic;
    std::string expected;
  } cases[] = {
      {"three hops, both directions",
       {{text_key(0x00), {text_secret(0x77), {text_hop(0xff), text_hop(0x00), text_hop(0xff)}}}},
       DirectionSet{Direction::Outbound, Direction::Inbound},
       Stability::Reliable,
       true,
       "count=3, stability=Reliable dirs=(Inbound | Outbound) auto=true" + stats_text + " kinds=[" + kZeros +
           "] hops=[" + kOnes + "," + kZeros + "," + kOnes + "]"},
      // Both keys, the hops of the first in key order only.
      {"two routes, no directions",
       {{text_key(0xff), {text_secret(0x78), {text_hop(0x00)}}},
        {text_key(0x00), {text_secret(0x79), {text_hop(0xff)}}}},
       DirectionSet{},
       Stability::LowLatency,
       false,
       "count=1, stability=LowLatency dirs=() auto=false" + stats_text + " kinds=[" + kZeros + "," + kOnes +
           "] hops=[" + kOnes + "]"},
  };
  for (const auto& c : cases) {
    const RouteSetSpecDetail detail = RouteSetSpecDetail::restore(c.route_set, c.directions, c.stability,
                                                                  SequenceOrderingSet{SequenceOrdering::Ordered},
                                                                  c.automatic, RouteSetSpecDetailStats{});
    const std::string text = route_set_spec_detail_display(detail);
    EXPECT_EQ(text, c.expected) << c.name;
    for (const auto& [key, route] : c.route_set) {
      EXPECT_EQ(text.find(display_base64url(route.secret_key.value().bytes())), std::string::npos) << c.name;
    }
  }
}

TEST(RouteSetText, StatisticsShowInTheirOwnForms) {
  RouteSetSpecDetailStats stats;
  stats.latency.fastest = 1200;
  stats.transfer.up.total = 4096;
  const RouteSetSpecDetail detail = RouteSetSpecDetail::restore(
      {{text_key(0x00), {text_secret(0x77), {text_hop(0xff)}}}}, DirectionSet{Direction::Inbound}, Stability::Reliable,
      SequenceOrderingSet{SequenceOrdering::Ordered}, true, stats);
  const std::string text = route_set_spec_detail_display(detail);
  EXPECT_NE(
      text.find(" latency=" + stats.latency.debug_text() + " transfer=" + stats.transfer.debug_text() + " kinds="),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("dirs=(Inbound) "), std::string::npos) << text;
}

}  // namespace
}  // namespace lumerk::route_set_text_test
