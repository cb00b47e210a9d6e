#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"

#include "lumerk_core/core_types/typed_key_text.h"

namespace lumerk {

APIResult<RecordTableKey> RecordTableKey::from_bytes(std::span<const uint8_t> bytes) {
  auto key = typed_key_from_bytes<OpaqueRecordKey>(bytes);
  if (!key) return err(std::move(key).error());
  return RecordTableKey{std::move(*key)};
}

std::vector<uint8_t> RecordTableKey::bytes() const { return typed_key_to_bytes(record_key); }

std::vector<uint8_t> SubkeyTableKey::bytes() const {
  std::vector<uint8_t> out = typed_key_to_bytes(record_key);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(subkey >> shift));
  return out;
}

}  // namespace lumerk
