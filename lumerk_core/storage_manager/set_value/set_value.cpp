// The set of one subkey of an opened record: the guards, the record's
// writer and keys, the last local value and the new one built from it,
// then the local store and offline queue or the SetValue fanout with the
// recording of its outcome.
//
// Lock order (storage_manager.h): the start-up lock, the subkey's lock in
// the storage manager's table, `inner` only inside with_inner, then the
// get/set admission. The local store is reached through its public forms:
// they lock the store's own table, never the one held here.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_core/storage_manager/set_value/set_fanout_outcome.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

// What the set copies out of the opened record under `inner`.
struct OpenedForSet {
  SafetySelection safety_selection;
  std::optional<KeyPair> writer;
  std::optional<BareSharedSecret> encryption_key;
};

bool same_value(const ValueData& a, const ValueData& b) {
  return a.seq == b.seq && a.data == b.data && a.writer == b.writer;
}

}  // namespace

Awaitable<APIResult<std::optional<ValueData>>> StorageManager::set_value(RecordKey record_key, uint32_t subkey,
                                                                         std::vector<uint8_t> data,
                                                                         std::optional<SetDHTValueOptions> options) {
  using Out = std::optional<ValueData>;
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);

  auto locking = record_lock_table_.lock_subkey(key, subkey, StorageManagerSubkeyLockPurpose::Set);
  const StorageManagerRecordLockTable::SubkeyGuard subkey_guard = co_await std::move(locking);

  APIResult<OpenedForSet> opened = with_inner([&](StorageManagerInner& inner) -> APIResult<OpenedForSet> {
    if (inner.outbound_transaction_manager.handles_by_key().contains(key))
      return err(LumerkAPIError::try_again("record is currently in transaction"));
    const auto found = inner.opened_records.find(key);
    if (found == inner.opened_records.end())
      return err(LumerkAPIError::invalid_argument("record not open", "record_key", key.to_string()));
    return OpenedForSet{found->second.safety_selection, found->second.writer, found->second.encryption_key};
  });
  if (!opened) co_return err(std::move(opened.error()));

  // The caller's encryption key, else the one the record was opened with:
  // a bare record key must not publish an encrypted record's value in
  // clear. Two different keys are refused.
  const std::optional<BareSharedSecret>& given_key = record_key.value().encryption_key;
  if (given_key && opened->encryption_key && !(*given_key == *opened->encryption_key))
    co_return err(
        LumerkAPIError::invalid_argument("record key does not match opened record", "record_key", key.to_string()));
  const RecordKey crypt_key(key.kind(), BareRecordKey{key.value(), given_key ? given_key : opened->encryption_key});

  std::optional<KeyPair> writer = options && options->writer ? options->writer : opened->writer;
  if (!writer) co_return err(LumerkAPIError::generic("value is not writable"));
  const PublicKey writer_public = key_pair_public(*writer);
  const bool allow_offline = !options || !options->allow_offline || options->allow_offline->value;

  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  // Brings the record to the front of the store's record cache.
  if (auto touched = store->with_record_mut(key, [](const LocalRecord&) {}); !touched)
    co_return err(std::move(touched.error()));

  auto reading = get_local_subkey(key, subkey, true);
  APIResult<GetResult> last = co_await std::move(reading);
  if (!last) co_return err(std::move(last.error()));

  if (key.kind() != kCryptoKindLMK0) co_return err(LumerkAPIError::generic("unsupported cryptosystem for record key"));
  const std::shared_ptr<Crypto> crypto = registry_component<Crypto>(registry());
  const CryptoSystemGuard cs = unwrap_or_log(crypto->get(key.kind()));
  if (!last->opt_descriptor) co_return err(LumerkAPIError::generic("must have a descriptor"));
  const std::shared_ptr<const SignedValueDescriptor> descriptor = *last->opt_descriptor;
  APIResult<DHTSchema> schema = DHTSchema::decode(descriptor->schema_data);
  if (!schema) co_return err(std::move(schema.error()));

  // The sequence number: 0 for a first value, the last one's for unchanged
  // bytes from the same writer, else the next.
  const std::shared_ptr<const SignedValueData> last_value = last->opt_value ? *last->opt_value : nullptr;
  std::optional<ValueSeqNum> seq = ValueSeqNum{0};
  bool unchanged = false;
  if (last_value) {
    auto decrypting = decrypt_value_data(registry().component_directory(), crypt_key, last_value->value_data);
    APIResult<ValueData> last_plain = co_await std::move(decrypting);
    if (!last_plain) co_return err(std::move(last_plain.error()));
    unchanged = last_plain->data == data && last_value->value_data.writer() == writer_public;
    if (unchanged) {
      seq = last_value->value_data.seq();
    } else {
      APIResult<ValueSeqNum> next = next_seq(last_value->value_data.seq());
      if (!next) co_return err(std::move(next.error()));
      seq = *next;
    }
  }

  APIResult<ValueData> plain = ValueData::new_with_seq(seq, std::move(data), writer_public);
  if (!plain) co_return err(std::move(plain.error()));

  // Unchanged bytes send the last signed value again as it is: a second
  // blob of the same number (another nonce) would be refused by the nodes
  // holding the first one.
  std::shared_ptr<const SignedValueData> value = unchanged ? last_value : nullptr;
  if (!value) {
    auto encrypting = encrypt_value_data(registry().component_directory(), crypt_key, *plain);
    APIResult<EncryptedValueData> encrypted = co_await std::move(encrypting);
    if (!encrypted) co_return err(std::move(encrypted.error()));
    if (APIResult<void> fits = check_subkey_value_data(*crypto, *schema, descriptor->owner, subkey, *encrypted);
        !fits) {
      log(log::Level::Debug, "schema validation error: " + fits.error().to_string());
      co_return err(LumerkAPIError::generic(fmt::format("failed schema validation: {}:{}", key.to_string(), subkey)));
    }
    auto signing = SignedValueData::sign(std::move(*encrypted), descriptor->owner, subkey, *writer, cs);
    APIResult<SignedValueData> signed_value = co_await std::move(signing);
    if (!signed_value) co_return err(std::move(signed_value.error()));
    value = std::make_shared<const SignedValueData>(std::move(*signed_value));
  }

  if (!is_online()) {
    auto storing = set_local_subkey_offline(record_key, subkey, value, opened->safety_selection, allow_offline);
    APIResult<void> stored = co_await std::move(storing);
    if (!stored) co_return err(std::move(stored.error()));
    co_return Out{};
  }

  const std::size_t value_len = value->value_data.data_size();
  log(log::Level::Debug,
      fmt::format("Writing subkey to the network: {}:{} len={}", key.to_string(), subkey, value_len));
  auto admitting =
      get_set_prologue(estimated_bytes(value_len, internal_config().network.dht.set_value_fanout), std::nullopt);
  const GetSetAdmission admission = co_await std::move(admitting);

  auto writing = outbound_set_value(*this, key, subkey, opened->safety_selection, value, descriptor);
  APIResult<OutboundSetValueResult> written = co_await std::move(writing);
  if (!written) {
    // The value waits for a later write; only a TryAgain of the network
    // then stands as done.
    auto storing = set_local_subkey_offline(record_key, subkey, value, opened->safety_selection, allow_offline);
    APIResult<void> stored = co_await std::move(storing);
    if (!stored) co_return err(std::move(stored.error()));
    if (written.error().variant() == LumerkAPIError::Variant::TryAgain) co_return Out{};
    co_return err(std::move(written.error()));
  }

  const bool must_queue = check_set_fanout_outcome(*this, key, subkey, written->fanout_result);
  const std::array<SubkeysFanoutResult, 1> results{
      SubkeysFanoutResult{ValueSubkeyRangeSet::single(subkey), written->fanout_result}};
  APIResult<bool> recorded = apply_fanout_results(key, results, true, internal_config().network.dht.consensus_width);
  if (!recorded) co_return err(std::move(recorded.error()));
  if (!*recorded) co_return err(LumerkAPIError::key_not_found(key));

  const std::shared_ptr<const SignedValueData> settled = written->signed_value_data ? written->signed_value_data
                                                                                    : value;
  if (must_queue) {
    // Too few nodes took it: with offline writes refused this is TryAgain
    // "offline, try again later", never success.
    auto storing = set_local_subkey_offline(record_key, subkey, settled, opened->safety_selection, allow_offline);
    APIResult<void> stored = co_await std::move(storing);
    if (!stored) co_return err(std::move(stored.error()));
  } else {
    auto storing = set_local_subkey(record_key, subkey, settled);
    APIResult<void> stored = co_await std::move(storing);
    if (!stored) co_return err(std::move(stored.error()));
    forget_offline_write_not_applied(key, subkey);
  }

  auto decrypting = decrypt_value_data(registry().component_directory(), crypt_key, settled->value_data);
  APIResult<ValueData> settled_plain = co_await std::move(decrypting);
  if (!settled_plain) co_return err(std::move(settled_plain.error()));
  if (same_value(*settled_plain, *plain)) co_return Out{};
  co_return Out{std::move(*settled_plain)};
}

}  // namespace lumerk
