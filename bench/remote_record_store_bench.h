// What the benchmarks of the remote record store's entries share: a started
// storage manager on one core's storage whose remote store holds one record
// of a real owner, and that owner's signed 1 KiB values.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/storage_manager_bench.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"

namespace lumerk::record_store_bench {

inline constexpr std::size_t kRemoteValueBytes = 1024;

struct RemoteStore : StartedStorageManager {
  // A record of a DFLT schema of `subkeys` subkeys, no value stored yet.
  RemoteStore(const std::string& name, uint16_t subkeys) : StartedStorageManager(name) {
    store.emplace(*sm->remote_record_store());
    cs.emplace(*storage.crypto->get(kCryptoKindLMK0));
    owner_pair.emplace((*cs)->generate_keypair());
    const std::vector<uint8_t> schema = DHTSchema(DHTSchemaDFLT{subkeys}).compile();
    descriptor = std::make_shared<const SignedValueDescriptor>(
        *rt.block_on(SignedValueDescriptor::sign(*owner_pair, schema, *cs)));
    key = derive_record_key(**cs, descriptor->owner, schema);
    auto record = RemoteRecord::create(0, descriptor);
    if (!record || !rt.block_on(store->new_record(key, std::move(*record)))) std::abort();
  }
  PublicKey owner() const { return key_pair_public(*owner_pair); }

  // The owner's signed 1 KiB value for `subkey` with sequence number `seq`.
  std::shared_ptr<const SignedValueData> value(uint32_t subkey, ValueSeqNum seq) {
    auto blob =
        EncryptedValueData::create(seq, std::vector<uint8_t>(kRemoteValueBytes, 0x5A), owner(), (*cs)->random_nonce());
    return std::make_shared<const SignedValueData>(
        *rt.block_on(SignedValueData::sign(*blob, owner(), subkey, *owner_pair, *cs)));
  }

  std::optional<RemoteRecordStore> store;
  std::optional<CryptoSystemGuard> cs;
  std::optional<KeyPair> owner_pair;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  OpaqueRecordKey key{kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32))};
};

}  // namespace lumerk::record_store_bench
