// The text and JSON forms of safety selections, and the stability rule.
#include <gtest/gtest.h>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/net_base/routes/safety_selection_json.h"

namespace lumerk::safety_selection_forms_test {
namespace {

RouteId route(uint8_t fill) { return RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, fill))); }

SafetySelection safe(uint64_t hops, Stability stability, Sequencing sequencing,
                     std::optional<RouteId> preferred = std::nullopt) {
  return SafetySelection::safe(SafetySpec{std::move(preferred), hops, stability, sequencing});
}

TEST(SafetySelectionText, PlainAndAlternateForms) {
  const std::string r = route(7).to_string();
  const struct {
    SafetySelection selection;
    std::string plain;
    std::string alternate;
  } cases[] = {
      {SafetySelection::unsafe(Sequencing::PreferUnordered), "Unsafe(PreferUnordered)", "Unsafe(PRU)"},
      {SafetySelection::unsafe(Sequencing::PreferOrdered), "Unsafe(PreferOrdered)", "Unsafe(PRO)"},
      {SafetySelection::unsafe(Sequencing::EnsureOrdered), "Unsafe(EnsureOrdered)", "Unsafe(ENO)"},
      // The usual choice leaves nothing to show in the alternate form.
      {safe(1, Stability::Reliable, Sequencing::PreferOrdered), "Safe(hops=1,Reliable,PreferOrdered,)", "Safe()"},
      {safe(2, Stability::Reliable, Sequencing::PreferOrdered), "Safe(hops=2,Reliable,PreferOrdered,)", "Safe(#2)"},
      {safe(1, Stability::LowLatency, Sequencing::PreferOrdered), "Safe(hops=1,LowLatency,PreferOrdered,)",
       "Safe(LowLatency)"},
      {safe(1, Stability::Reliable, Sequencing::PreferUnordered, route(7)),
       "Safe(hops=1,Reliable,PreferUnordered,pref=" + r + ")", "Safe(PRU,@" + r + ")"},
      {safe(3, Stability::LowLatency, Sequencing::EnsureOrdered, route(7)),
       "Safe(hops=3,LowLatency,EnsureOrdered,pref=" + r + ")", "Safe(#3,LowLatency,ENO,@" + r + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.selection.to_text(), c.plain);
    EXPECT_EQ(c.selection.to_text(true), c.alternate);
  }
  // The debug form stays the record form.
  EXPECT_EQ(safe(2, Stability::Reliable, Sequencing::PreferOrdered).debug_text(),
            "Safe(SafetySpec { preferred_route: None, hop_count: 2, stability: Reliable, sequencing: PreferOrdered })");
}

TEST(SafetySelectionText, StabilityMeetsTheSameOrLower) {
  EXPECT_TRUE(stability_meets(Stability::Reliable, Stability::LowLatency));
  EXPECT_TRUE(stability_meets(Stability::Reliable, Stability::Reliable));
  EXPECT_TRUE(stability_meets(Stability::LowLatency, Stability::LowLatency));
  EXPECT_FALSE(stability_meets(Stability::LowLatency, Stability::Reliable));
}

TEST(SafetySelectionJson, WrittenFormsByteForByte) {
  EXPECT_EQ(serialize_json(SafetySelection::unsafe(Sequencing::EnsureOrdered)), R"({"Unsafe":"EnsureOrdered"})");
  EXPECT_EQ(serialize_json(safe(2, Stability::Reliable, Sequencing::PreferOrdered)),
            R"({"Safe":{"preferred_route":null,"hop_count":2,"stability":"Reliable","sequencing":"PreferOrdered"}})");
  EXPECT_EQ(serialize_json(safe(1, Stability::LowLatency, Sequencing::PreferUnordered, route(9))),
            R"({"Safe":{"preferred_route":")" + route(9).to_string() +
                R"(","hop_count":1,"stability":"LowLatency","sequencing":"PreferUnordered"}})");
  EXPECT_EQ(serialize_json(Direction::Outbound), R"("Outbound")");
  EXPECT_EQ(serialize_json(SequenceOrdering::Ordered), R"("Ordered")");
}

TEST(SafetySelectionJson, ReadingTable) {
  const std::string r = route(9).to_string();
  const struct {
    std::string text;
    std::optional<SafetySelection> expected;  // none: refused
  } cases[] = {
      {R"({"Unsafe":"PreferUnordered"})", SafetySelection::unsafe(Sequencing::PreferUnordered)},
      {R"({"Unsafe":{"EnsureOrdered":null}})", SafetySelection::unsafe(Sequencing::EnsureOrdered)},
      {R"({"Safe":{}})", safe(0, Stability::Reliable, Sequencing::PreferOrdered)},
      {R"({"Safe":[]})", safe(0, Stability::Reliable, Sequencing::PreferOrdered)},
      {R"({"Safe":{"hop_count":2}})", safe(2, Stability::Reliable, Sequencing::PreferOrdered)},
      // Reverse member order, and an unknown member skipped.
      {R"({"Safe":{"sequencing":"EnsureOrdered","extra":[1,{}],"stability":"LowLatency","hop_count":3,)"
       R"("preferred_route":")" +
           r + R"("}})",
       safe(3, Stability::LowLatency, Sequencing::EnsureOrdered, route(9))},
      // The array form, whole and cut short.
      {R"({"Safe":[")" + r + R"(",4,"LowLatency","PreferUnordered"]})",
       safe(4, Stability::LowLatency, Sequencing::PreferUnordered, route(9))},
      {R"({"Safe":[null,4]})", safe(4, Stability::Reliable, Sequencing::PreferOrdered)},
      {R"({"Safe":[null,4,"Reliable","PreferOrdered",5]})", std::nullopt},
      {R"({"Safe":{"hop_count":2,"hop_count":3}})", std::nullopt},
      {R"("Unsafe")", std::nullopt},
      {R"("Safe")", std::nullopt},
      {R"({"Unsafe":"ensureordered"})", std::nullopt},
      {R"({"Safe":{"stability":{"Reliable":{}}}})", std::nullopt},
      {R"({"Other":"PreferOrdered"})", std::nullopt},
      {R"({"Unsafe":"PreferOrdered","Safe":{}})", std::nullopt},
      {R"({"Safe":{"hop_count":-1}})", std::nullopt},
      {R"({"Safe":{"preferred_route":"LMK0:short"}})", std::nullopt},
      // An empty route id would write back as "LMK0:" alone, which does not read.
      {R"({"Safe":[""]})", std::nullopt},
      {R"({"Safe":{"preferred_route":""}})", std::nullopt},
      {R"({"Unsafe":"PreferOrdered"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_json_text<SafetySelection>(c.text);
    if (!c.expected) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, *c.expected) << c.text;
    // What was read writes back and reads again as the same value.
    auto again = read_json_text<SafetySelection>(serialize_json(*read));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
  }
}

TEST(SafetySelectionJson, RefusalTexts) {
  EXPECT_EQ(read_json_text<SafetySelection>(R"("Unsafe")").error(),
            "invalid type: unit variant, expected newtype variant at line 1 column 8");
  EXPECT_EQ(read_json_text<SafetySelection>(R"({"Safe":{"hop_count":2,"hop_count":3}})").error(),
            "duplicate field `hop_count` at line 1 column 36");
  EXPECT_EQ(read_json_text<Stability>(R"("reliable")").error(),
            "unknown variant `reliable`, expected `LowLatency` or `Reliable` at line 1 column 10");
  EXPECT_EQ(read_json_text<SafetySelection>(R"({"Other":"x"})").error(),
            "unknown variant `Other`, expected `Unsafe` or `Safe` at line 1 column 12");
}

}  // namespace
}  // namespace lumerk::safety_selection_forms_test
