// Sending one built message without waiting for an answer. To a dial info:
// a UDP dial info as one datagram on the node's bound UDP socket, a TCP or
// WS dial info on the connection the connection manager hands out (dialling
// one when there is none); the native network runs it under its start-up
// lock. On a known flow: on the UDP socket or stream connection of that
// flow, opening nothing.
#pragma once

#include <memory>

#include "lumerk_core/network_manager/connections/connection_manager.h"

namespace lumerk {

// The flow (and, for streams, the connection) that carried the message.
// The message is consumed in every case.
Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_to_dial_info(
    const StartupLock& native_network_startup_lock, std::shared_ptr<ConnectionManager> connection_manager,
    DialInfo dial_info, Message data);

// Sent with the flow used, or not sent with the message handed back.
struct SendDataToExistingFlowResult {
  std::optional<UniqueFlow> sent;
  Message not_sent;
  bool is_sent() const { return sent.has_value(); }
};

// A UDP flow goes through the handler bound to the flow's local address,
// else the first bound handler of its address family; a stream flow on the
// connection the table holds for it, while the connection manager is
// started. Neither: not sent. Sent bytes are counted.
Awaitable<Result<SendDataToExistingFlowResult, ErrorReport>> send_data_to_existing_flow(
    std::shared_ptr<ConnectionManager> connection_manager, Flow flow, Message data);

}  // namespace lumerk
