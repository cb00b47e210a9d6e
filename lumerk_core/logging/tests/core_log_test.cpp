// A core's log records carry its log key; the lazy form builds its text only
// when the level is on.
#include <gtest/gtest.h>

#include <string>

#include "lumerk_core/logging/core_log.h"

namespace lumerk::core_log_test {
namespace {

TEST(CoreLog, LazyTextIsBuiltOnlyWhenTheLevelIsOn) {
  log::ScopedCapture capture;
  log::set_max_level(log::Level::Debug);
  int built = 0;
  auto text = [&] {
    ++built;
    return std::string("lazy");
  };
  core_log(log::Level::Trace, "fac", "prog|ns", text);
  EXPECT_EQ(built, 0);
  core_log(log::Level::Debug, "fac", "prog|ns", text);
  core_log(log::Level::Info, "fac", "prog|ns", std::string("eager"));
  EXPECT_EQ(built, 1);
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.target, "fac");
    ASSERT_NE(r.field(kLogKeyField), nullptr);
    EXPECT_EQ(*r.field(kLogKeyField), "prog|ns");
  }
  EXPECT_EQ(records[0].message, "lazy");
  EXPECT_EQ(records[1].message, "eager");
}

}  // namespace
}  // namespace lumerk::core_log_test
