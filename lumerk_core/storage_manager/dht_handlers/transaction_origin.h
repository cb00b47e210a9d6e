// Who asks, for the server side of transactions: the node that sent the
// question directly, or the sender's safety route for one that came over
// it (the last hop of a route is not the asker). A transaction is bound
// to the origin that began it; a command from any other origin finds no
// transaction.
#pragma once

#include <variant>

#include "lumerk_core/rpc_processor/rpc_neighbours.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transactions_interface.h"

namespace lumerk {

// The handlers refuse private-routed questions before they ask; such a
// message is named by the safety route it came over as well.
inline InboundTransactionOrigin inbound_transaction_origin_of(const RPCMessage& msg) {
  if (const auto* routed = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&msg.header.detail.value))
    return InboundTransactionOrigin::safety_route(routed->remote_safety_route);
  if (const auto* routed = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&msg.header.detail.value))
    return InboundTransactionOrigin::safety_route(routed->remote_safety_route);
  return InboundTransactionOrigin::direct(msg.header.direct_sender_node_id());
}

}  // namespace lumerk
