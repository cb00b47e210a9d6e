#include "lumerk_core/storage_manager/record_store/record_json.h"

#include <array>
#include <string_view>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/net_base/routes/safety_selection_json.h"

namespace lumerk {

namespace {

constexpr std::array<std::string_view, 3> kDescriptorFields = {"owner", "schema_data", "signature"};
constexpr std::array<std::string_view, 2> kSignedValueDataFields = {"value_data", "signature"};
constexpr std::array<std::string_view, 3> kLegacyValueDataFields = {"seq", "data", "writer"};
constexpr std::array<std::string_view, 1> kRecordDataFields = {"signed_value_data"};
constexpr std::array<std::string_view, 3> kPerNodeFields = {"last_set", "last_seen", "subkeys"};
constexpr std::array<std::string_view, 2> kMembershipFields = {"record_set", "operation_signer"};
constexpr std::array<std::string_view, 3> kLocalDetailFields = {"safety_selection", "nodes", "transaction_membership"};
constexpr std::array<std::string_view, 7> kRecordFields = {
    "descriptor", "subkey_count", "stored_subkeys", "subkey_seqs", "subkey_sizes", "last_touched_ts", "detail"};

constexpr std::string_view kUntaggedText = "data did not match any variant of untagged enum Helper";

struct LegacyValueData {
  std::optional<ValueSeqNum> seq;
  std::vector<uint8_t> data;
  PublicKey writer;
};

JsonResult<LegacyValueData> read_legacy_value_data(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "LegacyValueData", kLegacyValueDataFields);
  if (!r) return err(std::move(r.error()));
  std::optional<ValueSeqNum> seq;
  LUMERK_JSON_TRY(r->optional(0, seq));
  auto data = r->get<std::vector<uint8_t>>(1, json_form::Base64Url{});
  if (!data) return err(std::move(data.error()));
  auto writer = r->get<PublicKey>(2);
  if (!writer) return err(std::move(writer.error()));
  return LegacyValueData{seq, std::move(*data), std::move(*writer)};
}

// A text is the blob; anything else is tried as the older record, whose own
// complaint is not reported.
JsonResult<EncryptedValueData> read_value_data(const JsonValue& j) {
  if (j.is_string()) {
    auto bytes = decode_base64url(j.text());
    if (!bytes) return err(json_error(j, "Failed to decode base64: " + std::string(bytes.error().message())));
    const std::string_view not_a_blob = "Decoded blob is not a valid ValueData capnp struct: ";
    if (auto checked = decode_value_data_message(*bytes); !checked)
      return err(json_error(j, std::string(not_a_blob) + checked.error().message()));
    auto blob = decode_value_data_blob(*bytes);
    if (!blob) return err(json_error(j, std::string(not_a_blob) + blob.error().message()));
    return std::move(*blob);
  }
  auto legacy = read_legacy_value_data(j);
  if (!legacy) return err(json_error(j, std::string(kUntaggedText)));
  auto blob = EncryptedValueData::create(legacy->seq, legacy->data, legacy->writer, std::nullopt);
  if (!blob) return err(json_error(j, blob.error().to_string()));
  return std::move(*blob);
}

template <class Detail>
JsonResult<Record<Detail>> read_record(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "Record", kRecordFields);
  if (!r) return err(std::move(r.error()));
  auto descriptor = r->get<SignedValueDescriptor>(0);
  if (!descriptor) return err(std::move(descriptor.error()));
  auto count = r->get<uint64_t>(1);
  if (!count) return err(std::move(count.error()));
  if (*count < kMinRecordSubkeyCount || *count > kMaxRecordSubkeyCount)
    return err(json_error(*r->find(1), "invalid value: integer `" + std::to_string(*count) +
                                           "`, expected a subkey count from 1 to 1024"));
  auto stored = r->get<ValueSubkeyRangeSet>(2);
  if (!stored) return err(std::move(stored.error()));
  std::vector<ValueSeqNum> seqs;
  LUMERK_JSON_TRY(r->defaulted(3, seqs));
  std::vector<uint16_t> sizes;
  LUMERK_JSON_TRY(r->defaulted(4, sizes));
  auto touched = r->get<uint64_t>(5, json_form::U64Text{});
  if (!touched) return err(std::move(touched.error()));
  auto detail = r->get<Detail>(6);
  if (!detail) return err(std::move(detail.error()));
  return Record<Detail>{std::make_shared<const SignedValueDescriptor>(std::move(*descriptor)),
                        *count,
                        std::move(*stored),
                        std::move(seqs),
                        std::move(sizes),
                        *touched,
                        0,
                        std::move(*detail)};
}

template <class Detail>
void write_record(JsonWriter& w, const Record<Detail>& v) {
  w.begin_object();
  w.key("descriptor");
  json_write_as(w, *v.descriptor);
  json_write_field(w, "subkey_count", v.subkey_count);
  json_write_field(w, "stored_subkeys", v.stored_subkeys);
  json_write_field(w, "subkey_seqs", v.subkey_seqs);
  json_write_field(w, "subkey_sizes", v.subkey_sizes);
  json_write_field(w, "last_touched_ts", v.last_touched_ts, json_form::U64Text{});
  json_write_field(w, "detail", v.detail);
  w.end_object();
}

}  // namespace

void json_write(JsonWriter& w, const PerNodeRecordDetail& v) {
  w.begin_object();
  json_write_field(w, "last_set", v.last_set, json_form::U64Text{});
  json_write_field(w, "last_seen", v.last_seen, json_form::U64Text{});
  json_write_field(w, "subkeys", v.subkeys);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, PerNodeRecordDetail& v) {
  auto r = JsonRecordReader::open(j, "PerNodeRecordDetail", kPerNodeFields);
  if (!r) return err(std::move(r.error()));
  LUMERK_JSON_TRY(r->required(0, v.last_set, json_form::U64Text{}));
  LUMERK_JSON_TRY(r->required(1, v.last_seen, json_form::U64Text{}));
  return r->required(2, v.subkeys);
}

void json_write(JsonWriter& w, const RemoteRecordDetail&) {
  w.begin_object();
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, RemoteRecordDetail&) {
  auto r = JsonRecordReader::open(j, "RemoteRecordDetail", {});
  if (!r) return err(std::move(r.error()));
  return {};
}

JsonResult<SignedValueDescriptor> JsonCodec<SignedValueDescriptor>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "SignedValueDescriptor", kDescriptorFields);
  if (!r) return err(std::move(r.error()));
  auto owner = r->get<PublicKey>(0);
  if (!owner) return err(std::move(owner.error()));
  auto schema = r->get<std::vector<uint8_t>>(1, json_form::ByteArray{});
  if (!schema) return err(std::move(schema.error()));
  auto signature = r->get<Signature>(2);
  if (!signature) return err(std::move(signature.error()));
  return SignedValueDescriptor{std::move(*owner), std::move(*schema), std::move(*signature)};
}

void JsonCodec<SignedValueDescriptor>::write(JsonWriter& w, const SignedValueDescriptor& v) {
  w.begin_object();
  json_write_field(w, "owner", v.owner);
  json_write_field(w, "schema_data", v.schema_data, json_form::ByteArray{});
  json_write_field(w, "signature", v.signature);
  w.end_object();
}

JsonResult<SignedValueData> JsonCodec<SignedValueData>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "SignedValueData", kSignedValueDataFields);
  if (!r) return err(std::move(r.error()));
  const JsonValue* value = r->find(0);
  if (!value) return err(std::move(r->get<JsonValue>(0).error()));
  auto blob = read_value_data(*value);
  if (!blob) return err(std::move(blob.error()));
  auto signature = r->get<Signature>(1);
  if (!signature) return err(std::move(signature.error()));
  return SignedValueData{std::move(*blob), std::move(*signature)};
}

void JsonCodec<SignedValueData>::write(JsonWriter& w, const SignedValueData& v) {
  w.begin_object();
  json_write_field(w, "value_data", v.value_data.blob(), json_form::Base64Url{});
  json_write_field(w, "signature", v.signature);
  w.end_object();
}

JsonResult<TransactionMembership> JsonCodec<TransactionMembership>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "TransactionMembership", kMembershipFields);
  if (!r) return err(std::move(r.error()));
  auto record_set = r->get<std::vector<OpaqueRecordKey>>(0);
  if (!record_set) return err(std::move(record_set.error()));
  auto signer = r->get<KeyPair>(1);
  if (!signer) return err(std::move(signer.error()));
  return TransactionMembership{std::move(*record_set), std::move(*signer)};
}

void JsonCodec<TransactionMembership>::write(JsonWriter& w, const TransactionMembership& v) {
  w.begin_object();
  json_write_field(w, "record_set", v.record_set);
  json_write_field(w, "operation_signer", v.operation_signer);
  w.end_object();
}

JsonResult<LocalRecordDetail> JsonCodec<LocalRecordDetail>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "LocalRecordDetail", kLocalDetailFields);
  if (!r) return err(std::move(r.error()));
  auto safety = r->get<SafetySelection>(0);
  if (!safety) return err(std::move(safety.error()));
  LocalRecordDetail detail(std::move(*safety));
  LUMERK_JSON_TRY(r->defaulted(1, detail.nodes));
  // Missing, null, or left out at the end of the array form: none.
  LUMERK_JSON_TRY(r->defaulted(2, detail.transaction_membership, json_form::Optional<>{}));
  return detail;
}

void JsonCodec<LocalRecordDetail>::write(JsonWriter& w, const LocalRecordDetail& v) {
  w.begin_object();
  json_write_field(w, "safety_selection", v.safety_selection);
  w.key("nodes");
  w.begin_object();
  for (const auto* entry : v.sorted_nodes()) {
    w.key(entry->first.to_string());
    json_write_as(w, entry->second);
  }
  w.end_object();
  json_write_field(w, "transaction_membership", v.transaction_membership);
  w.end_object();
}

JsonResult<RecordData> JsonCodec<RecordData>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "RecordData", kRecordDataFields);
  if (!r) return err(std::move(r.error()));
  auto value = r->get<SignedValueData>(0);
  if (!value) return err(std::move(value.error()));
  return RecordData(std::move(*value));
}

void JsonCodec<RecordData>::write(JsonWriter& w, const RecordData& v) {
  w.begin_object();
  json_write_field(w, "signed_value_data", *v.signed_value_data);
  w.end_object();
}

JsonResult<LocalRecord> JsonCodec<LocalRecord>::read(const JsonValue& j) { return read_record<LocalRecordDetail>(j); }
void JsonCodec<LocalRecord>::write(JsonWriter& w, const LocalRecord& v) { write_record(w, v); }
JsonResult<RemoteRecord> JsonCodec<RemoteRecord>::read(const JsonValue& j) {
  return read_record<RemoteRecordDetail>(j);
}
void JsonCodec<RemoteRecord>::write(JsonWriter& w, const RemoteRecord& v) { write_record(w, v); }

Result<LocalRecord, std::string> record_local_from_json(std::span<const uint8_t> bytes) {
  return read_json_bytes<LocalRecord>(bytes);
}

Result<RemoteRecord, std::string> record_remote_from_json(std::span<const uint8_t> bytes) {
  return read_json_bytes<RemoteRecord>(bytes);
}

Result<RecordData, std::string> record_data_from_json(std::span<const uint8_t> bytes) {
  return read_json_bytes<RecordData>(bytes);
}

}  // namespace lumerk
