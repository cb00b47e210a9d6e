#include "lumerk_core/storage_manager/record_store/record.h"

#include <algorithm>

namespace lumerk {

namespace record_detail {

std::string descriptor_debug_text(const SignedValueDescriptor& d) {
  std::string out = "SignedValueDescriptor { owner: " + d.owner.to_string() + ", schema_data: ";
  out += list_debug_text(std::vector<unsigned>(d.schema_data.begin(), d.schema_data.end()));
  out += ", signature: " + d.signature.to_string() + " }";
  return out;
}

}  // namespace record_detail

std::string RecordData::debug_text() const {
  return "RecordData { signed_value_data: SignedValueData { value_data: " + value_data().debug_text() +
         ", signature: " + signature().to_string() + " } }";
}

std::string PerNodeRecordDetail::debug_text() const {
  return "PerNodeRecordDetail { last_set: " + std::to_string(last_set) + ", last_seen: " + std::to_string(last_seen) +
         ", subkeys: " + subkeys.debug_text() + " }";
}

std::string TransactionMembership::debug_text() const {
  std::string out = "TransactionMembership { record_set: [";
  for (std::size_t i = 0; i < record_set.size(); ++i) out += (i ? ", " : "") + record_set[i].to_string();
  // The secret half is masked.
  out += "], operation_signer: " + operation_signer.masked_text() + " }";
  return out;
}

std::vector<const std::pair<const NodeId, PerNodeRecordDetail>*> LocalRecordDetail::sorted_nodes() const {
  std::vector<const std::pair<const NodeId, PerNodeRecordDetail>*> out;
  out.reserve(nodes.size());
  for (const auto& entry : nodes) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

std::string LocalRecordDetail::debug_text() const {
  std::string out = "LocalRecordDetail { safety_selection: " + safety_selection.debug_text() + ", nodes: {";
  bool first = true;
  for (const auto* entry : sorted_nodes()) {
    if (!first) out += ", ";
    first = false;
    out += entry->first.to_string() + ": " + entry->second.debug_text();
  }
  out += "}, transaction_membership: ";
  out += transaction_membership ? "Some(" + transaction_membership->debug_text() + ")" : std::string("None");
  return out + " }";
}

}  // namespace lumerk
