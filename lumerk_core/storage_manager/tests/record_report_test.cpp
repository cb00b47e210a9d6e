// The one constructor of a record report: each check in its order, with
// the error it gives, and the edges of the subkey count.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/record_report.h"

namespace lumerk::record_report_test {
namespace {

using Seqs = std::vector<std::optional<ValueSeqNum>>;

ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}
Seqs absent(std::size_t n) { return Seqs(n); }

TEST(RecordReport, ChecksInOrder) {
  ValueSubkeyRangeSet gaps = range(0, 1);
  gaps.insert(4, 4);
  struct Row {
    const char* name;
    ValueSubkeyRangeSet subkeys;
    ValueSubkeyRangeSet offline;
    Seqs local;
    Seqs network;
    // Empty: the report is made.
    std::string context;
    std::string argument;
    std::string value;
  };
  const std::vector<Row> rows = {
      {"three subkeys", gaps, range(4, 4), {1, std::nullopt, 3}, absent(3), "", "", ""},
      {"offline equal to the subkeys", range(0, 3), range(0, 3), absent(4), absent(4), "", "", ""},
      {"1024 subkeys", range(0, 1023), {}, absent(1024), absent(1024), "", "", ""},
      {"the full set",
       ValueSubkeyRangeSet::full(),
       {},
       {},
       {},
       "subkeys range should be exact",
       "subkeys",
       "0..=4294967295"},
      {"nothing", {}, {}, {}, {}, "subkeys range should not be empty", "subkeys", ""},
      {"1025 subkeys in one range",
       range(0, 1024),
       {},
       absent(1025),
       absent(1025),
       "subkeys range is too large",
       "subkeys",
       "0..=1024"},
      {"all but the last subkey",
       range(0, 4294967294u),
       {},
       {},
       {},
       "subkeys range is too large",
       "subkeys",
       "0..=4294967294"},
      {"all but subkey 0",
       range(1, 4294967295u),
       {},
       {},
       {},
       "subkeys range is too large",
       "subkeys",
       "1..=4294967295"},
      {"local list short",
       gaps,
       {},
       absent(2),
       absent(3),
       "local seqs list does not match subkey length",
       "local_seqs",
       "2"},
      {"network list long",
       gaps,
       {},
       absent(3),
       absent(4),
       "network seqs list does not match subkey length",
       "network_seqs",
       "4"},
      {"offline outside", range(0, 3), range(5, 5), absent(4), absent(4),
       "offline subkeys is not a subset of the whole subkey set", "offline_subkeys", "5..=5"},
      {"offline in a gap", gaps,
       [] {
         ValueSubkeyRangeSet s = range(0, 0);
         s.insert(2, 2);
         return s;
       }(),
       absent(3), absent(3), "offline subkeys is not a subset of the whole subkey set", "offline_subkeys",
       "0..=0, 2..=2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto report = check_inspect_result(row.subkeys, row.offline, row.local, row.network);
    if (row.context.empty()) {
      ASSERT_TRUE(report) << report.error().to_string();
      EXPECT_EQ(*report, (RecordReport{row.subkeys, row.offline, row.local, row.network}));
      continue;
    }
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().variant(), LumerkAPIError::Variant::InvalidArgument);
    EXPECT_EQ(report.error().context(), row.context);
    EXPECT_EQ(report.error().argument(), row.argument);
    EXPECT_EQ(report.error().value(), row.value);
  }
}

}  // namespace
}  // namespace lumerk::record_report_test
