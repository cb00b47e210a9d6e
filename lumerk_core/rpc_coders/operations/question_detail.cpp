#include "lumerk_core/rpc_coders/operations/question_detail.h"

#include <utility>

#include "lumerk_core/rpc_coders/operations/operation_fields.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

namespace {

using QuestionDetail = RPCQuestionDetail;

template <class Record>
RPCResult<QuestionDetail> as_question_detail(RPCResult<Record> record) {
  return into_detail<QuestionDetail>(std::move(record));
}

// ---- Decoders, one per member struct --------------------------------------

RPCResult<QuestionDetail> decode_status_q(wire::OperationStatusQ::Reader r) {
  std::optional<NodeStatus> node_status;
  if (r.hasNodeStatus()) {
    (void)r.getNodeStatus();  // a pointer of another kind fails here
    node_status = NodeStatus{};
  }
  return as_question_detail(RPCOperationStatusQ::create(node_status));
}

RPCResult<QuestionDetail> decode_find_node_q(wire::OperationFindNodeQ::Reader r) {
  auto hash_coordinate = [&]() -> RPCResult<HashCoordinate> {
    if (!r.hasHashCoordinate()) return err(RPCError::ignore("missing node_id"));
    return decode_typed_key<HashCoordinate>(r.getHashCoordinate());
  }();
  if (!hash_coordinate) return err(std::move(hash_coordinate.error()));
  if (!r.hasCapabilities()) return err(RPCError::ignore("missing capabilities"));
  const auto list = r.getCapabilities();
  if (list.size() > MAX_CAPABILITIES) return err(RPCError::ignore("cap_reader length > MAX_CAPABILITIES"));
  auto codes = read_u32_list(list);
  if (!codes) return err(std::move(codes.error()));
  std::vector<Capability> capabilities;
  capabilities.reserve(codes->size());
  for (const uint32_t code : *codes) capabilities.push_back(capability_from_wire(code));
  return as_question_detail(RPCOperationFindNodeQ::create(std::move(*hash_coordinate), std::move(capabilities)));
}

RPCResult<QuestionDetail> decode_app_call_q(wire::OperationAppCallQ::Reader r) {
  if (!r.hasMessage()) return err(RPCError::ignore("missing message"));
  const auto message = r.getMessage();
  if (message.size() > MAX_APP_CALL_Q_MESSAGE_LEN)
    return err(RPCError::ignore("mr length > MAX_APP_CALL_Q_MESSAGE_LEN"));
  return as_question_detail(RPCOperationAppCallQ::create(copy_bytes(message)));
}

RPCResult<QuestionDetail> decode_get_value_q(wire::OperationGetValueQ::Reader r) {
  auto key = decode_key_field<OpaqueRecordKey>(r);
  if (!key) return err(std::move(key.error()));
  return as_question_detail(RPCOperationGetValueQ::create(std::move(*key), r.getSubkey(), r.getWantDescriptor()));
}

RPCResult<QuestionDetail> decode_set_value_q(wire::OperationSetValueQ::Reader r) {
  auto key = decode_key_field<OpaqueRecordKey>(r);
  if (!key) return err(std::move(key.error()));
  const uint32_t subkey = r.getSubkey();
  if (!r.hasValue()) return err(RPCError::ignore("missing value"));
  auto value = decode_signed_value_data(r.getValue());
  if (!value) return err(std::move(value.error()));
  std::optional<SignedValueDescriptor> descriptor;
  if (r.hasDescriptor()) {
    auto decoded = decode_signed_value_descriptor(r.getDescriptor());
    if (!decoded) return err(std::move(decoded.error()));
    descriptor = std::move(*decoded);
  }
  return as_question_detail(
      RPCOperationSetValueQ::create(std::move(*key), subkey, std::move(*value), std::move(descriptor)));
}

RPCResult<QuestionDetail> decode_watch_value_q(wire::OperationWatchValueQ::Reader r) {
  auto key = decode_key_field<OpaqueRecordKey>(r);
  if (!key) return err(std::move(key.error()));
  auto subkeys = decode_subkeys_field(r, MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN,
                                      "sk_reader length > MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN");
  if (!subkeys) return err(std::move(subkeys.error()));
  const uint64_t watch_id = r.getWatchId();
  return as_question_detail(rule_of_received(
      RPCOperationWatchValueQ::create(std::move(*key), std::move(*subkeys), r.getDuration(), r.getCount(),
                                      watch_id == 0 ? std::nullopt : std::optional<uint64_t>(watch_id))));
}

RPCResult<QuestionDetail> decode_inspect_value_q(wire::OperationInspectValueQ::Reader r) {
  auto key = decode_key_field<OpaqueRecordKey>(r);
  if (!key) return err(std::move(key.error()));
  auto subkeys = decode_subkeys_field(r, MAX_INSPECT_VALUE_Q_SUBKEY_RANGES_LEN,
                                      "sk_reader length > MAX_INSPECT_VALUE_Q_SUBKEY_RANGES_LEN");
  if (!subkeys) return err(std::move(subkeys.error()));
  return as_question_detail(
      RPCOperationInspectValueQ::create(std::move(*key), std::move(*subkeys), r.getWantDescriptor()));
}

RPCResult<QuestionDetail> decode_transact_begin_q(wire::OperationTransactBeginQ::Reader r) {
  auto key = decode_key_field<OpaqueRecordKey>(r);
  if (!key) return err(std::move(key.error()));
  std::optional<SignedValueDescriptor> descriptor;
  if (r.hasDescriptor()) {
    auto decoded = decode_signed_value_descriptor(r.getDescriptor());
    if (!decoded) return err(std::move(decoded.error()));
    descriptor = std::move(*decoded);
  }
  return as_question_detail(
      RPCOperationTransactBeginQ::create(std::move(*key), std::move(descriptor), r.getWantDescriptor()));
}

RPCResult<QuestionDetail> decode_transact_command_q(wire::OperationTransactCommandQ::Reader r) {
  auto key = decode_key_field<OpaqueRecordKey>(r);
  if (!key) return err(std::move(key.error()));
  const uint16_t command_value = r.getCommand();
  if (command_value >= kTransactCommandCount) return err(RPCError::ignore("not in schema"));
  const auto command = static_cast<TransactCommand>(command_value);
  const uint64_t transaction_id = r.getTransactionId();
  if (transaction_id == 0) return err(RPCError::protocol("transaction id must not be zero"));
  std::optional<std::vector<std::optional<ValueSeqNum>>> seqs;
  if (r.hasSeqs()) {
    const auto list = r.getSeqs();
    if (list.size() > MAX_TRANSACT_COMMAND_Q_SEQS_LEN)
      return err(RPCError::ignore("seqs_reader length > MAX_TRANSACT_COMMAND_Q_SEQS_LEN"));
    auto values = read_u32_list(list);
    if (!values) return err(std::move(values.error()));
    seqs = seqs_from_wire(*values);
  }
  const uint32_t subkey_value = r.getSubkey();
  const std::optional<uint32_t> subkey = subkey_from_wire(subkey_value);
  SharedSignedValueData value;
  if (command == TransactCommand::Set) {
    if (!r.hasValue()) return err(RPCError::protocol("set requires value"));
    auto decoded = decode_signed_value_data(r.getValue());
    if (!decoded) return err(std::move(decoded.error()));
    value = std::make_shared<const SignedValueData>(std::move(*decoded));
  }
  return as_question_detail(RPCOperationTransactCommandQ::create(std::move(*key), transaction_id, command,
                                                                 std::move(seqs), subkey, std::move(value)));
}

// ---- Encoders -------------------------------------------------------------

RPCResult<void> encode(const RPCOperationStatusQ& q, wire::Question::Detail::Builder d) {
  auto b = d.initStatusQ();
  if (q.fields().node_status) b.initNodeStatus();
  return {};
}

RPCResult<void> encode(const RPCOperationFindNodeQ& q, wire::Question::Detail::Builder d) {
  const auto& f = q.fields();
  auto b = d.initFindNodeQ();
  encode_typed_key(f.hash_coordinate, b.initHashCoordinate());
  // At most MAX_CAPABILITIES, as the constructor holds.
  auto list = b.initCapabilities(static_cast<unsigned>(f.capabilities.size()));
  for (unsigned i = 0; i < list.size(); ++i) list.set(i, capability_to_wire(f.capabilities[i]));
  return {};
}

RPCResult<void> encode(const RPCOperationAppCallQ& q, wire::Question::Detail::Builder d) {
  d.initAppCallQ().setMessage(data_of(q.fields().message));
  return {};
}

RPCResult<void> encode(const RPCOperationGetValueQ& q, wire::Question::Detail::Builder d) {
  const auto& f = q.fields();
  auto b = d.initGetValueQ();
  encode_typed_key(f.key, b.initKey());
  b.setSubkey(f.subkey);
  b.setWantDescriptor(f.want_descriptor);
  return {};
}

RPCResult<void> encode(const RPCOperationSetValueQ& q, wire::Question::Detail::Builder d) {
  const auto& f = q.fields();
  auto b = d.initSetValueQ();
  encode_typed_key(f.key, b.initKey());
  b.setSubkey(f.subkey);
  encode_signed_value_data(f.value, b.initValue());
  if (f.descriptor) encode_signed_value_descriptor(*f.descriptor, b.initDescriptor());
  return {};
}

RPCResult<void> encode(const RPCOperationWatchValueQ& q, wire::Question::Detail::Builder d) {
  const auto& f = q.fields();
  auto b = d.initWatchValueQ();
  encode_typed_key(f.key, b.initKey());
  if (auto r = encode_subkeys_field(f.subkeys, b); !r) return r;
  b.setDuration(f.duration);
  b.setCount(f.count);
  b.setWatchId(f.watch_id.value_or(0));
  return {};
}

RPCResult<void> encode(const RPCOperationInspectValueQ& q, wire::Question::Detail::Builder d) {
  const auto& f = q.fields();
  auto b = d.initInspectValueQ();
  encode_typed_key(f.key, b.initKey());
  if (auto r = encode_subkeys_field(f.subkeys, b); !r) return r;
  b.setWantDescriptor(f.want_descriptor);
  return {};
}

RPCResult<void> encode(const RPCOperationTransactBeginQ& q, wire::Question::Detail::Builder d) {
  const auto& f = q.fields();
  auto b = d.initTransactBeginQ();
  encode_typed_key(f.key, b.initKey());
  if (f.descriptor) encode_signed_value_descriptor(*f.descriptor, b.initDescriptor());
  b.setWantDescriptor(f.want_descriptor);
  return {};
}

RPCResult<void> encode(const RPCOperationTransactCommandQ& q, wire::Question::Detail::Builder d) {
  const auto& f = q.fields();
  auto b = d.initTransactCommandQ();
  encode_typed_key(f.key, b.initKey());
  b.setTransactionId(f.transaction_id);
  b.setCommand(static_cast<uint16_t>(f.command));
  if (f.seqs) {
    auto count = count_to_u32(f.seqs->size(), RPCErrorKind::Internal, "invalid seqs list length");
    if (!count) return err(std::move(count.error()));
    auto list = b.initSeqs(*count);
    for (unsigned i = 0; i < *count; ++i) list.set(i, (*f.seqs)[i].value_or(kNoValueSeqNum));
  }
  b.setSubkey(f.subkey.value_or(kNoSubkey));
  if (f.value) encode_signed_value_data(*f.value, b.initValue());
  return {};
}

}  // namespace

std::string_view RPCQuestionDetail::desc() const { return kQuestionDetailNames[value.index()]; }

RPCResult<void> encode_question_detail(const RPCQuestionDetail& detail, wire::Question::Builder builder) {
  return std::visit([&](const auto& record) { return encode(record, builder.getDetail()); }, detail.value);
}

RPCResult<RPCQuestionDetail> decode_question_detail(const OperationDecodeContext&, wire::Question::Reader reader) {
  const auto d = reader.getDetail();
  switch (d.which()) {
    case wire::Question::Detail::STATUS_Q: return decode_status_q(d.getStatusQ());
    case wire::Question::Detail::FIND_NODE_Q: return decode_find_node_q(d.getFindNodeQ());
    case wire::Question::Detail::APP_CALL_Q: return decode_app_call_q(d.getAppCallQ());
    case wire::Question::Detail::GET_VALUE_Q: return decode_get_value_q(d.getGetValueQ());
    case wire::Question::Detail::SET_VALUE_Q: return decode_set_value_q(d.getSetValueQ());
    case wire::Question::Detail::WATCH_VALUE_Q: return decode_watch_value_q(d.getWatchValueQ());
    case wire::Question::Detail::INSPECT_VALUE_Q: return decode_inspect_value_q(d.getInspectValueQ());
    case wire::Question::Detail::TRANSACT_BEGIN_Q: return decode_transact_begin_q(d.getTransactBeginQ());
    case wire::Question::Detail::TRANSACT_COMMAND_Q: return decode_transact_command_q(d.getTransactCommandQ());
  }
  return err(RPCError::ignore("not in schema"));
}

}  // namespace lumerk
