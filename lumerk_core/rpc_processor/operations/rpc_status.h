// rpc_processor/operations/: the RPC operations other than the DHT's, each with
// both sides: status, find node, app call and message, return receipt, signal,
// validate dial info, and the node resolution of the processor.
//
// The outcome of a status question: what the peer answered (the address at
// which it saw this node, and the one it had reported before), a question
// that went out but brought no usable answer, or one that never left.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/net_base/peers/sender_info.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

struct StatusSenderInfo {
  // Where the peer saw this node, as this answer reports it.
  std::optional<SenderInfo> opt_sender_info;
  // What the same peer had reported before for the same routing domain and
  // transport; only when it differs from the new one.
  std::optional<SenderInfo> opt_previous_sender_info;
};

struct StatusOutcome {
  struct Answer {
    lumerk::Answer<StatusSenderInfo> answer;
    SendDataResult send_data_result;
  };
  // Sent (or attempted), but no answer in time or not a StatusA.
  struct Failed {
    SendDataResult send_data_result;
  };
  // Stopped before it was sent; never a value.
  struct NotSent {
    NetworkResult<void> network_result;
  };

  std::variant<Answer, Failed, NotSent> value;

  const Answer* as_answer() const { return std::get_if<Answer>(&value); }
  const Failed* as_failed() const { return std::get_if<Failed>(&value); }
  const NotSent* as_not_sent() const { return std::get_if<NotSent>(&value); }
  // "Answer", "Failed(" + the send's result + ")" or "NotSent(" + the
  // network result + ")".
  std::string to_string() const;
};

}  // namespace lumerk
