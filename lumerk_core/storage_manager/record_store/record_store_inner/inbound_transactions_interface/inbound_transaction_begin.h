// The begin of an inbound transaction: what the decision step hands to the
// registration step, what the begin answers, and what it needs from outside
// the record store.
//
// A begin runs on the remote store under the record's lock in the store's
// record lock table (purpose TransactBegin), with the store's `inner` taken
// only for the two synchronous steps, the decision (RecordStoreInner::
// prepare_inbound_transaction) and the registration (RecordStoreInner::
// begin_inbound_transaction); the snapshot between them takes `inner`
// itself. See RecordStore::begin_inbound_transaction.
//
// Lock order: plain values, no lock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transactions_interface.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_core/core_types/values/value_seq_num.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The refusals of a malformed begin (InvalidMessage texts).
inline constexpr std::string_view kBeginDescriptorCarriedAndWanted = "can't provide descriptor and want descriptor";
inline constexpr std::string_view kBeginDescriptorMismatch = "descriptor does not match record key";

// What the decision hands to the registration.
struct InboundTransactionBeginPlan {
  OpaqueRecordKey record_key;
  // The one the transaction keeps: the stored one when the store holds the
  // record, else the checked one the question carried. Never null.
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  MemberId signing_member_id;
  // The subkeys the descriptor's schema defines.
  uint64_t subkey_count = 0;
  bool want_descriptor = false;
  InboundTransactionOrigin origin;
};

// The outcome of a begin that was not malformed.
struct InboundTransactBeginResult {
  // Registered.
  struct Accepted {
    // One per subkey at begin; none for a subkey without a value.
    std::vector<std::optional<ValueSeqNum>> seqs;
    InboundTransactionId transaction_id = 0;
    // On the monotonic clock (inbound_transaction_expiration).
    Timestamp expiration = 0;
    // Present exactly when the begin asked for the descriptor.
    std::shared_ptr<const SignedValueDescriptor> opt_descriptor;

    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  // The record, the asker or the store holds as many transactions as
  // allowed. Nothing registered.
  struct LimitReached {
    friend bool operator==(const LimitReached&, const LimitReached&) = default;
  };
  // The store does not hold the record and the begin carried no
  // descriptor. Nothing registered.
  struct NeedDescriptor {
    friend bool operator==(const NeedDescriptor&, const NeedDescriptor&) = default;
  };

  std::variant<Accepted, LimitReached, NeedDescriptor> value;

  const Accepted* accepted() const { return std::get_if<Accepted>(&value); }
  friend bool operator==(const InboundTransactBeginResult&, const InboundTransactBeginResult&) = default;
};

// The decision: a plan, or one of the two refusals.
using InboundTransactionPrepared = std::variant<InboundTransactionBeginPlan, InboundTransactBeginResult::LimitReached,
                                                InboundTransactBeginResult::NeedDescriptor>;

// What a begin needs from the storage manager: the crypto component that
// checks a carried descriptor, and the member id of a public key (the
// storage manager's generate_member_id).
struct InboundTransactionBeginServices {
  std::shared_ptr<const Crypto> crypto;
  std::function<APIResult<MemberId>(const PublicKey&)> member_id_of;
};

// The sequence numbers a begin answers: with a snapshot one per slot, none
// for an empty slot or the reserved all-ones number; without, `subkey_count`
// entries, all none.
std::vector<std::optional<ValueSeqNum>> inbound_begin_seqs(const SharedRecordSnapshot& snapshot, uint64_t subkey_count);

}  // namespace lumerk
