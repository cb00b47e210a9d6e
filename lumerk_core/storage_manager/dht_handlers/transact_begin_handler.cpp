// The TransactBegin handler: another node asks this one to take part in a
// transaction on a record it keeps for the network. Only a signed question
// is taken; its signer becomes the transaction's member and the asker's
// identity (direct sender or safety route) its origin, so that only that
// asker's commands reach it later. A descriptor the question carries was
// checked against the record key and its owner's signature when the
// operation was decoded.
#include <limits>
#include <string>
#include <utility>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/dht_handlers/transaction_origin.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr TimestampDuration kBeginStorageLimitUs = 100'000;
constexpr TimestampDuration kBeginAnswerLimitUs = 200'000;

}  // namespace

Awaitable<RPCNetworkResult<>> DhtOperationHandlers::process_transact_begin_q(RPCMessage msg) {
  const DhtOperationParams& op = dht_operation_params(DhtOperation::TransactBegin);
  const LumerkComponentRegistry registry =
      unwrap_or_log_with_message(registry_.upgrade(), "no component registry for the TransactBegin handler");
  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry);

  RPCNetworkResult<const RPCOperationTransactBeginQ*> checked =
      dht_question_of<RPCOperationTransactBeginQ>(op, msg, *table);
  if (!checked) co_return err(std::move(checked.error()));
  if (!checked->is_value()) co_return checked->failure_as<void>();
  const TransactBeginQFields& q = checked->value()->fields();
  const OpaqueRecordKey key = q.key;
  std::shared_ptr<const SignedValueDescriptor> carried =
      q.descriptor ? std::make_shared<const SignedValueDescriptor>(*q.descriptor) : nullptr;
  const bool want_descriptor = q.want_descriptor;

  if (!msg.signer) co_return NetworkResult<void>::invalid_message("transact begin requires signer");
  const PublicKey signer = *msg.signer;
  const std::shared_ptr<StorageManager> storage = registry_component<StorageManager>(registry);
  APIResult<MemberId> member = generate_member_id(*registry_component<Crypto>(registry), signer);
  if (!member) co_return NetworkResult<void>::invalid_message("could not generate member id for signer public key");

  NetworkResult<PeerList> closer = dht_closer_peers(*table, msg.header.routing_domain(), key);
  if (!closer.is_value()) co_return closer.failure_as<void>();
  PeerList peers = std::move(closer).value();

  log::debug(kDhtLog, [&] {
    return "IN <=== TransactBeginQ(" + key.to_string() + (carried ? " +desc" : "") +
           (want_descriptor ? " +wantdesc" : "") + ") <== " + dht_sender_text(msg) + " (signer=" + signer.to_string() +
           ")";
  });

  bool accepted = false;
  bool need_descriptor = false;
  std::optional<uint64_t> transaction_id;
  Timestamp expiration = 0;
  SeqList seqs;
  std::optional<SignedValueDescriptor> descriptor;
  if (!dht_not_close_enough(peers.size(), consensus_width_())) {
    auto beginning =
        dht_timed_section(storage->inbound_transact_begin(key, std::move(carried), want_descriptor, std::move(*member),
                                                          inbound_transaction_origin_of(msg)),
                          kBeginStorageLimitUs, "inbound_transact_begin: ");
    APIResult<NetworkResult<InboundTransactBeginResult>> begun = co_await std::move(beginning);
    if (!begun) co_return err(RPCError::internal(begun.error().to_string()));
    if (!begun->is_value()) co_return begun->failure_as<void>();
    const InboundTransactBeginResult& result = begun->value();
    accepted = true;
    if (const InboundTransactBeginResult::Accepted* a = result.accepted()) {
      transaction_id = a->transaction_id;
      expiration = a->expiration;
      seqs = a->seqs;
      if (a->opt_descriptor) descriptor = *a->opt_descriptor;
    } else {
      need_descriptor = std::holds_alternative<InboundTransactBeginResult::NeedDescriptor>(result.value);
    }
  }

  // The expiration is on the monotonic clock the inbound transactions use.
  const Timestamp now = monotonic_timestamp();
  const uint64_t duration = transaction_id && expiration > now ? expiration - now : 0;

  log::debug(kDhtLog, [&] {
    return "IN ===> TransactBeginA(" + key.to_string() + (accepted ? " +accept" : "") +
           (need_descriptor ? " +needdesc" : "") +
           (transaction_id ? " xid=" + std::to_string(*transaction_id) : std::string()) +
           " peers=" + std::to_string(peers.size()) + ") ==> " + dht_sender_text(msg) + " seqs:" + dht_seqs_text(seqs);
  });

  const std::string answer_prefix =
      std::string("process_transact_begin_q answer (") + (accepted ? "+accepted " : "") +
      "xid=" + (transaction_id ? "Some(" + std::to_string(*transaction_id) + ")" : "None") +
      (need_descriptor ? " +needdesc" : "") + (descriptor ? " +senddesc" : "") + "): ";
  RPCResult<RPCOperationTransactBeginA> answer = RPCOperationTransactBeginA::create(
      accepted, need_descriptor, std::move(descriptor), transaction_id, duration, std::move(seqs), std::move(peers));
  if (!answer) co_return err(std::move(answer.error()));
  const std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  auto answering = dht_timed_section(processor->answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*answer)})),
                                     kBeginAnswerLimitUs, answer_prefix);
  co_return co_await std::move(answering);
}

}  // namespace lumerk
