// LUMERK_LOG's form: one level for every facility, a level per facility,
// or both; entries that read as neither are named and left out, and the
// rest applies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_spec.h"

namespace lumerk::log::log_spec_test {
namespace {

using Facilities = std::vector<std::pair<std::string, Level>>;
using Bad = std::vector<LogSpec::Bad>;

TEST(LogSpec, EntriesReadAsLevelsForAllOrPerFacilityAndTheRestIsNamed) {
  const std::string not_a_level = " is not a level (error, warn, info, debug, trace)";
  struct Case {
    std::string text;
    std::optional<Level> all;
    Facilities facilities;
    Bad bad;
  };
  const std::vector<Case> cases{
      {"debug", Level::Debug, {}, {}},
      {"TRACE", Level::Trace, {}, {}},
      {"info,attach=debug,net=debug", Level::Info, {{"attach", Level::Debug}, {"net", Level::Debug}}, {}},
      {"attach=debug", std::nullopt, {{"attach", Level::Debug}}, {}},
      {" warn , rpc = Debug ,", Level::Warn, {{"rpc", Level::Debug}}, {}},
      // A later entry wins: for the all level, and for a facility.
      {"debug,error,net=trace,attach=info,net=warn", Level::Error, {{"attach", Level::Info}, {"net", Level::Warn}}, {}},
      {"", std::nullopt, {}, {}},
      {",,", std::nullopt, {}, {}},
      {"loud", std::nullopt, {}, {{"loud", "\"loud\"" + not_a_level}}},
      {"info,net=loud,attach=debug", Level::Info, {{"attach", Level::Debug}}, {{"net=loud", "\"loud\"" + not_a_level}}},
      {"=debug,net=", std::nullopt, {}, {{"=debug", "no facility before \"=\""}, {"net=", "\"\"" + not_a_level}}},
      {"a=b=c,debug", Level::Debug, {}, {{"a=b=c", "\"b=c\"" + not_a_level}}},
      {"debug2", std::nullopt, {}, {{"debug2", "\"debug2\"" + not_a_level}}},
  };
  for (const Case& c : cases) {
    const LogSpec spec = parse_log_spec(c.text);
    EXPECT_EQ(spec.all, c.all) << c.text;
    EXPECT_EQ(spec.facilities, c.facilities) << c.text;
    EXPECT_EQ(spec.bad, c.bad) << c.text;
  }
  EXPECT_EQ(bad_entry_line({"net=loud", "\"loud\"" + not_a_level}),
            "LUMERK_LOG: left out \"net=loud\": \"loud\" is not a level (error, warn, info, debug, trace)");
}

// Leaves no facility with a level of its own, however the test ends.
struct NoFacilityLevelsAfter {
  ~NoFacilityLevelsAfter() { apply_log_spec(parse_log_spec("")); }
};

TEST(LogSpec, AFacilityGoesByItsOwnLevelAndTheOthersByTheAllLevel) {
  ScopedCapture capture;
  const NoFacilityLevelsAfter reset;
  apply_log_spec(parse_log_spec("info,attach=debug,net=trace,rpc=error"));
  struct Case {
    Level level;
    std::string_view target;
    bool on;
  };
  for (const Case& c :
       {Case{Level::Info, "other", true}, Case{Level::Debug, "other", false}, Case{Level::Debug, "attach", true},
        Case{Level::Trace, "attach", false}, Case{Level::Trace, "net", true}, Case{Level::Warn, "rpc", false},
        Case{Level::Error, "rpc", true}, Case{Level::Debug, "attachment", false}})
    EXPECT_EQ(enabled(c.level, c.target), c.on) << level_name(c.level) << " " << c.target;
  // Built when some facility may want it.
  EXPECT_TRUE(enabled(Level::Trace));
  debug("attach", "written");
  debug("other", "dropped");
  trace("net", "written too");
  const std::vector<Record> records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "written");
  EXPECT_EQ(records[1].message, "written too");

  // Facilities named alone keep the others at info.
  apply_log_spec(parse_log_spec("attach=debug"));
  EXPECT_TRUE(enabled(Level::Info, "other"));
  EXPECT_FALSE(enabled(Level::Debug, "other"));
  EXPECT_TRUE(enabled(Level::Debug, "attach"));

  // One level for all: no facility has its own any more.
  apply_log_spec(parse_log_spec("trace"));
  EXPECT_TRUE(enabled(Level::Trace, "other"));
  EXPECT_TRUE(enabled(Level::Trace, "attach"));
}

}  // namespace
}  // namespace lumerk::log::log_spec_test
