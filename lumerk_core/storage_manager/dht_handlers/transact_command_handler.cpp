// The TransactCommand handler: one command of a transaction another node
// began here, applied by the storage manager to the remote store's inbound
// transaction. The question is unsigned; the asker's identity (direct
// sender or safety route) goes with the command, and a transaction begun by
// another asker is not found. A Set's value is handed over as it came: the
// storage side checks it like an incoming SetValue before it is staged.
#include <string>
#include <utility>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/dht_handlers/transaction_origin.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr TimestampDuration kCommandStorageLimitUs = 200'000;
constexpr TimestampDuration kCommandAnswerLimitUs = 200'000;

std::string handler_subkey_part(const std::optional<uint32_t>& subkey) {
  return subkey ? " #" + std::to_string(*subkey) : std::string();
}

std::string handler_value_part(const SharedSignedValueData& value) {
  return value ? " " + value->value_data.debug_text() : std::string();
}

}  // namespace

Awaitable<RPCNetworkResult<>> DhtOperationHandlers::process_transact_command_q(RPCMessage msg) {
  const DhtOperationParams& op = dht_operation_params(DhtOperation::TransactCommand);
  const LumerkComponentRegistry registry =
      unwrap_or_log_with_message(registry_.upgrade(), "no component registry for the TransactCommand handler");
  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry);

  RPCNetworkResult<const RPCOperationTransactCommandQ*> checked =
      dht_question_of<RPCOperationTransactCommandQ>(op, msg, *table);
  if (!checked) co_return err(std::move(checked.error()));
  if (!checked->is_value()) co_return checked->failure_as<void>();
  const TransactCommandQFields q = checked->value()->fields();
  const std::string command_text(transact_command_text(q.command));

  log::debug(kDhtLog, [&] {
    return "IN <=== TransactCommandQ(" + q.key.to_string() + " " + command_text +
           " xid=" + std::to_string(q.transaction_id) + handler_subkey_part(q.subkey) + handler_value_part(q.value) +
           ") <= " + dht_sender_text(msg) + transact_seqs_part(q.seqs);
  });

  const std::shared_ptr<StorageManager> storage = registry_component<StorageManager>(registry);
  const std::string storage_suffix =
      " command=" + command_text + " xid=" + std::to_string(q.transaction_id) +
      " opt_subkey=" + (q.subkey ? "Some(" + std::to_string(*q.subkey) + ")" : std::string("None"));
  auto commanding =
      with_duration_limit(storage->inbound_transact_command(q.key, q.transaction_id, q.command, q.seqs, q.subkey,
                                                            q.value, inbound_transaction_origin_of(msg)),
                          kCommandStorageLimitUs, [storage_suffix](std::string text) {
                            log::debug("rpc", [&] { return "inbound_transact_command: " + text + storage_suffix; });
                          });
  APIResult<NetworkResult<InboundTransactCommandResult>> done = co_await std::move(commanding);
  if (!done) co_return err(RPCError::internal(done.error().to_string()));
  if (!done->is_value()) co_return done->failure_as<void>();
  const InboundTransactCommandResult& result = done->value();
  if (std::holds_alternative<InboundTransactCommandResult::InvalidArguments>(result.value))
    co_return NetworkResult<void>::invalid_message("not processing transact command request with invalid arguments");

  bool valid = false;
  uint64_t duration = 0;
  std::optional<SeqList> seqs;
  std::optional<uint32_t> subkey;
  SharedSignedValueData value;
  if (const auto* v = std::get_if<InboundTransactCommandResult::Valid>(&result.value)) {
    valid = true;
    // The expiration is on the monotonic clock the inbound transactions use.
    const Timestamp now = monotonic_timestamp();
    duration = v->expiration > now ? v->expiration - now : 0;
    seqs = v->opt_seqs;
    subkey = v->opt_subkey;
    value = v->opt_value;
  }

  log::debug(kDhtLog, [&] {
    return "IN ===> TransactCommandA(" + command_text + " xid=" + std::to_string(q.transaction_id) + " @" +
           std::to_string(duration) + (valid ? " +xvalid" : "") + handler_subkey_part(subkey) +
           handler_value_part(value) + ") => " + dht_sender_text(msg) + transact_seqs_part(seqs);
  });

  RPCResult<RPCOperationTransactCommandA> answer =
      RPCOperationTransactCommandA::create(valid, duration, std::move(seqs), subkey, std::move(value));
  if (!answer) co_return err(std::move(answer.error()));
  const std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  auto answering = dht_timed_section(
      processor->answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*answer)})), kCommandAnswerLimitUs,
      "process_transact_command_q answer (" + command_text + " xid=" + std::to_string(q.transaction_id) + "): ");
  co_return co_await std::move(answering);
}

}  // namespace lumerk
