// Opening a record: from the local store when it holds the record, else
// from the descriptor the nodes closest to the record hold for subkey 0,
// kept as a new, empty local record.
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/storage_manager/inspect_record/outbound_inspect_value.h"
#include "lumerk_core/storage_manager/new_local_record.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

Awaitable<APIResult<DHTRecordDescriptor>> StorageManager::open_record(RecordKey record_key,
                                                                      std::optional<KeyPair> writer,
                                                                      SafetySelection safety_selection) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  const OpaqueRecordKey opaque(record_key.kind(), record_key.value().key);
  // Held to the end: a second open, a create or a close of the record
  // waits, also across the network inspection.
  auto locking = record_lock_table_.lock_record(opaque, StorageManagerLockPurpose::Open);
  const StorageManagerRecordLock record_lock = co_await std::move(locking);

  APIResult<std::optional<DHTRecordDescriptor>> local =
      open_local_record(record_lock, record_key, writer, safety_selection);
  if (!local) co_return err(std::move(local.error()));
  if (*local) {
    // The rehydration task brings the network up to date later (unless it
    // did so for this record a short while ago).
    request_rehydration_on_open(opaque, ValueSubkeyRangeSet::full(), internal_config().network.dht.set_value_count);
    co_return std::move(**local);
  }

  if (!is_online()) co_return err(LumerkAPIError::try_again("offline, try again later"));

  // The descriptor is what is wanted: an empty seed makes every answer
  // carry it.
  auto self = std::static_pointer_cast<const StorageManager>(shared_from_this());
  auto inspecting = outbound_inspect_value(std::move(self), opaque, ValueSubkeyRangeSet::single(0), safety_selection,
                                           InspectResult{}, false);
  APIResult<OutboundInspectResult> inspected = co_await std::move(inspecting);
  if (!inspected) co_return err(std::move(inspected.error()));
  std::shared_ptr<const SignedValueDescriptor> descriptor = inspected->inspect_result.opt_descriptor;
  if (!descriptor) co_return err(LumerkAPIError::key_not_found(opaque));

  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  const bool opened_already =
      with_inner([&](const StorageManagerInner& inner) { return inner.opened_records.contains(opaque); });
  if (opened_already)
    co_return err(
        LumerkAPIError::internal("new record " + opaque.to_string() + " should never be opened at this point"));

  std::optional<SecretKey> owner_secret;
  if (writer && key_pair_public(*writer) == descriptor->owner) owner_secret = key_pair_secret(*writer);
  APIResult<DHTSchema> schema = DHTSchema::decode(descriptor->schema_data);
  if (!schema) co_return err(std::move(schema.error()));
  APIResult<LocalRecord> record = new_local_record(raw_timestamp(), descriptor, safety_selection);
  if (!record) co_return err(std::move(record.error()));
  auto storing = store->new_record(opaque, std::move(*record));
  if (APIResult<void> stored = co_await std::move(storing); !stored) co_return err(std::move(stored.error()));

  with_inner([&](StorageManagerInner& inner) {
    inner.opened_records.insert_or_assign(
        opaque, OpenedRecord{std::move(writer), safety_selection, record_key.value().encryption_key});
  });

  // The nodes that answered, one pair per inspected subkey.
  std::vector<SubkeysFanoutResult> results;
  const std::vector<FanoutResult>& fanout_results = inspected->subkey_fanout_results;
  for (std::size_t i = 0; i < fanout_results.size(); ++i) {
    const std::optional<uint32_t> subkey = inspected->inspect_result.subkeys.nth(i);
    if (!subkey) break;
    results.emplace_back(ValueSubkeyRangeSet::single(*subkey), fanout_results[i]);
  }
  APIResult<bool> applied = apply_fanout_results(opaque, results, false, internal_config().network.dht.consensus_width);
  if (!applied) co_return err(std::move(applied.error()));
  if (!*applied)
    co_return err(
        LumerkAPIError::internal("record was locked for open new record but is now missing: " + opaque.to_string()));

  co_return DHTRecordDescriptor(std::move(record_key), descriptor->owner, std::move(owner_secret), std::move(*schema));
}

}  // namespace lumerk
