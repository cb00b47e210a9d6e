// The processor's own handlers behind the dispatch.
#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk {

void ProcessorOperationHandlers::attach(std::weak_ptr<RPCProcessor> processor) {
  std::lock_guard lock(mutex_);
  processor_ = std::move(processor);
}

std::shared_ptr<RPCProcessor> ProcessorOperationHandlers::processor() const {
  std::lock_guard lock(mutex_);
  return processor_.lock();
}

void ProcessorOperationHandlers::attach_dht(std::shared_ptr<RPCOperationHandlers> dht) {
  std::lock_guard lock(mutex_);
  dht_ = std::move(dht);
}

std::shared_ptr<RPCOperationHandlers> ProcessorOperationHandlers::dht() const {
  std::lock_guard lock(mutex_);
  return dht_;
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::to_dht(DhtHandler handler, RPCMessage msg) const {
  const std::shared_ptr<RPCOperationHandlers> h = dht();
  if (!h) co_return no_handler_for(msg.operation.desc());
  auto handling = ((*h).*handler)(std::move(msg));
  co_return co_await std::move(handling);
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_get_value_q(RPCMessage msg) {
  return to_dht(&RPCOperationHandlers::process_get_value_q, std::move(msg));
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_set_value_q(RPCMessage msg) {
  return to_dht(&RPCOperationHandlers::process_set_value_q, std::move(msg));
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_inspect_value_q(RPCMessage msg) {
  return to_dht(&RPCOperationHandlers::process_inspect_value_q, std::move(msg));
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_watch_value_q(RPCMessage msg) {
  return to_dht(&RPCOperationHandlers::process_watch_value_q, std::move(msg));
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_value_changed(RPCMessage msg) {
  return to_dht(&RPCOperationHandlers::process_value_changed, std::move(msg));
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_transact_begin_q(RPCMessage msg) {
  return to_dht(&RPCOperationHandlers::process_transact_begin_q, std::move(msg));
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_transact_command_q(RPCMessage msg) {
  return to_dht(&RPCOperationHandlers::process_transact_command_q, std::move(msg));
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_status_q(RPCMessage msg) {
  const std::shared_ptr<RPCProcessor> p = processor();
  if (!p) co_return no_handler_for(msg.operation.desc());
  auto handling = p->process_status_q(std::move(msg));
  co_return co_await std::move(handling);
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_find_node_q(RPCMessage msg) {
  const std::shared_ptr<RPCProcessor> p = processor();
  if (!p) co_return no_handler_for(msg.operation.desc());
  auto handling = p->process_find_node_q(std::move(msg));
  co_return co_await std::move(handling);
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_signal(RPCMessage msg) {
  const std::shared_ptr<RPCProcessor> p = processor();
  if (!p) co_return no_handler_for(msg.operation.desc());
  auto handling = p->process_signal(std::move(msg));
  co_return co_await std::move(handling);
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_validate_dial_info(RPCMessage msg) {
  const std::shared_ptr<RPCProcessor> p = processor();
  if (!p) co_return no_handler_for(msg.operation.desc());
  auto handling = p->process_validate_dial_info(std::move(msg));
  co_return co_await std::move(handling);
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_app_call_q(RPCMessage msg) {
  const std::shared_ptr<RPCProcessor> p = processor();
  if (!p) co_return no_handler_for(msg.operation.desc());
  co_return p->process_app_call_q(std::move(msg));
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_return_receipt(RPCMessage msg) {
  const std::shared_ptr<RPCProcessor> p = processor();
  if (!p) co_return no_handler_for(msg.operation.desc());
  auto handling = p->process_return_receipt(std::move(msg));
  co_return co_await std::move(handling);
}

Awaitable<RPCNetworkResult<>> ProcessorOperationHandlers::process_route_statement(RPCMessage msg) {
  const std::shared_ptr<RPCProcessor> p = processor();
  if (!p) co_return no_handler_for(msg.operation.desc());
  auto handling = p->process_route_statement(std::move(msg));
  co_return co_await std::move(handling);
}

RPCNetworkResult<> ProcessorOperationHandlers::process_app_message(RPCMessage msg) {
  const std::shared_ptr<RPCProcessor> p = processor();
  if (!p) return no_handler_for(msg.operation.desc());
  return p->process_app_message(std::move(msg));
}

}  // namespace lumerk
