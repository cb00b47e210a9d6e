// Which requested subkeys an inspection reports offline, from the record's
// lock purposes, an in-flight transaction and the offline write queue; and
// the advance of the seeds of a set-parameter inspection.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/inspect_offline_subkeys.h"

namespace lumerk::inspect_offline_subkeys_test {
namespace {

using WP = StorageManagerLockPurpose;
using SP = StorageManagerSubkeyLockPurpose;

ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}
ValueSubkeyRangeSet subkeys(std::initializer_list<uint32_t> list) {
  ValueSubkeyRangeSet s;
  for (uint32_t k : list) s.insert(k, k);
  return s;
}

TEST(InspectOfflineSubkeys, PurposesTransactionAndQueue) {
  const OpaqueRecordKey key(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 0x21)));
  const std::string k = key.to_string();
  const std::string no_tx = " without an in-flight transaction";
  struct Case {
    std::string name;
    std::optional<WP> whole;
    std::map<uint32_t, SP> subkey_purposes;
    bool in_flight;
    std::optional<OfflineSubkeyWrite> queued;
    ValueSubkeyRangeSet requested;
    ValueSubkeyRangeSet expected;
    std::vector<std::string> lines;
  };
  const OfflineSubkeyWrite queue{SafetySelection::unsafe(), subkeys({2, 9}), subkeys({3})};
  const std::vector<Case> cases = {
      {"nothing held", {}, {}, false, {}, range(0, 9), {}, {}},
      {"Set counts", {}, {{1, SP::Set}, {4, SP::Set}}, false, {}, range(0, 9), subkeys({1, 4}), {}},
      {"Get does not count", {}, {{1, SP::Get}}, false, {}, range(0, 9), {}, {}},
      {"TransactSet is logged and counts",
       {},
       {{5, SP::TransactSet}},
       false,
       {},
       range(0, 9),
       subkeys({5}),
       {"subkey lock purpose TransactSet on " + k + "/5" + no_tx}},
      {"TransactGet is logged and does not count",
       {},
       {{6, SP::TransactGet}},
       false,
       {},
       range(0, 9),
       {},
       {"subkey lock purpose TransactGet on " + k + "/6" + no_tx}},
      {"a whole-record Watch hides the subkey locks", WP::Watch, {{1, SP::Set}}, false, {}, range(0, 9), {}, {}},
      {"a transaction purpose without one in flight is logged, every requested subkey",
       WP::TransactBegin,
       {},
       false,
       {},
       range(2, 5),
       range(2, 5),
       {"whole-record lock purpose TransactBegin on " + k + no_tx}},
      {"a transaction purpose with one in flight",
       WP::TransactEndAndCommit,
       {},
       true,
       {},
       range(2, 5),
       range(2, 5),
       {}},
      {"a transaction in flight under no purpose", {}, {{1, SP::Get}}, true, {}, subkeys({1, 7}), subkeys({1, 7}), {}},
      {"the queue's pending and in-flight subkeys", {}, {}, false, queue, range(0, 9), subkeys({2, 3, 9}), {}},
      {"queue and locks joined, cut to the request",
       {},
       {{1, SP::Set}, {8, SP::Set}},
       false,
       queue,
       range(1, 3),
       subkeys({1, 2, 3}),
       {}},
      {"a Close purpose hides the locks but not the queue",
       WP::Close,
       {{4, SP::Set}},
       false,
       queue,
       range(0, 9),
       subkeys({2, 3, 9}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageManagerLockPurposeState purposes;
    purposes.whole_record_lock_purpose = c.whole;
    purposes.subkey_lock_purpose = c.subkey_purposes;
    std::vector<std::string> lines;
    const ValueSubkeyRangeSet got =
        inspect_offline_subkeys(key, purposes, c.in_flight, c.queued ? &*c.queued : nullptr, c.requested,
                                [&](std::string line) { lines.push_back(std::move(line)); });
    EXPECT_EQ(got, c.expected) << got.debug_text();
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(InspectOfflineSubkeys, SeededSetAdvance) {
  const std::vector<std::pair<std::optional<ValueSeqNum>, std::optional<ValueSeqNum>>> cases = {
      {std::nullopt, 0u},         {0u, 1u},         {7u, 8u}, {4294967293u, 4294967294u},
      {4294967294u, 4294967294u}, {4294967295u, 0u}};
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before ? std::to_string(*before) : "absent");
    EXPECT_EQ(advance_seeded_seq(before), after);
  }
}

}  // namespace
}  // namespace lumerk::inspect_offline_subkeys_test
