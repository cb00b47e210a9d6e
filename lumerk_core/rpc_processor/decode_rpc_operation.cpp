#include "lumerk_core/rpc_processor/decode_rpc_operation.h"

#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_processor/coders/operations/signed_operation.h"

namespace lumerk {

Awaitable<RPCResult<DecodedRPCOperation>> decode_rpc_operation(ComponentDirectoryHandle registry,
                                                               const ReceivedRPCMessage& message,
                                                               QuestionContextLookup question_context) {
  const auto crypto = registry ? registry->lookup<Crypto>() : nullptr;
  const auto routing_table = registry ? registry->lookup<PeerInfoRoutingTable>() : nullptr;
  if (!crypto || !routing_table) co_return err(RPCError::internal("RPC decode without crypto or routing table"));
  auto cs = crypto->get(kCryptoKindLMK0);
  if (!cs) co_return err(RPCError::internal("RPC decode without an LMK0 crypto system"));

  OperationDecodeContext decode_context{registry, message.header.routing_domain()};
  auto job = cs->async_op([data = message.data, target_key = target_key_of_header(message.header, *routing_table),
                           decode_context = std::move(decode_context)](
                              const CryptoSystem& system) mutable -> RPCResult<DecodedRPCOperation> {
    auto signed_operation = decode_signed_operation_bytes(*data);
    if (!signed_operation) return err(std::move(signed_operation.error()));
    if (!target_key) return err(std::move(target_key.error()));
    if (auto verified = signed_operation->verify_here(*target_key, system); !verified)
      return err(std::move(verified.error()));
    auto operation = decode_operation_bytes(decode_context, signed_operation->operation_data());
    if (!operation) return err(std::move(operation.error()));
    std::optional<PublicKey> signer;
    if (const auto& s = signed_operation->opt_signature()) signer = s->signer;
    return DecodedRPCOperation{std::move(*operation), std::move(signer)};
  });
  auto decoded = co_await std::move(job);
  if (!decoded) co_return decoded;

  SharedValidateContext context;
  if (decoded->operation.kind().as_answer()) {
    auto found = question_context(decoded->operation.op_id());
    if (!found) co_return err(std::move(found.error()));
    context = std::move(*found);
  }
  auto validation = validate_operation(decoded->operation, OperationValidateContext{registry, std::move(context)});
  if (auto valid = co_await std::move(validation); !valid) co_return err(std::move(valid.error()));
  co_return decoded;
}

}  // namespace lumerk
