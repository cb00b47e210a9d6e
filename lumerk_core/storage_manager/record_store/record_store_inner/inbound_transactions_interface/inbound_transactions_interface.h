// The inbound transactions of a record store: the transactions other nodes
// run on the records it keeps for the network. The table holds, per record,
// the list of its open transactions in begin order with the list's commit
// marker (`lock`, the id of the one transaction that has ended and waits for
// its commit), the allocator of the ids in use, and how many transactions
// each origin holds and the table holds in all, so that a begin can bound
// them. Everything lives in memory only: a new table is empty and nothing
// survives the store.
//
// Both record stores carry a table; only the remote store's is ever filled
// and expired.
//
// Expirations are on one clock, monotonic_timestamp: set and extended with
// inbound_transaction_expiration, compared by drop_expired_transactions. A
// wall clock stepped back then never ends a live transaction early.
//
// Lock order: plain values with no lock, held in the record store's inner
// state and only read or changed under its inner mutex. The begin and the
// commands hold the record's lock in the store's record lock table first,
// then the store's `inner`; expiry takes `inner` alone. Nothing here waits,
// and the list's `lock` is a marker, never waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/record_store/record_snapshot.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_id_allocators.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_core/core_types/values/value_seq_num.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Where a transaction's begin came from: the node that sent the question
// directly, or the sender's safety route for a question that came over
// one. Kept to tell a transaction's owner from other askers and to count
// what each asker holds; never sent anywhere.
struct InboundTransactionOrigin {
  std::variant<NodeId, PublicKey> value;

  static InboundTransactionOrigin direct(NodeId sender) { return {std::move(sender)}; }
  static InboundTransactionOrigin safety_route(PublicKey route) { return {std::move(route)}; }

  friend bool operator==(const InboundTransactionOrigin&, const InboundTransactionOrigin&) = default;
};

}  // namespace lumerk

template <>
struct std::hash<lumerk::InboundTransactionOrigin> {
  std::size_t operator()(const lumerk::InboundTransactionOrigin& o) const noexcept {
    return std::hash<std::variant<lumerk::NodeId, lumerk::PublicKey>>{}(o.value);
  }
};

namespace lumerk {

// When a transaction touched now expires: now on the monotonic clock plus
// `transaction_timeout` microseconds, the largest timestamp on overflow.
Timestamp inbound_transaction_expiration(uint64_t transaction_timeout);

// One open transaction.
struct InboundTransaction {
  InboundTransactionId id = 0;
  // On the monotonic clock; expiry drops the transaction once it is not
  // later than the current time.
  Timestamp expiration = 0;
  // The member that signed the begin; the begin's per-record limits count by it.
  MemberId signing_member_id;
  InboundTransactionOrigin origin;
  // The record's descriptor as known at begin (never null).
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  // The record's values at begin; null when the store did not hold the record.
  SharedRecordSnapshot opt_snapshot;
  // The values staged by set, by subkey.
  std::map<uint32_t, std::shared_ptr<const SignedValueData>> changed_subkeys;

  // Stages `value` for `subkey`, replacing (and releasing) a value staged before.
  void set_changed_subkey(uint32_t subkey, std::shared_ptr<const SignedValueData> value) {
    changed_subkeys.insert_or_assign(subkey, std::move(value));
  }
  // Forgets the value staged for `subkey`; nothing when none is.
  void clear_changed_subkey(uint32_t subkey) { changed_subkeys.erase(subkey); }
};

// The transactions of one record, in begin order.
struct InboundTransactionList {
  std::vector<InboundTransaction> transactions;
  // The one transaction that has ended and waits for its commit; it keeps
  // the record's other transactions from ending or committing. Cleared
  // whenever the transaction it names goes, by whatever way.
  std::optional<InboundTransactionId> lock;

  // Sets the marker; Internal "request to lock inbound transaction list by
  // xid {id} when it was already locked by {held}" when one is set, also to
  // `id` itself (nothing changes then).
  APIResult<void> lock_for(InboundTransactionId id);

  // The transaction with `id`, or null.
  InboundTransaction* find(InboundTransactionId id);
  const InboundTransaction* find(InboundTransactionId id) const;
};

// What a transaction command answers.
struct InboundTransactCommandResult {
  // The transaction is not valid (unknown, or refused and discarded).
  struct Invalid {
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // The command named a subkey outside the record's schema; the
  // transaction has been discarded.
  struct InvalidArguments {
    friend bool operator==(const InvalidArguments&, const InvalidArguments&) = default;
  };
  struct Valid {
    std::optional<std::vector<std::optional<ValueSeqNum>>> opt_seqs;
    std::optional<uint32_t> opt_subkey;
    // When the transaction now expires; 0 when the command finished it.
    Timestamp expiration = 0;
    std::shared_ptr<const SignedValueData> opt_value;  // null: no value

    friend bool operator==(const Valid& a, const Valid& b) {
      const bool same_value = a.opt_value == b.opt_value ||
                              (a.opt_value && b.opt_value && *a.opt_value == *b.opt_value);
      return same_value && a.opt_seqs == b.opt_seqs && a.opt_subkey == b.opt_subkey && a.expiration == b.expiration;
    }
  };

  std::variant<Invalid, InvalidArguments, Valid> value;

  friend bool operator==(const InboundTransactCommandResult&, const InboundTransactCommandResult&) = default;
};

// A record store's table. A record has an entry exactly while it has at
// least one transaction. Transactions enter only through add_transaction
// and leave only through the two removals and expiry, which keep the id
// allocator and the counts in step; the commands change a transaction or
// its list's marker in place through record_transactions_get.
class InboundTransactions {
 public:
  // Empty; ids drawn from `source`.
  explicit InboundTransactions(InboundIdSource source = crypto_random_u64)
      : transaction_id_allocator_(std::move(source)) {}

  // Registers a new Open transaction at the end of the record's list (made
  // when the record has none) and returns its id; the allocator's Internal
  // "unable to allocate transaction id" when every id is taken, and then
  // nothing changes. A list whose marker is set still takes new ones.
  APIResult<InboundTransactionId> add_transaction(const OpaqueRecordKey& record_key, Timestamp expiration,
                                                  MemberId signing_member_id, InboundTransactionOrigin origin,
                                                  std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                  SharedRecordSnapshot opt_snapshot);

  // The strict removal: takes the transaction out of its list (clearing the
  // marker when it names it), frees its id and drops the record's entry
  // once empty. Internal "transaction id does not exist" for an id not in
  // use; "record does not exist for transaction id" when the id's record
  // has no list (the id stays allocated).
  APIResult<void> drop_transaction(InboundTransactionId id);
  // The lenient removal: as the strict one, but false for an id not in use;
  // true when a transaction was removed.
  APIResult<bool> try_drop_transaction(InboundTransactionId id);

  // Drops every transaction whose expiration is not later than `now` (a
  // reading of monotonic_timestamp), whatever its state: a marker naming it
  // is cleared, its id freed, "dropped expired transaction: {id}" logged at
  // debug level; then the records left without transactions. An id the
  // allocator does not hold is logged at error level ("error in
  // drop_expired_transactions: ...") and the transaction dropped all the same.
  // `log_key` is the store's.
  void drop_expired_transactions(Timestamp now, std::string_view log_key);

  // The record's list, or null.
  InboundTransactionList* record_transactions_get(const OpaqueRecordKey& record_key);
  const InboundTransactionList* record_transactions_get(const OpaqueRecordKey& record_key) const;

  const std::unordered_map<OpaqueRecordKey, InboundTransactionList>& record_transactions() const {
    return record_transactions_;
  }
  const InboundTransactionIdAllocator& transaction_id_allocator() const { return transaction_id_allocator_; }

  // The live transactions in all, and those begun from `origin`.
  std::size_t transaction_count() const { return transaction_count_; }
  std::size_t origin_transaction_count(const InboundTransactionOrigin& origin) const;

  // For tests that break the table's invariants on purpose.
  InboundTransactionIdAllocator& transaction_id_allocator_for_testing() { return transaction_id_allocator_; }

 private:
  // The list-level step of both removals: drops the transaction with `id`
  // from `list` (keeping the others' order), clears the marker when it
  // names `id`, frees `id`; true when the list still holds transactions.
  // Internal "freeing non-existent inbound transaction id" when the
  // allocator did not hold it (the transaction is gone all the same).
  APIResult<bool> free_inbound_transaction_id(InboundTransactionList& list, InboundTransactionId id);
  // Both removals; `strict` decides an id not in use.
  APIResult<bool> remove(InboundTransactionId id, bool strict);
  void count_removed(const InboundTransactionOrigin& origin);

  std::unordered_map<OpaqueRecordKey, InboundTransactionList> record_transactions_;
  InboundTransactionIdAllocator transaction_id_allocator_;
  std::unordered_map<InboundTransactionOrigin, std::size_t> origin_counts_;  // no zero entries
  std::size_t transaction_count_ = 0;
};

}  // namespace lumerk
