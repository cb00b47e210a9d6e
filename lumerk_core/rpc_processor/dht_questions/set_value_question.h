// What a SetValue question brings back from one node, the question's parts
// as they are sent, and the display form of a signed value that the
// question's debug lines and the SetValue fanout's log lines share. The
// question itself is `RPCProcessor::rpc_call_set_value`
// (set_value_question.cpp; the handler of received SetValue questions
// lives with the other DHT handlers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumerk_core/rpc_coders/operations/answer_records.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"

namespace lumerk {

// The node's answer as it came, after the RPC layer checked a returned
// value against the record's descriptor and the peers' closeness.
struct SetValueAnswer {
  bool accepted = false;
  // The node needs the record's descriptor before it takes a value.
  bool need_descriptor = false;
  // The node's own value when it holds one that wins over the offered one.
  std::optional<SignedValueData> value;
  PeerList peers;
};

// "{len=<value bytes>, seq=<seq or ->, writer=<writer>, data_size=<value
// bytes>, total_size=<value bytes + 72>}".
std::string set_value_display(const SignedValueData& value);

// The question's parts: the descriptor in the question only with
// `send_descriptor`, always in the context (which checks a returned value
// against it), and the debug text "SetValueQ(<key> #<subkey>[+senddesc]
// <value>) => <dest>".
RPCResult<DhtQuestionParts> set_value_question_parts(const Destination& dest, const OpaqueRecordKey& key,
                                                     uint32_t subkey, const SignedValueData& value,
                                                     const SignedValueDescriptor& descriptor, bool send_descriptor);

}  // namespace lumerk
