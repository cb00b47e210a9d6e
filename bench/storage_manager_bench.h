// What the benchmarks of the storage manager share: a started storage
// manager on one core's storage, and the one local record they write and
// read.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/record_store_bench.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk::record_store_bench {

// A storage manager started on one core's storage in a fresh folder
// `name`, the crypto component served through the registry's directory as
// in a core (the record encryption and the value checks find it there).
// Whatever a benchmark takes from it (a record store handle) must go
// first: members of a derived struct do.
struct StartedStorageManager {
  explicit StartedStorageManager(const std::string& name) : storage(name, 2) {
    storage.registry->component_directory()->register_component<Crypto>(storage.crypto);
    storage.registry->register_component(
        [](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    sm = storage.registry->lookup<StorageManager>();
    if (!rt.block_on(sm->init())) std::abort();
  }
  ~StartedStorageManager() { rt.block_on(sm->terminate()); }
  StartedStorageManager(const StartedStorageManager&) = delete;
  StartedStorageManager& operator=(const StartedStorageManager&) = delete;

  Storage storage;
  Runtime& rt = storage.rt;
  std::shared_ptr<StorageManager> sm;
};

// The local record's key, bare and as a record key without an encryption
// key.
inline const OpaqueRecordKey kLocalKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)));
inline const RecordKey kLocalRecordKey(kCryptoKindLMK0,
                                       BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)), std::nullopt});

// A local record of a DFLT schema of `subkeys` subkeys with no value stored.
inline LocalRecord empty_local_record(uint8_t subkeys) {
  return LocalRecord{dflt_descriptor(subkeys),          subkeys, {}, std::vector<ValueSeqNum>(subkeys, kNoValueSeqNum),
                     std::vector<uint16_t>(subkeys, 0), 0,       0,  LocalRecordDetail(SafetySelection::unsafe())};
}

}  // namespace lumerk::record_store_bench
