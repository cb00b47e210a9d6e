// A record store ("local" or "remote"): the store's fixed settings (name,
// table, limits), its inner state under one plain mutex (the record index
// with its change log, the inbound watches and the inbound transactions),
// and the store's own record lock table. A RecordStore is a copyable handle;
// copies share all of it.
//
// Every access to a stored record goes through the record accessor,
// with_record_mut: it finds the record in the record cache (a record not
// there is not stored; the table is never read), moves it to the most
// recently used end, runs one operation on a working copy stamped with the
// current time, then measures the copy, makes room for it, re-accounts the
// store's storage space, puts it in place and logs an update. Reads run
// through it too, so every call touches its record and logs an update.
//
// Lock order:
//   1. a record or subkey lock of the storage manager's lock table;
//   2. a lock of this store's record lock table;
//   3. the storage manager's inner mutex;
//   4. this store's `inner` mutex.
// `inner` is a plain std::mutex: nothing awaits while it is held, and the
// operation handed to the accessor must neither await nor block. It is not
// re-entrant: a task that holds it (through with_inner or lock_inner) calls
// RecordStoreInner::with_record_mut, never the RecordStore form. Work that
// waits (table reads, commits) is prepared under it, run without it and
// finished under it again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/record_lock_table/record_lock_table.h"
#include "lumerk_core/storage_manager/record_store/get_result.h"
#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_core/storage_manager/record_store/record_operations.h"
#include "lumerk_core/storage_manager/record_store/record_snapshot.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transaction_begin.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transaction_command.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transactions_interface.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_settings.h"
#include "lumerk_core/storage_manager/record_store/results.h"
#include "lumerk_core/storage_manager/record_store/value_changed_info.h"
#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// What an accessor operation gives back: its value, std::monostate for an
// operation that returns nothing.
template <class F, class Detail>
using RecordOperationValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&, Record<Detail>&>>,
                                                std::monostate, std::invoke_result_t<F&, Record<Detail>&>>;

// The schema of a stored record's descriptor. Stored rows are not trusted:
// a record without a descriptor, or whose schema does not decode, is logged
// at ERROR under the store's log key and given as Internal "stored schema
// does not decode", so one damaged row never stops the node.
APIResult<DHTSchema> stored_record_schema(const RecordStoreSettings& settings, const OpaqueRecordKey& key,
                                          const std::shared_ptr<const SignedValueDescriptor>& descriptor);

// What RecordStore::owner_schema_safety_of reads.
struct OwnerSchemaSafety {
  PublicKey owner;
  DHTSchema schema;
  SafetySelection safety_selection;
};

template <class Detail>
struct RecordStoreInner {
  explicit RecordStoreInner(std::shared_ptr<const RecordStoreSettings> settings) : record_index(std::move(settings)) {}

  RecordIndex<Detail> record_index;
  InboundWatches inbound_watches;
  InboundTransactions inbound_transactions;

  // The accessor for a caller that holds the store's inner mutex: nothing
  // when the store does not hold the record (`op` not run, nothing
  // changed), else `op`'s value. A failure to measure the record, to make
  // room for it or to re-account the storage space is returned, and then
  // the cached record (apart from its place in the use order) and the
  // change log stay as they were; what making room evicted stays evicted.
  template <class F>
  APIResult<std::optional<RecordOperationValue<F, Detail>>> with_record_mut(const OpaqueRecordKey& key, F&& op);

  // The record's last subkey and its stored subkeys, through the accessor
  // above (the caller holds the mutex and prepares loads right after);
  // nothing when the record is not held.
  APIResult<std::optional<SubkeyLayout>> subkey_layout(const OpaqueRecordKey& key);

  // The two locked steps of an inbound transaction's begin
  // (record_store_inbound_transaction_begin.cpp), for a caller that holds
  // the mutex and the record's lock in the store's lock table.
  //
  // The decision. The descriptor is the stored one when the record is held
  // (`opt_descriptor` is then not read), else `opt_descriptor`, which the
  // caller has checked against the record key; neither: NeedDescriptor.
  // Then the schema (a stored one that does not decode: Internal "stored
  // schema does not decode", logged; a carried one: the decoder's error),
  // the owner's member id through `member_id_of` (its error), and the
  // signer's class: a member when `signing_member_id` is the owner's or
  // byte-equal to a schema member's key, else public. LimitReached when the
  // record's transactions of that class (a member's own; for public, all
  // not signed by the owner or a member) are not below the class limit, or
  // when `origin` holds kOriginTransactionLimit live transactions in the
  // store, or the store kStoreTransactionLimit. Nothing changes.
  APIResult<InboundTransactionPrepared> prepare_inbound_transaction(
      const OpaqueRecordKey& record_key, const std::shared_ptr<const SignedValueDescriptor>& opt_descriptor,
      bool want_descriptor, const MemberId& signing_member_id, const InboundTransactionOrigin& origin,
      const std::function<APIResult<MemberId>(const PublicKey&)>& member_id_of) requires
      std::is_same_v<Detail, RemoteRecordDetail>;
  // The registration: expiration from the store's transaction_timeout on
  // the monotonic clock (the largest timestamp on overflow), the seqs of
  // `opt_snapshot` (inbound_begin_seqs), the transaction added to the
  // table. The table's error leaves nothing registered.
  APIResult<InboundTransactBeginResult::Accepted> begin_inbound_transaction(
      InboundTransactionBeginPlan plan,
      SharedRecordSnapshot opt_snapshot) requires std::is_same_v<Detail, RemoteRecordDetail>;

  // The locked steps of the commands on an inbound transaction
  // (record_store_inbound_transaction_commands.cpp), for a caller that
  // holds the mutex and the record's lock in the store's lock table. None
  // waits. Unknown record or id: Invalid. A subkey not below the count of
  // the transaction's descriptor's schema discards the transaction (strict
  // removal) and gives InvalidArguments; a schema that does not decode
  // gives the decoder's error, a snapshot shorter than the subkey
  // InvalidArgument "subkey out of range"; both leave the transaction.
  // Every Valid result that keeps the transaction carries its extended
  // expiration; one that ends it carries 0.
  //
  // Get: the subkey's value as it was at begin (never a staged one); no
  // value without a subkey.
  APIResult<InboundTransactCommandResult> inbound_transaction_get(
      const OpaqueRecordKey& record_key, InboundTransactionId transaction_id,
      std::optional<uint32_t> opt_subkey) requires std::is_same_v<Detail, RemoteRecordDetail>;
  // The descriptor a set's value is checked against: the transaction's,
  // null when the record or the transaction is unknown.
  std::shared_ptr<const SignedValueDescriptor> inbound_transaction_descriptor(
      const OpaqueRecordKey& record_key,
      InboundTransactionId transaction_id) const requires std::is_same_v<Detail, RemoteRecordDetail>;
  // Set: an Ended transaction is discarded ("set after end", Invalid).
  // `value_checked` is the caller's verdict on the value
  // (InboundTransactionValueCheck); a value that failed it discards the
  // transaction and gives InvalidArguments. A value whose sequence number
  // is strictly newer than the begin snapshot's (or that lands on a subkey
  // empty at begin), never the all-ones number, is staged in place of any
  // staged before, and no value comes back; any other takes a staged value
  // of the subkey back and the begin value comes back.
  APIResult<InboundTransactCommandResult> inbound_transaction_set(
      const OpaqueRecordKey& record_key, InboundTransactionId transaction_id, uint32_t subkey,
      std::shared_ptr<const SignedValueData> value,
      bool value_checked) requires std::is_same_v<Detail, RemoteRecordDetail>;
  // End's first step: Finished for an unknown transaction (Invalid), a
  // repeated end (Valid, expiration extended), an end with nothing staged
  // (discarded, Valid with 0) or one whose list another transaction has
  // locked (discarded, Invalid); else the list is locked by the
  // transaction and SnapshotNeeded comes back.
  APIResult<InboundTransactionEndStage> end_inbound_transaction(
      const OpaqueRecordKey& record_key,
      InboundTransactionId transaction_id) requires std::is_same_v<Detail, RemoteRecordDetail>;
  // End's second step, with the fresh snapshot or the error taking it gave:
  // the transaction (now Ended) gets its expiration extended when the
  // sequence lists of both snapshots match; a failed snapshot or a mismatch
  // discards it (lenient removal, which frees the list's lock) and gives
  // Invalid.
  APIResult<InboundTransactCommandResult> finish_end_inbound_transaction(
      InboundTransactionEndStage::SnapshotNeeded stage,
      APIResult<std::optional<SharedRecordSnapshot>> fresh) requires std::is_same_v<Detail, RemoteRecordDetail>;
  // Rollback: Invalid for an id that is unknown or bound to another record
  // (that transaction is left alone); else the transaction, Open or Ended,
  // is removed (lenient removal) and Valid with 0 comes back.
  APIResult<InboundTransactCommandResult> rollback_inbound_transaction(
      const OpaqueRecordKey& record_key,
      InboundTransactionId transaction_id) requires std::is_same_v<Detail, RemoteRecordDetail>;
  // Commit's checks: Invalid for a record without transactions or an id
  // its list does not hold (another record's transaction is left alone);
  // an Open transaction is discarded ("bad lock state", Invalid); Internal "inbound
  // transaction missing even though it is locked" and "no changes in locked
  // transaction" change nothing. Then the plan: the staged values in
  // ascending order and, for a record the store does not hold, the new
  // record from the transaction's descriptor (its schema error otherwise).
  // A held record becomes the most recently used one.
  APIResult<InboundTransactionCommitStep> commit_inbound_transaction(
      const OpaqueRecordKey& record_key,
      InboundTransactionId transaction_id) requires std::is_same_v<Detail, RemoteRecordDetail>;
  // Commit's last step, once the values are written: the transaction
  // removed (lenient), Valid with 0; Invalid when it went meanwhile.
  APIResult<InboundTransactCommandResult> finish_commit_inbound_transaction(
      InboundTransactionId transaction_id) requires std::is_same_v<Detail, RemoteRecordDetail>;

 private:
  // Steps after the operation: measure, make room, re-account, put in
  // place, log.
  APIResult<void> put_back(const RecordTableKey& key, Record<Detail> old_record, uint64_t old_size,
                           Record<Detail> new_record);
};

template <class Detail>
class RecordStore {
 public:
  using Inner = RecordStoreInner<Detail>;

  // Opens the store's table ("<name>_records", two columns, the limits'
  // pool_concurrency connections) through the registry's table store,
  // loads the index from it and gives the store its own lock table. The
  // first failure is returned.
  static Awaitable<Result<RecordStore, ErrorReport>> create(LumerkComponentRegistry registry, std::string name,
                                                            RecordStoreLimits limits);

  const std::string& name() const { return settings_->name; }
  const RecordStoreLimits& limits() const { return settings_->limits; }
  const RecordStoreSettings& settings() const { return *settings_; }
  const std::shared_ptr<const RecordStoreSettings>& shared_settings() const { return settings_; }
  const RecordStoreRecordLockTable& record_lock_table() const { return record_lock_table_; }

  // The accessor: takes `inner`, runs RecordStoreInner::with_record_mut
  // and lets go. Never call it while holding `inner`.
  template <class F>
  APIResult<std::optional<RecordOperationValue<F, Detail>>> with_record_mut(const OpaqueRecordKey& key, F&& op) const {
    std::lock_guard lock(locked_->mutex);
    return locked_->inner.with_record_mut(key, std::forward<F>(op));
  }

  // Runs `f` with the inner state locked; `f` must not await.
  template <class F>
  decltype(auto) with_inner(F&& f) const {
    std::lock_guard lock(locked_->mutex);
    return std::forward<F>(f)(locked_->inner);
  }

  // The inner state locked until the guard goes (never across a co_await).
  class InnerGuard {
   public:
    Inner& operator*() const { return *inner_; }
    Inner* operator->() const { return inner_; }

   private:
    friend class RecordStore;
    InnerGuard(std::mutex& mutex, Inner& inner) : lock_(mutex), inner_(&inner) {}
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };
  InnerGuard lock_inner() const { return InnerGuard(locked_->mutex, locked_->inner); }

  // The reads of the storage manager's tasks, each through the accessor
  // (so each touches the record and logs an update) and each nothing when
  // the record is not held. Local store only, apart from descriptor_of.
  APIResult<std::optional<SafetySelection>> safety_selection_of(
      const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail>;
  // Nothing too when the record is in no transaction.
  APIResult<std::optional<KeyPair>> transaction_signer_of(
      const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail>;
  APIResult<std::optional<TransactionMembership>> transaction_membership_of(
      const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail>;
  APIResult<std::optional<bool>> is_in_transaction(
      const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail>;
  APIResult<std::optional<std::shared_ptr<const SignedValueDescriptor>>> descriptor_of(
      const OpaqueRecordKey& key) const;
  // The schema is decoded outside the lock. Stored rows are not trusted: a
  // schema that does not decode is logged at ERROR and given as Internal
  // "stored schema does not decode".
  APIResult<std::optional<OwnerSchemaSafety>> owner_schema_safety_of(
      const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail>;

  // The operations that change records or answer other nodes, each through
  // the accessor (record_operations.cpp).
  //
  // Records which value nodes of each result hold its subkeys: a node (by
  // its id of the key's crypto kind; a node without one is skipped) gets
  // the subkeys added and last_seen = cur_ts, and last_set = cur_ts when
  // `is_set` or when it was never set. Then only the `keep_count` most
  // recently seen nodes stay, the one closer to the key first among equal
  // times; every caller passes the DHT's consensus width, so a transaction
  // begin does not wipe the node table. The node ids are read before the
  // store's lock is taken. False when the record is not held.
  APIResult<bool> update_per_node_details(
      const OpaqueRecordKey& key, std::span<const SubkeysFanoutResult> results, bool is_set, Timestamp cur_ts,
      std::size_t keep_count) const requires std::is_same_v<Detail, LocalRecordDetail>;
  // Marks the record as a member of the transaction over `record_set`,
  // replacing an earlier mark. False when the record is not held.
  APIResult<bool> set_transaction_membership(
      const OpaqueRecordKey& key, const std::vector<OpaqueRecordKey>& record_set,
      const KeyPair& operation_signer) const requires std::is_same_v<Detail, LocalRecordDetail>;
  APIResult<bool> clear_transaction_membership(
      const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail>;
  // The decoded schema and the owner. A schema that does not decode is
  // logged at ERROR and given as Internal "stored schema does not decode".
  APIResult<std::optional<SchemaAndOwner>> schema_and_owner(
      const OpaqueRecordKey& key) const requires std::is_same_v<Detail, RemoteRecordDetail>;
  // The requested subkeys that the record's schema has, at most the 1024
  // lowest, with their sequence numbers and, with `want_descriptor`, the
  // descriptor, checked as an "inspect_record" result. Nothing inside the
  // optional when no requested subkey lies within the record. A schema
  // that does not decode: as for schema_and_owner.
  APIResult<std::optional<std::optional<InspectResult>>> inspect_for_question(
      const LumerkComponentRegistry& registry, const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
      bool want_descriptor) const requires std::is_same_v<Detail, RemoteRecordDetail>;
  // The same on a local record.
  APIResult<std::optional<std::optional<InspectResult>>> inspect_local(
      const LumerkComponentRegistry& registry, const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
      bool want_descriptor) const requires std::is_same_v<Detail, LocalRecordDetail>;

  // --- Record creation and subkey writes (record_store_writes.cpp). Each
  // changes the index under `inner`, marks the inbound watches of every
  // written subkey as `mode` says, and commits what the change handed over
  // (CommitAction::commit, shielded) before its lock goes. The public forms
  // take their lock in this store's table, waiting without limit (a wait
  // past 200 ms is logged at debug level), and hold it until the commit is
  // finished. A `_locked` form is for a holder of such a guard: it refuses a
  // guard from another table or for another record or subkey with Internal
  // "invalid records lock", before it changes anything.
  using RecordGuard = RecordStoreRecordLockTable::RecordGuard;
  using SubkeyGuard = RecordStoreRecordLockTable::SubkeyGuard;

  // Adds a new, empty record; the log is handed over only once it holds
  // 32 record entries (counted after this one), else the creation waits
  // for a later commit. Locks the record for New.
  Awaitable<APIResult<void>> new_record(OpaqueRecordKey key, Record<Detail> record) const;
  Awaitable<APIResult<void>> new_record_locked(OpaqueRecordKey key, Record<Detail> record,
                                               const RecordGuard& guard) const;
  // Stores one subkey value of a stored record; with `defer_commit` the
  // write waits in the log for a later commit, and while another commit of
  // the store is pending it is written by the next one. Locks the subkey
  // for Set; the `_locked` forms take that subkey's guard or a guard of the
  // whole record.
  Awaitable<APIResult<void>> set_subkey(OpaqueRecordKey key, uint32_t subkey, SharedRecordData data,
                                        WatchChangeMode mode, bool defer_commit) const;
  Awaitable<APIResult<void>> set_subkey_locked(OpaqueRecordKey key, uint32_t subkey, SharedRecordData data,
                                               WatchChangeMode mode, bool defer_commit, const SubkeyGuard& guard) const;
  Awaitable<APIResult<void>> set_subkey_locked(OpaqueRecordKey key, uint32_t subkey, SharedRecordData data,
                                               WatchChangeMode mode, bool defer_commit, const RecordGuard& guard) const;
  // The values of several records as one index batch (all of its space
  // accounted, or none), every written subkey marked in batch order, then
  // the commit unless deferred. `guards` must hold a whole-record guard of
  // this table for every record of the batch.
  Awaitable<APIResult<void>> set_subkeys_multiple_records_locked(std::vector<RecordSubkeyWrites> batch,
                                                                 WatchChangeMode mode, bool defer_commit,
                                                                 const std::vector<RecordGuard>& guards) const;
  // The same batch under its own records lock of this table (purpose Set,
  // the wait timed as "set_subkeys_multiple_records"), no watch marked,
  // committed before the lock goes (record_store_multiple_writes.cpp).
  Awaitable<APIResult<void>> set_subkeys_multiple_records(std::vector<RecordSubkeyWrites> batch) const;

  // --- the flush of everything logged (record_store_flush.cpp).
  // Hands the whole change log over under `inner` and commits it
  // (CommitAction::commit, shielded: once begun it runs to its end). With
  // nothing logged, or while another commit of the store is pending, no
  // transaction is begun and the result is success; else the commit's
  // result. Takes no record lock. The periodic flush and the shut-down
  // call it.
  Awaitable<APIResult<void>> flush() const;
  // --- subkey reads (record_store_subkey_reads.cpp).

  // The value of one subkey: takes the subkey lock (the wait timed as
  // "get_subkey"), prepares the read under `inner`, loads the row with
  // `inner` released, finishes under `inner` again (the value goes to the
  // subkey cache) and releases the lock last. No value when the record is
  // not held, the subkey holds none or its row is missing; the descriptor
  // only with `want_descriptor` and a held record. Errors: InvalidArgument
  // ("subkey out of range", "subkey") at or above the subkey count, the
  // table store's error, Internal with the reader's text for a row that is
  // not a RecordData.
  Awaitable<APIResult<GetResult>> get_subkey(OpaqueRecordKey key, uint32_t subkey, bool want_descriptor) const;
  // The same for a caller that holds the subkey's lock of this store's
  // table; reads the guard's record and subkey and takes no lock. A guard of
  // another table is refused with Internal.
  Awaitable<APIResult<GetResult>> get_subkey_locked(const SubkeyGuard& guard, bool want_descriptor) const;

  // The row load of a prepared action, with `inner` released and the
  // action alive until it completes: the action's value when it holds one
  // (no read); else the row of its key from the subkey column, none when
  // there is no row, kept in the action. The table store's error as it
  // comes; Internal with the reader's text for bytes that are not a
  // RecordData (the action then holds no value).
  static Awaitable<APIResult<std::optional<SharedRecordData>>> load_subkey_row(LoadAction& action);
  // The same, giving the slot `index` back with the value.
  static Awaitable<APIResult<std::pair<std::size_t, std::optional<SharedRecordData>>>> load_subkey_row(
      std::size_t index, LoadAction& action);

  // --- helpers of the server side (record_store_inbound_transactions.cpp).
  // Whether the store holds the record. Takes `inner`; the record keeps its
  // place in the use order, so a probe changes nothing about what the
  // record cache evicts next.
  bool has_record(const OpaqueRecordKey& key) const;
  // One expiry run over the store's inbound transactions, for the storage
  // manager's one-second check_inbound_transactions_task: takes `inner`
  // alone (no record lock) and drops every transaction whose expiration is
  // not later than monotonic_timestamp now. The local store's table is
  // never filled, so only the remote store has this.
  void drop_expired_transactions() const requires std::is_same_v<Detail, RemoteRecordDetail>;

  // --- the begin of an inbound transaction
  // (record_store_inbound_transaction_begin.cpp). A descriptor carried
  // together with `want_descriptor`: InvalidMessage "can't provide
  // descriptor and want descriptor", before any lock. Otherwise the
  // record's lock for TransactBegin, waited for without limit (a wait past
  // 200 ms is logged as "begin_inbound_transaction"), held to the end: a
  // carried descriptor is dropped unread when the store holds the record,
  // else checked against the record key (InvalidMessage "descriptor does
  // not match record key" when it fails, nothing registered); then the
  // decision, the snapshot and the registration (RecordStoreInner above).
  // Errors of those steps come back as they are, with nothing registered.
  Awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> begin_inbound_transaction(
      OpaqueRecordKey record_key, std::shared_ptr<const SignedValueDescriptor> opt_descriptor, bool want_descriptor,
      MemberId signing_member_id, InboundTransactionOrigin origin,
      InboundTransactionBeginServices services) const requires std::is_same_v<Detail, RemoteRecordDetail>;

  // --- the inbound watch table's store-level calls
  // (record_store_inbound_watches.cpp). Each takes `inner` alone, no record
  // lock; a caller that holds a record lock took it first.
  // Whether a watch id as received is in use: Internal "invalid watch id"
  // for 0.
  APIResult<bool> has_inbound_watch_id(uint64_t id) const;
  // One expiry pass over the inbound watches at monotonic_timestamp now
  // (InboundWatches::drop_expired_inbound_watches), for the storage
  // manager's one-second check_inbound_watches_task. Watches are placed on
  // the remote store only, so only it has this.
  void check_inbound_watches() const requires std::is_same_v<Detail, RemoteRecordDetail>;

  // --- the taking of the inbound watches' changes
  // (record_store_value_changes.cpp). Under `inner` alone the watches'
  // changes are taken straight into `changes` (InboundWatches::
  // take_changes_each: from then on they are charged); then, with `inner`
  // released, the one changed subkey of each
  // notification that has just one is read with get_subkey, one read after
  // the other, and its value attached. A notification whose read fails or
  // finds no value is dropped with an error line under "stor"; the rest are
  // appended to `changes` in the order they were taken. Never fails.
  Awaitable<void> take_value_changes(
      std::vector<ValueChangedInfo>& changes) const requires std::is_same_v<Detail, RemoteRecordDetail>;

  // --- the commands on an inbound transaction
  // (record_store_inbound_transaction_commands.cpp). Each locks the record
  // for its purpose (TransactGet, TransactSet, TransactEnd,
  // TransactRollback, TransactCommit), waiting without limit (a wait past
  // 200 ms is logged under the operation's name), runs its locked steps
  // (RecordStoreInner above) and lets the record go last. Set checks the
  // value with `check_value` against the transaction's descriptor with
  // `inner` released. End takes the fresh snapshot between its two steps
  // with `inner` released. Commit writes the plan with the held guard: the
  // new record through new_record_locked, then the values as one deferred
  // batch through set_subkeys_multiple_records_locked, which marks every
  // covering inbound watch once the write succeeded; a failed write leaves
  // the transaction Ended, logged as "set_subkeys_single_record failed in
  // commit: " and the error.
  Awaitable<APIResult<InboundTransactCommandResult>> inbound_transaction_get(
      OpaqueRecordKey record_key, InboundTransactionId transaction_id,
      std::optional<uint32_t> opt_subkey) const requires std::is_same_v<Detail, RemoteRecordDetail>;
  Awaitable<APIResult<InboundTransactCommandResult>> inbound_transaction_set(
      OpaqueRecordKey record_key, InboundTransactionId transaction_id, uint32_t subkey,
      std::shared_ptr<const SignedValueData> value,
      InboundTransactionValueCheck check_value) const requires std::is_same_v<Detail, RemoteRecordDetail>;
  Awaitable<APIResult<InboundTransactCommandResult>> end_inbound_transaction(
      OpaqueRecordKey record_key,
      InboundTransactionId transaction_id) const requires std::is_same_v<Detail, RemoteRecordDetail>;
  Awaitable<APIResult<InboundTransactCommandResult>> rollback_inbound_transaction(
      OpaqueRecordKey record_key,
      InboundTransactionId transaction_id) const requires std::is_same_v<Detail, RemoteRecordDetail>;
  Awaitable<APIResult<InboundTransactCommandResult>> commit_inbound_transaction(
      OpaqueRecordKey record_key,
      InboundTransactionId transaction_id) const requires std::is_same_v<Detail, RemoteRecordDetail>;

  // --- snapshots (record_snapshot.cpp).
  // The record's stored values as one picture, one slot per subkey index:
  // the layout and one prepared load per stored subkey under `inner` (the
  // accessor touches the record and logs an update), the loads run together
  // with `inner` released, then every action finished under `inner` again.
  // Nothing when the record is not held. A failed load fails the whole
  // snapshot, and nothing reaches the subkey cache. Takes only `inner`.
  Awaitable<APIResult<std::optional<SharedRecordSnapshot>>> take_snapshot(OpaqueRecordKey key) const {
    return take_record_snapshot(*this, std::move(key),
                                [](std::size_t index, LoadAction& action) { return load_subkey_row(index, action); });
  }

 private:
  APIResult<std::optional<std::optional<InspectResult>>> inspect(const LumerkComponentRegistry& registry,
                                                                 const OpaqueRecordKey& key,
                                                                 const ValueSubkeyRangeSet& subkeys,
                                                                 bool want_descriptor) const;

  struct Locked {
    explicit Locked(std::shared_ptr<const RecordStoreSettings> settings) : inner(std::move(settings)) {}
    std::mutex mutex;
    Inner inner;  // under mutex
  };

  // The writes once their lock is held; `held_locks` goes to the commit.
  Awaitable<APIResult<void>> write_new_record(OpaqueRecordKey key, Record<Detail> record,
                                              std::shared_ptr<void> held_locks) const;
  Awaitable<APIResult<void>> write_subkey(OpaqueRecordKey key, uint32_t subkey, SharedRecordData data,
                                          WatchChangeMode mode, bool defer_commit,
                                          std::shared_ptr<void> held_locks) const;
  // The commit of what the last write handed over, if it handed anything.
  Awaitable<APIResult<void>> commit_if_any(std::optional<CommitAction<Detail>> action,
                                           std::shared_ptr<void> held_locks) const;
  static Awaitable<APIResult<GetResult>> get_subkey_in(RecordStore self, OpaqueRecordKey key, uint32_t subkey,
                                                       bool want_descriptor);
  static Awaitable<APIResult<GetResult>> get_subkey_locked_in(RecordStore self, const void* guard_table,
                                                              OpaqueRecordKey key, uint32_t subkey,
                                                              bool want_descriptor);
  static Awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> begin_inbound_transaction_in(
      RecordStore self, OpaqueRecordKey record_key, std::shared_ptr<const SignedValueDescriptor> opt_descriptor,
      bool want_descriptor, MemberId signing_member_id, InboundTransactionOrigin origin,
      InboundTransactionBeginServices services) requires std::is_same_v<Detail, RemoteRecordDetail>;
  // Prepare, load and finish, under the subkey lock its caller holds.
  static Awaitable<APIResult<GetResult>> read_subkey(RecordStore self, OpaqueRecordKey key, uint32_t subkey,
                                                     bool want_descriptor);

  RecordStore(std::shared_ptr<const RecordStoreSettings> settings, std::shared_ptr<Locked> locked,
              RecordStoreRecordLockTable lock_table)
      : settings_(std::move(settings)), locked_(std::move(locked)), record_lock_table_(std::move(lock_table)) {}

  std::shared_ptr<const RecordStoreSettings> settings_;
  std::shared_ptr<Locked> locked_;
  RecordStoreRecordLockTable record_lock_table_;
};

using LocalRecordStore = RecordStore<LocalRecordDetail>;
using RemoteRecordStore = RecordStore<RemoteRecordDetail>;

template <class Detail>
template <class F>
APIResult<std::optional<RecordOperationValue<F, Detail>>> RecordStoreInner<Detail>::with_record_mut(
    const OpaqueRecordKey& key, F&& op) {
  using Value = RecordOperationValue<F, Detail>;
  const RecordTableKey table_key{key};
  // Found and moved to the most recently used end.
  const Record<Detail>* cached = record_index.record_cache.get_and_touch(table_key);
  if (cached == nullptr) return std::optional<Value>();
  Record<Detail> old_record = *cached;
  auto old_size = record_storage_size(table_key, old_record);
  if (!old_size) return err(std::move(old_size.error()));
  Record<Detail> working = old_record;
  working.last_touched_ts = monotonic_timestamp();
  std::optional<Value> value;
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Record<Detail>&>>) {
    op(working);
    value.emplace();
  } else {
    value.emplace(op(working));
  }
  if (auto placed = put_back(table_key, std::move(old_record), *old_size, std::move(working)); !placed)
    return err(std::move(placed.error()));
  return value;
}

extern template struct RecordStoreInner<LocalRecordDetail>;
extern template struct RecordStoreInner<RemoteRecordDetail>;
extern template class RecordStore<LocalRecordDetail>;
// The remote store's members are instantiated one by one (record_store.cpp):
// a whole-class instantiation would reach the local-only reads too.

}  // namespace lumerk
