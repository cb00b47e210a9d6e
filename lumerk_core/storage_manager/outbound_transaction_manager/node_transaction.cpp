#include "lumerk_core/storage_manager/outbound_transaction_manager/node_transaction.h"

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

std::string to_string(OutboundTransactionStage stage) {
  switch (stage) {
    case OutboundTransactionStage::Failed: return "Failed";
    case OutboundTransactionStage::Rollback: return "Rollback";
    case OutboundTransactionStage::Begin: return "Begin";
    case OutboundTransactionStage::End: return "End";
    case OutboundTransactionStage::Commit: return "Commit";
  }
  return "Failed";
}

std::string to_string(std::optional<OutboundTransactionStage> stage) { return stage ? to_string(*stage) : "Init"; }

void NodeTransaction::set_stage(OutboundTransactionStage to, Timestamp now) {
  stage = to;
  stage_ts = now;
  if (to == OutboundTransactionStage::Rollback || to == OutboundTransactionStage::Failed ||
      to == OutboundTransactionStage::Commit)
    opt_expiration.reset();
}

APIResult<void> record_node_end_stage(NodeTransaction& node, const OutboundTransactCommandPerNodeResult& result) {
  node.stage = OutboundTransactionStage::End;
  node.stage_ts = raw_timestamp();
  node.opt_expiration = result.opt_expiration;
  return {};
}

APIResult<void> record_node_commit_stage(NodeTransaction& node, const OutboundTransactCommandPerNodeResult&) {
  node.stage = OutboundTransactionStage::Commit;
  node.stage_ts = raw_timestamp();
  node.opt_expiration.reset();
  return {};
}

APIResult<void> record_node_rollback_stage(NodeTransaction& node, const OutboundTransactCommandPerNodeResult&) {
  node.stage = OutboundTransactionStage::Rollback;
  node.stage_ts = raw_timestamp();
  node.opt_expiration.reset();
  return {};
}

namespace {

std::string disposition_text(TransactCommandDisposition d) {
  switch (d) {
    case TransactCommandDisposition::Valid: return "Valid";
    case TransactCommandDisposition::Invalid: return "Invalid";
    case TransactCommandDisposition::Skipped: return "Skipped";
  }
  return "Invalid";
}

template <class T, class F>
std::string optional_text(const std::optional<T>& v, F&& text) {
  return v ? "Some(" + text(*v) + ")" : "None";
}

}  // namespace

std::string OutboundTransactCommandPerNodeResult::debug_text() const {
  auto number = [](auto n) { return std::to_string(n); };
  std::string seqs = optional_text(opt_seqs, [](const std::vector<std::optional<ValueSeqNum>>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      out += list[i] ? std::to_string(*list[i]) : "None";
    }
    return out + "]";
  });
  std::string value = opt_value ? "Some(" + opt_value->value_data.debug_text() + ")" : "None";
  return "OutboundTransactCommandPerNodeResult { lnxid: " + lnxid.to_string() + ", rnxid: " + rnxid.to_string() +
         ", disposition: " + disposition_text(disposition) + ", opt_seqs: " + seqs +
         ", opt_subkey: " + optional_text(opt_subkey, number) + ", opt_value: " + value +
         ", opt_expiration: " + optional_text(opt_expiration, number) + ", opt_rtt: " + optional_text(opt_rtt, number) +
         " }";
}

std::vector<CommandNodeTransaction> collect_command_node_transactions(
    const NodeTransactionMap& node_transactions, const LocalNodeTransactionIdSet& ids,
    const std::function<bool(const NodeTransaction&)>& predicate) {
  std::vector<CommandNodeTransaction> out;
  out.reserve(4);
  for (const auto& [lnxid, node] : node_transactions) {
    if (!ids.contains(lnxid)) continue;
    if (predicate && !predicate(node)) continue;
    const NodeRef& node_ref = unwrap_or_log_with_message(node.node_ref, "node transaction without node reference");
    out.push_back(CommandNodeTransaction{node.rnxid, node_ref, lnxid, node.opt_safety_selection});
  }
  return out;
}

}  // namespace lumerk
