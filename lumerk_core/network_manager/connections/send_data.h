// Sending one built message to a dial info without waiting for an answer:
// a UDP dial info as one datagram on the node's bound UDP socket, a TCP or
// WS dial info on the connection the connection manager hands out (dialling
// one when there is none). The native network runs it under its start-up
// lock.
#pragma once

#include <memory>

#include "lumerk_core/network_manager/connections/connection_manager.h"

namespace lumerk {

// The flow (and, for streams, the connection) that carried the message.
// The message is consumed in every case.
Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_to_dial_info(
    const StartupLock& native_network_startup_lock, std::shared_ptr<ConnectionManager> connection_manager,
    DialInfo dial_info, Message data);

}  // namespace lumerk
