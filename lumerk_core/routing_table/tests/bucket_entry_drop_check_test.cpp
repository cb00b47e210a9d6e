// The release check: an entry destroyed while node references still count
// on it logs one error; one destroyed cleanly logs nothing.
#include <gtest/gtest.h>

#include <memory>

#include "lumerk_core/routing_table/buckets/bucket_entry.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::bucket_entry_drop_check_test {
namespace {

using namespace lumerk::testing;

constexpr std::string_view kDropped = "bucket entry dropped with non-zero refcount: ";

TEST(BucketEntryDropCheck, ALiveCountIsLoggedOnceWhenTheEntryGoes) {
  log::ScopedCapture capture;
  const auto context = std::make_shared<const BucketEntryContext>();
  const NodeId id = id_near_own(0, 0x80);

  auto clean = std::make_shared<BucketEntry>(context, id, Timestamp{1});
  clean->add_ref();
  clean->release_ref();
  clean.reset();
  EXPECT_TRUE(capture->matching(log::Level::Error, "rtab").empty());

  auto leaked = std::make_shared<BucketEntry>(context, id, Timestamp{1});
  leaked->add_ref();
  leaked.reset();
  const auto records = capture->matching(log::Level::Error, "rtab");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with(kDropped)) << records[0].message;
  // The entry's data follows: its node id among it.
  EXPECT_NE(records[0].message.find(id.value().to_string()), std::string::npos) << records[0].message;
}

}  // namespace
}  // namespace lumerk::bucket_entry_drop_check_test
