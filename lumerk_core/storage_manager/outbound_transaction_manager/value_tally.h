// The tally of one subkey over the answers of an outbound transaction's
// nodes to its transactional gets and sets: the newest value seen, how many
// answers agreed with the first one since the tally began, and how many
// carried the newest value. The transaction manager folds the answers in,
// one node after the other, through the two answer handlers below, and
// judges consensus from the finished tally.
//
// The handlers touch only what they are given: the node's transaction
// expiration and its two value maps (values the node returned, values it
// accepted), by reference.
//
// Locks: none; the caller holds whatever guards its node state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

using SharedSignedValue = std::shared_ptr<const SignedValueData>;

struct ValueTally {
  // Null while the answers so far carried no value.
  SharedSignedValue newest_value;
  // 0 once an older or different answer broke the agreement.
  std::size_t agreeing_count = 0;
  std::size_t value_count = 0;
};

// The fields of a node's answer the handlers read.
struct TransactValueAnswer {
  std::optional<Timestamp> expiration;
  std::optional<uint32_t> subkey;
  SharedSignedValue value;  // null: none returned
};

// A node's values by subkey: what it returned (null for "no value") and
// what it took from this node's set.
using ReturnedValues = std::map<uint32_t, SharedSignedValue>;
using AcceptedValues = std::map<uint32_t, SharedSignedValue>;

// Folds one answer's value (null: none) into the tally of its subkey with
// the consensus threshold. The first answer starts the tally (counts 1, 1);
// a newer value replaces the newest (counts 0, 1); an older one breaks the
// agreement unless it had already reached the threshold; one of the same
// sequence number agrees when its blob is the same bytes (or both carry
// none) and replaces the newest otherwise.
void fold_value_answer(std::optional<ValueTally>& tally, const SharedSignedValue& value, std::size_t threshold);

// Whether a returned value's sequence number is below the one of the value
// being set; an absent number is below every present one.
bool returned_seq_is_older(std::optional<ValueSeqNum> returned, std::optional<ValueSeqNum> being_set);

// A node's answer to a transactional get of `subkey`: its expiration, the
// value it returned (or none) under the subkey, and the fold. Never fails.
void handle_get_value_answer(const TransactValueAnswer& answer, std::optional<Timestamp>& node_expiration,
                             ReturnedValues& returned, uint32_t subkey, std::optional<ValueTally>& tally,
                             std::size_t threshold);

// A node's answer to a transactional set of `value_being_set` to `subkey`.
// Its expiration is taken first, whatever follows. A returned value must
// name the subkey (Internal "missing subkey for value"), this one
// ("returned subkey does not match parameter") and be no older than the
// value being set ("returned newer value is older than current value");
// then it is kept as returned, the subkey leaves the accepted values, the
// flag tells that some node returned a value, and the value is folded in.
// No returned value: the node took the value being set, kept as accepted
// and folded in. A refused answer changes nothing but the expiration.
APIResult<void> handle_set_value_answer(const TransactValueAnswer& answer, std::optional<Timestamp>& node_expiration,
                                        ReturnedValues& returned, AcceptedValues& accepted, uint32_t subkey,
                                        std::optional<ValueTally>& tally, std::size_t threshold,
                                        const SharedSignedValue& value_being_set, bool& some_node_returned);

}  // namespace lumerk
