// The test programs' main: GoogleTest's own, except that a run given a shard
// (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, as each registered test of a
// program is) runs whole test suites. A suite's tests share what its set-up
// builds (often a simulated network of whole cores) and run in their written
// order; split test by test over the shards, each shard would build that
// again for the few tests it got, and a test could run without the ones
// before it. A run with its own --gtest_filter keeps GoogleTest's sharding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::optional<long> shard_variable(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::optional<long> total = shard_variable("GTEST_TOTAL_SHARDS");
  const std::optional<long> index = shard_variable("GTEST_SHARD_INDEX");
  if (total && index && *index < *total && GTEST_FLAG_GET(filter) == "*") {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    std::string filter;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      if (i % *total != *index) continue;
      if (!filter.empty()) filter += ':';
      filter += unit.GetTestSuite(i)->name();
      filter += ".*";
    }
    // A shard given no suite runs nothing (a filter matching no test name).
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
  }
  return RUN_ALL_TESTS();
}
