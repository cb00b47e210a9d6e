// The two look-ups of a received value change: the full key of an open
// record (with its encryption key) and the subkeys its outbound watch wants.
//
// Lock order: `inner` alone, for one short section each.
#include <utility>

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

APIResult<RecordKey> StorageManager::resolve_opaque_record_key(const OpaqueRecordKey& key) const {
  // Only the encryption key is copied out.
  using EncryptionKey = std::optional<BareSharedSecret>;
  std::optional<EncryptionKey> encryption_key =
      with_inner([&](const StorageManagerInner& inner) -> std::optional<EncryptionKey> {
        auto it = inner.opened_records.find(key);
        if (it == inner.opened_records.end()) return std::nullopt;
        return it->second.encryption_key;
      });
  if (!encryption_key) return err(LumerkAPIError::generic("record must be open to resolve opaque record key"));
  return RecordKey(key.kind(), BareRecordKey{key.value(), std::move(*encryption_key)});
}

std::optional<ValueSubkeyRangeSet> StorageManager::outbound_watch_desired_subkeys(const StorageManagerInner& inner,
                                                                                  const OpaqueRecordKey& key) {
  const OutboundWatch* watch = inner.outbound_watch_manager.watch(key);
  if (!watch || !watch->desired) return std::nullopt;
  return watch->desired->subkeys;
}

}  // namespace lumerk
