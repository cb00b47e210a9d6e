#include "lumerk_core/storage_manager/record_key.h"

#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

Awaitable<NetworkResult<void>> validate_set_value(ComponentDirectoryHandle registry, OpaqueRecordKey opaque_record_key,
                                                  std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                  std::shared_ptr<const SignedValueData> value, uint32_t subkey) {
  std::shared_ptr<Crypto> found = registry->lookup<Crypto>();
  const std::shared_ptr<Crypto> crypto = unwrap_or_log(found ? std::optional(std::move(found)) : std::nullopt);
  if (opaque_record_key.kind() != kCryptoKindLMK0)
    co_return NetworkResult<void>::invalid_message("unsupported cryptosystem");
  const CryptoSystemGuard cs = unwrap_or_log(crypto->get(kCryptoKindLMK0));

  // Both checks as one CPU-pool job: the descriptor's (its signature kept
  // by the crypto component once it passed), then the value's.
  auto checking = cs.async_op([key = std::move(opaque_record_key), descriptor = std::move(descriptor),
                               value = std::move(value), subkey](const CryptoSystem& system) {
    if (!descriptor->validate_here(system, key))
      return NetworkResult<void>::invalid_message("invalid descriptor signature or record-key binding");
    const APIResult<bool> valid = value->validate_here(descriptor->owner, subkey, system);
    if (!valid || !*valid) return NetworkResult<void>::invalid_message("invalid signed value data signature");
    return NetworkResult<void>::ok();
  });
  co_return co_await std::move(checking);
}

APIResult<void> StorageRecordChecks::validate_descriptor(const SignedValueDescriptor& descriptor,
                                                         const CryptoSystem& cs, const OpaqueRecordKey& key) const {
  return descriptor.validate_here(cs, key);
}

APIResult<bool> StorageRecordChecks::validate_value(const SignedValueData& value,
                                                    const SignedValueDescriptor& descriptor, uint32_t subkey,
                                                    const CryptoSystem& cs) const {
  auto schema = DHTSchema::decode(descriptor.schema_data);
  if (!schema) return err(std::move(schema.error()));
  if (!check_subkey_value_data(*cs.crypto(), *schema, descriptor.owner, subkey, value.value_data)) return false;
  return value.validate_here(descriptor.owner, subkey, cs);
}

APIResult<uint32_t> StorageRecordChecks::subkey_count(std::span<const uint8_t> schema_data) const {
  auto schema = DHTSchema::decode(schema_data);
  if (!schema) return err(std::move(schema.error()));
  return uint32_t(schema->subkey_count());
}

void register_storage_record_checks(const ComponentDirectoryHandle& directory) {
  directory->register_component<DHTRecordChecks>(std::make_shared<StorageRecordChecks>());
}

}  // namespace lumerk
