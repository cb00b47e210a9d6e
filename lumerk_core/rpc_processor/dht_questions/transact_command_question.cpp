// The TransactCommand question to one node, on the DHT question frame: one
// command of a transaction the node began for this node, named by record
// key and transaction id and sent unsigned. The answer is checked against
// the command, the record's descriptor and its schema before it gets here;
// whether the transaction is still valid is the caller's to judge.
#include <memory>
#include <string>
#include <utility>

#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kTransactCommandSpanLog = "rpc";
constexpr std::string_view kTransactCommandSpan = "rpc_call_transact_command";

std::string command_subkey_part(const std::optional<uint32_t>& subkey) {
  return subkey ? " #" + std::to_string(*subkey) : std::string();
}

std::string command_value_part(const SharedSignedValueData& value) {
  return value ? " " + set_value_display(*value) : std::string();
}

std::string command_optional_text(const std::optional<uint32_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : std::string("None");
}

}  // namespace

Awaitable<RPCNetworkResult<Answer<TransactCommandAnswer>>> RPCProcessor::rpc_call_transact_command(
    Destination dest, OpaqueRecordKey key, SharedSignedValueDescriptor descriptor, uint64_t transaction_id,
    TransactCommand command, std::optional<SeqList> opt_seqs, std::optional<uint32_t> opt_subkey,
    SharedSignedValueData opt_value) {
  using R = NetworkResult<Answer<TransactCommandAnswer>>;
  const std::string dest_text = dest.debug_text();
  const std::string command_text(transact_command_text(command));
  if (log::enabled(log::Level::Trace))
    log::trace(kTransactCommandSpanLog, std::string(kTransactCommandSpan),
               {{"dest", dest_text},
                {"opaque_record_key", key.to_string()},
                {"descriptor", descriptor ? DescriptorMode::have(descriptor).debug_text() : std::string("None")},
                {"transaction_id", std::to_string(transaction_id)},
                {"command", command_text},
                {"opt_seqs", opt_seqs ? dht_seqs_text(*opt_seqs) : std::string("None")},
                {"opt_subkey", command_optional_text(opt_subkey)},
                {"opt_value", opt_value ? set_value_display(*opt_value) : std::string("None")},
                {"ret.latency", ""}});

  auto run = [&]() -> Awaitable<RPCNetworkResult<Answer<TransactCommandAnswer>>> {
    // The answer check of a Get or Set needs the record's schema; the
    // answers of the other commands carry no value.
    if (!descriptor && (command == TransactCommand::Get || command == TransactCommand::Set))
      co_return err(RPCError::internal("transact command needs the record's descriptor"));
    const DhtOperationParams& op = dht_operation_params(DhtOperation::TransactCommand);
    const std::string question_text = "TransactCommandQ(" + command_text + " xid=" + std::to_string(transaction_id) +
                                      command_subkey_part(opt_subkey) + command_value_part(opt_value) + ") => " +
                                      dest_text + transact_seqs_part(opt_seqs);
    DhtQuestionBuilder build = [&]() -> RPCResult<DhtQuestionParts> {
      RPCResult<RPCOperationTransactCommandQ> q =
          RPCOperationTransactCommandQ::create(key, transaction_id, command, opt_seqs, opt_subkey, opt_value);
      if (!q) return err(std::move(q.error()));
      auto context = std::make_shared<const ValidateContext>(
          ValidateContext{ValidateTransactCommandContext{key, command, descriptor, opt_subkey, opt_value}});
      return DhtQuestionParts{RPCQuestionDetail{std::move(*q)}, question_text, std::move(context), std::nullopt};
    };
    auto asking = dht_question(op, dest, key, std::move(build));
    RPCNetworkResult<DhtReply> replied = co_await std::move(asking);
    if (!replied) co_return err(std::move(replied.error()));
    if (!replied->is_value()) co_return replied->failure_as<Answer<TransactCommandAnswer>>();

    NetworkResult<Answer<RPCOperationTransactCommandA>> answered =
        dht_answer<RPCOperationTransactCommandA>(op, key, std::move(*replied).value());
    if (!answered.is_value()) co_return answered.failure_as<Answer<TransactCommandAnswer>>();
    Answer<RPCOperationTransactCommandA> got = std::move(answered).value();
    const TransactCommandAFields& a = got.answer.fields();

    log::debug(kDhtLog, [&] {
      return "OUT <== TransactCommandA(" + command_text + " xid=" + std::to_string(transaction_id) + " @" +
             format_duration_us(a.duration) + command_subkey_part(a.subkey) + command_value_part(a.value) +
             ") <= " + dest_text + " (latency=" + format_duration_us(got.answer_context.latency_us) + ") " +
             transact_seqs_part(a.seqs);
    });

    std::optional<Timestamp> expiration;
    if (a.duration != 0)
      expiration = transact_answer_expiration(got.answer_context.reply_context.send_ts, got.answer_context.latency_us,
                                              a.duration);
    TransactCommandAnswer answer{a.transaction_valid, expiration, a.seqs, a.subkey, a.value};
    co_return R::ok(Answer<TransactCommandAnswer>{std::move(got.answer_context), std::move(answer)});
  };
  auto running = run();
  RPCNetworkResult<Answer<TransactCommandAnswer>> result = co_await std::move(running);
  if (!result) {
    log::debug(kTransactCommandSpanLog, std::string(kTransactCommandSpan), {{"error", result.error().to_string()}});
  } else if (result->is_value() && log::enabled(log::Level::Trace)) {
    log::trace(kTransactCommandSpanLog, std::string(kTransactCommandSpan),
               {{"ret.latency", std::to_string(result->value().answer_context.latency_us)}});
  }
  co_return result;
}

}  // namespace lumerk
