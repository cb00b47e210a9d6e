// The JSON forms of a record store's rows, written compact with members in
// field order and read by the persisted-form rules (object or array form,
// unknown members skipped, a repeated member refused):
//   Record                {"descriptor":SignedValueDescriptor,"subkey_count":n,
//                          "stored_subkeys":[[first,last],...],"subkey_seqs":[u32,...],
//                          "subkey_sizes":[u16,...],"last_touched_ts":"us",
//                          "detail":LocalRecordDetail|{}}
//   LocalRecordDetail     {"safety_selection":...,"nodes":{"LMK0:id":PerNodeRecordDetail,...},
//                          "transaction_membership":TransactionMembership|null}
//   PerNodeRecordDetail   {"last_set":"us","last_seen":"us","subkeys":[[first,last],...]}
//   TransactionMembership {"record_set":["LMK0:key",...],"operation_signer":"LMK0:public:secret"}
//   RecordData            {"signed_value_data":{"value_data":"blob base64url","signature":"LMK0:sig"}}
//   SignedValueDescriptor {"owner":"LMK0:key","schema_data":[bytes],"signature":"LMK0:sig"}
//
// record_data_size is never written; a record reads with 0. "subkey_seqs"
// and "subkey_sizes" may be missing (empty lists), "nodes" too (no nodes),
// "transaction_membership" too (none). "nodes" is written in ascending
// node-id order. A subkey_count outside 1 to 1024 (what a valid schema can
// give) fails the row: a damaged row would otherwise size lists of up to
// 2^64 entries.
//
// "value_data" is the blob's base64url text; an older row may hold the
// earlier record {"seq":u32|null,"data":"base64url","writer":"LMK0:key"}
// (or its array form), read into a blob without nonce. A text never falls
// back to the older form.
#pragma once

#include <span>
#include <string>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/storage_manager/record_store/record.h"

namespace lumerk {

void json_write(JsonWriter& w, const PerNodeRecordDetail& v);
JsonStatus json_read(const JsonValue& j, PerNodeRecordDetail& v);
void json_write(JsonWriter& w, const RemoteRecordDetail& v);
JsonStatus json_read(const JsonValue& j, RemoteRecordDetail& v);

template <>
struct JsonCodec<SignedValueDescriptor> {
  static JsonResult<SignedValueDescriptor> read(const JsonValue& j);
  static void write(JsonWriter& w, const SignedValueDescriptor& v);
};

template <>
struct JsonCodec<SignedValueData> {
  static JsonResult<SignedValueData> read(const JsonValue& j);
  static void write(JsonWriter& w, const SignedValueData& v);
};

template <>
struct JsonCodec<TransactionMembership> {
  static JsonResult<TransactionMembership> read(const JsonValue& j);
  static void write(JsonWriter& w, const TransactionMembership& v);
};

template <>
struct JsonCodec<LocalRecordDetail> {
  static JsonResult<LocalRecordDetail> read(const JsonValue& j);
  static void write(JsonWriter& w, const LocalRecordDetail& v);
};

template <>
struct JsonCodec<RecordData> {
  static JsonResult<RecordData> read(const JsonValue& j);
  static void write(JsonWriter& w, const RecordData& v);
};

template <>
struct JsonCodec<LocalRecord> {
  static JsonResult<LocalRecord> read(const JsonValue& j);
  static void write(JsonWriter& w, const LocalRecord& v);
};

template <>
struct JsonCodec<RemoteRecord> {
  static JsonResult<RemoteRecord> read(const JsonValue& j);
  static void write(JsonWriter& w, const RemoteRecord& v);
};

// The row readers: the whole text is one value followed by nothing but
// blanks; a failure is the reader's text with its line and column.
Result<LocalRecord, std::string> record_local_from_json(std::span<const uint8_t> bytes);
Result<RemoteRecord, std::string> record_remote_from_json(std::span<const uint8_t> bytes);
Result<RecordData, std::string> record_data_from_json(std::span<const uint8_t> bytes);

}  // namespace lumerk
