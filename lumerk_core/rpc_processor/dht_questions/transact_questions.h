// What the two questions of a DHT transaction bring back from one node,
// and the pieces of them that are worked out without the network: the
// descriptor argument of a TransactBegin and its display, the settling of
// the descriptor an accepted begin hands to its caller, the absolute
// expiration of an answer's duration, and the display form of a command.
// The questions themselves are `RPCProcessor::rpc_call_transact_begin`
// (transact_begin_question.cpp) and `RPCProcessor::rpc_call_transact_command`
// (transact_command_question.cpp); the handlers of received ones live with the
// other DHT handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumerk_core/rpc_coders/operations/answer_records.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/rpc_coders/operations/question_records.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The descriptor a TransactBegin goes with.
struct TransactDescriptorMode {
  // No descriptor sent; the node is asked to return the record's.
  struct Want {};
  // The caller has the descriptor and does not send it.
  struct Have {
    SharedSignedValueDescriptor descriptor;
  };
  // The caller sends the descriptor in the question.
  struct Send {
    SharedSignedValueDescriptor descriptor;
  };
  std::variant<Want, Have, Send> value;

  static TransactDescriptorMode want() { return {Want{}}; }
  static TransactDescriptorMode have(SharedSignedValueDescriptor d) { return {Have{std::move(d)}}; }
  static TransactDescriptorMode send(SharedSignedValueDescriptor d) { return {Send{std::move(d)}}; }

  bool wants() const { return std::holds_alternative<Want>(value); }
  bool sends() const { return std::holds_alternative<Send>(value); }
  // The caller's descriptor; null under Want.
  SharedSignedValueDescriptor descriptor() const;
  // "+wantdesc", nothing, or "+senddesc".
  std::string_view debug_text() const;
  // What the answer is checked against: Have and Send both hold the
  // caller's descriptor.
  DescriptorMode validate_mode() const;
};

// The descriptor an accepted begin leaves its caller with.
struct TransactBeginDescriptor {
  enum class Source : uint8_t {
    // The node sent it (checked against the record key, the owner's
    // signature and, under Have or Send, the caller's own).
    Returned,
    // The caller's own, under Have or Send.
    Own,
  };
  SharedSignedValueDescriptor descriptor;  // never null
  Source source = Source::Returned;
};

// The node's answer to a TransactBegin, after the RPC layer checked a
// returned descriptor and this node the peers' closeness.
struct TransactBeginAnswer {
  bool accepted = false;
  std::optional<uint64_t> transaction_id;
  // When the node lets the transaction go; 0 when it gave no duration.
  Timestamp expiration_ts = 0;
  SeqList seqs;
  PeerList peers;
  // None exactly when the answer was not accepted or the node needs the
  // descriptor: an accepted answer without one asks for it.
  std::optional<TransactBeginDescriptor> descriptor;
};

// The node's answer to a TransactCommand, after the RPC layer checked it
// against the command, the record's descriptor and schema.
struct TransactCommandAnswer {
  // The node holds a transaction of this id on this record for this node.
  bool transaction_valid = false;
  // When the node lets the transaction go; none when it gave no duration.
  std::optional<Timestamp> opt_expiration;
  std::optional<SeqList> opt_seqs;
  std::optional<uint32_t> opt_subkey;
  SharedSignedValueData opt_value;  // null: no value
};

// "end", "commit", "rollback", "get" or "set".
std::string_view transact_command_text(TransactCommand command);

// An answer's duration as an absolute time: 0 when `duration_us` is 0,
// else the send time plus half the latency plus the duration, each
// addition stopping at the largest timestamp.
Timestamp transact_answer_expiration(Timestamp send_ts, uint64_t latency_us, uint64_t duration_us);

// The descriptor of a begin's result: none when not accepted or when the
// node needs the descriptor (a carried one is dropped); a returned one
// marked Returned; under Want without one, InvalidMessage "wanted
// descriptor but did not get one"; else the caller's, marked Own.
NetworkResult<std::optional<TransactBeginDescriptor>> settle_transact_begin_descriptor(
    const TransactBeginAFields& answer, const TransactDescriptorMode& mode);

// A list of sequence numbers for a debug line: " seqs:" and the list, or
// nothing without one.
std::string transact_seqs_part(const std::optional<SeqList>& seqs);

}  // namespace lumerk
