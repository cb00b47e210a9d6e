// A ValueChanged statement about one of this node's outbound watches: the
// gate (an open record, a watch that wants the subkeys, the sender holding
// it under the named watch id), the check of a carried value like a
// SetValue's, its staleness against what this node knows, the local store
// or the transaction's sequence record, and the report to the application.
//
// Lock order: the record's `Watch` lock of this manager's table from the
// lock to the end; the local read and write take only the local store's
// own subkey locks, so nothing is taken twice; `inner` only in short
// sections between the waits, and released before report_value_change,
// which takes it itself. The update reaches the application once the
// record lock is released.
#include <string>
#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

using ValueChangedOutcome = NetworkResult<void>;

// What this node last knew of a subkey: nothing, or a value with or without
// a sequence number.
using LastKnownSeq = std::optional<std::optional<ValueSeqNum>>;

// A carried value is stale against a known one when it has no number, or
// when both have one and it is not higher.
bool is_stale(const LastKnownSeq& last, std::optional<ValueSeqNum> carried) {
  if (!last) return false;
  if (!carried) return true;
  return *last && *carried <= **last;
}

}  // namespace

Awaitable<APIResult<NetworkResult<void>>> StorageManager::handle_value_changed(OpaqueRecordKey record_key,
                                                                               ValueSubkeyRangeSet subkeys,
                                                                               uint32_t count, uint64_t watch_id,
                                                                               std::optional<SignedValueData> value,
                                                                               NodeId inbound_node_id) {
  // A record that is not open has no watch of this node.
  APIResult<RecordKey> resolved = resolve_opaque_record_key(record_key);
  if (!resolved) co_return ValueChangedOutcome::ok();
  RecordKey full_key = std::move(*resolved);

  auto locking = record_lock_table().lock_record(record_key, StorageManagerLockPurpose::Watch);
  StorageManagerRecordLock record_lock = co_await std::move(locking);

  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  APIResult<std::optional<bool>> membership = store->is_in_transaction(record_key);
  if (!membership) co_return err(std::move(membership.error()));
  const bool in_transaction = membership->value_or(false);

  // The watch's bookkeeping comes first: a statement with a bad value still
  // moves the sender's count.
  std::shared_ptr<const SignedValueData> carried;
  if (value) carried = std::make_shared<const SignedValueData>(std::move(*value));
  std::optional<ValueSubkeyRangeSet> reportable =
      with_inner([&](StorageManagerInner& inner) -> std::optional<ValueSubkeyRangeSet> {
        if (subkeys.empty()) return std::nullopt;
        // A value comes only with a statement of one subkey.
        if (subkeys.len() > 1) carried.reset();
        const std::optional<ValueSubkeyRangeSet> desired = outbound_watch_desired_subkeys(inner, record_key);
        if (!desired) return std::nullopt;
        if (!inner.outbound_watch_manager.update_per_node_state(full_key, count, inbound_node_id, watch_id))
          return std::nullopt;
        ValueSubkeyRangeSet wanted = subkeys.intersection(*desired);
        // The value is the first reported subkey's, used only when wanted.
        if (wanted.empty() || wanted.nth(0) != subkeys.nth(0)) carried.reset();
        return wanted;
      });
  if (!reportable) co_return ValueChangedOutcome::ok();

  if (carried) {
    const uint32_t subkey = unwrap_or_log(reportable->nth(0));
    auto reading = get_local_subkey(record_key, subkey, true);
    APIResult<GetResult> got = co_await std::move(reading);
    if (!got) co_return err(std::move(got.error()));
    // An open record is stored, with its descriptor.
    const std::shared_ptr<const SignedValueDescriptor> descriptor = unwrap_or_log(std::move(got->opt_descriptor));

    auto validating = validate_set_value(registry().component_directory(), record_key, descriptor, carried, subkey);
    NetworkResult<void> valid = co_await std::move(validating);
    if (!valid.is_value()) co_return valid;

    APIResult<DHTSchema> schema = DHTSchema::decode(descriptor->schema_data);
    if (!schema) co_return err(std::move(schema.error()));
    const std::shared_ptr<Crypto> crypto = registry_component<Crypto>(registry());
    if (!check_subkey_value_data(*crypto, *schema, descriptor->owner, subkey, carried->value_data))
      co_return ValueChangedOutcome::invalid_message("Schema validation failed on subkey " + std::to_string(subkey));

    LastKnownSeq last;
    if (!in_transaction) {
      if (got->opt_value) last = (*got->opt_value)->value_data.seq();
    } else {
      last = with_inner([&](const StorageManagerInner& inner) -> LastKnownSeq {
        const OutboundWatch* watch = inner.outbound_watch_manager.watch(record_key);
        if (!watch || !watch->state) return std::nullopt;
        const auto& seqs = watch->state->last_reported_subkey_seqs();
        auto it = seqs.find(subkey);
        if (it == seqs.end()) return std::nullopt;
        return it->second;
      });
    }
    if (is_stale(last, carried->value_data.seq())) {
      carried.reset();
      *reportable = reportable->difference(ValueSubkeyRangeSet::single(subkey));
      if (reportable->empty()) co_return ValueChangedOutcome::ok();
    }
  }

  if (!carried || in_transaction) {
    // Reported without storing: no value, or a record whose values wait
    // for its transaction (only the sequence number is kept).
    if (reportable->empty()) co_return ValueChangedOutcome::ok();
    auto reporting =
        report_value_change(std::move(record_lock), std::move(full_key), std::move(*reportable), std::move(carried));
    APIResult<void> reported = co_await std::move(reporting);
    if (!reported) co_return err(std::move(reported.error()));
    co_return ValueChangedOutcome::ok();
  }

  // A newer value of a record in no transaction: stored, which withdraws
  // the subkey's pending offline write once it is committed.
  const uint32_t subkey = unwrap_or_log(reportable->nth(0));
  auto writing = set_local_subkey(full_key, subkey, carried);
  if (APIResult<void> written = co_await std::move(writing); !written) co_return err(std::move(written.error()));

  const uint32_t report_count = with_inner([&](StorageManagerInner& inner) -> uint32_t {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    OutboundWatch* watch = manager.watch(record_key);
    if (!watch || !watch->state) return 0;
    const uint32_t remaining = watch->state->remaining_count();
    const uint32_t next = remaining == 0 ? 0 : remaining - 1;
    // The reported number is kept, so that a change inspection that finds
    // the same value later does not report it again.
    watch->state->edit(manager.per_node_states,
                       outbound_watch_edit::CountAndReport{
                           next, std::pair<uint32_t, std::optional<ValueSeqNum>>{subkey, carried->value_data.seq()}});
    return next;
  });

  auto decrypting = decrypt_value_data(registry().component_directory(), full_key, carried->value_data);
  APIResult<ValueData> plain = co_await std::move(decrypting);
  if (!plain) {
    // The local copy changed: the application hears of it, without the
    // value it cannot read.
    check_record_lock_key(std::move(record_lock), std::move(full_key), std::move(*reportable), report_count,
                          std::nullopt);
    co_return err(std::move(plain.error()));
  }
  check_record_lock_key(std::move(record_lock), std::move(full_key), std::move(*reportable), report_count,
                        std::move(*plain));
  co_return ValueChangedOutcome::ok();
}

}  // namespace lumerk
