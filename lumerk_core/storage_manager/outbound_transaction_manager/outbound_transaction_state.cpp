#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_state.h"

#include <algorithm>
#include <cstdio>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

OutboundTransactionState::OutboundTransactionState(std::optional<TransactionRegistry> registry, Timestamp created,
                                                   OutboundTransactionKind k)
    : opt_registry(std::move(registry)), created_ts(created), kind(k) {}

OutboundTransactionState::OutboundTransactionState(OutboundTransactionState&& other) noexcept
    : opt_registry(std::move(other.opt_registry)),
      created_ts(other.created_ts),
      kind(other.kind),
      record_states(std::move(other.record_states)),
      background_tokens(std::move(other.background_tokens)),
      route_refs(std::move(other.route_refs)),
      moved_from_(other.moved_from_) {
  other.moved_from_ = true;
}

OutboundTransactionState& OutboundTransactionState::operator=(OutboundTransactionState&& other) noexcept {
  if (this == &other) return *this;
  check_on_release();
  opt_registry = std::move(other.opt_registry);
  created_ts = other.created_ts;
  kind = other.kind;
  record_states = std::move(other.record_states);
  background_tokens = std::move(other.background_tokens);
  route_refs = std::move(other.route_refs);
  moved_from_ = other.moved_from_;
  other.moved_from_ = true;
  return *this;
}

OutboundTransactionState::~OutboundTransactionState() { check_on_release(); }

void OutboundTransactionState::check_on_release() const {
  if (moved_from_) return;
  if (!opt_registry) {
    std::fputs("BUG: OutboundTransactionState dropped without registry\n", stderr);
    return;
  }
  if (!route_refs.empty())
    core_log(log::Level::Error, kOutboundTransactionLogFacility, opt_registry->log_key,
             "OutboundTransactionState dropped with " + std::to_string(route_refs.size()) +
                 " locked safety routes still held");
  const auto active = std::count_if(background_tokens.begin(), background_tokens.end(),
                                    [](const OutboundTransactionBackgroundToken& t) { return t.is_future(); });
  if (active != 0)
    core_log(log::Level::Error, kOutboundTransactionLogFacility, opt_registry->log_key,
             "OutboundTransactionState dropped with " + std::to_string(active) + " active background tokens");
}

APIResult<void> OutboundTransactionState::add_record(OutboundTransactionRecordParams params) {
  const OpaqueRecordKey key = params.opaque_record_key();
  if (record_state(key) != nullptr) return err(LumerkAPIError::internal("record info already exists"));
  const TransactionRegistry& registry = unwrap_or_log_with_message(opt_registry, "transaction state without registry");
  record_states.emplace_back(registry, std::move(params), raw_timestamp());
  return {};
}

OutboundTransactionRecordState* OutboundTransactionState::record_state(const OpaqueRecordKey& key) {
  for (OutboundTransactionRecordState& r : record_states)
    if (r.opaque_record_key() == key) return &r;
  return nullptr;
}

const OutboundTransactionRecordState* OutboundTransactionState::record_state(const OpaqueRecordKey& key) const {
  return const_cast<OutboundTransactionState*>(this)->record_state(key);
}

StageConsensus OutboundTransactionState::stage_consensus() const {
  std::optional<OutboundTransactionStage> seen;
  bool seen_without_stage = false;
  LocalNodeTransactionIdSet rollback;
  LocalNodeTransactionIdSet out_of_step;
  bool disagreed = false;
  for (const OutboundTransactionRecordState& record : record_states) {
    std::optional<StageConsensus> consensus = record.stage_consensus();
    const std::optional<OutboundTransactionStage> stage = consensus ? consensus->opt_stage : std::nullopt;
    if (!stage) {
      if (seen) {
        disagreed = true;
        break;
      }
      seen_without_stage = true;
      continue;
    }
    if (seen_without_stage || (seen && *seen != *stage)) {
      disagreed = true;
      break;
    }
    seen = stage;
    rollback.insert(consensus->rollback_node_ids.begin(), consensus->rollback_node_ids.end());
    out_of_step.insert(consensus->out_of_step_node_ids.begin(), consensus->out_of_step_node_ids.end());
  }
  if (disagreed) {
    LocalNodeTransactionIdSet all_rollback;
    for (const OutboundTransactionRecordState& record : record_states) {
      LocalNodeTransactionIdSet ids = record.rollback_node_transaction_ids();
      all_rollback.insert(ids.begin(), ids.end());
    }
    return StageConsensus{OutboundTransactionStage::Failed, std::move(all_rollback), std::move(out_of_step)};
  }
  if (!seen) return StageConsensus{};
  return StageConsensus{seen, std::move(rollback), std::move(out_of_step)};
}

}  // namespace lumerk
