// rpc_processor/answers/: what arrives: the received message's header, its
// decode and checks, and the handlers that answer each question and statement.
//
// The handlers of received questions and statements, one per kind. Each
// gets the whole decoded message and returns the outcome that processing
// passes on unchanged. A kind whose handler is not there yet is ignored
// ("no handler for " and its name), logged at debug, not as an error.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "lumerk_core/rpc_processor/rpc_neighbours.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class RPCOperationHandlers {
 public:
  virtual ~RPCOperationHandlers() = default;

  virtual Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_find_node_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_app_call_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_get_value_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_set_value_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_watch_value_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_inspect_value_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_transact_begin_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_transact_command_q(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_validate_dial_info(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_route_statement(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_value_changed(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_signal(RPCMessage msg);
  virtual Awaitable<RPCNetworkResult<>> process_return_receipt(RPCMessage msg);
  // Completes without suspending.
  virtual RPCNetworkResult<> process_app_message(RPCMessage msg);
};

class RPCProcessor;

// The handlers the processor has of its own (status, find node, app
// message, app call, return receipt, signal, validate dial info, route),
// reached through the processor attached once it exists, and the DHT's
// (GetValue, SetValue, InspectValue, WatchValue, ValueChanged,
// TransactBegin and TransactCommand so far) through the DHT handlers
// attached beside it; before that, and for every other kind, the
// message is ignored as having no handler.
class ProcessorOperationHandlers final : public RPCOperationHandlers {
 public:
  void attach(std::weak_ptr<RPCProcessor> processor);
  // The handlers of the DHT operations, which live above the processor.
  void attach_dht(std::shared_ptr<RPCOperationHandlers> dht);

  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_find_node_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_signal(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_validate_dial_info(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_app_call_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_get_value_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_set_value_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_inspect_value_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_watch_value_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_value_changed(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_transact_begin_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_transact_command_q(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_return_receipt(RPCMessage msg) override;
  Awaitable<RPCNetworkResult<>> process_route_statement(RPCMessage msg) override;
  RPCNetworkResult<> process_app_message(RPCMessage msg) override;

 private:
  std::shared_ptr<RPCProcessor> processor() const;
  std::shared_ptr<RPCOperationHandlers> dht() const;
  using DhtHandler = Awaitable<RPCNetworkResult<>> (RPCOperationHandlers::*)(RPCMessage);
  // Hands the message to the DHT handlers' `handler`, once they are attached.
  Awaitable<RPCNetworkResult<>> to_dht(DhtHandler handler, RPCMessage msg) const;

  mutable std::mutex mutex_;
  std::weak_ptr<RPCProcessor> processor_;      // under mutex_
  std::shared_ptr<RPCOperationHandlers> dht_;  // under mutex_
};

// Ignore "no handler for " + desc.
RPCNetworkResult<> no_handler_for(std::string_view desc);

// Runs the handler of the message's question or statement.
Awaitable<RPCNetworkResult<>> dispatch_to_handler(RPCOperationHandlers& handlers, RPCMessage msg);

}  // namespace lumerk
