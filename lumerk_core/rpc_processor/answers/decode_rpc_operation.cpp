#include "lumerk_core/rpc_processor/answers/decode_rpc_operation.h"

#include <utility>

#include "lumerk_core/crypto/cached_signature_checks.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/sleep.h"

namespace lumerk {

namespace {

RPCResult<DecodedRPCOperation> decoded_operation(const OperationDecodeContext& context,
                                                 const SignedOperation& signed_operation) {
  auto operation = decode_operation_bytes(context, signed_operation.operation_data());
  if (!operation) return err(std::move(operation.error()));
  std::optional<PublicKey> signer;
  if (const auto& s = signed_operation.opt_signature()) signer = s->signer;
  return DecodedRPCOperation{std::move(*operation), std::move(signer)};
}

}  // namespace

Awaitable<RPCResult<DecodedRPCOperation>> decode_rpc_operation(ComponentDirectoryHandle registry,
                                                               const ReceivedRPCMessage& message,
                                                               QuestionContextLookup question_context) {
  const auto crypto = registry ? registry->lookup<Crypto>() : nullptr;
  const auto routing_table = registry ? registry->lookup<PeerInfoRoutingTable>() : nullptr;
  if (!crypto || !routing_table) co_return err(RPCError::internal("RPC decode without crypto or routing table"));
  auto cs = crypto->get(kCryptoKindLMK0);
  if (!cs) co_return err(RPCError::internal("RPC decode without an LMK0 crypto system"));

  const OperationDecodeContext decode_context{registry, message.header.routing_domain()};
  const RPCMessageData& data = message.data;
  RPCResult<PublicKey> target_key = target_key_of_header(message.header, *routing_table);
  // No signature is checked on this thread. A body under the guard's yield
  // limit is read here (then one yield from the inline limit on) when it
  // is unsigned and every peer info in it is one whose check the
  // verified-signature cache passed before: a hop's route statement, a
  // known peer's message. A signed one, or one with a peer info not seen
  // before, goes to the pool, where the check runs.
  const CpuTier tier = cpu_tier(data ? data->size() : 0, kGuardInlineLimit, kGuardYieldLimit);
  std::optional<RPCResult<DecodedRPCOperation>> read_here;
  std::optional<SignedOperation> to_verify;
  if (tier != CpuTier::Pool) {
    RPCResult<SignedOperation> signed_operation = decode_signed_operation_bytes(*data);
    if (!signed_operation) {
      read_here = err(std::move(signed_operation.error()));
    } else if (!target_key) {
      read_here = err(std::move(target_key.error()));
    } else if (signed_operation->opt_signature()) {
      to_verify = std::move(*signed_operation);
    } else {
      const CachedSignatureChecksOnly cached_only;
      RPCResult<DecodedRPCOperation> decoded = decoded_operation(decode_context, *signed_operation);
      if (!cached_only.missed())
        read_here = std::move(decoded);
      else
        to_verify = std::move(*signed_operation);
    }
  }
  if (read_here && tier == CpuTier::InlineThenYield) {
    auto yielding = yield_now();
    co_await std::move(yielding);
  }

  // The rest is one pool job: reading (unless done here), the signature
  // check and the operation's decode.
  if (!read_here) {
    auto job = cs->async_op([data, target_key = std::move(target_key), to_verify = std::move(to_verify),
                             decode_context](const CryptoSystem& system) mutable -> RPCResult<DecodedRPCOperation> {
      if (!to_verify) {
        auto signed_operation = decode_signed_operation_bytes(*data);
        if (!signed_operation) return err(std::move(signed_operation.error()));
        to_verify = std::move(*signed_operation);
      }
      if (!target_key) return err(std::move(target_key.error()));
      if (auto verified = to_verify->verify_here(*target_key, system); !verified)
        return err(std::move(verified.error()));
      return decoded_operation(decode_context, *to_verify);
    });
    read_here = co_await std::move(job);
  }
  RPCResult<DecodedRPCOperation> decoded = std::move(*read_here);
  if (!decoded) co_return decoded;

  SharedValidateContext context;
  if (decoded->operation.kind().as_answer()) {
    auto found = question_context(decoded->operation.op_id());
    if (!found) co_return err(std::move(found.error()));
    context = std::move(*found);
  }
  // Most kinds are checked without a wait.
  if (std::optional<RPCResult<void>> now = validate_operation_now(decoded->operation)) {
    if (!*now) co_return err(std::move(now->error()));
    co_return decoded;
  }
  auto validation = validate_operation(decoded->operation, OperationValidateContext{registry, std::move(context)});
  if (auto valid = co_await std::move(validation); !valid) co_return err(std::move(valid.error()));
  co_return decoded;
}

}  // namespace lumerk
