#include "lumerk_core/rpc_coders/operations/statement_records.h"

namespace lumerk {

RPCResult<RPCOperationValidateDialInfo> set_validate_dial_info(DialInfo dial_info, std::vector<uint8_t> receipt,
                                                               bool redirect) {
  if (receipt.size() < RCP0_MIN_RECEIPT_SIZE)
    return err(RPCError::internal("ValidateDialInfo receipt too short to set"));
  if (receipt.size() > RCP0_MAX_RECEIPT_SIZE)
    return err(RPCError::internal("ValidateDialInfo receipt too long to set"));
  return RPCOperationValidateDialInfo(ValidateDialInfoFields{std::move(dial_info), std::move(receipt), redirect});
}

bool operator==(const RouteFields& a, const RouteFields& b) {
  const bool same_route = a.safety_route == b.safety_route ||
                          (a.safety_route && b.safety_route && *a.safety_route == *b.safety_route);
  return same_route && a.operation == b.operation;
}

RPCResult<RPCOperationValueChanged> set_value_changed(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, uint32_t count,
                                                      uint64_t watch_id, std::optional<SignedValueData> value) {
  if (subkeys.ranges().size() > MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN)
    return err(RPCError::internal("ValueChanged subkey ranges length too long"));
  if (watch_id == 0) return err(RPCError::internal("ValueChanged needs a nonzero watch id"));
  if (value && subkeys.empty()) return err(RPCError::internal("ValueChanged with a value must have subkeys"));
  return RPCOperationValueChanged(
      ValueChangedFields{std::move(key), std::move(subkeys), count, watch_id, std::move(value)});
}

RPCResult<RPCOperationReturnReceipt> set_return_receipt(std::vector<uint8_t> receipt) {
  if (receipt.size() < RCP0_MIN_RECEIPT_SIZE) return err(RPCError::protocol("ReturnReceipt receipt too short to set"));
  if (receipt.size() > RCP0_MAX_RECEIPT_SIZE) return err(RPCError::protocol("ReturnReceipt receipt too long to set"));
  return RPCOperationReturnReceipt(ReturnReceiptFields{std::move(receipt)});
}

RPCResult<RPCOperationAppMessage> set_app_message(std::vector<uint8_t> message) {
  if (message.size() > MAX_APP_MESSAGE_MESSAGE_LEN)
    return err(RPCError::internal("AppMessage message too long to set"));
  return RPCOperationAppMessage(AppMessageFields{std::move(message)});
}

}  // namespace lumerk
