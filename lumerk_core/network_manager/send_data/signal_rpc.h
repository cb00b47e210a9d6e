// What the signalled connections need of the RPC processor: the Signal
// statement, sent to a node through its relay. The RPC processor implements
// it and registers it in the component registry, where the network manager
// finds it.
#pragma once

#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/signal_info.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class SignalRpc {
 public:
  virtual ~SignalRpc() = default;
  // Sends a Signal statement addressed to `node` and handed to `dial_info`
  // (the node's relay), which forwards it; never over a private route. No
  // answer is awaited: the value means the statement was sent. The proof
  // that it worked is the receipt it carries, which the node returns.
  virtual Awaitable<RPCNetworkResult<void>> rpc_call_signal(DialInfo dial_info, NetworkNodeRefPtr node,
                                                            SignalInfo signal_info) = 0;
};

}  // namespace lumerk
