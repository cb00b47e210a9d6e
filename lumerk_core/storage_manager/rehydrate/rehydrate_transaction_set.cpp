// A transaction set's rehydration through its open background
// transaction: the member plans, the refusal, the pushes and the commit.
#include "lumerk_core/storage_manager/rehydrate/rehydrate_transaction_set.h"

#include <string>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/debug_fields.h"
#include "lumerk_core/storage_manager/rehydrate/rehydration_member_plan.h"
#include "lumerk_core/storage_manager/transaction/commit/commit_transaction.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_values.h"
#include "lumerk_tools/future_queue.h"

namespace lumerk {

namespace {

void set_rehydration_debug(const StorageManager& sm, std::string text) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, sm.log_key(), std::move(text));
}

}  // namespace

Awaitable<APIResult<RehydrationMemberPlan>> rehydrate_transaction_member(
    std::shared_ptr<StorageManager> storage_manager, OutboundTransactionHandle handle, uint64_t consensus_count,
    RecordKey member) {
  StorageManager& sm = *storage_manager;
  const OpaqueRecordKey key = outbound_transaction_detail::opaque_key_of(member);
  APIResult<RecordReport> inspected =
      inspect_transaction_record(sm, handle, key, ValueSubkeyRangeSet::full(), InspectScope::FreshGet);
  if (!inspected) co_return err(std::move(inspected.error()));

  const SubkeyNodeCount node_count = [&](uint32_t subkey, ValueSeqNum seq) {
    return sm.with_inner([&](const StorageManagerInner& inner) {
      return inner.outbound_transaction_manager.subkey_node_count(handle, key, subkey, seq);
    });
  };
  APIResult<MemberSubkeyPlan> decided = plan_member_subkeys(inspected->subkeys, inspected->local_seqs,
                                                            inspected->network_seqs, consensus_count, node_count);
  if (!decided) co_return err(std::move(decided.error()));

  RehydrationMemberPlan plan;
  plan.network_newer = decided->network_newer;
  plan.values.reserve(decided->push.size());
  for (const uint32_t subkey : decided->push) {
    auto reading = sm.get_local_subkey(key, subkey, false);
    APIResult<GetResult> read = co_await std::move(reading);
    if (!read) co_return err(std::move(read.error()));
    if (read->opt_value && *read->opt_value) plan.values.emplace_back(subkey, std::move(*read->opt_value));
  }

  set_rehydration_debug(sm, "Rehydration member " + key.to_string() + ": " + std::to_string(plan.values.size()) +
                                " values to push (network_newer=" + (plan.network_newer ? "true" : "false") +
                                " local_seqs=" + config_debug::value(inspected->local_seqs) +
                                " network_seqs=" + config_debug::value(inspected->network_seqs) + ")");
  co_return plan;
}

Awaitable<APIResult<ValueSubkeyRangeSet>> push_member_values(std::shared_ptr<StorageManager> storage_manager,
                                                             OutboundTransactionHandle handle, RecordKey member,
                                                             std::vector<std::pair<uint32_t, SharedSignedValue>> values,
                                                             StopToken stop) {
  const OpaqueRecordKey key = outbound_transaction_detail::opaque_key_of(member);
  // Lazy: a write takes its subkey lock only once the queue starts it.
  std::vector<Awaitable<APIResult<uint32_t>>> writes;
  writes.reserve(values.size());
  for (auto& [subkey, value] : values)
    writes.push_back(transaction_set_write_step(storage_manager, handle, member, key, subkey, std::move(value)));

  ValueSubkeyRangeSet written;
  const auto take = [&written](APIResult<uint32_t> wrote) -> APIResult<void> {
    if (!wrote) return err(std::move(wrote.error()));
    written.insert(*wrote, *wrote);
    return {};
  };
  // Ends every write it started (a dropped one is cancelled and awaited)
  // before it returns, whatever stopped it.
  auto draining = drain_future_queue_with_results(std::move(writes), kRehydrationPushesInFlight, std::move(stop), take);
  APIResult<bool> drained = co_await std::move(draining);
  if (!drained) co_return err(std::move(drained.error()));
  if (!*drained) co_return err(LumerkAPIError::try_again(kRehydrationStoppedText));
  co_return written;
}

Awaitable<BackgroundActionResult<ValueSubkeyRangeSet>> rehydrate_transaction_set(
    std::shared_ptr<StorageManager> storage_manager, std::vector<RecordKey> members, OutboundTransactionHandle handle,
    OpaqueRecordKey requested, StopToken stop, uint64_t consensus_count) {
  using Outcome = BackgroundActionResult<ValueSubkeyRangeSet>;
  std::vector<std::pair<RecordKey, RehydrationMemberPlan>> plans;
  plans.reserve(members.size());
  bool network_newer = false;
  for (RecordKey& member : members) {
    auto planning = rehydrate_transaction_member(storage_manager, handle, consensus_count, member);
    APIResult<RehydrationMemberPlan> plan = co_await std::move(planning);
    if (!plan) co_return Outcome{err(std::move(plan.error())), false};
    network_newer = network_newer || plan->network_newer;
    plans.emplace_back(std::move(member), std::move(*plan));
  }
  if (network_newer) {
    set_rehydration_debug(*storage_manager, "Not rehydrating transaction set for " + requested.to_string() +
                                                ": network is newer than local");
    co_return Outcome{ValueSubkeyRangeSet{}, false};
  }

  ValueSubkeyRangeSet written;
  for (auto& [member, plan] : plans) {
    if (plan.values.empty()) continue;
    const bool is_requested = outbound_transaction_detail::opaque_key_of(member) == requested;
    auto pushing = push_member_values(storage_manager, handle, member, std::move(plan.values), stop);
    APIResult<ValueSubkeyRangeSet> pushed = co_await std::move(pushing);
    if (!pushed) co_return Outcome{err(std::move(pushed.error())), false};
    if (is_requested) written = written.union_with(*pushed);
  }
  plans.clear();

  auto committing = commit_transaction(storage_manager, handle);
  APIResult<void> committed = co_await std::move(committing);
  if (!committed) co_return Outcome{err(std::move(committed.error())), false};
  co_return Outcome{std::move(written), true};
}

}  // namespace lumerk
