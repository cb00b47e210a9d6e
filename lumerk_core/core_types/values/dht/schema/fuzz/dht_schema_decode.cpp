// Reads arbitrary bytes as schema data. A schema that decodes is a valid
// one, compiles back to the same bytes and decodes again to itself, and its
// counts stay within the schema limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const std::span<const uint8_t> bytes(data, size);
  const auto schema = DHTSchema::decode(bytes);
  if (!schema) return 0;
  if (!schema->validate()) std::abort();
  const std::vector<uint8_t> compiled = schema->compile();
  if (!std::equal(compiled.begin(), compiled.end(), bytes.begin(), bytes.end())) std::abort();
  const auto again = DHTSchema::decode(compiled);
  if (!again || !(*again == *schema)) std::abort();
  const std::size_t count = schema->subkey_count();
  if (count == 0 || count > kMaxSchemaSubkeys || schema->max_subkey() != count - 1) std::abort();
  if (schema->max_value_size() * count > kMaxRecordValueBytes) std::abort();
  const auto kept = schema->truncate_subkeys(ValueSubkeyRangeSet::full());
  if (kept.len() != count) std::abort();
  return 0;
}
