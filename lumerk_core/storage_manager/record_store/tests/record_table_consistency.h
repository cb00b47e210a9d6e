// Test support: a walk over a record store's table that names every way
// its rows disagree with each other. Every stored subkey of a record row
// has its subkey row, no subkey row lies outside a record row, and each
// record's sequence numbers and sizes match its subkey rows' values.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"
#include "lumerk_core/table_store/table_db.h"

namespace lumerk::record_test {

// One line per inconsistency found (nothing when the table agrees with
// itself), or one line for a row that does not read.
template <class Detail>
Awaitable<std::vector<std::string>> table_inconsistencies(TableDB table) {
  std::vector<std::string> found;
  auto record_keys = co_await table.get_keys(kRecordRowsColumn);
  auto subkey_keys = co_await table.get_keys(kSubkeyRowsColumn);
  if (!record_keys || !subkey_keys) {
    found.push_back("the table's keys do not list");
    co_return found;
  }
  std::map<RecordTableKey, Record<Detail>> records;
  for (const ByteBuffer& bytes : *record_keys) {
    auto key = RecordTableKey::from_bytes(bytes);
    auto row = co_await table.load_json<Record<Detail>>(kRecordRowsColumn, bytes);
    if (!key || !row || !*row) {
      found.push_back("a record row does not read");
      continue;
    }
    records.emplace(*key, std::move(**row));
  }
  // Each record's subkeys that have rows, with what those rows hold.
  std::map<RecordTableKey, std::map<uint32_t, RecordData>> rows;
  for (const ByteBuffer& bytes : *subkey_keys) {
    if (bytes.size() < sizeof(uint32_t)) {
      found.push_back("a subkey row key is too short");
      continue;
    }
    const std::size_t split = bytes.size() - sizeof(uint32_t);
    auto key = RecordTableKey::from_bytes(std::span<const uint8_t>(bytes).first(split));
    uint32_t subkey = 0;
    for (std::size_t i = 0; i < sizeof subkey; ++i) subkey |= uint32_t{bytes[split + i]} << (8 * i);
    auto row = co_await table.load_json<RecordData>(kSubkeyRowsColumn, bytes);
    if (!key || !row || !*row) {
      found.push_back("a subkey row does not read");
      continue;
    }
    const std::string name = key->to_string() + ":" + std::to_string(subkey);
    if (!records.contains(*key)) {
      found.push_back(name + ": subkey row without its record");
      continue;
    }
    rows[*key].emplace(subkey, std::move(**row));
  }
  for (const auto& [key, record] : records) {
    const std::map<uint32_t, RecordData>& held = rows[key];
    for (const auto& range : record.stored_subkeys.ranges()) {
      for (uint64_t s = range.first; s <= range.second; ++s) {
        if (!held.contains(static_cast<uint32_t>(s)))
          found.push_back(key.to_string() + ":" + std::to_string(s) + ": stored subkey without its row");
      }
    }
    for (const auto& [subkey, data] : held) {
      const std::string name = key.to_string() + ":" + std::to_string(subkey);
      if (subkey >= record.subkey_seqs.size() || subkey >= record.subkey_sizes.size()) {
        found.push_back(name + ": subkey row past the record's subkeys");
        continue;
      }
      if (record.subkey_seqs[subkey] != data.value_data().seq().value_or(kNoValueSeqNum))
        found.push_back(name + ": subkey_seqs " + std::to_string(record.subkey_seqs[subkey]) + " against the row's " +
                        std::to_string(data.value_data().seq().value_or(kNoValueSeqNum)));
      if (record.subkey_sizes[subkey] != data.value_data().data_size())
        found.push_back(name + ": subkey_sizes disagree with the row");
    }
  }
  co_return found;
}

}  // namespace lumerk::record_test
