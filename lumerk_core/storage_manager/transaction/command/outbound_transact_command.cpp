#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {

namespace {

constexpr std::string_view kStorageLog = "stor";
constexpr std::string_view kNetworkResultLog = "network_result";
constexpr std::string_view kTimedSection = "outbound_transact_command";

using Outcome = TransactCommandPerNodeOutcome;
using PerNode = OutboundTransactCommandPerNodeResult;

std::string_view command_name(TransactCommandKind command) {
  switch (command) {
    case TransactCommandKind::End: return "End";
    case TransactCommandKind::Commit: return "Commit";
    case TransactCommandKind::Rollback: return "Rollback";
    case TransactCommandKind::Get: return "Get";
    case TransactCommandKind::Set: return "Set";
  }
  return "End";
}

}  // namespace

// --- one node ---

Awaitable<Outcome> outbound_transact_command_per_node(LumerkComponentRegistry registry, CommandNodeTransaction target,
                                                      RoutingDomain routing_domain,
                                                      SharedOutboundTransactCommandParams params,
                                                      std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                      Timestamp start_ts) {
  std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  const OutboundTransactCommandParams& p = *params;
  const SafetySelection safety = target.opt_safety_selection.value_or(p.safety_selection);
  Destination dest = fanout_call_destination(target.node_ref, routing_domain, safety);
  auto asking = processor->rpc_call_transact_command(std::move(dest), p.record_key, std::move(descriptor),
                                                     target.rnxid.xid, p.command, p.opt_seqs, p.opt_subkey,
                                                     p.opt_value);
  RPCNetworkResult<Answer<TransactCommandAnswer>> got = co_await std::move(asking);
  if (!got) co_return err(api_error_from_rpc_error(got.error()));
  if (!got->is_value()) co_return std::optional<PerNode>();
  TransactCommandAnswer answer = std::move(got->value().answer);
  const Timestamp now = raw_timestamp();
  const TimestampDuration elapsed = now >= start_ts ? now - start_ts : 0;
  const bool valid = answer.transaction_valid;
  co_return std::optional<PerNode>(
      PerNode{.lnxid = target.lnxid,
              .rnxid = target.rnxid,
              .disposition = valid ? TransactCommandDisposition::Valid : TransactCommandDisposition::Invalid,
              .opt_seqs = std::move(answer.opt_seqs),
              .opt_subkey = answer.opt_subkey,
              .opt_value = std::move(answer.opt_value),
              .opt_expiration = answer.opt_expiration,
              .opt_rtt = valid ? std::optional<TimestampDuration>(elapsed) : std::nullopt});
}

uint32_t transact_command_timeout_ms(TimestampDuration timeout_us) {
  constexpr TimestampDuration kBeyond = (TimestampDuration{1} << 32) * 1000;
  if (timeout_us >= kBeyond) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(timeout_us / 1000);
}

Awaitable<Outcome> outbound_transact_command_per_node_timed(LumerkComponentRegistry registry,
                                                            CommandNodeTransaction target, RoutingDomain routing_domain,
                                                            SharedOutboundTransactCommandParams params,
                                                            std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                            Timestamp start_ts, TimestampDuration timeout_us) {
  auto exchange = outbound_transact_command_per_node(std::move(registry), std::move(target), routing_domain,
                                                     std::move(params), std::move(descriptor), start_ts);
  auto limited = timeout(transact_command_timeout_ms(timeout_us), std::move(exchange));
  Result<Outcome, TimeoutError> got = co_await std::move(limited);
  if (!got) co_return std::optional<PerNode>();
  co_return std::move(*got);
}

Awaitable<void> outbound_transact_command_per_node_background(LumerkComponentRegistry registry,
                                                              CommandNodeTransaction target,
                                                              RoutingDomain routing_domain,
                                                              SharedOutboundTransactCommandParams params,
                                                              std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                              Timestamp start_ts, TimestampDuration timeout_us) {
  auto exchange = outbound_transact_command_per_node_timed(std::move(registry), std::move(target), routing_domain,
                                                           std::move(params), std::move(descriptor), start_ts,
                                                           timeout_us);
  (void)co_await std::move(exchange);
}

// --- the passes ---

TimestampDuration transact_command_grace(const std::vector<PerNode>& collected, uint64_t required,
                                         TimestampDuration cap) {
  std::vector<TimestampDuration> rtts;
  for (const PerNode& r : collected)
    if (r.disposition == TransactCommandDisposition::Valid && r.opt_rtt) rtts.push_back(*r.opt_rtt);
  std::sort(rtts.begin(), rtts.end());
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(rtts.size(), required));
  const TimestampDuration reference = n == 0 ? 0 : rtts[n - 1];
  if (reference > std::numeric_limits<TimestampDuration>::max() / 3) return cap;
  return std::min(3 * reference, cap);
}

Timestamp transact_command_deadline(Timestamp now, TimestampDuration grace) {
  if (grace > std::numeric_limits<Timestamp>::max() - now) return std::numeric_limits<Timestamp>::max();
  return now + grace;
}

std::vector<PerNode> complete_transact_command_results(const OutboundTransactCommandParams& params,
                                                       std::vector<PerNode> collected) {
  std::set<LocalNodeTransactionId> answered;
  for (const PerNode& r : collected) answered.insert(r.lnxid);
  if (answered.size() < params.node_transactions.size())
    for (const CommandNodeTransaction& t : params.node_transactions)
      if (!answered.contains(t.lnxid))
        collected.push_back(
            PerNode{.lnxid = t.lnxid, .rnxid = t.rnxid, .disposition = TransactCommandDisposition::Skipped});
  if (collected.size() >= 2) {
    const std::span<const uint8_t> key = params.record_key.bytes();
    std::stable_sort(collected.begin(), collected.end(), [&](const PerNode& a, const PerNode& b) {
      return node_closeness_order(key, a.rnxid.node_id.bytes(), b.rnxid.node_id.bytes()) < 0;
    });
  }
  return collected;
}

Awaitable<APIResult<OutboundTransactCommandResult>> run_transact_command_passes(
    SharedOutboundTransactCommandParams params, TransactCommandPassEnv env, std::string log_key) {
  const OutboundTransactCommandParams& p = *params;
  std::vector<CommandNodeTransaction> to_ask = p.node_transactions;
  std::vector<PerNode> collected;
  uint64_t valid = p.initial_consensus_count;

  while (!to_ask.empty()) {
    const uint64_t pass_start_valid = valid;
    const TimestampDuration timeout_us = TimestampDuration{env.rpc_timeout_ms()} * 1000;
    if (p.required_consensus_count == 0) {
      // Nobody waits for these answers; they run on their own.
      for (const CommandNodeTransaction& target : to_ask) (void)env.background(target, raw_timestamp(), timeout_us);
      break;
    }

    TaskGroup<Outcome> group(co_await asio::this_coro::executor);
    std::set<LocalNodeTransactionId> answered;
    std::optional<Timestamp> deadline;
    std::optional<LumerkAPIError> failure;
    std::exception_ptr abandoned;
    try {
      for (const CommandNodeTransaction& target : to_ask) group.add(env.exchange(target, raw_timestamp(), timeout_us));
      for (;;) {
        if (deadline && monotonic_timestamp() >= *deadline) break;
        std::optional<ValueSlot<Outcome>> next = group.try_next();
        if (!next) {
          if (group.size() == 0) break;
          if (!deadline) {
            auto activity = group.wait_activity();
            co_await std::move(activity);
            continue;
          }
          const Timestamp now = monotonic_timestamp();
          const TimestampDuration left = *deadline > now ? *deadline - now : 0;
          auto waiting =
              timeout(transact_command_timeout_ms(std::max<TimestampDuration>(left, 1000)), group.wait_activity());
          Result<void, TimeoutError> woke = co_await std::move(waiting);
          if (!woke) break;
          continue;
        }
        Outcome outcome = std::move(*next);
        if (!outcome) {
          core_log(log::Level::Error, kNetworkResultLog, log_key,
                   "Error performing transaction command: " + outcome.error().to_string());
          failure = std::move(outcome.error());
          break;
        }
        if (!*outcome) continue;
        PerNode& result = **outcome;
        if (result.disposition == TransactCommandDisposition::Valid) ++valid;
        answered.insert(result.lnxid);
        collected.push_back(std::move(result));
        if (!deadline && valid >= p.required_consensus_count)
          deadline = transact_command_deadline(
              monotonic_timestamp(), transact_command_grace(collected, p.required_consensus_count, timeout_us));
      }
    } catch (...) {
      abandoned = std::current_exception();
    }
    // The exchanges still running end with the pass; a dropped call still
    // waits for them to unwind.
    if (abandoned) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto ending = group.shutdown();
    co_await std::move(ending);
    if (abandoned) std::rethrow_exception(abandoned);
    if (failure) co_return err(std::move(*failure));

    if (deadline || valid <= pass_start_valid) break;
    std::erase_if(to_ask, [&](const CommandNodeTransaction& t) { return answered.contains(t.lnxid); });
  }

  co_return OutboundTransactCommandResult{params, complete_transact_command_results(p, std::move(collected))};
}

// --- the storage manager's exchange ---

namespace {

Awaitable<APIResult<OutboundTransactCommandResult>> storage_manager_exchange(
    std::shared_ptr<StorageManager> storage_manager, SharedOutboundTransactCommandParams params, std::string log_key) {
  std::optional<LocalRecordStore> store = storage_manager->local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  APIResult<std::optional<std::shared_ptr<const SignedValueDescriptor>>> found =
      store->with_record_mut(params->record_key, [](LocalRecord& record) { return record.descriptor; });
  if (!found) co_return err(std::move(found.error()));
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  if (*found) {
    descriptor = std::move(**found);
  } else if (params->command != TransactCommandKind::Rollback) {
    co_return err(LumerkAPIError::internal("record does not exist in transaction"));
  }
  // A Rollback of a record gone here goes without the descriptor: its
  // answers carry no value to check against it.

  const LumerkComponentRegistry registry = storage_manager->registry();
  TransactCommandPassEnv env;
  env.exchange = [registry, params, descriptor](const CommandNodeTransaction& target, Timestamp start_ts,
                                                TimestampDuration timeout_us) {
    return outbound_transact_command_per_node_timed(registry, target, RoutingDomain::PublicInternet, params, descriptor,
                                                    start_ts, timeout_us);
  };
  env.background = [registry, params, descriptor, weak = std::weak_ptr<StorageManager>(storage_manager)](
                       const CommandNodeTransaction& target, Timestamp start_ts, TimestampDuration timeout_us) {
    std::shared_ptr<StorageManager> manager = weak.lock();
    if (!manager) return false;
    return manager->background_operation_processor().add_future(outbound_transact_command_per_node_background(
        registry, target, RoutingDomain::PublicInternet, params, descriptor, start_ts, timeout_us));
  };
  env.rpc_timeout_ms = [] { return internal_config().network.rpc.timeout_ms; };
  auto passes = run_transact_command_passes(std::move(params), std::move(env), std::move(log_key));
  co_return co_await std::move(passes);
}

}  // namespace

Awaitable<APIResult<OutboundTransactCommandResult>> outbound_transact_command(
    std::shared_ptr<StorageManager> storage_manager, SharedOutboundTransactCommandParams params) {
  const std::string log_key(storage_manager->registry().log_key());
  const std::string context = "command: " + std::string(command_name(params->command)) +
                              ", key: " + params->record_key.to_string();
  DurationRecorder recorder(kTimedSection);
  core_log(log::Level::Debug, kStorageLog, log_key, [&] {
    return std::string(kTimedSection) + "[start=" + format_timestamp_us(recorder.start_ts()) + "](" + context +
           ", nodes: " + std::to_string(params->node_transactions.size()) +
           ", required: " + std::to_string(params->required_consensus_count) + ")";
  });
  auto exchange = storage_manager_exchange(std::move(storage_manager), std::move(params), log_key);
  APIResult<OutboundTransactCommandResult> result = co_await std::move(exchange);
  const TimestampDuration elapsed = recorder.record();
  core_log(log::Level::Debug, kStorageLog, log_key, [&] {
    std::string outcome;
    if (result) {
      std::size_t valid = 0;
      for (const PerNode& r : result->per_node_results)
        if (r.disposition == TransactCommandDisposition::Valid) ++valid;
      outcome = "Ok(valid: " + std::to_string(valid) + "/" + std::to_string(result->per_node_results.size()) + ")";
    } else {
      outcome = "Err(" + result.error().to_string() + ")";
    }
    return std::string(kTimedSection) + "[start=" + format_timestamp_us(recorder.start_ts()) +
           " dur=" + format_duration_us(elapsed) + "](" + context + ", " + outcome + ")";
  });
  co_return result;
}

// --- the timed record command ---

DurationLimitLog transaction_command_log(std::string log_key, std::string_view prefix) {
  return [log_key = std::move(log_key), prefix = std::string(prefix)](std::string line) {
    core_log(log::Level::Debug, kStorageLog, log_key, prefix + line);
  };
}

Awaitable<APIResult<OutboundTransactCommandResult>> transaction_duration_recorder(
    Awaitable<APIResult<OutboundTransactCommandResult>> command, TimestampDuration limit_us, DurationLimitLog log) {
  return with_duration_limit(std::move(command), limit_us, std::move(log));
}

Awaitable<APIResult<OutboundTransactCommandResult>> transaction_duration_recorder(
    std::shared_ptr<StorageManager> storage_manager, SharedOutboundTransactCommandParams params,
    TimestampDuration limit_us, DurationLimitLog log) {
  return transaction_duration_recorder(outbound_transact_command(std::move(storage_manager), std::move(params)),
                                       limit_us, std::move(log));
}

}  // namespace lumerk
