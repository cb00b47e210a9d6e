#include "lumerk_core/storage_manager/outbound_transaction_manager/value_tally.h"

namespace lumerk {

namespace {

std::optional<ValueSeqNum> seq_of(const SharedSignedValue& value) {
  if (!value) return std::nullopt;
  return value->value_data.seq();
}

void replace_newest(ValueTally& tally, const SharedSignedValue& value) {
  tally.newest_value = value;
  tally.agreeing_count = 0;
  tally.value_count = 1;
}

void count_agreement(ValueTally& tally) {
  ++tally.value_count;
  if (tally.agreeing_count != 0) ++tally.agreeing_count;
}

}  // namespace

void fold_value_answer(std::optional<ValueTally>& tally, const SharedSignedValue& value, std::size_t threshold) {
  if (!tally) {
    tally = ValueTally{value, 1, 1};
    return;
  }
  if (!tally->newest_value) {
    if (!value)
      count_agreement(*tally);
    else
      replace_newest(*tally, value);
    return;
  }
  const auto order = compare_seqs(seq_of(value), seq_of(tally->newest_value));
  if (order > 0) {
    replace_newest(*tally, value);
  } else if (order < 0) {
    if (tally->agreeing_count < threshold) tally->agreeing_count = 0;
  } else if (value && value->value_data.blob() == tally->newest_value->value_data.blob()) {
    count_agreement(*tally);
  } else {
    replace_newest(*tally, value);
  }
}

bool returned_seq_is_older(std::optional<ValueSeqNum> returned, std::optional<ValueSeqNum> being_set) {
  return compare_seqs(returned, being_set) < 0;
}

void handle_get_value_answer(const TransactValueAnswer& answer, std::optional<Timestamp>& node_expiration,
                             ReturnedValues& returned, uint32_t subkey, std::optional<ValueTally>& tally,
                             std::size_t threshold) {
  node_expiration = answer.expiration;
  returned.insert_or_assign(subkey, answer.value);
  fold_value_answer(tally, answer.value, threshold);
}

APIResult<void> handle_set_value_answer(const TransactValueAnswer& answer, std::optional<Timestamp>& node_expiration,
                                        ReturnedValues& returned, AcceptedValues& accepted, uint32_t subkey,
                                        std::optional<ValueTally>& tally, std::size_t threshold,
                                        const SharedSignedValue& value_being_set, bool& some_node_returned) {
  node_expiration = answer.expiration;
  if (!answer.value) {
    accepted.insert_or_assign(subkey, value_being_set);
    fold_value_answer(tally, value_being_set, threshold);
    return {};
  }
  if (!answer.subkey) return err(LumerkAPIError::internal("missing subkey for value"));
  if (*answer.subkey != subkey) return err(LumerkAPIError::internal("returned subkey does not match parameter"));
  if (returned_seq_is_older(seq_of(answer.value), seq_of(value_being_set)))
    return err(LumerkAPIError::internal("returned newer value is older than current value"));
  returned.insert_or_assign(subkey, answer.value);
  accepted.erase(subkey);
  some_node_returned = true;
  fold_value_answer(tally, answer.value, threshold);
  return {};
}

}  // namespace lumerk
