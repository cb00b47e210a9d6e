// What a recorded transactional set or get gives its caller, read off one
// record's state, and the admission estimates of both.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/outbound_transaction_manager/tests/outbound_transaction_fixtures.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_values.h"

namespace lumerk::transaction_decisions_test {
namespace {

using outbound_transaction_test::Bytes;
using outbound_transaction_test::opaque;
using outbound_transaction_test::record_key;
using outbound_transaction_test::value_of;

// A record state of `subkeys` subkeys whose local snapshot holds `local`
// (null: no value) for subkey 0.
OutboundTransactionRecordState record_with(std::size_t required, SharedSignedValue local, std::size_t subkeys = 2) {
  RecordSnapshot snapshot;
  snapshot.all_value_data.resize(subkeys);
  if (local) snapshot.all_value_data[0] = std::make_shared<const RecordData>(local);
  KeyPair pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x01)), BareSecretKey(Bytes(32, 0x02)));
  OutboundTransactionRecordParams params{record_key(0x07),
                                         pair,
                                         required,
                                         1,
                                         SafetySelection::unsafe(),
                                         std::make_shared<const RecordSnapshot>(std::move(snapshot))};
  return OutboundTransactionRecordState(TransactionRegistry{}, std::move(params), 0);
}

std::string outcome(const APIResult<SharedSignedValue>& r) {
  if (!r) return r.error().to_string();
  if (!*r) return "none";
  return "seq " + std::to_string((*r)->value_data.seq().value_or(0));
}

TEST(TransactionSetDecision, FollowsTheSubkeysConsensusMaps) {
  const std::string key = opaque(0x07).to_string();
  struct Row {
    const char* name;
    std::optional<SubkeyConsensus> updated;
    std::optional<SubkeyConsensus> current;
    std::string expected;
  };
  const Row rows[] = {
      {"took hold with exactly the required count", SubkeyConsensus{value_of(4), 3, 3}, std::nullopt, "none"},
      {"took hold with more", SubkeyConsensus{value_of(4), 5, 5}, SubkeyConsensus{value_of(2), 1, 1}, "none"},
      {"one agreeing answer short", SubkeyConsensus{value_of(4), 2, 3}, std::nullopt,
       LumerkAPIError::try_again("set did not reach consensus").to_string()},
      {"nodes returned their own value", std::nullopt, SubkeyConsensus{value_of(6), 2, 4}, "seq 6"},
      {"a current consensus without a value", std::nullopt, SubkeyConsensus{nullptr, 0, 0},
       LumerkAPIError::internal("record subkey 1 consensus value should not be missing: " + key).to_string()},
      {"no consensus at all", std::nullopt, std::nullopt,
       LumerkAPIError::internal("record subkey 1 should have a current consensus: " + key).to_string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboundTransactionRecordState record = record_with(3, nullptr);
    if (row.updated) record.updated_consensus.subkey_consensus.emplace(1, *row.updated);
    if (row.current) record.current_consensus.subkey_consensus.emplace(1, *row.current);
    // Another subkey's entries never count.
    record.updated_consensus.subkey_consensus.emplace(0, SubkeyConsensus{value_of(9), 9, 9});
    EXPECT_EQ(outcome(transaction_set_decision(record, 1)), row.expected);
  }
}

TEST(TransactionGetChoice, TakesTheNewerValueOrExplainsItsAbsence) {
  struct Row {
    const char* name;
    SharedSignedValue local;
    std::optional<SubkeyConsensus> nodes;
    std::optional<ValueSeqNum> begin_seq;
    std::string expected;
  };
  const Row rows[] = {
      {"snapshot newer", value_of(6), SubkeyConsensus{value_of(5), 3, 3}, 5, "seq 6"},
      {"consensus newer", value_of(5), SubkeyConsensus{value_of(7), 3, 3}, 5, "seq 7"},
      {"equal: the nodes'", value_of(5, "local"), SubkeyConsensus{value_of(5, "nodes"), 3, 3}, 5, "seq 5 nodes"},
      {"only the snapshot", value_of(3), std::nullopt, 3, "seq 3"},
      {"only the nodes", nullptr, SubkeyConsensus{value_of(2), 3, 3}, std::nullopt, "seq 2"},
      {"neither, none at begin", nullptr, std::nullopt, std::nullopt, "none"},
      {"neither, one at begin", nullptr, std::nullopt, 4,
       LumerkAPIError::try_again("sequence number existed at transaction begin, but no value was returned")
           .to_string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboundTransactionRecordState record = record_with(3, row.local);
    if (row.nodes) record.current_consensus.subkey_consensus.emplace(0, *row.nodes);
    record.begin_network_seqs = {row.begin_seq, std::nullopt};
    const APIResult<SharedSignedValue> got = transaction_get_choice(record, 0);
    std::string text = outcome(got);
    if (got && *got && std::string(row.name).starts_with("equal")) {
      const std::vector<uint8_t> data = (*got)->value_data.data();
      text += " " + std::string(data.begin(), data.end());
    }
    EXPECT_EQ(text, row.expected);
  }
  // Beyond the begin numbers, and beyond the snapshot.
  OutboundTransactionRecordState record = record_with(3, nullptr);
  record.begin_network_seqs = {std::nullopt};
  EXPECT_EQ(outcome(transaction_get_choice(record, 1)), LumerkAPIError::internal("subkey out of range").to_string());
  EXPECT_EQ(outcome(transaction_get_choice(record, 2)),
            LumerkAPIError::invalid_argument("subkey out of range", "subkey", 2).to_string());
}

TEST(TransactionAdmissionEstimates, CountEveryAddressedNode) {
  EXPECT_EQ(transaction_get_download_estimate(3), 98304u);
  EXPECT_EQ(transaction_get_download_estimate(0), 0u);
  EXPECT_EQ(transaction_set_upload_estimate(100, 3), 516u);
  EXPECT_EQ(transaction_set_upload_estimate(0, 1), 72u);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(transaction_get_download_estimate(std::numeric_limits<std::size_t>::max()), kMax);
  EXPECT_EQ(transaction_set_upload_estimate(std::numeric_limits<std::size_t>::max(), 1), kMax);
  EXPECT_EQ(transaction_set_upload_estimate(std::numeric_limits<std::size_t>::max() / 2, 3), kMax);
}

}  // namespace
}  // namespace lumerk::transaction_decisions_test
