// The rows a record store keeps: a Record (a record's descriptor and its
// per-subkey bookkeeping, with the store's detail) and a RecordData (one
// stored subkey value). Their JSON forms are record_json.h.
//
// A Record is a plain value, copied and compared whole; it is only read or
// changed under its store's inner lock and takes no lock of its own. A
// RecordData is immutable and held through shared references.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_core/core_types/values/value_seq_num.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The subkey counts a valid schema can give; a stored record outside them
// is damaged.
inline constexpr uint64_t kMinRecordSubkeyCount = 1;
inline constexpr uint64_t kMaxRecordSubkeyCount = 1024;

// One stored subkey value.
struct RecordData {
  std::shared_ptr<const SignedValueData> signed_value_data;

  explicit RecordData(SignedValueData value)
      : signed_value_data(std::make_shared<const SignedValueData>(std::move(value))) {}
  // Holds `value` itself, shared with whoever gave it (not null).
  explicit RecordData(std::shared_ptr<const SignedValueData> value) : signed_value_data(std::move(value)) {}

  const EncryptedValueData& value_data() const { return signed_value_data->value_data; }
  const Signature& signature() const { return signed_value_data->signature; }

  // "RecordData { signed_value_data: SignedValueData { value_data: ..., signature: ... } }".
  std::string debug_text() const;

  // Equal blob and equal signature.
  friend bool operator==(const RecordData& a, const RecordData& b) {
    return a.signed_value_data == b.signed_value_data || *a.signed_value_data == *b.signed_value_data;
  }
};

// What a local record keeps about one node that holds it.
struct PerNodeRecordDetail {
  Timestamp last_set = 0;
  Timestamp last_seen = 0;
  ValueSubkeyRangeSet subkeys;

  std::string debug_text() const;
  friend bool operator==(const PerNodeRecordDetail&, const PerNodeRecordDetail&) = default;
};

// A local record's membership in an open DHT transaction. The signer's
// secret is stored with the row and never shown in a debug text.
struct TransactionMembership {
  std::vector<OpaqueRecordKey> record_set;
  KeyPair operation_signer;

  std::string debug_text() const;
  friend bool operator==(const TransactionMembership&, const TransactionMembership&) = default;
};

struct LocalRecordDetail {
  SafetySelection safety_selection;
  std::unordered_map<NodeId, PerNodeRecordDetail> nodes;
  std::optional<TransactionMembership> transaction_membership;

  explicit LocalRecordDetail(SafetySelection s) : safety_selection(std::move(s)) {}

  // The nodes in ascending node-id order.
  std::vector<const std::pair<const NodeId, PerNodeRecordDetail>*> sorted_nodes() const;
  std::string debug_text() const;
  friend bool operator==(const LocalRecordDetail&, const LocalRecordDetail&) = default;
};

struct RemoteRecordDetail {
  std::string debug_text() const { return "RemoteRecordDetail"; }
  friend bool operator==(const RemoteRecordDetail&, const RemoteRecordDetail&) = default;
};

// One entry of rebuild_subkey_info: the stored value's sequence number (none
// without a value) and data size.
struct SubkeyInfo {
  std::optional<ValueSeqNum> seq;
  uint16_t size = 0;
};

namespace record_detail {
std::string descriptor_debug_text(const SignedValueDescriptor& d);
template <class T>
std::string list_debug_text(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}
}  // namespace record_detail

template <class Detail>
struct Record {
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  uint64_t subkey_count = 0;
  ValueSubkeyRangeSet stored_subkeys;
  std::vector<ValueSeqNum> subkey_seqs;  // kNoValueSeqNum where no value
  std::vector<uint16_t> subkey_sizes;
  Timestamp last_touched_ts = 0;
  uint64_t record_data_size = 0;  // sum of subkey_sizes; never stored
  Detail detail;

  // A new record with no stored value: one subkey per subkey of the
  // descriptor's schema (the owner's, plus every member's), each without a
  // sequence number and of size 0, touched at `ts`, with an empty detail.
  // The schema decoder's error when the schema data does not decode.
  // `descriptor` is not null.
  static APIResult<Record> create(Timestamp ts, std::shared_ptr<const SignedValueDescriptor> descriptor) requires
      std::is_default_constructible_v<Detail> {
    auto schema = DHTSchema::decode(descriptor->schema_data);
    if (!schema) return err(std::move(schema.error()));
    const uint64_t n = schema->subkey_count();
    return Record{std::move(descriptor),       n,  {}, std::vector<ValueSeqNum>(n, kNoValueSeqNum),
                  std::vector<uint16_t>(n, 0), ts, 0,  Detail{}};
  }

  // Records `data` as subkey `subkey`'s stored value; true when the subkey
  // was not stored before. InvalidArgument ("subkey out of range") for a
  // subkey at or above subkey_count; Internal "record exceeds maximum data
  // size: {new} > {max}" when the record's data would grow past the
  // maximum. A failure leaves the record unchanged.
  APIResult<bool> store_subkey(uint32_t subkey, const RecordData& data, uint64_t max_record_data_size) {
    if (subkey >= subkey_count) return err(LumerkAPIError::invalid_argument("subkey out of range", "subkey", subkey));
    const std::optional<ValueSeqNum> seq = data.value_data().seq();
    const auto size = static_cast<uint16_t>(data.value_data().data_size());
    const uint64_t old_size = subkey < subkey_sizes.size() ? subkey_sizes[subkey] : 0;
    const uint64_t total = record_data_size - old_size + size;
    if (total > max_record_data_size)
      return err(LumerkAPIError::internal("record exceeds maximum data size: " + std::to_string(total) + " > " +
                                          std::to_string(max_record_data_size)));
    record_data_size = total;
    const bool added = !stored_subkeys.contains(subkey);
    stored_subkeys.insert(subkey, subkey);
    if (subkey_seqs.size() < subkey_count) subkey_seqs.resize(subkey_count, 0);
    if (subkey_sizes.size() < subkey_count) subkey_sizes.resize(subkey_count, 0);
    subkey_seqs[subkey] = seq.value_or(kNoValueSeqNum);
    subkey_sizes[subkey] = size;
    return added;
  }

  // Replaces the bookkeeping by `entries`, one per subkey from 0;
  // subkey_count stays.
  void rebuild_subkey_info(const std::vector<SubkeyInfo>& entries) {
    subkey_seqs.assign(entries.size(), 0);
    subkey_sizes.assign(entries.size(), 0);
    record_data_size = 0;
    stored_subkeys = ValueSubkeyRangeSet();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      subkey_seqs[i] = entries[i].seq.value_or(kNoValueSeqNum);
      subkey_sizes[i] = entries[i].size;
      record_data_size += entries[i].size;
      if (entries[i].seq) stored_subkeys.insert(static_cast<uint32_t>(i), static_cast<uint32_t>(i));
    }
  }

  // "Record { descriptor: ..., subkey_count: ..., ..., detail: ... }", the
  // fields in their order; secrets masked.
  std::string debug_text() const {
    std::string out = "Record { descriptor: ";
    out += descriptor ? record_detail::descriptor_debug_text(*descriptor) : std::string("None");
    out += ", subkey_count: " + std::to_string(subkey_count);
    out += ", stored_subkeys: " + stored_subkeys.debug_text();
    out += ", subkey_seqs: " + record_detail::list_debug_text(subkey_seqs);
    out += ", subkey_sizes: " + record_detail::list_debug_text(subkey_sizes);
    out += ", last_touched_ts: " + std::to_string(last_touched_ts);
    out += ", record_data_size: " + std::to_string(record_data_size);
    out += ", detail: " + detail.debug_text() + " }";
    return out;
  }

  friend bool operator==(const Record& a, const Record& b) {
    const bool same_descriptor = a.descriptor == b.descriptor ||
                                 (a.descriptor && b.descriptor && *a.descriptor == *b.descriptor);
    return same_descriptor && a.subkey_count == b.subkey_count && a.stored_subkeys == b.stored_subkeys &&
           a.subkey_seqs == b.subkey_seqs && a.subkey_sizes == b.subkey_sizes &&
           a.last_touched_ts == b.last_touched_ts && a.record_data_size == b.record_data_size && a.detail == b.detail;
  }
};

using LocalRecord = Record<LocalRecordDetail>;
using RemoteRecord = Record<RemoteRecordDetail>;

}  // namespace lumerk
