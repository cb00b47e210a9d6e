// Facility and tag rules, the facility table per log key, and the table of
// update callbacks.
#include <gtest/gtest.h>

#include "lumerk_core/logging/api_tracing_layer.h"
#include "lumerk_core/logging/log_facilities.h"
#include "lumerk_core/lumerk_config/update.h"

namespace lumerk::log_facilities_test {
namespace {

struct Refusal {
  std::string text;
  std::string message;  // empty: accepted
  std::string value;
};

void expect_rule(const APIResult<void>& r, const Refusal& c) {
  if (c.message.empty()) {
    EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    return;
  }
  ASSERT_FALSE(r) << c.text;
  EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::ParseError) << c.text;
  EXPECT_EQ(r.error().message(), c.message) << c.text;
  EXPECT_EQ(r.error().value(), c.value) << c.text;
}

TEST(LogFacilityRules, Names) {
  const std::string first = "first character of log facility name must be ASCII alphanumeric or '_'";
  const std::string chars = "characters of log facility name must be ASCII alphanumeric or one of '-_:'";
  const std::string reserved = "log facility name can not start with a reserved name";
  for (const Refusal& c : {
           Refusal{"rtab::state::node", "", ""}, Refusal{"stor::record_index", "", ""}, Refusal{"_x", "", ""},
           Refusal{"9lives", "", ""}, Refusal{"a-b", "", ""}, Refusal{"", "log facility name can not be empty", ""},
           Refusal{"-x", first, "-x"}, Refusal{":x", first, ":x"}, Refusal{"rt ab", chars, "rt ab"},
           Refusal{"rtab*", chars, "rtab*"}, Refusal{"caf\xc3\xa9", chars, "caf\xc3\xa9"},
           Refusal{"allowed", reserved, "allowed"}, Refusal{"warnings", reserved, "warnings"},
           Refusal{"commonplace", reserved, "commonplace"}, Refusal{"trace", reserved, "trace"},
           Refusal{"Error", "", ""},  // prefixes match case-sensitively
       }) {
    expect_rule(check_log_facility_name(c.text), c);
  }
}

TEST(LogFacilityRules, Tags) {
  const std::string chars = "characters of log facility name must be ASCII alphanumeric or one of '-_:'";
  const std::string reserved = "log facility tag can not be a reserved tag";
  for (const Refusal& c : {
           Refusal{"#warnings", "", ""},
           Refusal{"#common", "", ""},
           Refusal{"#verbose", "", ""},
           Refusal{"#", "log facility tag can not be empty", "#"},
           Refusal{"x", "log facility tag can not be empty", "x"},
           Refusal{"state", "log facility tags must begin with '#'", "state"},
           Refusal{"#st ate", chars, "st ate"},
           Refusal{"#-x", "first character of log facility name must be ASCII alphanumeric or '_'", "-x"},
           Refusal{"#warn", reserved, "#warn"},
           Refusal{"#lumerk", reserved, "#lumerk"},
           Refusal{"#unspecified", reserved, "#unspecified"},
       }) {
    expect_rule(check_log_facility_tag(c.text), c);
  }
}

TEST(LogFacilityRules, NewFacilityCollapsesTagsAndStopsAtTheFirstRefusal) {
  const std::vector<std::string> tags = {"#verbose", "#state", "#verbose"};
  auto f = new_log_facility("rtab::state", tags);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tags, (LogFacilityTags{"#state", "#verbose"}));
  const std::vector<std::string> bad = {"#ok", "#debug", "nohash"};
  EXPECT_EQ(new_log_facility("rtab", bad).error().message(), "log facility tag can not be a reserved tag");
  EXPECT_EQ(new_log_facility("info", tags).error().message(), "log facility name can not start with a reserved name");
}

TEST(LogFacilityTable, AddsUnderTheKeyOnTopOfTheDefaults) {
  auto before = log_facility_table();
  ASSERT_TRUE(before->contains(""));
  EXPECT_EQ(before->at(""), default_log_facilities());
  EXPECT_EQ(default_log_facilities().size(), 8u);

  // "network_result" as four components declare it; "attach" without tags.
  const std::vector<LogFacilityMap> maps = {
      log_facility_map({{"rtab", {"#common"}}, {"network_result", {"#verbose"}}}),
      log_facility_map({{"dht", {"#dht"}}, {"network_result", {"#verbose"}}}),
      log_facility_map({{"network_result", {"#verbose"}}, {"protocol", {}}}),
      log_facility_map({{"network_result", {"#dht", "#fanout", "#verbose"}}}),
      log_facility_map({{"attach", {}}}),
  };
  ASSERT_TRUE(add_log_facilities("app", maps));
  auto table = log_facility_table();
  const auto& app = table->at("app");
  EXPECT_EQ(app.size(), 8u + 4u);
  for (const auto& [name, tags] : default_log_facilities()) EXPECT_EQ(app.at(name), tags) << name;
  EXPECT_EQ(app.at("attach"), (LogFacilityTags{"#common", "#lumerk"}));
  EXPECT_EQ(app.at("network_result"), (LogFacilityTags{"#dht", "#fanout", "#lumerk", "#verbose"}));
  EXPECT_EQ(app.at("protocol"), (LogFacilityTags{"#lumerk"}));
  EXPECT_EQ(table->at(""), before->at(""));
  // An earlier snapshot is never changed.
  EXPECT_FALSE(before->contains("app"));

  ASSERT_TRUE(remove_log_facilities("app"));
  EXPECT_FALSE(log_facility_table()->contains("app"));
  ASSERT_TRUE(remove_log_facilities("app"));  // none left: still fine
  EXPECT_EQ(*log_facility_table(), *before);
}

TEST(LogFacilityTable, ConcurrentWritersAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        (void)add_log_facilities(key, {});
      }
    });
  }
  for (auto& t : threads) t.join();
  auto table = log_facility_table();
  EXPECT_EQ(table->size(), 1u + 4u * 50u);
}

TEST(ApiTracingLayer, OneCallbackPerLogKey) {
  auto cb = std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {});
  EXPECT_FALSE(ApiTracingLayer::callbacks_present());
  ASSERT_TRUE(ApiTracingLayer::add_callback("app", cb));
  EXPECT_TRUE(ApiTracingLayer::callbacks_present());
  EXPECT_EQ(ApiTracingLayer::add_callback("app", cb).error(), LumerkAPIError::already_initialized());
  ASSERT_TRUE(ApiTracingLayer::add_callback("app|x", cb));
  ASSERT_TRUE(ApiTracingLayer::remove_callback("app"));
  EXPECT_EQ(ApiTracingLayer::remove_callback("app").error(), LumerkAPIError::not_initialized());
  EXPECT_TRUE(ApiTracingLayer::callbacks_present());
  ASSERT_TRUE(ApiTracingLayer::remove_callback("app|x"));
  EXPECT_FALSE(ApiTracingLayer::callbacks_present());  // the map went with its last entry
  EXPECT_EQ(ApiTracingLayer::remove_callback("app|x").error(), LumerkAPIError::not_initialized());
  ASSERT_TRUE(ApiTracingLayer::add_callback("app", cb));
  EXPECT_TRUE(ApiTracingLayer::has_callback("app"));
  ASSERT_TRUE(ApiTracingLayer::remove_callback("app"));
  // The layer keeps no reference to a removed callback.
  EXPECT_EQ(cb.use_count(), 1);
}

}  // namespace
}  // namespace lumerk::log_facilities_test
