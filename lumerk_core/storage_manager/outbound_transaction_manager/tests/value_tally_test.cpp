// The tally of a subkey over transaction answers: sequences of answers with
// their resulting newest value and counts, and the set answers' refusals,
// after which only the node's expiration has changed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/outbound_transaction_manager/value_tally.h"

namespace lumerk::value_tally_test {
namespace {

using Bytes = std::vector<uint8_t>;

const PublicKey kWriter(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x21)));

// A signed value of `seq` with the given bytes; the signature is not looked at.
SharedSignedValue value_of(uint32_t seq, const std::string& data = "v") {
  auto blob = EncryptedValueData::create(seq, Bytes(data.begin(), data.end()), kWriter, std::nullopt);
  return std::make_shared<const SignedValueData>(
      SignedValueData{*blob, Signature(kCryptoKindLMK0, BareSignature(Bytes(64, 0x01)))});
}

TEST(ValueTally, FoldsOfAnswerSequences) {
  const SharedSignedValue five = value_of(5), seven = value_of(7), five_other = value_of(5, "w");
  struct Row {
    const char* name;
    std::vector<SharedSignedValue> answers;
    std::size_t threshold;
    SharedSignedValue newest;
    std::size_t agreeing;
    std::size_t count;
  };
  const std::vector<Row> rows = {
      {"three equal answers", {five, value_of(5), value_of(5)}, 3, five, 3, 3},
      {"5 then 7", {five, seven}, 2, seven, 0, 1},
      {"5, 7, 5", {five, seven, value_of(5)}, 2, seven, 0, 1},
      {"older after the threshold was reached", {five, value_of(5), value_of(4)}, 2, five, 2, 2},
      {"older before the threshold was reached", {five, value_of(5), value_of(4)}, 3, five, 0, 2},
      {"agreement after a break counts values only", {five, value_of(4), value_of(5)}, 3, five, 0, 2},
      {"same seq, other bytes", {five, five_other}, 2, five_other, 0, 1},
      {"no values twice", {nullptr, nullptr}, 2, nullptr, 2, 2},
      {"a value after none", {nullptr, five}, 2, five, 0, 1},
      {"none after a value", {five, nullptr}, 1, five, 1, 1},
      {"none after a value, threshold 2", {five, nullptr}, 2, five, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ValueTally> tally;
    for (const SharedSignedValue& answer : row.answers) fold_value_answer(tally, answer, row.threshold);
    ASSERT_TRUE(tally);
    if (row.newest) {
      ASSERT_TRUE(tally->newest_value);
      EXPECT_EQ(*tally->newest_value, *row.newest);
    } else {
      EXPECT_FALSE(tally->newest_value);
    }
    EXPECT_EQ(tally->agreeing_count, row.agreeing);
    EXPECT_EQ(tally->value_count, row.count);
  }
}

TEST(ValueTally, GetAnswersRecordWhatEachNodeReturned) {
  std::optional<ValueTally> tally;
  std::optional<Timestamp> first_expiration = 1, second_expiration = 2;
  ReturnedValues first{{4, value_of(1)}}, second;
  handle_get_value_answer({100, 4, nullptr}, first_expiration, first, 4, tally, 2);
  handle_get_value_answer({std::nullopt, 4, nullptr}, second_expiration, second, 4, tally, 2);
  EXPECT_EQ(first_expiration, 100u);
  EXPECT_EQ(second_expiration, std::nullopt);
  // Both record the subkey as absent.
  ASSERT_EQ(first.count(4), 1u);
  EXPECT_EQ(first.at(4), nullptr);
  ASSERT_EQ(second.count(4), 1u);
  EXPECT_EQ(second.at(4), nullptr);
  ASSERT_TRUE(tally);
  EXPECT_FALSE(tally->newest_value);
  EXPECT_EQ(tally->agreeing_count, 2u);
  EXPECT_EQ(tally->value_count, 2u);
}

TEST(ValueTally, SetAnswers) {
  const SharedSignedValue being_set = value_of(6);
  struct Row {
    const char* name;
    TransactValueAnswer answer;
    std::string error;  // empty: taken
  };
  const std::vector<Row> rows = {
      {"returned without subkey", {500, std::nullopt, value_of(7)}, "missing subkey for value"},
      {"returned for another subkey", {500, 3, value_of(7)}, "returned subkey does not match parameter"},
      {"returned older", {500, 2, value_of(5)}, "returned newer value is older than current value"},
      {"returned newer", {500, 2, value_of(7)}, ""},
      {"returned the same seq", {500, 2, value_of(6, "w")}, ""},
      {"accepted", {500, std::nullopt, nullptr}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A node that had accepted the subkey before, and a tally of one answer.
    std::optional<Timestamp> expiration = 1;
    ReturnedValues returned{{9, nullptr}};
    AcceptedValues accepted{{2, value_of(3)}};
    std::optional<ValueTally> tally;
    fold_value_answer(tally, being_set, 2);
    bool some_returned = false;
    const ReturnedValues returned_before = returned;
    const AcceptedValues accepted_before = accepted;
    const APIResult<void> r =
        handle_set_value_answer(row.answer, expiration, returned, accepted, 2, tally, 2, being_set, some_returned);
    EXPECT_EQ(expiration, 500u);  // taken from the answer in every case
    if (!row.error.empty()) {
      EXPECT_EQ(r, err(LumerkAPIError::internal(row.error)));
      EXPECT_EQ(returned, returned_before);
      EXPECT_EQ(accepted, accepted_before);
      EXPECT_FALSE(some_returned);
      EXPECT_EQ(tally->newest_value, being_set);
      EXPECT_EQ(tally->agreeing_count, 1u);
      EXPECT_EQ(tally->value_count, 1u);
    } else if (row.answer.value) {
      ASSERT_TRUE(r);
      EXPECT_EQ(returned.at(2), row.answer.value);
      EXPECT_EQ(accepted.count(2), 0u);
      EXPECT_TRUE(some_returned);
      EXPECT_EQ(tally->newest_value, row.answer.value);
      EXPECT_EQ(tally->value_count, 1u);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(returned, returned_before);
      EXPECT_EQ(accepted.at(2), being_set);
      EXPECT_FALSE(some_returned);
      EXPECT_EQ(tally->agreeing_count, 2u);
      EXPECT_EQ(tally->value_count, 2u);
    }
  }
}

// A value blob never carries the all-ones number (decoding refuses it), so
// an absent sequence number on either side shows in the comparison itself.
TEST(ValueTally, AbsentSeqIsOlderThanAnyPresentOne) {
  EXPECT_TRUE(returned_seq_is_older(std::nullopt, 0u));
  EXPECT_FALSE(returned_seq_is_older(0u, std::nullopt));
  EXPECT_FALSE(returned_seq_is_older(std::nullopt, std::nullopt));
  EXPECT_TRUE(returned_seq_is_older(4u, 5u));
  EXPECT_FALSE(returned_seq_is_older(5u, 5u));
}

}  // namespace
}  // namespace lumerk::value_tally_test
