// The test programs' main: GoogleTest's own, except that a run given a shard
// (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, as each registered test of a
// program is) runs whole test suites. A suite's tests share what its set-up
// builds (often a simulated network of whole cores) and run in their written
// order; split test by test over the shards, each shard would build that
// again for the few tests it got, and a test could run without the ones
// before it. A run with its own --gtest_filter keeps GoogleTest's sharding.
//
// The suites are spread by their recorded run time (LUMERK_SUITE_COSTS names
// the record): the longest first, each to the shard with the least time so
// far, so that one shard does not get two long suites while another gets
// none. A suite the record does not name counts as a short one. A suite
// whose tests each build their own set-up may be recorded test by test
// ("Suite.Test seconds"): its tests are then spread one by one.
//
// A shard prints the run time of each suite and each test of a second or more
// ("suite seconds: Suite 12.3", "test seconds: Suite.Test 4.5"), also under
// --gtest_brief, so that ctest's log of a run (Testing/Temporary/LastTest.log)
// is what the record is made from again.
//
// A run given a filter of its own (--gtest_filter or GTEST_FILTER) fails
// when a pattern of the filter selects no test: a registered entry whose
// cases were renamed would otherwise pass having run nothing, or having run
// the one of its cases that kept its name. A pattern selects a test the run
// takes (a disabled one only under --gtest_also_run_disabled_tests) that no
// negative pattern takes out, whichever shard runs it; shard 0 reports.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::optional<long> shard_variable(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0) return std::nullopt;
  return value;
}

// What a suite or test the record does not name counts for, in seconds.
constexpr double kUnrecordedSeconds = 0.5;

struct SuiteCosts {
  std::map<std::string, double> seconds;  // by "Suite" or "Suite.Test"
  std::set<std::string> split_suites;     // suites recorded test by test
};

// Lines "NAME SECONDS"; '#' begins a comment. A missing file records nothing.
SuiteCosts read_suite_costs() {
  SuiteCosts costs;
  const char* path = std::getenv("LUMERK_SUITE_COSTS");
  if (path == nullptr || *path == '\0') return costs;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string name;
    double seconds = 0;
    if (!(fields >> name >> seconds)) continue;
    costs.seconds[name] = seconds;
    if (const auto dot = name.find('.'); dot != std::string::npos) costs.split_suites.insert(name.substr(0, dot));
  }
  return costs;
}

struct Unit {
  std::string filter;  // "Suite.*" or "Suite.Test"
  double seconds;
};

std::vector<Unit> units_of(const ::testing::UnitTest& unit, const SuiteCosts& costs) {
  std::vector<Unit> units;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    const std::string name = suite.name();
    if (costs.split_suites.contains(name)) {
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const std::string test = name + "." + suite.GetTestInfo(t)->name();
        const auto found = costs.seconds.find(test);
        units.push_back({test, found == costs.seconds.end() ? kUnrecordedSeconds : found->second});
      }
      continue;
    }
    const auto found = costs.seconds.find(name);
    units.push_back({name + ".*", found == costs.seconds.end() ? kUnrecordedSeconds : found->second});
  }
  return units;
}

// The filter of shard `index` of `total`: every shard computes the same
// spread from the same record, so each unit runs in exactly one.
std::string shard_filter(std::vector<Unit> units, long total, long index) {
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.seconds > b.seconds; });
  std::vector<double> load(static_cast<std::size_t>(total), 0.0);
  std::string filter;
  for (const Unit& u : units) {
    const auto least = static_cast<long>(std::min_element(load.begin(), load.end()) - load.begin());
    load[static_cast<std::size_t>(least)] += u.seconds;
    if (least != index) continue;
    if (!filter.empty()) filter += ':';
    filter += u.filter;
  }
  return filter;
}

// The run times the record is made from.
class RunTimes : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const double seconds = static_cast<double>(info.result()->elapsed_time()) / 1000.0;
    if (seconds >= 1.0) std::printf("test seconds: %s.%s %.1f\n", info.test_suite_name(), info.name(), seconds);
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    const double seconds = static_cast<double>(suite.elapsed_time()) / 1000.0;
    if (seconds >= 1.0) std::printf("suite seconds: %s %.1f\n", suite.name(), seconds);
  }
};

// The patterns between the colons; an empty one (the piece a filter such as
// "Suite.*:-*.Slow" leaves before its dash) is none, as GoogleTest takes it.
std::vector<std::string> split_patterns(const std::string& text) {
  std::vector<std::string> patterns;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = text.find(':', from);
    std::string pattern = text.substr(from, colon - from);
    if (!pattern.empty()) patterns.push_back(std::move(pattern));
    if (colon == std::string::npos) return patterns;
    from = colon + 1;
  }
}

bool matches_any(const std::string& name, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return ::fnmatch(p.c_str(), name.c_str(), 0) == 0; });
}

// The positive patterns of `filter` that select no test of this program.
std::vector<std::string> patterns_selecting_none(const ::testing::UnitTest& unit, const std::string& filter) {
  const std::size_t dash = filter.find('-');
  const std::string positive = filter.substr(0, dash);
  std::vector<std::string> wanted = split_patterns(positive.empty() ? std::string("*") : positive);
  const std::vector<std::string> negative = dash == std::string::npos ? std::vector<std::string>{}
                                                                      : split_patterns(filter.substr(dash + 1));
  const bool disabled_run = GTEST_FLAG_GET(also_run_disabled_tests);
  std::vector<std::string> selected;  // the full names the run takes
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    const std::string suite_name = suite.name();
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const std::string test_name = suite.GetTestInfo(t)->name();
      const std::string name = suite_name + "." + test_name;
      const bool disabled = suite_name.starts_with("DISABLED_") || test_name.starts_with("DISABLED_");
      if ((disabled && !disabled_run) || matches_any(name, negative)) continue;
      selected.push_back(name);
    }
  }
  std::vector<std::string> none;
  for (const std::string& p : wanted)
    if (std::none_of(selected.begin(), selected.end(),
                     [&](const std::string& name) { return ::fnmatch(p.c_str(), name.c_str(), 0) == 0; }))
      none.push_back(p);
  return none;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::optional<long> total = shard_variable("GTEST_TOTAL_SHARDS");
  const std::optional<long> index = shard_variable("GTEST_SHARD_INDEX");
  const std::string own_filter = GTEST_FLAG_GET(filter);
  const bool named = own_filter != "*";
  const bool first_shard = !total || !index || *index == 0;
  if (total && index && *index < *total && !named) {
    const std::string filter =
        shard_filter(units_of(*::testing::UnitTest::GetInstance(), read_suite_costs()), *total, *index);
    // A shard given no suite runs nothing (a filter matching no test name).
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunTimes);
  }
  const int result = RUN_ALL_TESTS();
  if (named && first_shard && !GTEST_FLAG_GET(list_tests)) {
    const std::vector<std::string> none = patterns_selecting_none(*::testing::UnitTest::GetInstance(), own_filter);
    for (const std::string& p : none) {
      if (split_patterns(own_filter.substr(0, own_filter.find('-'))).size() <= 1)
        std::fprintf(stderr, "the filter %s selects no test\n", own_filter.c_str());
      else
        std::fprintf(stderr, "the pattern %s of the filter %s selects no test\n", p.c_str(), own_filter.c_str());
    }
    if (!none.empty()) return 1;
  }
  return result;
}
