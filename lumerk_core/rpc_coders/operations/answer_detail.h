// The detail of an answer: which of the nine answers it is, and its coders.
// The wire tag of a detail is its position in the union; the answer struct
// holds the tag at data bytes 0..1 and the member at pointer 0 (an absent
// member reads as an empty struct, whose required fields then report their
// "missing" texts).
//
// Decoding refuses a missing required field, a list over its limit and a
// value outside the schema with Ignore, malformed Cap'n Proto with Protocol
// and the library's text, and fields that contradict each other with
// Protocol and a fixed text. In a peer list an element that fails with
// Ignore is dropped and the rest kept; any other failure fails the answer.
// "None" is always written out: a sequence number or subkey as 4294967295, a
// transaction id as 0. The coders run inside a wire_boundary
// (wire_message.h).
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/operations/answer_records.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

struct RPCAnswerDetail {
  // Position = wire tag.
  std::variant<RPCOperationStatusA, RPCOperationFindNodeA, RPCOperationAppCallA, RPCOperationGetValueA,
               RPCOperationSetValueA, RPCOperationWatchValueA, RPCOperationInspectValueA, RPCOperationTransactBeginA,
               RPCOperationTransactCommandA>
      value;

  // The name of the detail, by its position: "StatusA" ... "TransactCommandA".
  std::string_view desc() const;

  friend bool operator==(const RPCAnswerDetail&, const RPCAnswerDetail&) = default;
};

inline constexpr std::array<std::string_view, 9> kAnswerDetailNames = {
    "StatusA",     "FindNodeA",     "AppCallA",       "GetValueA",        "SetValueA",
    "WatchValueA", "InspectValueA", "TransactBeginA", "TransactCommandA",
};
static_assert(kAnswerDetailNames.size() == std::variant_size_v<decltype(RPCAnswerDetail::value)>,
              "a name for every detail");

// Writes the detail tag and the member struct, sized by the schema.
RPCResult<void> encode_answer(const RPCAnswerDetail& detail, wire::Answer::Builder builder);
// The context goes on to the peer-info decoder.
RPCResult<RPCAnswerDetail> decode_answer(const OperationDecodeContext& context, wire::Answer::Reader reader);

}  // namespace lumerk
