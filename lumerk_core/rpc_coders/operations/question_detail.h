// The detail of a question: which of the nine questions it is, and its
// coders. The wire tag of a detail is its position in the union; the
// question struct holds the tag at data bytes 2..3 and the member at pointer
// 1 (an absent member reads as an empty struct, whose required fields then
// report their "missing" texts).
//
// Decoding refuses a missing required field, a list over its limit and a
// value outside the schema with Ignore; malformed Cap'n Proto with Protocol
// and the library's text; values the wire can express but that contradict
// each other with Protocol and a fixed text. "None" is always written out:
// a subkey or sequence number as 4294967295, a watch id as 0. The coders run
// inside a wire_boundary (wire_message.h).
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/operations/question_records.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

struct RPCQuestionDetail {
  // Position = wire tag.
  std::variant<RPCOperationStatusQ, RPCOperationFindNodeQ, RPCOperationAppCallQ, RPCOperationGetValueQ,
               RPCOperationSetValueQ, RPCOperationWatchValueQ, RPCOperationInspectValueQ, RPCOperationTransactBeginQ,
               RPCOperationTransactCommandQ>
      value;

  // The name of the detail, by its position: "StatusQ" ... "TransactCommandQ".
  std::string_view desc() const;

  friend bool operator==(const RPCQuestionDetail&, const RPCQuestionDetail&) = default;
};

inline constexpr std::array<std::string_view, 9> kQuestionDetailNames = {
    "StatusQ",     "FindNodeQ",     "AppCallQ",       "GetValueQ",        "SetValueQ",
    "WatchValueQ", "InspectValueQ", "TransactBeginQ", "TransactCommandQ",
};
static_assert(kQuestionDetailNames.size() == std::variant_size_v<decltype(RPCQuestionDetail::value)>,
              "a name for every detail");

// Writes the detail tag and the member struct, sized by the schema.
RPCResult<void> encode_question_detail(const RPCQuestionDetail& detail, wire::Question::Builder builder);
// The context is accepted for symmetry with the other operation decoders;
// no question detail needs it.
RPCResult<RPCQuestionDetail> decode_question_detail(const OperationDecodeContext& context,
                                                    wire::Question::Reader reader);

}  // namespace lumerk
