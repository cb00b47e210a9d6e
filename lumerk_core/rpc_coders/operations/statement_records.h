// The six statements, operations that expect no answer: the records as the
// senders build them and the handlers read them, with the limits their
// constructors hold. Each record keeps its fields as an OperationRecord. A
// constructor takes its arguments by value and releases them when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/envelope_format/receipt/receipt.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/rpc_coders/operations/operation_record.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_core/rpc_coders/routed_operation.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/signal_info.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk {

// The size bounds of a signed receipt carried in band.
inline constexpr std::size_t RCP0_MIN_RECEIPT_SIZE = kMinReceiptSize;
inline constexpr std::size_t RCP0_MAX_RECEIPT_SIZE = kMaxReceiptSize;
inline constexpr std::size_t MAX_APP_MESSAGE_MESSAGE_LEN = 32768;
inline constexpr std::size_t MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN = 512;

struct ValidateDialInfoFields {
  // The dial info the receiver is asked to reach.
  DialInfo dial_info;
  // Sent back out of band when the dial info is reachable.
  std::vector<uint8_t> receipt;
  // Have other nodes perform the check instead of sending the receipt.
  bool redirect = false;
  friend bool operator==(const ValidateDialInfoFields&, const ValidateDialInfoFields&) = default;
};

class RPCOperationValidateDialInfo : public OperationRecord<ValidateDialInfoFields> {
 private:
  explicit RPCOperationValidateDialInfo(Fields fields) : OperationRecord(std::move(fields)) {}
  friend RPCResult<RPCOperationValidateDialInfo> set_validate_dial_info(DialInfo, std::vector<uint8_t>, bool);
};

// A receipt outside RCP0_MIN_RECEIPT_SIZE..RCP0_MAX_RECEIPT_SIZE: Internal
// "ValidateDialInfo receipt too short to set" / "... too long to set".
RPCResult<RPCOperationValidateDialInfo> set_validate_dial_info(DialInfo dial_info, std::vector<uint8_t> receipt,
                                                               bool redirect);

using SharedSafetyRoute = std::shared_ptr<const SafetyRoute>;

struct RouteFields {
  // The route the operation still travels.
  SharedSafetyRoute safety_route;
  RoutedOperation operation;
  // Safety routes compare by content.
  friend bool operator==(const RouteFields& a, const RouteFields& b);
};

class RPCOperationRoute : public OperationRecord<RouteFields> {
 public:
  // No check of its own.
  RPCOperationRoute(SharedSafetyRoute safety_route, RoutedOperation operation)
      : OperationRecord(Fields{std::move(safety_route), std::move(operation)}) {}
};

struct ValueChangedFields {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  // The change count the sender reports for the watch, passed through.
  uint32_t count = 0;
  // Never 0.
  uint64_t watch_id = 0;
  // The new value of the first changed subkey, when one is sent.
  std::optional<SignedValueData> value;
  friend bool operator==(const ValueChangedFields&, const ValueChangedFields&) = default;
};

class RPCOperationValueChanged : public OperationRecord<ValueChangedFields> {
 private:
  explicit RPCOperationValueChanged(Fields fields) : OperationRecord(std::move(fields)) {}
  friend RPCResult<RPCOperationValueChanged> set_value_changed(OpaqueRecordKey, ValueSubkeyRangeSet, uint32_t, uint64_t,
                                                               std::optional<SignedValueData>);
};

// In this order, all Internal: more than MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN
// ranges "ValueChanged subkey ranges length too long"; watch id 0
// "ValueChanged needs a nonzero watch id"; a value with no subkeys
// "ValueChanged with a value must have subkeys".
RPCResult<RPCOperationValueChanged> set_value_changed(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, uint32_t count,
                                                      uint64_t watch_id, std::optional<SignedValueData> value);

struct SignalFields {
  SignalInfo signal_info;
  friend bool operator==(const SignalFields&, const SignalFields&) = default;
};

class RPCOperationSignal : public OperationRecord<SignalFields> {
 public:
  // No check of its own (validate_statement checks the signal info).
  explicit RPCOperationSignal(SignalInfo signal_info) : OperationRecord(Fields{std::move(signal_info)}) {}
};

struct ReturnReceiptFields {
  std::vector<uint8_t> receipt;
  friend bool operator==(const ReturnReceiptFields&, const ReturnReceiptFields&) = default;
};

class RPCOperationReturnReceipt : public OperationRecord<ReturnReceiptFields> {
 private:
  explicit RPCOperationReturnReceipt(Fields fields) : OperationRecord(std::move(fields)) {}
  friend RPCResult<RPCOperationReturnReceipt> set_return_receipt(std::vector<uint8_t>);
};

// A receipt outside the RCP0 bounds: Protocol "ReturnReceipt receipt too
// short to set" / "... too long to set".
RPCResult<RPCOperationReturnReceipt> set_return_receipt(std::vector<uint8_t> receipt);

struct AppMessageFields {
  std::vector<uint8_t> message;
  friend bool operator==(const AppMessageFields&, const AppMessageFields&) = default;
};

class RPCOperationAppMessage : public OperationRecord<AppMessageFields> {
 private:
  explicit RPCOperationAppMessage(Fields fields) : OperationRecord(std::move(fields)) {}
  friend RPCResult<RPCOperationAppMessage> set_app_message(std::vector<uint8_t>);
};

// More than MAX_APP_MESSAGE_MESSAGE_LEN bytes: Internal "AppMessage message
// too long to set".
RPCResult<RPCOperationAppMessage> set_app_message(std::vector<uint8_t> message);

}  // namespace lumerk
