#include "lumerk_core/rpc_coders/operations/statement_detail.h"

#include <memory>
#include <utility>

#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/operations/operation_fields.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

namespace {

using StatementDetail = RPCStatementDetail;

template <class Record>
RPCResult<StatementDetail> as_statement_detail(RPCResult<Record> record) {
  return into_detail<StatementDetail>(std::move(record));
}

// ---- Decoders, one per member struct --------------------------------------

RPCResult<StatementDetail> decode_validate_dial_info(wire::OperationValidateDialInfo::Reader r) {
  if (!r.hasDialInfo()) return err(RPCError::ignore("missing dial_info"));
  auto dial_info = decode_dial_info(r.getDialInfo());
  if (!dial_info) return err(std::move(dial_info.error()));
  if (!r.hasReceipt()) return err(RPCError::ignore("missing receipt"));
  const auto receipt = r.getReceipt();
  if (receipt.size() < RCP0_MIN_RECEIPT_SIZE)
    return err(RPCError::ignore("rcpt_reader length < RCP0_MIN_RECEIPT_SIZE"));
  if (receipt.size() > RCP0_MAX_RECEIPT_SIZE)
    return err(RPCError::ignore("rcpt_reader length > RCP0_MAX_RECEIPT_SIZE"));
  return as_statement_detail(set_validate_dial_info(std::move(*dial_info), copy_bytes(receipt), r.getRedirect()));
}

RPCResult<StatementDetail> decode_route(const OperationDecodeContext& context, wire::OperationRoute::Reader r) {
  if (!r.hasSafetyRoute()) return err(RPCError::ignore("missing safety_route"));
  auto safety_route = decode_safety_route(context, r.getSafetyRoute());
  if (!safety_route) return err(std::move(safety_route.error()));
  if (!r.hasOperation()) return err(RPCError::ignore("missing operation"));
  auto operation = decode_routed_operation(context, r.getOperation());
  if (!operation) return err(std::move(operation.error()));
  return StatementDetail{
      RPCOperationRoute(std::make_shared<const SafetyRoute>(std::move(*safety_route)), std::move(*operation))};
}

RPCResult<StatementDetail> decode_signal(const OperationDecodeContext& context, wire::SignalInfo::Reader r) {
  auto signal_info = decode_signal_info(context, r);
  if (!signal_info) return err(std::move(signal_info.error()));
  return StatementDetail{RPCOperationSignal(std::move(*signal_info))};
}

RPCResult<StatementDetail> decode_return_receipt(wire::OperationReturnReceipt::Reader r) {
  if (!r.hasReceipt()) return err(RPCError::ignore("missing receipt"));
  const auto receipt = r.getReceipt();
  if (receipt.size() < RCP0_MIN_RECEIPT_SIZE) return err(RPCError::ignore("rr length < RCP0_MIN_RECEIPT_SIZE"));
  if (receipt.size() > RCP0_MAX_RECEIPT_SIZE) return err(RPCError::ignore("rr length > RCP0_MAX_RECEIPT_SIZE"));
  return as_statement_detail(set_return_receipt(copy_bytes(receipt)));
}

RPCResult<StatementDetail> decode_app_message(wire::OperationAppMessage::Reader r) {
  if (!r.hasMessage()) return err(RPCError::ignore("missing message"));
  const auto message = r.getMessage();
  if (message.size() > MAX_APP_MESSAGE_MESSAGE_LEN)
    return err(RPCError::ignore("mr length > MAX_APP_MESSAGE_MESSAGE_LEN"));
  return as_statement_detail(set_app_message(copy_bytes(message)));
}

RPCResult<StatementDetail> decode_value_changed(wire::OperationValueChanged::Reader r) {
  auto key = decode_key_field<OpaqueRecordKey>(r);
  if (!key) return err(std::move(key.error()));
  auto subkeys = decode_subkeys_field(r, MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN,
                                      "sk_reader length > MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN");
  if (!subkeys) return err(std::move(subkeys.error()));
  const uint32_t count = r.getCount();
  const uint64_t watch_id = r.getWatchId();
  std::optional<SignedValueData> value;
  if (r.hasValue()) {
    auto decoded = decode_signed_value_data(r.getValue());
    if (!decoded) return err(std::move(decoded.error()));
    value = std::move(*decoded);
  }
  return as_statement_detail(
      rule_of_received(set_value_changed(std::move(*key), std::move(*subkeys), count, watch_id, std::move(value))));
}

// ---- Encoders -------------------------------------------------------------

using Builder = wire::Statement::Detail::Builder;

RPCResult<void> encode(const RPCOperationValidateDialInfo& s, Builder d) {
  const auto& f = s.fields();
  auto b = d.initValidateDialInfo();
  if (auto r = encode_dial_info(f.dial_info, b.initDialInfo()); !r) return r;
  b.setReceipt(data_of(f.receipt));
  b.setRedirect(f.redirect);
  return {};
}

RPCResult<void> encode(const RPCOperationRoute& s, Builder d) {
  const auto& f = s.fields();
  auto b = d.initRoute();
  if (auto r = encode_safety_route(*f.safety_route, b.initSafetyRoute()); !r) return r;
  return encode_routed_operation(f.operation, b.initOperation());
}

RPCResult<void> encode(const RPCOperationValueChanged& s, Builder d) {
  const auto& f = s.fields();
  auto b = d.initValueChanged();
  encode_typed_key(f.key, b.initKey());
  if (auto r = encode_subkeys_field(f.subkeys, b); !r) return r;
  b.setCount(f.count);
  b.setWatchId(f.watch_id);
  if (f.value) encode_signed_value_data(*f.value, b.initValue());
  return {};
}

RPCResult<void> encode(const RPCOperationSignal& s, Builder d) {
  return encode_signal_info(s.fields().signal_info, d.initSignal());
}

RPCResult<void> encode(const RPCOperationReturnReceipt& s, Builder d) {
  d.initReturnReceipt().setReceipt(data_of(s.fields().receipt));
  return {};
}

RPCResult<void> encode(const RPCOperationAppMessage& s, Builder d) {
  d.initAppMessage().setMessage(data_of(s.fields().message));
  return {};
}

}  // namespace

std::string_view RPCStatementDetail::desc() const { return kStatementDetailNames[value.index()]; }

RPCResult<void> encode_statement(const RPCStatementDetail& detail, wire::Statement::Builder builder) {
  return std::visit([&](const auto& record) { return encode(record, builder.getDetail()); }, detail.value);
}

RPCResult<RPCStatementDetail> decode_statement(const OperationDecodeContext& context, wire::Statement::Reader reader) {
  const auto d = reader.getDetail();
  switch (d.which()) {
    case wire::Statement::Detail::VALIDATE_DIAL_INFO: return decode_validate_dial_info(d.getValidateDialInfo());
    case wire::Statement::Detail::ROUTE: return decode_route(context, d.getRoute());
    case wire::Statement::Detail::SIGNAL: return decode_signal(context, d.getSignal());
    case wire::Statement::Detail::RETURN_RECEIPT: return decode_return_receipt(d.getReturnReceipt());
    case wire::Statement::Detail::APP_MESSAGE: return decode_app_message(d.getAppMessage());
    case wire::Statement::Detail::VALUE_CHANGED: return decode_value_changed(d.getValueChanged());
  }
  return err(RPCError::ignore("not in schema"));
}

RPCResult<void> validate_statement(const RPCStatementDetail& detail) {
  if (const auto* s = std::get_if<RPCOperationValueChanged>(&detail.value)) {
    const auto& f = s->fields();
    if (f.watch_id == 0) return err(RPCError::protocol("ValueChanged does not have a valid id"));
    if (f.value && f.subkeys.empty()) return err(RPCError::protocol("ValueChanged with a value must have subkeys"));
    return {};
  }
  if (const auto* s = std::get_if<RPCOperationSignal>(&detail.value))
    return validate_signal_info(s->fields().signal_info);
  return {};
}

}  // namespace lumerk
