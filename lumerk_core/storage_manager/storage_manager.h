// The storage manager: the network-core component that keeps this node's
// DHT records. It owns the local record store (records this node created or
// opened), the remote record store (records other nodes asked it to keep),
// the metadata table "storage_manager_metadata", the opened records, the
// subkey writes that wait for the network, the rehydration requests, the
// outbound watch and transaction managers and the cache of nodes known to
// hold a record's descriptor.
//
// Start-up opens the metadata table, creates both record stores, restores
// the four metadata values and starts the background operation processor.
// Operations enter the start-up lock shared; start-up and shut-down hold it
// exclusively.
//
// Lock order:
//   1. the start-up lock (shared by operations, exclusive for start-up and
//      shut-down);
//   2. a record or subkey lock of the storage manager's record lock table;
//   3. `inner`, a plain std::mutex held only for short sections, never
//      across a co_await, and never while a record store is accessed, a
//      crypto system is asked or the update callback runs.
// The descriptor cache's mutex is never taken together with `inner`.
//
// No log line or debug text shows a writer's secret key or a record's
// encryption key: both are masked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/core_types/values/set_dht_value_options.h"
#include "lumerk_core/storage_manager/get_set_prologue.h"
#include "lumerk_core/storage_manager/local_record_store_interface/local_record_store_interface.h"
#include "lumerk_core/storage_manager/offline_subkey_write_queue.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"
#include "lumerk_core/storage_manager/record_lock_table/record_lock_table.h"
#include "lumerk_core/storage_manager/record_report.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_lru_map.h"
#include "lumerk_core/storage_manager/remote_set_value.h"
#include "lumerk_core/routing_table/pings/ping_validation.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/async_rw_lock.h"
#include "lumerk_tools/deferred_stream_processor.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/tick_task.h"

namespace lumerk {

// The held lock of one record in the storage manager's own lock table.
using StorageManagerRecordLock = StorageManagerRecordLockTable::RecordGuard;

// A record this node has open: who writes it, how its network operations
// are sent, and the key its values are encrypted with.
struct OpenedRecord {
  std::optional<KeyPair> writer;
  SafetySelection safety_selection;
  std::optional<BareSharedSecret> encryption_key;

  // The writer's secret and the encryption key masked.
  std::string debug_text() const;
  friend bool operator==(const OpenedRecord&, const OpenedRecord&) = default;
};

// The nodes known to hold a record's descriptor: a set of keys in order of
// use, bounded by kCapacity (an insert beyond it drops the least recently
// used key). Its own mutex guards it.
class DescriptorCache {
 public:
  static constexpr uint64_t kCapacity = 2560;

  // Makes `key` the most recently used one (a present key stays a single
  // entry).
  void insert(DescriptorCacheKey key);
  // Whether `key` is present; a present key becomes the most recently used
  // one.
  bool touch(const DescriptorCacheKey& key);
  // Clears the cache and inserts `keys` one by one in their order.
  void replace_all(const DescriptorCacheList& keys);
  // From the least to the most recently used key.
  DescriptorCacheList keys() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  RecordLruMap<DescriptorCacheKey, std::monostate> cache_{kCapacity};  // under mutex_
};

// A record's rehydration served at `served_at` (monotonic): its subkeys and
// consensus count.
struct ServedRehydration {
  Timestamp served_at = 0;
  ValueSubkeyRangeSet subkeys;
  uint64_t consensus_count = 0;
};

// The storage manager's mutable state, under its `inner` mutex.
struct StorageManagerInner {
  std::unordered_map<OpaqueRecordKey, OpenedRecord> opened_records;
  std::optional<LocalRecordStore> local_record_store;
  std::optional<RemoteRecordStore> remote_record_store;
  OfflineSubkeyWriteMap offline_subkey_writes;
  // The flushes waiting for a record's offline write to go: each is woken
  // when its signal is dropped, which happens whenever the record's entry
  // leaves `offline_subkey_writes`. Left out of the debug text.
  std::unordered_map<OpaqueRecordKey, std::vector<OfflineWriteWaiter>> offline_write_waiters;
  uint64_t next_offline_write_waiter_id = 0;
  // The queued writes the network's other value replaced: per record, each
  // such subkey with the sequence number the network holds. A flush of the
  // record reports them as not applied until the subkey is written again.
  // Left out of the debug text.
  std::unordered_map<OpaqueRecordKey, std::map<uint32_t, ValueSeqNum>> offline_writes_not_applied;
  RehydrationRequestMap rehydration_requests;
  // The rehydrations served lately, by record: what an open of the record
  // then leaves out (StorageManager::request_rehydration_on_open). Kept in
  // memory only; left out of the debug text.
  std::unordered_map<OpaqueRecordKey, ServedRehydration> served_rehydrations;
  OutboundWatchManager outbound_watch_manager;
  OutboundTransactionManager outbound_transaction_manager;
  std::optional<EventBusSubscription> routing_domain_ready_subscription;
  // Left out of the debug text.
  std::optional<TableDB> metadata_db;
  std::optional<EventBusSubscription> tick_subscription;
  std::optional<EventBusSubscription> network_stats_subscription;

  std::string debug_text() const;
};

// The storage manager's periodic work: nine named tick tasks.
using StorageManagerTask = TickTask<ErrorReport>;

// Makes the routine of one tick task. The routine keeps a weak handle of
// the registry and finds the storage manager anew on every run.
using StorageManagerRoutineMaker = std::function<StorageManagerTask::Routine(WeakLumerkComponentRegistry)>;

// Routines that replace the built-in ones. The offline subkey write pass,
// the check of outbound watches and the rehydration of records live above
// this library (they run the SetValue, WatchValue, GetValue and
// InspectValue fanouts), so the core's registration supplies them
// (storage_manager_task_table.h); without them each of these tasks fails
// every run with "offline subkey writes task not installed", "check
// outbound watches task not installed" or "rehydrate records task not
// installed". Tests may replace any routine.
struct StorageManagerTaskRoutines {
  std::optional<StorageManagerRoutineMaker> flush_record_stores;
  std::optional<StorageManagerRoutineMaker> save_metadata;
  std::optional<StorageManagerRoutineMaker> offline_subkey_writes;
  std::optional<StorageManagerRoutineMaker> send_value_changes;
  std::optional<StorageManagerRoutineMaker> check_outbound_watches;
  std::optional<StorageManagerRoutineMaker> check_inbound_watches;
  std::optional<StorageManagerRoutineMaker> check_outbound_transactions;
  std::optional<StorageManagerRoutineMaker> check_inbound_transactions;
  std::optional<StorageManagerRoutineMaker> rehydrate_records;
};

class StorageManager final : public LumerkComponentBase<StorageManager> {
 public:
  static constexpr std::string_view kName = "StorageManager";
  static constexpr std::string_view kLogFacility = "stor";
  static constexpr std::string_view kMetadataTable = "storage_manager_metadata";
  static constexpr uint32_t kMetadataColumn = 0;
  static constexpr std::size_t kRecordKeyLength = 32;

  // Needs the Crypto component registered: the anonymous signing key pair
  // is made with its default crypto system.
  explicit StorageManager(const LumerkComponentRegistry& registry, StorageManagerTaskRoutines routines = {});

  // --- the component ---
  std::string_view name() const override { return kName; }
  LogFacilityMap log_facilities() const override;
  // The start-up.
  Awaitable<Result<void, ErrorReport>> init() override;
  // Subscribes the routing-domain, tick and network-statistics handlers and
  // lets the outbound watch manager see the routing table. Never fails.
  Awaitable<Result<void, ErrorReport>> post_init() override;
  // Unsubscribes the three handlers, closes the tick passes until the end of
  // terminate, and stops the task runs in flight and waits for them, so that
  // the registry finds this component held by itself alone.
  Awaitable<void> pre_terminate() override;
  // A tick pass holds this while it runs; none from the moment termination
  // has begun waiting for the pass in flight until terminate has ended.
  std::optional<AsyncRwLockOwnedReadGuard<std::monostate>> try_enter_tick_pass() const {
    return tick_passes_.try_read_owned();
  }
  // The shut-down; then ticks may drive the tasks again.
  Awaitable<void> terminate() override;
  std::string debug_text() const override;

  // Start-up, once per start of the core: "Already started" when it is
  // started or being started; any other failure leaves the component not
  // started, and a later start-up may be tried again.
  Awaitable<Result<void, ErrorReport>> startup();
  // Shut-down, once per start-up (storage_manager_shutdown.cpp): closes the
  // start-up lock (waiting for every operation inside to leave), stops the
  // nine tasks, the transaction keepalives and the background operation
  // processor, flushes the local and then the remote store, saves the
  // metadata a last time and leaves a fresh inner state. A failed step is
  // logged and the next one runs. Not started: a broken invariant ("should
  // be started up").
  Awaitable<void> shutdown();

  // --- periodic work (tasks/storage_manager_tasks.cpp, tasks/) ---
  // One pass over the tasks for a core tick: nothing unless the start-up
  // lock can be entered; the flush, the metadata save and the two inbound
  // expiry checks; online also the outbound checks, the offline writes
  // (when queued), rehydration (when requested and the gate is open) and
  // the value-change sends; then, after a tick lag of more than 2 s, a
  // change inspection of the outbound watches at most every 30 s. A task
  // whose last run failed is logged and the pass goes on.
  Awaitable<void> on_tick(std::optional<TimestampDuration> tick_lag);
  // Whether background work may start now: 5 s have passed since the last
  // foreground activity and no open outbound transaction is a foreground
  // one. Takes `inner`.
  bool foreground_is_idle() const;
  // Stamps the last foreground activity with the monotonic time now.
  void note_foreground_activity() { last_foreground_activity_ts_.store(monotonic_timestamp()); }
  // The last stamp (monotonic; 0 before the first).
  Timestamp last_foreground_activity() const { return last_foreground_activity_ts_.load(); }
  // Writes the four metadata values in one transaction of the metadata
  // table (tasks/save_metadata.cpp); success without writing when there is
  // no table. In-memory state is only read. Errors: Internal for a value
  // that does not serialize, the table store's error for a failed store,
  // the commit's error under "failed to commit".
  Awaitable<Result<void, ErrorReport>> save_metadata() const;
  // The expiry passes over the remote store's inbound watches and
  // transactions; the local store is not visited. Always succeed.
  Awaitable<Result<void, ErrorReport>> check_inbound_watches_task(StopToken stop, Timestamp last_ts,
                                                                  Timestamp cur_ts) const;
  Awaitable<Result<void, ErrorReport>> check_inbound_transactions_task(StopToken stop, Timestamp last_ts,
                                                                       Timestamp cur_ts) const;
  // When the tick hook last asked for a change inspection of the outbound
  // watches after a tick lag (monotonic; 0 before the first).
  Timestamp last_watch_reinspection_ts() const { return last_watch_reinspection_ts_.load(); }

  // Queues a change inspection of every outbound watch with a state (its
  // subkeys, due at once) and logs how many; takes `inner` itself
  // (outbound_watch_manager/outbound_watch_results.cpp).
  void change_inspect_all_watches();

  // --- handlers ---
  // PublicInternet readiness sets the online flag; LocalNetwork is ignored.
  void on_routing_domain_ready(const RoutingDomainReadyEvent& event);
  // Raises the upload and download budgets from the node's peak transfer
  // rates (never lowers them).
  void on_network_stats_change(const NetworkManagerStatsChangeEvent& event) const;
  // The same from two rates in bytes per second: each budget's capacity
  // becomes what its rate moves in a third of the RPC time-out when that is
  // more.
  void raise_transfer_budgets(uint64_t up_maximum, uint64_t down_maximum) const;

  // --- admission of network value operations ---
  // The admission of a get, a set or a watch change inspection: a permit of
  // get_set_limit, then the upload estimate's units, then the download
  // estimate's. Waits as long as needed; never fails.
  Awaitable<GetSetAdmission> get_set_prologue(std::optional<uint64_t> upload_estimate,
                                              std::optional<uint64_t> download_estimate) const;
  const AsyncSemaphore& get_set_limit() const { return get_set_limit_; }
  const AsyncWeightedSemaphore& upload_budget() const { return upload_budget_; }
  const AsyncWeightedSemaphore& download_budget() const { return download_budget_; }

  // --- record keys and local opening ---
  // Success, or Generic "unsupported record key kind", "invalid record key
  // length: N != 32" or "invalid encryption key length: N != M".
  APIResult<void> check_record_key(const RecordKey& record_key) const;
  // Opens a record the local store holds, under the caller's record lock:
  // the stored record takes `safety_selection`, and the record's opened
  // entry is created or overwritten (writer, safety selection, the key's
  // encryption key or none). Nothing when the store does not hold the
  // record (nothing is changed then). Internal "wrong record lock" for a
  // lock of another record, NotInitialized without a local store, Generic
  // "unsupported cryptosystem for record encryption key", or the store's
  // error.
  APIResult<std::optional<DHTRecordDescriptor>> open_local_record(const StorageManagerRecordLock& record_lock,
                                                                  const RecordKey& record_key,
                                                                  std::optional<KeyPair> writer,
                                                                  SafetySelection safety_selection);
  // --- creating, opening and closing records ---
  // A new record of `kind` with `schema`, owned by `owner` (a new signing
  // key pair when none), stored empty in the local store and opened with
  // the owner as writer (create_record.cpp). Nothing goes to the network.
  // The schema's own InvalidArgument; Generic "unsupported cryptosystem";
  // NotInitialized; InvalidArgument "node id can not be schema member"
  // (argument "schema") or "owner is wrong crypto kind" (argument
  // "owner"); a signing or store error. The record lock is taken before
  // the record is stored, so no open of the same key runs in between.
  Awaitable<APIResult<DHTRecordDescriptor>> create_record(CryptoKind kind, DHTSchema schema,
                                                          std::optional<KeyPair> owner,
                                                          SafetySelection safety_selection);
  // Opens a record under its record lock: from the local store (and a
  // rehydration request for every subkey at the set-value consensus), or,
  // online, from the descriptor the closest nodes hold for subkey 0, kept
  // as a new empty local record with the answering nodes recorded.
  // TryAgain "offline, try again later" for an unknown record while
  // offline; KeyNotFound when no node returned a descriptor. Defined in
  // open_record/open_record.cpp (library lumerk_open_record, above the
  // InspectValue fanout): a caller links that library.
  Awaitable<APIResult<DHTRecordDescriptor>> open_record(RecordKey record_key, std::optional<KeyPair> writer,
                                                        SafetySelection safety_selection);
  // Forgets that the record is open (its desired outbound watch goes, an
  // outbound transaction it is part of is dropped and cleaned up) and
  // commits the local store's pending changes (close_record.cpp).
  // NotInitialized; KeyNotFound for a record the local store does not
  // hold; the commit's error. A stored record that is not open is no error.
  Awaitable<APIResult<void>> close_record(RecordKey record_key);
  // Which sequence number each of `subkeys` (empty: all) of an opened
  // record has locally and, unless `scope` is Local, on the network, and
  // which of them carry a local write the network has not accepted. The
  // startup lock is held shared throughout, the record's peek lock unless
  // Local. NotInitialized; InvalidArgument "record not open"; TryAgain
  // "offline, try again later" for a network scope while offline (after
  // the local inspect); the local store's, the fanout's and the report
  // check's errors; Internal when the record is gone after the fanout.
  // Defined in inspect_record/inspect_record.cpp (library
  // lumerk_rpc_inspect_value, above the InspectValue fanout).
  Awaitable<APIResult<RecordReport>> inspect_record(RecordKey record_key, ValueSubkeyRangeSet subkeys,
                                                    InspectScope scope) const;
  // The value of one subkey of an opened record, in plain form, or none
  // when neither the local store nor the network holds one. Without
  // `force_refresh` a stored value answers (even while another task holds
  // the subkey's lock); otherwise, or with none stored, the closest nodes
  // are asked under the subkey lock and the admission, the answering nodes
  // recorded and a value of another sequence number stored. NotInitialized;
  // InvalidArgument "record not open" (once the lock is held); TryAgain
  // "offline, try again later" when the network is needed while offline;
  // KeyNotFound when the local store lost the record during the fanout; the
  // local store's, the fanout's and the decryption's errors. Defined in
  // get_value/get_value.cpp (library lumerk_get_value, above the GetValue
  // fanout).
  Awaitable<APIResult<std::optional<ValueData>>> get_value(RecordKey record_key, uint32_t subkey, bool force_refresh);
  // --- the set of one subkey (set_value/set_value.cpp, library
  // lumerk_set_value, above the SetValue fanout: a caller links it) ---
  // Writes `data` as the next value of `subkey` of an opened record: with
  // the writer of `options` or the record's default one, encrypted with the
  // record key's encryption key or else the opened record's, checked
  // against the schema, signed, and then either stored and queued while
  // offline (when the options allow it; absent options do) or written to
  // the closest nodes, the settled value stored here. Nothing when the
  // value stands as written, else the other value the network settled on,
  // decrypted. Unchanged bytes from the same writer send the last signed
  // value again, as it is. No TryAgain is hidden: a network write left
  // short of consensus with offline writes refused is TryAgain "offline,
  // try again later"; a failed network write whose value is then queued is
  // nothing for TryAgain, else its error.
  //
  // Lock order: the start-up lock (shared), then the subkey's lock in this
  // storage manager's table (held to the end, network write included), then
  // `inner` briefly, then the admission of get_set_prologue. The local read
  // and writes take only the local store's own table, which never waits on
  // this one.
  Awaitable<APIResult<std::optional<ValueData>>> set_value(RecordKey record_key, uint32_t subkey,
                                                           std::vector<uint8_t> data,
                                                           std::optional<SetDHTValueOptions> options);
  // The synchronous part of close under the caller's record lock: the
  // opened entry removed and, when there was one, the desired watch
  // cleared and the record's outbound transaction dropped: its routes let
  // go and its still running background work handed back for awaiting
  // (transaction_cleanup). NotInitialized or KeyNotFound.
  APIResult<std::vector<OutboundTransactionBackgroundToken>> close_record_locked(
      const StorageManagerRecordLock& record_lock);
  // Notes that the record's `subkeys` should be written back to the
  // network with `consensus_count` nodes agreeing: united with a request
  // the record has, the larger count kept.
  void add_rehydration_request(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys, uint64_t consensus_count);
  // How long a served rehydration stands for the record's later opens: a
  // record that is opened again and again (a buddy's presence is read
  // every few seconds) has the network inspected for it once in this
  // time, not once an open.
  static constexpr TimestampDuration kServedRehydrationStandsUs = 60'000'000;
  // An open's request of a rehydration: add_rehydration_request, unless a
  // rehydration of these subkeys or more, with this consensus count or a
  // larger one, was served for the record less than
  // kServedRehydrationStandsUs ago. Whether the request was added.
  bool request_rehydration_on_open(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys, uint64_t consensus_count);
  // Notes that the record's rehydration of `subkeys` with
  // `consensus_count` was served now; notes older than
  // kServedRehydrationStandsUs are dropped.
  void note_rehydration_served(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys, uint64_t consensus_count);
  // Records which nodes answered a fanout about a local record (the
  // store's per-node update, stamped now, `consensus_width` nodes kept).
  // False when the local store does not hold the record; NotInitialized
  // without a local store; otherwise the store's error.
  APIResult<bool> apply_fanout_results(const OpaqueRecordKey& key, std::span<const SubkeysFanoutResult> results,
                                       bool is_set, std::size_t consensus_width) const;

  // Hands a record's value change to the application's update callback
  // once `record_lock` is released, when the lock is the record's; with
  // another record's lock it sends nothing and logs one error line.
  void check_record_lock_key(StorageManagerRecordLock record_lock, RecordKey record_key, ValueSubkeyRangeSet subkeys,
                             uint32_t count, std::optional<ValueData> value) const;

  // --- accessors ---
  bool is_online() const { return is_online_.load(std::memory_order_relaxed); }
  std::optional<LocalRecordStore> local_record_store() const;
  std::optional<RemoteRecordStore> remote_record_store() const;
  // One subkey of a local record (RecordStore::get_subkey on the local
  // store, taken and let go under `inner` first); NotInitialized when the
  // manager holds no local store.
  Awaitable<APIResult<GetResult>> get_local_subkey(OpaqueRecordKey key, uint32_t subkey, bool want_descriptor) const;
  // Another node's value for one subkey of a record it asks this node to
  // keep (remote_set_value.h, with its lock order): the held value and
  // descriptor compared and chosen, the value validated and checked against
  // the schema, the record created when absent and the value written with
  // `target` (where the answer goes) spared from the watch marks.
  // NotInitialized without a remote store.
  Awaitable<RemoteSetValueOutcome> handle_remote_set_value(OpaqueRecordKey key, uint32_t subkey,
                                                           std::shared_ptr<const SignedValueData> value,
                                                           std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                           Target target) const;
  bool has_offline_subkey_writes() const;
  // --- received value changes of outbound watches (watch_value/, library
  // lumerk_watch_value: a caller links it) ---
  // A ValueChanged statement from `inbound_node_id` about a watch this
  // node placed with it (watch_value/handle_value_changed.cpp). It counts
  // only for an open record whose watch wants some of `subkeys` and only
  // when OutboundWatchManager::update_per_node_state takes it (the sender
  // holds the watch under `watch_id`); everything else is ignored (Value).
  // A carried value belongs to the first reported subkey, is used only
  // when `subkeys` names that one alone and it is wanted, and is checked
  // like a SetValue: a bad one is InvalidMessage (the validation's text, or
  // "Schema validation failed on subkey N"), nothing stored or reported. A
  // newer value of a record in no transaction is stored locally (its
  // pending offline write withdrawn once stored); in a transaction only its
  // sequence number is kept. Then the change goes to the application with
  // the watch's remaining count less one (not below 0). A stored value
  // that does not decrypt is still reported, without the value, and its
  // error returned. NotInitialized without a local store; the local
  // store's errors.
  //
  // Lock order: the record's `Watch` lock of this manager's table from
  // the second step to the end; the local read and write take only the
  // local store's own subkey locks; `inner` for short sections, never
  // across a wait and released before report_value_change, which takes it
  // itself. The update goes out after the record lock is released.
  Awaitable<APIResult<NetworkResult<void>>> handle_value_changed(OpaqueRecordKey record_key,
                                                                 ValueSubkeyRangeSet subkeys, uint32_t count,
                                                                 uint64_t watch_id,
                                                                 std::optional<SignedValueData> value,
                                                                 NodeId inbound_node_id);
  // The full key of an open record: `key` with the opened record's
  // encryption key, when it has one. Generic "record must be open to
  // resolve opaque record key" otherwise. Takes `inner`.
  APIResult<RecordKey> resolve_opaque_record_key(const OpaqueRecordKey& key) const;
  // With `inner` held by the caller: the subkeys the record's outbound
  // watch wants, or nothing without a watch or without desired parameters.
  static std::optional<ValueSubkeyRangeSet> outbound_watch_desired_subkeys(const StorageManagerInner& inner,
                                                                           const OpaqueRecordKey& key);

  // One ValueChanged statement to the watcher of `info`, over the
  // registry's RPC processor and route store (value_change_send.h). Never
  // fails: a failure is logged and the notification dropped.
  Awaitable<void> send_value_change(ValueChangedInfo info) const;

  // --- outbound watches (outbound_watch_manager/) ---
  // The keepalive destinations of the nodes that hold the current
  // outbound watches: each routing-table entry once, direct, in the public
  // internet over every protocol and address type, with the safety
  // selection of the first watch met that it holds. Under `inner`.
  std::vector<Destination> outbound_watch_destinations() const;
  // A value change of a watched record, under `record_lock` (that record's
  // `Watch` lock, held by the caller) and past
  // OutboundWatchManager::update_per_node_state
  // (outbound_watch_manager/outbound_watch_value_changed.cpp). Counts one
  // notification off the watch's remaining count (not below 0) and, with a
  // value, keeps its sequence number for the first of `subkeys`; then the
  // value is decrypted and the change handed on through
  // check_record_lock_key with the remaining count (0 without a watch
  // state). A value that does not decrypt: its error, nothing handed on,
  // the count kept. Takes `inner` itself, so the caller must not hold it;
  // the record lock is released on every path.
  Awaitable<APIResult<void>> report_value_change(StorageManagerRecordLock record_lock, RecordKey record_key,
                                                 ValueSubkeyRangeSet subkeys,
                                                 std::shared_ptr<const SignedValueData> value) const;
  // A change a change inspection found: `value` is the newer value of
  // `subkey`, the first of `subkeys`
  // (outbound_watch_manager/outbound_watch_inspect_report.cpp). Waits for
  // the record's `Watch` lock, then under `inner` counts one notification
  // off the watch's remaining count (not below 0), keeps the value's
  // sequence number for `subkey` when `record_reported_seq`, and marks the
  // watch for a forced reconcile when no node reported a change since the
  // later of its establishment and its last fallback inspection, 30 s and
  // more ago. The change goes to the application once both locks are
  // released. No watch or no state: one debug line and nothing else.
  Awaitable<void> change_inspect_report(ValueData value, RecordKey record_key, OpaqueRecordKey key,
                                        ValueSubkeyRangeSet subkeys, uint32_t subkey, bool record_reported_seq) const;
  // Looks for a change of the record's `subkeys` that no node reported
  // (change_inspection/inspect_for_changes.cpp, library lumerk_watch_check,
  // above the InspectValue and GetValue fanouts: a caller links it): the
  // network's sequence numbers against the local ones (inspect_record,
  // FreshGet), then the newest values of the changed subkeys, one by one
  // in ascending order (get_value, forced). The first value newer than
  // the local one is reported through change_inspect_report, with the
  // changed subkeys from its own upwards, and nothing more is fetched. No
  // change, or no newer value: success without a report. The first error
  // of the inspection or of a get is returned.
  Awaitable<APIResult<void>> inspect_for_changes(RecordKey record_key, ValueSubkeyRangeSet subkeys);

  // --- the watch operations (watch_operations/, library
  // lumerk_watch_operations, above the WatchValue fanout and question: a
  // caller links it). Each runs under the record's `Watch` lock, handed over by value
  // and released on every path; `inner` is held only for short sections,
  // never across the fanout. ---
  // Brings the watch of the lock's record towards its desired parameters:
  // one WatchValue fanout over the record's closest nodes (with the count
  // left when the established parameters are the desired ones), the
  // answers recorded with OutboundWatchManager::set_watch_result, then
  // the next reconcile 5 s after the attempt began, or 60 s once the state
  // holds at least the get-value consensus count of nodes. Offline: only
  // the lock released. A watch gone or without desired parameters: a
  // warning and no fanout. A failed fanout changes only the next
  // reconcile time.
  Awaitable<void> reconcile_outbound_watch(StorageManagerRecordLock watch_lock) const;
  // The reconcile's fanout for the record: every node selected asked with
  // `params` (and, from `per_node`, the id of the watch it already holds),
  // signed by the parameters' watcher or else this node's anonymous key
  // pair of the record's kind, starting from the record's remembered
  // holders that offer "DHTV". The nodes that answered are recorded for
  // the record. NotInitialized without a local store or when not started;
  // the fanout's RPC error as its API error; Internal "Record went missing
  // during watch operation despite lock: " when the local store lost the
  // record.
  Awaitable<APIResult<OutboundWatchValueResult>> outbound_watch_value(RecordKey record_key,
                                                                      OutboundWatchParameters params,
                                                                      OutboundWatchPerNodeStates per_node) const;
  // Asks every node the lock's watch lists, at once and each under the id
  // it gave, to carry on with the desired parameters (the count left when
  // they are the established ones); the answers, merged in the order they
  // come, are recorded once with OutboundWatchManager::set_watch_result. A
  // listed node without a per-node state: a warning, and it leaves the
  // watch unasked. A node whose call fails keeps its per-node state; when
  // every call fails nothing is recorded. Offline: only the lock released.
  Awaitable<void> renew_outbound_watch(StorageManagerRecordLock watch_lock) const;
  // Asks every node the lock's watch lists, at once, to drop its per-node
  // watch; the per-node states of the nodes that answered go, and the
  // watch's state is cleared whatever the answers. Offline: only the lock
  // released.
  Awaitable<void> cancel_outbound_watch(StorageManagerRecordLock watch_lock) const;
  // Removes the dead watch of the lock's record and tells the application
  // that it ended: one value change with no subkeys, count 0 and no value,
  // once the lock is released. A watch already gone: one warning and
  // nothing reported. Never waits.
  static Awaitable<void> cleanup_dead_outbound_watch(StorageManagerRecordLock watch_lock,
                                                     LumerkComponentRegistry registry);

  // --- the server side of TransactBegin (transaction_begin.cpp) ---
  // Another node's begin of a transaction on a record this node keeps:
  // a descriptor carried together with `want_descriptor` is InvalidMessage
  // "can't provide descriptor and want descriptor" before anything else;
  // NotInitialized without a remote store; then
  // RecordStore::begin_inbound_transaction on the remote store, with the
  // crypto component and generate_member_id. `origin` is who sent the
  // question (directly, or the safety route it came over); each origin and
  // the store hold a bounded number of live transactions. The accepted
  // expiration is on the monotonic clock.
  Awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin(
      OpaqueRecordKey record_key, std::shared_ptr<const SignedValueDescriptor> opt_descriptor, bool want_descriptor,
      MemberId signing_member_id, InboundTransactionOrigin origin) const;
  // --- the server side of TransactCommand (transaction_command.cpp) ---
  // A command on a transaction another node began here: NotInitialized
  // without a remote store; under the store's `inner` alone, Internal
  // "invalid transaction id" for id 0 and Invalid for an id no live
  // transaction carries or one begun from another `origin` (that
  // transaction is left as it is); a Set without subkey is InvalidMessage
  // "missing subkey", without value "missing value". Then the record
  // store's operation for the command; a Set's value is checked
  // (validate_set_value and the writer's right and size under the
  // transaction's descriptor) before it is staged. `opt_seqs` is not read.
  Awaitable<APIResult<NetworkResult<InboundTransactCommandResult>>> inbound_transact_command(
      OpaqueRecordKey record_key, InboundTransactionId transaction_id, TransactCommandKind command,
      std::optional<std::vector<std::optional<ValueSeqNum>>> opt_seqs, std::optional<uint32_t> opt_subkey,
      std::shared_ptr<const SignedValueData> opt_value, InboundTransactionOrigin origin) const;
  bool has_rehydration_requests() const;
  // Before a plain get or set goes to the network (fanout_context.cpp):
  // touches the local record and takes it out of any transaction it is a
  // member of, both through the store's change log. Success when the store
  // does not hold the record; NotInitialized without a local store;
  // otherwise the store's error.
  APIResult<void> clear_transaction_membership(const OpaqueRecordKey& key) const;

  const StorageManagerRecordLockTable& record_lock_table() const { return record_lock_table_; }
  const StartupLock& startup_lock() const { return startup_lock_; }
  DeferredStreamProcessor& background_operation_processor() { return background_operation_processor_; }
  DescriptorCache& descriptor_cache() const { return *descriptor_cache_; }
  const KeyPairGroup& anonymous_signing_keys() const { return anonymous_signing_keys_; }

  // --- local subkey writes and the commit of local transactions
  // (local_record_store_interface/local_record_store_writes.cpp). Each
  // writes through the local store (no watch marked, committed before it
  // returns, a failed commit undone in the index and logged at ERROR) and
  // touches the offline write queue only after the local write succeeded.
  // NotInitialized without a local store; otherwise the store's error.
  //
  // A value the network holds: written, then any pending offline write of
  // the subkey is withdrawn.
  Awaitable<APIResult<void>> set_local_subkey(RecordKey record_key, uint32_t subkey,
                                              std::shared_ptr<const SignedValueData> value);
  // The same under `guard`, the caller's lock of that subkey in the local
  // store's table (a guard of another table, record or subkey: Internal
  // "invalid records lock", nothing written).
  Awaitable<APIResult<void>> set_local_subkey_locked(RecordKey record_key, uint32_t subkey,
                                                     std::shared_ptr<const SignedValueData> value,
                                                     const LocalRecordStore::SubkeyGuard& guard);
  // A value written while offline: TryAgain "offline, try again later"
  // unless `allow_offline`; else written, then queued for the network under
  // `safety_selection` (a queued record keeps its own).
  Awaitable<APIResult<void>> set_local_subkey_offline(RecordKey record_key, uint32_t subkey,
                                                      std::shared_ptr<const SignedValueData> value,
                                                      SafetySelection safety_selection, bool allow_offline);
  // A flushed transaction's values, all in one commit of the local store,
  // under `records_lock` (the caller's guards of this storage manager's
  // table; a record they do not cover: Internal "invalid records lock",
  // nothing changed). Then the pending offline writes of the written
  // subkeys are withdrawn, and each record the store holds becomes a
  // member of the transaction over all entries' records (in entry order)
  // with its own signer.
  Awaitable<APIResult<void>> commit_local_transaction(std::vector<CommittedRecordValues> entries,
                                                      const std::vector<StorageManagerRecordLock>& records_lock);

  // --- the offline write queue (offline_subkey_write_queue.cpp) ---
  // Queues `subkey` of the record; a new entry takes `safety_selection`,
  // an existing one keeps its own and moves to the end of the order.
  void add_offline_subkey_write(const OpaqueRecordKey& record_key, uint32_t subkey, SafetySelection safety_selection);
  // With `inner` held by the caller: withdraws a pending subkey; an entry
  // left with nothing pending and nothing in flight is dropped with the
  // debug line "Dropped offline write <key>". No entry: nothing happens.
  void remove_offline_subkey_write(StorageManagerInner& inner, const OpaqueRecordKey& record_key,
                                   uint32_t subkey) const;
  // The claim of the offline write task: the lowest pending subkey not in
  // flight of the first entry, in map order, with fewer than four in
  // flight, moved into flight; nothing when no entry has one.
  std::optional<WorkItem> next_offline_work_item();
  // With `inner` held by the caller: removes the record's entry and
  // releases the flushes waiting on it (also when there was no entry).
  void drop_offline_subkey_write(StorageManagerInner& inner, const OpaqueRecordKey& record_key) const;
  // With `inner` held by the caller: the queued write of `subkey` lost to
  // the network's value at `network_seq`, and the subkey withdrawn from
  // the queue.
  void withdraw_offline_write_not_applied(StorageManagerInner& inner, const OpaqueRecordKey& record_key,
                                          uint32_t subkey, ValueSeqNum network_seq) const;
  // A new write of `subkey` by this node: a queued write of it that was
  // not applied is no longer reported.
  void forget_offline_write_not_applied(const OpaqueRecordKey& record_key, uint32_t subkey);

  // Waits until the record has no offline write left (flush_record.cpp):
  // true at once when it has none, true when its last queued subkey goes,
  // false once `timeout` (whole milliseconds of it) has passed first.
  // Where the queue gave up a write for the network's other value (see
  // withdraw_offline_write_not_applied), the flush ends, now or when the
  // queue empties, with Generic "offline write not applied: ..." naming
  // the subkeys and the sequence numbers the network holds: that write was
  // acknowledged but is on no node, and must be written again above them.
  // NotInitialized when not started or when the shut-down begins while it
  // waits. Takes no record lock; a flush that ends without its signal
  // takes its waiter out of the list.
  Awaitable<APIResult<bool>> flush_record(RecordKey record_key, std::optional<std::chrono::nanoseconds> timeout);

  // Runs `f` on the inner state with `inner` held; `f` must not await,
  // block or reach a record store.
  template <class F>
  decltype(auto) with_inner(F&& f) const {
    std::lock_guard lock(inner_mutex_);
    return std::forward<F>(f)(inner_);
  }

 private:
  Awaitable<Result<void, ErrorReport>> load_metadata();
  void log(log::Level level, std::string message) const;
  void install_task_routines(StorageManagerTaskRoutines routines);
  // The tick of one task in a pass; a failed last run is logged.
  Awaitable<void> tick_task(StorageManagerTask& task);

  mutable std::mutex inner_mutex_;
  mutable StorageManagerInner inner_;  // under inner_mutex_
  StorageManagerRecordLockTable record_lock_table_;
  DeferredStreamProcessor background_operation_processor_;
  KeyPairGroup anonymous_signing_keys_;
  std::atomic<bool> is_online_{false};
  std::shared_ptr<DescriptorCache> descriptor_cache_ = std::make_shared<DescriptorCache>();
  StartupLock startup_lock_{"storage manager", kLogFacility};
  // Shared by the tick pass in flight; pre_terminate takes it exclusively,
  // so termination starts only after that pass let go of this component,
  // and keeps it in tick_passes_closed_ until terminate has ended: a tick
  // handler the bus had already dispatched starts no pass meanwhile. The
  // registry runs pre_terminate and terminate one after the other, so the
  // slot is touched by nothing else.
  AsyncRwLock<> tick_passes_;
  std::optional<AsyncRwLockWriteGuard<std::monostate>> tick_passes_closed_;
  // Monotonic times, 0 until first stamped.
  std::atomic<Timestamp> last_watch_reinspection_ts_{0};
  std::atomic<Timestamp> last_foreground_activity_ts_{0};
  // The admission of network value operations: the limit is fixed at
  // construction, the budgets start unlimited and only rise.
  AsyncSemaphore get_set_limit_{get_set_limit_permits(config()->network.dht.max_concurrent_operations)};
  AsyncWeightedSemaphore upload_budget_{std::numeric_limits<uint64_t>::max()};
  AsyncWeightedSemaphore download_budget_{std::numeric_limits<uint64_t>::max()};
  // The periodic tasks; their routines are installed by the constructor.
  StorageManagerTask save_metadata_task_ = StorageManagerTask::new_tick_task("save_metadata_task", 30);
  StorageManagerTask flush_record_stores_task_ = StorageManagerTask::new_tick_task("flush_record_stores_task", 1);
  StorageManagerTask offline_subkey_writes_task_ = StorageManagerTask::new_tick_task("offline_subkey_writes_task", 1);
  StorageManagerTask send_value_changes_task_ = StorageManagerTask::new_tick_task("send_value_changes_task", 1);
  StorageManagerTask check_outbound_watches_task_ = StorageManagerTask::new_tick_task("check_outbound_watches_task", 1);
  StorageManagerTask check_inbound_watches_task_ = StorageManagerTask::new_tick_task("check_inbound_watches_task", 1);
  StorageManagerTask check_outbound_transactions_task_ =
      StorageManagerTask::new_tick_task("check_outbound_transactions_task", 1);
  StorageManagerTask check_inbound_transactions_task_ =
      StorageManagerTask::new_tick_task("check_inbound_transactions_task", 1);
  StorageManagerTask rehydrate_records_task_ = StorageManagerTask::new_tick_task("rehydrate_records_task", 1);
};

}  // namespace lumerk
