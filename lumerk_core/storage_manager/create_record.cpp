// Creating a record: the schema checked, the owner given or made, the
// record key derived, the descriptor signed by the owner, the empty record
// stored in the local store and opened with the owner as writer.
#include <fmt/format.h>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/storage_manager/new_local_record.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

Awaitable<APIResult<DHTRecordDescriptor>> StorageManager::create_record(CryptoKind kind, DHTSchema schema,
                                                                        std::optional<KeyPair> owner,
                                                                        SafetySelection safety_selection) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());

  if (auto valid = schema.validate(); !valid) co_return err(std::move(valid.error()));

  std::shared_ptr<Crypto> crypto = registry_component<Crypto>(registry());
  if (kind != kCryptoKindLMK0) co_return err(LumerkAPIError::generic("unsupported cryptosystem"));
  const CryptoSystemGuard cs = unwrap_or_log(crypto->get(kCryptoKindLMK0));

  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());

  // This node may not be a writer of its own record.
  if (std::optional<PublicKey> own = config()->network.routing_table.public_keys.typed_group_get(cs->kind())) {
    if (schema.is_member(own->value().bytes()))
      co_return err(
          LumerkAPIError::invalid_argument("node id can not be schema member", "schema", own->value().to_string()));
  }

  std::vector<uint8_t> schema_data = schema.compile();

  std::optional<KeyPair> made_owner;
  if (owner) {
    // The error names the public key only.
    if (owner->kind() != cs->kind())
      co_return err(
          LumerkAPIError::invalid_argument("owner is wrong crypto kind", "owner", key_pair_public(*owner).to_string()));
  } else {
    auto generating = cs.generate_keypair_async();
    made_owner = co_await std::move(generating);
  }
  const KeyPair owner_pair = owner ? std::move(*owner) : std::move(*made_owner);

  auto drawing = cs.random_shared_secret_async();
  const SharedSecret encryption_key = co_await std::move(drawing);

  auto deriving = derive_record_key_async(cs, key_pair_public(owner_pair), schema_data);
  const OpaqueRecordKey opaque = co_await std::move(deriving);
  const RecordKey record_key(opaque.kind(), BareRecordKey{opaque.value(), encryption_key.value()});

  auto signing = SignedValueDescriptor::sign(owner_pair, std::move(schema_data), cs);
  APIResult<SignedValueDescriptor> signed_descriptor = co_await std::move(signing);
  if (!signed_descriptor) co_return err(std::move(signed_descriptor.error()));

  APIResult<LocalRecord> record = new_local_record(
      raw_timestamp(), std::make_shared<const SignedValueDescriptor>(std::move(*signed_descriptor)), safety_selection);
  if (!record) co_return err(std::move(record.error()));

  // The record lock comes before the record is stored: an open of the same
  // key (same owner and schema) waits until the record is stored and
  // opened here, and never sees it half made.
  auto locking = record_lock_table_.lock_record(opaque, StorageManagerLockPurpose::Create);
  StorageManagerRecordLock record_lock = co_await std::move(locking);

  auto storing = store->new_record(opaque, std::move(*record));
  if (APIResult<void> stored = co_await std::move(storing); !stored) co_return err(std::move(stored.error()));

  APIResult<std::optional<DHTRecordDescriptor>> opened =
      open_local_record(record_lock, record_key, owner_pair, std::move(safety_selection));
  if (!opened) co_return err(std::move(opened.error()));
  // Just stored under the lock held here.
  co_return unwrap_or_log(std::move(*opened));
}

}  // namespace lumerk
