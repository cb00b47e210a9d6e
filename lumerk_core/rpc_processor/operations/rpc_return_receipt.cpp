// The return receipt operation, both sides: the statement that carries a
// signed receipt back to the node that issued it, and its hand-over to
// that node's receipt manager with the way it came back.
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"

namespace lumerk {

namespace {

ReceiptReturned return_path_of(const MessageHeader& header) {
  if (std::holds_alternative<RPCMessageHeaderDetailSafetyRouted>(header.detail.value)) return ReceiptReturnedSafety{};
  if (const auto* routed = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&header.detail.value))
    return ReceiptReturnedPrivate{routed->private_route};
  return ReceiptReturnedInBand{header.detail.direct().sender_noderef};
}

}  // namespace

Awaitable<RPCNetworkResult<>> RPCProcessor::rpc_call_return_receipt(Destination dest, std::vector<uint8_t> receipt) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  RPCResult<RPCOperationReturnReceipt> return_receipt = set_return_receipt(std::move(receipt));
  if (!return_receipt) co_return err(std::move(return_receipt.error()));
  auto sending = statement(std::move(dest), RPCStatement(RPCStatementDetail{std::move(*return_receipt)}), std::nullopt);
  co_return co_await std::move(sending);
}

Awaitable<RPCNetworkResult<>> RPCProcessor::process_return_receipt(RPCMessage msg) {
  using R = NetworkResult<void>;
  const RPCStatement* statement = msg.operation.kind().as_statement();
  if (!statement) co_return err(RPCError::internal("not a statement"));
  const auto* return_receipt = std::get_if<RPCOperationReturnReceipt>(&statement->detail().value);
  if (!return_receipt) co_return err(RPCError::internal("not a return receipt"));
  // Kept here: the decode reads it while it runs.
  const std::vector<uint8_t> receipt_data = return_receipt->fields().receipt;

  const std::shared_ptr<NetworkManager> network_manager =
      send_path_component<NetworkManager>(*deps_.registry, "no network manager in the registry");
  ReceiptReturned how = return_path_of(msg.header);

  // Held until the receipt manager is done, so that it cannot stop under us.
  auto network_guard = network_manager->startup_context()->startup_lock->enter();
  if (!network_guard) co_return R::service_unavailable("network is not started");
  const ReceiptManager receipt_manager = network_manager->receipt_manager();
  const std::shared_ptr<Crypto> crypto = send_path_component<Crypto>(*deps_.registry, "no crypto in the registry");

  auto decoding = ReceiptRCP0::decode_signed(receipt_data, *crypto);
  APIResult<ReceiptRCP0> receipt = co_await std::move(decoding);
  if (!receipt) co_return R::invalid_message(receipt.error().to_string());
  auto handling = receipt_manager.handle_receipt(std::move(*receipt), std::move(how));
  co_return co_await std::move(handling);
}

}  // namespace lumerk
