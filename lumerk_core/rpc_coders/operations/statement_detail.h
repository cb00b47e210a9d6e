// The detail of a statement: which of the six statements it is, its coders
// and the check of a received one.
//
// The in-memory order of the variants (which the names follow) differs from
// the wire tags, which only the coder maps:
//
//   position  name                wire tag
//   0         "ValidateDialInfo"  0
//   1         "Route"             1
//   2         "ValueChanged"      5
//   3         "Signal"            2
//   4         "ReturnReceipt"     3
//   5         "AppMessage"        4
//
// The statement struct holds the tag at data bytes 0..1 and the member at
// pointer 0 (an absent member reads as an empty struct). The coders run
// inside a wire_boundary (wire_message.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

struct RPCStatementDetail {
  std::variant<RPCOperationValidateDialInfo, RPCOperationRoute, RPCOperationValueChanged, RPCOperationSignal,
               RPCOperationReturnReceipt, RPCOperationAppMessage>
      value;

  // The name of the detail, by its in-memory position.
  std::string_view desc() const;

  friend bool operator==(const RPCStatementDetail&, const RPCStatementDetail&) = default;
};

inline constexpr std::array<std::string_view, 6> kStatementDetailNames = {
    "ValidateDialInfo", "Route", "ValueChanged", "Signal", "ReturnReceipt", "AppMessage",
};
static_assert(kStatementDetailNames.size() == std::variant_size_v<decltype(RPCStatementDetail::value)>,
              "a name for every detail");

// Writes the wire tag and the member struct, sized by the schema.
RPCResult<void> encode_statement(const RPCStatementDetail& detail, wire::Statement::Builder builder);
// The context goes on to the safety-route, routed-operation and signal-info
// decoders.
RPCResult<RPCStatementDetail> decode_statement(const OperationDecodeContext& context, wire::Statement::Reader reader);

// The rules a received statement must keep, all Protocol: a ValueChanged
// with watch id 0 ("ValueChanged does not have a valid id") or with a value
// but no subkeys; a Signal's signal info (validate_signal_info).
RPCResult<void> validate_statement(const RPCStatementDetail& detail);

}  // namespace lumerk
